/*
 * Loads, changes and rewrites the per-user settings record as one JSON document. Text passes
 * through StoredFields into AppSettings in parse_settings and back out through serialize_settings,
 * with unrecognised top-level keys travelling in `extra`. Setters, and the getters that prune dead
 * roots, hand a lambda to update_settings, which loads, runs it and writes under g_update_mutex;
 * the lambda's answer decides whether anything is written. Plain reads go through read_settings
 * without that lock and yield defaults on failure. Both routes start at settings_path, which
 * creates the folder when needed.
 */
#include "app/settings/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/fs/chosen_roots.h"
#include "core/fs/os_error.h"
#include "core/fs/scope.h"
#include "core/json/output.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/text/utf8.h"
#include "core/fs/read.h"

namespace paperloom_lib::settings::detail {

// The six keys of the record, as stored.
struct StoredFields {
  // Every member is optional so that an absent key stays distinct from an empty value and is left
  // out again on writing.
  std::optional<std::vector<std::string>> recentRoots;
  std::optional<std::string> lastRoot;
  std::optional<Json> openWindows;
  std::optional<std::map<std::string, std::string>> bookmarks;
  std::optional<std::string> mcpToken;
  std::optional<Json> prefs;
};

}  // namespace paperloom_lib::settings::detail

// Ties each stored key to its member for the json::read call in parse_settings. A new key needs an
// entry here and in kNamedKeys, plus a line in both parse_settings and serialize_settings.
template <>
struct paperloom_core::json::Record<paperloom_lib::settings::detail::StoredFields> {
  using T = paperloom_lib::settings::detail::StoredFields;
  static constexpr std::string_view name = "AppSettings";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(
      field("recentRoots", &T::recentRoots), field("lastRoot", &T::lastRoot),
      field("openWindows", &T::openWindows), field("bookmarks", &T::bookmarks),
      field("mcpToken", &T::mcpToken), field("prefs", &T::prefs));
};

