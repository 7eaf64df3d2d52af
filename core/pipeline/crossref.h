// The Crossref stage: matching keys shared with the other catalogue matchers,
// the Crossref client, and the stage that stores a match as `crossref.json`.
//
// The operations that talk to the network block the calling thread (the
// pipeline runs them on the blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/pipeline/json_util.h"
#include <nlohmann/json.hpp>

namespace paperloom_core::net {
class Client;
}

namespace paperloom_core::json {
using Json = nlohmann::ordered_json;
}

namespace paperloom_core::pipeline::meta_yaml {
struct Fields;
}

namespace paperloom_core::pipeline::crossref {

// ---- matching keys ----

// Lower-cased ASCII letters and digits with single blanks between the runs;
// the curly quotes vanish ("Don’t" -> "dont").
std::string normalize_title(std::string_view title);
// The lower-cased family name: the part before a comma, else the last word.
std::string surname(std::string_view name);
// Sørensen-Dice coefficient over character bigrams of the two title keys.
double title_similarity(std::string_view a, std::string_view b);
// The surnames of `authors`, blank ones left out: what an author overlap compares.
std::set<std::string> surname_set(const std::vector<std::string>& authors);
// Whether some author surname equals a `family` of the Crossref work's `author` list.
bool author_overlap(const std::vector<std::string>& authors, const json::Json& work);
// The year of a metadata date ("2017-06-12"): `published`, else `updated`.
std::optional<std::int32_t> arxiv_year(const std::optional<std::string>& published,
                                       const std::optional<std::string>& updated);
// The year of a Crossref work from its first usable date member.
std::optional<std::int32_t> crossref_year(const json::Json& work);
// "2026-12-14T18:10:09Z".
std::string now_iso8601();

// ---- the stage ----

// The part of `metadata.yaml` the stage reads (and the catalogue matchers all read).
struct PaperMeta {
  std::optional<std::string> title;
  std::optional<std::string> doi;
  std::vector<std::string> authors;
  std::optional<std::string> published;
  std::optional<std::string> updated;
};
// A text that is not such a record (bad YAML, a repeated key, a wrong type) gives the empty record.
PaperMeta parse_paper_meta(std::string_view yaml_text);
// Those members taken from what `meta_yaml::read` gave.
void take_paper_meta(meta_yaml::Fields& fields, PaperMeta& meta);

struct CrossrefSidecar : json_util::MatchHead {
  std::string matched_doi;
  json::Json message;
};
// The exact text of `crossref.json`.
std::string serialize_sidecar(const CrossrefSidecar& sidecar);

// Reads `crossref.json` text: `message` must be present; the other members are
// taken when they have their written type.
Result<CrossrefSidecar> parse_sidecar(std::string_view text);
// `<folder>/crossref.json`; nothing when the file does not exist.
Result<std::optional<CrossrefSidecar>> read_sidecar(const std::filesystem::path& folder);

// The module's one client; the first caller's contact goes into its user agent.
const net::Client& client(std::optional<std::string_view> contact);

// GET of a JSON document: the value, nothing (after a warning), or an Http
// error when the body of a 2xx answer could not be read.
Result<std::optional<json::Json>> fetch_json(const std::string& url, std::optional<std::string_view> contact);
// The DOI resolved by content negotiation for CSL-JSON.
Result<std::optional<json::Json>> fetch_by_doi_content_negotiation(std::string_view doi,
                                                                   std::optional<std::string_view> contact);
// A CSL record in the shape of a Crossref work: `title`, `container-title`,
// `short-container-title` as arrays.
json::Json csl_to_crossref_message(json::Json csl);

// Matches the paper of `folder` and writes `crossref.json`: true when written,
// false when nothing matched.
Result<bool> fetch_and_save(const std::filesystem::path& folder, std::optional<std::string_view> contact);

}  // namespace paperloom_core::pipeline::crossref
