/*
 * Checks the tray from its labels up to a service on a live session bus. The first tests use a
 * fake host and call menu building, actions and icon decoding directly, with no service running.
 * The session tests start the D-Bus service and read it back as a desktop would, with a small
 * watcher on its own thread taking the registration and counting layout signals. Starter and
 * quick-entry toggle are process-wide, so tests that set them clear them again.
 */
#include "app/linux_tray/tray.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/linux_tray/actions.h"
#include "app/linux_tray/sni.h"
#include "app/shell/fake_host.h"
#include "app/state.h"
#include "testing/fixtures.h"

namespace paperloom_lib::linux_tray {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

TEST(TrayLabels, TabLabelsAreCutAtCharactersAndMarkTheActiveTab) {
  // A label holds at most 60 characters, and the active mark with its space counts as two of them.
  // So 58 letters still fit behind the mark, while 59 would make 61 and are cut to 57 plus the
  // ellipsis. A blank title becomes "Untitled", but padding around other text is kept.
  struct Case {
    std::string title;
    bool active;
    std::string label;
  } cases[] = {
      {"   ", false, "Untitled"},
      {"", true, "\u25CF Untitled"},
      {std::string(60, 'a'), false, std::string(60, 'a')},
      {std::string(61, 'a'), false, std::string(59, 'a') + "\u2026"},
      {std::string(58, 'b'), true, "\u25CF " + std::string(58, 'b')},
      {std::string(59, 'b'), true, "\u25CF " + std::string(57, 'b') + "\u2026"},
      {"  padded  ", false, "  padded  "},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::tray::tab_label({"t", c.title, c.active}), c.label) << c.title;
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8, so the title is 183 bytes but 61
  // characters long. A cut by bytes would keep far fewer than 59 or split one in the middle.
  for (int i = 0; i < 61; ++i) cjk += "\u6f22";
  std::string want;
  for (int i = 0; i < 59; ++i) want += "\u6f22";
  EXPECT_EQ(commands::tray::tab_label({"t", cjk, false}), want + "\u2026");
  // Each underscore is doubled on its own: one becomes two, and a pair becomes four.
  EXPECT_EQ(escape_label("a_b__c"), "a__b____c");
}

// Makes the tray state by hand instead of through build, so that no service is started and the
// setters only store.
struct TrayFixture : ::testing::Test {
  void SetUp() override {
    state.tray = std::make_shared<TrayState>();
    app.host = &host;
    app.state = &state;
    // The tray's actions save the window session: it goes to a folder of the test's.
    app.paths.data_dir = dir.path() / "data";
    app.paths.config_dir = dir.path() / "config";
    // The window that the actions bring forward; its fake records the calls made on it.
    host.add("main");
  }
  // Separators have an empty label, so they are written as "-" to keep their place in the
  // comparison.
  std::vector<std::string> labels(const std::vector<TrayMenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.kind == TrayMenuEntry::Kind::Separator ? "-" : e.label);
    return out;
  }
  paperloom_testing::TempDir dir;
  shell::FakeHost host;
  AppState state;
  AppHandle app;
};

TEST_F(TrayFixture, MenuListsTheTabsAndFollowsTheImportFlag) {
  auto menu = build_menu(app);
  EXPECT_THAT(labels(menu), ElementsAre("Show Orvanta", "Search Orvanta\u2026", "-", "Tabs", "Import\u2026", "-", "Quit"));
  // With no tabs the submenu still holds one entry, the disabled placeholder.
  ASSERT_EQ(menu[3].children.size(), 1u);
  EXPECT_EQ(menu[3].children[0].label, "No open tabs");
  EXPECT_FALSE(menu[3].children[0].enabled);
  EXPECT_FALSE(menu[4].enabled);

  // Both tabs carry the id "a" on purpose: entries are not merged by id.
  set_tabs(app, {{"a", "my_notes", true}, {"a", "Other", false}});
  set_import_enabled(app, true);
  menu = build_menu(app);
  // The mark is added to the title first and the underscore doubled afterwards; "my_notes" comes
  // out with two.
  EXPECT_THAT(labels(menu[3].children), ElementsAre("\u25CF my__notes", "Other"));
  EXPECT_EQ(menu[3].children[1].menu_id, "tray:tab:a");
  EXPECT_TRUE(menu[4].enabled);
}

