/*
 * Drives tasks through their life against a recording sink and checks the "task:update" payloads
 * and stored states that result. A test gets a handle from the builder or the fixture's start(),
 * acts on it through the handle, its context or cancel() by id, and then reads the newest payload
 * with last() or the stored task with get() and list(). Time is an input here: the steady clock is
 * replaced for each test, and the pruning test replaces a second clock as well.
 */
#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "testing/fixtures.h"

namespace paperloom_core::tasks {
namespace {

using paperloom_testing::RecordingSink;

struct TaskFixture : ::testing::Test {
  // Starting a task already records one payload, so tests that count later updates call clear()
  // first.
  std::shared_ptr<RecordingSink> sink = paperloom_testing::recording_sink();
  // Progress pacing runs on this clock, moved on by advance().
  std::shared_ptr<std::atomic<std::int64_t>> steady_ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  void SetUp() override {
    // The clock holds its own share of the counter instead of the fixture's address, so it stays
    // valid for as long as the function is installed.
    set_steady_clock_for_tests([ms = steady_ms] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load()));
    });
  }
  void TearDown() override {
    // The pruning test installs a clock that refers to its own local variable, so it must not stay
    // in place for the next test.
    set_clock_for_tests({});
    set_steady_clock_for_tests({});
  }
  void advance(std::chrono::milliseconds d) { *steady_ms += d.count(); }

  TaskHandle start(bool cancellable = true) {
    return TaskBuilder{"pipeline.reprocess", "Reprocess", cancellable, std::nullopt, std::nullopt}.start(sink);
  }
  // Needs at least one recorded payload: after clear(), call it only once something has been
  // emitted.
  Json last() const { return sink->payloads("task:update").back(); }
  static std::optional<Json> find(const Json& list, const std::string& id) {
    for (const auto& t : list) {
      if (t["id"] == id) return t;
    }
    return std::nullopt;
  }
};

TEST_F(TaskFixture, FirstSnapshotHasOnlyThePresentMembersInOrder) {
  auto h = TaskBuilder{"index.reconcile", "Reconcile", false, "/lib", TaskMeta{1}}.start(sink);
  ASSERT_EQ(sink->count("task:update"), 1u);
  Json s = last();
  EXPECT_EQ(s["id"].get<std::string>().size(), 36u);
  // In the 8-4-4-4-12 layout the third group starts at 8 + 1 + 4 + 1 = 14, and its first digit is
  // the version.
  EXPECT_EQ(s["id"].get<std::string>()[14], '4');  // version 4
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // Comparing whole lists pins the order and also proves that nothing else, such as "progress", is
  // present.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "label", "status", "startedAt", "cancellable", "rootPath", "meta"}));
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["meta"].dump(), R"({"batchId":1})");
  TaskMeta zotero{7};
  zotero.source = "web";
  auto z = TaskBuilder{"import.zotero", "Importing", true, "/lib", zotero}.start(sink);
  EXPECT_EQ(last()["meta"].dump(), R"({"batchId":7,"source":"web"})");
  z.done();

  auto plain = start();
  Json p = last();
  EXPECT_FALSE(p.contains("rootPath"));
  EXPECT_FALSE(p.contains("meta"));
  EXPECT_FALSE(p.contains("progress"));
  h.done();
  plain.done();
}

TEST_F(TaskFixture, ProgressIsThrottledButCompletionIsNot) {
  auto h = start();
  auto ctx = h.ctx();
  sink->clear();
  ctx.progress(3, 10);
  advance(std::chrono::milliseconds(99));
  // Only 99 ms after the first report, so this one is held back. The 10 of 10 below comes at the
  // same instant and still goes out, because the work is complete.
  ctx.progress(4, 10);
  EXPECT_EQ(sink->count("task:update"), 1u);
  ctx.progress(10, 10);
  ASSERT_EQ(sink->count("task:update"), 2u);
  Json p = last()["progress"];
  EXPECT_EQ(p["completed"], 10);
  EXPECT_EQ(p["total"], 10);
  EXPECT_EQ(p["fraction"], 1.0);
  // Exactly 100 ms is enough for an unfinished count to pass again.
  advance(std::chrono::milliseconds(100));
  ctx.progress(5, 10);
  EXPECT_EQ(sink->count("task:update"), 3u);
  h.done();
}

