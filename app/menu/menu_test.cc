/*
 * Checks the menu bar, the zoom, and the Linux key and pinch handling against a fake desktop
 * instead of a real toolkit. The fixture builds, installs and registers the menu; a test then
 * reports window state or dispatches an id, and reads the outcome in one of three places: the
 * surface's log of menu writes, the host's log of emitted events, or the menu snapshot. The logs
 * accumulate, so tests drain them before the step they measure. The zoom level, the child web view
 * registry and the neighbour hook are reached without an app handle and outlive a fixture, so
 * tests that change them put them back.
 */
#include "app/menu/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/menu/app_menu.h"
#include "app/commands/command.h"
#include "app/zoom/zoom.h"
#include "app/linux_gestures/gestures.h"
#include "app/menu/recording_surface.h"
#include "app/settings/settings.h"
#include "app/shell/fake_host.h"
#include "app/state.h"
#include "app/universe/neighbours.h"
#include "testing/fixtures.h"

namespace paperloom_lib::menu {
namespace {

using commands::app_menu::MenuExportEntry;
using commands::app_menu::MenuWindowState;
using commands::app_menu::UniverseMenuStatus;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One process: a fake desktop with windows, the menu state, and the menu bar
// built and registered as start-up does it.
class MenuTest : public ::testing::Test {
 protected:
  // The order matters: the host must know the surface, and the app its host and state, before the
  // menu is built and installed, and registration comes last because it takes the built menu. A
  // failed assertion here keeps the test body from running, so the tests can rely on an installed
  // menu.
  void SetUp() override {
    state_.menu = std::make_shared<commands::app_menu::AppMenuState>();
    host_.menu_for_test = &surface_;
    app_.host = &host_;
    app_.state = &state_;
    app_.paths.config_dir = dir_ / "config";
    app_.paths.data_dir = dir_ / "data";
    app_.paths.log_dir = dir_ / "data" / "logs";
    auto built = build_app_menu(app_);
    ASSERT_TRUE(built);
    built_ = *built;
    ASSERT_TRUE(install_app_menu(built_));
    commands::app_menu::register_menu(app_, built_);
  }
  // The registry is set through a free function, not through this app, so without the reset a
  // test's fake children would still answer in the next test.
  void TearDown() override { commands::zoom::set_child_webviews(nullptr); }

  // Makes the named window the one focused window, adding it first if the host has none by that
  // label. It changes just the fake's flags and tells the menu nothing, so a test that wants the
  // menu to follow must call refresh or cause one.
  std::shared_ptr<shell::FakeWindow> focus(const std::string& label) {
    auto w = host_.fake(label) ? host_.fake(label) : host_.add(label);
    for (const auto& l : host_.window_labels()) host_.fake(l)->focused = l == label;
    return w;
  }
  // Finds a node depth first in a snapshot taken anew on each call, so the answer reflects the
  // menu at that moment. An id that is nowhere in the tree gives a null Json.
  Json node(const std::string& id) {
    // A plain lambda cannot call itself by name, hence the std::function. Separators carry no id,
    // which is why the id is read with a default.
    std::function<Json(const Json&)> walk = [&](const Json& nodes) -> Json {
      for (const auto& n : nodes) {
        if (n.value("id", "") == id) return n;
        if (n.contains("items")) {
          if (auto f = walk(n["items"]); !f.is_null()) return f;
        }
      }
      return nullptr;
    };
    return walk(menu_snapshot(app_));
  }
  // For an unknown id, at() throws on the null node, so a misspelt id fails the test instead of
  // passing as disabled.
  bool enabled(const std::string& id) { return node(id).at("enabled").get<bool>(); }
  // Returns the events so far and empties the log, so that the next call reports just what was
  // sent in between.
  std::vector<shell::FakeHost::Emitted> take_events() {
    auto e = host_.emitted_events();
    host_.emitted.clear();
    return e;
  }

