// Namespace paperloom_lib::commands::recommendations, the path its callers name; it lives in app/discovery/recommendations/.
#include "app/discovery/recommendations/rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/db/connections.h"
#include "core/db/index.h"
#include "core/fs/read.h"
#include "core/json/read.h"
#include "core/net/endpoints.h"
#include "core/pipeline/openalex.h"
#include "core/references/identifiers.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::recommendations {

namespace conn = paperloom_core::db::connections;
using paperloom_core::Error;

namespace {
// Turns candidate works, each with the set of library papers that lead to it, into ranked
// recommendation rows. The co-citation path trims the seeds, queries the index for candidates,
// orders them with mmr_order, then fills gaps in title, authors, year and abstract from the seeds'
// openalex.json files. Works are matched to candidates by canonical key, so work_canons must yield
// keys spelled like the candidates' canon. A second path starts from works already keyed by
// OpenAlex id and picks the best identifier for each row. The JSON helpers treat a missing or
// wrongly typed member as absent, and their pointers refer into the document passed in, which must
// outlive them.
const Json* rec_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
std::optional<std::int32_t> rec_year(const Json& work) {
  const Json* y = rec_member(work, "publication_year");
  // A year given as a string or a fraction counts as absent.
  if (!y || !y->is_number_integer()) return std::nullopt;
  if (y->is_number_unsigned() && y->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(y->get<std::int64_t>());
}
std::vector<std::string> rec_authors(const Json& work) {
  std::vector<std::string> out;
  const Json* a = rec_member(work, "authorships");
  if (!a || !a->is_array()) return out;
  for (const auto& e : *a) {
    const Json* author = rec_member(e, "author");
    const Json* name = author ? rec_member(*author, "display_name") : nullptr;
    // Entries without a string name are skipped, so the list can be shorter than authorships, but
    // it keeps their order.
    if (name && name->is_string()) out.push_back(name->get<std::string>());
  }
  return out;
}
}  // namespace

std::optional<std::string> work_title(const Json& work) {
  const Json* t = rec_member(work, "title");
  // display_name stands in only when the title key is missing. A title that is present but null
  // gives a non-null pointer here, so the result is no title.
  if (!t && work.is_object() && !work.contains("title")) t = rec_member(work, "display_name");
  if (t && t->is_string()) return t->get<std::string>();
  return std::nullopt;
}

// Strips at most one known prefix: "doi:10.1/x" gives "10.1/x", and a key with none of the
// prefixes comes back whole.
std::string canonical_value(std::string_view key) {
  for (std::string_view p : {"arxiv:", "doi:", "openalex:"}) {
    if (key.starts_with(p)) return std::string(key.substr(p.size()));
  }
  return std::string(key);
}

std::vector<std::string> work_canons(const Json& work) {
  std::vector<std::string> out;
  const Json* doi = rec_member(work, "doi");
  if (doi && doi->is_string()) {
    if (auto k = conn::canonical_doi(doi->get_ref<const std::string&>())) out.push_back(*k);
  }
  std::vector<std::string> candidates;
  if (const Json* ids = rec_member(work, "ids")) {
    if (const Json* ax = rec_member(*ids, "arxiv"); ax && ax->is_string()) candidates.push_back(ax->get<std::string>());
  }
  // The DOI is searched for an arXiv id too, because DOIs registered by arXiv carry the id in
  // their text. Such a work gets both a DOI key and an arXiv key.
  if (doi && doi->is_string()) candidates.push_back(doi->get<std::string>());
  if (const Json* locs = rec_member(work, "locations"); locs && locs->is_array()) {
    for (const auto& l : *locs) {
      for (const char* k : {"landing_page_url", "pdf_url"}) {
        if (const Json* u = rec_member(l, k); u && u->is_string()) candidates.push_back(u->get<std::string>());
      }
    }
  }
  for (const auto& c : candidates) {
    // Text that never mentions arXiv is dropped before the id search, so that digits in another
    // publisher's URL are not taken for an arXiv id.
    if (paperloom_core::text::unicode::ascii_lower(c).find("arxiv") == std::string::npos) continue;
    auto id = paperloom_core::references::identifiers::find_arxiv_id(c);
    if (!id) continue;
    auto key = conn::canonical_arxiv(*id);
    // The same paper usually turns up in several locations, so a key is added only once.
    if (key && std::find(out.begin(), out.end(), *key) == out.end()) out.push_back(*key);
  }
  return out;
}

// Greedy selection: each round takes the candidate with the best mix of relevance and novelty,
// then updates the others' similarity to what is chosen. Relevance weighs 0.75 and overlap 0.25.
// With relevance 0.5 and a largest overlap of 0.4 the score is 0.375 - 0.1 = 0.275. A limit of 0
// gives an empty list.
std::vector<AggRow> mmr_order(std::vector<AggRow> cands, std::size_t limit) {
  const std::size_t n = cands.size();
  if (n == 0) return cands;
  std::size_t max_count = 0;
  std::optional<std::int32_t> min_year, max_year;
  for (const auto& c : cands) {
    max_count = std::max(max_count, c.citing.size());
    if (c.year) {
      min_year = min_year ? std::min(*min_year, *c.year) : *c.year;
      max_year = max_year ? std::max(*max_year, *c.year) : *c.year;
    }
  }
  std::vector<double> rel(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The share of citing papers gives up to 0.85 and recency up to 0.15. With 2 citing papers
    // where the maximum is 4, and year 2015 in a range of 2010 to 2020, relevance is 0.425 + 0.075
    // = 0.5.
    double r = max_count ? 0.85 * static_cast<double>(cands[i].citing.size()) / static_cast<double>(max_count) : 0.0;
    // Without two different years there is no range to divide by, so recency is left out for all
    // candidates. A candidate without a year merely gets no recency share.
    if (min_year && *min_year < *max_year && cands[i].year) {
      const double t = static_cast<double>(*cands[i].year - *min_year) / static_cast<double>(*max_year - *min_year);
      r += 0.15 * std::clamp(t, 0.0, 1.0);
    }
    rel[i] = r;
  }
  // Overlap of two citing sets as intersection over union: {a,b,c} and {b,c,d} share 2 of 4,
  // giving 0.5. Looping over the smaller set keeps the number of lookups low, and two empty sets
  // give 0 instead of a division by zero.
  auto jaccard = [&](std::size_t a, std::size_t b) {
    const auto& A = cands[a].citing;
    const auto& B = cands[b].citing;
    const auto& small = A.size() <= B.size() ? A : B;
    const auto& large = A.size() <= B.size() ? B : A;
    std::size_t inter = 0;
    for (const auto& x : small) inter += large.count(x);
    const std::size_t uni = A.size() + B.size() - inter;
    return uni == 0 ? 0.0 : static_cast<double>(inter) / static_cast<double>(uni);
  };
  const std::size_t k = std::min(n, limit);
  std::vector<bool> chosen(n, false);
  std::vector<std::size_t> order;
  std::vector<double> max_sim(n, 0.0);  // the largest similarity to any chosen candidate so far
  while (order.size() < k) {
    std::optional<std::size_t> best;
    double best_score = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
      if (chosen[j]) continue;
      const double score = 0.75 * rel[j] - (order.empty() ? 0.0 : 0.25 * max_sim[j]);
      // Scores closer than 1e-12 count as a tie, so rounding noise does not decide the order. A
      // tie goes to the candidate with more citing papers, then to the lexically smaller canon.
      if (!best || score > best_score + 1e-12) {
        best = j;
        best_score = score;
      } else if (score < best_score - 1e-12) {
        continue;
      } else {
        const auto& bj = cands[*best];
        const bool larger = cands[j].citing.size() > bj.citing.size();
        const bool same = cands[j].citing.size() == bj.citing.size();
        if (larger || (same && cands[j].canon < bj.canon)) {
          best = j;
          best_score = score;
        }
      }
    }
    if (!best) break;
    chosen[*best] = true;
    order.push_back(*best);
    for (std::size_t j = 0; j < n; ++j) {
      // Only the newest pick can raise the maximum, so one comparison per remaining candidate is
      // enough in each round.
      if (!chosen[j]) max_sim[j] = std::max(max_sim[j], jaccard(j, *best));
    }
  }
  std::vector<AggRow> out;
  out.reserve(order.size());
  // Moving out of cands is possible because chosen lets an index into order only once, and nothing
  // reads cands afterwards.
  for (auto i : order) out.push_back(std::move(cands[i]));
  return out;
}

