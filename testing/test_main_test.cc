// What the test programs' main (testing/gtest_main.cc) promises the runner:
// a run whose tests all skipped is reported as skipped, with each reason
// written down, and every program runs in a home of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/fixtures.h"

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
TEST(DISABLED_TestMainProbe, WritesItsHome) {
  const char* out = std::getenv("PAPERLOOM_TEST_MAIN_HOME_OUT");
  ASSERT_NE(out, nullptr);
  std::ofstream(out) << (std::getenv("HOME") != nullptr ? std::getenv("HOME") : "") << "\n"
                     << (std::getenv("XDG_CONFIG_HOME") != nullptr ? "xdg-set" : "xdg-unset") << "\n";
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
