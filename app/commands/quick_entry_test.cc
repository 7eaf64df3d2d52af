/*
 * Drives the quick-entry panel through its commands and free functions against a fake desktop,
 * with no real window and no real waiting. A test builds the panel with prepare, lets its page
 * report in through quick_entry_ready, then toggles it, dismisses it or sends it window events.
 * The outcome is read from the fake window's recorded calls, the host's emitted events and the
 * panel's shared state. Time stands still until a test moves it, so delays are checked to the
 * millisecond. A build that toggle asks for waits as a task until the test runs it, whereas
 * prepare builds at once.
 */
#include "app/commands/quick_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/menu/app_menu.h"
#include "app/commands/command_test_util.h"
#include "app/linux_tray/actions.h"
#include "app/shell/fake_host.h"
#include "app/state.h"
#include "core/log.h"

namespace paperloom_lib::commands::quick_entry {
namespace {

using namespace std::chrono_literals;
using commands::testing::call;
using commands::testing::error_text;
using shell::FakeHost;
using shell::FakeWindow;
using shell::Monitor;
using shell::Position;
using ::testing::ElementsAre;

// Time that moves only when the test says; timers fire as it passes them, and
// tasks wait until the test runs them.
class ManualScheduler final : public Scheduler {
 public:
  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The due time is fixed from the clock at the moment of the call, so a job that sets a further
  // timer while advance runs counts from its own due time.
  void after(std::chrono::milliseconds delay, std::function<void()> job) override {
    std::lock_guard lock(mu_);
    timers_.push_back({now_ + delay, std::move(job)});
  }
  void spawn(std::function<void()> job) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(job));
  }
  // Fires timers in order of due time up to and including the new time. Timers set by the jobs
  // themselves fire in the same call if they fall due by then. With timers at 60 and 600 ms,
  // advance(600ms) runs both, and each job sees the clock at its own due time.
  void advance(std::chrono::milliseconds d) {
    // now() takes the lock itself and the mutex is not recursive, so the end time is worked out
    // before the loop locks.
    const time_point until = now() + d;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu_);
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
          // The strict comparison lets the timer that was added first win when two fall due
          // together.
          if (it->due <= until && (next == timers_.end() || it->due < next->due)) next = it;
        }
        if (next == timers_.end()) {
          now_ = until;
          return;
        }
        now_ = next->due;
        job = std::move(next->job);
        timers_.erase(next);
      }
      // Run with the lock released, because a job may call now, after or spawn, and each of those
      // locks.
      job();
    }
  }
  // Lets a test see that a build was asked for, and how often, before it runs.
  std::size_t pending_tasks() const {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }
  // Runs tasks first in, first out until none is left, including any that a running task adds. The
  // clock does not move, so timers stay where they are.
  void run_tasks() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return;
        job = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
      }
      job();
    }
  }

 private:
  struct Timer {
    time_point due;
    std::function<void()> job;
  };
  mutable std::mutex mu_;
  time_point now_{};
  std::vector<Timer> timers_;
  std::vector<std::function<void()>> tasks_;
};

// One application with the panel's state on a hand-driven clock, a fake desktop
// with one full-HD monitor, and the command context of the panel's page.
struct Rig {
  // The context speaks as the panel's own page by default; a test that needs another caller
  // changes both labels.
  Rig() {
    state.quick_entry = std::make_shared<QuickEntryState>(clock);
    state.menu = std::make_shared<app_menu::AppMenuState>();
    host.monitors = {Monitor{{0, 0}, 1920, 1080, 1.0}};
    ctx.host = &host;
    ctx.state = &state;
    ctx.events = paperloom_core::events::null_sink();
    ctx.window_label = ctx.webview_label = "quick-entry";
  }
  // A copied rig's app and ctx would still point at the host and state of the first one.
  Rig(const Rig&) = delete;

  // Needs state.quick_entry to be set: a test that clears it must not call this afterwards.
  QuickEntryState& qe() { return *state.quick_entry; }
  // Looked up anew on each call, since the window is missing before the build and after a removal,
  // and a rebuild puts another one under the same label.
  std::shared_ptr<FakeWindow> panel() { return host.fake("quick-entry"); }

