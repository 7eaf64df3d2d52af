#include "app/universe/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/process/lifecycle.h"
#include "testing/fixtures.h"
#include "testing/manual_clock.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

extern char** environ;

namespace paperloom_lib::universe::lock {
namespace {

using paperloom_testing::LogCapture;
using paperloom_testing::ManualClock;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::string_view kMachine = "11111111-2222-4333-8444-555555555555";

// Every test runs on a clock it moves by hand, with a fixed machine id, and
// leaves no root held behind.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>(kNow);
    set_clock(clock_);
    set_machine_id(std::string(kMachine));
  }
  void TearDown() override {
    release_all_blocking();
    set_clock(nullptr);
    set_heartbeat_period(std::chrono::seconds(30));
  }
  LockFile other_holder(std::int64_t heartbeat, std::optional<std::string> machine = "other-machine") {
    return LockFile{LockInfo{4242, "another-host", "1.0.0", heartbeat - 1000, heartbeat}, std::move(machine), std::nullopt};
  }
  void put(const LockFile& f) { write_file(lock_path(root()), lock_file_text(f)); }
  std::string root() const { return dir_.path().string(); }

  std::shared_ptr<ManualClock> clock_;
  TempDir dir_;
  AcquireEnv env_{"9.9.9", nullptr};
};

TEST_F(LockTest, FileTextHasTheHolderKeysInOrderAndTheMachineIdWhenKnown) {
  LockFile f{LockInfo{7, "h", "1.2.3", 10, 20}, std::string("m"), std::int64_t{5}};
  EXPECT_EQ(lock_file_text(f),
            "{\n  \"pid\": 7,\n  \"hostname\": \"h\",\n  \"appVersion\": \"1.2.3\",\n  \"acquiredAtMs\": 10,\n"
            "  \"heartbeatAtMs\": 20,\n  \"machineId\": \"m\"\n}");
  f.machine_id.reset();
  EXPECT_EQ(lock_file_text(f).find("machineId"), std::string::npos);
}

TEST_F(LockTest, ReadingRefusesAnythingButACompleteObject) {
  const std::string good = R"({"pid":1,"hostname":"h","appVersion":"v","acquiredAtMs":1,"heartbeatAtMs":2)";
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {
      {good + "}", true},
      {good + R"(,"processStartedAtMs":9,"future":[1]})", true},
      {good + R"(,"machineId":"m"})", true},
      {R"({"pid":1,"hostname":"h","appVersion":"v","acquiredAtMs":1})", false},
      {R"({"pid":"1","hostname":"h","appVersion":"v","acquiredAtMs":1,"heartbeatAtMs":2})", false},
      {R"({"pid":-1,"hostname":"h","appVersion":"v","acquiredAtMs":1,"heartbeatAtMs":2})", false},
      {good + R"(,"pid":2})", false},
      {R"([1,"h","v",1,2])", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lock_file(c.text).has_value(), c.parses) << c.text;
  auto f = parse_lock_file(good + R"(,"processStartedAtMs":9})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->process_started_at_ms, 9);
}

TEST_F(LockTest, MachineIdIsReadTrimmedOrCreatedOnce) {
  TempDir config;
  write_file(config / "paperloom" / "machine-id", std::string(kMachine) + "\n");
  EXPECT_EQ(machine_id_in(config.path()), std::string(kMachine));
  write_file(config / "paperloom" / "machine-id", "  \n");
  auto fresh = machine_id_in(config.path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 36u);
  EXPECT_EQ((*fresh)[14], '4');  // version 4
  EXPECT_EQ(read_file(config / "paperloom" / "machine-id"), *fresh);
  EXPECT_EQ(machine_id_in(config.path()), fresh);
  EXPECT_FALSE(machine_id_in(std::nullopt));
  write_file(config / "blocker", "x");
  EXPECT_FALSE(machine_id_in(config / "blocker"));
}

TEST_F(LockTest, TakeOverFollowsTheHeartbeatAgeAndForce) {
  struct Case {
    std::int64_t heartbeat;
    bool force;
    bool acquired;
    std::optional<std::int64_t> age;
  } cases[] = {
      {kNow - 119999, false, false, 119999},
      {kNow - 120000, false, true, std::nullopt},
      {kNow + 5000, false, false, 0},
      {kNow - 1000, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    put(other_holder(c.heartbeat));
    auto r = acquire(root(), c.force, env_);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->acquired, c.acquired) << c.heartbeat;
    EXPECT_EQ(r->heartbeat_age_ms, c.age);
    if (c.acquired) {
      EXPECT_EQ(r->holder, std::nullopt);
      auto now = read_lock_file(lock_path(root()));
      ASSERT_TRUE(now);
      EXPECT_TRUE(is_ours(now->info));
      EXPECT_EQ(now->info.app_version, "9.9.9");
      EXPECT_EQ(now->machine_id, std::string(kMachine));
      EXPECT_EQ(read_file(lock_path(root())).find("processStartedAtMs"), std::string::npos);
      release(root());
    } else {
      EXPECT_EQ(r->holder->pid, 4242u);
      EXPECT_FALSE(is_held(root()));
    }
  }
}

TEST_F(LockTest, OwnStaleRecordsAndBrokenFilesAreTakenOver) {
  LockFile mine{our_info(), std::nullopt, std::nullopt};
  mine.info.heartbeat_at_ms = kNow;  // fresh, but names this very process
  for (const std::string& text : {lock_file_text(mine), std::string(), std::string("{oops")}) {
    write_file(lock_path(root()), text);
    auto r = acquire(root(), false, env_);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->acquired) << text;
    release(root());
  }
}

TEST_F(LockTest, AcquiringAMissingRootCreatesItAndAHeldRootIsNotRewritten) {
  const std::string missing = (dir_.path() / "new" / "root").string();
  auto r = acquire(missing, false, env_);
  ASSERT_TRUE(r && r->acquired);
  const std::string before = read_file(lock_path(missing));
  clock_->set_wall_ms(kNow + 5);
  auto again = acquire(missing, false, env_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->acquired);
  EXPECT_EQ(again->holder, std::nullopt);
  EXPECT_EQ(read_file(lock_path(missing)), before);
  EXPECT_EQ(to_json(*again).dump(), R"({"acquired":true,"holder":null,"heartbeatAgeMs":null})");
  release(missing);
  EXPECT_FALSE(std::filesystem::exists(lock_path(missing)));
}

TEST_F(LockTest, AnUnwritableLockFailsWithTheWriteErrorAndHoldsNothing) {
  write_file(dir_ / ".paperloom", "a file where the folder should be");
  auto r = acquire(root(), false, env_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().display().empty());
  EXPECT_FALSE(is_held(root()));
}

TEST_F(LockTest, ReleaseOnlyDeletesItsOwnFileOfAHeldRoot) {
  // Not held: a file naming this process stays.
  LockFile mine{our_info(), std::nullopt, std::nullopt};
  put(mine);
  release(root());
  EXPECT_TRUE(std::filesystem::exists(lock_path(root())));

  // Held, but another instance wrote the file since: it stays, the release is logged.
  ASSERT_TRUE(acquire(root(), false, env_)->acquired);
  put(other_holder(kNow));
  LogCapture logs;
  release(root());
  EXPECT_FALSE(is_held(root()));
  ASSERT_TRUE(read_lock(lock_path(root())));
  EXPECT_EQ(read_lock(lock_path(root()))->pid, 4242u);
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Info, "universe lock released"), 1u);
}