// The folder's openalex.json when the folder lies inside the library.
std::optional<std::string> seed_sidecar(const std::filesystem::path& root, const std::string& folder) {
  std::error_code ec;
  const auto base = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  // Symlinks and ".." are resolved before the comparison, since lexically_relative looks only at
  // the spelling of the paths. The weak form also accepts a folder that does not exist, in which
  // case the read below finds nothing.
  const auto dir = std::filesystem::weakly_canonical(std::filesystem::path(folder), ec);
  if (ec) return std::nullopt;
  const auto rel = dir.lexically_relative(base);
  // For base /lib, the folder /lib2/x gives "../lib2/x" and is refused, although a plain string
  // prefix test would accept it. The root itself gives "." and passes.
  if (rel.empty() || rel.native().starts_with("..")) return std::nullopt;
  auto text = paperloom_core::files::read_sidecar(dir / "openalex.json");
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::unordered_map<std::string, Json> works_from_seed_sidecars(
    const std::vector<AggRow>& ordered, const std::unordered_map<std::string, std::string>& folders,
    const std::filesystem::path& root) {
  std::unordered_set<std::string> wanted;
  for (const auto& c : ordered) wanted.insert(c.canon);
  std::unordered_map<std::string, Json> works;
  std::unordered_set<std::string> tried;
  for (const auto& c : ordered) {
    // A sidecar read for an earlier candidate may already have supplied this work.
    if (works.contains(c.canon)) continue;
    std::vector<std::string> ids;
    for (const auto& id : c.citing) {
      if (!tried.contains(id)) ids.push_back(id);
    }
    // Sorting makes the choice of three independent of the order in which citing yields its ids.
    // If p1 to p5 cite the first candidate and its work is not found, p1, p2 and p3 are read; a
    // later candidate cited by p3 and p4 then reads only p4.
    std::sort(ids.begin(), ids.end());
    if (ids.size() > 3) ids.resize(3);
    for (const auto& id : ids) {
      // Marked before the lookup, so a seed without a folder or with an unreadable sidecar is not
      // tried again either. It still uses up one of the three places.
      tried.insert(id);
      auto folder = folders.find(id);
      if (folder == folders.end()) continue;
      auto text = seed_sidecar(root, folder->second);
      if (!text) continue;
      auto doc = paperloom_core::json::parse_value(*text);
      if (!doc || !doc->is_object()) continue;
      auto refs = doc->find("referenced_works_resolved");
      if (refs == doc->end()) continue;
      if (!refs->is_array()) continue;
      for (const auto& work : *refs) {
        for (const auto& key : work_canons(work)) {
          // All wanted keys are collected from each sidecar, not just the current candidate's,
          // because a seed is read only once. The first work found for a key is kept.
          if (wanted.contains(key) && !works.contains(key)) works.emplace(key, work);
        }
      }
      if (works.contains(c.canon)) break;
    }
  }
  return works;
}

std::vector<RecommendationRow> cocitation_rows(std::vector<AggRow> ordered,
                                               const std::unordered_map<std::string, Json>& works,
                                               std::uint32_t seed_count) {
  std::vector<RecommendationRow> rows;
  rows.reserve(ordered.size());
  for (auto& c : ordered) {
    const auto it = works.find(c.canon);
    const Json* work = it == works.end() ? nullptr : &it->second;
    RecommendationRow r;
    r.canonical_id = c.canon;
    r.kind = c.kind;
    r.value = canonical_value(c.canon);
    // The index's own label and year take precedence, and the work only fills what is missing.
    // work_to_recommendation_row prefers the work's year instead.
    r.title = c.label ? c.label : (work ? work_title(*work) : std::nullopt);
    if (work) r.authors = rec_authors(*work);
    r.year = c.year ? c.year : (work ? rec_year(*work) : std::nullopt);
    if (work) r.abstract_ = paperloom_core::pipeline::openalex::work_abstract(*work);
    r.strength = static_cast<std::uint32_t>(c.citing.size());
    r.seed_count = seed_count;
    r.citing_paper_ids.assign(c.citing.begin(), c.citing.end());
    rows.push_back(std::move(r));
  }
  return rows;
}

namespace {
// The arXiv id of an ids.arxiv link: after its last "/abs/" (else "/pdf/"),
// without ".pdf", anything after "#", "/" or "?", and a trailing version.
std::optional<std::string> arxiv_from_link(std::string_view link) {
  std::string_view rest;
  if (auto at = link.rfind("/abs/"); at != std::string_view::npos) {
    rest = link.substr(at + 5);
  } else if (auto pdf = link.rfind("/pdf/"); pdf != std::string_view::npos) {
    rest = link.substr(pdf + 5);
  } else {
    return std::nullopt;
  }
  while (rest.ends_with(".pdf")) rest.remove_suffix(4);
  rest = rest.substr(0, rest.find_first_of("#/?"));
  if (rest.empty()) return std::nullopt;
  // The "v" is cut only when at least one digit and nothing but digits follow it: "2101.00001v2"
  // becomes "2101.00001". The size check is needed because all_of is true for an empty range,
  // which would also cut a bare trailing "v".
  if (auto v = rest.rfind('v'); v != std::string_view::npos && v + 1 < rest.size() &&
                                 std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(v) + 1, rest.end(),
                                             [](char c) { return c >= '0' && c <= '9'; })) {
    rest = rest.substr(0, v);
  }
  return std::string(rest);
}
}  // namespace

