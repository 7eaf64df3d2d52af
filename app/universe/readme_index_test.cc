/*
 * Drives the README upkeep task on a manual clock and counts its refreshes through a fake indexer,
 * so delays of seconds are checked to the millisecond. The usual step is to read the clock's park
 * count, act, then wait for a later park, which shows that the task has reacted and is waiting
 * again. Fixture tests share the process-wide registry, so each one stops its root and ends its
 * task before the next. The exit tests shut that registry or the blocking pool down for good and
 * report through a child's exit code.
 */
#include "app/universe/readme_index.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/process/lifecycle.h"
#include "app/watcher/watcher.h"
#include "core/runtime.h"
#include "testing/fixtures.h"
#include "testing/manual_clock.h"

namespace paperloom_lib::universe::readme_index {
namespace {

using namespace std::chrono_literals;
using paperloom_testing::ManualClock;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

// Says a change is relevant only below the folder "papers".
class PapersOnly final : public TreeSnapshot {
 public:
  bool is_relevant(const fs::path& root, const fs::path& changed) const override {
    // Compares the path relative to the root: "papers/p1/metadata.yaml" matches, "notes/a.md" does
    // not.
    return changed.lexically_relative(root).string().starts_with("papers");
  }
};

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int refreshes = 0;
  bool block = false;    // the next refresh waits until released
  bool blocked = false;  // a refresh is waiting
};

class CountingIndexer final : public ReadmeIndexer {
 public:
  explicit CountingIndexer(std::shared_ptr<Counter> c) : c_(std::move(c)) {}
  paperloom_core::Result<RefreshOutcome> refresh(const fs::path&) override {
    std::unique_lock lock(c_->mu);
    if (c_->block) {
      c_->blocked = true;
      c_->cv.notify_all();
      // The wait gives up the mutex, so a test can see `blocked` and clear `block` meanwhile. The
      // count rises only after the release, so a held refresh is not counted yet.
      c_->cv.wait(lock, [&] { return !c_->block; });
      c_->blocked = false;
    }
    ++c_->refreshes;
    // Made only by a refresh, so the snapshot stays null until the first one has run.
    snap_ = std::make_shared<PapersOnly>();
    return RefreshOutcome{true};
  }
  std::shared_ptr<const TreeSnapshot> snapshot() const override { return snap_; }

 private:
  std::shared_ptr<Counter> c_;
  std::shared_ptr<const TreeSnapshot> snap_;
};

class ReadmeUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(clock_);
    // The entry owns its indexer, so the test keeps sight of it through the shared counter. Clock
    // and factory are read when a root boots and must be set before that.
    set_indexer_factory([c = counter_] { return std::make_unique<CountingIndexer>(c); });
  }
  void TearDown() override {
    // The entry is fetched before the stop, which takes it out of the registry. The stop only
    // detaches the thread, so its end has to be awaited separately.
    if (auto e = entry_for(root())) {
      stop_for_root(root());
      wait_task_ended(e);
    }
    set_indexer_factory(nullptr);
    set_clock(nullptr);
  }
  std::string root() const { return lib_.root().string(); }
  int refreshes() {
    std::lock_guard lock(counter_->mu);
    return counter_->refreshes;
  }
  // Boots the upkeep and waits until its task sits in its first wait.
  std::shared_ptr<Entry> start() {
    // Read before the boot: the new thread may park before boot returns, and a count taken
    // afterwards would miss that park.
    const auto parks = clock_->parks();
    boot(root());
    EXPECT_TRUE(clock_->wait_parked_after(parks));
    return entry_for(root());
  }
  // Wakes the task directly, without the enabled check of the public nudge, and returns once the
  // task has used up the wake and parked again.
  void nudge(Entry& e) {
    const auto parks = clock_->parks();
    e.wake.notify_one();
    ASSERT_TRUE(clock_->wait_parked_after(parks));
  }
  static void wait_task_ended(std::shared_ptr<Entry>& e) {
    // The registry and the thread each hold a reference, so a count of one means both have let go.
    // This polls for about 10 s; a caller holding a second copy would make it fail.
    for (int i = 0; i < 2000 && e.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(e.use_count(), 1);
    e.reset();
  }

  TempLibrary lib_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
};

