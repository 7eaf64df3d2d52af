// An exit request ends the event loop, and with it the pages, without their own
// unload: before that, each page of the program hears "app:quitting" and may note
// that it ends on purpose. A page that is busy does not hold the quit for long.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/gtk/one_page_assets.h"
#include "testing/fixtures.h"

namespace paperloom_lib::shell::gtk {
namespace {

constexpr const char* kQuitScheme = "paperloom-quitting-test";

// Says "ready" once loaded; on "app:quitting" the page of "main" says "heard"
// at once, the other page is busy for 12 seconds first.
constexpr const char* kQuitPage = R"(<!doctype html><html><body><script>
var label = window.__plWindow ? window.__plWindow.label : "?";
function call(id, cmd, args) {
  document.dispatchEvent(new CustomEvent("pl:bridge-call", {detail: JSON.stringify({id: id, cmd: cmd, args: args})}));
}
document.addEventListener("pl:bridge-event", function (e) {
  var ev = JSON.parse(e.detail);
  if (ev.event !== "app:quitting") return;
  if (label !== "main") { var until = Date.now() + 12000; while (Date.now() < until) {} }
  call(2, "heard", {label: label});
});
window.addEventListener("load", function () { call(1, "ready", {label: label}); });
</script></body></html>)";

TEST(QuittingInDesktop, EachPageHearsTheQuitBeforeTheLoopEndsAndABusyOneDoesNotHoldIt) {
  PL_REQUIRE_DESKTOP_SESSION();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  paperloom_testing::TempDir dir;
  OnePageAssets assets(kQuitPage);
  using Clock = std::chrono::steady_clock;

  Options options;
  options.app_id = "com.paperloom.QuittingTest.p" + std::to_string(::getpid());
  options.scheme = kQuitScheme;
  options.assets = assets.table();
  options.data_dir = dir / "data";
  options.cache_dir = dir / "cache";
  options.window_state_file = dir / "window-state.json";
  options.store_dir = dir / "store";
  options.navigation_allowed = [](const std::string& url) { return has_scheme(url, kQuitScheme); };

  std::unique_ptr<GtkShell> shell;
  std::vector<std::string> ready, heard, events;
  std::optional<Clock::time_point> asked, requested, ended;
  Hooks hooks;
  hooks.setup = [&]() -> Status {
    for (const char* label : {"main", "main-2"}) {
      WindowConfig config;
      config.label = label;
      config.url = "index.html";
      auto built = shell->build_window(config, BuildOptions{});
      if (!built) return std::unexpected(built.error());
    }
    return {};
  };
  hooks.command = [&](IncomingCall call) -> bool {
    const std::string label = call.args->value("label", "");
    if (call.command == "ready") {
      ready.push_back(label);
      if (ready.size() == 2) {
        asked = Clock::now();
        shell->request_exit(0);
      }
    } else if (call.command == "heard") {
      heard.push_back(label);
    } else {
      return false;
    }
    call.answer(true, Json(nullptr));
    return true;
  };
  hooks.exit_requested = [&] {
    events.push_back("exit requested");
    requested = Clock::now();
  };
  hooks.exit = [&] {
    std::string who;
    for (const auto& l : heard) who += " " + l;
    events.push_back("loop ended, heard by" + who);
    ended = Clock::now();
  };

  // How long the machine keeps a thread that wants the processor waiting: one of
  // the test's own sleeps 5 ms at a time, and notes by how much each overran.
  struct Overrun {
    Clock::time_point at;
    Clock::duration by;
  };
  std::vector<Overrun> overruns;
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    while (!stop.load()) {
      const auto start = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      overruns.push_back({start, Clock::now() - start - std::chrono::milliseconds(5)});
    }
  });
  shell = create_shell(std::move(options), std::move(hooks));
  const int status = shell->run({"paperloom-quitting-test"});
  stop.store(true);
  sleeper.join();
  EXPECT_EQ(status, 0);
  ASSERT_EQ(ready.size(), 2u) << "the pages did not load";
  ASSERT_TRUE(asked);
  ASSERT_TRUE(requested);
  // Timed to the loop's end: closing the busy page's process afterwards is the
  // toolkit's, and on a loaded machine takes seconds of its own.
  ASSERT_TRUE(ended);
  // The page of "main" heard the quit before the loop ended; the busy one had not
  // answered by then, and the quit waited for it until its deadline and no
  // longer. The deadline counts from the exit_requested hook; past it the loop
  // has a timer to fire and its end to run, each late by as much as the machine
  // keeps a thread waiting. So the margin is what the sleeping thread was kept
  // waiting in all during the quit: on an idle machine about a tenth of a
  // second (the quit then ends within 10 ms of its deadline), on a loaded one
  // more, and a quit that waited seconds too long fails unless the machine held
  // the thread back for as long. (The deadline's timer counts whole
  // milliseconds, hence the few below it.)
  EXPECT_EQ(events, (std::vector<std::string>{"exit requested", "loop ended, heard by main"}));
  Clock::duration held_back{};
  for (const auto& o : overruns) {
    if (o.at >= *requested && o.at <= *ended) held_back += o.by;
  }
  const auto took = *ended - *requested;
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(ms(took), ms(kQuitSettleLimit + held_back))
      << "the quit took " << ms(took) << " ms; its deadline is " << kQuitSettleLimit.count()
      << " ms, and the machine held a thread back " << ms(held_back) << " ms meanwhile";
  EXPECT_GE(ms(took), kQuitSettleLimit.count() - 5);
  shell.reset();
}

