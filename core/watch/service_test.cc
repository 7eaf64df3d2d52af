/*
 * Drives the watch service against real temporary folders in real time: a test subscribes, changes
 * files, then waits for a batch or for silence. Batches arrive on the service's thread, so tests
 * collect them under a lock and wait with a deadline, which makes a lost change fail instead of
 * hang. Silence is checked by sleeping well past the subscription's interval and then counting.
 * Other tests count the process's threads, or use sync() to see changes without waiting for a
 * batch.
 */
#include "core/watch/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "testing/fixtures.h"

namespace paperloom_core::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The service's threads alive in this process right now.
std::size_t watch_threads() {
  // Finds the threads by the name the kernel reports in /proc. A thread that ends between the
  // listing and the read leaves `name` empty and is not counted; if the listing cannot be opened,
  // the result is 0. The services of the whole process are counted together, so callers compare
  // two readings.
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    if (name == "file-watch") ++n;
  }
  return n;
}

// Collects batches on the service's thread for the test's thread to read. The handler holds a bare
// `this`, so a Recorder has to outlive the subscriptions it serves: the tests declare it before
// them, and it is destroyed after them.
class Recorder {
 public:
  Handler handler() {
    return [this](const Batch& b) {
      std::lock_guard lock(mu_);
      batches_.push_back(b);
      times_.push_back(Clock::now());
      cv_.notify_all();
    };
  }
  // Counts the batches held since the last clear(), not those that come after the call: if n are
  // already there it returns true at once. False means the limit passed.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return batches_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }
  std::vector<Batch> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Needs at least one batch, since front() of an empty vector is undefined; call it after a
  // successful wait_for(1).
  Clock::time_point first_time() {
    std::lock_guard lock(mu_);
    return times_.front();
  }
  void clear() {
    std::lock_guard lock(mu_);
    batches_.clear();
    times_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;
  std::vector<Clock::time_point> times_;
};

// Appending creates a missing file and never truncates an existing one, so a repeated touch is
// again a real write. The temporary stream closes at the end of the statement, so the text has
// reached the kernel on return.
void touch(const fs::path& p, std::string_view text = "x") { std::ofstream(p, std::ios::app) << text; }

const Options kQuiet{.recursive = true, .files_too = true, .settle = Settle::Quiet, .interval = 60ms};
const Options kWindow{.recursive = false, .files_too = false, .settle = Settle::Window, .interval = 40ms};

TEST(WatchService, TwoUsersOfOneFolderEachGetTheirBatchesAndEndApart) {
  paperloom_testing::TempDir dir;
  Service service;
  Recorder file_user, tree_user;
  auto a = service.subscribe(dir.path(), kWindow, file_user.handler());
  ASSERT_TRUE(a) << a.error().message();
  auto b = service.subscribe(dir.path(), kQuiet, tree_user.handler());
  ASSERT_TRUE(b) << b.error().message();

  touch(dir / "notes.md");
  ASSERT_TRUE(file_user.wait_for(1));
  ASSERT_TRUE(tree_user.wait_for(1));
  EXPECT_EQ(tree_user.batches()[0].events[0].paths[0], dir / "notes.md");

  // The kernel watch of the folder is shared: ending one user keeps it for the other.
  a->stop();
  // Outlasts both intervals (40 ms and 60 ms), so batches still pending from the first write land
  // before clear() and cannot be mistaken for the second write's.
  std::this_thread::sleep_for(150ms);
  file_user.clear();
  tree_user.clear();
  touch(dir / "notes.md");
  ASSERT_TRUE(tree_user.wait_for(1));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(file_user.count(), 0u);

  // A folder watched again after its last user ended is watched afresh.
  b->stop();
  auto c = service.subscribe(dir.path(), kWindow, file_user.handler());
  ASSERT_TRUE(c);
  touch(dir / "other.md");
  EXPECT_TRUE(file_user.wait_for(1));
  std::this_thread::sleep_for(150ms);
  // The one batch is from the second write to notes.md; other.md, written after b ended, must have
  // added none.
  EXPECT_EQ(tree_user.count(), 1u);
}

TEST(WatchService, TwoRecursiveUsersSeeTheFoldersMadeBelowTheirRoots) {
  paperloom_testing::TempDir dir;
  fs::create_directories(dir / "lib" / "P");
  Service service;
  Recorder whole, part;
  auto a = service.subscribe(dir.path(), kQuiet, whole.handler());
  auto b = service.subscribe(dir / "lib", kQuiet, part.handler());
  ASSERT_TRUE(a && b);
  // Q appears after both subscriptions began, so the later change inside it is seen only if each
  // of them took up the new folder by itself.
  fs::create_directories(dir / "lib" / "Q");
  ASSERT_TRUE(whole.wait_for(1));
  ASSERT_TRUE(part.wait_for(1));
  std::this_thread::sleep_for(100ms);
  whole.clear();
  part.clear();
  touch(dir / "lib" / "Q" / "deep.md");
  ASSERT_TRUE(whole.wait_for(1));
  ASSERT_TRUE(part.wait_for(1));
  EXPECT_EQ(whole.batches()[0].events[0].paths[0], dir / "lib" / "Q" / "deep.md");
  EXPECT_EQ(part.batches()[0].events[0].paths[0], dir / "lib" / "Q" / "deep.md");
}

TEST(WatchService, StopJoinsTheThreadAndNothingComesAfter) {
  paperloom_testing::TempDir dir;
  // A baseline, because the process's own service may still be running from another test.
  const std::size_t before = watch_threads();
  Recorder rec;
  std::optional<Subscription> kept;
  {
    Service service;
    EXPECT_EQ(watch_threads(), before + 1);
    auto sub = service.subscribe(dir.path(), kQuiet, rec.handler());
    ASSERT_TRUE(sub);
    // Moved out of the inner scope so that the subscription is still alive when the service is
    // destroyed.
    kept = std::move(*sub);
    service.stop();
    EXPECT_EQ(watch_threads(), before);
    touch(dir / "late.md");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.count(), 0u);
    auto refused = service.subscribe(dir.path(), kQuiet, rec.handler());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::error_code(ECANCELED, std::system_category()));
    service.stop();
  }
  kept.reset();  // a subscription outliving its service ends quietly
  EXPECT_EQ(watch_threads(), before);
}

