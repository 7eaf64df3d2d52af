// semantic_scholar_search: a search of the Semantic Scholar catalogue
// (core/search/catalogues.h), on the blocking pool.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/catalogues.h"

namespace paperloom_lib::commands::semantic_scholar {
namespace {

namespace s = paperloom_core::search;

Result<std::vector<s::SearchHit>> semantic_scholar_search(CommandContext&,
                                                          const InArgs<s::SemanticScholarSearchArgs>& call) {
  return s::semantic_scholar_search(call.args);
}
}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"semantic_scholar_search", Mode::Async, blocking_command<&semantic_scholar_search>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::semantic_scholar
