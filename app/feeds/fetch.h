// Namespace paperloom_lib::commands::feeds, the path its callers name; it lives in app/feeds/.
// The request helpers and small text helpers every research feed shares. Their
// messages never carry the request's address, so a key in a query string never
// reaches the page or the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/feeds/report.h"
#include "core/error.h"
#include "core/json/read.h"
#include "core/net/http.h"
#include "core/search/hit.h"
#include "core/universe_settings.h"

namespace paperloom_lib::commands::feeds {

using paperloom_core::Result;
using paperloom_core::json::Json;

// label + ": " + the failure's text with every web address taken out.
std::string transport_error(std::string_view label, const paperloom_core::Error& error);
// The first ten characters when they read YYYY-MM-DD (digits only, no range check).
std::optional<std::string> iso_day(std::string_view text);
// White-space runs to one blank, ends trimmed.
std::string clean_ws(std::string_view text);

// A fresh client for one arXiv request: no contact address, 30 seconds.
paperloom_core::net::Client arxiv_client();

Result<std::string> get_text(const paperloom_core::net::Client& client, const std::string& url, std::string_view label);
Result<Json> get_json(const paperloom_core::net::Client& client, const std::string& url, std::string_view label);

// base + "?" + the pairs form-encoded, then the library's key and contact address.
std::string openalex_url(std::string_view base, const std::vector<std::pair<std::string, std::string>>& pairs,
                         const paperloom_core::universe_settings::OpenAlexCreds& creds);
// One GET of a URL openalex_url made, with the library's contact in the user agent.
Result<Json> openalex_get(const std::string& url, const paperloom_core::universe_settings::OpenAlexCreds& creds);

// The SearchHit of an arXiv paper known by its identifier.
paperloom_core::search::SearchHit arxiv_hit(std::string_view id, std::string title, std::vector<std::string> authors,
                                            std::optional<std::string> abstract_, std::string_view source);

// arXiv metadata of the identifiers, keyed by the answer's own id in lower case.
// Identifiers that are not plain ASCII arXiv ids are left out of the request.
using ArxivEntries = std::map<std::string, paperloom_core::search::ArxivAtomEntry>;
Result<ArxivEntries> arxiv_lookup(const std::vector<std::string>& ids);
// True for the ASCII shapes an arXiv id takes ("2401.12345", "hep-th/9901001").
bool plain_arxiv_id(std::string_view id);

// The items of the Hugging Face daily papers for one query pair.
Result<std::vector<FeedItem>> hf_fetch(const std::string& key, const std::string& value, std::uint32_t limit);

}  // namespace paperloom_lib::commands::feeds
