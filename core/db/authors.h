// Author identities of the library index: the name key that buckets spellings
// of one name, identity resolution of a paper's author list against
// `author_profiles` (by ORCID, then OpenAlex id, then name), OpenAlex
// enrichment, merging and removal by hand, and the profile queries.
//
// Operations ending in `_tx` run inside the caller's open transaction on the
// index worker and never begin, commit or roll back one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace paperloom_core::db {
class Db;
class IndexConnection;
}  // namespace paperloom_core::db

namespace paperloom_core::db::authors {

using Json = nlohmann::ordered_json;

// ---- vocabulary ----

inline constexpr std::string_view kTierName = "name";
inline constexpr std::string_view kTierOpenalex = "openalex";
inline constexpr std::string_view kTierOrcid = "orcid";

enum class AuthorSource { Arxiv, Openalex };
std::string_view source_text(AuthorSource s);  // "arxiv" / "openalex"

struct AuthorInput {
  std::string name;  // as written, untrimmed
  std::optional<std::string> orcid;
  std::optional<std::string> openalex_id;
  AuthorSource source = AuthorSource::Arxiv;
  bool operator==(const AuthorInput&) const = default;
};

struct ResolvedAuthor {
  std::string author_id;
  std::string name;  // trimmed
  AuthorSource source = AuthorSource::Arxiv;
  bool operator==(const ResolvedAuthor&) const = default;
};

struct NormalizedName {
  std::string key;  // "family|initial", folded; empty for a blank name
  std::optional<std::string> family_name;
  std::optional<std::string> given_names;
  bool operator==(const NormalizedName&) const = default;
};

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t now_ms();

char32_t ascii_fold_char_lower(char32_t c);
std::string fold(std::string_view text);
NormalizedName normalize_name(std::string_view name);
std::optional<std::string> normalize_orcid(std::string_view text);
std::optional<std::string> normalize_openalex_author_id(std::string_view text);
int tier_strength(std::string_view tier);

// ---- resolution ----

// One entry per input of two or more characters (after trimming), in order.
// An ORCID or OpenAlex id that another profile already holds never fails the
// paper: the author then resolves by the next weaker evidence.
Result<std::vector<ResolvedAuthor>> resolve_authors_tx(Db& db, const std::vector<AuthorInput>& inputs);

// Removes every name-tier profile that no `authors` row references.
Result<std::size_t> cleanup_orphans_tx(Db& db);
// The same, limited to `candidates`: what a writer uses after replacing one
// paper's author rows, so bulk writes stay linear in the library's size.
Result<std::size_t> cleanup_orphans_among_tx(Db& db, const std::vector<std::string>& candidates);

Result<std::string> create_profile(Db& db, std::string_view raw_name, std::string_view key, std::string_view tier,
                                   const std::optional<std::string>& orcid,
                                   const std::optional<std::string>& openalex_id,
                                   const std::optional<std::string>& family_name,
                                   const std::optional<std::string>& given_names, std::int64_t now);
Status update_existing(Db& db, std::string_view id, const std::optional<std::string>& openalex_id,
                       std::string_view raw_name, std::int64_t now);
Status add_alias(Db& db, std::string_view id, std::string_view raw_name);

// Deletes a paper's author rows, resolves `inputs` and writes one row per
// resolved author (positions 0, 1, …); gives the resolution and the profile ids
// the old rows pointed to (the candidates of the orphan clean-up).
struct ReplacedAuthors {
  std::vector<ResolvedAuthor> resolved;
  std::vector<std::string> previous_ids;
};
Result<ReplacedAuthors> replace_paper_authors_tx(Db& db, std::string_view paper_id,
                                                 const std::vector<AuthorInput>& inputs);
// One arxiv-sourced input per name that is not blank, names unchanged.
std::vector<AuthorInput> inputs_from_names(const std::vector<std::string>& names);

// Replaces a paper's author appearances with `names` (blank ones skipped,
// source arxiv); leaves the paper row and its search row alone.
Status set_paper_authors(const IndexConnection& conn, std::string paper_id, std::vector<std::string> names);

// ---- affiliations and OpenAlex ----

struct Affiliation {
  std::string name;
  std::optional<std::string> country;
  std::optional<std::int32_t> year_first;  // "yearFirst"
  std::optional<std::int32_t> year_last;   // "yearLast"
  bool operator==(const Affiliation&) const = default;
};

// Absent members are left out.
Json to_json(const Affiliation& a);
Json to_json(const std::vector<Affiliation>& list);
// A JSON text holding an array of affiliations; nothing when it does not read.
std::optional<std::vector<Affiliation>> parse_affiliations(std::string_view text);
std::string affiliations_text(const std::vector<Affiliation>& list);  // compact, canonical order

std::vector<AuthorInput> inputs_from_openalex_work(const Json& work);
std::vector<AuthorInput> merge_openalex_into_arxiv(const std::vector<AuthorInput>& arxiv,
                                                   const std::vector<AuthorInput>& openalex);
void apply_openalex_ids(AuthorInput& target, const AuthorInput& source);
Status enrich_profile_from_openalex(Db& db, std::string_view profile_id, const Json& authorship,
                                    std::optional<std::int32_t> year);
std::vector<Affiliation> union_affiliations(const std::vector<Affiliation>& first,
                                            const std::vector<Affiliation>& second);

// ---- merge and removal ----

struct ProfileSnapshot {
  std::string display_name;
  std::string tier;
  std::optional<std::string> orcid, openalex_id, family_name, given_names, homepage;
  std::optional<std::int64_t> works_count, cited_by_count;
  std::optional<std::int32_t> last_known_year;
  std::vector<std::string> aliases;
  std::vector<Affiliation> affiliations;
};

Result<std::optional<ProfileSnapshot>> load_profile_tx(Db& db, std::string_view id);
std::string strongest_tier(std::string_view first, std::string_view second);
std::vector<std::string> union_aliases(const std::vector<std::string>& first, const std::vector<std::string>& second,
                                       std::string_view first_name, std::string_view second_name);

// Absorbs `merge_id` into `keep_id`; "Cannot merge an author into itself." for one id twice.
Status merge_authors(const IndexConnection& conn, std::string keep_id, std::string merge_id);
// Removes a profile; its appearances stay, without an author id.
Status delete_author(const IndexConnection& conn, std::string id);

// ---- queries ----
// Their written form is core/db/authors_json.h.

struct AuthorListRow {
  std::string id;
  std::string display_name;
  std::string identity_tier;
  std::optional<std::string> orcid;
  std::optional<std::string> openalex_id;
  std::int64_t paper_count = 0;
  std::optional<std::int32_t> last_known_year;
};

struct AuthorProfileRow {
  std::string id;
  std::string display_name;
  std::string name_key;
  std::string identity_tier;
  std::optional<std::string> orcid;
  std::optional<std::string> openalex_id;
  std::optional<std::string> family_name;
  std::optional<std::string> given_names;
  std::vector<std::string> aliases;
  std::vector<Affiliation> affiliations;
  std::optional<std::string> homepage;
  std::optional<std::int64_t> works_count;
  std::optional<std::int64_t> cited_by_count;
  std::optional<std::int32_t> last_known_year;
  std::int64_t paper_count = 0;
};

struct AuthorPaperRow {
  std::string paper_id;
  std::optional<std::string> title;
  std::optional<std::int32_t> year;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> doi;
  std::int32_t position = 0;
  std::string raw_name;
};

struct AuthorAnomaly {
  std::string kind;
  std::vector<std::string> author_ids;
  std::string display_name;
  std::string detail;
};

Result<std::vector<AuthorListRow>> list_authors(const IndexConnection& conn);
Result<std::optional<AuthorProfileRow>> get_author(const IndexConnection& conn, std::string id);
Result<std::vector<AuthorPaperRow>> list_papers_for_author(const IndexConnection& conn, std::string id);
Result<std::vector<AuthorAnomaly>> list_anomalies(const IndexConnection& conn);

}  // namespace paperloom_core::db::authors