TEST_F(ReadmeUpkeepTest, TheFirstPassComesAfterFiveSecondsAndCoversEarlierNudges) {
  auto e = start();
  ASSERT_TRUE(e);
  ASSERT_TRUE(clock_->advance_and_settle(1000ms));
  // This nudge, at 1 s, wakes the first wait, which sees that 5 s is not reached and waits again.
  // That uses the nudge up; left pending, it would cause a second refresh during the 30 s below.
  nudge(*e);
  ASSERT_TRUE(clock_->advance_and_settle(3999ms));
  EXPECT_EQ(refreshes(), 0);
  ASSERT_TRUE(clock_->advance_and_settle(1ms));
  EXPECT_EQ(refreshes(), 1);
  // After the pass the task waits for a nudge with no time limit, so moving the clock brings no
  // new park to wait for; a short real sleep stands in.
  clock_->advance(30s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(refreshes(), 1);
}

TEST_F(ReadmeUpkeepTest, ABurstOfNudgesLeadsToOneRefreshAfterItSettles) {
  auto e = start();
  ASSERT_TRUE(clock_->advance_and_settle(kFirstPassDelay));
  ASSERT_EQ(refreshes(), 1);
  for (int i = 0; i < 3; ++i) {
    nudge(*e);
    if (i < 2) {
      ASSERT_TRUE(clock_->advance_and_settle(1000ms));
    }
  }
  // The nudges came at 5, 6 and 7 s, and each restarts the 2 s settle time, so the refresh is due
  // at 9 s; this stops at 8.999 s.
  ASSERT_TRUE(clock_->advance_and_settle(1999ms));
  EXPECT_EQ(refreshes(), 1);
  ASSERT_TRUE(clock_->advance_and_settle(1ms));
  EXPECT_EQ(refreshes(), 2);
}

TEST_F(ReadmeUpkeepTest, ASteadyStreamStillGetsARefreshAboutEveryFifteenSeconds) {
  auto e = start();
  ASSERT_TRUE(clock_->advance_and_settle(kFirstPassDelay));
  // Nudges 1 s apart never leave the 2 s of quiet, so only the deadline ends a burst. The nudge
  // that ends one is used up, and the next opens a new burst: 5 to 20 s, 21 to 36 s, 37 to 52 s,
  // then 53 s with its deadline at 68 s.
  for (int second = 0; second < 60; ++second) {
    nudge(*e);
    ASSERT_TRUE(clock_->advance_and_settle(1000ms));
  }
  // The first pass, then one when a nudge comes 15 s after the one that opened
  // its burst (at 20, 36 and 52 s); the fourth burst is still open at 65 s.
  EXPECT_EQ(refreshes(), 1 + 3);
}

TEST_F(ReadmeUpkeepTest, ANudgeDuringARefreshLeadsToOneMoreAfterTheSettleTime) {
  auto e = start();
  {
    std::lock_guard lock(counter_->mu);
    counter_->block = true;
  }
  // A plain advance, because the task now stops inside the indexer and does not park on the clock.
  clock_->advance(kFirstPassDelay);
  {
    std::unique_lock lock(counter_->mu);
    counter_->cv.wait(lock, [&] { return counter_->blocked; });
  }
  // Nobody waits on the wake at this moment, so the nudge has to be remembered until the refresh
  // returns.
  e->wake.notify_one();
  const auto parks = clock_->parks();
  {
    std::lock_guard lock(counter_->mu);
    counter_->block = false;
    counter_->cv.notify_all();
  }
  ASSERT_TRUE(clock_->wait_parked_after(parks));  // settling, woken at once by the pending nudge
  EXPECT_EQ(refreshes(), 1);
  ASSERT_TRUE(clock_->advance_and_settle(kSettleTime));
  EXPECT_EQ(refreshes(), 2);
}

TEST_F(ReadmeUpkeepTest, ADisabledRootHasATaskButNoRefreshAndNoProbe) {
  // Written before the start because boot loads the setting once, before it launches the thread.
  write_file(lib_.hidden() / "settings.json", R"({"readme_index":false})");
  auto e = start();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->enabled);
  ASSERT_TRUE(clock_->advance_and_settle(kFirstPassDelay));
  EXPECT_EQ(refreshes(), 0);
  EXPECT_FALSE(watch_probe(root()));
  // The path would be relevant, but a disabled root yields no probe, so the answer is false before
  // any path is looked at.
  EXPECT_FALSE(nudge_for_paths(root(), {lib_.root() / "papers" / "x"}));
}