TEST_F(TrayFixture, ActionsBringTheMainWindowForwardAndTellEveryWindow) {
  int toggles = 0;
  commands::tray::set_quick_entry_toggle([&](const AppHandle&) { ++toggles; });
  commands::tray::on_menu_item(app, "tray:quick-entry");
  EXPECT_EQ(toggles, 1);
  // Nothing follows the prefix, so the tab id is empty. The event is sent all the same, with an
  // empty payload.
  commands::tray::on_menu_item(app, "tray:tab:");
  commands::tray::on_menu_item(app, "tray:import");
  // An unknown id emits nothing and leaves the window alone, hence two events from the three ids.
  commands::tray::on_menu_item(app, "tray:nothing");
  auto ev = host.emitted_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].event, "tray:activate-tab");
  EXPECT_EQ(ev[0].target, "");
  EXPECT_EQ(ev[0].payload, "");
  EXPECT_EQ(ev[1].event, "tray:open-import");
  // Two rounds of the same three calls: one for the tab, one for the import.
  EXPECT_THAT(host.fake("main")->calls, ElementsAre("show", "unminimize", "focus", "show", "unminimize", "focus"));
  commands::tray::on_menu_item(app, "tray:quit");
  EXPECT_EQ(host.exit_code, 0);
  // The toggle refers to the local counter, so it has to be unplugged before the test returns.
  commands::tray::set_quick_entry_toggle(nullptr);
}

TEST_F(TrayFixture, TabsAreStoredWithoutARunningServiceAndBadArgumentsStoreNothing) {
  commands::CommandContext ctx;
  ctx.host = &host;
  ctx.state = &state;
  auto* cmd = commands::find_command("tray_set_tabs");
  // The active field is left out here and counts as false.
  ASSERT_TRUE(cmd->call(ctx, Json::parse(R"({"tabs":[{"id":"x","title":"X"}]})")));
  ASSERT_EQ(state.tray->tabs.size(), 1u);
  EXPECT_FALSE(state.tray->tabs[0].active);
  // A tab without a title makes the whole call fail, and the list stored before stays as it was.
  EXPECT_FALSE(cmd->call(ctx, Json::parse(R"({"tabs":[{"id":"y"}]})")));
  EXPECT_EQ(state.tray->tabs[0].id, "x");
  // Before start-up registered the state, the list is dropped.
  AppHandle bare{&host, nullptr, nullptr, {}};
  // Passes if it returns at all: with a null state there is nowhere to store the tab.
  set_tabs(bare, {{"z", "Z", false}});
}

TEST(TrayIcons, ThreeSizesInNetworkOrderArgbAndBadImagesLeftOut) {
  const auto& list = icons();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].width, 32);
  EXPECT_EQ(list[1].height, 64);
  EXPECT_EQ(list[2].width, 128);
  // Four bytes per pixel with no padding between rows, whatever stride cairo used.
  for (const auto& p : list) ASSERT_EQ(p.argb.size(), static_cast<std::size_t>(p.width * p.height * 4));
  // A corner is transparent; the middle is opaque, its alpha byte first.
  EXPECT_EQ(static_cast<unsigned char>(list[0].argb[0]), 0);
  // Pixel (16, 16) of the 32-pixel icon, at byte 2112. Two threads cross there over the opaque
  // page, so alpha is full.
  const std::size_t mid = (16 * 32 + 16) * 4;
  EXPECT_EQ(static_cast<unsigned char>(list[0].argb[mid]), 255);
  // The same object comes back, which shows that the list is not decoded again.
  EXPECT_EQ(&icons(), &list);
  // One image has a wrong signature and the other ends at the first read; both are dropped without
  // an error.
  EXPECT_THAT(decode_icons({"not a png", ""}), IsEmpty());
}

// ---- on a real session bus ----

// The desktop's StatusNotifierWatcher, as small as the item needs: it records
// registrations and serves on a thread of its own.
class FakeWatcher {
 public:
  // Returns only once the watcher owns its bus name, so a service started afterwards can register.
  FakeWatcher() {
    std::promise<void> ready;
    auto fut = ready.get_future();
    thread_ = std::thread([this, &ready] {
      ctx_ = g_main_context_new();
      // Has to come before the registration and the subscription, as GDBus calls both back on the
      // context that is the default at that time.
      g_main_context_push_thread_default(ctx_);
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      // A connection of its own rather than the shared one, so that the watcher is a separate peer
      // on the bus and can close its connection at the end.
      conn_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
      static const char* xml = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        </interface></node>)XML";
      info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vt = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
              GDBusMethodInvocation* inv, gpointer self) {
            const gchar* name = nullptr;
            // The "&s" borrows the string from params; push_back below makes the copy that
            // outlives the call.
            g_variant_get(params, "(&s)", &name);
            auto* w = static_cast<FakeWatcher*>(self);
            // Registrations arrive on the watcher's thread while the test reads them from its own.
            std::lock_guard lock(w->mu);
            w->registered.push_back(name);
            // The service's start waits for this reply; without it the registration would time
            // out.
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          nullptr, nullptr, {}};
      // Exported before the name is requested, so that whoever finds the name also finds the
      // object.
      g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vt, this, nullptr,
                                        nullptr);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      // The null sender accepts the signal from any peer, since the service's bus name is not
      // known yet.
      g_dbus_connection_signal_subscribe(
          conn_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", "/MenuBar", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
            ++static_cast<FakeWatcher*>(self)->layout_updates;
          },
          this, nullptr);
      loop_ = g_main_loop_new(ctx_, FALSE);
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    fut.get();
  }
  ~FakeWatcher() {
    // Runs the quit inside the loop's own context, so the loop is certain to be running when it is
    // told to stop.
    g_main_context_invoke(ctx_, +[](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        }, loop_);
    // The thread uses the connection, loop and context until it ends, so they are released only
    // after the join.
    thread_.join();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    g_dbus_node_info_unref(info_);
  }
  std::vector<std::string> names() {
    // Returns a copy taken under the lock, so the caller can go through it while more
    // registrations come in.
    std::lock_guard lock(mu);
    return registered;
  }

  std::mutex mu;
  std::vector<std::string> registered;
  // Raised on the watcher's thread and polled from the test's without the mutex, hence atomic.
  std::atomic<int> layout_updates{0};

 private:
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
};

