// The menu bar on a real GtkApplication on a private session bus: the test reads
// the exported menu through org.gtk.Menus and the actions through org.gtk.Actions,
// as the desktop sees them, and activates items over the bus.
#include "app/shell/gtk/menu_bar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/menu/menu.h"
#include "app/shell/gtk/main_loop_test_util.h"

namespace paperloom_lib::shell::gtk {
namespace {

using ::testing::ElementsAre;

// Covers a letter, punctuation that needs a GDK name, a "-" as the key, and a bare function key.
// "Hyper" is not a known modifier, so the whole accelerator comes back empty even though W is a
// valid key.
TEST(MenuBarAccelerators, TheShellsSyntaxBecomesTheToolkits) {
  EXPECT_EQ(gtk_accelerator_of("CmdOrCtrl+W"), "<Control>w");
  EXPECT_EQ(gtk_accelerator_of("CmdOrCtrl+Shift+="), "<Control><Shift>equal");
  EXPECT_EQ(gtk_accelerator_of("CmdOrCtrl+-"), "<Control>minus");
  EXPECT_EQ(gtk_accelerator_of("CmdOrCtrl+,"), "<Control>comma");
  EXPECT_EQ(gtk_accelerator_of("F11"), "F11");
  EXPECT_EQ(gtk_accelerator_of("Hyper+W"), "");
  EXPECT_EQ(action_name_of("menu:go:notebook"), "menu.go.notebook");
}

// One exported item of org.gtk.Menus: its attributes and the groups it links to.
struct Exported {
  // String attributes are stored as they are; values of other types are stored in GVariant's text
  // form.
  std::map<std::string, std::string> attrs;  // label, action, accel, target (as text)
  std::vector<std::pair<std::string, std::pair<guint32, guint32>>> links;
};

// Puts a menu bar on a registered application and reads it back over D-Bus. The test thread acts
// as the main thread: it owns the application, serves the loop and receives activations, while
// bus_call makes its requests from a helper thread.
class MenuBarInSession : public ::testing::Test {
 protected:
  void SetUp() override {
    PL_REQUIRE_DESKTOP_SESSION();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: this suite runs under xvfb-run";
    // The process id goes into both the application id and the object path, so test processes
    // running side by side do not claim the same bus name. The two must match, because
    // GApplication derives its object path from the id by turning dots into slashes.
    app_id_ = "com.paperloom.menutest.p" + std::to_string(::getpid());
    app_ = gtk_application_new(app_id_.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    // Registration connects the application to the bus, and it has to succeed before a menu bar is
    // installed on it.
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
    path_ = "/com/paperloom/menutest/p" + std::to_string(::getpid());
    // on_main_thread compares with main_, so the calls this thread makes to the surface run
    // directly and do not wait for the loop.
    surface_ = make_menu_bar({[this] { return app_; }, testing::post_to_main_loop,
                              [this] { return std::this_thread::get_id() == main_; },
                              [this](const std::string& id) { activated_.push_back(id); }, [] {}});
    AppHandle none;
    auto built = menu::build_app_menu(none);
    ASSERT_TRUE(built);
    built_ = *built;
    ASSERT_TRUE(surface_->install(built_.menubar));
  }
  // Runs even when SetUp stopped early, hence the null check. The fixture's members are destroyed
  // later, so this reference to the application is dropped while surface_, which the action
  // handlers point to, still exists.
  void TearDown() override {
    if (app_) g_object_unref(app_);
  }

  // Calls the application over the bus from another thread while this one serves
  // the loop that answers.
  GVariant* bus_call(const std::string& path, const char* iface, const char* method, GVariant* args) {
    // Returns a reference the caller must release, or null after recording a test failure. out is
    // written by the helper thread and read only after join, so it needs no lock; done is atomic
    // because the loop polls it meanwhile.
    GVariant* out = nullptr;
    std::atomic<bool> done{false};
    // Turns the floating reference into an owned one. Otherwise the call would consume it, and the
    // unref after join would have nothing left to release.
    if (args) g_variant_ref_sink(args);
    std::thread t([&] {
      GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GError* err = nullptr;
      // The call blocks its thread for up to 5000 ms, well within the 30 seconds the loop is
      // served by default, so a missing answer shows up as a D-Bus error.
      out = g_dbus_connection_call_sync(c, app_id_.c_str(), path.c_str(), iface, method, args, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (err) {
        ADD_FAILURE() << method << ": " << err->message;
        g_error_free(err);
      }
      g_object_unref(c);
      done = true;
    });
    testing::serve_main_loop_until([&] { return done.load(); });
    t.join();
    if (args) g_variant_unref(args);
    return out;
  }

  // The whole exported menu: (group, menu) → items, following every link.
  std::map<std::pair<guint32, guint32>, std::vector<Exported>> menus() {
    // Starts from group 0 and repeats until no unasked group is left. Links found in a reply add
    // their group to wanted; asked keeps a group from being requested twice, so links that lead
    // back do not loop.
    std::map<std::pair<guint32, guint32>, std::vector<Exported>> out;
    std::set<guint32> asked, wanted{0};
    while (wanted != asked) {
      GVariantBuilder groups;
      g_variant_builder_init(&groups, G_VARIANT_TYPE("au"));
      std::vector<guint32> now;
      for (auto g : wanted) {
        if (!asked.count(g)) now.push_back(g);
      }
      for (auto g : now) {
        g_variant_builder_add(&groups, "u", g);
        asked.insert(g);
      }
      GVariant* r = bus_call(path_ + "/menus/menubar", "org.gtk.Menus", "Start",
                             g_variant_new("(@au)", g_variant_builder_end(&groups)));
      // A failed call has already been recorded by bus_call, so the partial map is returned.
      if (!r) return out;
      GVariantIter* it = nullptr;
      // The reply is an array of (group, menu, items), where each item is a dictionary of
      // attributes. This allocates the iterator that is freed below.
      g_variant_get(r, "(a(uuaa{sv}))", &it);
      guint32 group = 0, menu_id = 0;
      GVariantIter* items = nullptr;
      // g_variant_iter_next allocates a new items iterator for each row, which is why it is freed
      // at the end of the loop body.
      while (g_variant_iter_next(it, "(uuaa{sv})", &group, &menu_id, &items)) {
        GVariant* item = nullptr;
        while ((item = g_variant_iter_next_value(items))) {
          Exported e;
          GVariantIter attrs;
          g_variant_iter_init(&attrs, item);
          const gchar* key = nullptr;
          GVariant* value = nullptr;
          // "&s" borrows the key from the message, while "v" hands over a reference to the value,
          // released at the end of each round.
          while (g_variant_iter_next(&attrs, "{&sv}", &key, &value)) {
            // Keys with a leading colon, such as ":section", are links, and their value is the
            // (group, menu) pair they lead to.
            if (key[0] == ':') {
              guint32 lg = 0, lm = 0;
              g_variant_get(value, "(uu)", &lg, &lm);
              e.links.push_back({key, {lg, lm}});
              wanted.insert(lg);
            } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
              e.attrs[key] = g_variant_get_string(value, nullptr);
            } else {
              gchar* text = g_variant_print(value, FALSE);
              e.attrs[key] = text;
              g_free(text);
            }
            g_variant_unref(value);
          }
          // An entry is created only when an item is read, so a menu without items has no key in
          // the map.
          out[{group, menu_id}].push_back(std::move(e));
          g_variant_unref(item);
        }
        g_variant_iter_free(items);
      }
      g_variant_iter_free(it);
      g_variant_unref(r);
    }
    return out;
  }

  // Labels of a menu with its sections flattened, "-" between sections.
  std::vector<std::string> labels(const std::map<std::pair<guint32, guint32>, std::vector<Exported>>& all,
                                  std::pair<guint32, guint32> at) {
    // Only the first link of an item is looked at. Sections are expanded in place and "-" goes in
    // front of every section but the first, so two sections {Minimize, Maximize} and {Move Tab to
    // New Window} give four strings. at() throws if the menu is not in the map.
    std::vector<std::string> out;
    bool first = true;
    for (const auto& e : all.at(at)) {
      if (!e.links.empty() && e.links[0].first == ":section") {
        if (!first) out.push_back("-");
        first = false;
        for (auto& l : labels(all, e.links[0].second)) out.push_back(l);
      } else {
        out.push_back(e.attrs.count("label") ? e.attrs.at("label") : "?");
      }
    }
    return out;
  }
  const Exported* find(const std::map<std::pair<guint32, guint32>, std::vector<Exported>>& all,
                       const std::string& label) {
    // Searches in (group, menu) order and returns the first match. The pointer leads into the map
    // passed in, so it must be looked up again once that map is reassigned.
    for (const auto& [k, items] : all) {
      for (const auto& e : items) {
        if (e.attrs.count("label") && e.attrs.at("label") == label) return &e;
      }
    }
    return nullptr;
  }

  // Taken when the fixture is constructed, on the thread that runs the test.
  std::thread::id main_ = std::this_thread::get_id();
  std::string app_id_, path_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<MenuSurface> surface_;
  menu::BuiltMenu built_;
  // Filled by the activated callback while this thread serves the loop, so it needs no lock. It
  // accumulates over the whole test.
  std::vector<std::string> activated_;
};

// Walks one installed menu through its life: the exported structure, key hints against real
// bindings, changed hints, action states, activation, and a refilled submenu. The steps build on
// each other, as all and activated_ carry over.
TEST_F(MenuBarInSession, TheDesktopSeesItemsStatesAcceleratorsAndRecentEntries) {
  auto all = menus();
  ASSERT_FALSE(all.empty());
  std::vector<std::string> tops;
  // The pair (0, 0) is the root menu, whose items are the top-level labels.
  for (const auto& e : all.at({0, 0})) tops.push_back(e.attrs.at("label"));
  EXPECT_THAT(tops, ElementsAre("File", "Edit", "View", "Go", "Tools", "Window", "Help"));
  auto window = find(all, "Window");
  ASSERT_NE(window, nullptr);
  EXPECT_THAT(labels(all, window->links[0].second), ElementsAre("Minimize", "Maximize", "-", "Move Tab to New Window"));
  auto close_tab = find(all, "Close Tab");
  ASSERT_NE(close_tab, nullptr);
  EXPECT_EQ(close_tab->attrs.at("action"), "app.menu.close-tab");
  EXPECT_EQ(close_tab->attrs.at("accel"), "<Control>w");
  // A key the page handles is shown beside its item and left to the page.
  auto registered = [&](const char* action) {
    // The result is a null-terminated list, so an unbound action can give an empty list and not
    // just a null pointer; both count as not registered.
    gchar** a = gtk_application_get_accels_for_action(app_, action);
    const bool any = a && *a;
    g_strfreev(a);
    return any;
  };
  EXPECT_EQ(find(all, "New Tab")->attrs.at("accel"), "<Control>t");
  EXPECT_EQ(find(all, "New Window")->attrs.at("accel"), "<Control><Shift>n");
  EXPECT_EQ(find(all, "Settings\u2026")->attrs.at("accel"), "<Control>comma");
  EXPECT_FALSE(registered("app.menu.new-window"));
  EXPECT_FALSE(registered("app.menu.settings"));
  EXPECT_FALSE(registered("app.menu.copy"));  // Ctrl+C stays the page's
  EXPECT_EQ(find(all, "Copy")->attrs.at("accel"), "<Control>c");
  EXPECT_TRUE(registered("app.menu.close-tab"));
  // A binding changed in the page: the item shows the new key, in its place.
  ASSERT_TRUE(surface_->set_shown_accelerator("menu:settings", "CmdOrCtrl+Alt+S"));
  // std::nullopt removes the hint altogether, which the attribute count of 0 confirms below.
  ASSERT_TRUE(surface_->set_shown_accelerator("menu:new-window", std::nullopt));
  // The earlier map is a snapshot of the bus replies, so a fresh one is needed to see the changes.
  all = menus();
  EXPECT_EQ(find(all, "Settings\u2026")->attrs.at("accel"), "<Control><Alt>s");
  EXPECT_EQ(find(all, "New Window")->attrs.count("accel"), 0u);
  // Replacing the item has to keep its action, and the new hint must not bind a key.
  EXPECT_EQ(find(all, "Settings\u2026")->attrs.at("action"), "app.menu.settings");
  EXPECT_FALSE(registered("app.menu.settings"));
  auto file = find(all, "File");
  ASSERT_NE(file, nullptr);
  const auto file_labels = labels(all, file->links[0].second);
  EXPECT_EQ(file_labels.size() > 2 ? file_labels[1] : "", "New Window");  // still second

  // Enabled and checked states as the actions report them.
  ASSERT_TRUE(surface_->set_checked("menu:toggle-sidebar", true));
  ASSERT_TRUE(surface_->set_enabled("menu:toggle-sidebar", true));
  GVariant* r = bus_call(path_, "org.gtk.Actions", "DescribeAll", nullptr);
  ASSERT_NE(r, nullptr);
  // The reply is a tuple whose single child is the dictionary from action name to description.
  GVariant* dict = g_variant_get_child_value(r, 0);
  // A description prints as (enabled, parameter type, state). An empty state list means a
  // stateless action, and [<true>] a check item that is on.
  auto describe = [&](const char* name) {
    GVariant* v = g_variant_lookup_value(dict, name, G_VARIANT_TYPE("(bgav)"));
    EXPECT_NE(v, nullptr) << name;
    if (!v) return std::string();
    gchar* text = g_variant_print(v, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(v);
    return out;
  };
  EXPECT_EQ(describe("menu.new-tab"), "(false, '', [])");
  EXPECT_EQ(describe("zoom.in"), "(true, '', [])");
  EXPECT_EQ(describe("menu.toggle-sidebar"), "(true, '', [<true>])");
  // The submenu's own action reports disabled, and its state is false because the submenu is not
  // open.
  EXPECT_EQ(describe("menu.export"), "(false, '', [<false>])");
  g_variant_unref(dict);
  g_variant_unref(r);
  std::vector<std::string> accels;
  gchar** a = gtk_application_get_accels_for_action(app_, "app.zoom.in.host");
  for (gchar** p = a; p && *p; ++p) accels.push_back(*p);
  g_strfreev(a);
  // The application reports bound keys in its own spelling, with <Primary> for the <Control> it
  // was given, whereas the exported "accel" attribute keeps the string as written.
  EXPECT_THAT(accels, ElementsAre("<Primary><Shift>equal"));

  // Activation over the bus reaches the menu's callback with the item's id (the
  // action of a disabled item takes none).
  g_variant_unref(bus_call(path_, "org.gtk.Actions", "Activate",
                           g_variant_new("(s@av@a{sv})", "menu.about", g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                         g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0))));
  // The callback receives the id with its colon, although the action was addressed by its dotted
  // name.
  EXPECT_THAT(activated_, ElementsAre("menu:about"));

  // Open Recent filled: the entries carry their ids to the dispatch action.
  ASSERT_TRUE(surface_->set_children("menu:open-recent", menu::recent_children({"/a/Papers", "/b/Thesis"})));
  all = menus();
  auto recent = find(all, "Open Recent");
  ASSERT_NE(recent, nullptr);
  // The separator in the new children comes back as a section boundary.
  EXPECT_THAT(labels(all, recent->links[0].second), ElementsAre("Papers", "Thesis", "-", "Clear Menu"));
  auto thesis = find(all, "Thesis");
  EXPECT_EQ(thesis->attrs.at("action"), "app.menu-dispatch");
  EXPECT_EQ(thesis->attrs.at("target"), "menu:open-recent:path:/b/Thesis");
  // The parameter list has type "av", so the string has to be boxed in a variant first.
  GVariant* param = g_variant_new_variant(g_variant_new_string("menu:open-recent:path:/b/Thesis"));
  g_variant_unref(bus_call(path_, "org.gtk.Actions", "Activate",
                           g_variant_new("(s@av@a{sv})", "menu-dispatch", g_variant_new_array(G_VARIANT_TYPE_VARIANT, &param, 1),
                                         g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0))));
  // The first activation is still in the list; the second carries the path that came in as the
  // target.
  EXPECT_THAT(activated_, ElementsAre("menu:about", "menu:open-recent:path:/b/Thesis"));
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
