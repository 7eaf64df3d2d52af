#include "app/commands/app_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/fs.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/text/utf8.h"
#include "core/fs/read.h"

namespace paperloom_lib::commands::app_settings::detail {

// The six keys of the record, as stored.
struct StoredFields {
  std::optional<std::vector<std::string>> recentRoots;
  std::optional<std::string> lastRoot;
  std::optional<Json> openWindows;
  std::optional<std::map<std::string, std::string>> bookmarks;
  std::optional<std::string> mcpToken;
  std::optional<Json> prefs;
};

}  // namespace paperloom_lib::commands::app_settings::detail

template <>
struct paperloom_core::json::Record<paperloom_lib::commands::app_settings::detail::StoredFields> {
  using T = paperloom_lib::commands::app_settings::detail::StoredFields;
  static constexpr std::string_view name = "AppSettings";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(
      field("recentRoots", &T::recentRoots), field("lastRoot", &T::lastRoot),
      field("openWindows", &T::openWindows), field("bookmarks", &T::bookmarks),
      field("mcpToken", &T::mcpToken), field("prefs", &T::prefs));
};

namespace paperloom_lib::commands::app_settings {
namespace {

namespace stdfs = std::filesystem;
using detail::StoredFields;

constexpr std::array<std::string_view, 6> kNamedKeys = {"recentRoots", "lastRoot", "openWindows",
                                                        "bookmarks",   "mcpToken", "prefs"};

// Serialises read-modify-write sequences of this process.
std::mutex g_update_mutex;

using paperloom_core::json::sorted;

enum class LoadState { Missing, Ok, Unreadable };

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
    out.problem = parsed.error();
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
std::expected<void, std::string> keep_aside(const stdfs::path& file, const std::string& problem) {
  const std::string base = file.filename().native() + ".corrupt-" + utc_stamp();
  stdfs::path aside = file.parent_path() / base;
  for (int n = 1; stdfs::exists(aside); ++n) aside = file.parent_path() / fmt::format("{}-{}", base, n);
  std::error_code ec;
  stdfs::copy_file(file, aside, stdfs::copy_options::none, ec);
  if (ec) {
    return std::unexpected(fmt::format(
        "settings.json cannot be read and could not be kept aside before being replaced: {}",
        fs::map_err(paperloom_core::error::IoError(ec))));
  }
  stdfs::permissions(aside, stdfs::perms::owner_read | stdfs::perms::owner_write,
                     stdfs::perm_options::replace, ec);
  paperloom_core::log::warn("paperloom_lib::commands::app_settings",
                            "settings.json did not parse; kept it aside and started from defaults",
                            {{"kept_as", aside.native()}, {"problem", problem}});
  return {};
}

std::expected<void, std::string> write_to(const stdfs::path& file, const AppSettings& settings) {
  std::string text;
  try {
    text = serialize_settings(settings);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  paperloom_core::pipeline::atomic::WriteOptions options;
  options.mode = 0600;  // the MCP token lives here: never readable by others
  auto written = paperloom_core::pipeline::atomic::write_atomic(file, text, options);
  if (!written) return std::unexpected(fs::map_err(written.error()));
  return {};
}

Error to_error(std::string text) { return Error::msg(std::move(text)); }

// ---- commands ----

Result<Json> cmd_get_recent_roots(CommandContext& ctx, const NoArgs&) {
  auto roots = app_get_recent_roots(ctx.paths);
  if (!roots) return std::unexpected(to_error(roots.error()));
  Json out = Json::array();
  for (auto& r : *roots) out.push_back(std::move(r));
  return out;
}

Result<Json> cmd_get_last_root(CommandContext& ctx, const NoArgs&) {
  std::optional<std::string> answer;
  auto r = update_settings(ctx.paths, [&](AppSettings& s) {
    if (!s.last_root) return false;
    if (is_usable_root(*s.last_root)) {
      answer = s.last_root;
      return false;
    }
    s.last_root.reset();
    return true;
  });
  if (!r) return std::unexpected(to_error(r.error()));
  return answer ? Json(*answer) : Json(nullptr);
}

struct AppSetLastRootArgs {
  std::string root;
};

Result<Json> cmd_set_last_root(CommandContext& ctx, const AppSetLastRootArgs& args) {
  auto r = update_settings(ctx.paths, [&](AppSettings& s) {
    std::vector<std::string> recent = s.recent_roots.value_or(std::vector<std::string>{});
    std::erase(recent, args.root);
    recent.insert(recent.begin(), args.root);
    if (recent.size() > kMaxRecentRoots) recent.resize(kMaxRecentRoots);
    s.recent_roots = std::move(recent);
    s.last_root = args.root;
    return true;
  });
  if (!r) return std::unexpected(to_error(r.error()));
  return Json(nullptr);
}

Result<Json> cmd_clear_last_root(CommandContext& ctx, const NoArgs&) {
  auto r = update_settings(ctx.paths, [](AppSettings& s) {
    if (!s.last_root) return false;
    s.last_root.reset();
    return true;
  });
  if (!r) return std::unexpected(to_error(r.error()));
  return Json(nullptr);
}

struct AppHasWorkspaceStateArgs {
  std::string root;
};

Result<Json> cmd_has_workspace_state(CommandContext&, const AppHasWorkspaceStateArgs& args) {
  return Json(is_usable_root(args.root));
}

struct AppGetRootBookmarkArgs {
  std::string root;
};

Result<Json> cmd_get_root_bookmark(CommandContext& ctx, const AppGetRootBookmarkArgs& args) {
  const AppSettings s = read_settings(ctx.paths);
  if (s.bookmarks) {
    if (auto it = s.bookmarks->find(args.root); it != s.bookmarks->end()) return Json(it->second);
  }
  return Json(nullptr);
}

struct AppSetRootBookmarkArgs {
  std::string root;
  std::string bookmark;
};

Result<Json> cmd_set_root_bookmark(CommandContext& ctx, const AppSetRootBookmarkArgs& args) {
  auto r = update_settings(ctx.paths, [&](AppSettings& s) {
    if (!s.bookmarks) s.bookmarks.emplace();
    (*s.bookmarks)[args.root] = args.bookmark;
    return true;
  });
  if (!r) return std::unexpected(to_error(r.error()));
  return Json(nullptr);
}

Result<Json> cmd_get_prefs(CommandContext& ctx, const NoArgs&) {
  const AppSettings s = read_settings(ctx.paths);
  if (!s.prefs || s.prefs->is_null()) return Json(nullptr);
  return Json(paperloom_core::json::dump_compact(sorted(*s.prefs)));
}

struct AppSetPrefsArgs {
  std::string text;
};

Result<Json> cmd_set_prefs(CommandContext& ctx, const AppSetPrefsArgs& args) {
  auto value = paperloom_core::json::parse_value(
      args.text, {.duplicates = paperloom_core::json::Duplicates::LastWins});
  if (!value) return std::unexpected(to_error("invalid prefs JSON: " + value.error().display()));
  Json prefs = sorted(*value);
  auto r = update_settings(ctx.paths, [&](AppSettings& s) {
    s.prefs = prefs;
    return true;
  });
  if (!r) return std::unexpected(to_error(r.error()));
  return Json(nullptr);
}

}  // namespace

std::expected<stdfs::path, std::string> settings_path(const AppPaths& paths) {
  if (paths.config_dir.empty()) return std::unexpected("could not resolve user data dir");
  std::error_code ec;
  if (!stdfs::is_directory(paths.config_dir, ec)) {
    // Created folder by folder so that each new one is private to the user.
    stdfs::path partial;
    for (const auto& part : paths.config_dir) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fs::map_err(paperloom_core::error::IoError::from_errno(errno)));
      }
    }
    if (!stdfs::is_directory(paths.config_dir, ec)) {
      return std::unexpected(fs::map_err(paperloom_core::error::IoError::from_errno(ENOTDIR)));
    }
  }
  return paths.config_dir / "settings.json";
}