  // Members are destroyed in reverse order: the built menu and the app handle go before the state,
  // host and surface they point to, and the folder goes last. Keep that order when adding members.
  paperloom_testing::TempDir dir_;
  RecordingSurface surface_;
  shell::FakeHost host_;
  AppState state_;
  AppHandle app_;
  BuiltMenu built_;
};

TEST_F(MenuTest, BuildsSevenTopMenusWithTheRegisteredItemsAndTheirFirstStates) {
  Json snap = menu_snapshot(app_);
  std::vector<std::string> tops;
  for (const auto& n : snap) tops.push_back(n["label"]);
  EXPECT_THAT(tops, ElementsAre("File", "Edit", "View", "Go", "Tools", "Window", "Help"));
  EXPECT_EQ(built_.entries.size(), 66u);
  // A submenu is reached by its own id and has no entry; the count of 66 covers the registered
  // items alone.
  for (const auto& e : built_.entries) EXPECT_NE(e.id, "menu:open-recent");

  // Before any window reports, only the items open to every status are enabled.
  for (const char* id : {"menu:new-window", "menu:new-universe", "menu:close-window", "menu:settings", "menu:quit",
                         "menu:undo", "menu:paste", "zoom.in", "zoom.reset.host", "menu:theme:dark",
                         "menu:toggle-fullscreen", "menu:minimize", "menu:zoom-window", "menu:about"}) {
    EXPECT_TRUE(enabled(id)) << id;
  }
  // Except for Export, which is off because it has nothing to list, these wait for a library: no
  // window has reported one yet.
  for (const char* id : {"menu:new-tab", "menu:find", "menu:find-library", "menu:shortcuts", "menu:close-universe",
                         "menu:laser-pointer", "menu:export"}) {
    EXPECT_FALSE(enabled(id)) << id;
  }
  // An empty submenu still holds one child, a placeholder, so there is something to read when it
  // opens.
  EXPECT_EQ(node("menu:export")["items"][0]["label"], "Nothing to Export");
  EXPECT_EQ(node("menu:open-recent")["items"][0]["id"], "menu:open-recent:empty");

  // The surface carries native accelerators only.
  auto* file = &surface_.installed[0].children;
  // Looks through the direct children of File, the first top menu, and returns a copy of the node.
  auto find = [&](const std::string& id) {
    for (const auto& n : *file) if (n.id == id) return n;
    return MenuNodeSpec{};
  };
  EXPECT_EQ(find("menu:close-tab").accelerator, "CmdOrCtrl+W");
  EXPECT_EQ(find("menu:new-tab").accelerator, std::nullopt);
  EXPECT_EQ(find("menu:print").accelerator, std::nullopt);
  // Keys the page handles are shown beside their items only; Settings is one of
  // them, since its key can be bound anew in the page.
  EXPECT_EQ(find("menu:new-window").shown_accelerator, "CmdOrCtrl+Shift+N");
  EXPECT_EQ(find("menu:print").shown_accelerator, "CmdOrCtrl+P");
  EXPECT_EQ(find("menu:settings").accelerator, std::nullopt);
  EXPECT_EQ(find("menu:settings").shown_accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(find("menu:new-universe").shown_accelerator, std::nullopt);
}

TEST_F(MenuTest, TheMenuShowsTheKeyTheFocusedWindowBindsForEachCommand) {
  focus("main");
  commands::app_menu::set_universe_state(app_, "main", UniverseMenuStatus::Open, "/lib");
  // Opening the library has already written to the surface; dropping those lines leaves the log
  // with what the shortcut report alone causes.
  surface_.take();
  MenuWindowState s;
  // One command of each sort: a key that differs from the default, a key equal to it, and an empty
  // string for a command with no key. The equal one must therefore be missing from the log below,
  // and the empty one is logged as "-".
  s.shortcuts = std::map<std::string, std::string>{
      {"menu:settings", "CmdOrCtrl+Alt+S"}, {"menu:new-window", "CmdOrCtrl+Shift+N"}, {"menu:new-tab", ""}};
  commands::app_menu::set_window_state(app_, "main", s);
  // Only what differs from the menu as it stands changes; an unbound command shows no key.
  EXPECT_THAT(surface_.take(), ElementsAre("shown menu:new-tab -", "shown menu:settings CmdOrCtrl+Alt+S"));
  commands::app_menu::refresh(app_);
  EXPECT_THAT(surface_.take(), IsEmpty());
  // Another window without a report of its own shows the defaults again.
  focus("main-2");
  // Moving the focus in the fake writes nothing by itself; this call is what compares the menu
  // with the newly focused window.
  commands::app_menu::refresh(app_);
  // A superset, because more than keys changes: "main" had an open library and "main-2" has
  // reported none, so items that need one are written as well.
  EXPECT_THAT(surface_.take(), ::testing::IsSupersetOf({"shown menu:new-tab CmdOrCtrl+T", "shown menu:settings CmdOrCtrl+,"}));
}

TEST_F(MenuTest, SnapshotWritesEveryNodeKindWithItsAcceleratorAndShortcut) {
  // Comparing the dumped text also pins the order of the keys, which ordered_json keeps as
  // inserted. The accelerator is given here even though the surface got it as a shown key, not a
  // native one.
  EXPECT_EQ(node("menu:new-tab").dump(),
            R"({"kind":"item","id":"menu:new-tab","label":"New Tab","enabled":false,"accelerator":"CmdOrCtrl+T","shortcut":"library.tabs.new"})");
  // The two fields are independent: New Universe has a command but no default key, while Print has
  // a key but no command. The missing one is written as null, not left out.
  EXPECT_EQ(node("menu:new-universe")["accelerator"], nullptr);
  EXPECT_EQ(node("menu:new-universe")["shortcut"], "window.newUniverse");
  EXPECT_EQ(node("menu:print")["accelerator"], "CmdOrCtrl+P");
  EXPECT_EQ(node("menu:print")["shortcut"], nullptr);
  EXPECT_EQ(node("menu:toggle-sidebar")["kind"], "check");
  EXPECT_EQ(node("menu:toggle-sidebar")["checked"], false);
  EXPECT_EQ(menu_snapshot(app_)[0]["items"][4].dump(), R"({"kind":"separator"})");
}

TEST_F(MenuTest, DispatchSendsEachKindOfItemToTheFocusedWindowOnly) {
  focus("main-2");
  host_.add("main");
  // The ids with a prefix carry their argument: "menu:export:cmd:bibtex" becomes the id
  // "menu:export" with the argument "bibtex". With nothing after the prefix the argument is an
  // empty string, not null. A recent path travels as the bare payload instead of inside an action
  // object.
  struct Case {
    std::string id, event;
    Json payload;
  } cases[] = {
      {"menu:export:cmd:bibtex", "menu:action", Json::parse(R"({"id":"menu:export","shortcut":null,"arg":"bibtex"})")},
      {"menu:export:cmd:", "menu:action", Json::parse(R"({"id":"menu:export","shortcut":null,"arg":""})")},
      {"menu:open-recent:path:/a/Papers", "menu:open-recent", Json("/a/Papers")},
      {"menu:new-tab", "menu:action", Json::parse(R"({"id":"menu:new-tab","shortcut":"library.tabs.new","arg":null})")},
      {"menu:print", "menu:action", Json::parse(R"({"id":"menu:print","shortcut":null,"arg":null})")},
      {"menu:settings", "menu:settings", nullptr},
      {"menu:laser-pointer", "menu:laser-pointer", nullptr},
      {"zoom.out", "app:zoom-intent", Json("out")},
  };
  for (const auto& c : cases) {
    take_events();
    dispatch(app_, c.id);
    auto ev = take_events();
    ASSERT_EQ(ev.size(), 1u) << c.id;
    EXPECT_EQ(ev[0].target, "main-2") << c.id;
    EXPECT_EQ(ev[0].event, c.event) << c.id;
    EXPECT_EQ(ev[0].payload, c.payload) << c.id;
  }
  // Disabled items are dispatched too: the gate is the menu's, not dispatch's.
  EXPECT_FALSE(enabled("menu:new-tab"));
  // An id that belongs to no item is ignored without an event.
  dispatch(app_, "no-such-item");
  EXPECT_THAT(take_events(), IsEmpty());
}

TEST_F(MenuTest, DispatchWithoutAWindowSendsNothingButStillQuits) {
  dispatch(app_, "menu:new-tab");
  dispatch(app_, "zoom.in");
  dispatch(app_, "menu:close-window");
  EXPECT_THAT(take_events(), IsEmpty());
  // Quitting goes to the host rather than to a window, so it works where the items above find no
  // target.
  dispatch(app_, "menu:quit");
  EXPECT_EQ(host_.exit_code, 0);
}

TEST_F(MenuTest, WindowItemsActOnTheFocusedWindow) {
  auto w = focus("main");
  dispatch(app_, "menu:toggle-fullscreen");
  EXPECT_TRUE(w->fullscreen);
  // The same item goes both ways: it sets the opposite of the window's present state, so a second
  // dispatch leaves fullscreen.
  dispatch(app_, "menu:toggle-fullscreen");
  EXPECT_FALSE(w->fullscreen);
  dispatch(app_, "menu:minimize");
  dispatch(app_, "menu:zoom-window");
  dispatch(app_, "menu:close-window");
  EXPECT_THAT(w->calls, ElementsAre("fullscreen", "fullscreen", "minimize", "toggle_maximize", "close"));
}

TEST_F(MenuTest, RefreshFollowsTheFocusedWindowsStatusAvailabilityAndChecks) {
  focus("main");
  // Loading separates two gates: closing the library is already allowed, while a new tab has to
  // wait until the library is open.
  commands::app_menu::set_universe_state(app_, "main", UniverseMenuStatus::Loading, "/lib");
  EXPECT_TRUE(enabled("menu:close-universe"));
  EXPECT_FALSE(enabled("menu:new-tab"));

  MenuWindowState s;
  s.available = std::map<std::string, bool>{{"menu:find", false}, {"menu:quit", false}, {"menu:new-tab", true}};
  s.checked = std::map<std::string, bool>{{"menu:toggle-sidebar", true}, {"menu:laser-pointer", true}};
  commands::app_menu::set_window_state(app_, "main", s);
  // Availability counts only once the library is open.
  EXPECT_TRUE(enabled("menu:quit"));
  commands::app_menu::set_universe_state(app_, "main", UniverseMenuStatus::Open, "/lib");
  EXPECT_FALSE(enabled("menu:find"));
  // Quit is open to every status, yet a window's report can still switch it off once the library
  // is open: gate and availability must both allow an item.
  EXPECT_FALSE(enabled("menu:quit"));
  EXPECT_TRUE(enabled("menu:new-tab"));
  EXPECT_TRUE(enabled("menu:reopen-tab"));  // absent from the map: allowed
  EXPECT_TRUE(node("menu:toggle-sidebar")["checked"]);
  // The laser's mark comes from the laser report alone.
  EXPECT_FALSE(node("menu:laser-pointer")["checked"]);
  commands::app_menu::set_window_laser(app_, "main", true);
  EXPECT_TRUE(node("menu:laser-pointer")["checked"]);

  // A report of only the checks keeps the availability.
  MenuWindowState only_checks;
  // An empty map is not the same as no map. Present but empty, it replaces the earlier checks and
  // so clears the sidebar's mark; the availability left unset in the same report keeps its old
  // value.
  only_checks.checked = std::map<std::string, bool>{};
  commands::app_menu::set_window_state(app_, "main", only_checks);
  EXPECT_FALSE(enabled("menu:find"));
  EXPECT_FALSE(node("menu:toggle-sidebar")["checked"]);

  // Another window with the same state: switching focus touches no item.
  commands::app_menu::set_universe_state(app_, "main-2", UniverseMenuStatus::Open, "/lib");
  // Brings "main-2" to the state "main" has by now: same availability, no checks, laser on. A
  // refresh that wrote without comparing would show up in the log below.
  MenuWindowState same;
  same.available = s.available;
  same.checked = std::map<std::string, bool>{};
  commands::app_menu::set_window_state(app_, "main-2", same);
  commands::app_menu::set_window_laser(app_, "main-2", true);
  surface_.take();
  focus("main-2");
  commands::app_menu::refresh(app_);
  EXPECT_THAT(surface_.take(), IsEmpty());

  // The window's going resets the menu to the no-window states.
  commands::app_menu::window_destroyed(app_, "main-2");
  host_.remove("main-2");
  focus("main");
  // "main" is still in the host and focused here, so the items fall back because its record is
  // dropped, not because no window has the focus.
  commands::app_menu::window_destroyed(app_, "main");
  EXPECT_FALSE(enabled("menu:new-tab"));
  EXPECT_FALSE(node("menu:laser-pointer")["checked"]);
}

TEST_F(MenuTest, ClickOnACheckItemPutsBackTheWindowsReportedMarkBeforeTheAction) {
  focus("main");
  commands::app_menu::set_universe_state(app_, "main", UniverseMenuStatus::Open, "/lib");
  surface_.take();
  // Nothing differs from the kept tree, so an ordinary refresh would write nothing. After a click
  // the tree cannot be relied on for this item, as the toolkit may have moved the mark itself;
  // hence both values are written regardless.
  dispatch(app_, "menu:toggle-sidebar");
  // The toolkit toggled its mark; the refresh writes the reported one again.
  EXPECT_THAT(surface_.take(), ElementsAre("enabled menu:toggle-sidebar 1", "checked menu:toggle-sidebar 0"));
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["shortcut"], "sidebar.toggle");
}

TEST_F(MenuTest, ExportIsRebuiltOnlyWhenTheListChangesAndRetriedAfterAFailure) {
  focus("main");
  commands::app_menu::set_universe_state(app_, "main", UniverseMenuStatus::Open, "/lib");
  MenuWindowState s;
  s.export_entries = std::vector<MenuExportEntry>{{"bibtex", "BibTeX"}, {"ris", "RIS"}};
  // The surface now refuses new children for Export. The failed list must not be recorded as
  // shown, or the next refresh would find no difference and never try again.
  surface_.failing.insert("menu:export");
  surface_.take();
  commands::app_menu::set_window_state(app_, "main", s);
  // The enabled flag is not written after the failure: Export stays off as long as it still holds
  // the placeholder.
  EXPECT_THAT(surface_.take(), ElementsAre("children menu:export 2"));
  EXPECT_FALSE(enabled("menu:export"));
  surface_.failing.clear();
  commands::app_menu::refresh(app_);
  EXPECT_THAT(surface_.take(), ElementsAre("children menu:export 2", "enabled menu:export 1"));
  EXPECT_EQ(node("menu:export")["items"][1]["id"], "menu:export:cmd:ris");
  // The same two entries reported again cause no write at all.
  commands::app_menu::set_window_state(app_, "main", s);
  EXPECT_THAT(surface_.take(), IsEmpty());
  // Loading hides the list.
  commands::app_menu::set_universe_state(app_, "main", UniverseMenuStatus::Loading, "/lib");
  // The single child is the placeholder again. Other lines appear beside it, since leaving the
  // open state also changes the gates.
  EXPECT_THAT(surface_.take(), ::testing::Contains("children menu:export 1"));
  EXPECT_FALSE(enabled("menu:export"));
}

TEST_F(MenuTest, OtherWindowUsesRootComparesFoldersNotSpellings) {
  paperloom_testing::TempDir lib;
  const std::string root = lib.path().string();
  host_.add("main");
  host_.add("main-2");
  commands::app_menu::set_universe_state(app_, "main", UniverseMenuStatus::Open, root);
  // The asking window does not count as another, although its own root matches.
  EXPECT_FALSE(commands::app_menu::other_window_uses_root(app_, "main", root));
  // A library that is still loading counts as in use, and the trailing slash must not make it a
  // different folder.
  commands::app_menu::set_universe_state(app_, "main-2", UniverseMenuStatus::Loading, root + "/");
  EXPECT_TRUE(commands::app_menu::other_window_uses_root(app_, "main", root));
  EXPECT_TRUE(commands::app_menu::other_window_uses_root(app_, "main-2", root + "/./"));
  // Status none keeps the root recorded but no longer counts.
  commands::app_menu::set_universe_state(app_, "main-2", UniverseMenuStatus::None, root);
  EXPECT_FALSE(commands::app_menu::other_window_uses_root(app_, "main", root));
  commands::app_menu::set_universe_state(app_, "main-2", UniverseMenuStatus::Open, root);
  // Removed from the host without window_destroyed, so its record still says Open. The answer must
  // turn false all the same: a record counts only while its window exists.
  host_.remove("main-2");
  EXPECT_FALSE(commands::app_menu::other_window_uses_root(app_, "main", root));
  EXPECT_THAT(commands::app_menu::open_universe_windows(app_), ElementsAre("main"));
}

TEST(OpenRecentLabels, FolderNamesSharedNamesAndTruncation) {
  auto labels = [](std::vector<std::string> roots) {
    std::vector<std::string> out;
    for (const auto& n : recent_children(roots)) out.push_back(n.kind == MenuNodeKind::Separator ? "-" : n.label);
    return out;
  };
  // "Papers" occurs twice, so both of those show the full path, while the unique "Thesis" keeps
  // its short name.
  EXPECT_THAT(labels({"/a/Papers", "/b/Thesis", "/c/Papers"}),
              ElementsAre("/a/Papers", "Thesis", "/c/Papers", "-", "Clear Menu"));
  EXPECT_EQ(recent_children({"/b/Thesis"})[0].id, "menu:open-recent:path:/b/Thesis");
  EXPECT_EQ(folder_name("/home/u/Lib/"), "Lib");
  // The root has no name after its slash, so the path itself is returned instead of an empty
  // label.
  EXPECT_EQ(folder_name("/"), "/");
  const std::string long_name(70, 'x');
  // The limit includes the ellipsis: 70 characters cut to 60 leave 59 and the mark. A name loses
  // its end; a label starting with a slash, as below, loses its beginning, since the last folders
  // tell paths apart.
  EXPECT_EQ(truncate_label(long_name, 60), std::string(59, 'x') + "\u2026");
  const std::string long_path = "/" + std::string(69, 'y');
  EXPECT_EQ(truncate_label(long_path, 60), "\u2026" + std::string(59, 'y'));
  EXPECT_EQ(truncate_label(std::string(60, 'z'), 60), std::string(60, 'z'));
  // Length is counted in characters, not bytes: three letters of two bytes each, cut to 2, give
  // one whole letter and the ellipsis. Cutting by bytes could split a letter.
  EXPECT_EQ(truncate_label("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026");
  // With no roots there is neither a separator nor "Clear Menu", just one disabled placeholder.
  auto empty = recent_children({});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_FALSE(empty[0].enabled);
}

TEST_F(MenuTest, OpenRecentReadsTheSettingsDropsMissingRootsAndClears) {
  paperloom_testing::TempDir a, b;
  for (auto* d : {&a, &b}) std::ofstream(d->path() / "paperloom.json") << "{}";
  const std::string missing = (dir_ / "gone").string();
  ASSERT_TRUE(settings::update_settings(app_.paths, [&](settings::AppSettings& s) {
    // The missing folder stands between the two real ones, so the checks below show both that it
    // is dropped and that the others keep their order.
    s.recent_roots = std::vector<std::string>{b.path().string(), missing, a.path().string()};
    return true;
  }));
  refresh_recent_menu(app_);
  auto items = node("menu:open-recent")["items"];
  // Two roots, the separator and "Clear Menu".
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["id"], "menu:open-recent:path:" + b.path().string());
  EXPECT_EQ(items[1]["id"], "menu:open-recent:path:" + a.path().string());
  EXPECT_EQ(items[3]["id"], "menu:open-recent:clear");

  focus("main");
  take_events();
  clear_recent(app_);
  // The fallback holds one element so that an absent list fails here: clearing must store an empty
  // list, not remove the setting.
  EXPECT_THAT(settings::read_settings(app_.paths).recent_roots.value_or(std::vector<std::string>{"x"}), IsEmpty());
  EXPECT_EQ(node("menu:open-recent")["items"].size(), 1u);
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "menu:open-recent-changed");
  EXPECT_EQ(ev[0].target, "main");
}

// A child web view registry of the test's own.
struct FakeChildren : commands::zoom::ChildWebViews {
  bool is_child(const std::string& l) override { return l == "child"; }
  std::optional<std::string> active_label() override { return active; }
  double stored_level(const std::string&) override { return level; }
  // A failure leaves the level as it was, as if the web view had gone before the zoom reached it.
  paperloom_core::Result<double> apply_webview_zoom(const std::string&, double l) override {
    if (fail) return std::unexpected(paperloom_core::Error::msg("gone"));
    level = l;
    return l;
  }
  // Receives the scale factor, not the level: level 3 arrives as 1.2 to the power of 3, which is
  // 1.728.
  void reapply_all_bounds(double scale) override { placed.push_back(scale); }
  std::optional<std::string> active;
  double level = 0;
  bool fail = false;
  std::vector<double> placed;
};

TEST_F(MenuTest, AppZoomClampsAppliesToMainPagesAndReplacesChildren) {
  focus("main");
  host_.add("quick-entry");
  host_.add("child");
  auto children = std::make_shared<FakeChildren>();
  commands::zoom::set_child_webviews(children);
  // Levels are held between -3 and 3, so 5 becomes 3 and -10 becomes -3, while 0.25 passes
  // unrounded.
  struct Case {
    double requested, applied;
  } cases[] = {{5, 3}, {-10, -3}, {0.25, 0.25}};
  for (const auto& c : cases) {
    host_.page_zooms.clear();
    auto r = commands::zoom::apply_zoom_level(app_, c.requested);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.applied);
    ASSERT_EQ(host_.page_zooms.size(), 1u);  // neither quick entry nor the child
    EXPECT_EQ(host_.page_zooms[0].first, "main");
    EXPECT_NEAR(host_.page_zooms[0].second, std::pow(1.2, c.applied), 1e-12);
    EXPECT_NEAR(children->placed.back(), std::pow(1.2, c.applied), 1e-12);
  }
  // The last case left the level at 0.25; the steps below are to start from 0.
  commands::zoom::apply_zoom_level(app_, 0);
  take_events();
  // Seven steps from 0 end at the upper limit, and each of them announces the level.
  for (int i = 0; i < 7; ++i) dispatch(app_, "zoom.in.host");
  EXPECT_EQ(commands::zoom::current_zoom_level(), 3);
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev.back().event, "app:zoom-level-changed");
  EXPECT_EQ(ev.back().payload, 3.0);
  dispatch(app_, "zoom.reset.host");
  EXPECT_EQ(commands::zoom::current_zoom_level(), 0);

  // Content zoom: the active child first, the page's own zoom otherwise.
  take_events();
  children->active = "child";
  dispatch(app_, "zoom.in");
  // The child took the step itself, from 0 to 0.5, so the page gets no event.
  EXPECT_EQ(children->level, 0.5);
  EXPECT_THAT(take_events(), IsEmpty());
  // When the child cannot be zoomed, the request is not lost but goes to the page as if no child
  // were active.
  children->fail = true;
  dispatch(app_, "zoom.reset");
  ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, "reset");
}

