// What the test programs' main (testing/gtest_main.cc) promises the runner:
// a run whose tests all skipped is reported as skipped, with each reason
// written down, and every program runs in a home of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/fixtures.h"
#include "testing/process.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs this program again on `filter` with `env` added; its exit status.
int run_self(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const std::string flag = "--gtest_filter=" + filter;
    ::execl("/proc/self/exe", "self", flag.c_str(), "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(126);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The probes the tests below run in a program of their own (disabled, so a
// plain run leaves them out).
TEST(DISABLED_TestMainProbe, Skips) { GTEST_SKIP() << "asked to skip"; }
TEST(DISABLED_TestMainProbe, Passes) { SUCCEED(); }
// Ends as a crash child or a restarted program does: without returning from main.
TEST(DISABLED_TestMainProbe, EndsWithoutReturning) { ::_exit(0); }
TEST(DISABLED_TestMainProbe, WritesItsHome) {
  const char* out = std::getenv("PAPERLOOM_TEST_MAIN_HOME_OUT");
  ASSERT_NE(out, nullptr);
  std::ofstream(out) << (std::getenv("HOME") != nullptr ? std::getenv("HOME") : "") << "\n"
                     << (std::getenv("XDG_CONFIG_HOME") != nullptr ? "xdg-set" : "xdg-unset") << "\n";
}

// The probes of the shared entries' runner: a suite that dies mid-test between
// two that pass, and one whose every test skips.
TEST(DISABLED_RunnerFirstProbe, Passes) { SUCCEED(); }
TEST(DISABLED_RunnerCrashProbe, Passes) { SUCCEED(); }
TEST(DISABLED_RunnerCrashProbe, Dies) { std::abort(); }
TEST(DISABLED_RunnerCrashProbe, NeverReached) { SUCCEED(); }
TEST(DISABLED_RunnerLastProbe, Passes) { SUCCEED(); }
TEST(DISABLED_RunnerSkipProbe, Skips) { GTEST_SKIP() << "asked to skip"; }
TEST(DISABLED_RunnerFailProbe, Fails) { ADD_FAILURE() << "asked to fail"; }

struct RunnerRun {
  int status = -1;
  std::string out;  // what it printed, the report last
  std::string all;  // with what it said on standard error
};

// testing/run-suites.sh on this program's suites, as a shared CTest entry runs them.
RunnerRun run_suites(const std::vector<std::string>& suites) {
  std::vector<std::string> argv = {"/bin/bash", (paperloom_testing::source_dir() / "testing/run-suites.sh").string(),
                                   "/proc/" + std::to_string(::getpid()) + "/exe"};
  argv.insert(argv.end(), suites.begin(), suites.end());
  ::setenv("GTEST_ALSO_RUN_DISABLED_TESTS", "1", 1);
  auto r = paperloom_testing::run_process(argv, {}, std::chrono::seconds(120));
  ::unsetenv("GTEST_ALSO_RUN_DISABLED_TESTS");
  return {r.exit_code, r.out, r.out + r.err};
}

// A suite that crashes in a shared entry is named with the test it died in,
// the suites after it still run, and the entry fails.
TEST(SharedEntryRunner, ASuiteThatCrashesIsNamedAndTheOthersStillRun) {
  const auto run = run_suites({"DISABLED_RunnerFirstProbe", "DISABLED_RunnerCrashProbe", "DISABLED_RunnerLastProbe"});
  EXPECT_EQ(run.status, 1) << run.all;
  const auto report = run.out.substr(std::min(run.out.find("Suites of this entry:"), run.out.size()));
  EXPECT_EQ(report,
            "Suites of this entry:\n"
            "  DISABLED_RunnerFirstProbe: passed (1 tests)\n"
            "  DISABLED_RunnerCrashProbe: CRASHED in DISABLED_RunnerCrashProbe.Dies (signal 6, ABRT)\n"
            "  DISABLED_RunnerLastProbe: passed (1 tests)\n")
      << run.all;
  EXPECT_EQ(run.all.find("DISABLED_RunnerCrashProbe.NeverReached"), std::string::npos) << run.all;
}

// Each suite's verdict: a failure fails the entry; an entry whose every test
// skipped is skipped (77), one with a pass beside the skips passes.
TEST(SharedEntryRunner, EachSuiteIsReportedAndOnlyAnEntryOfSkipsIsSkipped) {
  struct Case {
    std::vector<std::string> suites;
    int status;
    std::string report;
  };
  const std::vector<Case> cases = {
      {{"DISABLED_RunnerSkipProbe", "DISABLED_RunnerFirstProbe"}, 0,
       "  DISABLED_RunnerSkipProbe: skipped (every one of its 1 tests)\n  DISABLED_RunnerFirstProbe: passed (1 tests)\n"},
      {{"DISABLED_RunnerSkipProbe"}, 77, "  DISABLED_RunnerSkipProbe: skipped (every one of its 1 tests)\n"},
      {{"DISABLED_RunnerFailProbe", "DISABLED_RunnerLastProbe"}, 1,
       "  DISABLED_RunnerFailProbe: FAILED (1 of 1 tests)\n  DISABLED_RunnerLastProbe: passed (1 tests)\n"},
  };
  for (const auto& c : cases) {
    const auto run = run_suites(c.suites);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_NE(run.out.find("Suites of this entry:\n" + c.report), std::string::npos) << run.out;
  }
}

TEST(TestMain, ARunWhoseTestsAllSkippedIsReportedSkippedWithItsReason) {
  paperloom_testing::TempDir dir;
  const fs::path log = dir.path() / "skips.txt";
  EXPECT_EQ(run_self("DISABLED_TestMainProbe.Skips", {{"PAPERLOOM_SKIP_LOG", log}}), 77);
  EXPECT_EQ(slurp(log), "DISABLED_TestMainProbe.Skips\tasked to skip\n");
  // A run where one test passed beside the skipped one passed; the skip is still written down.
  fs::remove(log);
  EXPECT_EQ(run_self("DISABLED_TestMainProbe.Skips:DISABLED_TestMainProbe.Passes", {{"PAPERLOOM_SKIP_LOG", log}}), 0);
  EXPECT_EQ(slurp(log), "DISABLED_TestMainProbe.Skips\tasked to skip\n");
  // Nothing skipped: nothing written, and a pass.
  fs::remove(log);
  EXPECT_EQ(run_self("DISABLED_TestMainProbe.Passes", {{"PAPERLOOM_SKIP_LOG", log}}), 0);
  EXPECT_FALSE(fs::exists(log));
}

TEST(TestMain, EachProgramRunsInAHomeOfItsOwnThatIsRemovedAfterIt) {
  paperloom_testing::TempDir dir;
  const fs::path out = dir.path() / "home.txt";
  const char* mine = std::getenv("HOME");
  ASSERT_NE(mine, nullptr);
  // Run as from a caller with a home and XDG folders of its own, which the program must not see.
  EXPECT_EQ(run_self("DISABLED_TestMainProbe.WritesItsHome", {{"PAPERLOOM_TEST_MAIN_HOME_OUT", out},
                                                     {"HOME", dir.path()},
                                                     {"XDG_CONFIG_HOME", dir.path() / "config"},
                                                     {"PAPERLOOM_TEST_OWN_HOME", ""},
                                                     {"PAPERLOOM_TEST_DESKTOP_SESSION", ""}}),
            0);
  std::istringstream lines(slurp(out));
  std::string home, xdg;
  std::getline(lines, home);
  std::getline(lines, xdg);
  EXPECT_NE(home, dir.path().string());
  EXPECT_NE(home, "");
  EXPECT_EQ(xdg, "xdg-unset");
  EXPECT_FALSE(fs::exists(home)) << "the program's own home is left: " << home;
}

// A copy of the program that a test starts (a crash child, a lock holder, a
// death test's fresh process) works in the home of the test that started it,
// and one that never returns from main leaves no home of its own behind.
TEST(TestMain, AProgramItsTestsStartAgainKeepsTheirHomeAndLeavesNone) {
  paperloom_testing::TempDir dir;
  const fs::path out = dir.path() / "home.txt";
  const char* mine = std::getenv("HOME");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(run_self("DISABLED_TestMainProbe.WritesItsHome", {{"PAPERLOOM_TEST_MAIN_HOME_OUT", out}}), 0);
  std::istringstream lines(slurp(out));
  std::string home;
  std::getline(lines, home);
  EXPECT_EQ(home, mine);
  const fs::path temp = dir.path() / "temp";
  fs::create_directories(temp);
  EXPECT_EQ(run_self("DISABLED_TestMainProbe.EndsWithoutReturning", {{"TMPDIR", temp}}), 0);
  EXPECT_TRUE(fs::is_empty(temp)) << "a home was left in " << temp << ": " << fs::directory_iterator(temp)->path();
}
