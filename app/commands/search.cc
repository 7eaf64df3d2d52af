// Searches of the outside catalogues and the OpenAlex author works lookup
// (core/search/catalogues.h); each runs on the blocking pool.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/catalogues.h"

namespace paperloom_lib::commands::search {

namespace {

namespace s = paperloom_core::search;

// One body serves the catalogues whose search gives a list of hits. The search function is a
// template argument, so each instantiation is a plain function of its own that command<> can take.
template <class Args, Result<std::vector<s::SearchHit>> (*Search)(const Args&)>
Result<Json> run_search(CommandContext&, const InArgs<Args>& call) {
  // The answer is this function's own return value, so the work is done before it returns and the
  // lambda may hold `call` by reference.
  return on_blocking_pool([&]() -> Result<Json> {
    auto hits = Search(call.args);
    if (!hits) return std::unexpected(std::move(hits.error()));
    return s::to_json(*hits);
  });
}


// Written out because its reply is not a list of SearchHit and so does not fit run_search.
Result<Json> openalex_author_works(CommandContext&, const InArgs<s::OpenAlexAuthorWorksArgs>& call) {
  return on_blocking_pool([&]() -> Result<Json> {
    auto reply = s::openalex_author_works(call.args);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return s::to_json(*reply);
  });
}

}  // namespace

std::span<const CommandSpec> table() {
  // Static, so the returned span still points at living entries after the function ends.
  static const CommandSpec t[] = {
      {"arxiv_search", Mode::Async, command<&run_search<s::ArxivSearchArgs, &s::arxiv_search>>},
      {"crossref_search", Mode::Async, command<&run_search<s::CrossrefSearchArgs, &s::crossref_search>>},
      {"openalex_search", Mode::Async, command<&run_search<s::OpenAlexSearchArgs, &s::openalex_search>>},
      {"semantic_scholar_search", Mode::Async, command<&run_search<s::SemanticScholarSearchArgs, &s::semantic_scholar_search>>},
      {"openalex_author_works", Mode::Async, command<&openalex_author_works>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::search
