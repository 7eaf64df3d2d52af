// The small Zotero web API client the import, the connection test and the
// sending of papers share: one request with the API's version and key headers
// and its retry rules, the numeric header readers, the stored-file download
// (streamed to a temporary sibling with a size cap and a stall limit, the key
// never sent past a redirect) and the reading of one API item.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fetch/zotero/records.h"
#include "core/json/read.h"
#include "core/net/http.h"

namespace paperloom_core::fetch::zotero::web {

namespace fs = std::filesystem;

// The longest wait a Retry-After or Backoff header can ask for.
inline constexpr std::chrono::seconds kMaxServerWait{60};
inline constexpr std::uint64_t kMaxFileBytes = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxSnapshotEntryBytes = 64ull * 1024 * 1024;

// The web API's client: no redirects of its own, so the key stays with the API host.
const net::Client& client();

// Waits between retries; tests replace it to record the waits instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void set_sleeper_for_tests(Sleeper sleeper);
// Bytes that do not arrive for this long end a download; tests shorten it.
void set_stall_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

struct SendOptions {
  std::string method = "GET";
  std::string url;
  std::string api_key;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> timeout;
};
// Sends with "Zotero-API-Version: 3" and "Authorization: Bearer <key>"; retries 429
// and 5xx (not 501) up to three times after Retry-After (capped) or 2 s, then
// waits out a Backoff. A failure to get any answer is Context "network".
Result<net::Response> send_request(const SendOptions& options);

std::optional<std::uint64_t> parse_backoff(const net::Headers& h);
std::optional<std::uint64_t> parse_retry_after(const net::Headers& h);
std::optional<std::uint64_t> parse_total_results(const net::Headers& h);

// "{base}/users/{userId}/items/{key}/file" into `dest`, through a temporary sibling:
// a redirect is followed once without the key; a ZIP answer for an HTML
// destination gives the page inside it. Errors use the attachment's key.
Status download_attachment(const WebCreds& creds, const std::string& att_key, const fs::path& dest, bool pdf_required);

// The page of a saved-page ZIP: the entry named `wanted` (after its last "/"),
// else the first ".html"/".htm" entry; each entry read up to the cap.
std::optional<std::string> snapshot_page(const fs::path& zip_file, const std::string& wanted);

// One item object of the API's JSON ({"key", "version", "data": {...}}).
std::optional<ZoteroItem> item_from_api_json(const json::Json& value, std::string_view user_id);

// Digits only: a user id that may enter a request path.
bool valid_user_id(std::string_view user_id);

}  // namespace paperloom_core::fetch::zotero::web
