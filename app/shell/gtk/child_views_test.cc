// Child web views on real WebKitGTK views over a window of a virtual display,
// loading pages of a local server, driven through the commands.
#include "app/shell/gtk/child_views.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/shell/fake_host.h"
#include "app/shell/gtk/clipboard.h"
#include "app/shell/gtk/main_loop_test_util.h"
#include "app/webviews/child_views.h"
#include "app/webviews/paste.h"
#include "core/pdf/pdf.h"
#include "testing/fake_http.h"
#include "testing/refused_port.h"

namespace paperloom_lib::shell::gtk {
namespace {

using commands::testing::call;
using commands::testing::error_text;
using paperloom_testing::FakeHttpServer;

// The title is how the tests recognise a loaded page, through title_is. Title and body go into the
// markup unescaped, so callers can pass elements and scripts.
FakeHttpServer::Response page(std::string title, std::string body = "") {
  FakeHttpServer::Response r;
  r.content_type = "text/html; charset=utf-8";
  r.body = "<!doctype html><html><head><title>" + title + "</title></head><body style=\"margin:0\">" + body +
           "</body></html>";
  return r;
}

// Builds a real window whose overlay takes the child views, and a fake host that records the
// events sent. The test's thread acts as the toolkit's main thread, while commands run on a second
// thread and reach the views through the loop.
struct ChildViewsInSession : ::testing::Test {
  void SetUp() override {
    PL_REQUIRE_DESKTOP_SESSION();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: this suite runs under xvfb-run";
    // The registry and the pending paste are reached by free functions and are not part of the
    // fixture, so they are cleared before and after each test to keep one test's state out of the
    // next.
    webviews::reset_registry_for_tests();
    (void)webviews::take_pending_paste();
    server.respond("GET", "/a", page("Page A", "<a id=\"l\" href=\"/b\">to b</a>"));
    server.respond("GET", "/b", page("Page B"));
    // The paste handler writes what it received into the title: "pasted:" with name, type and size
    // for a file, "pasted-text:" with the text otherwise. The tests can so read the outcome from
    // title events.
    server.respond("GET", "/paste",
                   page("Paste here",
                        "<div id=\"box\" contenteditable=\"true\">x</div><script>"
                        "document.addEventListener('paste',function(e){var f=e.clipboardData.files[0];"
                        "document.title=f?('pasted:'+f.name+':'+f.type+':'+f.size):"
                        "('pasted-text:'+e.clipboardData.getData('text/plain'));});</script>"));

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), gtk_label_new("the application's page"));
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show_all(window);

    // The overlay lookup given to `views` answers for this label alone.
    host.add("main");
    host.child_webviews_for_test = &views;
    host.clipboard_for_test = &clipboard;
    ctx.events = paperloom_core::events::null_sink();
    ctx.host = &host;
  }
  void TearDown() override {
    // Null when the test destroyed the window itself.
    if (window) gtk_widget_destroy(window);
    // The condition is never true, so this serves the loop for the full 50 ms and lets callbacks
    // still queued run while the fixture exists.
    testing::serve_main_loop_until([] { return false; }, std::chrono::milliseconds(50));
    webviews::reset_registry_for_tests();
    (void)webviews::take_pending_paste();
  }

  // A command on another thread, as the runtime runs it, while this one serves
  // the toolkit.
  Result<Json> run(const char* name, const Json& args = Json::object()) {
    std::atomic<bool> done{false};
    std::optional<Result<Json>> out;
    // A command that touches a view posts to the main loop and blocks until it was served. Serving
    // has to go on here meanwhile, so the command needs a thread of its own; an evaluated script's
    // answer arrives through the same loop.
    std::thread t([&] {
      commands::CommandContext c = ctx;
      out.emplace(call(c, name, args));
      // Set after the result is stored, since it ends the serving below.
      done = true;
    });
    testing::serve_main_loop_until([&] { return done.load(); });
    // The join comes before the result is read, so the other thread is done with `out` by then.
    t.join();
    return std::move(*out);
  }
  // The command answers a string that itself holds JSON, hence the second parse: document.title
  // arrives as "Page A" with its quotes and becomes the plain string. A failed command is recorded
  // as a test failure and gives null.
  Json eval(const std::string& js) {
    auto r = run("webview_eval_with_result", Json{{"label", "web"}, {"js", js}, {"timeoutMs", 10000}});
    EXPECT_TRUE(r) << js << ": " << error_text(r);
    if (!r) return nullptr;
    return Json::parse(r->get<std::string>());
  }
  // Serves the loop until an event of that name with that payload was sent.
  bool saw(const std::string& event, const Json& payload) {
    // Searches everything recorded since the last clear, so an event from earlier counts too. A
    // test that expects the same event a second time has to clear host.emitted first.
    return testing::serve_main_loop_until([&] {
      for (const auto& e : host.emitted_events()) {
        if (e.event == event && e.payload == payload) return true;
      }
      return false;
    });
  }
  // Matches a title event, not the present title, so a title that was shown only briefly is still
  // found.
  bool title_is(const std::string& title) { return saw("webview:title:web", Json(title)); }