// Polls up to 500 times with 10 ms in between, so a condition that never holds costs about five
// seconds.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct TrayInSession : TrayFixture {
  void SetUp() override {
    PL_REQUIRE_DESKTOP_SESSION();
    TrayFixture::SetUp();
    // GIO hands out one shared session connection per process, so this is also the one the service
    // uses. Calls still travel through the bus, because they are addressed to the service's bus
    // name.
    client = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped early, so client may still be null.
    if (client) g_object_unref(client);
    set_starter(nullptr);
    commands::tray::set_quick_entry_toggle(nullptr);
  }
  // Returns the reply tuple, which the caller has to unref, or null after recording a failure.
  // name must have been set from the watcher's list first.
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
    GError* err = nullptr;
    // Blocks the test's thread; the service can answer meanwhile because its handlers run on its
    // own thread.
    GVariant* r = g_dbus_connection_call_sync(client, name.c_str(), path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) ADD_FAILURE() << method << ": " << (err ? err->message : "?");
    if (err) g_error_free(err);
    return r;
  }
  Json layout() {
    // Parent 0 with depth -1 asks for the whole tree.
    GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1,
                                                                                       g_variant_new_strv(nullptr, 0)));
    GVariant* tree = g_variant_get_child_value(r, 1);
    // Turns one (ia{sv}av) node into JSON and calls itself for the children. A property the node
    // lacks leaves its key out, so a separator has a type but no label.
    std::function<Json(GVariant*)> walk = [&](GVariant* node) {
      gint32 id = 0;
      GVariant* props = nullptr;
      GVariantIter* kids = nullptr;
      g_variant_get(node, "(i@a{sv}av)", &id, &props, &kids);
      Json j{{"id", id}};
      const gchar* s = nullptr;
      gboolean b = TRUE;
      // s points into props, so the text is copied into the JSON before props is released.
      if (g_variant_lookup(props, "label", "&s", &s)) j["label"] = s;
      if (g_variant_lookup(props, "type", "&s", &s)) j["type"] = s;
      if (g_variant_lookup(props, "enabled", "b", &b)) j["enabled"] = static_cast<bool>(b);
      Json children = Json::array();
      GVariant* child = nullptr;
      // Each turn unwraps the variant and gives a new reference, dropped once the child has been
      // walked.
      while (g_variant_iter_next(kids, "v", &child)) {
        children.push_back(walk(child));
        g_variant_unref(child);
      }
      // Leaves get no "children" key, so a test can tell them from a filled submenu.
      if (!children.empty()) j["children"] = children;
      g_variant_iter_free(kids);
      g_variant_unref(props);
      return j;
    };
    Json out = walk(tree);
    g_variant_unref(tree);
    g_variant_unref(r);
    return out;
  }
  GDBusConnection* client = nullptr;
  std::string name;
};

