// menu_set_window_state, menu_set_universe_state, menu_invoke, menu_snapshot,
// menu_refresh_recent: the page's reports to the shared menu bar (app/menu/app_menu.h).
#include "app/menu/app_menu.h"

#include <nlohmann/json.hpp>

#include "app/commands/args.h"
#include "core/runtime.h"

namespace paperloom_lib::commands::app_menu {

namespace {

// Made anew for each command and returned by value, so a task that outlives the call can keep its
// own copy.
AppHandle handle_of(const CommandContext& ctx) { return AppHandle{ctx.host, ctx.state, ctx.config, ctx.paths}; }

// The whole report sits under "state", unlike the universe report, whose fields are at the top
// level of the request.
struct SetWindowStateArgs {
  MenuWindowState state;
};

Result<std::nullptr_t> menu_set_window_state(CommandContext& ctx, const SetWindowStateArgs& a) {
  // The label comes from the calling context and not from the arguments, so a page reports for its
  // own window and cannot name another.
  set_window_state(handle_of(ctx), ctx.window_label, a.state);
  return nullptr;
}

struct SetUniverseStateArgs {
  UniverseMenuStatus status = UniverseMenuStatus::None;
  // Absent when there is no path to report. It is passed on as received, whatever the status is.
  std::optional<std::string> root_path;
};

Result<std::nullptr_t> menu_set_universe_state(CommandContext& ctx, const SetUniverseStateArgs& a) {
  set_universe_state(handle_of(ctx), ctx.window_label, a.status, a.root_path);
  return nullptr;
}

struct MenuInvokeArgs {
  std::string id;
};

// Takes the same path as a choice in the menu, by the entry's id. Null says that the id was handed
// to the dispatcher, not that an entry with that id did something.
Result<std::nullptr_t> menu_invoke(CommandContext& ctx, const MenuInvokeArgs& a) {
  menu::dispatch(handle_of(ctx), a.id);
  return nullptr;
}

Result<Json> menu_snapshot(CommandContext& ctx, const NoArgs&) { return Json(menu::menu_snapshot(handle_of(ctx))); }

Result<std::nullptr_t> menu_refresh_recent(CommandContext& ctx, const NoArgs&) {
  const AppHandle app = handle_of(ctx);
  // The refresh runs as a blocking task, and the command answers without waiting for it, so a
  // snapshot taken right afterwards may still show the old list. The lambda copies the handle
  // because ctx belongs to this call and may be gone when the task runs.
  paperloom_core::runtime::post_blocking([app] { menu::refresh_recent_menu(app); });
  return nullptr;
}

}  // namespace

}  // namespace paperloom_lib::commands::app_menu

namespace paperloom_core::json {
// Spells the states in lower case for the page: "none", "loading", "open". A state added to the
// enum needs a row here and a larger array size.
template <>
struct Variants<paperloom_lib::commands::app_menu::UniverseMenuStatus> {
  using E = paperloom_lib::commands::app_menu::UniverseMenuStatus;
  static constexpr std::string_view name = "UniverseMenuStatus";
  static constexpr std::array<std::pair<std::string_view, E>, 3> values{
      {{"none", E::None}, {"loading", E::Loading}, {"open", E::Open}}};
};
}  // namespace paperloom_core::json

// The records go from the inside out: an export entry, the window state that holds such entries,
// then the arguments that hold the state.
PL_ARGS_RECORD(paperloom_lib::commands::app_menu::MenuExportEntry, field("id", &T::id), field("label", &T::label));
// The page's name is "export", which is a keyword in C++, so the member has to be called
// export_entries.
PL_ARGS_RECORD(paperloom_lib::commands::app_menu::MenuWindowState, field("shortcuts", &T::shortcuts),
               field("available", &T::available), field("checked", &T::checked), field("export", &T::export_entries));
PL_ARGS_RECORD(paperloom_lib::commands::app_menu::SetWindowStateArgs, field("state", &T::state));
PL_ARGS_RECORD(paperloom_lib::commands::app_menu::SetUniverseStateArgs, field("status", &T::status),
               field("rootPath", &T::root_path));
PL_ARGS_RECORD(paperloom_lib::commands::app_menu::MenuInvokeArgs, field("id", &T::id));

namespace paperloom_lib::commands::app_menu {

// All are Sync and run through command, so work that may take long has to be handed off inside the
// command, as menu_refresh_recent does.
std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"menu_set_window_state", Mode::Sync, command<&menu_set_window_state>},
      {"menu_set_universe_state", Mode::Sync, command<&menu_set_universe_state>},
      {"menu_invoke", Mode::Sync, command<&menu_invoke>},
      {"menu_snapshot", Mode::Sync, command<&menu_snapshot>},
      {"menu_refresh_recent", Mode::Sync, command<&menu_refresh_recent>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::app_menu