TEST(WatchService, EndingASubscriptionWaitsForItsRunningHandler) {
  paperloom_testing::TempDir dir;
  Service service;
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false}, finished{false};
  auto sub = service.subscribe(dir.path(), kWindow, [&](const Batch&) {
    ++calls;
    inside = true;
    // Keeps the handler running long enough for stop() to be called in the middle of it;
    // `finished` is then true on return only if stop() waited.
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  ASSERT_TRUE(sub);
  touch(dir / "f");
  const auto limit = Clock::now() + 5s;
  while (!inside && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(inside);
  sub->stop();
  EXPECT_TRUE(finished);
  touch(dir / "f");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST(WatchService, AHandlerMayEndItsOwnSubscription) {
  paperloom_testing::TempDir dir;
  Service service;
  std::optional<Subscription> sub;
  std::mutex mu;
  std::atomic<int> calls{0};
  auto made = service.subscribe(dir.path(), kWindow, [&](const Batch&) {
    ++calls;
    std::lock_guard lock(mu);
    // Runs the subscription's destructor inside its own handler. Waiting for the running call here
    // would be waiting for itself, and the test would hang.
    sub.reset();
  });
  ASSERT_TRUE(made);
  {
    std::lock_guard lock(mu);
    sub = std::move(*made);
  }
  touch(dir / "f");
  const auto limit = Clock::now() + 5s;
  while (calls == 0 && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  touch(dir / "f");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST(WatchService, QuietWaitsForTheEndOfABurstAndWindowDoesNot) {
  paperloom_testing::TempDir dir;
  Service service;
  Recorder quiet, window;
  auto q = service.subscribe(dir.path(), {.recursive = true, .settle = Settle::Quiet, .interval = 400ms},
                             quiet.handler());
  auto w = service.subscribe(dir.path(), kWindow, window.handler());
  ASSERT_TRUE(q && w);
  // When each write began: on a loaded machine the loop itself can pause
  // longer than the quiet interval, and then a batch is rightly handed over
  // in that pause. What must hold is that the batch waited the interval after
  // the last write it holds.
  std::vector<Clock::time_point> began;
  // The 29 pauses between the first and last write take at least 580 ms: far beyond the 40 ms
  // window, while each 20 ms step stays far below the quiet 400 ms.
  for (int i = 0; i < 30; ++i) {
    // Each file is new to the batch, so each one extends the quiet wait.
    began.push_back(Clock::now());
    touch(dir / ("burst-" + std::to_string(i)), "one");
    touch(dir / ("burst-" + std::to_string(i)), "two");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(window.wait_for(1));
  ASSERT_TRUE(quiet.wait_for(1));
  EXPECT_LT(window.first_time(), began.back());
  const auto events = quiet.batches()[0].events;
  int newest = -1;
  // Indexes rise, so `newest` ends as the highest file whose creation the first batch holds.
  for (int i = 0; i < 30; ++i)
    for (const auto& c : events)
      if (c.kind == ChangeKind::Create && c.paths.at(0) == dir / ("burst-" + std::to_string(i))) newest = i;
  ASSERT_GE(newest, 0);
  // `began` is taken before the write, so this bound is never too strict: if burst-29 began at 580
  // ms, the batch may not come before 980 ms.
  EXPECT_GE(quiet.first_time(), began[newest] + 400ms) << "the batch holds burst-" << newest;
  bool paused = false;
  // The 300 ms threshold sits below the 400 ms interval, so a pause that nearly reached it also
  // lifts the demand for the whole burst.
  for (std::size_t i = 1; i < began.size(); ++i) paused = paused || began[i] - began[i - 1] >= 300ms;
  if (!paused) {
    EXPECT_EQ(newest, 29) << "the burst never paused, yet the batch came before its end";
  }
  // The two writes of a file are merged: each kind of change of each path once.
  std::set<std::pair<int, fs::path>> seen;
  for (const auto& c : events) EXPECT_TRUE(seen.emplace(static_cast<int>(c.kind), c.paths.at(0)).second);
  EXPECT_TRUE(seen.contains({static_cast<int>(ChangeKind::ModifyData), dir / "burst-0"}));
}

// sync() hands a change to on_read before the call returns, however long the
// batch would wait, and watches() knows the folders the subscription watches.
TEST(WatchService, SyncReadsWhatTheKernelHoldsAtOnce) {
  paperloom_testing::TempDir dir;
  fs::create_directories(dir / "sub");
  Service service;
  std::mutex mu;
  std::vector<std::pair<ChangeKind, fs::path>> read;
  // With an hour to wait, no batch can go out during the test; whatever is seen came through
  // on_read.
  Options options{.recursive = true, .interval = 1h};
  options.on_read = [&](const Change& c) {
    // on_read may run on this test's own thread inside sync(), so `mu` must not be held across a
    // sync() call: the mutex is not recursive and would deadlock.
    std::lock_guard lock(mu);
    read.emplace_back(c.kind, c.paths.empty() ? fs::path() : c.paths.front());
  };
  auto sub = service.subscribe(dir.path(), options, [](const Batch&) {});
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->watches(dir.path().native()));
  EXPECT_TRUE(sub->watches((dir / "sub").native()));
  EXPECT_FALSE(sub->watches((dir / "new").native()));
  for (int round = 0; round < 3; ++round) {
    paperloom_testing::write_file(dir / "sub" / "n.md", "text " + std::to_string(round));
    ASSERT_TRUE(sub->sync());
    std::lock_guard lock(mu);
    EXPECT_TRUE(std::any_of(read.begin(), read.end(), [&](const auto& r) { return r.second == dir / "sub" / "n.md"; }))
        << "round " << round;
    // Emptied each round, so that a round cannot pass on the changes of the one before.
    read.clear();
  }
  // A folder made below is watched once the change is read; one removed is not.
  fs::create_directories(dir / "new");
  ASSERT_TRUE(sub->sync());
  EXPECT_TRUE(sub->watches((dir / "new").native()));
  fs::remove(dir / "new");
  ASSERT_TRUE(sub->sync());
  EXPECT_FALSE(sub->watches((dir / "new").native()));
  sub->stop();
  EXPECT_FALSE(sub->sync());
  auto other = service.subscribe(dir.path(), options, [](const Batch&) {});
  ASSERT_TRUE(other);
  service.stop();
  EXPECT_FALSE(other->sync());
}

TEST(WatchService, AMissingRootOrAFileWhereAFolderIsNeededFails) {
  paperloom_testing::TempDir dir;
  touch(dir / "plain");
  Service service;
  Recorder rec;
  auto missing = service.subscribe(dir / "nope", kQuiet, rec.handler());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
  // The same file is refused with kWindow and accepted with kQuiet below: files_too makes the
  // difference.
  auto not_folder = service.subscribe(dir / "plain", kWindow, rec.handler());
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().value(), ENOTDIR);
  auto file_root = service.subscribe(dir / "plain", kQuiet, rec.handler());
  ASSERT_TRUE(file_root);
  touch(dir / "plain");
  EXPECT_TRUE(rec.wait_for(1));
}

TEST(WatchService, TheProcessServiceStopsAtShutdownAndStartsAgainOnUse) {
  paperloom_testing::TempDir dir;
  Recorder rec;
  auto sub = subscribe(dir.path(), kWindow, rec.handler());
  ASSERT_TRUE(sub);
  const std::size_t running = watch_threads();
  ASSERT_GE(running, 1u);
  shutdown();
  // Exactly one thread fewer: shutdown() has joined the process's service by the time it returns.
  EXPECT_EQ(watch_threads(), running - 1);
  touch(dir / "late.md");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.count(), 0u);
  sub->stop();
  auto again = subscribe(dir.path(), kWindow, rec.handler());
  ASSERT_TRUE(again);
  touch(dir / "later.md");
  // The recorder was still empty, so this batch can only come from the fresh service.
  EXPECT_TRUE(rec.wait_for(1));
}

}  // namespace
}  // namespace paperloom_core::watch