TEST_F(MenuTest, ConcurrentAppZoomsLeaveEveryPageAtTheStoredLevel) {
  host_.add("main");
  // Work for the main thread now waits in a queue until run_main_jobs, which lets the threads race
  // over the level before a single page is touched.
  host_.queue_main = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      // The remainder runs from 0 to 12, so the levels run from -3 to 3 in halves and none is
      // clamped. For t = 1 and i = 5, 55 % 13 is 3, which gives -1.5.
      for (int i = 0; i < 50; ++i) (void)commands::zoom::apply_zoom_level(app_, (t * 50 + i) % 13 * 0.5 - 3);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(host_.page_zooms.empty());  // only the main thread touches the pages
  EXPECT_EQ(host_.run_main_jobs(), 200u);
  ASSERT_EQ(host_.page_zooms.size(), 200u);
  // The last job to run must carry the level stored last, whichever thread won. If storing a level
  // and queueing its job could interleave between threads, the pages might end at an older level.
  EXPECT_NEAR(host_.page_zooms.back().second, commands::zoom::current_zoom_scale(), 1e-12);
  host_.queue_main = false;
  commands::zoom::apply_zoom_level(app_, 0);
}

TEST_F(MenuTest, RefreshesAskedOffTheMainThreadArePostedThereAndNeverWaitForIt) {
  focus("main");
  host_.queue_main = true;
  std::thread worker([this] {
    commands::app_menu::set_universe_state(app_, "main", UniverseMenuStatus::Open, "/lib");
    commands::app_menu::set_window_laser(app_, "main", true);
  });
  worker.join();  // returned while the main thread was busy elsewhere
  EXPECT_FALSE(enabled("menu:new-tab"));
  // One job for each of the two reports. Until they run, the menu keeps its old state, as the
  // check above shows.
  EXPECT_EQ(host_.run_main_jobs(), 2u);
  EXPECT_TRUE(enabled("menu:new-tab"));
  EXPECT_TRUE(node("menu:laser-pointer")["checked"]);
  host_.queue_main = false;
}

