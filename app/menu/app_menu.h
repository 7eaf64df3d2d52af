// Namespace paperloom_lib::commands::app_menu, the path its callers name; it lives in app/menu/.
// What each main window reports about itself for the shared menu bar, and the
// refresh that re-derives the bar's enabled and checked states and its Export
// submenu from the focused window. Every refresh runs on the main thread (one
// asked for elsewhere is posted there), so two never interleave and none waits
// for the main thread while holding a lock a refresh there could need.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/menu/menu.h"
#include "core/json/read.h"

namespace paperloom_lib::commands::app_menu {

enum class UniverseMenuStatus { None, Loading, Open };

struct MenuExportEntry {
  std::string id;
  std::string label;
  bool operator==(const MenuExportEntry&) const = default;
};

struct WindowMenu {
  UniverseMenuStatus status = UniverseMenuStatus::None;
  std::optional<std::string> root_path;
  std::map<std::string, std::string> shortcuts;
  std::map<std::string, bool> available;
  std::map<std::string, bool> checked;
  std::vector<MenuExportEntry> export_entries;
};

struct MenuWindowState {
  std::optional<std::map<std::string, std::string>> shortcuts;
  std::optional<std::map<std::string, bool>> available;
  std::optional<std::map<std::string, bool>> checked;
  std::optional<std::vector<MenuExportEntry>> export_entries;
};

struct AppliedState {
  bool enabled = false;
  std::optional<bool> checked;
  bool operator==(const AppliedState&) const = default;
};

struct AppMenuState {
  std::mutex windows_mu;
  std::map<std::string, WindowMenu> windows;
  std::mutex entries_mu;
  std::vector<menu::MenuEntry> entries;
  std::shared_ptr<menu::NativeMenu> bar;
  std::mutex applied_mu;
  std::map<std::string, AppliedState> applied;
  // The key last shown beside each item whose key the page handles (as built until changed).
  std::map<std::string, std::optional<std::string>> shown;
  std::mutex laser_mu;
  std::set<std::string> laser_windows;
  std::mutex submenus_mu;
  std::optional<std::string> recent_submenu;
  std::optional<std::string> export_submenu;
  std::mutex export_mu;
  std::optional<std::vector<MenuExportEntry>> last_export;
};

// The process's state object (null before start-up registers it).
AppMenuState* state_of(const AppHandle& app);

void register_menu(const AppHandle& app, const menu::BuiltMenu& built);
// Posts the refresh to the main thread (runs it at once when already there).
void refresh(const AppHandle& app);
void set_window_state(const AppHandle& app, const std::string& label, const MenuWindowState& state);
void set_universe_state(const AppHandle& app, const std::string& label, UniverseMenuStatus status,
                        std::optional<std::string> root);
void window_destroyed(const AppHandle& app, const std::string& label);
void set_window_laser(const AppHandle& app, const std::string& label, bool active);
bool any_universe_open(const AppHandle& app);
// Another window than `label`, still open, shows `root` (open or loading). Roots
// compare as canonical folders: "/lib" and "/lib/" are one root.
bool other_window_uses_root(const AppHandle& app, const std::string& label, const std::string& root);
// Makes the library close ask this state whether another window shows a root.
void install_neighbours(const AppHandle& app);

// Labels of the open windows whose status is open (the quick entry's targets).
std::vector<std::string> open_universe_windows(const AppHandle& app);


}  // namespace paperloom_lib::commands::app_menu
