#include "app/keychain/secret_service.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <cstring>
#include <thread>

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

// A desktop of the child's own under `root`: XDG folders and a session bus,
// whose address goes into the environment. The bus's process id; the child
// ends with status 3 when the bus does not start.
long start_private_session(const fs::path& root) {
  for (const char* sub : {"home", "data", "config", "cache", "run"}) fs::create_directories(root / sub);
  fs::permissions(root / "run", fs::perms::owner_all);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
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
  return pid;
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
        // The bus starts the keyring (and the keyring its prompter) on first use,
        // with the folders made here.
        const long pid = start_private_session(root);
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


// A gnome-keyring of the test's own on its bus, unlocked (and its login keyring
// made) with `password`; the answer is the daemon's process id.
pid_t start_keyring(const char* password) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
             static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(in[0]);
  [[maybe_unused]] auto written = ::write(in[1], password, std::strlen(password));
  ::close(in[1]);
  // Serving once the keyring's name on the bus has an owner.
  for (int i = 0; i < 100; ++i) {
    auto owned = paperloom_testing::run_process({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                                 "--object-path", "/org/freedesktop/DBus", "--method",
                                                 "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"},
                                                {}, 5s);
    if (owned.out.find("true") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  return pid;
}

// The child of the test below: 0 when the write and read after the restart worked.
[[noreturn]] void keyring_restart_child() {
  const fs::path root = fs::temp_directory_path() / ("paperloom-keyring-restart-" + std::to_string(::getpid()));
  ::unsetenv("DISPLAY");
  const long bus_pid = start_private_session(root);
  const auto stop = [](pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  };
  set_wait_limit(10s);
  bool ok = true;
  const Entry entry{"com.paperloom.test", "restart"};
  pid_t keyring = start_keyring("restart-password");
  if (auto first = write(entry, "before"); !first) {
    std::fprintf(stderr, "the first write failed: %s\n", first.error().message.c_str());
    ok = false;
  }
  // The first daemon ends and a second one serves the same keyring file.
  stop(keyring);
  keyring = start_keyring("restart-password");
  if (ok) {
    auto second = write(entry, "after");
    if (!second) {
      std::fprintf(stderr, "the write after the restart failed: %s\n", second.error().message.c_str());
      ok = false;
    }
    auto back = read(entry);
    if (!back || !back->has_value() || **back != "after") {
      std::fprintf(stderr, "the read after the restart failed: %s\n",
                   back ? (back->has_value() ? back->value().c_str() : "(nothing)") : back.error().message.c_str());
      ok = false;
    }
  }
  stop(keyring);
  ::kill(static_cast<pid_t>(bus_pid), SIGTERM);
  std::error_code ec;
  fs::remove_all(root, ec);
  std::_Exit(ok ? 0 : 1);
}

// The keyring daemon restarts while the program runs (an update, a crash, a
// new login): the program's connection names a session the new daemon never
// made. The next write and read open a new session and succeed, instead of
// answering "The session wrapping the secret does not exist" until the program
// restarts. Runs in a child process of its own, since the connection is made
// once per process.
TEST(KeychainRestartInSession, AKeyringThatRestartedIsReachedThroughANewSession) {
  if (std::getenv("PAPERLOOM_TEST_DESKTOP_SESSION") == nullptr) {
    GTEST_SKIP() << "runs under testing/with-desktop-session.sh (its own CTest entry)";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(keyring_restart_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace paperloom_lib::keychain
