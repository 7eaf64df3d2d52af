#pragma once
// The per-user settings file `settings.json` in <config>/paperloom: recent and
// last library roots, bookmarks per root, the local MCP server's token, the front
// end's preferences, and every further top-level key of other parts (the Word
// add-in's `wordAddin`), carried unchanged. No copy is kept in memory: each
// operation reads the file afresh, each change rewrites it whole.
//
// Every function here touches the disk; call them from worker threads.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/process/paths.h"
#include "core/error.h"
#include "core/json/read.h"

namespace paperloom_lib::settings {

using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::Status;
using paperloom_core::json::Json;

inline constexpr std::size_t kMaxRecentRoots = 10;

struct AppSettings {
  std::optional<std::vector<std::string>> recent_roots;     // "recentRoots", most recent first
  std::optional<std::string> last_root;                     // "lastRoot"
  std::optional<Json> open_windows;                         // "openWindows", kept as it is
  std::optional<std::map<std::string, std::string>> bookmarks;  // "bookmarks"
  std::optional<std::string> mcp_token;                     // "mcpToken"
  std::optional<Json> prefs;  // "prefs"; may hold null, which is written as null
  std::map<std::string, Json> extra;  // every other top-level key

  bool operator==(const AppSettings&) const = default;
};

// <config>/paperloom/settings.json; creates the folder (0700) on every call.
Result<std::filesystem::path> settings_path(const AppPaths& paths);

// A folder that exists and holds the workspace file `paperloom.json` (links followed).
bool is_usable_root(const std::filesystem::path& root);

// The stored record, or the defaults when the file is missing or unreadable.
AppSettings read_settings(const AppPaths& paths);
// Replaces the whole file (0600 from its first byte).
Status write_settings(const AppPaths& paths, const AppSettings& settings);

// Parses the file's text; the error says why it is not a settings record.
Result<AppSettings> parse_settings(std::string_view text);
// The written form: two-space indentation, objects inside values ordered by key.
std::string serialize_settings(const AppSettings& settings);

// Read, change, write as one step: changes of different callers in this process
// never undo each other. A file that does not parse is kept beside it as
// "settings.json.corrupt-<time>" before the first write replaces it.
// `change` answers whether anything is to be written.
Status update_settings(const AppPaths& paths, const std::function<bool(AppSettings&)>& change);

// Sets (a value) or removes (nothing) one of the further top-level keys.
Status write_extra(const AppPaths& paths, const std::string& key, std::optional<Json> value);
Status write_mcp_token(const AppPaths& paths, const std::string& token);
Status clear_recent_roots(const AppPaths& paths);
// The usable recent roots; unusable ones are dropped from the file as well.
Result<std::vector<std::string>> app_get_recent_roots(const AppPaths& paths);
// The last root while it is usable; an unusable one is dropped from the file.
Result<std::optional<std::string>> app_get_last_root(const AppPaths& paths);
// `root` becomes the last root and the first recent one (listed once, at most
// kMaxRecentRoots kept); it is taken as spelled, without a usability check.
// Refused unless `root` is a folder the researcher chose as a library, and one
// that may be a library (core/fs/scope.h): the refusal says how to open it.
// `app_set_root_bookmark` takes its root under the same rule.
Status app_set_last_root(const AppPaths& paths, const std::string& root);
Status app_clear_last_root(const AppPaths& paths);
std::optional<std::string> app_get_root_bookmark(const AppPaths& paths, const std::string& root);
Status app_set_root_bookmark(const AppPaths& paths, const std::string& root, const std::string& bookmark);
// The front end's preferences as compact text, members sorted; nothing when unset or null.
std::optional<std::string> app_get_prefs(const AppPaths& paths);
// Stores the preferences given as JSON text (a repeated key: the last one wins).
Status app_set_prefs(const AppPaths& paths, std::string_view text);

}  // namespace paperloom_lib::settings