namespace paperloom_lib::settings {
namespace {

namespace stdfs = std::filesystem;
using detail::StoredFields;

// Must list the same keys as the record above. A key missing here would also be collected into
// `extra` on parsing, and since extras are written last, that copy would overwrite the typed
// value.
constexpr std::array<std::string_view, 6> kNamedKeys = {"recentRoots", "lastRoot", "openWindows",
                                                        "bookmarks",   "mcpToken", "prefs"};

// Serialises read-modify-write sequences of this process.
std::mutex g_update_mutex;

using paperloom_core::json::sorted;

// Missing and Unreadable both start from defaults, but only Unreadable means there is content on
// disk to keep aside before a write.
enum class LoadState { Missing, Ok, Unreadable };

// `settings` holds defaults unless `state` is Ok; `problem` explains the other two states and ends
// up in the log entry of keep_aside.
struct Loaded {
  AppSettings settings;
  LoadState state = LoadState::Missing;
  std::string problem;
};

Loaded load(const stdfs::path& file) {
  Loaded out;
  auto bytes = paperloom_core::files::read_all(file);
  if (!bytes) {
    if (bytes.error().is_not_found()) {
      out.state = LoadState::Missing;
      out.problem = "the file cannot be opened";
    } else {
      // A folder in the file's place opens but cannot be read.
      const int err = bytes.error().code.value();
      out.state = LoadState::Unreadable;
      out.problem = err == EISDIR || err == EIO ? "the file cannot be read" : "the file cannot be opened";
    }
    return out;
  }
  auto parsed = parse_settings(*bytes);
  if (!parsed) {
    out.state = LoadState::Unreadable;
    out.problem = parsed.error().display();
    return out;
  }
  out.settings = std::move(*parsed);
  out.state = LoadState::Ok;
  return out;
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Keeps an unreadable settings file beside itself before it gets replaced.
Status keep_aside(const stdfs::path& file, const std::string& problem) {
  // The original is copied, not moved, so settings.json stays in place until the new version
  // replaces it.
  const std::string base = file.filename().native() + ".corrupt-" + utc_stamp();
  stdfs::path aside = file.parent_path() / base;
  // Two copies within one second would share a stamp, so a counter is appended until the name is
  // free: "...Z", then "...Z-1", then "...Z-2".
  for (int n = 1; stdfs::exists(aside); ++n) aside = file.parent_path() / fmt::format("{}-{}", base, n);
  std::error_code ec;
  // With copy_options::none an existing target is an error, so an earlier kept copy is not
  // overwritten even if it appears after the loop above.
  stdfs::copy_file(file, aside, stdfs::copy_options::none, ec);
  if (ec) {
    return std::unexpected(Error::msg(fmt::format(
        "settings.json cannot be read and could not be kept aside before being replaced: {}",
        paperloom_core::files::os_error_text(paperloom_core::error::IoError(ec)))));
  }
  // The copy may contain the MCP token, so it gets the same owner-only mode as the settings file.
  stdfs::permissions(aside, stdfs::perms::owner_read | stdfs::perms::owner_write,
                     stdfs::perm_options::replace, ec);
  paperloom_core::log::warn("paperloom_lib::settings",
                            "settings.json did not parse; kept it aside and started from defaults",
                            {{"kept_as", aside.native()}, {"problem", problem}});
  return {};
}

// Callers hold g_update_mutex. An exception from serialising becomes an error before the file is
// touched.
Status write_to(const stdfs::path& file, const AppSettings& settings) {
  std::string text;
  try {
    text = serialize_settings(settings);
  } catch (const std::exception& e) {
    return std::unexpected(Error::msg(e.what()));
  }
  paperloom_core::pipeline::atomic::WriteOptions options;
  options.mode = 0600;  // the MCP token lives here: never readable by others
  auto written = paperloom_core::pipeline::atomic::write_atomic(file, text, options);
  if (!written) return std::unexpected(Error::msg(paperloom_core::files::os_error_text(written.error())));
  return {};
}

// Only a folder the researcher chose as a library is kept as a recent or last
// root (or has a bookmark): the recent list opens what it names, so a page
// that could add to it would make any folder a library.
Status chosen_library(const std::string& root) {
  // The cheap textual test comes first, so the two guards below see only absolute paths.
  if (root.empty() || root.front() != '/') return std::unexpected(Error::msg("rootPath must be an absolute path: " + root));
  PL_TRY(paperloom_core::files::guard_library_root(root));
  return paperloom_core::files::guard_chosen_root(root);
}

}  // namespace

Result<stdfs::path> settings_path(const AppPaths& paths) {
  if (paths.config_dir.empty()) return std::unexpected(Error::msg("could not resolve user data dir"));
  std::error_code ec;
  if (!stdfs::is_directory(paths.config_dir, ec)) {
    // Created folder by folder so that each new one is private to the user.
    stdfs::path partial;
    for (const auto& part : paths.config_dir) {
      partial /= part;
      // EEXIST is the normal result for the leading folders that are already there; their modes
      // are left alone, and only new ones get 0700.
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(Error::msg(paperloom_core::files::os_error_text(paperloom_core::error::IoError::from_errno(errno))));
      }
    }
    // mkdir reports EEXIST for a plain file of that name too, so the end result is checked again
    // and reported as ENOTDIR.
    if (!stdfs::is_directory(paths.config_dir, ec)) {
      return std::unexpected(Error::msg(paperloom_core::files::os_error_text(paperloom_core::error::IoError::from_errno(ENOTDIR))));
    }
  }
  // Once per process: what a write killed before its rename left here.
  static std::once_flag swept;
  // Both write paths call settings_path before writing, so the sweep runs ahead of this process's
  // first settings write. Its result is ignored: leftovers do not stop the settings from working.
  std::call_once(swept, [&] { (void)paperloom_core::pipeline::atomic::sweep_dead_temporaries(paths.config_dir); });
  return paths.config_dir / "settings.json";
}

bool is_usable_root(const stdfs::path& root) {
  std::error_code ec;
  if (root.empty() || !stdfs::exists(root, ec)) return false;
  return stdfs::exists(root / "paperloom.json", ec);
}

Result<AppSettings> parse_settings(std::string_view text) {
  // Checked before parsing so that bad bytes get an error of their own.
  if (!paperloom_core::text::is_valid_utf8(text)) return std::unexpected(Error::msg("not UTF-8"));
  auto doc = paperloom_core::json::parse(text);
  if (!doc) return std::unexpected(Error::msg(doc.error().display()));
  auto fields = paperloom_core::json::read<StoredFields>(*doc);
  if (!fields) return std::unexpected(Error::msg(fields.error().display()));
  AppSettings out;
  out.recent_roots = std::move(fields->recentRoots);
  out.last_root = std::move(fields->lastRoot);
  if (fields->openWindows) out.open_windows = sorted(*fields->openWindows);
  out.bookmarks = std::move(fields->bookmarks);
  out.mcp_token = std::move(fields->mcpToken);
  if (fields->prefs) out.prefs = sorted(*fields->prefs);
  const Json& value = doc->value();
  // Walks the raw document again, because the typed read covers only the named keys; whatever else
  // is found is kept so that a rewrite does not lose it.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(kNamedKeys.begin(), kNamedKeys.end(), it.key()) != kNamedKeys.end()) continue;
    out.extra[it.key()] = sorted(it.value());
  }
  return out;
}

