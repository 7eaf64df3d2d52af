// The app_* commands over the per-user settings file (app/settings/settings.h):
// recent and last library roots, bookmarks per root and the front end's preferences.
#include "app/commands/app_settings.h"

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/settings/settings.h"
#include "core/json/output.h"

namespace paperloom_lib::commands::app_settings {
namespace {

using namespace paperloom_lib::settings;
using paperloom_core::json::sorted;

// ---- commands ----

Result<Json> cmd_get_recent_roots(CommandContext& ctx, const NoArgs&) {
  auto roots = app_get_recent_roots(ctx.paths);
  if (!roots) return std::unexpected(std::move(roots.error()));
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
  PL_TRY(r);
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
  PL_TRY(r);
  return Json(nullptr);
}

Result<Json> cmd_clear_last_root(CommandContext& ctx, const NoArgs&) {
  auto r = update_settings(ctx.paths, [](AppSettings& s) {
    if (!s.last_root) return false;
    s.last_root.reset();
    return true;
  });
  PL_TRY(r);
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
  PL_TRY(r);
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
  if (!value) return std::unexpected(Error::msg("invalid prefs JSON: " + value.error().display()));
  Json prefs = sorted(*value);
  auto r = update_settings(ctx.paths, [&](AppSettings& s) {
    s.prefs = prefs;
    return true;
  });
  PL_TRY(r);
  return Json(nullptr);
}

}  // namespace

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