TEST_F(MenuTest, TheLibraryCloseAsksThisStateWhetherAnotherWindowShowsTheRoot) {
  paperloom_testing::TempDir lib;
  host_.add("main");
  host_.add("main-2");
  commands::app_menu::install_neighbours(app_);
  commands::app_menu::set_universe_state(app_, "main-2", UniverseMenuStatus::Open, lib.path().string() + "/");
  // The hook must give the same answer as the menu state: "main-2" has the folder open under a
  // spelling with a trailing slash. Asked the other way round, "main" has reported no library.
  EXPECT_TRUE(universe::neighbours::other_window_uses_root("main", lib.path().string()));
  EXPECT_FALSE(universe::neighbours::other_window_uses_root("main-2", lib.path().string()));
  // The hook is process-wide while the app it was installed for ends with this test, so it must
  // not stay behind.
  universe::neighbours::set_other_window_uses_root(nullptr);
}

TEST(KeyBridge, AcceleratorTable) {
  using namespace linux_gestures;
  using namespace linux_gestures::keys;
  // The keys are those the layout yields with Shift applied, so the Shift rows list plus,
  // underscore and parenright. An underscore without Shift matches nothing, F11 counts only
  // without modifiers, and Ctrl+comma is left alone because the page handles the Settings key.
  struct Case {
    bool ctrl, shift;
    std::uint32_t key;
    std::optional<std::string> id;
  } cases[] = {
      {false, false, F11, "menu:toggle-fullscreen"}, {true, false, F11, std::nullopt}, {false, true, F11, std::nullopt},
      {true, false, equal, "zoom.in"},   {true, false, KP_Add, "zoom.in"},   {true, false, minus, "zoom.out"},
      {true, false, KP_0, "zoom.reset"}, {true, false, comma, std::nullopt}, {true, false, w, "menu:close-tab"},
      {true, true, plus, "zoom.in.host"}, {true, true, underscore, "zoom.out.host"},
      {true, true, parenright, "zoom.reset.host"}, {true, true, w, "menu:close-window"}, {false, false, w, std::nullopt},
      {true, false, underscore, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(accelerator_id(c.ctrl, c.shift, c.key), c.id) << c.key;
}

TEST_F(MenuTest, KeyBridgeDispatchesOnNonLatinLayoutsAndLeavesCtrlWToATerminal) {
  using namespace linux_gestures;
  // The four flags of a KeyPress are Ctrl, Shift, Alt and Super, followed by the key and what the
  // same key gives in the other layout groups.
  auto w = focus("main");
  // Ctrl+W on a Cyrillic layout: the key's other group gives w.
  KeyPress ru{true, false, false, false, 0x6d6 /* Cyrillic_tse */, {keys::w}};
  // True means the press was used up; false leaves it to whatever has the keyboard focus.
  EXPECT_TRUE(on_key_press(app_, "main", ru));
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "app:close-tab");
  // Latin-1 keys are not looked up again; Alt and Super pass.
  EXPECT_FALSE(on_key_press(app_, "main", {true, false, false, false, 0xe9, {keys::w}}));
  EXPECT_FALSE(on_key_press(app_, "main", {true, false, true, false, keys::w, {}}));
  EXPECT_FALSE(on_key_press(app_, "main", {true, false, false, true, keys::w, {}}));

  // A terminal with the keyboard focus keeps Ctrl+W, not Ctrl+Shift+W.
  auto* focus_cmd = commands::find_command("pty_key_focus");
  ASSERT_NE(focus_cmd, nullptr);
  commands::CommandContext ctx;
  ctx.window_label = ctx.webview_label = "main";
  // The context holds a label but no app state, so the mark is kept outside the fixture; the last
  // line of the test takes it back for that reason.
  ASSERT_TRUE(focus_cmd->call(ctx, Json{{"focused", true}}));
  EXPECT_FALSE(on_key_press(app_, "main", {true, false, false, false, keys::w, {}}));
  EXPECT_TRUE(on_key_press(app_, "main", {true, true, false, false, keys::w, {}}));
  // A single close: the earlier Ctrl+W went out as a close-tab event and never touched the window.
  EXPECT_THAT(w->calls, ElementsAre("close"));
  ASSERT_TRUE(focus_cmd->call(ctx, Json{{"focused", false}}));
}

TEST_F(MenuTest, PinchReachesThePinchedWindowOnly) {
  host_.add("main");
  linux_gestures::on_pinch(app_, "main-2", linux_gestures::PinchPhase::Begin, 1.0);
  linux_gestures::on_pinch(app_, "main-2", linux_gestures::PinchPhase::Update, 1.5);
  linux_gestures::on_pinch(app_, "main-2", linux_gestures::PinchPhase::Cancel, 1.7);
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].target, "main-2");
  // The gesture's scale starts at 1 and the page gets the difference from it: 1.0 becomes 0.0 and
  // 1.5 becomes 0.5.
  EXPECT_EQ(ev[0].payload.dump(), R"({"phase":"begin","magnification":0.0})");
  EXPECT_EQ(ev[1].payload["phase"], "change");
  EXPECT_DOUBLE_EQ(ev[1].payload["magnification"].get<double>(), 0.5);
  // A cancelled pinch is reported as an ordinary end, so the page needs no third way to finish.
  EXPECT_EQ(ev[2].payload["phase"], "end");
}