// On "app:quitting" the page saves (a call the native side answers late, from
// another thread) and, once that is answered, saves again: the way an edit
// queued behind a write in flight is sent.
constexpr const char* kSavingPage = R"(<!doctype html><html><body><script>
var next = 10, waiting = {};
function call(cmd, args) {
  var id = next++;
  return new Promise(function (resolve) {
    waiting[id] = resolve;
    document.dispatchEvent(new CustomEvent("pl:bridge-call", {detail: JSON.stringify({id: id, cmd: cmd, args: args})}));
  });
}
document.addEventListener("pl:bridge-reply", function (e) {
  var r = JSON.parse(e.detail);
  if (waiting[r.id]) { waiting[r.id](); delete waiting[r.id]; }
});
document.addEventListener("pl:bridge-event", function (e) {
  if (JSON.parse(e.detail).event !== "app:quitting") return;
  call("save", {text: "first"}).then(function () { return call("save", {text: "second"}); });
});
window.addEventListener("load", function () { call("ready", {}); });
</script></body></html>)";

TEST(QuitSavesInDesktop, TheLoopEndsOnlyAfterTheSavesThePageSentOnHearingTheQuitWereAnswered) {
  PL_REQUIRE_DESKTOP_SESSION();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  paperloom_testing::TempDir dir;
  OnePageAssets assets(kSavingPage);
  using Clock = std::chrono::steady_clock;

  Options options;
  options.app_id = "com.paperloom.QuitSavesTest.p" + std::to_string(::getpid());
  options.scheme = kQuitScheme;
  options.assets = assets.table();
  options.data_dir = dir / "data";
  options.cache_dir = dir / "cache";
  options.window_state_file = dir / "window-state.json";
  options.store_dir = dir / "store";
  options.navigation_allowed = [](const std::string& url) { return has_scheme(url, kQuitScheme); };

  std::unique_ptr<GtkShell> shell;
  std::mutex mu;
  std::vector<std::string> saved;
  std::vector<std::string> at_end;
  std::vector<std::thread> workers;
  std::optional<Clock::time_point> asked;
  Hooks hooks;
  hooks.setup = [&]() -> Status {
    WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    auto built = shell->build_window(config, BuildOptions{});
    if (!built) return std::unexpected(built.error());
    return {};
  };
  hooks.command = [&](IncomingCall call) -> bool {
    if (call.command == "ready") {
      asked = Clock::now();
      shell->request_exit(0);
      call.answer(true, Json(nullptr));
    } else if (call.command == "save") {
      // A write on the blocking pool: answered a while later, from there.
      workers.emplace_back([&, call = std::move(call)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
          std::lock_guard lock(mu);
          saved.push_back(call.args->value("text", ""));
        }
        call.answer(true, Json(nullptr));
      });
    } else {
      return false;
    }
    return true;
  };
  hooks.exit = [&] {
    std::lock_guard lock(mu);
    at_end = saved;
  };

  shell = create_shell(std::move(options), std::move(hooks));
  const int status = shell->run({"paperloom-quit-saves-test"});
  const auto ended = Clock::now();
  for (auto& t : workers) t.join();
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(asked) << "the page did not load";
  EXPECT_EQ(at_end, (std::vector<std::string>{"first", "second"}));
  EXPECT_LT(ended - *asked, std::chrono::milliseconds(3500));
  shell.reset();
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