RecommendationRow work_to_recommendation_row(const std::string& openalex_id, AggRow candidate, const Json* work,
                                             std::uint32_t seed_count) {
  RecommendationRow r;
  // The OpenAlex identity is the default. kind, value and canonical_id are replaced together
  // below, so they describe the same identifier.
  r.kind = "openalex";
  r.value = openalex_id;
  r.canonical_id = "openalex:" + openalex_id;
  if (work) {
    const Json* ids = rec_member(*work, "ids");
    const Json* arxiv = ids ? rec_member(*ids, "arxiv") : nullptr;
    const Json* doi = rec_member(*work, "doi");
    if (arxiv && arxiv->is_string()) {
      if (auto id = arxiv_from_link(arxiv->get_ref<const std::string&>())) {
        r.kind = "arxiv";
        // Built before the move on the next line empties id. The canonical id is lower-cased for
        // matching, while value keeps the spelling of the source.
        r.canonical_id = "arxiv:" + paperloom_core::text::unicode::to_lower(*id);
        r.value = std::move(*id);
      }
    } else if (doi && doi->is_string()) {
      const std::string prefix = paperloom_core::net::base(paperloom_core::net::endpoints::kDoiResolver) + "/";
      std::string_view d = doi->get_ref<const std::string&>();
      while (d.starts_with(prefix)) d.remove_prefix(prefix.size());
      if (!d.empty()) {
        r.kind = "doi";
        r.value = std::string(d);
        r.canonical_id = "doi:" + paperloom_core::text::unicode::to_lower(d);
      }
    }
    r.title = work_title(*work);
    r.authors = rec_authors(*work);
    r.abstract_ = paperloom_core::pipeline::openalex::work_abstract(*work);
  }
  const auto year = work ? rec_year(*work) : std::nullopt;
  r.year = year ? year : candidate.year;
  r.strength = static_cast<std::uint32_t>(candidate.citing.size());
  r.seed_count = seed_count;
  r.citing_paper_ids.assign(std::make_move_iterator(candidate.citing.begin()),
                            std::make_move_iterator(candidate.citing.end()));
  return r;
}

