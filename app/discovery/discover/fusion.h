// Namespace paperloom_lib::commands::discover, the path its callers name; it lives in app/discovery/discover/.
// One discovery run's lists, one per (query, source) search, merged into one
// list of distinct works by reciprocal rank: a work's score is the sum of
// 1/(60 + position) over every list that holds it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/record.h"
#include "core/search/hit.h"

namespace paperloom_lib::commands::discover {

using paperloom_core::search::SearchHit;

enum class DiscoverSource { Arxiv, OpenAlex, Crossref, SemanticScholar, Epo, Alphaxiv };

std::string_view source_name(DiscoverSource s);

// What one search gave: its hits in the source's order, or its message.
struct TaggedList {
  std::string query;
  std::vector<SearchHit> hits;
  std::optional<std::string> error;
  DiscoverSource source = DiscoverSource::Arxiv;
};

struct RankedHit {
  SearchHit hit;
  std::string key;
  std::vector<DiscoverSource> sources;
  std::vector<std::string> matched_queries;
  double score = 0;
  bool in_library = false;
};

// The identity works are merged by: patent family or number, DOI (arXiv's own
// DOI counting as the arXiv id), arXiv id,
// the words of the title, else the source and value.
std::string fusion_key(const SearchHit& hit);

// The fused works, best first; the first copy seen of a work is kept and only
// its gaps are filled from later copies.
std::vector<RankedHit> fuse_hits(const std::vector<TaggedList>& outcomes);

}  // namespace paperloom_lib::commands::discover

template <>
struct paperloom_core::json::Variants<paperloom_lib::commands::discover::DiscoverSource> {
  using S = paperloom_lib::commands::discover::DiscoverSource;
  static constexpr std::string_view name = "DiscoverSource";
  static constexpr std::array<std::pair<std::string_view, S>, 6> values{{
      {"arxiv", S::Arxiv},
      {"openalex", S::OpenAlex},
      {"crossref", S::Crossref},
      {"semanticScholar", S::SemanticScholar},
      {"epo", S::Epo},
      {"alphaxiv", S::Alphaxiv},
  }};
};

PL_JSON_RECORD(paperloom_lib::commands::discover::RankedHit, field("hit", &T::hit), field("key", &T::key),
               field("sources", &T::sources), field("matchedQueries", &T::matched_queries),
               field("score", &T::score), field("inLibrary", &T::in_library));
