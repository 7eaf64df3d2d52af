// The test programs' main.
// - A run whose filter selects no test fails: a CTest entry that names its tests
//   by a filter would otherwise stay green, running nothing, once a suite it
//   names is renamed or removed.
// - A run whose tests all skipped exits with kSkipped, which CTest reports as
//   skipped, not passed (cmake/pl_list_suites.cmake); every skipped test is
//   appended with its reason to the file PAPERLOOM_SKIP_LOG names, for the
//   summary of scripts/test.
// - With PAPERLOOM_SUITE_PROGRESS set, each suite and test is written to that
//   file as it starts and ends (testing/run-suites.sh, the runner of the CTest
//   entries that several short suites share).
// - The program runs in a home of its own, made here and removed at its end,
//   with no XDG folder of the caller's set: nothing in the home of whoever runs
//   the tests changes an answer. A run that was given a home of its own already
//   (PAPERLOOM_TEST_OWN_HOME: testing/with-desktop-session.sh, with-pulseaudio.sh,
//   and this program for the copies of itself its tests start) keeps it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr int kSkipped = 77;

class SkipLog : public ::testing::EmptyTestEventListener {
 public:
  explicit SkipLog(std::string file) : file_(std::move(file)) {}
  // The test's name is taken as it starts: asking the unit test for it while a
  // result is being added would wait on the lock the adding holds.
  void OnTestStart(const ::testing::TestInfo& info) override {
    test_ = std::string(info.test_suite_name()) + "." + info.name();
  }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.skipped()) return;
    std::string reason = result.message();
    for (char& c : reason) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    if (reason.empty()) reason = "(no reason given)";
    const std::string line = test_ + "\t" + reason + "\n";
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  std::string file_;
  std::string test_ = "?";
};

// What a run starts and ends, a line each, written at once so that a run that
// dies mid-test leaves the test it died in: testing/run-suites.sh reads it to
// name a suite that crashed and run the suites after it again.
class Progress : public ::testing::EmptyTestEventListener {
 public:
  explicit Progress(const std::string& file) : fd_(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {}
  ~Progress() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override { line("suite " + std::string(suite.name())); }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override { line("suite-end " + std::string(suite.name())); }
  void OnTestStart(const ::testing::TestInfo& info) override { line("test " + name(info)); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const auto* r = info.result();
    line("test-end " + name(info) + (r->Failed() ? " failed" : r->Skipped() ? " skipped" : " passed"));
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { line("done"); }

 private:
  static std::string name(const ::testing::TestInfo& info) {
    return std::string(info.test_suite_name()) + "." + info.name();
  }
  void line(std::string text) {
    if (fd_ < 0) return;
    text += "\n";
    (void)!::write(fd_, text.data(), text.size());
  }
  int fd_;
};

class OwnHome {
 public:
  OwnHome() {
    for (const char* made : {"PAPERLOOM_TEST_OWN_HOME", "PAPERLOOM_TEST_DESKTOP_SESSION"}) {
      if (const char* s = std::getenv(made); s != nullptr && *s != '\0') return;
    }
    std::string templ = std::filesystem::temp_directory_path().string() + "/pl-test-home-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    home_ = templ;
    ::setenv("HOME", home_.c_str(), 1);
    // A test that starts this program again (a crash child, a lock holder, a
    // death test run in a fresh process) hands it this home: such a child
    // often ends without returning from main (killed, crashed, _exit, an
    // exec), and a home of its own would then be left behind.
    ::setenv("PAPERLOOM_TEST_OWN_HOME", "1", 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(var);
  }
  ~OwnHome() {
    if (home_.empty()) return;
    std::error_code ec;
    // A test that took its own rights away from a folder still gets it removed.
    for (auto it = std::filesystem::recursive_directory_iterator(home_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(home_, ec);
  }
  OwnHome(const OwnHome&) = delete;
  OwnHome& operator=(const OwnHome&) = delete;

 private:
  std::string home_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  OwnHome home;
  if (const char* log = std::getenv("PAPERLOOM_SKIP_LOG"); log != nullptr && *log != '\0') {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipLog(log));
  }
  // For this run only: the copies of itself its tests start report nothing there.
  if (const char* file = std::getenv("PAPERLOOM_SUITE_PROGRESS"); file != nullptr && *file != '\0') {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Progress(file));
    ::unsetenv("PAPERLOOM_SUITE_PROGRESS");
  }
  const int failed = RUN_ALL_TESTS();
  if (failed != 0) return failed;
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (unit->test_to_run_count() == 0) {
    const std::string filter = GTEST_FLAG_GET(filter);
    std::fprintf(stderr, "No test matches the filter \"%s\": nothing ran.\n", filter.c_str());
    return 1;
  }
  if (unit->successful_test_count() == 0 && unit->skipped_test_count() > 0) {
    std::fprintf(stderr, "Every test that ran skipped itself: nothing was checked.\n");
    return kSkipped;
  }
  return 0;
}
