// Keys before clicks: the counting and holding on its own, with a clock of the
// test's making; and on the real GTK shell over a virtual display, keys typed
// into a busy page and a click on another field at once, through the display's
// keyboard and pointer.
#include "app/shell/gtk/key_order.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/gtk/one_page_assets.h"
#include "app/shell/gtk/main_loop_test_util.h"
#include "core/log.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::shell::gtk {
namespace {

using paperloom_testing::run_process;

// Each case is a script of steps: "k" a key press handed to the page, "r" a
// press coming back unhandled, "s" the page reporting a key, "h" half the
// limit passing, "n" a new page, a capital letter a button press and "~X" a
// move or a release. The trace repeats the steps, with "+X" where event X
// reached the page.
struct HoldCase {
  const char* name;
  const char* steps;
  const char* trace;
};

const HoldCase kHoldCases[] = {
    {"with no key on its way a click goes at once", "A B", "A +A B +B"},
    {"a click waits for the keys typed before it, its release behind it", "k k A ~B s s", "k k A ~B s s +A +B"},
    {"a move or a release alone goes while keys are on their way", "k ~M", "k ~M +M"},
    {"keys typed after a click do not hold it back", "k A k B s s", "k A k B s +A s +B"},
    {"a press that came back unhandled is not waited for", "k s k r A", "k s k r A +A"},
    {"the page's own key events do not count for later keys", "s s k A s", "s s k A s +A"},
    {"a key the page never reports holds a click for the limit only", "k A h h B", "k A h h +A B +B"},
    {"events behind the same keys go with the one whose limit ran out", "k A h ~B h", "k A h ~B h +A +B"},
    {"a new page gets what waited and counts afresh", "k k A n B s", "k k A n +A B +B s"},
};

class PointerHoldCases : public ::testing::TestWithParam<HoldCase> {};

TEST_P(PointerHoldCases, DeliversInOrder) {
  const auto limit = std::chrono::milliseconds(300);
  PointerHold hold(limit);
  PointerHold::Clock::time_point now{};
  std::ostringstream trace;
  const auto deliver = [&](std::vector<PointerHold::Deliver> due) {
    for (auto& d : due) d();
  };
  std::istringstream steps(GetParam().steps);
  std::string step;
  bool first = true;
  while (steps >> step) {
    trace << (first ? "" : " ") << step;
    first = false;
    const char c = step[0];
    if (c == 'k') hold.key_sent();
    else if (c == 'r') hold.key_returned();
    else if (c == 's') hold.key_seen();
    else if (c == 'h') now += limit / 2;
    else if (c == 'n') deliver(hold.take_all());
    else {
      const bool press = c != '~';
      const char name = press ? c : step[1];
      const PointerHold::Deliver event = [&trace, name] { trace << " +" << name; };
      if (hold.must_hold(press)) hold.hold(event, now);
      else event();
    }
    if (c == 's' || c == 'h') deliver(hold.take_due(now));
  }
  EXPECT_EQ(trace.str(), GetParam().trace);
}

INSTANTIATE_TEST_SUITE_P(PointerHold, PointerHoldCases, ::testing::ValuesIn(kHoldCases),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             else if (*p == ' ' && p[1]) name += '_';
                           }
                           return name;
                         });

TEST(PointerHold, TheOldestHeldEventGivesTheDeadline) {
  PointerHold hold(std::chrono::milliseconds(300));
  const PointerHold::Clock::time_point t0{};
  EXPECT_FALSE(hold.next_deadline());
  hold.key_sent();
  hold.hold([] {}, t0);
  hold.hold([] {}, t0 + std::chrono::milliseconds(100));
  EXPECT_EQ(hold.next_deadline(), t0 + std::chrono::milliseconds(300));
  EXPECT_TRUE(hold.take_due(t0 + std::chrono::milliseconds(299)).empty());
  EXPECT_EQ(hold.take_due(t0 + std::chrono::milliseconds(300)).size(), 2u);
  EXPECT_EQ(hold.expired(), 1u);
  EXPECT_FALSE(hold.next_deadline());
}

// Two fields; every key in the first keeps the page busy a while, as a long
// list drawn again on each key would. The page tells the test where its
// second field is, and on request what each field holds.
constexpr const char* kTwoFieldsPage = R"(<!doctype html><html><body style="margin:0">
<input id="a" style="position:absolute;left:20px;top:20px;width:200px;height:30px">
<input id="b" style="position:absolute;left:20px;top:200px;width:200px;height:30px">
<script>
var n = 0;
function call(cmd, args) {
  n += 1;
  document.dispatchEvent(new CustomEvent("pl:bridge-call", {detail: JSON.stringify({id: n, cmd: cmd, args: args})}));
}
var a = document.getElementById("a"), b = document.getElementById("b");
a.addEventListener("keydown", function () { var t = performance.now(); while (performance.now() - t < 40) {} });
var clicks = 0;
b.addEventListener("click", function () { clicks += 1; });
a.addEventListener("focus", function () { call("focused", {}); });
function report() { call("fields", {a: a.value, b: b.value, clicks: clicks, focused: document.activeElement.id}); }
window.addEventListener("load", function () {
  var r = a.getBoundingClientRect(), s = b.getBoundingClientRect();
  call("ready", {ax: r.left + 20, ay: r.top + r.height / 2, bx: s.left + 20, by: s.top + s.height / 2});
});
</script></body></html>)";

