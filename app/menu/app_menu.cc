// Namespace paperloom_lib::commands::app_menu, the path its callers name; it lives in app/menu/.
#include "app/menu/app_menu.h"

#include <nlohmann/json.hpp>

#include "app/linux_tray/tray.h"
#include "app/universe/neighbours.h"
#include "app/state.h"
#include "app/windows/windows.h"
#include "app/workspace/state.h"
#include "core/log.h"
#include "core/runtime.h"

namespace paperloom_lib::commands::app_menu {

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::app_menu";
using menu::MenuEntryKind;
using menu::MenuGate;

// Without a host no window counts as existing, so the open-window queries below then come back
// empty or false.
bool window_exists(const AppHandle& app, const std::string& label) { return app.host && app.host->window(label); }

// The refresh proper; main thread only.
void refresh_now(const AppHandle& app, AppMenuState& st) {
  // With no focused window, or one that has reported nothing, the record keeps its defaults:
  // status None disables the items gated on a universe and leaves the ungated ones enabled.
  auto label = focused_window_label(app);
  WindowMenu record;
  if (label) {
    std::lock_guard lock(st.windows_mu);
    if (auto it = st.windows.find(*label); it != st.windows.end()) record = it->second;
  }
  bool laser = false;
  if (label) {
    std::lock_guard lock(st.laser_mu);
    laser = st.laser_windows.count(*label) > 0;
  }
  std::vector<menu::MenuEntry> entries;
  std::shared_ptr<menu::NativeMenu> bar;
  {
    // Entries and bar are copied out so that entries_mu is free again before the bar is called.
    std::lock_guard lock(st.entries_mu);
    entries = st.entries;
    bar = st.bar;
  }
  const bool open = record.status == UniverseMenuStatus::Open;
  if (bar) {
    std::lock_guard lock(st.applied_mu);
    for (const auto& e : entries) {
      // The menu shows the key that works: the binding the window reports for
      // the page's command, else its default.
      if (e.shortcut.kind == menu::ShortcutSpec::Kind::Command) {
        std::optional<std::string> want = menu::shown_accel(e.shortcut);
        // A reported empty string means the command has no key, so the key is taken away; an id
        // missing from the report keeps its default.
        if (auto it = record.shortcuts.find(e.id); it != record.shortcuts.end()) {
          want = it->second.empty() ? std::nullopt : std::optional<std::string>(it->second);
        }
        auto had = st.shown.find(e.id);
        // Until an item's key has changed once, `shown` has no entry for it and the built default
        // stands in, so a first refresh with default keys sends nothing to the bar.
        const std::optional<std::string> before = had != st.shown.end() ? had->second : menu::shown_accel(e.shortcut);
        if (want != before) {
          if (auto r = bar->set_shown_accelerator(e.id, want); !r) {
            paperloom_core::log::warn(kTarget, "failed to update menu item " + e.id + ": " + r.error().display());
          }
          st.shown[e.id] = want;
        }
      }
      // While a universe is loading, "menu:close-universe" is enabled but "menu:new-tab" is not;
      // the latter waits for Open.
      const bool allowed = e.gate == MenuGate::Always || (e.gate == MenuGate::UniverseOpen && open) ||
                           (e.gate == MenuGate::UniverseOpenOrLoading && record.status != UniverseMenuStatus::None);
      bool available = true;
      // The window's report can only take an item away: an id it does not mention counts as
      // available, and the gate must still allow the item.
      if (open && !record.available.empty()) {
        if (auto it = record.available.find(e.id); it != record.available.end()) available = it->second;
      }
      AppliedState next{allowed && available, std::nullopt};
      if (e.kind == MenuEntryKind::Check) {
        // The laser pointer's tick comes from laser_windows, not from the `checked` map the window
        // reports.
        if (e.id == "menu:laser-pointer") next.checked = laser;
        else {
          auto it = record.checked.find(e.id);
          next.checked = it != record.checked.end() && it->second;
        }
      }
      // Only differences reach the bar. menu::dispatch erases an item's entry here to force its
      // state out again after a click.
      if (auto it = st.applied.find(e.id); it != st.applied.end() && it->second == next) continue;
      auto r = bar->set_enabled(e.id, next.enabled);
      if (r && next.checked) r = bar->set_checked(e.id, *next.checked);
      if (!r) paperloom_core::log::warn(kTarget, "failed to update menu item " + e.id + ": " + r.error().display());
      st.applied[e.id] = next;
    }
  }
  const std::vector<MenuExportEntry> exports = open ? record.export_entries : std::vector<MenuExportEntry>{};
  {
    std::lock_guard lock(st.export_mu);
    // last_export is unset until a rebuild succeeds, so the first refresh fills the submenu even
    // when the list is empty.
    if (!(st.last_export && *st.last_export == exports)) {
      std::optional<std::string> submenu;
      {
        std::lock_guard sub(st.submenus_mu);
        submenu = st.export_submenu;
      }
      if (submenu && bar) {
        std::vector<menu::MenuNodeSpec> children;
        for (const auto& x : exports) {
          menu::MenuNodeSpec n;
          // menu::dispatch cuts this prefix off and sends the rest as the argument of
          // "menu:export": an entry "pdf" becomes "menu:export:cmd:pdf" and arrives as "pdf".
          n.id = "menu:export:cmd:" + x.id;
          n.label = x.label;
          children.push_back(std::move(n));
        }
        if (children.empty()) {
          menu::MenuNodeSpec n;
          n.id = "menu:export:empty";
          n.label = "Nothing to Export";
          n.enabled = false;
          children.push_back(std::move(n));
        }
        auto r = bar->set_children(*submenu, std::move(children));
        if (r) r = bar->set_enabled(*submenu, !exports.empty());
        // Recorded only after both calls succeed, so a failed rebuild is tried again at the next
        // refresh.
        if (r) st.last_export = exports;
        else paperloom_core::log::warn(kTarget, "failed to rebuild the Export menu: " + r.error().display());
      }
    }
  }
  // Import depends on whether any existing window has a universe open, not on the focused one.
  linux_tray::set_import_enabled(app, any_universe_open(app));
}

}  // namespace