  FakeHttpServer server;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();
  // Tells the main thread by comparing with the id taken when the fixture was made. The last
  // entry, the context function, is empty, so the views use the toolkit's default web context.
  GtkChildViews views{{testing::post_to_main_loop, [this] { return std::this_thread::get_id() == main_thread; },
                       [this](const std::string& label) -> GtkOverlay* {
                         // Answers null once a test has set `overlay` to null after destroying the
                         // window.
                         return label == "main" && overlay ? GTK_OVERLAY(overlay) : nullptr;
                       },
                       nullptr}};
  GtkClipboardService clipboard{testing::post_to_main_loop,
                                [this] { return std::this_thread::get_id() == main_thread; }};
  FakeHost host;
  commands::CommandContext ctx;
};

TEST_F(ChildViewsInSession, AViewLoadsNavigatesEvaluatesAndReportsItsPages) {
  const std::string a = server.base_url() + "/a", b = server.base_url() + "/b";
  ASSERT_TRUE(run("webview_create", Json{{"opts", {{"label", "web"}, {"url", a}, {"x", 10}, {"y", 20},
                                                   {"width", 300}, {"height", 200}}}}));
  ASSERT_TRUE(saw("webview:navigated:web", Json(a)));
  ASSERT_TRUE(title_is("Page A"));
  EXPECT_EQ(eval("document.title"), Json("Page A"));
  // Reads the raw answer without the second parse of eval: the value 2 arrives as the text "2".
  EXPECT_EQ(run("webview_eval_with_result", Json{{"label", "web"}, {"js", "1+1"}})->get<std::string>(), "2");
  EXPECT_EQ(eval("window.__plInitDone"), Json(true)) << "the widget script runs in every document";
  EXPECT_EQ(eval("typeof webkit === 'undefined' || !webkit.messageHandlers || !webkit.messageHandlers.paperloom"),
            Json(true))
      << "a child page has no way to the application's commands";

  // Placed at its rectangle: the page is as wide as the view.
  EXPECT_EQ(eval("window.innerWidth"), Json(300));
  ASSERT_TRUE(run("webview_set_bounds",
                  Json{{"opts", {{"label", "web"}, {"x", 0}, {"y", 0}, {"width", 420}, {"height", 240}}}}));
  // The page learns its new width some time after the command has returned, so it is asked again
  // until it reports 420 or ten seconds have passed.
  ASSERT_TRUE(testing::serve_main_loop_until([&] { return eval("window.innerWidth") == Json(420); },
                                             std::chrono::seconds(10)));
  // Page zoom: 1.2^2 makes the CSS viewport that much narrower.
  ASSERT_TRUE(run("webview_zoom_set", Json{{"label", "web"}, {"level", 2}}));
  // 420 / 1.44 is 291.67, and the cast cuts it to the 291 that the page reports.
  ASSERT_TRUE(testing::serve_main_loop_until(
      [&] { return eval("window.innerWidth") == Json(static_cast<int>(420 / 1.44)); }, std::chrono::seconds(10)))
      << eval("window.innerWidth");

  ASSERT_TRUE(run("webview_navigate", Json{{"label", "web"}, {"url", b}}));
  ASSERT_TRUE(saw("webview:navigated:web", Json(b)));
  ASSERT_TRUE(title_is("Page B"));
  // Page A was already reported when the view was created. Without this, going back would seem to
  // work on the strength of that old event.
  host.emitted.clear();
  ASSERT_TRUE(run("webview_back", Json{{"label", "web"}}));
  ASSERT_TRUE(saw("webview:navigated:web", Json(a)));
  host.emitted.clear();
  ASSERT_TRUE(run("webview_forward", Json{{"label", "web"}}));
  ASSERT_TRUE(saw("webview:navigated:web", Json(b)));
  // Asked only after the event for page B was seen, so the address is the one reached by going
  // forward.
  EXPECT_EQ(run("webview_get_url", Json{{"label", "web"}})->at("url"), Json(b));

  // A route change of a single-page application, reported by the widget script.
  host.emitted.clear();
  (void)eval("history.pushState({}, '', '/b/route'); 0");
  ASSERT_TRUE(saw("webview:navigated:web", Json(b + "/route")));
  EXPECT_EQ(run("webview_get_url", Json{{"label", "web"}})->at("url"), Json(b + "/route"));

  // A page busy past the deadline.
  EXPECT_EQ(error_text(run("webview_eval_with_result",
                           Json{{"label", "web"},
                                {"js", "var t = Date.now(); while (Date.now() - t < 1500) {} 1"},
                                {"timeoutMs", 300}})),
            "webview eval timed out after 300ms");
  // The page may still be inside the 1500 ms loop of the check above, and this script then runs
  // after it. The error takes the branch of eval_finished that passes a script's own message on.
  EXPECT_NE(error_text(run("webview_eval_with_result", Json{{"label", "web"}, {"js", "null.x"}})).find("TypeError"),
            std::string::npos)
      << "a script that throws answers the page's error";
}