TEST(KeyOrderInDesktop, KeysTypedBeforeAClickStayInTheirFieldAndKeysAfterItGoToTheFieldClicked) {
  PL_REQUIRE_DESKTOP_SESSION();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  ASSERT_EQ(run_process({"sh", "-c", "command -v xdotool"}).exit_code, 0) << "xdotool";
  paperloom_testing::TempDir dir;
  OnePageAssets assets(kTwoFieldsPage);
  const std::string title = "Orvanta key order test " + std::to_string(::getpid());

  std::optional<Json> ready, fields;
  int focused = 0;
  int late_clicks = 0;
  const auto previous = paperloom_core::log::set_observer([&](const paperloom_core::log::Record& r) {
    if (r.level == paperloom_core::log::Level::Warn && r.message.find("waited its limit") != std::string::npos) {
      ++late_clicks;
    }
  });

  Options options;
  options.app_id = "com.paperloom.KeyOrderTest.p" + std::to_string(::getpid());
  options.scheme = "paperloom-keys-test";
  options.assets = assets.table();
  options.data_dir = dir / "data";
  options.cache_dir = dir / "cache";
  options.window_state_file = dir / "window-state.json";
  options.store_dir = dir / "store";
  options.navigation_allowed = [](const std::string& url) { return url.starts_with("paperloom-keys-test://"); };

  Hooks hooks;
  hooks.command = [&](IncomingCall call) -> bool {
    if (call.command == "ready") ready = *call.args;
    else if (call.command == "focused") ++focused;
    else if (call.command == "fields") fields = *call.args;
    else return false;
    call.answer(true, Json(nullptr));
    return true;
  };

  std::unique_ptr<GtkShell> shell;
  bool scenario_done = false;
  const auto scenario = [&] {
    struct Done {
      bool& flag;
      GtkShell& shell;
      ~Done() {
        flag = true;
        shell.request_exit(0);
      }
    } done{scenario_done, *shell};
    WindowConfig config;
    config.title = title;
    config.width = 400;
    config.height = 300;
    ASSERT_TRUE(shell->build_window(config, BuildOptions{}));
    ASSERT_TRUE(testing::serve_main_loop_until([&] { return ready.has_value(); })) << "the page did not load";
    std::string wid;
    ASSERT_TRUE(testing::serve_main_loop_until(
        [&] {
          auto found = run_process({"xdotool", "search", "--name", title}, {}, std::chrono::seconds(10));
          std::istringstream(found.out) >> wid;
          return !wid.empty();
        },
        std::chrono::seconds(10)))
        << "no window named " << title;
    const auto at = [&](const char* x, const char* y) {
      return std::vector<std::string>{"xdotool", "mousemove", "--window", wid,
                                      std::to_string(static_cast<int>(ready->value(x, 0.0))),
                                      std::to_string(static_cast<int>(ready->value(y, 0.0))), "click", "1"};
    };
    // The display's keyboard goes to the window; a click puts the page's focus
    // in the first field.
    ASSERT_EQ(run_process({"xdotool", "windowfocus", "--sync", wid}, {}, std::chrono::seconds(10)).exit_code, 0);
    ASSERT_EQ(run_process(at("ax", "ay"), {}, std::chrono::seconds(10)).exit_code, 0);
    ASSERT_TRUE(testing::serve_main_loop_until([&] { return focused > 0; }, std::chrono::seconds(10)))
        << "the first field never had the focus";

    // Typed key by key (the capital takes Shift, a key the page leaves
    // unhandled), the second field clicked at once, and more keys after it,
    // while the first field is still busy with the first keys.
    std::atomic<bool> sent{false};
    std::vector<int> codes;
    std::thread keys([&] {
      codes.push_back(run_process({"xdotool", "type", "--delay", "15", "abcDef"}, {}, std::chrono::seconds(10)).exit_code);
      codes.push_back(run_process(at("bx", "by"), {}, std::chrono::seconds(10)).exit_code);
      codes.push_back(run_process({"xdotool", "type", "--delay", "15", "xyz"}, {}, std::chrono::seconds(10)).exit_code);
      sent = true;
    });
    testing::serve_main_loop_until([&] { return sent.load(); }, std::chrono::seconds(30));
    keys.join();
    ASSERT_EQ(codes, (std::vector<int>{0, 0, 0}));
    const auto asked = [&] {
      fields.reset();
      (void)shell->run_script("main", "report()");
      return testing::serve_main_loop_until([&] { return fields.has_value(); }, std::chrono::seconds(5)) &&
             fields->value("a", "") == "abcDef" && fields->value("b", "") == "xyz";
    };
    testing::serve_main_loop_until(asked, std::chrono::seconds(10));
    ASSERT_TRUE(fields.has_value()) << "the page did not report its fields";
    EXPECT_EQ(fields->value("a", ""), "abcDef") << "the keys typed before the click";
    EXPECT_EQ(fields->value("b", ""), "xyz") << "the keys typed after the click";
    EXPECT_EQ(fields->value("clicks", 0), 1) << "the click reached the second field, its release after its press";
    EXPECT_EQ(fields->value("focused", ""), "b");
    EXPECT_EQ(late_clicks, 0) << "the click was let go by its time limit, not by the page's reports of the keys";
  };
  hooks.setup = [&]() -> Status {
    testing::post_to_main_loop(scenario);
    return {};
  };

  shell = create_shell(std::move(options), std::move(hooks));
  const int status = shell->run({"paperloom-key-order-test"});
  paperloom_core::log::set_observer(previous);
  EXPECT_TRUE(scenario_done);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
