// Answers of slow commands on the real GTK shell over a virtual display. A
// page's message arrives as a value of a JavaScript context that WebKit shares
// between messages and releases by itself a moment later; the answer comes
// from another thread long after. The message's context must go when WebKit
// lets it go, on the main thread, and WebKit's next one must serve the next
// message, while citations render on the engine's own thread all the while.
// Each answer is as large as the list of a library of ten thousand papers and
// reaches the page whole.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/gtk/one_page_assets.h"
#include "app/shell/gtk/main_loop_test_util.h"
#include "core/citations/render.h"
#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"

namespace paperloom_lib::shell::gtk {
namespace {

constexpr const char* kBridgeScheme = "paperloom-answers-test";
constexpr int kRounds = 3;
constexpr int kRows = 10000;

std::string row_title(int round, int row) {
  return "Round " + std::to_string(round) + " paper " + std::to_string(row) + " \u00e9t\u00e9 \u2028 \"quoted\"";
}

// The answer of a list command over a library of kRows papers (a few MB).
Json library_list(int round) {
  Json rows = Json::array();
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(Json{{"id", "2401." + std::to_string(10000 + i)},
                        {"title", row_title(round, i)},
                        {"authors", Json::array({"Ada Lovelace", "Alan Turing"})},
                        {"abstract", std::string(200, static_cast<char>('a' + i % 26))}});
  }
  return Json{{"round", round}, {"rows", std::move(rows)}};
}

// Asks "slow" for round 1; each answer is reported back with "got" and asks
// for the next round.
constexpr const char* kBridgePage = R"(<!doctype html><html><body><script>
function call(id, cmd, args) {
  document.dispatchEvent(new CustomEvent("pl:bridge-call", {detail: JSON.stringify({id: id, cmd: cmd, args: args})}));
}
document.addEventListener("pl:bridge-reply", function (e) {
  var r = JSON.parse(e.detail);
  if (r.id >= 100) return;
  var v = r.value === undefined ? null : r.value;
  var rows = v && Array.isArray(v.rows) ? v.rows : [];
  call(100 + r.id, "got", {round: r.id, ok: r.ok, value: v && v.round, rows: rows.length,
                           last: rows.length ? rows[rows.length - 1].title : null});
  call(r.id + 1, "slow", {round: r.id + 1});
});
window.addEventListener("load", function () { call(1, "slow", {round: 1}); });
</script></body></html>)";

// The contexts of the messages, watched from the first moment a message is
// emitted (before any handler sees it) until they are finalized.
struct Watch {
  std::mutex mu;
  std::set<JSCContext*> live;
  int messages = 0;
  int finalized = 0;
  int finalized_off_main = 0;
  JSCContext* last_message_context = nullptr;
  // The references on that context when it was emitted, and when the command saw it.
  guint refs_at_emission = 0;
  guint refs_at_command = 0;
  std::thread::id main_thread = std::this_thread::get_id();
};
Watch* g_watch = nullptr;

void on_context_finalized(gpointer, GObject* gone) {
  if (!g_watch) return;  // a context WebKit lets go after the test
  std::lock_guard lock(g_watch->mu);
  g_watch->live.erase(reinterpret_cast<JSCContext*>(gone));
  ++g_watch->finalized;
  if (std::this_thread::get_id() != g_watch->main_thread) ++g_watch->finalized_off_main;
  if (g_watch->last_message_context == reinterpret_cast<JSCContext*>(gone)) g_watch->last_message_context = nullptr;
}

gboolean on_message_emitted(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  if (!g_watch || n < 2 || !G_VALUE_HOLDS(&params[1], WEBKIT_TYPE_JAVASCRIPT_RESULT)) return TRUE;
  auto* result = static_cast<WebKitJavascriptResult*>(g_value_get_boxed(&params[1]));
  JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
  JSCContext* js = value ? jsc_value_get_context(value) : nullptr;
  if (!js) return TRUE;
  std::lock_guard lock(g_watch->mu);
  g_watch->last_message_context = js;
  ++g_watch->messages;
  g_watch->refs_at_emission = G_OBJECT(js)->ref_count;
  if (g_watch->live.insert(js).second) g_object_weak_ref(G_OBJECT(js), on_context_finalized, nullptr);
  return TRUE;
}

bool context_of_last_message_alive() {
  std::lock_guard lock(g_watch->mu);
  return g_watch->last_message_context != nullptr;
}