// A page that cannot be loaded is told to the page beside the view in words,
// instead of leaving the view blank.
TEST_F(ChildViewsInSession, APageThatCannotBeLoadedIsToldInWords) {
  // Must live as long as the test uses the address, which is built from its port.
  const paperloom_testing::RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(refused.port()) + "/";
  ASSERT_TRUE(run("webview_create", Json{{"opts", {{"label", "web"}, {"url", closed}, {"x", 0}, {"y", 0},
                                                   {"width", 300}, {"height", 200}}}}));
  // The address appears with its port, while the server is named without it, as host_of takes only
  // the host. The lambda lists the recorded events and runs only when the expectation fails.
  EXPECT_TRUE(saw("webview:load-failed:web",
                  Json{{"url", closed},
                       {"message", "Nothing answers at " + closed + ": the server at 127.0.0.1 refused the connection."}}))
      << [&] {
           std::string all;
           for (const auto& e : host.emitted_events()) all += e.event + " " + e.payload.dump() + "\n";
           return all;
         }();
  // A page that loads after it is no failure.
  host.emitted.clear();
  const std::string a = server.base_url() + "/a";
  ASSERT_TRUE(run("webview_navigate", Json{{"label", "web"}, {"url", a}}));
  ASSERT_TRUE(saw("webview:navigated:web", Json(a)));
  // Looks for the absence of a failure only after the page was reported as loaded; checked
  // earlier, it would pass before the load had a chance to fail.
  for (const auto& e : host.emitted_events()) EXPECT_NE(e.event, "webview:load-failed:web") << e.payload.dump();
}

// Calls load_failure_text directly with made-up errors, so it needs no window, no fixture and no
// network. A case without text stands for a load ended on purpose.
TEST(ChildViewLoadFailures, EachFailureIsSaidInWordsAndAGoingElsewhereIsNone) {
  struct Case {
    GQuark domain;
    int code;
    std::optional<std::string> text;
  };
  const std::string url = "https://papers.example.org/x";
  const Case cases[] = {
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND,
       "No computer is known by the name papers.example.org: check the address and this computer's connection."},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED,
       "Nothing answers at " + url + ": the server at papers.example.org refused the connection."},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the server at papers.example.org did not answer in time. Try again later."},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE,
       "This computer has no connection to the server at papers.example.org: check its network connection."},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, "Addresses like " + url + " can't be opened here."},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, std::nullopt},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, std::nullopt},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, std::nullopt},
  };
  for (const auto& c : cases) {
    // None of the expected texts contains these words, so an error that slipped through to the
    // general sentence, which quotes the engine, would fail the comparison.
    GError* error = g_error_new_literal(c.domain, c.code, "engine words");
    EXPECT_EQ(load_failure_text(url, error), c.text) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
}

