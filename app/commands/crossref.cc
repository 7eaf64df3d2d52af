// crossref_search: a search of the Crossref catalogue (core/search/catalogues.h), on the blocking pool.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/catalogues.h"

namespace paperloom_lib::commands::crossref {
namespace {

namespace s = paperloom_core::search;

Result<Json> crossref_search(CommandContext&, const InArgs<s::CrossrefSearchArgs>& call) {
  return on_blocking_pool([&]() -> Result<Json> {
    PL_ASSIGN_OR_RETURN(auto found, s::crossref_search(call.args));
    return s::to_json(found);
  });
}
}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"crossref_search", Mode::Async, command<&crossref_search>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::crossref