TEST_F(LockTest, HeartbeatMovesOnlyTheHeartbeatAndRecreatesARemovedFolder) {
  const auto parks = clock_->parks();
  ASSERT_TRUE(acquire(root(), false, env_)->acquired);
  ASSERT_TRUE(clock_->wait_parked_after(parks));
  ASSERT_TRUE(clock_->advance_and_settle(std::chrono::seconds(30)));
  auto f = read_lock(lock_path(root()));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->acquired_at_ms, kNow);
  EXPECT_EQ(f->heartbeat_at_ms, kNow + 30000);

  std::filesystem::remove_all(dir_ / ".paperloom");
  ASSERT_TRUE(clock_->advance_and_settle(std::chrono::seconds(30)));
  f = read_lock(lock_path(root()));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->heartbeat_at_ms, kNow + 60000);
}

// An instance displaced with `force` must not write its record back: it lets the
// root go and tells the window.
TEST_F(LockTest, ADisplacedHolderStopsAndReportsTheLoss) {
  auto sink = paperloom_testing::recording_sink();
  env_.events = sink;
  const auto parks = clock_->parks();
  ASSERT_TRUE(acquire(root(), false, env_)->acquired);
  ASSERT_TRUE(clock_->wait_parked_after(parks));
  put(other_holder(kNow));
  clock_->advance(std::chrono::seconds(30));
  ASSERT_TRUE(sink->wait_for(kLockLostEvent, 1));
  EXPECT_FALSE(is_held(root()));
  EXPECT_EQ(read_lock(lock_path(root()))->pid, 4242u);
  const auto payload = sink->payloads(kLockLostEvent).at(0);
  EXPECT_EQ(payload["rootPath"], root());
  EXPECT_EQ(payload["holder"]["hostname"], "another-host");
  // Nothing beats for it any more.
  clock_->advance(std::chrono::seconds(60));
  EXPECT_EQ(read_lock(lock_path(root()))->pid, 4242u);
}

TEST_F(LockTest, TheShellsExitReleasesEveryHeldRoot) {
  TempDir other;
  ASSERT_TRUE(acquire(root(), false, env_)->acquired);
  ASSERT_TRUE(acquire(other.path().string(), false, env_)->acquired);
  paperloom_lib::release_universes_for_exit();
  EXPECT_FALSE(is_held(root()));
  EXPECT_FALSE(is_held(other.path().string()));
  EXPECT_FALSE(std::filesystem::exists(lock_path(root())));
  EXPECT_FALSE(std::filesystem::exists(lock_path(other.path())));
}