std::string serialize_settings(const AppSettings& s) {
  Json out = Json::object();
  if (s.recent_roots) out["recentRoots"] = *s.recent_roots;
  if (s.last_root) out["lastRoot"] = *s.last_root;
  // A null openWindows is dropped from the file, unlike a null prefs below.
  if (s.open_windows && !s.open_windows->is_null()) out["openWindows"] = sorted(*s.open_windows);
  if (s.bookmarks) {
    Json b = Json::object();
    for (const auto& [k, v] : *s.bookmarks) b[k] = v;
    out["bookmarks"] = std::move(b);
  }
  if (s.mcp_token) out["mcpToken"] = *s.mcp_token;
  if (s.prefs) out["prefs"] = sorted(*s.prefs);  // a present null is written as null
  for (const auto& [k, v] : s.extra) {
    // Extras may not override a typed field: an `extra` entry called "prefs", for instance from
    // write_extra, is skipped here.
    if (std::find(kNamedKeys.begin(), kNamedKeys.end(), k) != kNamedKeys.end()) continue;
    out[k] = sorted(v);
  }
  // Non-ASCII text is written as it is, and invalid UTF-8 in a string becomes the replacement
  // character instead of throwing.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

AppSettings read_settings(const AppPaths& paths) {
  auto file = settings_path(paths);
  if (!file) return {};
  Loaded loaded = load(*file);
  return loaded.state == LoadState::Ok ? std::move(loaded.settings) : AppSettings{};
}

Status write_settings(const AppPaths& paths, const AppSettings& settings) {
  auto file = settings_path(paths);
  if (!file) return std::unexpected(file.error());
  // Waits for a running update_settings to finish. The file is then replaced without being read,
  // so unreadable content is not kept aside on this route.
  std::lock_guard lock(g_update_mutex);
  return write_to(*file, settings);
}

// `change` runs while g_update_mutex is held, and that mutex is not recursive: it must not call
// write_settings, update_settings or anything built on them. For a missing or unreadable file it
// is given defaults.
Status update_settings(const AppPaths& paths, const std::function<bool(AppSettings&)>& change) {
  auto file = settings_path(paths);
  if (!file) {
    // Nothing to read without a folder; the change still decides whether the
    // caller sees the path's failure.
    AppSettings defaults;
    if (!change(defaults)) return {};
    return std::unexpected(file.error());
  }
  std::lock_guard lock(g_update_mutex);
  Loaded loaded = load(*file);
  // Asked before anything is kept aside, so a change that declines leaves an unreadable file as it
  // is and makes no copy.
  if (!change(loaded.settings)) return {};
  if (loaded.state == LoadState::Unreadable) {
    // If the copy cannot be made, the write is abandoned and the unreadable file remains the only
    // version.
    if (auto kept = keep_aside(*file, loaded.problem); !kept) return kept;
  }
  return write_to(*file, loaded.settings);
}

Status write_extra(const AppPaths& paths, const std::string& key, std::optional<Json> value) {
  return update_settings(paths, [&](AppSettings& s) {
    if (value) {
      s.extra[key] = sorted(*value);
    } else {
      s.extra.erase(key);
    }
    return true;
  });
}

Status write_mcp_token(const AppPaths& paths, const std::string& token) {
  return update_settings(paths, [&](AppSettings& s) {
    s.mcp_token = token;
    return true;
  });
}

Status clear_recent_roots(const AppPaths& paths) {
  return update_settings(paths, [](AppSettings& s) {
    if (!s.recent_roots) return false;
    // Leaves an empty list in the file; an absent key is not created, as the line above returns
    // first.
    s.recent_roots.emplace();
    return true;
  });
}

Result<std::vector<std::string>> app_get_recent_roots(const AppPaths& paths) {
  std::vector<std::string> kept;
  auto r = update_settings(paths, [&](AppSettings& s) {
    kept.clear();
    const auto recent = s.recent_roots.value_or(std::vector<std::string>{});
    for (const auto& root : recent) {
      if (is_usable_root(root)) kept.push_back(root);
    }
    // Filtering only removes entries, so equal sizes mean an unchanged list. With three stored and
    // one gone, 2 != 3 and the shorter list is written.
    if (kept.size() == recent.size()) return false;
    s.recent_roots = kept;
    // Looked at only when the recent list shrank; otherwise a dead last root stays until
    // app_get_last_root drops it.
    if (s.last_root && !is_usable_root(*s.last_root)) s.last_root.reset();
    return true;
  });
  PL_TRY(r);
  return kept;
}

Result<std::optional<std::string>> app_get_last_root(const AppPaths& paths) {
  std::optional<std::string> answer;
  auto r = update_settings(paths, [&](AppSettings& s) {
    if (!s.last_root) return false;
    // A usable root is returned without a write; only the unusable case below changes the file,
    // leaving `answer` empty.
    if (is_usable_root(*s.last_root)) {
      answer = s.last_root;
      return false;
    }
    s.last_root.reset();
    return true;
  });
  PL_TRY(r);
  return answer;
}

Status app_set_last_root(const AppPaths& paths, const std::string& root) {
  PL_TRY(chosen_library(root));
  return update_settings(paths, [&](AppSettings& s) {
    std::vector<std::string> recent = s.recent_roots.value_or(std::vector<std::string>{});
    // Erasing before inserting moves a known root to the front: [A, B, C] with C becomes [C, A,
    // B]. Comparison is by exact spelling, so "/lib" and "/lib/" are two entries.
    std::erase(recent, root);
    recent.insert(recent.begin(), root);
    // A new root on a full list gives 11 entries, and the resize drops the oldest.
    if (recent.size() > kMaxRecentRoots) recent.resize(kMaxRecentRoots);
    s.recent_roots = std::move(recent);
    s.last_root = root;
    return true;
  });
}

Status app_clear_last_root(const AppPaths& paths) {
  return update_settings(paths, [](AppSettings& s) {
    if (!s.last_root) return false;
    s.last_root.reset();
    return true;
  });
}

// Looks the root up by exact spelling. An unreadable settings file gives the same empty answer as
// a root without a bookmark.
std::optional<std::string> app_get_root_bookmark(const AppPaths& paths, const std::string& root) {
  const AppSettings s = read_settings(paths);
  if (s.bookmarks) {
    if (auto it = s.bookmarks->find(root); it != s.bookmarks->end()) return it->second;
  }
  return std::nullopt;
}

Status app_set_root_bookmark(const AppPaths& paths, const std::string& root, const std::string& bookmark) {
  PL_TRY(chosen_library(root));
  return update_settings(paths, [&](AppSettings& s) {
    if (!s.bookmarks) s.bookmarks.emplace();
    (*s.bookmarks)[root] = bookmark;
    return true;
  });
}

std::optional<std::string> app_get_prefs(const AppPaths& paths) {
  const AppSettings s = read_settings(paths);
  if (!s.prefs || s.prefs->is_null()) return std::nullopt;
  return paperloom_core::json::dump_compact(paperloom_core::json::sorted(*s.prefs));
}

Status app_set_prefs(const AppPaths& paths, std::string_view text) {
  // Parsed before update_settings is entered, so malformed text leaves the file untouched. The
  // text "null" is accepted and stored as null, which app_get_prefs reports as nothing.
  auto value = paperloom_core::json::parse_value(text, {.duplicates = paperloom_core::json::Duplicates::LastWins});
  if (!value) return std::unexpected(Error::msg("invalid prefs JSON: " + value.error().display()));
  Json prefs = paperloom_core::json::sorted(*value);
  return update_settings(paths, [&](AppSettings& s) {
    s.prefs = prefs;
    return true;
  });
}

}  // namespace paperloom_lib::settings
