// The quick-entry panel's commands: each reads its arguments and calls the
// panel in app/quick_entry, which reaches the main windows through the menu's
// per-window state and the tray's way of bringing a window forward.
#include "app/commands/quick_entry.h"

#include "app/menu/app_menu.h"
#include "app/commands/args.h"
#include "app/linux_tray/actions.h"

namespace paperloom_lib::commands::quick_entry {

namespace {

namespace panel = ::paperloom_lib::quick_entry;

// Plugged in once, as the command table is built into the program.
const bool kMainWindowsPlugged = [] {
  panel::set_main_windows(panel::MainWindows{&app_menu::open_universe_windows, &tray::show_window});
  return true;
}();

AppHandle app_of(const CommandContext& ctx) { return AppHandle{ctx.host, ctx.state, ctx.config, ctx.paths}; }

Result<std::nullptr_t> quick_entry_toggle(CommandContext& ctx, const NoArgs&) {
  panel::toggle(app_of(ctx));
  return nullptr;
}

Result<std::nullptr_t> quick_entry_hide(CommandContext& ctx, const NoArgs&) {
  panel::hide(app_of(ctx));
  return nullptr;
}

Result<std::nullptr_t> quick_entry_ready(CommandContext& ctx, const NoArgs&) {
  panel::page_ready(app_of(ctx));
  return nullptr;
}

struct RunArgs {
  panel::QuickEntryAction action;
};

Result<std::nullptr_t> quick_entry_run(CommandContext& ctx, const RunArgs& args) {
  panel::run(app_of(ctx), args.action);
  return nullptr;
}

Result<std::nullptr_t> quick_entry_open_app(CommandContext& ctx, const NoArgs&) {
  panel::open_app(app_of(ctx));
  return nullptr;
}

Result<std::nullptr_t> quick_entry_raise(CommandContext& ctx, const NoArgs&) {
  panel::raise(app_of(ctx), ctx.window_label);
  return nullptr;
}

}  // namespace

}  // namespace paperloom_lib::commands::quick_entry

PL_ARGS_RECORD(paperloom_lib::commands::quick_entry::RunArgs, field("action", &T::action));

namespace paperloom_lib::commands::quick_entry {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"quick_entry_hide", Mode::Async, command<&quick_entry_hide>},
      {"quick_entry_open_app", Mode::Async, command<&quick_entry_open_app>},
      {"quick_entry_raise", Mode::Async, command<&quick_entry_raise>},
      {"quick_entry_ready", Mode::Async, command<&quick_entry_ready>},
      {"quick_entry_run", Mode::Async, command<&quick_entry_run>},
      {"quick_entry_toggle", Mode::Async, command<&quick_entry_toggle>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::quick_entry