std::vector<RecommendationRow> rows_from_works(std::vector<AggRow> ordered,
                                               const std::unordered_map<std::string, Json>& works,
                                               std::uint32_t seed_count) {
  std::vector<RecommendationRow> rows;
  rows.reserve(ordered.size());
  for (auto& c : ordered) {
    // Taken before c is moved into the call, and used both as the key into works and as the row's
    // fallback identifier.
    const std::string id = canonical_value(c.canon);
    const auto it = works.find(id);
    rows.push_back(work_to_recommendation_row(id, std::move(c), it == works.end() ? nullptr : &it->second, seed_count));
  }
  return rows;
}

paperloom_core::Result<RecommendationResponse> recommend_by_cocitation(const CocitationArgs& args) {
  std::vector<std::string> seeds;
  for (const auto& s : args.seed_ids) {
    auto t = paperloom_core::text::unicode::trim(s);
    if (!t.empty()) seeds.emplace_back(t);
  }
  RecommendationResponse out;
  out.seed_count = static_cast<std::uint32_t>(seeds.size());
  out.seeds_with_data = out.seed_count;
  // With no usable seed the answer is an empty success, and the index is not opened.
  if (seeds.empty()) return out;
  // A limit of 0 becomes 1 and 500 becomes 100.
  const std::size_t limit = std::clamp<std::uint32_t>(args.limit, 1, 100);
  auto index = paperloom_core::db::open(args.root_path);
  if (!index) return std::unexpected(Error::msg(index.error().display()));
  auto cands = paperloom_core::db::papers::cocited_outside_works(*index, seeds);
  if (!cands) return std::unexpected(Error::msg(cands.error().display()));
  auto ordered = mmr_order(std::move(*cands), limit);
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& c : ordered) {
    for (const auto& id : c.citing) {
      // Candidates share citing papers, so each id is looked up once, in order of first
      // appearance.
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  // Without folders the rows carry the index's data alone.
  auto folders = paperloom_core::db::papers::lookup_folders(*index, std::move(ids))
                     .value_or(std::unordered_map<std::string, std::string>{});
  // Has to run before the next call, which takes ordered by move.
  auto works = works_from_seed_sidecars(ordered, folders, args.root_path);
  out.rows = cocitation_rows(std::move(ordered), works, out.seed_count);
  return out;
}

}  // namespace paperloom_lib::commands::recommendations
