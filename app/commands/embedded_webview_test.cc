/*
 * Drives the child view commands by name against a fake shell, then compares three things: the
 * answer, what the fake recorded for each view (place, zooms, loads, scripts, pastes) and what the
 * registry remembers. The fake also plays the page's part, opening addresses, loading, changing
 * titles and answering scripts, so that the events sent to the app can be checked. Its list of
 * failing operations makes single shell calls fail, which shows what is kept after a failure. The
 * registry, the app zoom and the pending paste are shared by the whole process, so the fixture
 * resets them before and after each test.
 */
#include "app/commands/embedded_webview.h"
#include "app/app.h"
#include "app/zoom/zoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "app/commands/ai_paste.h"
#include "app/commands/command_test_util.h"
#include "app/zoom/zoom_level.h"
#include "app/shell/fake_host.h"
#include "app/webviews/zoom_views.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::embedded_webview {
namespace {

using testing::call;
using testing::error_text;

// The default place, 10, 20 and 300 by 200, is what the expected rectangles start from: at the
// scale 1.2 it becomes 12, 24 and 360 by 240.
Json create_opts(const std::string& label, const std::string& url = "https://example.org/",
                 std::optional<std::string> parent = std::nullopt) {
  Json o{{"label", label}, {"url", url}, {"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}};
  // Written only when given, so that the other tests exercise a missing key and not a null one.
  if (parent) o["parent"] = *parent;
  return Json{{"opts", o}};
}

// The destructor's body runs while the fake host is still alive, so the registry is emptied before
// the views it refers to go away.
struct ChildViews : ::testing::Test {
  ChildViews() {
    reset_registry_for_tests();
    zoom::store_zoom_level(0);
    // Two windows, so tests can tell the caller's views from another window's. A parent must be
    // one of the windows added here.
    host.add("main");
    host.add("main-2");
    ctx.events = paperloom_core::events::null_sink();
    ctx.host = &host;
    (void)ai_paste::take_pending_paste();
  }
  ~ChildViews() override {
    reset_registry_for_tests();
    zoom::store_zoom_level(0);
    (void)ai_paste::take_pending_paste();
  }
  Result<Json> run(std::string_view name, const Json& args = Json::object()) { return call(ctx, name, args); }
  // Reads the address the registry holds. An empty string means the label is unknown to it; the
  // marker text shows that the command itself failed.
  std::string url_of(const std::string& label) {
    auto r = run("webview_get_url", Json{{"label", label}});
    return r ? (*r)["url"].get<std::string>() : "<failed>";
  }
  std::vector<shell::FakeHost::Emitted> events_named(const std::string& prefix) {
    std::vector<shell::FakeHost::Emitted> out;
    for (auto& e : host.emitted_events()) {
      if (e.event.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  shell::FakeHost host;
  CommandContext ctx;
};

// Reserved are "main", "quick-entry" and "main-" followed by digits alone. The check is exact
// about case and goes by the label's form: "main-7" is refused although no such window exists
// here.
TEST_F(ChildViews, TheAppsOwnWindowLabelsAreReservedAndNothingElse) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"main", true}, {"quick-entry", true}, {"main-7", true}, {"main-10", true},
      {"main-", false}, {"main-7b", false}, {"Main", false}, {"mainx", false}, {"web:1", false},
  };
  for (const auto& [label, reserved] : cases) {
    auto r = run("webview_create", create_opts(label));
    if (reserved) {
      EXPECT_EQ(error_text(r), "'" + label + "' is reserved for the app's own windows") << label;
    } else {
      EXPECT_TRUE(r) << label << ": " << error_text(r);
    }
  }
}

// The caller is "main-2", so the first view lands there by default and the second goes to "main"
// because its parent names it.
TEST_F(ChildViews, CreateAttachesToTheCallersWindowOrTheNamedParentAndLeavesNothingOnFailure) {
  ctx.window_label = "main-2";
  ASSERT_TRUE(run("webview_create", create_opts("web-a")));
  EXPECT_EQ(host.children.view("web-a")->spec.parent_window, "main-2");
  ASSERT_TRUE(run("webview_create", create_opts("web-b", "https://example.org/", "main")));
  EXPECT_EQ(host.children.view("web-b")->spec.parent_window, "main");
  EXPECT_FALSE(host.children.view("web-a")->spec.init_script.empty()) << "every child page runs the widget script";

  struct Bad {
    Json args;
    std::string error;
  };
  const std::vector<Bad> failing = {
      {create_opts("web-c", "https://example.org/", "nowhere"), "parent window 'nowhere' not found"},
      {create_opts("web-c", "no scheme here"), "relative URL without a base"},
      {create_opts("web-c", "https://"), "empty host"},
  };
  for (const auto& b : failing) {
    EXPECT_EQ(error_text(run("webview_create", b.args)), b.error);
    // Creation can fail on the parent or on the address. Either way the label must be in neither
    // the registry nor the shell, or a later call would find a view that does not exist.
    EXPECT_EQ(url_of("web-c"), "") << b.error;
    EXPECT_FALSE(host.children.exists("web-c"));
  }
  // The shell refuses a label it cannot carry; the registry forgets it again.
  EXPECT_FALSE(run("webview_create", create_opts("web d")));
  EXPECT_FALSE(run("webview_create", create_opts("web.d")));
  EXPECT_EQ(url_of("web d"), "");

  // Creating takes schemes that webview_navigate refuses, such as file. The label is reused, so
  // each round also replaces the view of the round before.
  for (const char* url : {"file:///tmp/x.html", "about:blank", "data:text/html,<p>hi</p>"}) {
    EXPECT_TRUE(run("webview_create", create_opts("any-scheme", url))) << url;
    EXPECT_EQ(url_of("any-scheme"), url);
  }
}

// The rectangle given is kept in CSS pixels and multiplied by the app scale whenever the view is
// placed, so a zoom change can be applied again without rounding upon rounding.
TEST_F(ChildViews, ViewsArePlacedAtTheirCssRectTimesTheAppZoomAndReplacedWhenItChanges) {
  zoom::store_zoom_level(1);  // scale 1.2
  ASSERT_TRUE(run("webview_create", create_opts("web")));
  auto v = host.children.view("web");
  EXPECT_EQ(v->rect, (shell::ChildViewRect{12, 24, 360, 240}));
  ASSERT_EQ(v->zooms.size(), 1u);
  EXPECT_DOUBLE_EQ(v->zooms[0], 1.2) << "without a level of its own the page takes the app scale";

  ASSERT_TRUE(run("webview_set_bounds",
                  Json{{"opts", {{"label", "web"}, {"x", 0}, {"y", 5}, {"width", 100}, {"height", 50}}}}));
  // 5 times 1.2 is 6, and 100 by 50 becomes 120 by 60.
  EXPECT_EQ(host.children.view("web")->rect, (shell::ChildViewRect{0, 6, 120, 60}));

  ctx.window_label = "main-2";
  ASSERT_TRUE(run("webview_create", create_opts("other")));
  // Storing a level moves nothing by itself; the call on the next line places the views again. The
  // view in "main-2" therefore keeps the rectangle it got at 1.2.
  zoom::store_zoom_level(0);
  EXPECT_EQ(reapply_all_bounds(&host, "main"), 1) << "only the views of that window move";
  EXPECT_EQ(host.children.view("web")->rect, (shell::ChildViewRect{0, 5, 100, 50}));
  EXPECT_EQ(host.children.view("other")->rect, (shell::ChildViewRect{12, 24, 360, 240}));
  EXPECT_EQ(host.children.view("web")->zooms.size(), 1u) << "a change of the app zoom leaves the page zoom";

  EXPECT_EQ(error_text(run("webview_set_bounds", Json{{"opts", {{"label", "gone"}, {"x", 0}, {"y", 0},
                                                                  {"width", 1}, {"height", 1}}}})),
            "webview 'gone' not found");
}

// A view the shell cannot move still takes its new size, and each failure is logged.
TEST_F(ChildViews, AfterAZoomAViewThatCannotMoveIsStillResizedAndBothFailuresAreLogged) {
  ASSERT_TRUE(run("webview_create", create_opts("web")));
  // One round: the shell operations that fail, then the rectangle, warnings and count of placed
  // views expected after the zoom. A view counts as placed only when both moving and resizing
  // worked, so one failure makes the count 0.
  struct Case {
    std::set<std::string> failing;
    shell::ChildViewRect rect;
    std::vector<std::string> warnings;
    int placed;
  };
  const std::string move_failed = "zoom reapply: set_position failed for 'web': move failed in the shell";
  const std::string size_failed = "zoom reapply: set_size failed for 'web': resize failed in the shell";
  const std::vector<Case> cases = {
      {{"move"}, {10, 20, 360, 240}, {move_failed}, 0},
      {{"resize"}, {12, 24, 300, 200}, {size_failed}, 0},
      {{"move", "resize"}, {10, 20, 300, 200}, {move_failed, size_failed}, 0},
      {{}, {12, 24, 360, 240}, {}, 1},
  };
  // Each round first returns the view to scale 1 with nothing failing, since the round before may
  // have left it half moved. With only "move" failing, x and y stay at 10 and 20 while the size
  // still grows to 360 by 240.
  for (const auto& c : cases) {
    host.children.failing.clear();
    zoom::store_zoom_level(0);
    ASSERT_EQ(reapply_all_bounds(&host, "main"), 1);
    ASSERT_EQ(host.children.view("web")->rect, (shell::ChildViewRect{10, 20, 300, 200}));
    host.children.failing = c.failing;
    zoom::store_zoom_level(1);  // scale 1.2
    // Capturing starts after the return to scale 1, so only this round's warnings are compared.
    paperloom_testing::LogCapture log;
    EXPECT_EQ(reapply_all_bounds(&host, "main"), c.placed);
    EXPECT_EQ(host.children.view("web")->rect, c.rect);
    std::vector<std::string> warnings;
    for (const auto& r : log.records()) {
      if (r.level == paperloom_core::log::Level::Warn) warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The zoom commands' view of the registry: the menu's content zoom goes to the
// active child view, and a change of the app zoom re-places every child view.
TEST_F(ChildViews, TheZoomCommandsReachTheViewsThroughTheRegistry) {
  // The zoom code reaches the views through this plugged-in adapter, which holds the fixture's
  // host; it is taken out again at the end because the host dies with the test.
  zoom::set_child_webviews(zoom_views(&host));
  AppHandle app{&host, nullptr, nullptr, {}};
  ASSERT_TRUE(run("webview_create", create_opts("web")));
  ctx.window_label = "main-2";
  ASSERT_TRUE(run("webview_create", create_opts("other")));
  set_active_webview_label("web");

  // With an active child view the menu changes that page's level and not the app's. The exact step
  // is left open; the test asks only for more than 0.
  zoom::handle_menu_event(app, "zoom.in");
  EXPECT_GT(webview_zoom_level("web").value_or(0), 0) << "the active view zoomed";
  EXPECT_FALSE(webview_zoom_level("other")) << "the other kept the app's";

  ASSERT_TRUE(zoom::apply_zoom_level(app, 1));
  // "web" now has a page level of its own, yet its rectangle follows the app zoom alone, just like
  // the one in the other window.
  EXPECT_EQ(host.children.view("web")->rect, (shell::ChildViewRect{12, 24, 360, 240}));
  EXPECT_EQ(host.children.view("other")->rect, (shell::ChildViewRect{12, 24, 360, 240}));
  zoom::set_child_webviews(nullptr);
}

// A second create under a known label destroys the old view and makes a new one. The label must be
// listed once, with the second address.
TEST_F(ChildViews, CreatingALabelAgainReplacesTheStaleView) {
  ASSERT_TRUE(run("webview_create", create_opts("web", "https://one.example/")));
  ASSERT_TRUE(run("webview_create", create_opts("web", "https://two.example/")));
  auto labels = run("webview_list_native_labels");
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, Json::array({"web"}));
  EXPECT_EQ(host.children.view("web")->spec.url, "https://two.example/");
  EXPECT_NE(std::find(host.children.calls.begin(), host.children.calls.end(), "destroy web"),
            host.children.calls.end());
}

// A level set for a label belongs to the label and not to the view, so it outlives the view and is
// used again when the label returns.
TEST_F(ChildViews, PerViewZoomIsClampedKeptAcrossDestroyAndWinsOverTheAppZoom) {
  ASSERT_TRUE(run("webview_create", create_opts("web")));
  // Asked and applied: levels beyond 3 either way are clamped. The last round leaves 2, which the
  // checks after the loop rely on.
  const std::vector<std::pair<double, double>> levels = {{5, 3}, {-10, -3}, {1, 1}, {2, 2}};
  for (const auto& [asked, applied] : levels) {
    auto r = run("webview_zoom_set", Json{{"label", "web"}, {"level", asked}});
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->get<double>(), applied);
    EXPECT_NEAR(host.children.view("web")->zooms.back(), std::pow(1.2, applied), 1e-12);
  }
  ASSERT_TRUE(run("webview_destroy", Json{{"label", "web"}}));
  EXPECT_DOUBLE_EQ(run("webview_zoom_get", Json{{"label", "web"}})->get<double>(), 2);
  zoom::store_zoom_level(-1);
  ASSERT_TRUE(run("webview_create", create_opts("web")));
  // 1.2 squared is 1.44, from the kept level 2. The app level of -1 would have given about 0.83.
  EXPECT_NEAR(host.children.view("web")->zooms.back(), 1.44, 1e-12);

  EXPECT_EQ(error_text(run("webview_zoom_set", Json{{"label", "missing"}, {"level", 1}})),
            "webview 'missing' not found");
  EXPECT_DOUBLE_EQ(run("webview_zoom_get", Json{{"label", "missing"}})->get<double>(), 0);
  host.children.failing.insert("zoom");
  // The shell refuses the zoom, so the stored level stays at 2 and keeps matching what the page
  // shows.
  EXPECT_FALSE(run("webview_zoom_set", Json{{"label", "web"}, {"level", -1}}));
  EXPECT_EQ(webview_zoom_level("web"), 2.0) << "a failed zoom stores nothing";
  EXPECT_TRUE(run("webview_create", create_opts("web2"))) << "a failed zoom sync only logs";
}

// Destroying an unknown label succeeds, so a caller may repeat it or call it without checking
// first.
TEST_F(ChildViews, DestroyForgetsTheViewAndTheActiveLabelButNotItsZoom) {
  EXPECT_TRUE(run("webview_destroy", Json{{"label", "never"}}));
  ASSERT_TRUE(run("webview_create", create_opts("web")));
  // A page reports that it is in use by opening this address, which makes its view the active one.
  host.children.page_opens("web", "pl://activate");
  EXPECT_EQ(active_webview_label(), "web");
  ASSERT_TRUE(run("webview_destroy", Json{{"label", "web"}}));
  EXPECT_EQ(active_webview_label(), std::nullopt);
  EXPECT_FALSE(host.children.exists("web"));
  EXPECT_EQ(url_of("web"), "");

  ASSERT_TRUE(run("webview_create", create_opts("web")));
  // When the shell cannot close the view, the registry keeps it, so its address is still known and
  // the close can be tried again.
  host.children.failing.insert("destroy");
  EXPECT_EQ(error_text(run("webview_destroy", Json{{"label", "web"}})), "destroy failed in the shell");
  EXPECT_EQ(url_of("web"), "https://example.org/") << "a failed close leaves the registry";

  ASSERT_TRUE(run("webview_set_active", Json{{"label", "nobody"}}));
  EXPECT_EQ(active_webview_label(), "nobody") << "the active label names no view on purpose";
  ASSERT_TRUE(run("webview_set_active", Json{{"label", nullptr}}));
  EXPECT_EQ(active_webview_label(), std::nullopt);
}

TEST_F(ChildViews, WhatThePageDoesBecomesEvents) {
  ASSERT_TRUE(run("webview_create", create_opts("web")));
  struct Case {
    std::string requested;
    std::string event;  // empty: nothing is sent
    Json payload;
  };
  const std::vector<Case> cases = {
      {"https://example.org/popup", "webview:open-request:web",
       Json{{"url", "https://example.org/popup"}, {"disposition", "new-window"}}},
      {"pl://open?d=tab&u=about%3Ablank", "", nullptr},
      {"pl://open?d=tab&u=pl%3A%2F%2Fnav", "", nullptr},
      {"pl://open?d=tab&u=https%3A%2F%2Fx.org%2Fa%20b%3Fq%3D1", "webview:open-request:web",
       Json{{"url", "https://x.org/a b?q=1"}, {"disposition", "new-tab"}}},
      {"pl://nav", "", nullptr},
      {"pl://nav?u=about%3Ablank", "", nullptr},
      {"pl://nav?x=1&u=https%3A%2F%2Fx.org%2F%23top&u=second", "webview:navigated:web", Json("https://x.org/#top")},
      {"pl://elsewhere?u=1", "webview:open-request:web",
       Json{{"url", "pl://elsewhere?u=1"}, {"disposition", "new-window"}}},
  };
  for (const auto& c : cases) {
    // The log grows with each round, so it is emptied to leave just this round's events.
    host.emitted.clear();
    host.children.page_opens("web", c.requested);
    auto sent = events_named("webview:");
    if (c.event.empty()) {
      EXPECT_TRUE(sent.empty()) << c.requested;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.requested;
    EXPECT_EQ(sent[0].event, c.event) << c.requested;
    EXPECT_EQ(sent[0].payload, c.payload) << c.requested;
  }
  EXPECT_EQ(url_of("web"), "https://x.org/#top") << "a reported navigation is the view's URL";

  host.emitted.clear();
  // A blank page is no navigation worth reporting: no event is sent.
  host.children.page_loaded("web", "about:blank");
  EXPECT_TRUE(events_named("webview:").empty());
  host.children.page_loaded("web", "https://example.org/next");
  host.pastes.clear();
  host.children.page_title("web", "Next page");
  EXPECT_TRUE(host.pastes.empty()) << "a page's own title leaves the keyboard where it is";
  host.emitted.clear();
  // The same address loaded a second time is still reported, which gives the first of the two
  // events below.
  host.children.page_loaded("web", "https://example.org/next");
  host.children.page_title("web", "__pl_kbd_v1:{\"key\":\"f\"}");
  // The forwarded shortcut is the window's: its own view takes the keys, not pasting.
  EXPECT_EQ(host.pastes, (std::vector<std::pair<std::string, bool>>{{"main", false}}));
  auto sent = events_named("webview:");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, "webview:navigated:web");
  EXPECT_EQ(sent[0].payload, Json("https://example.org/next"));
  EXPECT_EQ(sent[1].event, "webview:title:web");
  EXPECT_EQ(sent[1].payload, Json("__pl_kbd_v1:{\"key\":\"f\"}")) << "titles pass unfiltered";
  EXPECT_EQ(url_of("web"), "https://example.org/next");
}

// The second view belongs to "main-2" by its named parent, although "main" created it. Listing
// goes by that parent and not by the creator.
TEST_F(ChildViews, ListedAreOnlyTheCallingWindowsViews) {
  EXPECT_EQ(*run("webview_list_native_labels"), Json::array());
  ASSERT_TRUE(run("webview_create", create_opts("a")));
  ASSERT_TRUE(run("webview_create", create_opts("b", "https://example.org/", "main-2")));
  EXPECT_EQ(*run("webview_list_native_labels"), Json::array({"a"}));
  ctx.window_label = "main-2";
  EXPECT_EQ(*run("webview_list_native_labels"), Json::array({"b"}));
}

// Navigating allows http, https and blob, whatever the case of the scheme, and hands the address
// to the view as it was written.
TEST_F(ChildViews, NavigationTakesOnlyWebSchemesAndKeepsTheUrlEvenWithoutAView) {
  ASSERT_TRUE(run("webview_create", create_opts("web")));
  for (const char* ok : {"HTTPS://Example.org/a", "http://example.org/", "blob:https://example.org/uuid"}) {
    EXPECT_TRUE(run("webview_navigate", Json{{"label", "web"}, {"url", ok}})) << ok;
    EXPECT_EQ(host.children.view("web")->loads.back(), ok);
  }
  EXPECT_EQ(error_text(run("webview_navigate", Json{{"label", "web"}, {"url", "file:///etc/passwd"}})),
            "refusing to navigate embedded webview to scheme: file");
  EXPECT_EQ(error_text(run("webview_navigate", Json{{"label", "web"}, {"url", "javascript:alert(1)"}})),
            "refusing to navigate embedded webview to scheme: javascript");
  EXPECT_EQ(error_text(run("webview_navigate", Json{{"label", "gone"}, {"url", "https://x.org/"}})),
            "webview 'gone' not found");
  // The call above failed for want of a view, yet its address is remembered under the label. A
  // label never used stays empty.
  EXPECT_EQ(url_of("gone"), "https://x.org/");
  EXPECT_EQ(url_of("never-seen"), "");

  const std::vector<std::pair<const char*, const char*>> history = {
      {"webview_back", "history.back()"}, {"webview_forward", "history.forward()"}, {"webview_reload", "location.reload()"}};
  for (const auto& [command, script] : history) {
    ASSERT_TRUE(run(command, Json{{"label", "web"}})) << command;
    EXPECT_EQ(host.children.view("web")->scripts.back(), script);
    EXPECT_EQ(error_text(run(command, Json{{"label", "gone"}})), "webview 'gone' not found");
  }
  // "main" exists as a window, so a lookup among windows would find it; the command must still
  // refuse.
  EXPECT_FALSE(run("webview_navigate", Json{{"label", "main"}, {"url", "https://x.org/"}}))
      << "the app's own windows are not driven as child views";
}

TEST_F(ChildViews, EvaluationAnswersTheValueTimesOutOrReportsALostCallback) {
  ASSERT_TRUE(run("webview_create", create_opts("web")));
  // The fake page's answers. Returning nothing leaves the callback unanswered in the fake's list
  // of held ones, so the caller runs into its deadline.
  host.children.on_eval = [](const std::string&, const std::string& js) -> std::optional<Result<std::string>> {
    if (js == "1+1") return Result<std::string>("2");
    if (js == "'a'") return Result<std::string>("\"a\"");
    if (js == "throw 1") return Result<std::string>(std::unexpected(Error::msg("the page threw")));
    return std::nullopt;  // never answers
  };
  EXPECT_EQ(*run("webview_eval_with_result", Json{{"label", "web"}, {"js", "1+1"}}), Json("2"));
  // A null deadline counts as none given, so the default applies.
  EXPECT_EQ(*run("webview_eval_with_result", Json{{"label", "web"}, {"js", "'a'"}, {"timeoutMs", nullptr}}),
            Json("\"a\""));
  EXPECT_EQ(*run("webview_eval_with_result", Json{{"label", "web"}, {"js", "1+1"}, {"timeoutMs", 0}}), Json("2"))
      << "an answer already there beats a zero deadline";
  EXPECT_EQ(error_text(run("webview_eval_with_result", Json{{"label", "web"}, {"js", "throw 1"}})), "the page threw");
  EXPECT_EQ(error_text(run("webview_eval_with_result", Json{{"label", "web"}, {"js", "wait"}, {"timeoutMs", 0}})),
            "webview eval timed out after 0ms");
  EXPECT_EQ(error_text(run("webview_eval_with_result", Json{{"label", "web"}, {"js", "wait"}, {"timeoutMs", 30}})),
            "webview eval timed out after 30ms");
  // The first held callback is from the call with deadline 0, whose caller has long had its error.
  // Answering it now must neither crash nor reach another call.
  host.children.held_evals.front()(Result<std::string>("late"));  // a late answer goes nowhere
  EXPECT_EQ(error_text(run("webview_eval_with_result", Json{{"label", "gone"}, {"js", "1"}})), "webview 'gone' not found");

  // A callback that the shell lets go unanswered (a view torn down under its
  // script) fails the call at once instead of waiting out the deadline.
  host.children.drop_evals = true;
  // The deadline is ten seconds and the limit five, so the check fails if the command waits for
  // the deadline instead of noticing the lost callback.
  const auto started = std::chrono::steady_clock::now();
  auto r = run("webview_eval_with_result", Json{{"label", "web"}, {"js", "x"}, {"timeoutMs", 10000}});
  EXPECT_EQ(error_text(r), "eval callback dropped before result");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The composer's focus script runs first, then the paste, so the text lands in the composer. The
// answer is the label pasted into, or null when no view is active.
TEST_F(ChildViews, PastesGoToTheActiveOrNamedViewAfterItsComposerHasTheFocus) {
  ASSERT_TRUE(run("webview_create", create_opts("chat")));
  EXPECT_EQ(*run("webview_paste_to_active"), Json(nullptr)) << "no active view: nothing happens";

  host.children.page_opens("chat", "pl://activate");
  EXPECT_EQ(*run("webview_paste_to_active"), Json("chat"));
  auto v = host.children.view("chat");
  ASSERT_EQ(v->scripts.size(), 1u);
  EXPECT_EQ(v->scripts[0], ai_paste::focus_composer_script());
  // The fixture cleared the pending paste, so this takes the path with nothing waiting.
  EXPECT_EQ(v->pastes, std::vector<bool>{true}) << "nothing pending: the engine's own Paste";

  // "main" is a window and no child view, so script and paste are recorded on the host and not on
  // a view.
  ASSERT_TRUE(run("webview_paste_to_label", Json{{"label", "main"}}));
  ASSERT_EQ(host.pastes.size(), 1u) << "a main window's label pastes into its page";
  EXPECT_EQ(host.scripts.at(0).second, ai_paste::focus_composer_script());
  EXPECT_EQ(error_text(run("webview_paste_to_label", Json{{"label", "nobody"}})), "webview 'nobody' not found");

  host.children.failing.insert("script");
  EXPECT_TRUE(run("webview_paste_to_label", Json{{"label", "chat"}})) << "a refused composer script only logs";
  // The first paste came from webview_paste_to_active above. The second shows that pasting goes on
  // although the focus script was refused.
  EXPECT_EQ(host.children.view("chat")->pastes.size(), 2u);
}

}  // namespace
}  // namespace paperloom_lib::commands::embedded_webview
