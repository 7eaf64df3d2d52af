// Namespace paperloom_lib::commands::recommendations, the path its callers name; it lives in app/discovery/recommendations/.
// Recommendations of outside works for chosen library papers (the seeds): the
// candidates, their diversity ordering (maximal marginal relevance: how many
// seeds lead to a work, a little recency, against overlap with what is already
// chosen) and the rows the page shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/cocitation.h"
#include "core/json/record.h"

namespace paperloom_lib::commands::recommendations {

using paperloom_core::db::papers::AggRow;
using paperloom_core::json::Json;

struct CocitationArgs {
  std::string root_path;
  std::vector<std::string> seed_ids;
  std::uint32_t limit = 20;
};

struct RecommendationRow {
  std::string canonical_id;
  std::string kind;
  std::string value;
  std::optional<std::string> title;
  std::vector<std::string> authors;
  std::optional<std::int32_t> year;
  std::optional<std::string> abstract_;
  std::uint32_t strength = 0;
  std::uint32_t seed_count = 0;
  std::vector<std::string> citing_paper_ids;
};

struct RecommendationResponse {
  std::uint32_t seed_count = 0;
  std::uint32_t seeds_with_data = 0;
  std::vector<RecommendationRow> rows;
};

std::optional<std::string> work_title(const Json& work);
std::string canonical_value(std::string_view key);
// The DOI key first, then arXiv keys, of an OpenAlex work.
std::vector<std::string> work_canons(const Json& work);
// At most `limit` candidates, best first.
std::vector<AggRow> mmr_order(std::vector<AggRow> candidates, std::size_t limit);

// The OpenAlex works the seeds' sidecars resolved their references to, by the
// candidates' keys: at most three unread seeds per candidate, each seed once.
std::unordered_map<std::string, Json> works_from_seed_sidecars(
    const std::vector<AggRow>& ordered, const std::unordered_map<std::string, std::string>& folders,
    const std::filesystem::path& root);
// The text of the seed folder's openalex.json, when the folder lies inside the
// library and the file can be read.
std::optional<std::string> seed_sidecar(const std::filesystem::path& root, const std::string& folder);

std::vector<RecommendationRow> cocitation_rows(std::vector<AggRow> ordered,
                                               const std::unordered_map<std::string, Json>& works,
                                               std::uint32_t seed_count);

paperloom_core::Result<RecommendationResponse> recommend_by_cocitation(const CocitationArgs& args);

// The row of an outside work OpenAlex knows by `openalex_id`: identified by its
// arXiv id when the work names one, else by its DOI, else by the OpenAlex id, so
// that the row can be added to the library; the work's title, authors, year and
// abstract (the candidate's year when the work gives none).
RecommendationRow work_to_recommendation_row(const std::string& openalex_id, AggRow candidate, const Json* work,
                                             std::uint32_t seed_count);
// The rows of ordered candidates keyed "openalex:W…", with the works by OpenAlex id.
std::vector<RecommendationRow> rows_from_works(std::vector<AggRow> ordered,
                                               const std::unordered_map<std::string, Json>& works,
                                               std::uint32_t seed_count);

// ---- from OpenAlex ----

struct CitationChasingArgs {
  std::string root_path;
  std::vector<std::string> seed_ids;
  std::uint32_t limit = 20;
  std::uint32_t per_seed = 50;
};

struct RelatedWorksArgs {
  std::string root_path;
  std::vector<std::string> seed_ids;
  std::uint32_t limit = 20;
  bool enrich = false;
};

// The short id ("W…") of an OpenAlex work id or URL: the text after the last
// slash, at least two bytes, beginning with W.
std::optional<std::string> openalex_short_id(std::string_view text);

// Works citing several seeds, asked of OpenAlex one seed at a time.
paperloom_core::Result<RecommendationResponse> recommend_by_citation_chasing(const CitationChasingArgs& args);
// Works the seeds' sidecars list as related, ranked by how many seeds list them.
paperloom_core::Result<RecommendationResponse> recommend_by_related_works(const RelatedWorksArgs& args);

}  // namespace paperloom_lib::commands::recommendations

PL_JSON_RECORD(paperloom_lib::commands::recommendations::CocitationArgs, field("rootPath", &T::root_path),
               field("seedIds", &T::seed_ids), opt_field("limit", &T::limit));
PL_JSON_RECORD(paperloom_lib::commands::recommendations::CitationChasingArgs, field("rootPath", &T::root_path),
               field("seedIds", &T::seed_ids), opt_field("limit", &T::limit), opt_field("perSeed", &T::per_seed));
PL_JSON_RECORD(paperloom_lib::commands::recommendations::RelatedWorksArgs, field("rootPath", &T::root_path),
               field("seedIds", &T::seed_ids), opt_field("limit", &T::limit), opt_field("enrich", &T::enrich));
PL_JSON_RECORD(paperloom_lib::commands::recommendations::RecommendationRow, field("canonicalId", &T::canonical_id),
               field("kind", &T::kind), field("value", &T::value), field("title", &T::title).omit_if_absent(),
               field("authors", &T::authors), field("year", &T::year).omit_if_absent(),
               field("abstract_", &T::abstract_).omit_if_absent(), field("strength", &T::strength),
               field("seedCount", &T::seed_count), field("citingPaperIds", &T::citing_paper_ids));
PL_JSON_RECORD(paperloom_lib::commands::recommendations::RecommendationResponse, field("seedCount", &T::seed_count),
               field("seedsWithData", &T::seeds_with_data), field("rows", &T::rows));