TEST_F(TrayInSession, RegistersWithTheWatcherAndServesItsPropertiesMenuAndClicks) {
  // Must exist before build: without a watcher on the bus the registration fails and no handle is
  // stored.
  FakeWatcher watcher;
  std::atomic<int> toggles{0};
  commands::tray::set_quick_entry_toggle([&](const AppHandle&) { ++toggles; });
  set_starter([](const AppHandle& a) { return start_dbus_service(a); });
  build(app, false);
  // Tabs sent while the service starts show once it is up.
  set_tabs(app, {{"t1", "First", true}, {"t2", "Second", false}});
  // The handle is stored only after the registration was answered, so once it is there the
  // watcher's list is complete.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state.tray->handle_mu);
    return state.tray->handle != nullptr;
  }));
  auto names = watcher.names();
  ASSERT_EQ(names.size(), 1u);
  name = names[0];
  EXPECT_THAT(name, ::testing::StartsWith("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-"));

  // GDBus answers GetAll itself by asking item_property for each declared property, so this one
  // call goes through them all.
  GVariant* all = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_NE(all, nullptr);
  GVariant* dict = g_variant_get_child_value(all, 0);
  const gchar* s = nullptr;
  ASSERT_TRUE(g_variant_lookup(dict, "Id", "&s", &s));
  EXPECT_STREQ(s, "orvanta");
  ASSERT_TRUE(g_variant_lookup(dict, "Title", "&s", &s));
  EXPECT_STREQ(s, "Orvanta");
  ASSERT_TRUE(g_variant_lookup(dict, "Menu", "&o", &s));
  EXPECT_STREQ(s, "/MenuBar");
  // Starts as TRUE, so the check below passes only if the lookup wrote FALSE.
  gboolean is_menu = TRUE;
  ASSERT_TRUE(g_variant_lookup(dict, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu);
  GVariant* pix = g_variant_lookup_value(dict, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pix, nullptr);
  ASSERT_EQ(g_variant_n_children(pix), 3u);
  std::vector<int> sizes;
  for (gsize i = 0; i < 3; ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pix, i, "(ii@ay)", &w, &h, &bytes);
    sizes.push_back(w);
    gsize n = 0;
    const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(n, static_cast<gsize>(w * h * 4));
    // The centre pixel; for 32 by 32 its alpha is at byte (16 * 32 + 16) * 4 = 2112.
    EXPECT_EQ(data[((h / 2) * w + w / 2) * 4], 255);  // alpha first
    g_variant_unref(bytes);
  }
  EXPECT_THAT(sizes, ElementsAre(32, 64, 128));
  g_variant_unref(pix);
  g_variant_unref(dict);
  g_variant_unref(all);

  g_variant_unref(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 3, 4)));
  // The toggle runs before the reply is sent, so the count can be checked without waiting.
  EXPECT_EQ(toggles.load(), 1);
  g_variant_unref(
      call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 3, 4)));
  // A secondary click is answered but leaves the count at one.
  EXPECT_EQ(toggles.load(), 1);

  Json menu = layout();
  // Seven entries: five with labels and two separators; the tabs are nested and not counted.
  ASSERT_EQ(menu["children"].size(), 7u);
  EXPECT_EQ(menu["children"][0]["label"], "Show Orvanta");
  EXPECT_EQ(menu["children"][2]["type"], "separator");
  const Json tabs = menu["children"][3];
  EXPECT_EQ(tabs["label"], "Tabs");
  ASSERT_EQ(tabs["children"].size(), 2u);
  EXPECT_EQ(tabs["children"][0]["label"], "\u25CF First");
  EXPECT_EQ(menu["children"][4]["enabled"], false);

  // A click on a tab tells every window which tab.
  g_variant_unref(call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", tabs["children"][1]["id"].get<int>(), "clicked",
                                     g_variant_new_string(""), 0u)));
  auto ev = host.emitted_events();
  // The earlier Activate emitted no event, so the tab click is the first one.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "tray:activate-tab");
  EXPECT_EQ(ev[0].payload, "t2");

  // A library opens: "Import…" becomes clickable and the menu says it changed.
  const int before = watcher.layout_updates.load();
  set_import_enabled(app, true);
  // The refresh is posted to another thread, so the signal has to be waited for.
  ASSERT_TRUE(eventually([&] { return watcher.layout_updates.load() > before; }));
  // Ids belong to one layout, so the menu is read again before the next click.
  menu = layout();
  EXPECT_EQ(menu["children"][4]["enabled"], true);
  g_variant_unref(call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", menu["children"][4]["id"].get<int>(), "clicked",
                                     g_variant_new_string(""), 0u)));
  ev = host.emitted_events();
  // The host keeps its events, so the tab click is still the first of the two.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].event, "tray:open-import");
}

TEST_F(TrayInSession, WithoutABusTheStartFailsAndTabsAreStillStored) {
  // No socket exists at this path, so the start fails at the connection, before anything is
  // exported or registered.
  auto r = start_dbus_service(app, "unix:path=/nonexistent/bus");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), ::testing::HasSubstr("session bus"));
  // The failed start left no handle behind; the setter stores the tab and has nothing to refresh.
  set_tabs(app, {{"a", "A", false}});
  EXPECT_EQ(state.tray->tabs.size(), 1u);
}

}  // namespace
}  // namespace paperloom_lib::linux_tray