TEST_F(MenuTest, CommandsReadTheirArgumentsByTheirKeys) {
  host_.add("main");
  focus("main");
  auto call = [&](const char* name, Json args) {
    commands::CommandContext ctx;
    ctx.host = &host_;
    ctx.state = &state_;
    ctx.paths = app_.paths;
    return commands::find_command(name)->call(ctx, args);
  };
  ASSERT_TRUE(call("menu_set_universe_state", Json{{"status", "open"}, {"rootPath", "/lib"}}));
  EXPECT_TRUE(enabled("menu:new-tab"));
  // A missing status key and an unknown status word are both errors; neither falls back to a
  // default.
  EXPECT_FALSE(call("menu_set_universe_state", Json{{"state", "open"}, {"rootPath", nullptr}}));
  EXPECT_FALSE(call("menu_set_universe_state", Json{{"status", "opened"}, {"rootPath", nullptr}}));
  ASSERT_TRUE(call("menu_set_window_state",
                   Json::parse(R"({"state":{"available":{"menu:new-tab":false},"export":[{"id":"csv","label":"CSV"}]}})")));
  EXPECT_FALSE(enabled("menu:new-tab"));
  EXPECT_TRUE(enabled("menu:export"));
  // An export entry needs its label as well as its id, or the whole call fails.
  EXPECT_FALSE(call("menu_set_window_state", Json::parse(R"({"state":{"export":[{"id":"csv"}]}})")));
  auto laser = call("laser_set_active", Json{{"active", true}});
  ASSERT_TRUE(laser);
  EXPECT_EQ(*laser, false);
  EXPECT_TRUE(node("menu:laser-pointer")["checked"]);
  auto level = call("zoom_set_level", Json{{"level", 5}});
  ASSERT_TRUE(level);
  // The caller gets the level actually applied, here clamped from 5, not the one it asked for.
  EXPECT_EQ(*level, 3.0);
  (void)call("zoom_set_level", Json{{"level", 0}});
  // Drops the events of the zoom calls so that the first one read below is the item's own.
  take_events();
  ASSERT_TRUE(call("menu_invoke", Json{{"id", "menu:about"}}));
  EXPECT_EQ(take_events().at(0).event, "menu:about");
  auto snap = call("menu_snapshot", Json::object());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->size(), 7u);
}

}  // namespace
}  // namespace paperloom_lib::menu