TEST_F(ReadmeUpkeepTest, TheWatcherCountsEveryPathUntilTheFirstSnapshotAndThenAsksIt) {
  auto e = start();
  const std::vector<fs::path> outside{lib_.root() / "notes" / "a.md"};
  const std::vector<fs::path> inside{lib_.root() / "papers" / "p1" / "metadata.yaml"};
  auto probe = watch_probe(root());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->snapshot, nullptr);
  paperloom_lib::watcher::Batch batch;
  batch.events.push_back({paperloom_lib::watcher::ChangeKind::ModifyData, outside});
  EXPECT_TRUE(paperloom_lib::watcher::nudge_readme_upkeep(root(), batch));

  ASSERT_TRUE(clock_->advance_and_settle(kFirstPassDelay));
  ASSERT_EQ(refreshes(), 1);
  ASSERT_TRUE(watch_probe(root())->snapshot);
  // The same batch that counted before the refresh is now turned down by the snapshot, as its path
  // lies under "notes".
  EXPECT_FALSE(paperloom_lib::watcher::nudge_readme_upkeep(root(), batch));
  EXPECT_TRUE(nudge_for_paths(root(), inside));
}

TEST_F(ReadmeUpkeepTest, BootTwiceKeepsTheFirstEntryAndStopEndsTheTaskWithoutARefresh) {
  auto e = start();
  // The second boot finds the registered entry and returns early, so no second thread starts.
  boot(root());
  EXPECT_EQ(entry_for(root()), e);
  stop_for_root(root());
  EXPECT_EQ(entry_for(root()), nullptr);
  // The stop wakes the task in its first wait; the loop sees `stopped` and returns before the
  // first pass.
  wait_task_ended(e);
  EXPECT_EQ(refreshes(), 0);
  stop_for_root(root());  // nothing to stop
  // A later boot starts afresh.
  auto again = start();
  ASSERT_TRUE(again);
}

TEST_F(ReadmeUpkeepTest, AFailingRefreshIsLoggedAndTheTaskGoesOn) {
  class Failing final : public ReadmeIndexer {
   public:
    paperloom_core::Result<RefreshOutcome> refresh(const fs::path&) override { return std::unexpected(paperloom_core::Error::msg("disk full")); }
    std::shared_ptr<const TreeSnapshot> snapshot() const override { return nullptr; }
  };
  // Replaces the fixture's factory before the start, since a booted entry keeps the indexer it was
  // given.
  set_indexer_factory([] { return std::make_unique<Failing>(); });
  paperloom_testing::LogCapture logs;
  auto e = start();
  ASSERT_TRUE(clock_->advance_and_settle(kFirstPassDelay));
  nudge(*e);
  ASSERT_TRUE(clock_->advance_and_settle(kSettleTime));
  // One warning from the first pass at 5 s and one from the nudged pass at 7 s, which shows that a
  // failure does not end the loop.
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn, "README index refresh failed"), 2u);
}

// The exit is for good (the registry and the blocking pool stay stopped), so each
// case runs in a child process of its own, with its library, clock and indexer
// made and removed inside it. A case that hangs fails.
struct ExitCase {
  TempLibrary lib;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::string root() const { return lib.root().string(); }
  void block(bool on) {
    std::lock_guard lock(counter->mu);
    counter->block = on;
    counter->cv.notify_all();
  }
  int refreshes() {
    std::lock_guard lock(counter->mu);
    return counter->refreshes;
  }
  bool start() {
    set_clock(clock);
    set_indexer_factory([c = counter] { return std::make_unique<CountingIndexer>(c); });
    const auto parks = clock->parks();
    boot(root());
    return clock->wait_parked_after(parks);
  }
};

// Assertions in the child do not reach the parent's results, so a failed check is printed to
// stderr and handed back to shape the exit code.
bool say(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "%s\n", what);
  return ok;
}

[[noreturn]] void exit_with(bool (*scenario)(ExitCase&)) {
  auto run = std::async(std::launch::async, [scenario] {
    // Lives inside the scenario's thread so that its temporary library is removed before _Exit,
    // which runs no destructors.
    ExitCase c;
    return scenario(c);
  });
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "hung\n");
    // Leaving by a return or an exception would destroy the future, and one made by std::async
    // blocks until its thread ends, so a hang would never be reported.
    std::_Exit(2);
  }
  std::_Exit(run.get() ? 0 : 1);
}