bool is_usable_root(const stdfs::path& root) {
  std::error_code ec;
  if (root.empty() || !stdfs::exists(root, ec)) return false;
  return stdfs::exists(root / "paperloom.json", ec);
}

std::expected<AppSettings, std::string> parse_settings(std::string_view text) {
  if (!paperloom_core::text::is_valid_utf8(text)) return std::unexpected("not UTF-8");
  auto doc = paperloom_core::json::parse(text);
  if (!doc) return std::unexpected(doc.error().display());
  auto fields = paperloom_core::json::read<StoredFields>(*doc);
  if (!fields) return std::unexpected(fields.error().display());
  AppSettings out;
  out.recent_roots = std::move(fields->recentRoots);
  out.last_root = std::move(fields->lastRoot);
  if (fields->openWindows) out.open_windows = sorted(*fields->openWindows);
  out.bookmarks = std::move(fields->bookmarks);
  out.mcp_token = std::move(fields->mcpToken);
  if (fields->prefs) out.prefs = sorted(*fields->prefs);
  const Json& value = doc->value();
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
  if (s.open_windows && !s.open_windows->is_null()) out["openWindows"] = sorted(*s.open_windows);
  if (s.bookmarks) {
    Json b = Json::object();
    for (const auto& [k, v] : *s.bookmarks) b[k] = v;
    out["bookmarks"] = std::move(b);
  }
  if (s.mcp_token) out["mcpToken"] = *s.mcp_token;
  if (s.prefs) out["prefs"] = sorted(*s.prefs);  // a present null is written as null
  for (const auto& [k, v] : s.extra) {
    if (std::find(kNamedKeys.begin(), kNamedKeys.end(), k) != kNamedKeys.end()) continue;
    out[k] = sorted(v);
  }
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

AppSettings read_settings(const AppPaths& paths) {
  auto file = settings_path(paths);
  if (!file) return {};
  Loaded loaded = load(*file);
  return loaded.state == LoadState::Ok ? std::move(loaded.settings) : AppSettings{};
}

std::expected<void, std::string> write_settings(const AppPaths& paths, const AppSettings& settings) {
  auto file = settings_path(paths);
  if (!file) return std::unexpected(file.error());
  std::lock_guard lock(g_update_mutex);
  return write_to(*file, settings);
}

std::expected<void, std::string> update_settings(const AppPaths& paths,
                                                 const std::function<bool(AppSettings&)>& change) {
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
  if (!change(loaded.settings)) return {};
  if (loaded.state == LoadState::Unreadable) {
    if (auto kept = keep_aside(*file, loaded.problem); !kept) return kept;
  }
  return write_to(*file, loaded.settings);
}

std::expected<void, std::string> write_extra(const AppPaths& paths, const std::string& key,
                                             std::optional<Json> value) {
  return update_settings(paths, [&](AppSettings& s) {
    if (value) {
      s.extra[key] = sorted(*value);
    } else {
      s.extra.erase(key);
    }
    return true;
  });
}

std::expected<void, std::string> write_mcp_token(const AppPaths& paths, const std::string& token) {
  return update_settings(paths, [&](AppSettings& s) {
    s.mcp_token = token;
    return true;
  });
}

std::expected<void, std::string> clear_recent_roots(const AppPaths& paths) {
  return update_settings(paths, [](AppSettings& s) {
    if (!s.recent_roots) return false;
    s.recent_roots.emplace();
    return true;
  });
}

std::expected<std::vector<std::string>, std::string> app_get_recent_roots(const AppPaths& paths) {
  std::vector<std::string> kept;
  auto r = update_settings(paths, [&](AppSettings& s) {
    kept.clear();
    const auto recent = s.recent_roots.value_or(std::vector<std::string>{});
    for (const auto& root : recent) {
      if (is_usable_root(root)) kept.push_back(root);
    }
    if (kept.size() == recent.size()) return false;
    s.recent_roots = kept;
    if (s.last_root && !is_usable_root(*s.last_root)) s.last_root.reset();
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return kept;
}

}  // namespace paperloom_lib::commands::app_settings

PL_ARGS_RECORD(paperloom_lib::commands::app_settings::AppSetLastRootArgs, field("rootPath", &T::root));
PL_ARGS_RECORD(paperloom_lib::commands::app_settings::AppHasWorkspaceStateArgs, field("rootPath", &T::root));
PL_ARGS_RECORD(paperloom_lib::commands::app_settings::AppGetRootBookmarkArgs, field("rootPath", &T::root));
PL_ARGS_RECORD(paperloom_lib::commands::app_settings::AppSetRootBookmarkArgs, field("rootPath", &T::root), field("bookmark", &T::bookmark));
PL_ARGS_RECORD(paperloom_lib::commands::app_settings::AppSetPrefsArgs, field("prefsJson", &T::text));

namespace paperloom_lib::commands::app_settings {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"app_get_recent_roots", Mode::Async, blocking_command<&cmd_get_recent_roots>},
      {"app_get_last_root", Mode::Async, blocking_command<&cmd_get_last_root>},
      {"app_set_last_root", Mode::Async, blocking_command<&cmd_set_last_root>},
      {"app_clear_last_root", Mode::Async, blocking_command<&cmd_clear_last_root>},
      {"app_has_workspace_state", Mode::Async, blocking_command<&cmd_has_workspace_state>},
      {"app_get_root_bookmark", Mode::Async, blocking_command<&cmd_get_root_bookmark>},
      {"app_set_root_bookmark", Mode::Async, blocking_command<&cmd_set_root_bookmark>},
      {"app_get_prefs", Mode::Async, blocking_command<&cmd_get_prefs>},
      {"app_set_prefs", Mode::Async, blocking_command<&cmd_set_prefs>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::app_settings

