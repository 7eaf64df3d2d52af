/*
 * Checks the notification rules in real web views by comparing what a page reads as its permission
 * at load with what it gets by asking. For each case a fresh context is built, seeded or not, and
 * one guarded view loads a blank page from it. Two scripts then run in turn, the second only after
 * the first has answered. WebKit's replies arrive through the main loop, so every wait turns that
 * loop by hand until a flag is set.
 */
#include "app/shell/gtk/permissions.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"

namespace paperloom_lib::shell::gtk {
namespace {

constexpr const char* kOwnScheme = "paperloom-app";
constexpr const char* kOtherScheme = "elsewhere-app";

// Runs the main loop until `done` holds, or fails after 20 seconds.
bool spin_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Does not block, so the deadline is still checked when no event comes. The short sleep below
    // keeps an idle wait from using a whole processor core.
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

void serve_blank_page(WebKitURISchemeRequest* req, gpointer) {
  static const char kPage[] = "<!doctype html><title>page</title><p>page";
  // The stream reads the array in place, which is why the array is static; no free function is
  // passed. The length leaves out the closing NUL.
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(req, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

// A web context like the shell's: its data in a folder (an ephemeral context
// refuses notifications whatever is asked), and both schemes secure, so that a
// refusal comes from the guard and not from an insecure page.
WebKitWebContext* make_context(bool seeded, const std::filesystem::path& dir) {
  const std::string data = (dir / "data").string();
  const std::string cache = (dir / "cache").string();
  WebKitWebsiteDataManager* mgr =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(mgr);
  // The context holds its own reference to the manager.
  g_object_unref(mgr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  for (const char* scheme : {kOwnScheme, kOtherScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
    webkit_web_context_register_uri_scheme(ctx, scheme, serve_blank_page, nullptr, nullptr);
  }
  // Done before any view exists, so that the handler is connected when the first web process
  // starts.
  if (seeded) seed_notification_permissions(ctx, kOwnScheme);
  return ctx;
}

// Filled in by the callback through a bare pointer, so it must stay in scope until `finished` is
// set. `finished` is set last, after either `value` or `error`.
struct Script {
  bool finished = false;
  std::string value;
  std::string error;
};

// The answer of a script, as text, from either way of running one.
template <JSCValue* (*Finish)(WebKitWebView*, GAsyncResult*, GError**)>
void on_script_done(GObject* view, GAsyncResult* res, gpointer p) {
  auto* out = static_cast<Script*>(p);
  GError* err = nullptr;
  JSCValue* v = Finish(WEBKIT_WEB_VIEW(view), res, &err);
  // On an error there is no value to convert or release, and `value` stays empty.
  if (err) {
    out->error = err->message;
    g_error_free(err);
  } else {
    gchar* text = jsc_value_to_string(v);
    out->value = text ? text : "";
    g_free(text);
    g_object_unref(v);
  }
  out->finished = true;
}

struct Seen {
  std::string at_load;
  std::string after_request;
};

// Loads `url` in a guarded view and asks for notifications as the front end does.
Seen ask_for_notifications(WebKitWebContext* ctx, const std::string& url) {
  Seen seen;
  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  // The guard is given the application's scheme whatever `url` is, so a page of the other scheme
  // is judged as a stranger.
  guard_permission_requests(view, kOwnScheme);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     if (ev == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                   }),
                   &loaded);
  webkit_web_view_load_uri(view, url.c_str());
  EXPECT_TRUE(spin_until([&] { return loaded; })) << url << " did not load";

  // Read before the request below, whose answer changes what the page sees as its permission.
  Script at_load;
  const char* probe = "typeof Notification === 'undefined' ? 'unsupported' : Notification.permission";
  webkit_web_view_evaluate_javascript(view, probe, -1, nullptr, nullptr, nullptr,
                                      on_script_done<webkit_web_view_evaluate_javascript_finish>, &at_load);
  EXPECT_TRUE(spin_until([&] { return at_load.finished; })) << url;
  EXPECT_EQ(at_load.error, "") << url;
  seen.at_load = at_load.value;

  Script asked;
  // requestPermission returns a promise. This call waits for it to settle, where a plain
  // evaluation would hand back the promise itself.
  webkit_web_view_call_async_javascript_function(view, "return await Notification.requestPermission();", -1, nullptr,
                                                  nullptr, nullptr, nullptr,
                                                  on_script_done<webkit_web_view_call_async_javascript_function_finish>,
                                                  &asked);
  EXPECT_TRUE(spin_until([&] { return asked.finished; })) << url;
  EXPECT_EQ(asked.error, "") << url;
  seen.after_request = asked.value;

  // The handler holds the address of a local variable, so it is disconnected before the function
  // returns.
  g_signal_handlers_disconnect_by_data(view, &loaded);
  // Destroys the view along with the window that contains it.
  gtk_widget_destroy(window);
  return seen;
}

TEST(ShellPermissionsInSession, NotificationsForTheApplicationsOwnPageOnly) {
  PL_REQUIRE_DESKTOP_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: this suite runs under xvfb-run";
  struct Case {
    bool seeded;
    const char* url;
    const char* at_load;
    const char* after_request;
  };
  // In the third case the seed names only localhost, so a page on "elsewhere" starts at "default",
  // and its request reaches the guard, which turns it into "denied".
  const Case cases[] = {
      // The application's page finds the permission granted before it asks.
      {true, "paperloom-app://localhost/index.html", "granted", "granted"},
      // Without the seed, the guard grants it when asked.
      {false, "paperloom-app://localhost/index.html", "default", "granted"},
      // Same scheme, another host: not the application's page.
      {true, "paperloom-app://elsewhere/index.html", "default", "denied"},
      {true, "elsewhere-app://localhost/index.html", "default", "denied"},
  };
  for (const auto& c : cases) {
    // A new folder and context for each case keep one case's permission from showing up in the
    // next. The context is released before the folder goes out of scope.
    paperloom_testing::TempDir dir;
    WebKitWebContext* ctx = make_context(c.seeded, dir.path());
    const Seen seen = ask_for_notifications(ctx, c.url);
    EXPECT_EQ(seen.at_load, c.at_load) << c.url << (c.seeded ? " (seeded)" : "");
    EXPECT_EQ(seen.after_request, c.after_request) << c.url << (c.seeded ? " (seeded)" : "");
    g_object_unref(ctx);
  }
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
