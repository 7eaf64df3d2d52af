// Free-text searches of the outside catalogues (arXiv, Crossref, OpenAlex,
// Semantic Scholar) and the OpenAlex author works lookup. One GET per search,
// the catalogue's own order, no ranking or merging. Blocking: command bodies
// run them on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json/read.h"
#include "core/search/hit.h"

namespace paperloom_core::search {

struct ArxivSearchArgs {
  std::string query;
  std::uint32_t limit = 25;
};

// The record of the Crossref, OpenAlex and Semantic Scholar searches.
struct CatalogueSearchArgs {
  std::string query;
  std::uint32_t limit = 25;
  std::string root_path;
};
using CrossrefSearchArgs = CatalogueSearchArgs;
using OpenAlexSearchArgs = CatalogueSearchArgs;
using SemanticScholarSearchArgs = CatalogueSearchArgs;

struct OpenAlexAuthorWorksArgs {
  std::string root_path;
  std::string name;
  std::vector<std::string> dois;
  std::optional<std::string> sort;
  std::optional<std::uint32_t> limit;
};

// The page size a limit asks for: 1 for 0, at most 50.
std::uint32_t page_size(std::uint32_t limit);

Result<std::vector<SearchHit>> arxiv_search(const ArxivSearchArgs& args);
Result<std::vector<SearchHit>> crossref_search(const CrossrefSearchArgs& args);
Result<std::vector<SearchHit>> openalex_search(const OpenAlexSearchArgs& args);
Result<std::vector<SearchHit>> semantic_scholar_search(const SemanticScholarSearchArgs& args);
Result<OpenAlexAuthorWorksReply> openalex_author_works(const OpenAlexAuthorWorksArgs& args);

}  // namespace paperloom_core::search

namespace paperloom_core::json {
template <>
struct Record<search::ArxivSearchArgs> {
  using T = search::ArxivSearchArgs;
  static constexpr std::string_view name = "ArxivSearchArgs";
  static constexpr auto fields = std::make_tuple(field("query", &T::query), opt_field("limit", &T::limit));
};
template <>
struct Record<search::CatalogueSearchArgs> {
  using T = search::CatalogueSearchArgs;
  static constexpr std::string_view name = "CatalogueSearchArgs";
  static constexpr auto fields =
      std::make_tuple(field("query", &T::query), opt_field("limit", &T::limit), field("rootPath", &T::root_path));
};
template <>
struct Record<search::OpenAlexAuthorWorksArgs> {
  using T = search::OpenAlexAuthorWorksArgs;
  static constexpr std::string_view name = "OpenAlexAuthorWorksArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("name", &T::name),
                                                 opt_field("dois", &T::dois), field("sort", &T::sort),
                                                 field("limit", &T::limit));
};
}  // namespace paperloom_core::json
