// Searches of the outside catalogues and the OpenAlex author works lookup
// (core/search/catalogues.h); each runs on the blocking pool.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/catalogues.h"

namespace paperloom_lib::commands::search {

namespace {

namespace s = paperloom_core::search;

template <class Args, Result<std::vector<s::SearchHit>> (*Search)(const Args&)>
Result<Json> run_search(std::string_view command, const Json& args) {
  auto a = arg<Args>(args, command, "args");
  if (!a) return std::unexpected(std::move(a.error()));
  return on_blocking_pool([&]() -> Result<Json> {
    auto hits = Search(*a);
    if (!hits) return std::unexpected(std::move(hits.error()));
    return s::to_json(*hits);
  });
}

Result<Json> arxiv_search(CommandContext&, const Json& args) {
  return run_search<s::ArxivSearchArgs, &s::arxiv_search>("arxiv_search", args);
}
Result<Json> crossref_search(CommandContext&, const Json& args) {
  return run_search<s::CrossrefSearchArgs, &s::crossref_search>("crossref_search", args);
}
Result<Json> openalex_search(CommandContext&, const Json& args) {
  return run_search<s::OpenAlexSearchArgs, &s::openalex_search>("openalex_search", args);
}
Result<Json> semantic_scholar_search(CommandContext&, const Json& args) {
  return run_search<s::SemanticScholarSearchArgs, &s::semantic_scholar_search>("semantic_scholar_search", args);
}

Result<Json> openalex_author_works(CommandContext&, const Json& args) {
  auto a = arg<s::OpenAlexAuthorWorksArgs>(args, "openalex_author_works", "args");
  if (!a) return std::unexpected(std::move(a.error()));
  return on_blocking_pool([&]() -> Result<Json> {
    auto reply = s::openalex_author_works(*a);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return s::to_json(*reply);
  });
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"arxiv_search", Mode::Async, command<&arxiv_search>},
      {"crossref_search", Mode::Async, command<&crossref_search>},
      {"openalex_search", Mode::Async, command<&openalex_search>},
      {"semantic_scholar_search", Mode::Async, command<&semantic_scholar_search>},
      {"openalex_author_works", Mode::Async, command<&openalex_author_works>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::search
