// The key and pinch bridges on a real window of a virtual display: synthesized
// touchpad pinches (the display has no touchpad) and key presses on a keymap with
// a Cyrillic second group, through to the menu's dispatch.
#include "app/shell/gtk/window_bridges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/linux_gestures/gestures.h"
#include "app/shell/fake_host.h"
#include "app/shell/gtk/main_loop_test_util.h"

namespace paperloom_lib::shell::gtk {
namespace {

using ::testing::ElementsAre;

// Shows a real window with an event box in place of the web view and passes what the bridges
// report to linux_gestures, whose events the fake host records. A test can so check both the
// handler's return value and the resulting event.
struct WindowBridgesInSession : ::testing::Test {
  void SetUp() override {
    PL_REQUIRE_DESKTOP_SESSION();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: this suite runs under xvfb-run";
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // An event box has a GdkWindow of its own, which pinch() needs as the event's window.
    view = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    app.host = &host;
    host.add("main")->focused = true;
    connect_window_bridges(GTK_WINDOW(window), view, "main",
                           {[this](const std::string& label, const KeyPress& k) {
                              presses.push_back(k);
                              // The fields go over by position: two flags swapped here would still
                              // compile.
                              return linux_gestures::on_key_press(app, label, {k.ctrl, k.shift, k.alt, k.super, k.key, k.other_groups});
                            },
                            [this](const std::string& label, PinchPhase phase, double scale) {
                              // The cast goes by number, so both PinchPhase enums must list their
                              // phases in the same order.
                              linux_gestures::on_pinch(app, label, static_cast<linux_gestures::PinchPhase>(phase), scale);
                            }});
    // The condition never holds, so the loop is served for the full 100 ms and can handle the
    // events of showing the window before a test starts.
    testing::serve_main_loop_until([] { return false; }, std::chrono::milliseconds(100));
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and window may then still be null.
    if (window) gtk_widget_destroy(window);
  }
  bool pinch(GdkTouchpadGesturePhase phase, double scale) {
    GdkEvent* e = gdk_event_new(GDK_TOUCHPAD_PINCH);
    // gdk_event_free drops a reference to the event's window, so the event must own one.
    e->touchpad_pinch.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    e->touchpad_pinch.phase = phase;
    e->touchpad_pinch.n_fingers = 2;
    e->touchpad_pinch.scale = scale;
    const bool handled = gtk_widget_event(view, e);
    gdk_event_free(e);
    return handled;
  }
  bool key(guint keyval, guint16 keycode, guint8 group, GdkModifierType state) {
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    e->key.keyval = keyval;
    e->key.hardware_keycode = keycode;
    e->key.group = group;
    e->key.state = state;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    const bool handled = gtk_widget_event(window, e);
    gdk_event_free(e);
    return handled;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : host.emitted_events()) out.push_back(e.event + " " + e.payload.dump());
    // Emptied on each call, so the next one returns only what came since.
    host.emitted.clear();
    return out;
  }

  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  // Stays above app, which points to it: members are destroyed in reverse order, so app goes
  // first.
  FakeHost host;
  AppHandle app;
  std::vector<KeyPress> presses;
};

TEST_F(WindowBridgesInSession, PinchesReachTheWindowAsZoomPhasesAndStopThere) {
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1.0));
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.5));
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 2.0));
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_END, 2.0));
  EXPECT_TRUE(pinch(GDK_TOUCHPAD_GESTURE_PHASE_CANCEL, 1.2));
  // The magnification is the scale minus 1: 1.5 gives 0.5, and 1.2 gives 0.19999999999999996 in
  // double arithmetic. A cancelled pinch is reported as an "end" too.
  EXPECT_THAT(events(), ElementsAre(R"(app:pinch-zoom {"phase":"begin","magnification":0.0})",
                                    R"(app:pinch-zoom {"phase":"change","magnification":0.5})",
                                    R"(app:pinch-zoom {"phase":"change","magnification":1.0})",
                                    R"(app:pinch-zoom {"phase":"end","magnification":1.0})",
                                    R"(app:pinch-zoom {"phase":"end","magnification":0.19999999999999996})"));
  // Other events go on to the page untouched.
  GdkEvent* scroll = gdk_event_new(GDK_SCROLL);
  scroll->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
  scroll->scroll.direction = GDK_SCROLL_SMOOTH;
  EXPECT_FALSE(gtk_widget_event(view, scroll));
  gdk_event_free(scroll);
  EXPECT_THAT(events(), ::testing::IsEmpty());
}

TEST_F(WindowBridgesInSession, CtrlWOnACyrillicGroupStillClosesTheTab) {
  ASSERT_EQ(std::system("setxkbmap -layout us,ru"), 0) << "setxkbmap is missing (scripts/deps)";
  GdkKeymap* map = gdk_keymap_get_for_display(gdk_display_get_default());
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  guint tse = 0;
  guint16 keycode = 0;
  // The keymap follows the server's change once the loop has seen it.
  testing::serve_main_loop_until([&] {
    // A successful lookup allocates a new array, so the one from the round before is freed first;
    // the pointer is then cleared so that a failed lookup leaves nothing to free twice.
    if (keys) g_free(keys);
    keys = nullptr;
    if (!gdk_keymap_get_entries_for_keyval(map, GDK_KEY_w, &keys, &n) || n == 0) return false;
    keycode = static_cast<guint16>(keys[0].keycode);
    tse = 0;
    gdk_keymap_translate_keyboard_state(map, keycode, GdkModifierType(0), 1, &tse, nullptr, nullptr, nullptr);
    return tse == GDK_KEY_Cyrillic_tse;
  }, std::chrono::seconds(10));
  if (keys) g_free(keys);
  // The wait can also end by its 10 seconds, so the result is checked again.
  ASSERT_EQ(tse, GDK_KEY_Cyrillic_tse) << "the keymap has no Russian second group";

  EXPECT_TRUE(key(GDK_KEY_Cyrillic_tse, keycode, 1, GDK_CONTROL_MASK));
  ASSERT_EQ(presses.size(), 1u);
  // The press came in group 1, so on_key looked up group 0 among others and found w there; that
  // entry is what lets Ctrl with the Cyrillic letter close the tab.
  EXPECT_THAT(presses[0].other_groups, ::testing::Contains(static_cast<std::uint32_t>(GDK_KEY_w)));
  EXPECT_THAT(events(), ElementsAre(R"(app:close-tab "main")"));
  // Alt held: the page gets the key.
  EXPECT_FALSE(key(GDK_KEY_Cyrillic_tse, keycode, 1, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK)));
  // A plain letter of that group is the page's.
  EXPECT_FALSE(key(GDK_KEY_Cyrillic_tse, keycode, 1, GdkModifierType(0)));
  EXPECT_THAT(events(), ::testing::IsEmpty());
  // The layout belongs to the display, not to this test, so it is set back for whatever runs next.
  std::system("setxkbmap -layout us");
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
