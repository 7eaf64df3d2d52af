// A sync cycle killed with SIGKILL at random points (during commit, fetch,
// merge and push) never damages the repository or loses a change, and the next
// cycle completes. The cycle runs in a child: this test binary started again
// with only the child's test selected.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "core/fs/chosen_roots.h"
#include "app/universe/git_autocommit/cycle.h"
#include "testing/fixtures.h"
#include "testing/git_fixtures.h"

namespace paperloom_lib::universe::git_autocommit {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::write_file;
using namespace std::chrono_literals;

constexpr const char* kRootVar = "PL_SYNC_CRASH_ROOT";

Settings crash_settings() {
  Settings s;
  s.enabled = true;
  return s;
}

TEST(SyncCrashChild, RunsOneCycle) {
  const char* root = std::getenv(kRootVar);
  if (root == nullptr) GTEST_SKIP() << "started by SyncCrash.KilledCyclesLoseNothing";
  (void)run_once(paperloom_core::events::null_sink(), root, crash_settings());
}

pid_t start_child(const fs::path& root) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kRootVar, root.c_str(), 1);
    // The child keeps the sandbox's home, where the remote is kept as a chosen library.
    ::setenv("PAPERLOOM_TEST_OWN_HOME", "1", 1);
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=SyncCrashChild.RunsOneCycle", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return pid;
}

TEST(SyncCrash, KilledCyclesLoseNothing) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  paperloom_testing::GitSandbox sb;
  const auto seed = sb.make_repo("seed");
  const auto remote = sb.make_bare("remote.git", seed);
  // A remote on this computer is another library (the children know no picks),
  // one chosen in an earlier session: the record in the sandbox's home says so.
  fs::create_directories(remote / ".paperloom");
  sb.set_env("XDG_DATA_HOME", (sb.home() / ".local" / "share").string());
  paperloom_core::files::choose_root(remote);
  const fs::path a = sb / "a", b = sb / "b";
  sb.git(sb.root(), {"clone", "-q", remote.string(), a.string()});
  sb.git(sb.root(), {"clone", "-q", remote.string(), b.string()});
  auto git = [&](const fs::path& d, std::vector<std::string> args) { return trimmed(sb.git(d, args).out); };
  auto sink = paperloom_core::events::null_sink();

  // How long one full cycle (commit, fetch, merge, push) takes here.
  write_file(a / "a0.md", "a0\n");
  (void)run_once(sink, a.string(), crash_settings());
  write_file(b / "b0.md", "b0\n");
  auto t0 = std::chrono::steady_clock::now();
  const pid_t timing = start_child(b);
  int status = 0;
  ASSERT_EQ(::waitpid(timing, &status, 0), timing);
  const auto full = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(git(remote, {"rev-parse", "main"}), git(b, {"rev-parse", "HEAD"}));

  std::mt19937 rng(20261217);
  std::map<std::string, std::string> written;  // every file b was given, by name
  written["b0.md"] = "b0\n";
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(a / ("a" + std::to_string(round) + ".md"), "from a\n");
    (void)run_once(sink, a.string(), crash_settings());
    const std::string name = "b" + std::to_string(round) + ".md";
    const std::string content = "round " + std::to_string(round) + "\n" + std::string(4096, 'x');
    write_file(b / name, content);
    written[name] = content;
    write_file(b / "shared.md", "shared " + std::to_string(round) + "\n");
    written["shared.md"] = "shared " + std::to_string(round) + "\n";
    const std::string before = git(b, {"rev-parse", "HEAD"});

    const pid_t child = start_child(b);
    std::uniform_int_distribution<long> at(0, std::chrono::duration_cast<std::chrono::microseconds>(full).count());
    std::this_thread::sleep_for(std::chrono::microseconds(at(rng)));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    // git processes of the killed cycle run on in their own groups; they are
    // ours now (subreaper), so wait for every one of them to end.
    while (::waitpid(-1, &status, 0) > 0) {
    }
    EXPECT_EQ(sb.git(b, {"fsck", "--no-progress"}, true).exit_code, 0);
    EXPECT_EQ(sb.git(b, {"merge-base", "--is-ancestor", before, "HEAD"}, true).exit_code, 0);
    for (const auto& [file, text] : written) EXPECT_EQ(read_file(b / file), text) << file;

    const auto rep = run_once(sink, b.string(), crash_settings());
    EXPECT_FALSE(rep.commit_error) << rep.commit_error.value_or("");
    EXPECT_FALSE(rep.pull_error) << rep.pull_error.value_or("");
    EXPECT_FALSE(rep.push_error) << rep.push_error.value_or("");
    EXPECT_EQ(git(remote, {"rev-parse", "main"}), git(b, {"rev-parse", "HEAD"}));
    EXPECT_EQ(git(b, {"status", "--porcelain"}), "");
    for (const auto& [file, text] : written) EXPECT_EQ(git(remote, {"show", "main:" + file}), trimmed(text)) << file;
    EXPECT_TRUE(fs::exists(b / ("a" + std::to_string(round) + ".md")));
  }
  EXPECT_EQ(sb.git(remote, {"fsck", "--no-progress"}, true).exit_code, 0);
}

}  // namespace
}  // namespace paperloom_lib::universe::git_autocommit
