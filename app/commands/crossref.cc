// crossref_search: a search of the Crossref catalogue (core/search/catalogues.h), on the blocking pool.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/catalogues.h"

namespace paperloom_lib::commands::crossref {
namespace {

namespace s = paperloom_core::search;

Result<std::vector<s::SearchHit>> crossref_search(CommandContext&, const InArgs<s::CrossrefSearchArgs>& call) {
  return s::crossref_search(call.args);
}
}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"crossref_search", Mode::Async, blocking_command<&crossref_search>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::crossref
