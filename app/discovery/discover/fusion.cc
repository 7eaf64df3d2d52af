// Namespace paperloom_lib::commands::discover, the path its callers name; it lives in app/discovery/discover/.
#include "app/discovery/discover/fusion.h"

#include <algorithm>
#include <unordered_map>

#include "core/text/unicode.h"

namespace paperloom_lib::commands::discover {

namespace uni = paperloom_core::text::unicode;

// Looks the value up in the table the JSON form uses, so both give the same name. A value outside
// the table is named "arxiv".
std::string_view source_name(DiscoverSource s) {
  for (const auto& [name, value] : paperloom_core::json::Variants<DiscoverSource>::values) {
    if (value == s) return name;
  }
  return "arxiv";
}

std::string fusion_key(const SearchHit& hit) {
  if (hit.patent) {
    if (hit.patent->family_id && !hit.patent->family_id->empty()) return "patent:family:" + *hit.patent->family_id;
    return "patent:" + uni::to_lower(hit.patent->publication_number);
  }
  if (hit.doi && !hit.doi->empty()) {
    std::string doi = uni::to_lower(*hit.doi);
    // arXiv's own DOI names the preprint by its arXiv id: OpenAlex gives a
    // preprint that DOI, the arXiv search gives the same work its id.
    constexpr std::string_view kArxivDoi = "10.48550/arxiv.";
    // The size check keeps a DOI that is the bare prefix as a DOI key, since cutting it would
    // leave an empty arXiv id.
    if (doi.starts_with(kArxivDoi) && doi.size() > kArxivDoi.size()) return "arxiv:" + doi.substr(kArxivDoi.size());
    return "doi:" + doi;
  }
  if (hit.arxiv_id && !hit.arxiv_id->empty()) return "arxiv:" + uni::to_lower(*hit.arxiv_id);
  // A title of nothing but whitespace collapses to empty and falls through to source and value.
  std::string words = uni::collapse_whitespace(uni::to_lower(hit.title));
  if (!words.empty()) return "title:" + words;
  return hit.source + ":" + hit.value;
}

namespace {

// A gap is an unset optional or an empty author list; an optional that holds an empty string
// counts as filled. The work's key is not computed again afterwards.
void fill_gaps(SearchHit& kept, const SearchHit& other) {
  if (!kept.doi && other.doi) kept.doi = other.doi;
  if (!kept.arxiv_id && other.arxiv_id) kept.arxiv_id = other.arxiv_id;
  if (!kept.year && other.year) kept.year = other.year;
  if (!kept.url && other.url) kept.url = other.url;
  if (!kept.abstract_ && other.abstract_) kept.abstract_ = other.abstract_;
  if (kept.authors.empty() && !other.authors.empty()) kept.authors = other.authors;
  if (!kept.patent && other.patent) kept.patent = other.patent;
}

}  // namespace

std::vector<RankedHit> fuse_hits(const std::vector<TaggedList>& outcomes) {
  std::vector<RankedHit> out;
  // Maps a key to an index in out, not to a pointer, because out may move its elements as it
  // grows.
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& list : outcomes) {
    if (list.error) continue;
    for (std::size_t p = 0; p < list.hits.size(); ++p) {
      const SearchHit& hit = list.hits[p];
      const double contribution = 1.0 / (60.0 + static_cast<double>(p));
      std::string key = fusion_key(hit);
      // out.size() is the index a new work is about to take, so it must be appended before the
      // next lookup. The key is passed as a copy and can still be moved into the work below.
      auto [it, fresh] = at.try_emplace(key, out.size());
      if (fresh) {
        RankedHit r;
        r.hit = hit;
        r.key = std::move(key);
        r.sources = {list.source};
        r.matched_queries = {list.query};
        r.score = contribution;
        out.push_back(std::move(r));
        continue;
      }
      RankedHit& r = out[it->second];
      r.score += contribution;
      if (std::find(r.sources.begin(), r.sources.end(), list.source) == r.sources.end()) r.sources.push_back(list.source);
      if (std::find(r.matched_queries.begin(), r.matched_queries.end(), list.query) == r.matched_queries.end()) {
        r.matched_queries.push_back(list.query);
      }
      fill_gaps(r.hit, hit);
    }
  }
  // Sorting moves the elements and makes the indices in at stale, so it waits until all lists are
  // merged. Works that tie on score, source count and year keep the order they were first seen in.
  std::stable_sort(out.begin(), out.end(), [](const RankedHit& a, const RankedHit& b) {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    if (a.sources.size() != b.sources.size()) return a.sources.size() > b.sources.size();
    return a.hit.year.value_or(0) > b.hit.year.value_or(0);
  });
  return out;
}

}  // namespace paperloom_lib::commands::discover
