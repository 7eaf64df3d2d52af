/*
 * Builds the menu bar from one static table, shows it through the host's native surface and routes
 * clicks to the page, the window or the app. build_app_menu yields a nested tree for the bar and a
 * flat entry list; once registered in the app_menu state, that list drives refreshes, shortcut
 * lookups and the snapshot. NativeMenu mirrors what the surface shows behind its own mutex and
 * never holds it during a surface call. dispatch decides by id, so ids in the table, the routing
 * lists and the refilled submenus have to agree. Open Recent is rebuilt from the settings as a
 * whole.
 */
#include "app/menu/menu.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "app/menu/app_menu.h"
#include "app/zoom/zoom.h"
#include "app/settings/settings.h"
#include "app/windows/session.h"
#include "app/windows/windows.h"
#include "core/log.h"
#include "core/runtime.h"

namespace paperloom_lib::menu {

namespace {

constexpr std::string_view kTarget = "paperloom_lib::menu";
using Json = nlohmann::ordered_json;
using paperloom_core::Error;
using K = ShortcutSpec;

// ---- the installed tree ----

MenuNodeSpec* find_in(std::vector<MenuNodeSpec>& nodes, std::string_view id) {
  // Depth-first, first match wins. Nodes with an empty id, such as separators, are never matched,
  // though their children are still searched.
  for (auto& n : nodes) {
    if (!n.id.empty() && n.id == id) return &n;
    if (auto* c = find_in(n.children, id)) return c;
  }
  return nullptr;
}

}  // namespace

// The caller holds mu_. The pointer leads into the tree's vectors, so it must not outlive the
// lock: a later install or set_children can replace the node.
MenuNodeSpec* NativeMenu::find_locked(std::vector<MenuNodeSpec>& nodes, std::string_view id) { return find_in(nodes, id); }

// The surface goes first: if it refuses, the mirrored tree and the installed flag stay as they
// were. Without a surface the tree alone is kept, and the setters below still work on it.
Status NativeMenu::install(std::vector<MenuNodeSpec> menubar) {
  if (surface_) {
    if (auto st = surface_->install(menubar); !st) return st;
  }
  std::lock_guard lock(mu_);
  tree_ = std::move(menubar);
  installed_ = true;
  return {};
}

bool NativeMenu::installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

// Works in three steps, as the other setters do: check the id under the lock, call the surface
// unlocked, then record the value. An unknown id or a surface error returns before anything is
// recorded.
Status NativeMenu::set_enabled(std::string_view id, bool enabled) {
  {
    std::lock_guard lock(mu_);
    if (!find_locked(tree_, id)) return std::unexpected(Error::msg("no menu item " + std::string(id)));
  }
  // The surface waits for the main thread; no lock of ours is held meanwhile.
  if (surface_) {
    if (auto st = surface_->set_enabled(id, enabled); !st) return st;
  }
  std::lock_guard lock(mu_);
  // Looked up afresh because the tree may have been replaced while the lock was free; an item gone
  // by now is skipped without an error.
  if (auto* n = find_locked(tree_, id)) n->enabled = enabled;
  return {};
}

Status NativeMenu::set_checked(std::string_view id, bool checked) {
  {
    std::lock_guard lock(mu_);
    auto* n = find_locked(tree_, id);
    // Stricter than set_enabled: the id must belong to a check item, so a plain item or a submenu
    // with that id is an error.
    if (!n || n->kind != MenuNodeKind::Check) return std::unexpected(Error::msg("no check item " + std::string(id)));
  }
  if (surface_) {
    if (auto st = surface_->set_checked(id, checked); !st) return st;
  }
  std::lock_guard lock(mu_);
  if (auto* n = find_locked(tree_, id)) n->checked = checked;
  return {};
}

// Changes only the key displayed beside the item and leaves the node's registered `accelerator`
// alone. A null value removes the displayed key; submenus and separators are refused.
Status NativeMenu::set_shown_accelerator(std::string_view id, std::optional<std::string> accel) {
  {
    std::lock_guard lock(mu_);
    auto* n = find_locked(tree_, id);
    if (!n || n->kind == MenuNodeKind::Submenu || n->kind == MenuNodeKind::Separator) {
      return std::unexpected(Error::msg("no menu item " + std::string(id)));
    }
  }
  if (surface_) {
    if (auto st = surface_->set_shown_accelerator(id, accel); !st) return st;
  }
  std::lock_guard lock(mu_);
  if (auto* n = find_locked(tree_, id)) n->shown_accelerator = std::move(accel);
  return {};
}

// Replaces the children as a whole rather than merging them, so callers pass the full list each
// time, placeholder rows included.
Status NativeMenu::set_children(std::string_view id, std::vector<MenuNodeSpec> children) {
  {
    std::lock_guard lock(mu_);
    auto* n = find_locked(tree_, id);
    if (!n || n->kind != MenuNodeKind::Submenu) return std::unexpected(Error::msg("no submenu " + std::string(id)));
  }
  if (surface_) {
    if (auto st = surface_->set_children(id, children); !st) return st;
  }
  std::lock_guard lock(mu_);
  if (auto* n = find_locked(tree_, id)) n->children = std::move(children);
  return {};
}

std::vector<MenuNodeSpec> NativeMenu::tree() const {
  // Returns a copy, so a caller can walk the tree without the lock while other threads change the
  // bar.
  std::lock_guard lock(mu_);
  return tree_;
}

// ---- the build ----

namespace {

// Recent and Export mark where a submenu built elsewhere is inserted. Appearance and EndAppearance
// enclose the rows that go into a nested submenu, so they must come as a pair.
enum class Row { Item, Check, Sep, Recent, Export, Appearance, EndAppearance };

// The pointers refer to string literals in the table and so stay valid for the whole run.
struct TableRow {
  Row row;
  const char* id;
  const char* label;
  MenuGate gate;
  ShortcutSpec spec;
};

using G = MenuGate;
constexpr G A = G::Always, O = G::UniverseOpen, OL = G::UniverseOpenOrLoading;

TableRow item(const char* id, const char* label, G gate, ShortcutSpec spec = {}) { return {Row::Item, id, label, gate, spec}; }
TableRow check(const char* id, const char* label, G gate, ShortcutSpec spec = {}) { return {Row::Check, id, label, gate, spec}; }
TableRow sep() { return {Row::Sep, "", "", A, {}}; }

struct TopMenu {
  const char* label;
  std::vector<TableRow> rows;
};

// Built once, on first use. The spec decides who handles a key: `native` registers it with the
// desktop, `shown` merely displays it, and `cmd` names a page command with an optional default
// key. An id added here also needs a place in kForwarded or kNamed or a branch in dispatch;
// otherwise its click falls through to the zoom handler.
const std::vector<TopMenu>& table() {
  static const std::vector<TopMenu> t = {
      {"File",
       {item("menu:new-tab", "New Tab", O, K::cmd("library.tabs.new", "CmdOrCtrl+T")),
        item("menu:new-window", "New Window", A, K::cmd("window.new", "CmdOrCtrl+Shift+N")),
        item("menu:new-universe", "New Universe", A, K::cmd("window.newUniverse")),
        item("menu:reopen-tab", "Reopen Closed Tab", O, K::cmd("library.tabs.reopen", "CmdOrCtrl+Shift+T")),
        sep(),
        item("menu:new-note", "New Note", O, K::cmd("notes.new")),
        item("menu:new-canvas", "New Canvas", O, K::cmd("notes.newCanvas")),
        item("menu:new-folder", "New Folder", O, K::cmd("notes.newFolder")),
        item("menu:new-latex", "New Project", O, K::cmd("notes.newProject")),
        item("menu:new-space", "New Space", O, K::cmd("workspace.new")),
        sep(),
        {Row::Recent, "", "", A, {}},
        sep(),
        item("menu:open-import", "Import\u2026", O, K::cmd("library.import")),
        {Row::Export, "", "", A, {}},
        sep(),
        item("menu:reveal-universe", "Open Universe Folder", O, K::cmd("root.open", "CmdOrCtrl+Shift+O")),
        sep(),
        item("menu:close-tab", "Close Tab", O, K::native("CmdOrCtrl+W")),
        item("menu:close-window", "Close Window", A, K::native("CmdOrCtrl+Shift+W")),
        item("menu:close-universe", "Close Universe", OL, K::cmd("root.switch")),
        sep(),
        item("menu:print", "Print\u2026", O, K::shown("CmdOrCtrl+P")),
        sep(),
        // The page's "Open settings" command: its key can be bound anew, so the
        // desktop must not keep Ctrl+, for itself.
        item("menu:settings", "Settings\u2026", A, K::cmd("app.settings", "CmdOrCtrl+,")),
        sep(),
        item("menu:quit", "Exit", A)}},
      {"Edit",
       {item("menu:undo", "Undo", A, K::shown("CmdOrCtrl+Z")), item("menu:redo", "Redo", A, K::shown("CmdOrCtrl+Shift+Z")),
        sep(), item("menu:cut", "Cut", A, K::shown("Ctrl+X")), item("menu:copy", "Copy", A, K::shown("Ctrl+C")),
        item("menu:paste", "Paste", A, K::shown("Ctrl+V")),
        item("menu:select-all", "Select All", A, K::shown("CmdOrCtrl+A")), sep(),
        item("menu:find", "Find\u2026", O, K::shown("CmdOrCtrl+F")),
        item("menu:find-library", "Find in Library\u2026", O, K::shown("CmdOrCtrl+Shift+F"))}},
      {"View",
       {item("menu:command-palette", "Command Palette\u2026", O, K::shown("CmdOrCtrl+Shift+P")),
        sep(),
        check("menu:toggle-sidebar", "Sidebar", O, K::cmd("sidebar.toggle", "CmdOrCtrl+Shift+S")),
        check("menu:toggle-side-pane", "Side Pane", O, K::cmd("quickWeb.toggle", "CmdOrCtrl+Shift+B")),
        sep(),
        item("menu:split", "Split With\u2026", O, K::cmd("library.tabs.split", "CmdOrCtrl+\\")),
        item("menu:separate-split", "Separate Split into Tabs", O, K::cmd("library.tabs.separate")),
        sep(),
        item("zoom.in", "Zoom In", A, K::native("CmdOrCtrl+=")),
        item("zoom.out", "Zoom Out", A, K::native("CmdOrCtrl+-")),
        item("zoom.reset", "Actual Size", A, K::native("CmdOrCtrl+0")),
        sep(),
        item("zoom.in.host", "Zoom App In", A, K::native("CmdOrCtrl+Shift+=")),
        item("zoom.out.host", "Zoom App Out", A, K::native("CmdOrCtrl+Shift+-")),
        item("zoom.reset.host", "Reset App Zoom", A, K::native("CmdOrCtrl+Shift+0")),
        sep(),
        {Row::Appearance, "", "Appearance", A, {}},
        check("menu:theme:system", "Auto", A),
        check("menu:theme:light", "Light", A),
        check("menu:theme:dark", "Dark", A),
        {Row::EndAppearance, "", "", A, {}},
        sep(),
        item("menu:toggle-fullscreen", "Full Screen", A, K::native("F11"))}},
      {"Go",
       {item("menu:dashboard", "Dashboard", O, K::cmd("library.dashboard")),
        sep(),
        item("menu:go:notebook", "Notebook", O, K::cmd("view.notes", "Alt+Shift+1")),
        item("menu:go:spaces", "Spaces", O, K::cmd("view.workspaces", "Alt+Shift+2")),
        item("menu:go:library", "Library", O, K::cmd("view.knowledgeBase", "Alt+Shift+3")),
        sep(),
        item("menu:go:calendar", "Calendar", O),
        item("menu:go:discover", "Discover", O),
        item("menu:go:routines", "Routines", O, K::cmd("routines.open")),
        item("menu:go:openreview", "OpenReview", O, K::cmd("openreview.open")),
        sep(),
        item("menu:next-tab", "Next Tab", O, K::cmd("library.tabs.next", "Ctrl+Tab")),
        item("menu:prev-tab", "Previous Tab", O, K::cmd("library.tabs.prev", "Ctrl+Shift+Tab")),
        item("menu:next-space", "Next Space", O, K::cmd("workspace.next", "CmdOrCtrl+Alt+Right")),
        item("menu:prev-space", "Previous Space", O, K::cmd("workspace.prev", "CmdOrCtrl+Alt+Left")),
        sep(),
        item("menu:search-tabs", "Search Tabs\u2026", O, K::cmd("library.tabs.search", "CmdOrCtrl+Shift+A"))}},
      {"Tools",
       {item("menu:research-assistant", "Research Assistant", O, K::cmd("ai.toggle", "CmdOrCtrl+Shift+I")),
        item("menu:vevezazivevov", "Vevezazivevov", O, K::cmd("ai.vevezazivevov", "CmdOrCtrl+Shift+U")),
        sep(),
        check("menu:laser-pointer", "Laser Pointer", O, K::cmd("tools.laserPointer", "CmdOrCtrl+Shift+L"))}},
      {"Window",
       {item("menu:minimize", "Minimize", A), item("menu:zoom-window", "Maximize", A), sep(),
        item("menu:move-tab-to-window", "Move Tab to New Window", O, K::cmd("window.tearOffTab"))}},
      {"Help",
       {item("menu:shortcuts", "Keyboard Shortcuts", O, K::cmd("app.help", "CmdOrCtrl+/")),
        sep(),
        item("menu:website", "Orvanta Website", A),
        item("menu:terms", "Terms of Service", A),
        sep(),
        item("menu:feedback", "Give Feedback\u2026", A),
        item("menu:open-logs", "Open Logs Folder", A),
        sep(),
        item("menu:check-updates", "Check for Updates\u2026", A),
        item("menu:about", "About Orvanta", A)}},
  };
  return t;
}

MenuNodeSpec leaf(MenuNodeKind kind, std::string id, std::string label, bool enabled) {
  MenuNodeSpec n;
  n.kind = kind;
  n.id = std::move(id);
  n.label = std::move(label);
  n.enabled = enabled;
  return n;
}

MenuNodeSpec separator() {
  MenuNodeSpec n;
  n.kind = MenuNodeKind::Separator;
  return n;
}

// The front end's accelerator as registered with the desktop, for native specs only.
std::optional<std::string> native_accel(const ShortcutSpec& s) {
  // Keys of the other kinds are not registered, which leaves them to the page: "menu:close-tab"
  // yields CmdOrCtrl+W, "menu:new-tab" yields nothing.
  if (s.kind == ShortcutSpec::Kind::Native) return s.accelerator;
  return std::nullopt;
}

}  // namespace

// The key shown beside an item whose key the page handles: the fixed one of a
// shown spec, the default one of a command until the window reports its binding.
std::optional<std::string> shown_accel(const ShortcutSpec& s) {
  // A command without a default key, such as "menu:new-note", shows none. refresh uses the same
  // result as its starting point, so both must agree on what was built.
  if (s.kind == ShortcutSpec::Kind::Shown || (s.kind == ShortcutSpec::Kind::Command && !s.accelerator.empty())) {
    return s.accelerator;
  }
  return std::nullopt;
}

namespace {

}  // namespace

// Walks the table once and fills two views of it: `menubar`, the nested tree for the install, and
// `entries`, the flat list for refresh and dispatch. Nothing is shown until install_app_menu runs.
Result<BuiltMenu> build_app_menu(const AppHandle& app) {
  BuiltMenu out;
  out.bar = std::make_shared<NativeMenu>(app.host ? app.host->menu_surface() : nullptr);

  // Both submenus are prepared before the loop because their rows only mark a position. Each
  // starts with a disabled placeholder, and their ids are the ones later refills look up.
  MenuNodeSpec recent = leaf(MenuNodeKind::Submenu, out.recent_submenu, "Open Recent", true);
  recent.children.push_back(leaf(MenuNodeKind::Item, "menu:open-recent:empty", "No Recent Universes", false));
  MenuNodeSpec exports = leaf(MenuNodeKind::Submenu, out.export_submenu, "Export", false);
  exports.children.push_back(leaf(MenuNodeKind::Item, "menu:export:empty", "Nothing to Export", false));

  // Numbers the top menus and the nested submenu in table order: File is "submenu:1", View
  // "submenu:3", Appearance "submenu:4" and Go "submenu:5". Moving a menu in the table therefore
  // changes these ids.
  int unnamed = 0;
  for (const auto& top : table()) {
    MenuNodeSpec menu = leaf(MenuNodeKind::Submenu, "submenu:" + std::to_string(++unnamed), top.label, true);
    // Where the next row goes: the top menu's children, or those of the Appearance submenu while
    // its rows are being read.
    std::vector<MenuNodeSpec>* into = &menu.children;
    MenuNodeSpec appearance;
    for (const auto& r : top.rows) {
      switch (r.row) {
        case Row::Item:
        case Row::Check: {
          const bool is_check = r.row == Row::Check;
          // Items that need a universe start disabled and stay so until a refresh finds a focused
          // window whose status allows them.
          MenuNodeSpec n = leaf(is_check ? MenuNodeKind::Check : MenuNodeKind::Item, r.id, r.label, r.gate == G::Always);
          n.accelerator = native_accel(r.spec);
          n.shown_accelerator = shown_accel(r.spec);
          into->push_back(std::move(n));
          // Only items and checks are listed, so a refresh's gate pass leaves separators and
          // submenus alone; the Export submenu is switched separately.
          out.entries.push_back({is_check ? MenuEntryKind::Check : MenuEntryKind::Item, r.spec, r.id, r.label, r.gate});
          break;
        }
        case Row::Sep:
          into->push_back(separator());
          break;
        case Row::Recent:
          into->push_back(recent);
          break;
        case Row::Export:
          into->push_back(exports);
          break;
        case Row::Appearance:
          appearance = leaf(MenuNodeKind::Submenu, "submenu:" + std::to_string(++unnamed), r.label, true);
          into = &appearance.children;
          break;
        case Row::EndAppearance:
          // The target goes back to the top menu before the finished submenu is moved in. Without
          // this row the submenu would never be added and the rows after it would land inside it.
          into = &menu.children;
          into->push_back(std::move(appearance));
          break;
      }
    }
    out.menubar.push_back(std::move(menu));
  }
  return out;
}

// Needs a BuiltMenu from build_app_menu, since the bar is used without a null check.
Status install_app_menu(const BuiltMenu& built) { return built.bar->install(built.menubar); }

// ---- dispatch ----

Json to_json(const MenuAction& a) {
  // The page gets all three keys each time; a missing shortcut or argument is sent as null, not
  // left out.
  Json j = Json::object();
  j["id"] = a.id;
  j["shortcut"] = a.shortcut ? Json(*a.shortcut) : Json(nullptr);
  j["arg"] = a.arg ? Json(*a.arg) : Json(nullptr);
  return j;
}

namespace {

// These ids reach the focused page as one shared "menu:action" event carrying the id. No id is
// also in kNamed; if one were, this list would win, as dispatch tests it first.
constexpr std::string_view kForwarded[] = {
    "menu:new-tab", "menu:reopen-tab", "menu:print", "menu:reveal-universe",
    "menu:undo", "menu:redo", "menu:cut", "menu:copy", "menu:paste", "menu:select-all", "menu:find", "menu:find-library",
    "menu:command-palette", "menu:toggle-sidebar", "menu:toggle-side-pane", "menu:split", "menu:separate-split",
    "menu:theme:system", "menu:theme:light", "menu:theme:dark",
    "menu:go:notebook", "menu:go:spaces", "menu:go:library", "menu:go:calendar", "menu:go:discover", "menu:go:routines",
    "menu:go:openreview", "menu:next-tab", "menu:prev-tab", "menu:next-space", "menu:prev-space", "menu:search-tabs",
    "menu:vevezazivevov", "menu:move-tab-to-window"};

// These ids are themselves the event name, sent with a null payload, so renaming one changes what
// the page has to listen for.
constexpr std::string_view kNamed[] = {
    "menu:about", "menu:new-window", "menu:new-note", "menu:new-canvas", "menu:new-folder", "menu:new-latex",
    "menu:new-space", "menu:open-import", "menu:settings", "menu:feedback", "menu:dashboard", "menu:shortcuts",
    "menu:close-universe", "menu:check-updates", "menu:laser-pointer", "menu:research-assistant"};

// recent_children builds its ids with this same prefix, and dispatch cuts it off by length to get
// the path back.
constexpr std::string_view kRecentPath = "menu:open-recent:path:";
// The Export refill in app_menu.cc spells this prefix out as a literal, so the two must change
// together.
constexpr std::string_view kExportCmd = "menu:export:cmd:";

// Null when no window has the focus, when there is no host, or when the host does not find the
// label.
shell::WindowPtr focused(const AppHandle& app) {
  auto label = focused_window_label(app);
  if (!label || !app.host) return nullptr;
  return app.host->window(*label);
}

// The result of the emit is dropped, so a failure here leaves no log line, unlike in
// emit_menu_action.
void emit_to_focused(const AppHandle& app, std::string_view event, const Json& payload) {
  auto label = focused_window_label(app);
  if (label && app.host) (void)app.host->emit_to(*label, event, payload);
}

// The error text is appended directly to `warning`, so callers end it with a colon and a space.
void open_link(const AppHandle& app, const std::string& url, std::string_view warning) {
  if (!app.host) return;
  if (auto st = app.host->opener().open(url); !st) paperloom_core::log::warn(kTarget, std::string(warning) + st.error().display());
}

}  // namespace

bool is_forwarded(std::string_view id) { return std::ranges::find(kForwarded, id) != std::end(kForwarded); }
bool is_named_event(std::string_view id) { return std::ranges::find(kNamed, id) != std::end(kNamed); }

// Adds the command id to the action when the entry has one: "menu:new-tab" is sent with shortcut
// "library.tabs.new" and a null arg. "menu:export" has no entry of its own, so it goes out with a
// null shortcut and the chosen format in arg.
void emit_menu_action(const AppHandle& app, std::string_view id, std::optional<std::string> arg) {
  MenuAction action{std::string(id), std::nullopt, std::move(arg)};
  if (auto* st = commands::app_menu::state_of(app)) {
    // Held for the lookup only and released before the window is called.
    std::lock_guard lock(st->entries_mu);
    for (const auto& e : st->entries) {
      if (e.id != id) continue;
      if (e.shortcut.kind == ShortcutSpec::Kind::Command) action.shortcut = e.shortcut.command;
      break;
    }
  }
  auto label = focused_window_label(app);
  if (!label || !app.host) return;
  if (auto st = app.host->emit_to(*label, "menu:action", to_json(action)); !st) {
    paperloom_core::log::warn(kTarget, "failed to emit menu action " + action.id + ": " + st.error().display());
  }
}

// The order of the tests matters. Ids with a variable tail are matched by prefix first, then a
// clicked check item has its tick restored and carries on, and after that come the forwarded ids,
// the app's own actions and the named events.
void dispatch(const AppHandle& app, std::string_view id) {
  if (id == "menu:open-recent:clear") {
    // Clearing writes the settings and refills a submenu, which waits for the main thread; as a
    // posted job it does not hold up the click.
    paperloom_core::runtime::post_blocking([app] { clear_recent(app); });
    return;
  }
  if (id.starts_with(kRecentPath)) {
    auto label = focused_window_label(app);
    if (!label || !app.host) return;
    if (auto st = app.host->emit_to(*label, "menu:open-recent", Json(std::string(id.substr(kRecentPath.size())))); !st) {
      paperloom_core::log::warn(kTarget, "failed to emit open-recent: " + st.error().display());
    }
    return;
  }
  if (id.starts_with(kExportCmd)) {
    emit_menu_action(app, "menu:export", std::string(id.substr(kExportCmd.size())));
    return;
  }
  if (auto* st = commands::app_menu::state_of(app)) {
    bool is_check = false;
    {
      std::lock_guard lock(st->entries_mu);
      // Reads the kind under entries_mu and lets go before applied_mu is taken, so the two locks
      // are not nested here.
      for (const auto& e : st->entries) is_check |= e.id == id && e.kind == MenuEntryKind::Check;
    }
    if (is_check) {
      // The toolkit's own toggle is overwritten by what the window last reported.
      {
        std::lock_guard lock(st->applied_mu);
        // Without this the refresh would skip the item. If the sidebar was ticked, the click
        // unticks it in the toolkit while window and `applied` both still say ticked; with the
        // entry gone, the tick is set again until the window reports a change.
        st->applied.erase(std::string(id));
      }
      commands::app_menu::refresh(app);
    }
  }
  if (is_forwarded(id)) {
    emit_menu_action(app, id, std::nullopt);
    return;
  }
  if (id == "menu:quit") {
    // The session is saved before the exit is requested, while the loop is still running.
    persist_session_windows(app);
    if (app.host && !app.host->request_exit(0)) paperloom_core::log::error(kTarget, "failed to exit: the loop is gone");
    return;
  }
  if (id == "menu:website") return open_link(app, std::string(kWebsite), "failed to open the Orvanta website: ");
  if (id == "menu:terms") {
    return open_link(app, std::string(kWebsite) + "/research-info", "failed to open the terms of service: ");
  }
  if (id == "menu:open-logs") {
    std::error_code ec;
    // A log folder that already exists is not an error; one that cannot be created ends the action
    // with a warning.
    std::filesystem::create_directories(app.paths.log_dir, ec);
    if (ec) {
      paperloom_core::log::warn(kTarget, "failed to create the log directory: " + ec.message());
      return;
    }
    return open_link(app, app.paths.log_dir.string(), "failed to open the log directory: ");
  }
  if (id == "menu:new-universe") {
    if (auto st = open_new_orvanta_window(app); !st) {
      paperloom_core::log::warn(kTarget, "failed to open a new universe window: " + st.error().display());
    }
    return;
  }
  if (id == "menu:close-tab") {
    if (auto label = focused_window_label(app)) emit_close_tab(app, *label);
    return;
  }
  // These act on the window itself instead of sending an event, and do nothing when no window has
  // the focus.
  if (id == "menu:close-window" || id == "menu:minimize" || id == "menu:zoom-window" || id == "menu:toggle-fullscreen") {
    auto w = focused(app);
    if (!w) return;
    if (id == "menu:close-window") (void)w->close();
    else if (id == "menu:minimize") (void)w->minimize();
    else if (id == "menu:zoom-window") (void)w->toggle_maximize();
    else {
      // If the current state cannot be read, the window is asked to go full screen.
      auto fs = w->is_fullscreen();
      (void)w->set_fullscreen(fs ? !*fs : true);
    }
    return;
  }
  if (is_named_event(id)) {
    emit_to_focused(app, id, Json(nullptr));
    return;
  }
  // Takes every id no test above claimed, "zoom.in" and "zoom.reset.host" among them.
  commands::zoom::handle_menu_event(app, std::string(id));
}

// ---- snapshot ----

namespace {

// Takes the keys from the registered entries, not from the node, so the snapshot gives the table's
// defaults even after a window has reported another binding. Nodes without an entry, such as
// recent folders, get null for both fields.
Json snapshot_node(const MenuNodeSpec& n, const std::map<std::string, ShortcutSpec>& shortcuts) {
  auto accel_and_shortcut = [&](Json& j) {
    Json accel = nullptr, shortcut = nullptr;
    if (auto it = shortcuts.find(n.id); it != shortcuts.end()) {
      const auto& s = it->second;
      if (s.kind == ShortcutSpec::Kind::Native || s.kind == ShortcutSpec::Kind::Shown) accel = s.accelerator;
      // "menu:new-tab" gives accelerator "CmdOrCtrl+T" and shortcut "library.tabs.new";
      // "menu:new-note" gives null and "notes.new"; "menu:close-tab" gives "CmdOrCtrl+W" and null.
      if (s.kind == ShortcutSpec::Kind::Command) {
        if (!s.accelerator.empty()) accel = s.accelerator;
        shortcut = s.command;
      }
    }
    j["accelerator"] = accel;
    j["shortcut"] = shortcut;
  };
  Json j = Json::object();
  switch (n.kind) {
    case MenuNodeKind::Item:
      j["kind"] = "item";
      j["id"] = n.id;
      j["label"] = n.label;
      j["enabled"] = n.enabled;
      accel_and_shortcut(j);
      break;
    case MenuNodeKind::Check:
      j["kind"] = "check";
      j["id"] = n.id;
      j["label"] = n.label;
      j["enabled"] = n.enabled;
      j["checked"] = n.checked;
      accel_and_shortcut(j);
      break;
    case MenuNodeKind::Separator:
      j["kind"] = "separator";
      break;
    case MenuNodeKind::Submenu: {
      j["kind"] = "submenu";
      j["id"] = n.id;
      j["label"] = n.label;
      j["enabled"] = n.enabled;
      Json items = Json::array();
      for (const auto& c : n.children) items.push_back(snapshot_node(c, shortcuts));
      j["items"] = std::move(items);
      break;
    }
  }
  return j;
}

}  // namespace

// Returns an empty array before the state exists, before a bar is registered and before the bar is
// installed, so a caller need not tell these cases apart.
Json menu_snapshot(const AppHandle& app) {
  auto* st = commands::app_menu::state_of(app);
  if (!st) return Json::array();
  std::map<std::string, ShortcutSpec> shortcuts;
  std::shared_ptr<NativeMenu> bar;
  {
    std::lock_guard lock(st->entries_mu);
    // If an id occurred twice the first entry would count, the same choice emit_menu_action makes.
    for (const auto& e : st->entries) shortcuts.emplace(e.id, e.shortcut);
    bar = st->bar;
  }
  Json out = Json::array();
  if (!bar || !bar->installed()) return out;
  for (const auto& n : bar->tree()) out.push_back(snapshot_node(n, shortcuts));
  return out;
}

// ---- Open Recent ----

namespace {

// Unicode scalar values of a UTF-8 text (bytes that do not decode count one each).
std::vector<std::string_view> chars_of(std::string_view s) {
  // The pieces are views into `s` and must not outlive its text.
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone: 0xC3 starts two bytes, 0xE2 three and 0xF0 four.
    // A stray continuation byte such as 0x80 counts as one.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, so no piece reaches past
    // the end.
    if (i + len > s.size()) len = 1;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

std::mutex& recent_mu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// "/lib/papers/" gives "papers". Where no usable name is left, as with "/" or a path ending in
// "..", the whole path is returned unchanged.
std::string folder_name(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/") return std::string(path);
  return std::string(last);
}

std::string truncate_label(std::string_view label, std::size_t max) {
  const auto chars = chars_of(label);
  if (chars.size() <= max) return std::string(label);
  // The zero case keeps the unsigned subtraction from wrapping round; a non-empty label then
  // shrinks to the ellipsis alone.
  const std::size_t keep = max == 0 ? 0 : max - 1;
  std::string out;
  if (label.find('/') != std::string_view::npos) {
    out = "\u2026";
    for (std::size_t i = chars.size() - keep; i < chars.size(); ++i) out += chars[i];
  } else {
    for (std::size_t i = 0; i < keep; ++i) out += chars[i];
    out += "\u2026";
  }
  return out;
}

std::vector<MenuNodeSpec> recent_children(const std::vector<std::string>& roots) {
  std::vector<MenuNodeSpec> out;
  if (roots.empty()) {
    out.push_back(leaf(MenuNodeKind::Item, "menu:open-recent:empty", "No Recent Universes", false));
    return out;
  }
  std::vector<std::string> names;
  for (const auto& r : roots) names.push_back(folder_name(r));
  for (std::size_t i = 0; i < roots.size(); ++i) {
    bool shared = false;
    // Folders with the same name are listed by full path: "/a/lib" and "/b/lib" both appear in
    // full, while a lone "/a/lib" is just "lib".
    for (std::size_t j = 0; j < roots.size(); ++j) shared |= j != i && names[j] == names[i];
    // Only the label is shortened; the id carries the complete path, which is what a click sends
    // to the page.
    out.push_back(leaf(MenuNodeKind::Item, std::string(kRecentPath) + roots[i],
                       truncate_label(shared ? roots[i] : names[i], 60), true));
  }
  out.push_back(separator());
  out.push_back(leaf(MenuNodeKind::Item, "menu:open-recent:clear", "Clear Menu", true));
  return out;
}

// Succeeds without doing anything until a menu is registered. Submenu id and bar are copied under
// their locks, which are both free again before set_children waits for the main thread.
Status repopulate_recent_menu(const AppHandle& app, const std::vector<std::string>& roots) {
  auto* st = commands::app_menu::state_of(app);
  if (!st) return {};
  std::optional<std::string> submenu;
  std::shared_ptr<NativeMenu> bar;
  {
    std::lock_guard lock(st->submenus_mu);
    submenu = st->recent_submenu;
  }
  {
    std::lock_guard lock(st->entries_mu);
    bar = st->bar;
  }
  if (!submenu || !bar) return {};
  return bar->set_children(*submenu, recent_children(roots));
}

void refresh_recent_menu(const AppHandle& app) {
  // One refill at a time, each from the settings it read: the last read wins.
  std::lock_guard lock(recent_mu());
  auto roots = settings::app_get_recent_roots(app.paths);
  // If the settings cannot be read, the submenu is filled as if there were no recent folders.
  if (auto st = repopulate_recent_menu(app, roots ? *roots : std::vector<std::string>{}); !st) {
    paperloom_core::log::warn(kTarget, "failed to rebuild the Open Recent menu: " + st.error().display());
  }
}

void clear_recent(const AppHandle& app) {
  // One serialised update of the file: a root added meanwhile is not undone by a
  // stale copy written back.
  if (auto st = settings::clear_recent_roots(app.paths); !st) {
    paperloom_core::log::warn(kTarget, "failed to clear recent universes: " + st.error().display());
  }
  // Runs even after a failed clear: the refill reads the settings again, so the menu shows what is
  // stored rather than what was asked for. The page is told only after that.
  refresh_recent_menu(app);
  emit_to_focused(app, "menu:open-recent-changed", Json(nullptr));
}

}  // namespace paperloom_lib::menu
