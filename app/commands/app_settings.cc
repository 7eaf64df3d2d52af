// The app_* commands over the per-user settings file (app/settings/settings.h):
// recent and last library roots, bookmarks per root and the front end's preferences.
#include "app/commands/app_settings.h"

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/settings/settings.h"

namespace paperloom_lib::commands::app_settings {
namespace {

namespace settings = paperloom_lib::settings;

// Like the other commands over the settings file, it keeps nothing between calls: ctx.paths tells
// the settings code which file to use.
Result<std::vector<std::string>> cmd_get_recent_roots(CommandContext& ctx, const NoArgs&) {
  return settings::app_get_recent_roots(ctx.paths);
}

// An empty optional means that no last root is recorded, which the page can tell from a settings
// file that failed to load.
Result<std::optional<std::string>> cmd_get_last_root(CommandContext& ctx, const NoArgs&) {
  return settings::app_get_last_root(ctx.paths);
}

struct AppSetLastRootArgs {
  std::string root;
};

Result<std::nullptr_t> cmd_set_last_root(CommandContext& ctx, const AppSetLastRootArgs& args) {
  // PL_TRY leaves with the error when the write fails, so a null answer means that the root was
  // stored.
  PL_TRY(settings::app_set_last_root(ctx.paths, args.root));
  return nullptr;
}

// Takes no root: it clears the one that is recorded, whichever it is.
Result<std::nullptr_t> cmd_clear_last_root(CommandContext& ctx, const NoArgs&) {
  PL_TRY(settings::app_clear_last_root(ctx.paths));
  return nullptr;
}

struct AppHasWorkspaceStateArgs {
  std::string root;
};

// Goes by the path alone: it asks whether the folder is usable as a root and does not look it up
// in the settings, so a root that was never opened here can still answer true.
Result<bool> cmd_has_workspace_state(CommandContext&, const AppHasWorkspaceStateArgs& args) {
  return settings::is_usable_root(args.root);
}

struct AppGetRootBookmarkArgs {
  std::string root;
};

// Bookmarks are looked up by the root's path as the page sends it, and a root without one answers
// null.
Result<std::optional<std::string>> cmd_get_root_bookmark(CommandContext& ctx, const AppGetRootBookmarkArgs& args) {
  return settings::app_get_root_bookmark(ctx.paths, args.root);
}

struct AppSetRootBookmarkArgs {
  std::string root;
  std::string bookmark;
};

Result<std::nullptr_t> cmd_set_root_bookmark(CommandContext& ctx, const AppSetRootBookmarkArgs& args) {
  // Root and bookmark are both strings and are told apart by position, so swapping them would
  // compile and file the bookmark under the wrong key.
  PL_TRY(settings::app_set_root_bookmark(ctx.paths, args.root, args.bookmark));
  return nullptr;
}

// The preferences travel as JSON text: what they hold is the front end's own.
Result<std::optional<std::string>> cmd_get_prefs(CommandContext& ctx, const NoArgs&) {
  // Null means that nothing has been stored, so the front end has to bring its own defaults.
  return settings::app_get_prefs(ctx.paths);
}

struct AppSetPrefsArgs {
  std::string text;
};

Result<std::nullptr_t> cmd_set_prefs(CommandContext& ctx, const AppSetPrefsArgs& args) {
  // The text is handed on without being parsed here. It replaces what is stored as a whole, so the
  // front end sends all its preferences and not just the changed ones.
  PL_TRY(settings::app_set_prefs(ctx.paths, args.text));
  return nullptr;
}

}  // namespace

}  // namespace paperloom_lib::commands::app_settings

// The page says "rootPath" where the members are called root. A member can be renamed freely, but
// changing the string breaks the page's calls.
PL_ARGS_RECORD(paperloom_lib::commands::app_settings::AppSetLastRootArgs, field("rootPath", &T::root));
PL_ARGS_RECORD(paperloom_lib::commands::app_settings::AppHasWorkspaceStateArgs, field("rootPath", &T::root));
PL_ARGS_RECORD(paperloom_lib::commands::app_settings::AppGetRootBookmarkArgs, field("rootPath", &T::root));
PL_ARGS_RECORD(paperloom_lib::commands::app_settings::AppSetRootBookmarkArgs, field("rootPath", &T::root), field("bookmark", &T::bookmark));
// Named "prefsJson" because the value is a string that contains JSON, not a JSON object inside the
// request.
PL_ARGS_RECORD(paperloom_lib::commands::app_settings::AppSetPrefsArgs, field("prefsJson", &T::text));

namespace paperloom_lib::commands::app_settings {

// All of them go through blocking_command, because they wait for the file system: the settings
// file, or the folder that is being checked.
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