  // A main window whose page reported an open library.
  std::shared_ptr<FakeWindow> library_window(const std::string& label) {
    // Reuses a window that already has this label, so a test may add it first and report its
    // library later.
    auto w = host.fake(label) ? host.fake(label) : host.add(label);
    // windows_mu guards the map of per-window menu states. The Open status written here is what
    // makes a window a candidate for target_window.
    std::lock_guard lock(state.menu->windows_mu);
    state.menu->windows[label].status = app_menu::UniverseMenuStatus::Open;
    return w;
  }

  // The panel built at set-up with its page loaded, hidden.
  void loaded_panel() {
    // The order matters: prepare makes the window, then the ready call marks its page as loaded.
    // No toggle came before, so nothing is waiting to be shown. A failed ASSERT leaves this helper
    // only, and the calling test goes on.
    prepare(app);
    ASSERT_TRUE(panel());
    ASSERT_TRUE(call(ctx, "quick_entry_ready"));
  }
  void shown_panel() {
    // Leaves one open event, an open_generation of 1 and the placement, show and focus calls
    // behind; the counts in the tests start from there.
    loaded_panel();
    toggle(app);
    ASSERT_TRUE(qe().visible);
  }

  // Copies of the matching events, in the order they were emitted.
  std::vector<FakeHost::Emitted> events(std::string_view name) const {
    std::vector<FakeHost::Emitted> out;
    for (const auto& e : host.emitted_events()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  static std::size_t count_calls(const FakeWindow& w, std::string_view what) {
    return static_cast<std::size_t>(std::count(w.calls.begin(), w.calls.end(), what));
  }

  std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
  FakeHost host;
  AppState state;
  // Declared after host and state, whose addresses it takes. There is no configuration and the
  // paths are empty.
  AppHandle app{&host, &state, nullptr, {}};
  CommandContext ctx;
};

// Each test gets a fresh rig through the base class. Tests that loop over cases make a Rig of
// their own per case, because visibility, timers and recorded events would otherwise carry over.
class QuickEntryTest : public ::testing::Test, protected Rig {};

// ---- the window ----

TEST_F(QuickEntryTest, PrepareBuildsTheHiddenBorderlessPanelOnceAndLeavesTheStateAlone) {
  prepare(app);
  auto w = panel();
  ASSERT_TRUE(w);
  const shell::WindowConfig& c = w->config;
  EXPECT_EQ(c.url, "quick-entry.html");
  EXPECT_EQ(c.title, "Orvanta");
  EXPECT_EQ(std::make_pair(c.width, c.height), std::make_pair(640, 580));
  EXPECT_FALSE(c.resizable || c.minimizable || c.maximizable || c.decorations || c.visible);
  EXPECT_TRUE(c.always_on_top && c.all_workspaces && c.skip_taskbar && c.transparent && c.accept_first_mouse);
  EXPECT_EQ(c.role, shell::WindowRole::Panel) << "no menu bar, refused navigations dropped quietly";
  EXPECT_FALSE(w->visible);
  // Building alone neither places nor shows the window; that waits for a present.
  EXPECT_TRUE(w->calls.empty());
  EXPECT_TRUE(host.emitted_events().empty());
  EXPECT_FALSE(qe().page_ready || qe().open_requested || qe().window_building || qe().visible);
  EXPECT_EQ(qe().open_generation, 0u);
}

// The failed prepare gives the first warning and the first queued build the second. The third
// attempt runs after fail_builds is cleared, so exactly two warnings are expected.
TEST_F(QuickEntryTest, AFailedBuildIsLoggedAndTheNextToggleTriesAgain) {
  std::vector<std::string> warnings;
  auto previous = paperloom_core::log::set_observer([&](const paperloom_core::log::Record& r) {
    if (r.level == paperloom_core::log::Level::Warn) warnings.push_back(r.message);
  });
  host.fail_builds.insert("quick-entry");
  prepare(app);
  toggle(app);
  ASSERT_EQ(clock->pending_tasks(), 1u);
  clock->run_tasks();
  // This flag keeps a second build from starting while one is queued, so a failure has to clear it
  // or no later toggle could build the panel.
  EXPECT_FALSE(qe().window_building);
  toggle(app);
  EXPECT_EQ(clock->pending_tasks(), 1u) << "a failed build does not block the next one";
  host.fail_builds.clear();
  clock->run_tasks();
  paperloom_core::log::set_observer(previous);
  EXPECT_THAT(warnings, ElementsAre("quick entry: failed to build window: cannot build quick-entry",
                                    "quick entry: failed to build window: cannot build quick-entry"));
  ASSERT_TRUE(panel());
  EXPECT_TRUE(qe().open_requested) << "the new page's ready call opens it";
}

// ---- toggle, hide, dismiss and their timing ----

TEST_F(QuickEntryTest, ToggleShortlyAfterAHideDoesNothing) {
  struct Case {
    std::chrono::milliseconds since_hide;
    bool opens;
  };
  for (const Case c : {Case{0ms, false}, Case{349ms, false}, Case{350ms, true}, Case{2s, true}}) {
    SCOPED_TRACE(c.since_hide.count());
    Rig r;
    r.shown_panel();
    ASSERT_TRUE(call(r.ctx, "quick_entry_hide"));
    r.clock->advance(c.since_hide);
    toggle(r.app);
    EXPECT_EQ(r.qe().visible.load(), c.opens);
    EXPECT_EQ(r.events("quick-entry:open").size(), c.opens ? 2u : 1u);
  }
}

TEST_F(QuickEntryTest, HideIsImmediateAndTellsThePageNothing) {
  shown_panel();
  // Counted after the opening, so the open event is already in the number and a dismiss event
  // would raise it.
  const auto before = host.emitted_events().size();
  ASSERT_TRUE(call(ctx, "quick_entry_hide"));
  EXPECT_FALSE(qe().visible);
  EXPECT_FALSE(panel()->visible);
  EXPECT_EQ(host.emitted_events().size(), before);
  ASSERT_TRUE(qe().last_hidden_at);
  // The time of the hide is kept because the reopen guard measures from it.
  EXPECT_EQ(*qe().last_hidden_at, clock->now());
}

// A dismissal has two steps: the page hears of it at once, and the window goes 600 ms later. The
// panel still counts as visible in between.
TEST_F(QuickEntryTest, ToggleOnAShownPanelDismissesItAndHidesIt600msLater) {
  shown_panel();
  toggle(app);
  ASSERT_EQ(events("quick-entry:dismiss").size(), 1u);
  EXPECT_EQ(events("quick-entry:dismiss")[0].target, "quick-entry");
  EXPECT_EQ(events("quick-entry:dismiss")[0].payload, Json(nullptr));
  clock->advance(599ms);
  EXPECT_TRUE(qe().visible) << "the page's closing animation still runs";
  EXPECT_EQ(count_calls(*panel(), "hide"), 0u);
  clock->advance(1ms);
  EXPECT_FALSE(qe().visible);
  EXPECT_EQ(count_calls(*panel(), "hide"), 1u);
}

// With the first dismissal at 0 and the second at 300 ms, the delayed hides fall due at 600 and
// 900 ms. The panel goes at 600, and the one at 900 must not record a second hide call.
TEST_F(QuickEntryTest, AToggleDuringTheDismissalDismissesAgainAndTheFirstHideKeepsItsTime) {
  shown_panel();
  toggle(app);
  clock->advance(300ms);
  toggle(app);
  EXPECT_EQ(events("quick-entry:dismiss").size(), 2u);
  clock->advance(300ms);
  EXPECT_FALSE(qe().visible) << "hidden 600 ms after the first dismissal";
  clock->advance(1s);
  EXPECT_EQ(count_calls(*panel(), "hide"), 1u) << "the second delayed hide finds the panel hidden";
}

TEST_F(QuickEntryTest, APresentDuringTheDismissalCancelsTheDelayedHide) {
  shown_panel();
  toggle(app);
  clock->advance(300ms);
  // The page reloads while shown: its ready call presents the panel again.
  ASSERT_TRUE(call(ctx, "quick_entry_ready"));
  // The first showing was generation 1, the new present is 2. The hide due 600 ms after the
  // dismissal belongs to the earlier showing and must leave this one alone.
  EXPECT_EQ(qe().open_generation, 2u);
  clock->advance(2s);
  EXPECT_TRUE(qe().visible);
  EXPECT_EQ(count_calls(*panel(), "hide"), 0u);
}

TEST_F(QuickEntryTest, DismissOnAHiddenPanelDoesNothing) {
  loaded_panel();
  dismiss(app);
  clock->advance(1s);
  EXPECT_TRUE(events("quick-entry:dismiss").empty());
  EXPECT_EQ(count_calls(*panel(), "hide"), 0u);
}

// ---- the page's ready call ----

TEST_F(QuickEntryTest, TogglesBeforeThePageLoadedLeadToOnePresentWhenItIsReady) {
  prepare(app);
  toggle(app);
  toggle(app);
  EXPECT_FALSE(qe().visible);
  EXPECT_TRUE(events("quick-entry:open").empty());
  EXPECT_EQ(clock->pending_tasks(), 0u) << "the window exists: nothing to build";
  ASSERT_TRUE(call(ctx, "quick_entry_ready"));
  EXPECT_TRUE(qe().visible);
  EXPECT_EQ(events("quick-entry:open").size(), 1u);
  EXPECT_EQ(count_calls(*panel(), "show"), 1u);
  EXPECT_FALSE(qe().open_requested);
}

TEST_F(QuickEntryTest, AReadyWithoutARequestLeavesThePanelHidden) {
  loaded_panel();
  EXPECT_TRUE(qe().page_ready);
  EXPECT_FALSE(qe().visible);
  EXPECT_TRUE(events("quick-entry:open").empty());
  EXPECT_EQ(count_calls(*panel(), "show"), 0u);
}

TEST_F(QuickEntryTest, PresentShowsFocusesAndTellsThePageItsTarget) {
  auto main = library_window("main");
  loaded_panel();
  toggle(app);
  // The three placement calls come before show, so the panel does not appear in its old place
  // first, and focus comes last.
  EXPECT_THAT(panel()->calls, ElementsAre("move", "size", "move", "show", "focus"));
  const auto open = events("quick-entry:open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].target, "quick-entry");
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(open[0].payload.dump(), R"({"target":"main","softwareRendered":true})");
  EXPECT_EQ(qe().open_generation, 1u);
}

// ---- destruction and rebuilding ----

TEST_F(QuickEntryTest, AfterTheWindowWasDestroyedToggleRebuildsItOnce) {
  shown_panel();
  // False means that the event is not refused; a close request is the case that answers true.
  EXPECT_FALSE(on_window_event(app, shell::WindowEvent::Destroyed));
  host.remove("quick-entry");
  // A new window starts with an unloaded page. Were this flag left set, the next toggle would try
  // to present a window that is gone instead of building one.
  EXPECT_FALSE(qe().page_ready);
  EXPECT_FALSE(qe().visible);

  toggle(app);
  toggle(app);
  EXPECT_TRUE(qe().window_building);
  ASSERT_EQ(clock->pending_tasks(), 1u) << "a second toggle during the build starts no second one";
  clock->run_tasks();
  EXPECT_FALSE(qe().window_building);
  // One entry is from prepare, the other from the rebuild; a build started by the second toggle
  // would add a third.
  EXPECT_THAT(host.built_labels(), ElementsAre("quick-entry", "quick-entry"));
  EXPECT_FALSE(panel()->visible) << "built hidden; its page presents it";
  ASSERT_TRUE(call(ctx, "quick_entry_ready"));
  EXPECT_TRUE(qe().visible);
  EXPECT_EQ(events("quick-entry:open").size(), 2u);
}

// ---- window events ----

TEST_F(QuickEntryTest, ACloseRequestOrALostFocusDismissesAndTheWindowStays) {
  for (auto event : {shell::WindowEvent::CloseRequested, shell::WindowEvent::FocusLost}) {
    SCOPED_TRACE(static_cast<int>(event));
    Rig r;
    r.shown_panel();
    // The close request answers true so that the host keeps the window; the panel is hidden
    // instead and can be shown again without a rebuild.
    EXPECT_EQ(on_window_event(r.app, event), event == shell::WindowEvent::CloseRequested) << "a close is refused";
    if (event == shell::WindowEvent::FocusLost) {
      // A lost focus is acted on only after kFocusSettle. The 600 ms until the hide are counted
      // from the dismissal, not from the loss of focus.
      r.clock->advance(kFocusSettle - 1ms);
      EXPECT_TRUE(r.events("quick-entry:dismiss").empty()) << "the focus may still come back";
      r.clock->advance(1ms);
    }
    EXPECT_EQ(r.events("quick-entry:dismiss").size(), 1u);
    r.clock->advance(599ms);
    EXPECT_TRUE(r.qe().visible);
    r.clock->advance(1ms);
    EXPECT_FALSE(r.qe().visible);
    ASSERT_TRUE(r.panel());
    EXPECT_EQ(count_calls(*r.panel(), "close"), 0u);
    EXPECT_EQ(count_calls(*r.panel(), "hide"), 1u);
  }
}

// X may take the focus from a window as it maps and give it back at once; the
// panel closed as it opened before. A focus that stays away still dismisses it,
// but not a second time after the tray's click has dismissed it.
TEST_F(QuickEntryTest, AFocusThatComesBackAtOnceKeepsThePanelAndATrayClickDismissesItOnce) {
  shown_panel();
  // Loss and return happen at the same clock time, so the focus is back before the settle check
  // runs.
  on_window_event(app, shell::WindowEvent::FocusGained);
  on_window_event(app, shell::WindowEvent::FocusLost);
  on_window_event(app, shell::WindowEvent::FocusGained);
  clock->advance(1s);
  EXPECT_TRUE(qe().visible);
  EXPECT_TRUE(events("quick-entry:dismiss").empty());

  on_window_event(app, shell::WindowEvent::FocusLost);
  toggle(app);  // the tray's click: it took the focus, then asks for the toggle
  // The settle check started by the lost focus runs here, after the toggle has already dismissed
  // the panel, and must not send a second event.
  clock->advance(kFocusSettle);
  EXPECT_EQ(events("quick-entry:dismiss").size(), 1u);
  clock->advance(kDismissDelay);
  EXPECT_FALSE(qe().visible);
  ASSERT_TRUE(panel());
  EXPECT_EQ(count_calls(*panel(), "hide"), 1u);

  // The next showing is dismissed afresh.
  clock->advance(kReopenGuard);
  // The panel has been hidden for exactly kReopenGuard, so this toggle is accepted and the next
  // one dismisses. The total of 2 includes the dismissal of the earlier showing.
  toggle(app);
  EXPECT_TRUE(qe().visible);
  toggle(app);
  EXPECT_EQ(events("quick-entry:dismiss").size(), 2u);
}

TEST_F(QuickEntryTest, OtherWindowEventsChangeNothing) {
  shown_panel();
  for (auto event : {shell::WindowEvent::Resized, shell::WindowEvent::Moved, shell::WindowEvent::FocusGained}) {
    EXPECT_FALSE(on_window_event(app, event));
  }
  clock->advance(1s);
  EXPECT_TRUE(qe().visible);
  EXPECT_TRUE(qe().page_ready);
  EXPECT_TRUE(events("quick-entry:dismiss").empty());
}

// ---- placement ----

TEST_F(QuickEntryTest, TheMonitorUnderThePointerIsChosenThenTheWindowsThenThePrimary) {
  const Monitor left{{0, 0}, 1920, 1080, 1.0};
  const Monitor right{{1920, 0}, 2560, 1440, 2.0};
  const Monitor third{{4480, 0}, 1280, 1024, 1.0};
  struct Case {
    const char* what;
    std::optional<Position> cursor;
    std::optional<Monitor> window_monitor;
    std::optional<Monitor> primary;
    std::optional<Position> want;
  };
  const Case cases[] = {
      {"pointer on the secondary", Position{2000, 700}, left, left, Position{2560, 280}},
      {"pointer off every monitor", Position{-50, -50}, third, left, Position{4800, 444}},
      {"no pointer", std::nullopt, third, left, Position{4800, 444}},
      {"no pointer, window on none", std::nullopt, std::nullopt, right, Position{2560, 280}},
      {"no monitor at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost h;
    h.cursor = c.cursor;
    // The third monitor is left out of the list, so a result on it can only come from the window's
    // own monitor.
    h.monitors = {left, right};
    h.primary = c.primary;
    if (!c.primary) h.monitors.clear();
    FakeWindow w("quick-entry");
    w.monitor = c.window_monitor;
    const Position before = w.position;
    place_bottom_center(AppHandle{&h, &state, nullptr, {}}, w);
    if (!c.want) {
      EXPECT_TRUE(w.calls.empty()) << "left where it was";
      EXPECT_EQ(w.position, before);
      continue;
    }
    EXPECT_THAT(w.calls, ElementsAre("move", "size", "move"));
    EXPECT_EQ(w.position, *c.want);
    EXPECT_EQ(w.inner_size, std::make_pair(640, 580)) << "the size is logical";
  }
}

// ---- which window receives the action ----

TEST_F(QuickEntryTest, TheTargetIsTheFocusedLibraryWindowElseMainElseAnyOther) {
  struct Case {
    const char* what;
    std::vector<std::string> open;     // windows with a library open
    std::vector<std::string> closed;   // windows without one
    std::string focused;               // "" for none
    std::vector<std::string> gone;     // reported open, but the window no longer exists
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"the focused one", {"main", "main-2"}, {}, "main-2", {}, "main-2"},
      {"focused without a library", {"main"}, {"main-2"}, "main-2", {}, "main"},
      {"no library anywhere", {}, {"main", "main-2"}, "main-2", {}, std::nullopt},
      {"only another window", {"main-3"}, {"main"}, "main", {}, "main-3"},
      {"a vanished window is no target", {}, {"main"}, "main", {"main-4"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    for (const auto& l : c.closed) r.host.add(l);
    for (const auto& l : c.open) r.library_window(l);
    // Removing the window from the host leaves its Open status in the menu state, which is how a
    // report outlives its window.
    for (const auto& l : c.gone) {
      r.library_window(l);
      r.host.remove(l);
    }
    // Set on the fake directly, so no focus event reaches the panel's handler.
    if (!c.focused.empty()) r.host.fake(c.focused)->focused = true;
    EXPECT_EQ(target_window(r.app), c.want);
  }
}

TEST_F(QuickEntryTest, TheOpenEventAndTheRunGoToTheFocusedLibraryWindow) {
  library_window("main");
  library_window("main-2")->focused = true;
  loaded_panel();
  toggle(app);
  ASSERT_EQ(events("quick-entry:open").size(), 1u);
  EXPECT_EQ(events("quick-entry:open")[0].payload["target"], Json("main-2"));
  ASSERT_TRUE(call(ctx, "quick_entry_run", Json{{"action", {{"kind", "search"}, {"query", "attention"}}}}));
  const auto run = events("quick-entry:run");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].target, "main-2");
  EXPECT_FALSE(qe().visible) << "the panel hides first";
}

// The main window exists but never reported a library, so the page is told of a null target.
// Running an action still brings main forward, although there is nowhere to deliver it.
TEST_F(QuickEntryTest, WithNoLibraryOpenTheRunOnlyShowsMain) {
  auto main = host.add("main");
  loaded_panel();
  toggle(app);
  EXPECT_EQ(events("quick-entry:open")[0].payload.dump(), R"({"target":null,"softwareRendered":true})");
  ASSERT_TRUE(call(ctx, "quick_entry_run", Json{{"action", {{"kind", "ask"}, {"text", "why"}}}}));
  EXPECT_TRUE(events("quick-entry:run").empty()) << "the action is dropped";
  EXPECT_THAT(main->calls, ElementsAre("show", "unminimize", "focus"));
}

// The inputs have shuffled keys, an extra field or the array form, whose first element is the kind
// and the rest its fields in order. Each is written out afresh with kind first and unknown fields
// dropped.
TEST_F(QuickEntryTest, AnImportIsDeliveredWithoutRaisingWhileOtherActionsRaiseTheTargetFirst) {
  struct Case {
    Json action;
    std::string written;
    bool raises;
  };
  const Case cases[] = {
      {{{"kind", "import"}, {"text", "2401.00001\n2401.00002"}, {"extra", 1}},
       R"({"kind":"import","text":"2401.00001\n2401.00002"})", false},
      {{{"query", "graph nets"}, {"kind", "search"}}, R"({"kind":"search","query":"graph nets"})", true},
      {{{"kind", "ask"}, {"text", "what is new?"}}, R"({"kind":"ask","text":"what is new?"})", true},
      {{{"target", "p-1"}, {"itemKind", "paper"}, {"kind", "openItem"}},
       R"({"kind":"openItem","itemKind":"paper","target":"p-1"})", true},
      {Json::array({"search", "in array form"}), R"({"kind":"search","query":"in array form"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    Rig r;
    auto target = r.library_window("main");
    r.shown_panel();
    std::vector<std::string> target_calls_at_emit;
    // Copies the target's calls at the moment of the run event; a look afterwards could not tell
    // whether the raising came before the delivery.
    r.host.on_emit = [&](const FakeHost::Emitted& e) {
      if (e.event == "quick-entry:run") target_calls_at_emit = target->calls;
    };
    ASSERT_TRUE(call(r.ctx, "quick_entry_run", Json{{"action", c.action}})) << c.action.dump();
    // The hook refers to locals of this loop pass that are destroyed before the rig, so it is
    // taken off here.
    r.host.on_emit = nullptr;
    EXPECT_FALSE(r.qe().visible);
    const auto run = r.events("quick-entry:run");
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0].target, "main");
    EXPECT_EQ(run[0].payload.dump(), c.written);
    if (c.raises) {
      EXPECT_THAT(target_calls_at_emit, ElementsAre("show", "unminimize", "focus"));
    } else {
      EXPECT_TRUE(target->calls.empty());
    }
  }
}

// The full texts are compared, because they are what the caller receives. In the array form the
// length counts the elements after the kind: ["ask"] has length 0 and ["ask","a","b"] length 2,
// where one is expected. All cases share one shown panel, since a refused call may change nothing.
TEST_F(QuickEntryTest, AnActionThatDoesNotReadIsRefusedBeforeAnythingHappens) {
  const std::string prefix = "invalid args `action` for command `quick_entry_run`: ";
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"action", {{"kind", "import"}}}}, prefix + "missing field `text`"},
      {{{"action", {{"kind", "openItem"}, {"itemKind", "paper"}}}}, prefix + "missing field `target`"},
      {{{"action", {{"kind", "browse"}, {"query", "x"}}}},
       prefix + "unknown variant `browse`, expected one of `search`, `ask`, `import`, `openItem`"},
      {{{"action", {{"query", "x"}}}}, prefix + "missing field `kind`"},
      {{{"action", {{"kind", 3}}}}, prefix + "invalid type: integer `3`, expected variant identifier"},
      {{{"action", {{"kind", "search"}, {"query", 5}}}}, prefix + "invalid type: integer `5`, expected a string"},
      {{{"action", nullptr}}, prefix + "invalid type: null, expected internally tagged enum QuickEntryAction"},
      {{{"action", Json::array({"ask"})}},
       prefix + "invalid length 0, expected struct variant QuickEntryAction::Ask with 1 element"},
      {{{"action", Json::array({"ask", "a", "b"})}}, prefix + "invalid length 2, expected 1 element in sequence"},
      {Json::object(),
       "invalid args `action` for command `quick_entry_run`: command quick_entry_run missing required key action"},
  };
  library_window("main");
  shown_panel();
  for (const auto& c : cases) {
    auto r = call(ctx, "quick_entry_run", c.args);
    EXPECT_EQ(error_text(r), c.error) << c.args.dump();
  }
  EXPECT_TRUE(qe().visible) << "nothing was hidden";
  EXPECT_TRUE(events("quick-entry:run").empty());
}