TEST(BridgeAnswersInDesktop, ASlowAnswerLeavesTheMessagesContextToWebKitWhileCitationsRender) {
  PL_REQUIRE_DESKTOP_SESSION();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  paperloom_testing::TempDir dir;
  OnePageAssets assets(kBridgePage);
  Watch watch;
  g_watch = &watch;

  std::mutex mu;
  std::vector<IncomingCall> pending;  // "slow" calls not yet answered
  std::vector<Json> got;    // what the page received

  Options options;
  options.app_id = "com.paperloom.AnswersTest.p" + std::to_string(::getpid());
  options.scheme = kBridgeScheme;
  options.assets = assets.table();
  options.data_dir = dir / "data";
  options.cache_dir = dir / "cache";
  options.window_state_file = dir / "window-state.json";
  options.store_dir = dir / "store";
  options.navigation_allowed = [](const std::string& url) { return has_scheme(url, kBridgeScheme); };

  Hooks hooks;
  hooks.command = [&](IncomingCall call) -> bool {
    {
      std::lock_guard lock(g_watch->mu);
      if (g_watch->last_message_context) g_watch->refs_at_command = G_OBJECT(g_watch->last_message_context)->ref_count;
    }
    std::lock_guard lock(mu);
    if (call.command == "slow") {
      pending.push_back(std::move(call));
      return true;
    }
    if (call.command == "got") {
      got.push_back(*call.args);
      call.answer(true, Json(nullptr));
      return true;
    }
    return false;
  };

  // Citations render on the engine's worker thread throughout.
  std::atomic<bool> stop_renders{false};
  std::atomic<int> renders{0};
  std::atomic<int> bad_renders{0};
  std::vector<std::thread> renderers;
  const auto start_renders = [&] {
    for (int t = 0; t < 2; ++t) {
      renderers.emplace_back([&] {
        namespace render = paperloom_core::citations::render;
        using render::Json;
        const Json work{{"id", "w1"},
                        {"type", "article-journal"},
                        {"title", "A study of things"},
                        {"author", Json::array({Json{{"family", "Lovelace"}, {"given", "Ada"}}})},
                        {"issued", Json{{"date-parts", Json::array({Json::array({2020})})}}}};
        while (!stop_renders.load()) {
          auto out = render::render(render::StyleRef{render::StyleRef::Kind::Id, "apa"}, std::nullopt,
                                    {render::Cluster{"c1", {{"w1"}}, std::nullopt}}, {work});
          if (!out || out->citations.size() != 1 || out->citations[0].text != "(Lovelace, 2020)") ++bad_renders;
          ++renders;
        }
      });
    }
  };

  std::unique_ptr<GtkShell> shell;
  bool scenario_done = false;
  std::vector<std::thread> answerers;
  const auto scenario = [&] {
    struct Done {
      bool& flag;
      GtkShell& shell;
      ~Done() {
        flag = true;
        shell.request_exit(0);
      }
    } done{scenario_done, *shell};
    watch.main_thread = std::this_thread::get_id();
    // The signal exists once its class is loaded.
    gpointer klass = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
    const guint signal_id = g_signal_lookup("script-message-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    g_type_class_unref(klass);
    ASSERT_NE(signal_id, 0u);
    const gulong hook = g_signal_add_emission_hook(signal_id, 0, on_message_emitted, nullptr, nullptr);

    WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    ASSERT_TRUE(shell->build_window(config, BuildOptions{}));
    start_renders();

    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(testing::serve_main_loop_until([&] {
        std::lock_guard lock(mu);
        return !pending.empty();
      })) << "the page's call did not arrive";
      {
        std::lock_guard lock(g_watch->mu);
        ASSERT_GE(g_watch->messages, 2 * round - 1) << "the message's context was not seen";
        EXPECT_EQ(g_watch->refs_at_command, g_watch->refs_at_emission)
            << "the bridge took a reference on the message's context";
      }
      // The command is still running: WebKit lets the message's context go by
      // itself, on the main thread, and nothing of the bridge keeps it.
      EXPECT_TRUE(testing::serve_main_loop_until([] { return !context_of_last_message_alive(); },
                                                 std::chrono::seconds(30)))
          << "the message's context is still held while its command runs";
      IncomingCall call;
      {
        std::lock_guard lock(mu);
        call = std::move(pending.front());
        pending.erase(pending.begin());
      }
      const int r = call.args->value("round", 0);
      EXPECT_EQ(r, round);
      // Each answer is as large as a whole library's list.
      answerers.emplace_back([call = std::move(call), r] { call.answer(true, library_list(r)); });
      ASSERT_TRUE(testing::serve_main_loop_until([&] {
        std::lock_guard lock(mu);
        return static_cast<int>(got.size()) >= round;
      })) << "the late answer did not reach the page";
      std::lock_guard lock(mu);
      EXPECT_EQ(got.back().value("round", 0), round);
      EXPECT_EQ(got.back().value("ok", false), true);
      EXPECT_EQ(got.back()["value"], Json(round));
      EXPECT_EQ(got.back().value("rows", 0), kRows);
      EXPECT_EQ(got.back().value("last", std::string()), row_title(round, kRows - 1));
    }
    g_signal_remove_emission_hook(signal_id, hook);
  };
  hooks.setup = [&]() -> Status {
    testing::post_to_main_loop(scenario);
    return {};
  };

  shell = create_shell(std::move(options), std::move(hooks));
  const int status = shell->run({"paperloom-answers-test"});
  stop_renders = true;
  for (auto& t : renderers) t.join();
  for (auto& t : answerers) t.join();
  EXPECT_TRUE(scenario_done);
  EXPECT_EQ(status, 0);
  EXPECT_GT(renders.load(), 0);
  EXPECT_EQ(bad_renders.load(), 0);
  std::lock_guard lock(watch.mu);
  EXPECT_GE(watch.finalized, kRounds) << "each message's context released, and a new one made for the next";
  EXPECT_EQ(watch.finalized_off_main, 0) << "contexts are released on the main thread";
  {
    std::lock_guard pl(mu);
    pending.clear();
  }
  shell.reset();
  g_watch = nullptr;
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
