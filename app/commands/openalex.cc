// openalex_*: a search of the OpenAlex catalogue and its lookup of an author's
// works (core/search/catalogues.h), each on the blocking pool.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/catalogues.h"

namespace paperloom_lib::commands::openalex {
namespace {

namespace s = paperloom_core::search;

Result<std::vector<s::SearchHit>> openalex_search(CommandContext&, const InArgs<s::OpenAlexSearchArgs>& call) {
  return s::openalex_search(call.args);
}

Result<s::OpenAlexAuthorWorksReply> openalex_author_works(CommandContext&,
                                                          const InArgs<s::OpenAlexAuthorWorksArgs>& call) {
  return s::openalex_author_works(call.args);
}
}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"openalex_search", Mode::Async, blocking_command<&openalex_search>},
      {"openalex_author_works", Mode::Async, blocking_command<&openalex_author_works>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::openalex
