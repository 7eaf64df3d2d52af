#include "testing/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

namespace paperloom_testing {

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds limit) {
  ProcessResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (argv.empty() || ::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawnp, not fork: a fork of a sanitizer build copies its page
  // tables, and the child's exec throws the copy away again, which on a
  // two-core machine made up much of the git-heavy suites' time.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // A program that could not be run answers as a shell says so; a process
    // that could not be made at all did not exit.
    if (spawned != EAGAIN && spawned != ENOMEM) result.exit_code = 127;
    return result;
  }
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(in_pipe[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true, killed = false;
  char buf[4096];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

namespace {

constexpr unsigned kFilePowers = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
// What every thread is to make of its powers: raised again (true) or dropped.
std::atomic<bool> g_raise{true};
std::atomic<int> g_done{0};

// The calling thread's own effective set; raw system calls, safe in a signal handler.
bool set_file_powers(bool raise) {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  if (raise) {
    data[0].effective |= data[0].permitted & kFilePowers;
  } else {
    data[0].effective &= ~kFilePowers;
  }
  return ::syscall(SYS_capset, &head, data) == 0;
}

void on_powers_signal(int) {
  const int saved = errno;
  if (set_file_powers(g_raise.load())) g_done.fetch_add(1);
  errno = saved;
}

int powers_signal() {
  static const int sig = [] {
    const int s = SIGRTMIN + 6;
    struct sigaction sa {};
    sa.sa_handler = on_powers_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Left in place: a signal that arrives late applies the state asked for last.
    ::sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

bool blocks(pid_t tid, int sig) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (mask >> (sig - 1)) & 1u;
    }
  }
  return false;
}

std::set<pid_t> threads() {
  std::set<pid_t> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return out;
}

// Asks every thread to drop or raise its powers; empty, or what went wrong.
// The threads that block the signal are named in `kept`.
std::string all_threads(bool raise, std::string& kept) {
  const int sig = powers_signal();
  g_raise = raise;
  if (!set_file_powers(raise)) return "capset failed in the calling thread";
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::set<pid_t> asked{self};
  std::string problem;
  // A thread started meanwhile takes the powers of the thread that started it,
  // which may not have been asked yet: look again until no new one shows.
  for (int pass = 0; pass < 20; ++pass) {
    int sent = 0;
    g_done = 0;
    for (pid_t tid : threads()) {
      if (!asked.insert(tid).second) continue;
      if (blocks(tid, sig)) {
        kept += (kept.empty() ? "threads that block the signal and keep their powers: " : ", ") + std::to_string(tid);
        continue;
      }
      if (::syscall(SYS_tgkill, ::getpid(), tid, sig) == 0) ++sent;
    }
    if (sent == 0) break;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_done.load() < sent && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (g_done.load() < sent) problem = "not every thread answered the signal that changes its powers";
  }
  return problem;
}

}  // namespace

WithoutFilePowers::WithoutFilePowers() { problem_ = all_threads(false, kept_); }

WithoutFilePowers::~WithoutFilePowers() {
  std::string ignored;
  (void)all_threads(true, ignored);
}

}  // namespace paperloom_testing
