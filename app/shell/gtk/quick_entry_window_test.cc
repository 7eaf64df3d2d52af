// The quick-entry panel on the real GTK shell over a virtual display: built
// hidden, opened by its page's ready call through the bridge, the guard and the
// dispatcher, placed bottom centre, with the window manager's hints on the X
// window as the X tools read them, a first click on it while unfocused both
// focusing it and reaching its page, and a close turned into a dismissal.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/menu/app_menu.h"
#include "app/commands/command_test_util.h"
#include "app/ipc/dispatcher.h"
#include "app/quick_entry/quick_entry.h"
#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/gtk/one_page_assets.h"
#include "app/shell/gtk/main_loop_test_util.h"
#include "app/state.h"
#include "app/windows/windows.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::shell::gtk {
namespace {

namespace qe = ::paperloom_lib::quick_entry;
using paperloom_testing::run_process;

constexpr const char* kScheme = "paperloom-qe-test";

// The panel's page: it reports ready, then tries to leave the application's
// pages and to open a window, and tells the test where it still is.
constexpr const char* kPage = R"(<!doctype html><html><body style="background:transparent"><script>
function call(id, cmd, args) {
  document.dispatchEvent(new CustomEvent("pl:bridge-call", {detail: JSON.stringify({id: id, cmd: cmd, args: args})}));
}
window.addEventListener("load", function () {
  call(1, "quick_entry_ready", {});
  var opened = window.open("https://example.org/popup");
  location.href = "https://example.org/elsewhere";
  setTimeout(function () { call(2, "probe", {href: location.href, opened: opened !== null}); }, 500);
});
var clicks = 0;
document.addEventListener("mousedown", function () { clicks += 1; call(100 + clicks, "clicked", {}); });
</script></body></html>)";

bool hidden(const Window& w) {
  auto v = w.is_visible();
  return v && !*v;
}

std::string x_tool(const std::vector<std::string>& argv) {
  auto r = run_process(argv, {}, std::chrono::seconds(10));
  return r.exit_code == 0 ? r.out : std::string();
}

// "Absolute upper-left X:  320" and the like, from xwininfo's report.
std::optional<long> xwininfo_value(const std::string& report, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(key + ":\\s+(-?[0-9]+)"))) return std::nullopt;
  return std::stol(m[1]);
}

