/*
 * Sends user text to the outside catalogues as HTTP GETs and turns the JSON or Atom answers into
 * hits. The four searches share one path: trim the query, build a URL with the clamped page size,
 * send it, read the body, check the status, then map the answer item by item. A blank query ends
 * as an empty success before settings are loaded or a request goes out. The author works lookup
 * runs in stages instead: find an author id through DOIs, or else search by name, summarise that
 * author, then ask for the works under the summary's id.
 */
#include "core/search/catalogues.h"

#include <chrono>

#include "core/fetch/http_client.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/pipeline/openalex.h"
#include "core/text/unicode.h"
#include "core/universe_settings.h"

namespace paperloom_core::search {

namespace unicode = text::unicode;
using universe_settings::UniverseSettings;

namespace {

// Given to the HTTP client of each of the four searches. The author works lookup goes through
// fetch_json, which is not handed this limit.
constexpr std::chrono::seconds kRequestLimit{30};

// The view points into `s`, so the string must outlive its use; the callers pass a field of their
// local settings. Nothing is trimmed here: a contact made of spaces still counts as present.
std::optional<std::string_view> nonempty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return std::string_view(s);
}

// The array at `path` of a JSON answer; nothing when a step is missing or not of its shape.
std::vector<SearchHit> map_list(const Json& answer, std::initializer_list<const char*> path,
                                std::optional<SearchHit> (*mapper)(const Json&)) {
  const Json* at = &answer;
  for (const char* key : path) {
    if (!at->is_object()) return {};
    auto it = at->find(key);
    if (it == at->end()) return {};
    // Walks by pointer inside `answer`, so no subtree is copied on the way down. For {"message",
    // "items"} it steps from the root to the object, then to the array.
    at = &*it;
  }
  std::vector<SearchHit> hits;
  if (!at->is_array()) return hits;
  for (const auto& item : *at) {
    // An item the mapper turns down is skipped without an error, so a page may give fewer hits
    // than were asked for. The rest keep the catalogue's order.
    if (auto hit = mapper(item)) hits.push_back(std::move(*hit));
  }
  return hits;
}

Result<Json> parse_json(std::string_view body) {
  // A repeated key in an answer is tolerated, and its last value counts. A syntax error keeps the
  // parser's own text, which includes the position.
  auto parsed = json::parse_value(body, json::ParseOptions{json::Duplicates::LastWins});
  if (!parsed) return std::unexpected(Error::msg(parsed.error().display()));
  return std::move(*parsed);
}

// A name the OpenAlex filter syntax cannot read as more than one value: a
// ',' would start another filter clause and a '|' another alternative.
bool filter_safe(std::string_view value) {
  // An empty segment would leave a filter such as "author.id:" with no value.
  if (value.empty()) return false;
  for (char c : value) {
    // An allow list instead of a ban on ',' and '|': a ':', a space or any non-ASCII byte is
    // refused as well. "A77" passes, while "A9,type:book|A1" stops at the comma.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// OpenAlex ids may come as URLs: one ending in "/A77" gives "A77", and a bare "A77" comes back
// whole. A trailing slash gives an empty string, which filter_safe then refuses.
std::string last_segment(std::string_view id) {
  auto slash = id.rfind('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

}  // namespace

std::uint32_t page_size(std::uint32_t limit) { return limit == 0 ? 1 : std::min<std::uint32_t>(limit, 50); }

Result<std::vector<SearchHit>> arxiv_search(const ArxivSearchArgs& args) {
  // A view into args.query, valid for the whole call because `args` outlives it.
  std::string_view query = unicode::trim(args.query);
  if (query.empty()) return std::vector<SearchHit>{};
  std::string url = net::base(net::endpoints::kArxivApi) + "/api/query?search_query=all:" + net::form_encode(query) +
                    "&max_results=" + std::to_string(page_size(args.limit)) + "&sortBy=relevance";
  auto client = fetch::build_client(fetch::ClientService::Arxiv, std::nullopt, kRequestLimit);
  auto response = client.get(url);
  if (!response) return std::unexpected(response.error());
  // The body is read before the status is looked at, so a failed read is reported as such even
  // when the status was an error too.
  auto body = response->text();
  if (!body) return std::unexpected(body.error());
  if (!response->ok()) return std::unexpected(Error::msg("arxiv search HTTP " + std::to_string(response->status)));
  std::vector<SearchHit> hits;
  for (auto& entry : parse_arxiv_atom_entries(*body)) hits.push_back(std::move(entry.hit));
  return hits;
}

Result<std::vector<SearchHit>> crossref_search(const CrossrefSearchArgs& args) {
  std::string_view query = unicode::trim(args.query);
  if (query.empty()) return std::vector<SearchHit>{};
  auto settings = UniverseSettings::load(args.root_path);
  const std::string& mailto = settings.openalex.polite_mailto;
  std::vector<std::pair<std::string, std::string>> pairs{{"query", std::string(query)},
                                                         {"rows", std::to_string(page_size(args.limit))}};
  // The contact goes out twice when set: as a query parameter here, and to build_client below.
  // Crossref uses the address stored under the OpenAlex settings.
  if (!mailto.empty()) pairs.emplace_back("mailto", mailto);
  std::string url = net::base(net::endpoints::kCrossrefApi) + "/works?" + net::form_query(pairs);
  auto client = fetch::build_client(fetch::ClientService::Crossref, nonempty(mailto), kRequestLimit);
  auto response = client.get(url);
  if (!response) return std::unexpected(Error::msg(transport_error("crossref", response.error())));
  auto body = response->text();
  if (!body) return std::unexpected(Error::msg(transport_error("crossref", body.error())));
  if (!response->ok()) return std::unexpected(Error::msg("crossref search HTTP " + std::to_string(response->status)));
  auto answer = parse_json(*body);
  if (!answer) return std::unexpected(answer.error());
  return map_list(*answer, {"message", "items"}, &crossref_work_to_hit);
}

Result<std::vector<SearchHit>> openalex_search(const OpenAlexSearchArgs& args) {
  std::string_view query = unicode::trim(args.query);
  if (query.empty()) return std::vector<SearchHit>{};
  auto settings = UniverseSettings::load(args.root_path);
  const auto& creds = settings.openalex;
  std::vector<std::pair<std::string, std::string>> pairs{{"search", std::string(query)},
                                                         {"per-page", std::to_string(page_size(args.limit))}};
  if (!creds.api_key.empty()) pairs.emplace_back("api_key", creds.api_key);
  if (!creds.polite_mailto.empty()) pairs.emplace_back("mailto", creds.polite_mailto);
  std::string url = net::base(net::endpoints::kOpenAlexApi) + "/works?" + net::form_query(pairs);
  auto client = fetch::build_client(fetch::ClientService::OpenAlex, nonempty(creds.polite_mailto), kRequestLimit);
  auto response = client.get(url);
  // The URL may carry the API key, and the text of a failure must not show it, so the error goes
  // through transport_error instead of being passed on as it is.
  if (!response) return std::unexpected(Error::msg(transport_error("openalex", response.error())));
  auto body = response->text();
  if (!body) return std::unexpected(Error::msg(transport_error("openalex", body.error())));
  // Must come before the general status check, which would also catch 429 and lose the reset time
  // and the distinction between a keyed and a keyless budget.
  if (response->status == 429) {
    return std::unexpected(
        Error::msg(pipeline::openalex::rate_limit_message(response->headers, *body, !creds.api_key.empty())));
  }
  if (!response->ok()) return std::unexpected(Error::msg("openalex search HTTP " + std::to_string(response->status)));
  auto answer = parse_json(*body);
  if (!answer) return std::unexpected(answer.error());
  return map_list(*answer, {"results"}, &openalex_work_to_hit);
}

Result<std::vector<SearchHit>> semantic_scholar_search(const SemanticScholarSearchArgs& args) {
  std::string_view query = unicode::trim(args.query);
  if (query.empty()) return std::vector<SearchHit>{};
  auto settings = UniverseSettings::load(args.root_path);
  std::string url = net::base(net::endpoints::kSemanticScholarApi) + "/graph/v1/paper/search?" +
                    net::form_query({{"query", std::string(query)},
                                     {"limit", std::to_string(page_size(args.limit))},
                                     {"fields", "title,authors,year,abstract,externalIds,openAccessPdf"}});
  net::ClientOptions options;
  options.user_agent = fetch::default_user_agent();
  options.timeout = kRequestLimit;
  net::Client client(std::move(options));
  std::vector<std::pair<std::string, std::string>> headers;
  // The key travels in a header, not in the URL. It is trimmed first, and a blank key sends no
  // header at all.
  std::string_view key = unicode::trim(settings.semantic_scholar.api_key);
  if (!key.empty()) headers.emplace_back("x-api-key", std::string(key));
  auto response = client.get(url, std::move(headers));
  if (!response) return std::unexpected(response.error());
  auto body = response->text();
  if (!body) return std::unexpected(body.error());
  if (!response->ok()) {
    return std::unexpected(Error::msg("semantic scholar search HTTP " + std::to_string(response->status)));
  }
  auto answer = parse_json(*body);
  if (!answer) return std::unexpected(answer.error());
  return map_list(*answer, {"data"}, &semantic_scholar_paper_to_hit);
}

Result<OpenAlexAuthorWorksReply> openalex_author_works(const OpenAlexAuthorWorksArgs& args) {
  namespace oa = pipeline::openalex;
  static constexpr std::string_view kAuthorFields =
      "id,display_name,display_name_alternatives,orcid,works_count,cited_by_count,last_known_institutions";
  static constexpr std::string_view kWorksFields =
      "id,doi,title,display_name,publication_year,ids,authorships,cited_by_count,primary_location";

  std::string name(unicode::trim(args.name));
  if (name.empty()) return OpenAlexAuthorWorksReply{};
  auto settings = UniverseSettings::load(args.root_path);
  const auto& creds = settings.openalex;
  // An exact match: "Recent" or any other value falls back to the most cited works first.
  bool newest_first = args.sort && *args.sort == "recent";
  // Absent gives 8, 0 gives 1 and 100 gives 25.
  std::uint32_t per_page = std::clamp<std::uint32_t>(args.limit.value_or(8), 1, 25);
  const std::string api = net::base(net::endpoints::kOpenAlexApi);
  // `path` goes into the URL as it stands, so callers encode any variable segment; the query pairs
  // are encoded here and the credentials added last.
  auto request = [&](std::string path, const std::vector<std::pair<std::string, std::string>>& query) {
    return oa::fetch_json(oa::with_auth(api + path + "?" + net::form_query(query), creds), creds);
  };

  std::optional<std::string> author_id;
  auto dois = oa::prepare_author_dois(args.dois);
  // Without a usable DOI there is no URL, and the lookup goes straight to the name search.
  if (auto url = oa::author_works_url(dois, creds)) {
    auto answer = oa::fetch_json(*url, creds);
    if (!answer) return std::unexpected(answer.error());
    // fetch_json can succeed with no value, as for a 404. That counts as no works, so the name
    // search still gets its turn.
    std::vector<Json> works = *answer ? oa::results_of(std::move(**answer)) : std::vector<Json>{};
    author_id = oa::author_id_on_works(works, name);
  }

  std::optional<OpenAlexAuthorSummary> summary;
  std::string segment = author_id ? last_segment(*author_id) : std::string();
  if (author_id) {
    // An id that could change the request's syntax identifies nobody.
    if (!filter_safe(segment)) return OpenAlexAuthorWorksReply{};
    auto answer = request("/authors/" + net::encode_path_segment(segment), {{"select", std::string(kAuthorFields)}});
    if (!answer) return std::unexpected(answer.error());
    // No value here leaves the summary empty and ends in an empty reply; the name search is not
    // tried once a DOI has led to an id.
    if (*answer) summary = author_summary(**answer, "work");
  } else {
    auto answer = request("/authors", {{"search", name}, {"per-page", "10"}, {"select", std::string(kAuthorFields)}});
    if (!answer) return std::unexpected(answer.error());
    std::vector<Json> candidates = *answer ? oa::results_of(std::move(**answer)) : std::vector<Json>{};
    if (auto candidate = oa::pick_author_candidate(candidates, name)) summary = author_summary(*candidate, "name");
  }
  if (!summary) return OpenAlexAuthorWorksReply{};

  OpenAlexAuthorWorksReply reply;
  // Taken before the summary is moved into the reply on the next line.
  std::string summary_segment = last_segment(summary->id);
  reply.author = std::move(summary);
  // The author is known at this point, so an id unfit for the filter costs the works but not the
  // author.
  if (!filter_safe(summary_segment)) return reply;
  auto answer = request("/works", {{"filter", "author.id:" + summary_segment},
                                   {"sort", newest_first ? "publication_date:desc" : "cited_by_count:desc"},
                                   {"per-page", std::to_string(per_page)},
                                   {"select", std::string(kWorksFields)}});
  if (!answer) return std::unexpected(answer.error());
  if (*answer) {
    for (const auto& work : oa::results_of(std::move(**answer))) {
      if (auto w = author_work(work)) reply.works.push_back(std::move(*w));
    }
  }
  return reply;
}

}  // namespace paperloom_core::search