// ---- the other commands ----

TEST_F(QuickEntryTest, OpenAppHidesAndShowsTheTargetOrMain) {
  auto main = host.add("main");
  // Only main-2 has a library, so it is the target even though main exists.
  auto second = library_window("main-2");
  shown_panel();
  ASSERT_EQ(*call(ctx, "quick_entry_open_app"), Json(nullptr));
  EXPECT_FALSE(qe().visible);
  EXPECT_THAT(second->calls, ElementsAre("show", "unminimize", "focus"));
  EXPECT_TRUE(main->calls.empty());
  EXPECT_TRUE(events("quick-entry:run").empty());
}

TEST_F(QuickEntryTest, RaiseShowsTheCallingWindow) {
  auto main = host.add("main");
  auto second = host.add("main-2");
  // The raised window is the one named by the caller's label, so the context has to speak for
  // main-2 here.
  ctx.window_label = ctx.webview_label = "main-2";
  ASSERT_EQ(*call(ctx, "quick_entry_raise"), Json(nullptr));
  EXPECT_THAT(second->calls, ElementsAre("show", "unminimize", "focus"));
  EXPECT_TRUE(main->calls.empty());
}

// The context's label is the panel's own. Showing the window without a present would leave visible
// false, and then a lost focus would find nothing to dismiss.
TEST_F(QuickEntryTest, ThePanelRaisingItselfIsPresentedSoItsStateKeepsUp) {
  loaded_panel();
  ASSERT_EQ(*call(ctx, "quick_entry_raise"), Json(nullptr));
  EXPECT_TRUE(qe().visible);
  EXPECT_EQ(events("quick-entry:open").size(), 1u);
  on_window_event(app, shell::WindowEvent::FocusLost);
  // The settle timer sets the hide timer while it runs, and that one falls due exactly at the end
  // of this advance, so a single call covers both.
  clock->advance(kFocusSettle + kDismissDelay);
  EXPECT_FALSE(panel()->visible) << "a lost focus still dismisses it";
}