TEST(QuickEntryWindowInDesktop, TheRealShellBuildsThePanelHiddenAndShowsItBottomCentreWithItsHints) {
  PL_REQUIRE_DESKTOP_SESSION();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  for (const char* tool : {"xwininfo", "xprop"}) {
    ASSERT_EQ(run_process({"sh", "-c", std::string("command -v ") + tool}).exit_code, 0) << tool << " (x11-utils)";
  }
  paperloom_testing::TempDir dir;
  OnePageAssets assets(kPage, "/quick-entry.html");

  AppState state;
  state.quick_entry = std::make_shared<qe::QuickEntryState>();
  state.menu = std::make_shared<commands::app_menu::AppMenuState>();
  AppHandle app;
  app.state = &state;
  Dispatch dispatch;

  std::optional<Json> probe;
  bool allow_close = false;
  int clicks = 0;
  int focus_gained = 0, focus_lost = 0;
  // Off while the first click is tried: the panel is left unfocused on purpose,
  // which would otherwise dismiss it.
  bool forward_focus = true;
  bool scenario_done = false;

  Options options;
  options.app_id = "com.paperloom.QuickEntryTest.p" + std::to_string(::getpid());
  // Not the panel's own title, which the steps below look the window up by.
  options.product_name = "Orvanta Desktop Test";
  options.scheme = kScheme;
  options.assets = assets.table();
  options.data_dir = dir / "data";
  options.cache_dir = dir / "cache";
  options.window_state_file = dir / "window-state.json";
  options.store_dir = dir / "store";
  options.navigation_allowed = [](const std::string& url) { return is_internal_main_url(url, kScheme); };

  Hooks hooks;
  hooks.command = [&](IncomingCall call) -> bool {
    if (call.command == "clicked") {
      ++clicks;
      call.answer(true, Json(nullptr));
      return true;
    }
    if (call.command == "probe") {
      probe = *call.args;
      call.answer(true, Json(nullptr));
      return true;
    }
    return ipc_guard::only_app_webviews(std::move(call), dispatch);
  };
  hooks.window_event = [&](const std::string& label, WindowEvent ev) -> bool {
    if (label != qe::kLabel) return false;
    if (allow_close && ev == WindowEvent::CloseRequested) return false;
    if (ev == WindowEvent::FocusGained) ++focus_gained;
    if (ev == WindowEvent::FocusLost) ++focus_lost;
    if (!forward_focus && (ev == WindowEvent::FocusGained || ev == WindowEvent::FocusLost)) return false;
    return qe::on_window_event(app, ev);
  };

  std::unique_ptr<GtkShell> shell;
  const auto scenario = [&] {
    struct Done {
      bool& flag;
      GtkShell& shell;
      ~Done() {
        flag = true;
        shell.request_exit(0);
      }
    } done{scenario_done, *shell};

    qe::prepare(app);
    WindowPtr panel = shell->window(qe::kLabel);
    ASSERT_TRUE(panel);
    EXPECT_TRUE(hidden(*panel)) << "built hidden";
    const std::string unmapped = x_tool({"xwininfo", "-name", "Orvanta"});
    EXPECT_TRUE(unmapped.empty() || unmapped.find("IsViewable") == std::string::npos) << unmapped;

    // Asked for before the page has loaded: its ready call opens the panel.
    qe::toggle(app);
    ASSERT_TRUE(testing::serve_main_loop_until([&] { return probe.has_value() && state.quick_entry->visible; }))
        << "the page's ready call did not reach the panel";

    const auto cursor = shell->cursor_position();
    ASSERT_TRUE(cursor);
    const auto monitor = shell->monitor_at(*cursor);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(shell->primary_monitor(), monitor) << "one screen";
    const qe::Placement want = qe::bottom_center(*monitor);

    std::string info;
    const bool placed = testing::serve_main_loop_until(
        [&] {
          info = x_tool({"xwininfo", "-name", "Orvanta"});
          return info.find("IsViewable") != std::string::npos &&
                 xwininfo_value(info, "Absolute upper-left X") == want.position.x &&
                 xwininfo_value(info, "Absolute upper-left Y") == want.position.y &&
                 xwininfo_value(info, "Width") == want.width && xwininfo_value(info, "Height") == want.height;
        },
        std::chrono::seconds(15));
    EXPECT_TRUE(placed) << "want " << want.width << "x" << want.height << " at " << want.position.x << ","
                        << want.position.y << " on a " << monitor->width << "x" << monitor->height
                        << " monitor; xwininfo says:\n"
                        << info;
    // Without a compositor an alpha channel would show stale pixels: the window
    // is opaque there (the virtual display of the tests has none).
    GdkScreen* screen = gdk_screen_get_default();
    const bool see_through = gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen);
    EXPECT_EQ(xwininfo_value(info, "Depth") == 32, see_through)
        << "a transparent window has an alpha channel exactly where a compositor blends it; xwininfo says:\n"
        << info;

    const std::string props = x_tool({"xprop", "-name", "Orvanta"});
    for (const char* hint : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR"}) {
      EXPECT_NE(props.find(hint), std::string::npos) << hint << " missing in:\n" << props;
    }
    EXPECT_NE(props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << "on every workspace";
    EXPECT_NE(props.find("program specified minimum size: 640 by 580"), std::string::npos) << props;
    EXPECT_NE(props.find("program specified maximum size: 640 by 580"), std::string::npos) << "not resizable";
    std::smatch motif;
    ASSERT_TRUE(std::regex_search(props, motif, std::regex("_MOTIF_WM_HINTS\\(_MOTIF_WM_HINTS\\) = (0x[0-9a-f]+), "
                                                           "(0x[0-9a-f]+), (0x[0-9a-f]+)")))
        << props;
    EXPECT_EQ(motif[3].str(), "0x0") << "no decorations";

    // The page stayed where it was and no window was opened for it.
    EXPECT_EQ(probe->value("href", ""), std::string(kScheme) + "://localhost/quick-entry.html");
    EXPECT_EQ(probe->value("opened", true), false);
    EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"quick-entry"});

    // The first click on the panel while another window has the focus (no window
    // manager runs here to give it on a click) focuses it and reaches its page.
    forward_focus = false;
    ASSERT_TRUE(testing::serve_main_loop_until([&] { return focus_gained > 0; }, std::chrono::seconds(10)))
        << "the panel took the focus when it was presented";
    const int lost_before = focus_lost;
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other), 100, 100);
    gtk_window_move(GTK_WINDOW(other), 0, 0);
    gtk_widget_show(other);
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(testing::serve_main_loop_until([&] { return focus_lost > lost_before; }, std::chrono::seconds(10)))
        << "the panel kept the focus";
    const int gained_before = focus_gained;
    const std::string x = std::to_string(want.position.x + want.width / 2), y = std::to_string(want.position.y + want.height / 2);
    ASSERT_EQ(run_process({"xdotool", "mousemove", "--sync", x, y, "click", "1"}, {}, std::chrono::seconds(10)).exit_code, 0);
    EXPECT_TRUE(testing::serve_main_loop_until([&] { return clicks == 1 && focus_gained > gained_before; }, std::chrono::seconds(10)))
        << "clicks the page saw: " << clicks << ", focus gained since: " << focus_gained - gained_before;
    gtk_widget_destroy(other);
    forward_focus = true;

    // A close request is refused and becomes a dismissal: hidden, still built.
    ASSERT_TRUE(panel->close());
    EXPECT_TRUE(testing::serve_main_loop_until([&] { return !state.quick_entry->visible; }, std::chrono::seconds(5)));
    EXPECT_TRUE(testing::serve_main_loop_until([&] { return hidden(*panel); },
                                               std::chrono::seconds(5)));
    EXPECT_TRUE(shell->window(qe::kLabel)) << "the panel keeps its page";

    // Gone for good: the state forgets the page.
    allow_close = true;
    ASSERT_TRUE(panel->close());
    EXPECT_TRUE(testing::serve_main_loop_until([&] { return !shell->window(qe::kLabel); }, std::chrono::seconds(5)));
    EXPECT_FALSE(state.quick_entry->page_ready);
  };
  hooks.setup = [&]() -> Status {
    // Desktop notifications carry the product's name, not the executable's.
    EXPECT_STREQ(g_get_application_name(), "Orvanta Desktop Test");
    testing::post_to_main_loop(scenario);
    return {};
  };

  shell = create_shell(std::move(options), std::move(hooks));
  app.host = shell.get();
  dispatch.app = app;
  dispatch.events = paperloom_core::events::null_sink();
  const int status = shell->run({"paperloom-quick-entry-test"});
  EXPECT_TRUE(scenario_done);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
