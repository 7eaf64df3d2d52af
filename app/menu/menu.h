// The application's one menu bar: its item table, the built menu with the list
// of registered items, the dispatch of a chosen item, the snapshot the front end
// draws an in-page menu from, and the Open Recent submenu. No toolkit here: the
// menu is a tree of descriptions handed to the shell's menu surface, and a copy
// of that tree kept in step with every change answers the snapshot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/app.h"
#include "app/shell/menu.h"
#include "core/error.h"

namespace paperloom_lib::menu {

using paperloom_core::Result;
using paperloom_core::Status;
using shell::MenuNodeKind;
using shell::MenuNodeSpec;

enum class MenuEntryKind { Item, Check };

struct ShortcutSpec {
  enum class Kind { None, Native, Shown, Command };
  Kind kind = Kind::None;
  std::string accelerator;  // Native, Shown; the default one of Command (may be empty)
  std::string command;      // Command: the front end's keyboard command id

  static ShortcutSpec none() { return {}; }
  static ShortcutSpec native(std::string a) { return {Kind::Native, std::move(a), {}}; }
  static ShortcutSpec shown(std::string a) { return {Kind::Shown, std::move(a), {}}; }
  static ShortcutSpec cmd(std::string c, std::string a = {}) { return {Kind::Command, std::move(a), std::move(c)}; }
};

enum class MenuGate { Always = 0, UniverseOpen = 1, UniverseOpenOrLoading = 2 };

// One registered item; the native item is reached through the menu by its id.
struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::Item;
  ShortcutSpec shortcut;
  std::string id;
  std::string label;
  MenuGate gate = MenuGate::Always;
};

// The installed menu: the shell's surface (none without a desktop) and the tree as
// it stands after the last change that the surface took.
class NativeMenu {
 public:
  explicit NativeMenu(shell::MenuSurface* surface) : surface_(surface) {}
  Status install(std::vector<MenuNodeSpec> menubar);
  bool installed() const;
  Status set_enabled(std::string_view id, bool enabled);
  Status set_checked(std::string_view id, bool checked);
  Status set_children(std::string_view id, std::vector<MenuNodeSpec> children);
  Status set_shown_accelerator(std::string_view id, std::optional<std::string> accel);
  std::vector<MenuNodeSpec> tree() const;

 private:
  MenuNodeSpec* find_locked(std::vector<MenuNodeSpec>& nodes, std::string_view id);
  shell::MenuSurface* surface_;
  mutable std::mutex mu_;
  bool installed_ = false;
  std::vector<MenuNodeSpec> tree_;
};

struct BuiltMenu {
  std::shared_ptr<NativeMenu> bar;
  std::vector<MenuNodeSpec> menubar;  // the seven top menus as built
  std::vector<MenuEntry> entries;     // the 66 registered items, in table order
  std::string recent_submenu = "menu:open-recent";
  std::string export_submenu = "menu:export";
};

// The key shown beside an item whose key the page handles, as built.
std::optional<std::string> shown_accel(const ShortcutSpec& s);
// Builds the menu bar's description and its entry list (not yet installed).
Result<BuiltMenu> build_app_menu(const AppHandle& app);
// Installs it as the application menu of every window.
Status install_app_menu(const BuiltMenu& built);

// ---- dispatch ------------------------------------------------------------------

struct MenuAction {
  std::string id;
  std::optional<std::string> shortcut;
  std::optional<std::string> arg;
};
nlohmann::ordered_json to_json(const MenuAction& a);

// The ids passed on to the front end as "menu:action" without argument.
bool is_forwarded(std::string_view id);
// The ids that reach the front end as an event named like themselves.
bool is_named_event(std::string_view id);

// Where "menu:website" and "menu:terms" lead; a setting of the build.
inline constexpr std::string_view kWebsite = "https://orvanta.app";

void dispatch(const AppHandle& app, std::string_view id);
void emit_menu_action(const AppHandle& app, std::string_view id, std::optional<std::string> arg);

// ---- snapshot ------------------------------------------------------------------

nlohmann::ordered_json menu_snapshot(const AppHandle& app);

// ---- Open Recent ---------------------------------------------------------------

std::string folder_name(std::string_view path);
std::string truncate_label(std::string_view label, std::size_t max);
// The submenu's children for these roots.
std::vector<MenuNodeSpec> recent_children(const std::vector<std::string>& roots);
Status repopulate_recent_menu(const AppHandle& app, const std::vector<std::string>& roots);
// Reads the recent roots and refills the submenu; blocking (settings file).
void refresh_recent_menu(const AppHandle& app);
// "Clear Menu": empties the list, refills, tells the focused window; blocking.
void clear_recent(const AppHandle& app);

}  // namespace paperloom_lib::menu