TEST_F(QuickEntryTest, WithoutItsStateEveryCommandAnswersNullAndDoesNothing) {
  auto main = library_window("main");
  // The window is built while the state still exists, so the commands have a real panel that they
  // must leave hidden.
  prepare(app);
  state.quick_entry = nullptr;
  for (const char* name : {"quick_entry_toggle", "quick_entry_ready", "quick_entry_hide"}) {
    EXPECT_EQ(*call(ctx, name), Json(nullptr)) << name;
  }
  toggle(app);
  dismiss(app);
  EXPECT_TRUE(host.emitted_events().empty());
  EXPECT_FALSE(panel()->visible);
  EXPECT_EQ(clock->pending_tasks(), 0u);
}

TEST_F(QuickEntryTest, TheTrayItemAndIconReachTheToggle) {
  loaded_panel();
  tray::set_quick_entry_toggle(&toggle);
  tray::on_menu_item(app, "tray:quick-entry");
  EXPECT_TRUE(qe().visible);
  tray::on_menu_item(app, "tray:quick-entry");
  // The tray keeps this function outside the rig, so it is cleared to keep it from reaching later
  // tests.
  tray::set_quick_entry_toggle(nullptr);
  EXPECT_EQ(events("quick-entry:dismiss").size(), 1u);
}

}  // namespace
}  // namespace paperloom_lib::commands::quick_entry
