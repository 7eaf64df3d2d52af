// Namespace paperloom_lib::commands::recommendations, the path its callers name; it lives in app/discovery/recommendations/.
// The recommendations that ask OpenAlex: works citing the seeds' matched works
// (citation chasing) and the works the seeds' sidecars list as related. Both
// fold their finds into AggRows keyed "openalex:W…" and share the ranking and
// row building of the co-citation command.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "app/discovery/recommendations/rows.h"
#include "app/feeds/fetch.h"
#include "core/db/index.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/pipeline/openalex.h"
#include "core/text/unicode.h"
#include "core/universe_settings.h"

namespace paperloom_lib::commands::recommendations {

using paperloom_core::Error;
using paperloom_core::Result;
namespace oa = paperloom_core::pipeline::openalex;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::recommendations";
// The fields a citing work is asked for. Year, identity, authors and abstract are read from the
// reply, so a field that a row needs must be named here.
constexpr const char* kChaseSelect = "id,display_name,publication_year,authorships,doi,ids,cited_by_count,abstract_inverted_index";

// Trims and drops blanks but keeps repeats, so the seed count the commands report includes them: "
// a ", "a" and "" give 2. Repeats fall away in seed_folders.
std::vector<std::string> seed_list(const std::vector<std::string>& ids) {
  std::vector<std::string> seeds;
  for (const auto& s : ids) {
    auto t = paperloom_core::text::unicode::trim(s);
    if (!t.empty()) seeds.emplace_back(t);
  }
  return seeds;
}

// Each distinct seed in the list's order with its folder, for the seeds the index knows.
Result<std::vector<std::pair<std::string, std::string>>> seed_folders(const std::string& root,
                                                                      const std::vector<std::string>& seeds) {
  // An index that cannot be opened or queried fails the whole command, whereas a seed the index
  // does not know is just left out of the result.
  auto index = paperloom_core::db::open(root);
  if (!index) return std::unexpected(Error::msg(index.error().display()));
  auto folders = paperloom_core::db::papers::lookup_folders(*index, seeds);
  if (!folders) return std::unexpected(Error::msg(folders.error().display()));
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_set<std::string> seen;
  for (const auto& id : seeds) {
    auto it = folders->find(id);
    if (it != folders->end() && seen.insert(id).second) out.emplace_back(id, it->second);
  }
  return out;
}

// A sidecar that cannot be had and one that does not parse look the same to the caller. Any valid
// JSON is returned, even "[]", so callers check the shape themselves.
std::optional<Json> sidecar_json(const std::string& root, const std::string& folder) {
  auto text = seed_sidecar(root, folder);
  if (!text) return std::nullopt;
  auto doc = paperloom_core::json::parse_value(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Tolerates any shape: a non-object, an absent key, a non-string value and a string without a work
// id all give nothing, so one odd entry in a list costs only itself.
std::optional<std::string> string_id(const Json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return openalex_short_id(it->get_ref<const std::string&>());
}

// Accepts JSON integers alone; 2021.0 or "2021" gives no year.
std::optional<std::int32_t> work_year(const Json& work) {
  auto y = work.find("publication_year");
  if (y == work.end() || !y->is_number_integer()) return std::nullopt;
  if (y->is_number_unsigned() && y->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(y->get<std::int64_t>());
}

// Finds or creates the row for a short id and labels it on creation, so repeated finds gather in
// one row. The reference survives later insertions into the map, but not the erasure of its entry.
AggRow& candidate(std::unordered_map<std::string, AggRow>& cands, const std::string& id) {
  auto [it, fresh] = cands.try_emplace(id);
  if (fresh) {
    it->second.canon = "openalex:" + id;
    it->second.kind = "openalex";
  }
  return it->second;
}

// One seed's citing works, at most `per_seed`. A failed request loses every page
// of the seed, so a half-read seed never looks like a complete one.
std::optional<std::vector<Json>> citing_works(const std::string& short_id, std::uint32_t per_seed,
                                              const paperloom_core::universe_settings::OpenAlexCreds& creds) {
  std::vector<Json> works;
  // "*" asks OpenAlex for the first page of a cursor walk; later rounds send the cursor the
  // previous page returned.
  std::string cursor = "*";
  const std::string base = paperloom_core::net::base(paperloom_core::net::endpoints::kOpenAlexApi) + "/works";
  // Whole pages are collected until there are enough works, and the surplus is cut after the loop.
  // With per_seed 2, pages of 1 and 2 works give 3, of which the first 2 stay. A missing, null or
  // empty next cursor ends the walk early, as does an empty page.
  while (works.size() < per_seed) {
    const std::string url = feeds::openalex_url(base,
                                                {{"filter", "cites:" + short_id},
                                                 {"per-page", std::to_string(per_seed)},
                                                 {"cursor", cursor},
                                                 {"select", kChaseSelect}},
                                                creds);
    // The URL may carry the API key, so it is logged in its redacted form.
    paperloom_core::log::info(kTarget, "[openalex] GET " + oa::redact_url(url));
    auto answer = feeds::openalex_get(url, creds);
    if (!answer) {
      paperloom_core::log::warn(kTarget, "citing works request failed",
                                {{"seed_work", short_id}, {"error", answer.error().display()}});
      return std::nullopt;
    }
    if (!answer->is_object()) break;
    auto results = answer->find("results");
    if (results == answer->end() || !results->is_array() || results->empty()) break;
    for (auto& w : *results) works.push_back(std::move(w));
    std::string next;
    if (auto meta = answer->find("meta"); meta != answer->end() && meta->is_object()) {
      if (auto nc = meta->find("next_cursor"); nc != meta->end() && nc->is_string()) next = nc->get<std::string>();
    }
    if (next.empty()) break;
    cursor = std::move(next);
  }
  if (works.size() > per_seed) works.resize(per_seed);
  return works;
}

// Moves the rows out, leaving the map's entries hollow. Their order is the map's and so arbitrary;
// mmr_order does the ranking afterwards.
std::vector<AggRow> values_of(std::unordered_map<std::string, AggRow>& cands) {
  std::vector<AggRow> out;
  out.reserve(cands.size());
  for (auto& [_, c] : cands) out.push_back(std::move(c));
  return out;
}

}  // namespace

std::optional<std::string> openalex_short_id(std::string_view text) {
  std::string_view t = paperloom_core::text::unicode::trim(text);
  if (const auto slash = t.rfind('/'); slash != std::string_view::npos) t = t.substr(slash + 1);
  if (t.size() < 2 || t[0] != 'W') return std::nullopt;
  return std::string(t);
}

// Reads the matched work of each seed from its sidecar, asks OpenAlex who cites it and ranks the
// finds by the seeds they share. A seed whose request fails adds no rows but does not fail the
// command.
Result<RecommendationResponse> recommend_by_citation_chasing(const CitationChasingArgs& args) {
  const auto seeds = seed_list(args.seed_ids);
  RecommendationResponse out;
  out.seed_count = static_cast<std::uint32_t>(seeds.size());
  if (seeds.empty()) return out;
  const std::size_t limit = std::clamp<std::uint32_t>(args.limit, 1, 100);
  const std::uint32_t per_seed = std::clamp<std::uint32_t>(args.per_seed, 1, 200);
  auto folders = seed_folders(args.root_path, seeds);
  if (!folders) return std::unexpected(folders.error());

  // Filled completely before the first request, together with `own`, so that a work citing one
  // seed is recognised as another seed's own work whatever the order.
  std::vector<std::pair<std::string, std::string>> seed_works;  // (short id, seed paper id)
  std::unordered_set<std::string> own;
  for (const auto& [id, folder] : *folders) {
    auto doc = sidecar_json(args.root_path, folder);
    if (!doc) continue;
    if (auto w = string_id(*doc, "matched_id")) {
      seed_works.emplace_back(*w, id);
      own.insert(*w);
    }
  }
  // Counted before the requests: a seed with a usable matched id counts even if its citing works
  // cannot be fetched.
  out.seeds_with_data = static_cast<std::uint32_t>(seed_works.size());
  if (seed_works.empty()) return out;

  const auto settings = paperloom_core::universe_settings::UniverseSettings::load(args.root_path);
  std::unordered_map<std::string, AggRow> cands;
  std::unordered_map<std::string, Json> works;  // by OpenAlex id
  for (const auto& [work_id, paper_id] : seed_works) {
    auto found = citing_works(work_id, per_seed, settings.openalex);
    if (!found) continue;
    for (auto& w : *found) {
      auto id = string_id(w, "id");
      if (!id || own.contains(*id)) continue;
      const auto year = work_year(w);
      AggRow& c = candidate(cands, *id);
      // The first year found stands. It is set on the candidate, and not just left in the work,
      // because mmr_order sees the candidates alone.
      if (!c.year && year) c.year = year;
      // A set of paper ids, so a work that OpenAlex lists twice for one seed still counts that
      // seed once.
      c.citing.insert(paper_id);
      // The first copy of a work is kept. The year and id were read above because this call may
      // move the work away.
      works.try_emplace(*id, std::move(w));
    }
  }
  out.rows = rows_from_works(mmr_order(values_of(cands), limit), works, out.seed_count);
  return out;
}

// Works from the sidecars alone and goes to the network only when `enrich` is set. The candidates
// carry no year into the ranking, since the related works are listed as bare ids.
Result<RecommendationResponse> recommend_by_related_works(const RelatedWorksArgs& args) {
  const auto seeds = seed_list(args.seed_ids);
  RecommendationResponse out;
  out.seed_count = static_cast<std::uint32_t>(seeds.size());
  if (seeds.empty()) return out;
  const std::size_t limit = std::clamp<std::uint32_t>(args.limit, 1, 100);
  auto folders = seed_folders(args.root_path, seeds);
  if (!folders) return std::unexpected(folders.error());

  std::unordered_set<std::string> own;
  std::unordered_map<std::string, AggRow> cands;
  std::unordered_map<std::string, Json> works;  // by OpenAlex id
  for (const auto& [paper_id, folder] : *folders) {
    auto doc = sidecar_json(args.root_path, folder);
    if (!doc) continue;
    // Counts any sidecar that parses, even "[]", unlike citation chasing, which needs a matched
    // work.
    ++out.seeds_with_data;
    if (!doc->is_object()) continue;
    if (auto w = string_id(*doc, "matched_id")) own.insert(*w);
    // The seeds' resolved references serve as ready metadata: a related work that is also among
    // them gets its title without a request.
    if (auto refs = doc->find("referenced_works_resolved"); refs != doc->end() && refs->is_array()) {
      for (const auto& r : *refs) {
        if (auto id = string_id(r, "id")) works.try_emplace(*id, r);
      }
    }
    auto work = doc->find("work");
    if (work == doc->end() || !work->is_object()) continue;
    auto related = work->find("related_works");
    if (related == work->end() || !related->is_array()) continue;
    for (const auto& r : *related) {
      if (!r.is_string()) continue;
      if (auto id = openalex_short_id(r.get_ref<const std::string&>())) candidate(cands, *id).citing.insert(paper_id);
    }
  }
  // Done after the loop because a seed's own work may be listed as related by a seed read earlier,
  // before its id was known.
  for (const auto& id : own) cands.erase(id);
  auto ordered = mmr_order(values_of(cands), limit);
  if (args.enrich) {
    const auto settings = paperloom_core::universe_settings::UniverseSettings::load(args.root_path);
    // Runs after the ranking, so at most `limit` works are looked up, one after another, and those
    // already described by a sidecar are skipped.
    for (const auto& c : ordered) {
      const std::string id = canonical_value(c.canon);
      if (works.contains(id)) continue;
      // A failed lookup leaves the row with its id alone; the client logs it without the key.
      auto fetched = oa::fetch_by_id(id, settings.openalex);
      if (fetched && *fetched) works.emplace(id, std::move(**fetched));
    }
  }
  out.rows = rows_from_works(std::move(ordered), works, out.seed_count);
  return out;
}

}  // namespace paperloom_lib::commands::recommendations
