#include "core/testpoint/pause.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace paperloom_core::testpoint {

namespace {

struct Setting {
  std::string trace;   // file every point is recorded in
  std::string at;      // the point to hold at
  long nth = 1;        // at its nth arrival
  std::string report;  // where the arrival is told
  long after_ms = 0;   // how long a child point lets the child run first
  bool on = false;
};

const Setting& setting() {
  static const Setting s = [] {
    Setting s;
    if (const char* v = std::getenv("PAPERLOOM_PAUSE_TRACE"); v != nullptr && *v != '\0') s.trace = v;
    if (const char* v = std::getenv("PAPERLOOM_PAUSE_AT"); v != nullptr && *v != '\0') {
      std::string at = v;
      if (auto hash = at.rfind('#'); hash != std::string::npos) {
        s.nth = std::max(1L, std::strtol(at.c_str() + hash + 1, nullptr, 10));
        at.resize(hash);
      }
      s.at = std::move(at);
    }
    if (const char* v = std::getenv("PAPERLOOM_PAUSE_REPORT"); v != nullptr) s.report = v;
    if (const char* v = std::getenv("PAPERLOOM_PAUSE_AFTER_MS"); v != nullptr) s.after_ms = std::strtol(v, nullptr, 10);
    s.on = !s.trace.empty() || !s.at.empty();
    return s;
  }();
  return s;
}

void append(const std::string& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Whether this arrival at `name` is the one to hold at.
bool holds_here(const Setting& s, std::string_view name, std::string_view where) {
  static std::mutex mu;
  static long arrivals = 0;
  std::lock_guard lock(mu);
  if (!s.trace.empty()) append(s.trace, std::string(name) + "\t" + std::string(where) + "\n");
  if (s.at.empty() || name != s.at) return false;
  return ++arrivals == s.nth;
}

[[noreturn]] void hold(const Setting& s, std::string_view name) {
  append(s.report, std::string(name) + " " + std::to_string(::getpid()) + "\n");
  // Held until the test's kill; a test that forgot it fails on its own time limit.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

void pause_point(std::string_view name, std::string_view where) {
  const Setting& s = setting();
  if (!s.on || !holds_here(s, name, where)) return;
  hold(s, name);
}

void pause_point_child(std::span<const std::string> argv, std::string_view cwd, pid_t pid) {
  const Setting& s = setting();
  if (!s.on || argv.empty()) return;
  std::string_view program = argv.front();
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string name = "child:" + std::string(program);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "-c" || word == "-C") {
      ++i;  // its value follows
      continue;
    }
    if (word.starts_with('-')) continue;
    name += " " + word;
    break;
  }
  if (!holds_here(s, name, cwd)) return;
  if (s.after_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.after_ms));
  // Still at its work, or already done: the report says which, so the test
  // counts only a kill of a child that was running.
  siginfo_t info{};
  const bool ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  if (!ended) ::kill(-pid, SIGSTOP);
  hold(s, ended ? name + " (ended)" : name);
}

}  // namespace paperloom_core::testpoint
