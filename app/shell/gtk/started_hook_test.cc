// The services that the first frame need not wait for start from the shell's
// `started` hook: once, after the main window is shown and its page has loaded,
// never during set-up, and not a second time when the fallback timer runs out.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/command_test_util.h"
#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/gtk/one_page_assets.h"
#include "app/shell/gtk/main_loop_test_util.h"
#include "testing/fixtures.h"

namespace paperloom_lib::shell::gtk {
namespace {

constexpr const char* kStartedScheme = "paperloom-started-test";
constexpr const char* kStartedPage = "<!doctype html><html><body><p>rows</p></body></html>";

// Searches the widget tree depth first and returns the first web view, or null when the branch
// holds none. The pointer is borrowed: the tree keeps owning the view.
WebKitWebView* find_started_view(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  WebKitWebView* found = nullptr;
  // The loop stops at the first hit. The g_list_free below releases only the list that
  // gtk_container_get_children allocated, not the widgets.
  for (GList* c = children; c && !found; c = c->next) found = find_started_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

TEST(StartedHookInDesktop, RunsOnceAfterTheMainWindowIsShownAndItsPageHasLoaded) {
  PL_REQUIRE_DESKTOP_SESSION();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  paperloom_testing::TempDir dir;
  OnePageAssets assets(kStartedPage);
  std::vector<std::string> events;

  Options options;
  // With the process id in it, two runs at the same time get different application ids.
  options.app_id = "com.paperloom.StartedTest.p" + std::to_string(::getpid());
  options.scheme = kStartedScheme;
  options.assets = assets.table();
  options.data_dir = dir / "data";
  options.cache_dir = dir / "cache";
  options.window_state_file = dir / "window-state.json";
  options.store_dir = dir / "store";
  options.navigation_allowed = [](const std::string& url) { return has_scheme(url, kStartedScheme); };

  // Null until create_shell returns below. The hooks capture it by reference, so setup may run
  // only from run() on, when it is filled.
  std::unique_ptr<GtkShell> shell;
  Hooks hooks;
  hooks.setup = [&]() -> Status {
    WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    auto built = shell->build_window(config, BuildOptions{});
    if (!built) return std::unexpected(built.error());
    GList* tops = gtk_window_list_toplevels();
    // The shell's window object gives no access to its GTK widget, so the window is found as the
    // toplevel that holds a web view; other toplevels are skipped.
    for (GList* t = tops; t; t = t->next) {
      WebKitWebView* view = find_started_view(GTK_WIDGET(t->data));
      if (!view) continue;
      // The unary plus turns the lambda into the plain function pointer a GTK callback must be, so
      // the vector travels as the user pointer. FALSE lets the window's other handlers see the
      // event too.
      g_signal_connect(t->data, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         static_cast<std::vector<std::string>*>(p)->push_back("shown");
                         return FALSE;
                       }),
                       &events);
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                         // The signal also reports earlier stages of the same load; noting those
                         // would push the count of "loaded" above one.
                         if (ev == WEBKIT_LOAD_FINISHED) static_cast<std::vector<std::string>*>(p)->push_back("loaded");
                       }),
                       &events);
    }
    g_list_free(tops);
    events.push_back("set up");
    // Posted rather than run here, so that setup can return first. The job keeps serving the loop
    // for 3.6 seconds, so window, page and timer events are still handled, and then asks for the
    // exit; the 10 seconds only cap the wait.
    testing::post_to_main_loop([&] {
      // Past the fallback timer, so that a second run would be seen.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3600);
      (void)testing::serve_main_loop_until([&] { return std::chrono::steady_clock::now() > until; },
                                           std::chrono::seconds(10));
      shell->request_exit(0);
    });
    return {};
  };
  hooks.started = [&] { events.push_back("started"); };

  shell = create_shell(std::move(options), std::move(hooks));
  const int status = shell->run({"paperloom-started-test"});
  EXPECT_EQ(status, 0);
  // The window may be mapped before or after its small page loads; the hook
  // comes after both, and once.
  ASSERT_FALSE(events.empty());
  // The entry is pushed at the end of setup, so a hook that ran during set-up would stand before
  // it.
  EXPECT_EQ(events.front(), "set up");
  EXPECT_EQ(events.back(), "started") << ::testing::PrintToString(events);
  // A list ending in "started", "started" would pass the check of the last entry, so a second run
  // shows only in this count.
  EXPECT_EQ(std::count(events.begin(), events.end(), "started"), 1) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "shown"), 1) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "loaded"), 1) << ::testing::PrintToString(events);
  shell.reset();
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
