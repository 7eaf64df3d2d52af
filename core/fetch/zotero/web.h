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
  // Asked while a Retry-After or Backoff wait runs: true ends the wait, and the
  // request fails with "cancelled" instead of holding its caller for a minute.
  std::function<bool()> cancelled;
};
// Sends with "Zotero-API-Version: 3" and "Authorization: Bearer <key>"; retries 429
// and 5xx (not 501) up to three times after Retry-After (capped) or 2 s, then
// waits out a Backoff. A failure to get any answer is Context "network".
Result<net::Response> send_request(const SendOptions& options);

std::optional<std::uint64_t> parse_backoff(const net::Headers& h);
std::optional<std::uint64_t> parse_retry_after(const net::Headers& h);
std::optional<std::uint64_t> parse_total_results(const net::Headers& h);
std::optional<std::uint64_t> parse_last_modified_version(const net::Headers& h);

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
// Letters and digits, as Zotero's object keys are: a key that may enter a path.
bool valid_object_key(std::string_view key);

// ---- reading the web library ----

// One object of an API answer: the envelope's key and version, its data object.
struct RawItem {
  std::string key;
  std::uint64_t version = 0;
  json::Json data = json::Json::object();
  bool positional = false;  // read from the array form: no data object of its own
  std::string item_type() const;
  std::optional<std::string> parent_item() const;
};

// A JSON array of item objects; "parse <label>" or "parse <label> item" on failure.
Result<std::vector<RawItem>> parse_items(std::string_view text, std::string_view label);
ZoteroItem to_zotero_item(RawItem raw, const std::string& library);
std::optional<ZoteroAttachment> to_attachment(const RawItem& raw, const std::optional<fs::path>& base);
void attach_children(ZoteroItem& parent, std::vector<RawItem> children, const std::optional<fs::path>& base);
std::optional<ZoteroItem> standalone_item(RawItem raw, const std::string& library, const std::optional<fs::path>& base);
ZoteroAnnotation to_zotero_annotation(RawItem raw);

// Reads over the API, one request at a time, each page of 100 through
// send_request. A failure anywhere fails the whole read.
Result<std::vector<RawItem>> fetch_children(std::string_view user_id, const std::string& api_key,
                                            std::string_view item_key);
// A JSON array of collection objects; a collection without key or name takes the empty text.
Result<std::vector<ZoteroCollection>> parse_collections(std::string_view text);
Result<std::vector<ZoteroCollection>> fetch_collections(std::string_view user_id, const std::string& api_key);
// The whole user library: top-level items with their attachments, notes and
// annotations, and the collections with their member keys.
// A read that `cancelled` ends fails with "cancelled" within about a second.
Result<ZoteroLibrary> fetch_all(std::string_view user_id, const std::string& api_key,
                                const std::function<bool()>& cancelled = {});

// ---- what a synchronisation asks of the web library ----

// The base folder of linked attachments in the local Zotero profile, if one is set.
std::optional<fs::path> linked_base_dir();

// One item with its attachments, notes and annotations; an attachment's key
// gives its parent item. Nothing when there is no such item (404).
Result<std::optional<ZoteroItem>> fetch_item_full(std::string_view user_id, const std::string& api_key,
                                                  std::string_view item_key, const std::optional<fs::path>& base,
                                                  const std::function<bool()>& cancelled = {});

// The library's current version ("Last-Modified-Version" of a one-item versions read).
Result<std::uint64_t> library_version(std::string_view user_id, const std::string& api_key,
                                      const std::function<bool()>& cancelled = {});

struct ChangedItem {
  std::string key;
  std::string item_type;
  std::optional<std::string> parent_item;
};
// The items changed since `since` (trashed ones included); nothing for 304.
Result<std::optional<std::vector<ChangedItem>>> changed_since(std::string_view user_id, const std::string& api_key,
                                                              std::uint64_t since,
                                                              const std::function<bool()>& cancelled = {});

struct DeletedSince {
  std::vector<std::string> items;
  std::vector<std::string> collections;
};
Result<DeletedSince> parse_deleted(std::string_view text);
Result<DeletedSince> deleted_since(std::string_view user_id, const std::string& api_key, std::uint64_t since,
                                   const std::function<bool()>& cancelled = {});
// Whether any collection changed since `since` (a non-blank "format=keys" answer).
Result<bool> collections_changed_since(std::string_view user_id, const std::string& api_key, std::uint64_t since,
                                       const std::function<bool()>& cancelled = {});
// The parent of one item: nothing for an item without one; the key itself for 404.
Result<std::optional<std::string>> item_parent(std::string_view user_id, const std::string& api_key,
                                               std::string_view item_key, const std::function<bool()>& cancelled = {});
// PATCH of one item under "If-Unmodified-Since-Version"; the answer whatever its status.
Result<net::Response> patch_item(std::string_view user_id, const std::string& api_key, std::string_view item_key,
                                 std::uint64_t version, const std::string& body,
                                 const std::function<bool()>& cancelled = {});

}  // namespace paperloom_core::fetch::zotero::web