TEST_F(LockTest, AnExitedProcessOfThisMachineIsRecognised) {
  // A child that has exited and been reaped: its pid names no process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  LockFile f = other_holder(kNow, std::string(kMachine));
  f.info.pid = static_cast<std::uint32_t>(child);
  EXPECT_TRUE(left_by_exited_local_process(f));
  f.machine_id = "elsewhere";
  EXPECT_FALSE(left_by_exited_local_process(f));
  f.machine_id.reset();
  EXPECT_FALSE(left_by_exited_local_process(f));
  f.machine_id = std::string(kMachine);
  f.info.pid = static_cast<std::uint32_t>(::getpid());
  EXPECT_FALSE(left_by_exited_local_process(f));
  f.info.pid = 0x80000001u;  // negative as a signed pid
  EXPECT_FALSE(left_by_exited_local_process(f));
}

// ---- real second instances ----

// The body of a second instance: the test binary started again with this test as
// its only one. It takes the lock, says so, keeps it until the root is taken
// from it (then says that) or for at most a minute.
TEST(LockHolderProcess, HoldsTheRootGivenInItsEnvironment) {
  const char* root = std::getenv("PAPERLOOM_LOCK_HOLDER_ROOT");
  if (root == nullptr) GTEST_SKIP() << "only runs as the second instance of the lock tests";
  set_machine_id(std::string(std::getenv("PAPERLOOM_LOCK_HOLDER_MACHINE")));
  set_heartbeat_period(std::chrono::milliseconds(100));
  auto r = acquire(root, false, AcquireEnv{"holder", nullptr});
  ASSERT_TRUE(r && r->acquired);
  write_file(std::filesystem::path(root) / "holder-ready", "1");
  for (int i = 0; i < 600 && is_held(root); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!is_held(root)) write_file(std::filesystem::path(root) / "holder-lost", "1");
  release(root);
}

class SecondInstance {
 public:
  SecondInstance(const std::string& root, std::string_view machine) : root_(root) {
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    env_s.push_back("PAPERLOOM_LOCK_HOLDER_ROOT=" + root);
    env_s.push_back("PAPERLOOM_LOCK_HOLDER_MACHINE=" + std::string(machine));
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=LockHolderProcess.HoldsTheRootGivenInItsEnvironment";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~SecondInstance() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool wait_for_file(std::string_view name) const {
    for (int i = 0; i < 600; ++i) {
      if (std::filesystem::exists(std::filesystem::path(root_) / name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string root_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST_F(LockTest, AKilledHolderOfAnotherMachineIsTakenOverOnceItsHeartbeatIsStale) {
  SecondInstance holder(root(), "a-machine-elsewhere");
  ASSERT_GT(holder.pid(), 0);
  ASSERT_TRUE(holder.wait_for_file("holder-ready"));
  holder.kill_hard();
  auto left = read_lock(lock_path(root()));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->pid, static_cast<std::uint32_t>(holder.pid()));
  // Its pid is gone, but the file says another machine: only age lets it go.
  clock_->set_wall_ms(left->heartbeat_at_ms + 119999);
  auto refused = acquire(root(), false, env_);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->acquired);
  EXPECT_EQ(refused->heartbeat_age_ms, 119999);
  clock_->set_wall_ms(left->heartbeat_at_ms + 120000);
  auto taken = acquire(root(), false, env_);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->acquired);
}

TEST_F(LockTest, AKilledHolderOfThisMachineIsTakenOverAtOnce) {
  SecondInstance holder(root(), kMachine);
  ASSERT_TRUE(holder.wait_for_file("holder-ready"));
  holder.kill_hard();
  auto left = read_lock(lock_path(root()));
  ASSERT_TRUE(left);
  clock_->set_wall_ms(left->heartbeat_at_ms + 10);  // still fresh
  auto taken = acquire(root(), false, env_);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->acquired);
}

TEST_F(LockTest, ALiveHolderKeepsTheRootUntilForcedAndThenLetsItGo) {
  SecondInstance holder(root(), kMachine);
  ASSERT_TRUE(holder.wait_for_file("holder-ready"));
  // The holder beats on the real clock; ours reads its heartbeat as fresh.
  auto info = read_lock(lock_path(root()));
  ASSERT_TRUE(info);
  clock_->set_wall_ms(info->heartbeat_at_ms + 1000);
  auto refused = acquire(root(), false, env_);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->acquired);
  ASSERT_TRUE(refused->holder);
  EXPECT_EQ(refused->holder->pid, static_cast<std::uint32_t>(holder.pid()));
  EXPECT_EQ(refused->holder->app_version, "holder");

  auto forced = acquire(root(), true, env_);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->acquired);
  // The displaced instance notices at its next beat and writes nothing back.
  ASSERT_TRUE(holder.wait_for_file("holder-lost"));
  EXPECT_EQ(holder.wait_exit(), 0);
  auto now = read_lock(lock_path(root()));
  ASSERT_TRUE(now);
  EXPECT_TRUE(is_ours(*now));
}

}  // namespace
}  // namespace paperloom_lib::universe::lock