TEST_F(ChildViewsInSession, NewWindowsBecomeRequestsAndAPressMakesTheViewActive) {
  const std::string a = server.base_url() + "/a";
  ASSERT_TRUE(run("webview_create", Json{{"opts", {{"label", "web"}, {"url", a}, {"x", 0}, {"y", 0},
                                                   {"width", 400}, {"height", 300}}}}));
  // Waits for the page, since the scripts below use its link and the listeners of the widget
  // script.
  ASSERT_TRUE(title_is("Page A"));

  (void)eval("window.open('" + server.base_url() + "/popup', '_blank'); 0");
  // The page's window.open passes the "create" signal, which opens no window and hands the address
  // on as a request.
  ASSERT_TRUE(saw("webview:open-request:web",
                  Json{{"url", server.base_url() + "/popup"}, {"disposition", "new-window"}}));
  (void)eval("document.getElementById('l').dispatchEvent(new MouseEvent('click', "
             "{bubbles: true, cancelable: true, ctrlKey: true})); 0");
  // Holding Ctrl makes the same link a request for a new tab. The event carries the resolved
  // address, though the link itself says only "/b".
  ASSERT_TRUE(saw("webview:open-request:web", Json{{"url", server.base_url() + "/b"}, {"disposition", "new-tab"}}));
  EXPECT_EQ(eval("location.pathname"), Json("/a")) << "a new-tab click does not navigate in place";

  // Shows that loading a view does not make it the active one, so the change seen below comes from
  // the press.
  EXPECT_EQ(webviews::active_webview_label(), std::nullopt);
  (void)eval("document.body.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); 0");
  // The press is reported from the page and takes effect only while the loop is served, hence the
  // wait instead of a direct check.
  ASSERT_TRUE(testing::serve_main_loop_until(
      [] { return webviews::active_webview_label() == std::optional<std::string>("web"); }));

  // Ctrl+F is forwarded to the application through a short-lived title.
  (void)eval("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', code: 'KeyF', ctrlKey: true})); 0");
  // The key travels as JSON inside a title. It is found even after the page has put its own title
  // back, because the event was recorded.
  ASSERT_TRUE(title_is("__pl_kbd_v1:{\"key\":\"f\",\"code\":\"KeyF\",\"ctrl\":true,\"meta\":false,\"shift\":false,"
                       "\"alt\":false,\"n\":1}"));
  // The page's own title must return, or the forwarded key would stay visible as the name of the
  // page.
  ASSERT_TRUE(testing::serve_main_loop_until([&] { return eval("document.title") == Json("Page A"); }));

  auto labels = run("webview_list_native_labels");
  EXPECT_EQ(*labels, Json::array({"web"}));
  ASSERT_TRUE(run("webview_destroy", Json{{"label", "web"}}));
  // No waiting is needed: the destroy signal has removed the entry by the time the command
  // returns.
  EXPECT_FALSE(views.exists("web"));
  EXPECT_EQ(*run("webview_list_native_labels"), Json::array());
  EXPECT_EQ(webviews::active_webview_label(), std::nullopt);
}

TEST_F(ChildViewsInSession, APendingImageReachesThePagesPasteHandler) {
  ASSERT_TRUE(run("webview_create", Json{{"opts", {{"label", "web"}, {"url", server.base_url() + "/paste"},
                                                   {"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}}}));
  ASSERT_TRUE(title_is("Paste here"));
  // Four by three pixels of four bytes each make 48 bytes, all set to the same value.
  std::vector<std::uint8_t> rgba(4 * 3 * 4, 180);
  const auto png = paperloom_core::pdf::detail::encode_png_rgba(rgba.data(), 4, 3);
  ASSERT_TRUE(run("clipboard_write_image_png", Json{{"bytes", Json(png)}}));
  ASSERT_TRUE(run("webview_paste_to_label", Json{{"label", "web"}}));
  // The page reports the file's size, so a match with the encoded length shows that no byte was
  // lost on the way.
  EXPECT_TRUE(title_is("pasted:image.png:image/png:" + std::to_string(png.size())));
  EXPECT_EQ(eval("document.activeElement && document.activeElement.id"), Json("box"))
      << "the composer took the focus before the paste";

  // Nothing pending: the engine's own Paste brings the clipboard's text.
  ASSERT_TRUE(run("clipboard_write_text", Json{{"text", "plain words"}}));
  // The image was used up by the first paste, so the same command now takes the other way, and the
  // page sees text and no file.
  ASSERT_TRUE(run("webview_paste_to_label", Json{{"label", "web"}}));
  EXPECT_TRUE(title_is("pasted-text:plain words"));
}

TEST_F(ChildViewsInSession, ViewsDieWithTheirWindow) {
  ASSERT_TRUE(run("webview_create", Json{{"opts", {{"label", "web"}, {"url", server.base_url() + "/a"},
                                                   {"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}}}));
  ASSERT_TRUE(views.exists("web"));
  // The parent window still stands here, so the refusal can only come from the label, which holds
  // a space.
  EXPECT_EQ(error_text(run("webview_create", Json{{"opts", {{"label", "bad label"}, {"url", server.base_url()},
                                                            {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}})),
            "webview label `bad label` may hold only letters, digits and the characters -, /, : and _");
  // Destroying the window destroys its overlay and the view in it. The view's destroy signal runs
  // within this call and removes the label, so the check below needs no loop.
  gtk_widget_destroy(window);
  // Cleared so that TearDown does not destroy the window again; the overlay is cleared for the
  // lookup in `views`, which would otherwise hand out a dead widget.
  window = nullptr;
  overlay = nullptr;
  EXPECT_FALSE(views.exists("web"));
  // The command runs after the label has gone, so with_view finds no entry and answers with the
  // text of not_found.
  EXPECT_EQ(error_text(run("webview_set_visible", Json{{"label", "web"}, {"visible", true}})),
            "webview 'web' not found");
  EXPECT_EQ(run("webview_get_url", Json{{"label", "web"}})->at("url"), Json(server.base_url() + "/a"))
      << "the last URL outlives the view";
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
