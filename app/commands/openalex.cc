// openalex_*: a search of the OpenAlex catalogue and its lookup of an author's
// works (core/search/catalogues.h), each on the blocking pool.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/catalogues.h"

namespace paperloom_lib::commands::openalex {
namespace {

namespace s = paperloom_core::search;

Result<Json> openalex_search(CommandContext&, const InArgs<s::OpenAlexSearchArgs>& call) {
  return on_blocking_pool([&]() -> Result<Json> {
    PL_ASSIGN_OR_RETURN(auto found, s::openalex_search(call.args));
    return s::to_json(found);
  });
}

Result<Json> openalex_author_works(CommandContext&, const InArgs<s::OpenAlexAuthorWorksArgs>& call) {
  return on_blocking_pool([&]() -> Result<Json> {
    PL_ASSIGN_OR_RETURN(auto found, s::openalex_author_works(call.args));
    return s::to_json(found);
  });
}
}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"openalex_search", Mode::Async, command<&openalex_search>},
      {"openalex_author_works", Mode::Async, command<&openalex_author_works>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::openalex