TEST_F(TaskFixture, FractionRules) {
  auto h = start();
  // A total of zero would make the fraction 0/0, so the member is left out while both counts stay.
  h.ctx().progress(0, 0);
  EXPECT_FALSE(last()["progress"].contains("fraction"));
  EXPECT_EQ(json::dump_compact(last()["progress"]), R"({"completed":0,"total":0})");
  advance(std::chrono::milliseconds(100));
  // Overshoot is not clamped: 12 of 10 is reported as 1.2.
  h.ctx().progress(12, 10);
  EXPECT_DOUBLE_EQ(last()["progress"]["fraction"].get<double>(), 1.2);
  h.done();
}

TEST_F(TaskFixture, EqualMessagesEmitOnce) {
  auto h = start();
  sink->clear();
  h.message("Reading");
  // Repeating the current text adds no payload. The message sits under "progress" even though no
  // counts were reported.
  h.message("Reading");
  EXPECT_EQ(sink->count("task:update"), 1u);
  EXPECT_EQ(last()["progress"]["message"], "Reading");
  h.done();
}

TEST_F(TaskFixture, CancelRequestThenDone) {
  auto h = start();
  std::string id = h.id();
  EXPECT_TRUE(cancel(id));
  EXPECT_TRUE(h.is_cancelled());
  Json s = last();
  // cancel() only asks. The task keeps running until its handle finishes, and done() then ends it
  // as cancelled.
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["progress"]["message"], "Cancelling\u2026");
  // Ten letters plus three UTF-8 bytes for the ellipsis.
  EXPECT_EQ(s["progress"]["message"].get<std::string>().size(), 13u);
  h.done();
  EXPECT_EQ(last()["status"], "cancelled");
  EXPECT_TRUE(last().contains("completedAt"));
  EXPECT_FALSE(cancel(id));
  EXPECT_FALSE(cancel("no-such-task"));
}

TEST_F(TaskFixture, NotCancellableEmitsNothing) {
  auto h = start(false);
  sink->clear();
  EXPECT_FALSE(cancel(h.id()));
  EXPECT_EQ(sink->count("task:update"), 0u);
  h.done();
}

TEST_F(TaskFixture, FailAfterCancelIsAnError) {
  auto h = start();
  cancel(h.id());
  // Unlike done(), fail() outweighs a pending cancel request, so the error text is kept.
  h.fail("disk full");
  EXPECT_EQ(last()["status"], "error");
  EXPECT_EQ(last()["error"], "disk full");
}

TEST_F(TaskFixture, DroppedHandles) {
  std::string aborted_id, cancelled_id;
  {
    // The handle leaves scope without done() or fail(), which ends the task as an error. The id is
    // copied out first because the handle is gone when the result is read.
    auto h = start();
    aborted_id = h.id();
  }
  EXPECT_EQ(get(aborted_id)->status, TaskStatus::Error);
  EXPECT_EQ(get(aborted_id)->error, "task aborted unexpectedly");
  {
    auto h = start();
    cancelled_id = h.id();
    // With a cancel request pending, the same drop counts as a cancellation and leaves no error
    // text.
    cancel(cancelled_id);
  }
  EXPECT_EQ(get(cancelled_id)->status, TaskStatus::Cancelled);
  EXPECT_FALSE(get(cancelled_id)->error);
}

TEST_F(TaskFixture, FinishedTasksIgnoreLaterUpdates) {
  auto h = start();
  auto ctx = h.ctx();
  h.done();
  sink->clear();
  ctx.progress(1, 2);
  ctx.message("late");
  EXPECT_EQ(sink->count("task:update"), 0u);
}

TEST_F(TaskFixture, PruneKeepsFiftyRecentAndDropsOld) {
  // Ahead of the real clock, so tasks finished by other tests count as old.
  std::int64_t base = now_ms() + 86'400'000;
  std::int64_t now = base;
  // Reads the local by reference, so each assignment to now moves the clock.
  set_clock_for_tests([&] { return now; });
  auto running = start();

  now = base - 11 * 60 * 1000;  // finished eleven minutes before "now"
  std::string old_id;
  {
    auto h = start();
    old_id = h.id();
    h.done();
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    // Starts run from 60 seconds to 54.1 seconds before base, 100 ms apart, which gives the tasks
    // a definite order of age.
    now = base - 60'000 + i * 100;
    auto h = start();
    ids.push_back(h.id());
    h.done();
  }
  now = base;
  Json listed = list();
  EXPECT_TRUE(find(listed, running.id()));
  EXPECT_FALSE(find(listed, old_id));
  // Of the sixty, the fifty newest stay. Numbers 0 to 9 go although they finished only about a
  // minute ago.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(find(listed, ids[i]).has_value(), i >= 10) << i;
  // Newest start first.
  for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_GE(listed[i - 1]["startedAt"], listed[i]["startedAt"]);
  running.done();
}

}  // namespace
}  // namespace paperloom_core::tasks
