// Namespace paperloom_lib::commands::git::status, the path its callers name; it lives in app/git/.
#include "app/git/status.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/git_fixtures.h"

namespace paperloom_lib::commands::git::status {
namespace {

using namespace std::chrono_literals;
using paperloom_testing::GitSandbox;
using paperloom_testing::write_file;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// What one subscriber received. The sender shares the inbox's state, so a poller
// that sends once more after a test body ended (its subscription is removed in
// TearDown) writes into live memory.
class Inbox {
 public:
  Send sender() {
    return [state = state_](const Json& j) {
      std::lock_guard lock(state->mu);
      state->got.push_back(j);
      state->cv.notify_all();
      return true;
    };
  }
  // The count runs from the inbox's start, not from the call, so wait_for(3) returns at once when
  // three snapshots are already there. A test that wants fresh ones adds to the size it saw, as in
  // seen + 3.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] { return state_->got.size() >= n; });
  }
  // A copy made under the lock, so a test can read it while the poller goes on appending.
  std::vector<Json> all() {
    std::lock_guard lock(state_->mu);
    return state_->got;
  }
  std::size_t size() {
    std::lock_guard lock(state_->mu);
    return state_->got.size();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json> got;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Asks every 10 ms, and once more after the deadline, so that a condition that came true during
// the last sleep still counts.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class GitStatus : public ::testing::Test {
 protected:
  GitSandbox sandbox;
  std::vector<std::uint64_t> ids;
  void SetUp() override { set_poll_period(40ms); }
  // Ids a test already removed are removed again here, which changes nothing. Waiting for zero
  // pollers matters because the count covers the whole process: one left over would spoil the
  // exact counts of the next test.
  void TearDown() override {
    for (auto id : ids) remove_subscription(id);
    EXPECT_TRUE(eventually([] { return running_pollers() == 0; })) << "a poller outlived its subscriptions";
    set_poll_period(2500ms);
  }
  std::uint64_t sub(const fs::path& cwd, Inbox& inbox, const std::string& view = "main") {
    ids.push_back(subscribe(cwd.string(), view, inbox.sender()));
    return ids.back();
  }
};

TEST_F(GitStatus, OnePollerServesEveryViewAndALateSubscriberGetsTheLastSnapshotAtOnce) {
  const auto repo = sandbox.make_repo("repo");
  write_file(repo / "new.txt", "x");
  Inbox first, second;
  const auto a = sub(repo, first, "main");
  ASSERT_TRUE(first.wait_for(1));
  const auto before = second.size();
  const auto b = sub(repo, second, "other");
  EXPECT_GT(b, a);
  // Checked without waiting, so subscribe must have sent the stored snapshot before it returned.
  EXPECT_GE(second.size(), before + 1) << "the stored snapshot was not sent on subscribing";
  ASSERT_TRUE(second.wait_for(3));
  EXPECT_EQ(running_pollers(), 1u);
  const Json s = first.all().front();
  EXPECT_TRUE(s["ok"]);
  EXPECT_NE(s["raw"].get<std::string>().find("## main"), std::string::npos) << s.dump();
  EXPECT_NE(s["raw"].get<std::string>().find("?? new.txt"), std::string::npos) << s.dump();
  // ordered_json keeps insertion order, so this pins "ok" as the first key the front end sees.
  EXPECT_EQ(std::string(s.begin().key()), "ok");
}

TEST_F(GitStatus, ASubfolderOrAPlainFolderGivesOneNotRepoSnapshotUntilARefreshAfterInit) {
  const auto repo = sandbox.make_repo("repo");
  fs::create_directories(repo / "docs");
  Inbox inside;
  sub(repo / "docs", inside);
  ASSERT_TRUE(inside.wait_for(1));
  // Comparing the whole dump fixes the key order and the absence of further keys, not just the
  // values.
  EXPECT_EQ(inside.all().front().dump(),
            R"({"ok":false,"raw":"","stderr":"","exitCode":0,"notRepo":true,"gitMissing":false})");

  const auto plain = sandbox / "plain";
  fs::create_directories(plain);
  Inbox outside;
  sub(plain, outside);
  ASSERT_TRUE(outside.wait_for(1));
  EXPECT_TRUE(outside.all().front()["notRepo"]);
  EXPECT_TRUE(eventually([] { return running_pollers() == 0; }));
  // Longer than three periods of 40 ms: a poller still at work would have sent a second snapshot
  // by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(outside.size(), 1u);

  sandbox.git(plain, {"init", "-q"});
  // The text must equal the one subscribed with, since that text is the key. The subscription
  // outlived its poller, so the restarted one serves it: one old snapshot plus two new ones make
  // the three awaited below.
  refresh(plain.string());
  ASSERT_TRUE(outside.wait_for(3));
  EXPECT_TRUE(outside.all().back()["ok"]) << outside.all().back().dump();
}

TEST_F(GitStatus, RefreshWithoutSubscribersRunsNothingAndUnsubscribingTheLastEndsThePoller) {
  const auto repo = sandbox.make_repo("repo");
  refresh(repo.string());
  EXPECT_EQ(running_pollers(), 0u);
  Inbox inbox;
  const auto id = sub(repo, inbox);
  ASSERT_TRUE(inbox.wait_for(1));
  remove_subscription(id);
  remove_subscription(id);  // an unknown id changes nothing
  ASSERT_TRUE(eventually([] { return running_pollers() == 0; }));
  const auto after = inbox.size();
  // Five periods of 40 ms, enough for a surviving poller to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inbox.size(), after);
}

TEST_F(GitStatus, ResubscribingNeverLeavesTwoPollersForOneFolder) {
  const auto repo = sandbox.make_repo("repo");
  // Each round unsubscribes right after the first snapshot, so the next subscription may arrive
  // while the former poller has yet to notice that it lost the folder.
  for (int round = 0; round < 5; ++round) {
    Inbox inbox;
    const auto id = subscribe(repo.string(), "main", inbox.sender());
    ASSERT_TRUE(inbox.wait_for(1));
    remove_subscription(id);
  }
  Inbox last;
  sub(repo, last);
  ASSERT_TRUE(last.wait_for(3));
  // Earlier pollers notice at their next check that the folder is no longer theirs.
  EXPECT_TRUE(eventually([] { return running_pollers() == 1; }, 5s));
  // A second look several periods later shows that the count of one was not a passing moment.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(running_pollers(), 1u);
}

TEST_F(GitStatus, ALoadingWebViewLosesItsSubscriptionsAndOthersKeepTheirs) {
  const auto repo = sandbox.make_repo("repo");
  Inbox reloaded, other;
  sub(repo, reloaded, "view-a");
  sub(repo, other, "view-b");
  ASSERT_TRUE(reloaded.wait_for(1));
  drop_webview_subscriptions("view-a");
  const auto frozen = reloaded.size();
  const auto seen = other.size();
  // Three more snapshots for the other view prove that polling went on while the dropped one stood
  // still.
  ASSERT_TRUE(other.wait_for(seen + 3));
  EXPECT_LE(reloaded.size(), frozen + 1);  // at most the snapshot already on its way
  EXPECT_EQ(running_pollers(), 1u);
}

TEST_F(GitStatus, ARemovedRepositoryKeepsBeingReportedAsNotARepository) {
  const auto repo = sandbox.make_repo("repo");
  Inbox inbox;
  sub(repo, inbox);
  ASSERT_TRUE(inbox.wait_for(1));
  // The poller has seen a repository by now, so unlike one started in a plain folder it must keep
  // running and reporting.
  fs::remove_all(repo / ".git");
  ASSERT_TRUE(eventually([&] {
    auto all = inbox.all();
    return all.size() >= 2 && all.back()["notRepo"] == true;
  }));
  const auto n = inbox.size();
  ASSERT_TRUE(inbox.wait_for(n + 2));
  EXPECT_EQ(running_pollers(), 1u);
}

}  // namespace
}  // namespace paperloom_lib::commands::git::status
