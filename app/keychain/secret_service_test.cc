#include "app/keychain/secret_service.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>

#include "testing/process.h"

namespace paperloom_lib::keychain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(KeychainWaitLimit, TheTimeOutSaysHowLongItWaitedInWords) {
  struct Case {
    std::chrono::milliseconds limit;
    const char* text;
  };
  const Case cases[] = {
      {kDefaultWaitLimit, "the keychain did not answer within 2 minutes: x"},
      {1min, "the keychain did not answer within 1 minute: x"},
      {1s, "the keychain did not answer within 1 second: x"},
      {2500ms, "the keychain did not answer within 3 seconds: x"},
      {90s, "the keychain did not answer within 90 seconds: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(timed_out_text(c.limit, "x"), c.text) << c.limit.count();
}

// A keychain whose prompt nobody answers: a gnome-keyring of its own, on a bus
// of its own, that has no keyring yet, so that the first write makes it ask for
// the new keyring's password in a prompt window on the virtual display, where
// nobody answers. The write ends at the limit, in the program's words, and
// stores nothing. The connection is made once per process, so this runs in a
// child process of its own; a child that hangs fails.
TEST(KeychainPromptInSession, AWriteWhosePromptNobodyAnswersEndsAtTheLimit) {
  if (std::getenv("PAPERLOOM_TEST_DESKTOP_SESSION") == nullptr) {
    GTEST_SKIP() << "runs under testing/with-desktop-session.sh (its own CTest entry)";
  }
  if (const char* display = std::getenv("DISPLAY"); display == nullptr || *display == '\0') {
    GTEST_SKIP() << "the keyring's prompt needs a display to stay open";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const fs::path root = fs::temp_directory_path() / ("paperloom-keychain-" + std::to_string(::getpid()));
        for (const char* sub : {"home", "data", "config", "cache", "run"}) fs::create_directories(root / sub);
        fs::permissions(root / "run", fs::perms::owner_all);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        // The bus starts the keyring (and the keyring its prompter) on first use,
        // with the folders above.
        auto bus = paperloom_testing::run_process(
            {"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, {}, 10s);
        std::istringstream lines(bus.out);
        std::string address;
        long pid = 0;
        std::getline(lines, address);
        lines >> pid;
        if (bus.exit_code != 0 || address.empty() || pid <= 0) {
          std::fprintf(stderr, "the bus did not start: %s\n", bus.err.c_str());
          fs::remove_all(root);
          std::_Exit(3);
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        auto check = std::async(std::launch::async, [] {
          set_wait_limit(2s);
          const Entry entry{"com.paperloom.test", "unanswered"};
          const auto start = std::chrono::steady_clock::now();
          auto written = write(entry, "never kept");
          const auto took = std::chrono::steady_clock::now() - start;
          const std::string expected =
              "the keychain did not answer within 2 seconds: its password prompt (to create or unlock the keyring) "
              "was left unanswered, so nothing was stored";
          bool ok = true;
          if (written) {
            std::fprintf(stderr, "the write succeeded\n");
            ok = false;
          } else if (written.error().kind != WriteError::Kind::TimedOut || written.error().message != expected) {
            std::fprintf(stderr, "unexpected error: %s\n", written.error().message.c_str());
            ok = false;
          }
          if (took < 2s || took > 20s) {
            std::fprintf(stderr, "the write took %lld ms\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            ok = false;
          }
          auto read_back = read(entry);
          if (!read_back || read_back->has_value()) {
            std::fprintf(stderr, "the entry is there after all, or the read failed\n");
            ok = false;
          }
          return ok;
        });
        const bool finished = check.wait_for(60s) == std::future_status::ready;
        const bool ok = finished && check.get();
        if (!finished) std::fprintf(stderr, "hung\n");
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        std::error_code ec;
        fs::remove_all(root, ec);
        std::_Exit(ok ? 0 : finished ? 1 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace paperloom_lib::keychain
