// OpenAlex: the client layer every part of the program talks to the API
// through (one GET with uniform status handling, auth parameters, log-safe
// URLs, rate-limit messages, readers of answers), and the stage that matches a
// paper and stores the match as `openalex.json`.
//
// The operations that talk to the network block the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/pipeline/crossref.h"
#include "core/pipeline/json_util.h"

namespace paperloom_core::net {
class Client;
class Headers;
}  // namespace paperloom_core::net

namespace paperloom_core::universe_settings {
struct OpenAlexCreds;
}

namespace paperloom_core::pipeline {
class WorkCache;
}

namespace paperloom_core::pipeline::openalex {

using Json = nlohmann::ordered_json;
using universe_settings::OpenAlexCreds;

// ---- client layer ----

const net::Client& client(std::optional<std::string_view> contact);

// One GET of `url` (which already carries its auth parameters). Nothing on a
// network failure, 404, another non-2xx status or a body that is not JSON
// (each logged); an error with the user's message on 429, and the Http error
// when a 2xx body cannot be read.
Result<std::optional<Json>> fetch_json(const std::string& url, const OpenAlexCreds& creds);
// The work `id` ("W123", "doi:10.1/x", "arxiv:2301.00001", a full URL), encoded as one path segment.
Result<std::optional<Json>> fetch_by_id(std::string_view id, const OpenAlexCreds& creds);
// The same, for callers that report every lookup: a network failure, a status
// other than 2xx and 404, and a body that is not JSON are errors ("openalex
// network error: …", "openalex 429: …", "openalex non-2xx: …", "openalex json
// parse failed: …"); only 404 is "no such work".
Result<std::optional<Json>> fetch_work_strict(std::string_view id, const OpenAlexCreds& creds);
// The arXiv identifier of a DOI: read off an arXiv DOI (10.48550/arXiv.…)
// without a request, else from the DOI's OpenAlex work; nothing for a blank DOI
// or a work without one.
Result<std::optional<std::string>> resolve_doi_to_arxiv(const OpenAlexCreds& creds, std::string_view doi);

std::string with_auth(std::string url, const OpenAlexCreds& creds);
// The URL with the values of `api_key` and `mailto` replaced by "***".
std::string redact_url(std::string_view url);
std::string rate_limit_message(const net::Headers& headers, std::string_view body, bool has_api_key);

std::vector<Json> results_of(Json answer);
std::optional<std::string> work_abstract(const Json& work);
std::string reconstruct_abstract(const Json& inverted_index);
std::optional<std::string> author_id_on_works(const std::vector<Json>& works, std::string_view author_name);
std::optional<Json> pick_author_candidate(const std::vector<Json>& authors, std::string_view author_name);

// The DOIs that the author-works request asks for: resolver prefixes removed,
// empty ones dropped, and ones holding '|' or ',' (which would add
// alternatives or filter clauses to the request), at most 50.
std::vector<std::string> prepare_author_dois(const std::vector<std::string>& dois);
// The works request of the author-works command for prepared DOIs; nothing when there are none.
std::optional<std::string> author_works_url(const std::vector<std::string>& prepared_dois, const OpenAlexCreds& creds);

// ---- matching ----

// What the Crossref stage reads of `metadata.yaml`, and the paper's own ids.
struct PaperMeta : crossref::PaperMeta {
  std::optional<std::string> arxiv_id;
  std::optional<std::string> id;
};
PaperMeta parse_paper_meta(std::string_view yaml_text);

struct OpenAlexSidecar : json_util::MatchHead {
  std::string matched_id;
  Json work = Json::object();
  std::vector<Json> referenced_works_resolved;
};
// The exact text of `openalex.json`.
std::string serialize_sidecar(const OpenAlexSidecar& sidecar);

// Reads `openalex.json` text: `work` must be an object; the other members are
// taken when they have their written type and left at their defaults otherwise.
Result<OpenAlexSidecar> parse_sidecar(std::string_view text);
// `<folder>/openalex.json`; nothing when the file does not exist.
Result<std::optional<OpenAlexSidecar>> read_sidecar(const std::filesystem::path& folder);
// The elements of the work's `authorships` array (empty when there is none).
std::vector<Json> authorships(const OpenAlexSidecar& sidecar);

OpenAlexSidecar make_sidecar(Json work, std::string method, std::optional<double> confidence);
bool author_overlap(const std::vector<std::string>& authors, const Json& work);
bool looks_like_arxiv(std::string_view text);
std::string normalize_arxiv(std::string_view text);
std::string surname(std::string_view name);
std::optional<std::int32_t> arxiv_year(const std::optional<std::string>& published,
                                       const std::optional<std::string>& updated);
// "W2741809807" of "https://openalex.org/W2741809807"; nothing for other ids.
std::optional<std::string> short_work_id(std::string_view id);

struct BatchResult {
  std::vector<Json> resolved;
  std::size_t cache_hits = 0;
};
// The works of `ids` (short ids, repetitions allowed): from the cache, else
// fetched 100 per request and put into the cache.
Result<BatchResult> batch_fetch_works(const std::vector<std::string>& ids, const OpenAlexCreds& creds,
                                      WorkCache& cache);

// Matches the paper of `folder`, resolves its referenced works and writes
// `openalex.json`: true when written, false when nothing matched.
Result<bool> fetch_and_save(const std::filesystem::path& folder, const OpenAlexCreds& creds, WorkCache& cache);

}  // namespace paperloom_core::pipeline::openalex