AppMenuState* state_of(const AppHandle& app) { return app.state ? app.state->menu.get() : nullptr; }

// Stores what refresh works from, then asks for one. The bar finds items by id in its installed
// tree, so the menu should be installed before it is registered.
void register_menu(const AppHandle& app, const menu::BuiltMenu& built) {
  auto* st = state_of(app);
  if (!st) return;
  {
    std::lock_guard lock(st->entries_mu);
    st->entries = built.entries;
    st->bar = built.bar;
  }
  {
    std::lock_guard lock(st->submenus_mu);
    st->recent_submenu = built.recent_submenu;
    st->export_submenu = built.export_submenu;
  }
  refresh(app);
}

void refresh(const AppHandle& app) {
  if (!state_of(app)) return;
  if (!app.host) {
    refresh_now(app, *state_of(app));
    return;
  }
  // Every refresh runs on the main thread, one after another; a caller elsewhere
  // does not wait for it and so holds nothing a refresh there could need.
  app.host->post_main([app] {
    // The state is looked up again when the posted job runs, not carried over from the time of
    // posting.
    if (auto* st = state_of(app)) refresh_now(app, *st);
  });
}

// Merges a partial report: an absent field keeps what the window said before, while a present one
// replaces the whole map or list. A report with only `checked` leaves the shortcuts alone.
void set_window_state(const AppHandle& app, const std::string& label, const MenuWindowState& s) {
  auto* st = state_of(app);
  if (!st) return;
  {
    std::lock_guard lock(st->windows_mu);
    auto& r = st->windows[label];
    if (s.shortcuts) r.shortcuts = *s.shortcuts;
    if (s.available) r.available = *s.available;
    if (s.checked) r.checked = *s.checked;
    if (s.export_entries) r.export_entries = *s.export_entries;
  }
  refresh(app);
}

void set_universe_state(const AppHandle& app, const std::string& label, UniverseMenuStatus status,
                        std::optional<std::string> root) {
  auto* st = state_of(app);
  if (!st) return;
  {
    // A label not seen before gets a record here, so status and window reports may arrive in
    // either order. A null root clears the one stored earlier.
    std::lock_guard lock(st->windows_mu);
    auto& r = st->windows[label];
    r.status = status;
    r.root_path = std::move(root);
  }
  refresh(app);
}

void window_destroyed(const AppHandle& app, const std::string& label) {
  auto* st = state_of(app);
  if (!st) return;
  {
    std::lock_guard lock(st->windows_mu);
    st->windows.erase(label);
  }
  {
    std::lock_guard lock(st->laser_mu);
    st->laser_windows.erase(label);
  }
  refresh(app);
}

void set_window_laser(const AppHandle& app, const std::string& label, bool active) {
  auto* st = state_of(app);
  if (!st) return;
  {
    std::lock_guard lock(st->laser_mu);
    if (active) st->laser_windows.insert(label);
    else st->laser_windows.erase(label);
  }
  refresh(app);
}

bool any_universe_open(const AppHandle& app) { return !open_universe_windows(app).empty(); }

std::vector<std::string> open_universe_windows(const AppHandle& app) {
  std::vector<std::string> out;
  auto* st = state_of(app);
  if (!st) return out;
  std::vector<std::string> labels;
  {
    // Labels are gathered under the lock and the host is asked about them after its release. The
    // result is in label order, since the map is sorted.
    std::lock_guard lock(st->windows_mu);
    for (const auto& [label, r] : st->windows) {
      if (r.status == UniverseMenuStatus::Open) labels.push_back(label);
    }
  }
  for (auto& l : labels) {
    if (window_exists(app, l)) out.push_back(std::move(l));
  }
  return out;
}

bool other_window_uses_root(const AppHandle& app, const std::string& label, const std::string& root) {
  auto* st = state_of(app);
  if (!st) return false;
  std::vector<std::pair<std::string, std::string>> others;
  {
    std::lock_guard lock(st->windows_mu);
    for (const auto& [l, r] : st->windows) {
      // A loading window counts as well, so a root is already taken before its universe has
      // finished opening.
      if (l != label && r.status != UniverseMenuStatus::None && r.root_path) others.emplace_back(l, *r.root_path);
    }
  }
  if (others.empty()) return false;
  // Roots are canonicalised only when there is another window to compare with, and outside
  // windows_mu.
  const std::string wanted = ::paperloom_lib::workspace::state::canonical_root(root);
  for (const auto& [l, r] : others) {
    if (::paperloom_lib::workspace::state::canonical_root(r) == wanted && window_exists(app, l)) return true;
  }
  return false;
}

void install_neighbours(const AppHandle& app) {
  ::paperloom_lib::universe::neighbours::set_other_window_uses_root(
      [app](const std::string& label, const std::string& root) { return other_window_uses_root(app, label, root); });
}

}  // namespace paperloom_lib::commands::app_menu