TEST(ReadmeUpkeepExit, ShutdownWaitsForTheRefreshInProgressJoinsTheTaskAndLaterBootsStartNothing) {
  // The threadsafe style starts the test binary afresh for the child instead of going on from a
  // fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with([](ExitCase& c) {
                c.block(true);
                if (!say(c.start(), "the upkeep did not start")) return false;
                auto e = entry_for(c.root());
                c.clock->advance(kFirstPassDelay);
                {
                  std::unique_lock lock(c.counter->mu);
                  if (!say(c.counter->cv.wait_for(lock, 10s, [&] { return c.counter->blocked; }),
                           "the first pass did not start"))
                    return false;
                }
                std::atomic<bool> stopped{false};
                // On a thread of its own, because shutdown joins the upkeep task, which is held in
                // the indexer until this scenario releases it.
                std::thread stopper([&stopped] {
                  shutdown();
                  stopped = true;
                });
                std::this_thread::sleep_for(50ms);
                const bool waited = say(!stopped, "the exit did not wait for the refresh in progress");
                // Must come before the join: the stopper waits for the task and the task waits for
                // this release.
                c.block(false);
                stopper.join();
                const bool joined = say(e.use_count() == 1, "the task still holds its entry");
                const bool gone = say(!entry_for(c.root()), "the root is still registered");
                // The registry's shut-down flag makes boot return without registering an entry.
                boot(c.root());
                const bool refused = say(!entry_for(c.root()), "a boot after the exit started the upkeep");
                const bool once = say(c.refreshes() == 1, "not exactly the one refresh");
                // Nothing of the upkeep is left for the pool to wait on.
                paperloom_core::runtime::shutdown();
                return waited && joined && gone && refused && once;
              }),
              ::testing::ExitedWithCode(0), "");
}

// The program's exit stops the upkeep before it flushes the workspace state and
// releases the library locks: a refresh after that would write into a library the
// process no longer holds.
TEST(ReadmeUpkeepExit, TheProgramsExitStopsTheUpkeepBeforeTheFlush) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with([](ExitCase& c) {
                if (!say(c.start(), "the upkeep did not start")) return false;
                auto e = entry_for(c.root());
                // Starts at -1 so that a flush that never runs fails the check as well; the
                // callback stores 0 or 1.
                std::atomic<int> running_at_flush{-1};
                paperloom_lib::on_exit_flush([&] { running_at_flush = e.use_count() > 1 || entry_for(c.root()); });
                // The upkeep's shutdown is already among the exit stops, registered when the
                // program's statics were initialised, so the test adds only the flush.
                paperloom_lib::release_universes_for_exit();
                return say(running_at_flush == 0, "the upkeep still ran when the flush came");
              }),
              ::testing::ExitedWithCode(0), "");
}

// The order the exit of paperloom-invoke had: the pool stopped while a root's
// upkeep still ran. Its next refresh must fail at once, not wait for ever on work
// queued to a pool whose threads are gone.
TEST(ReadmeUpkeepExit, ARefreshAfterThePoolStoppedFailsInsteadOfHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with([](ExitCase& c) {
                if (!say(c.start(), "the upkeep did not start")) return false;
                paperloom_core::runtime::shutdown();
                paperloom_testing::LogCapture logs;
                const auto parks = c.clock->parks();
                c.clock->advance(kFirstPassDelay);
                // The refused job comes back as an error, the task logs it and parks for the next
                // nudge. A task stuck on the pool would not park within the 5 s.
                const bool settled = say(c.clock->wait_parked_after(parks, 5s), "the refresh hung on the stopped pool");
                const bool none = say(c.refreshes() == 0, "the indexer ran after the pool stopped");
                const auto warned = logs.count(paperloom_core::log::Level::Warn, "README index refresh task failed");
                const bool logged = say(warned == 1, "the refused refresh was not logged");
                // Joins the task, so it is skipped when the task never settled: the join would
                // hang too and hide the message above.
                if (settled) shutdown();
                return settled && none && logged;
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace paperloom_lib::universe::readme_index
