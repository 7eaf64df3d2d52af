#include "app/child/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/child/landlock.h"
#include "core/testpoint/pause.h"
#include "core/text/unicode.h"

extern char** environ;

namespace paperloom_lib::child {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the program has exited, a process it left behind (a credential cache,
// an ssh control master) may keep its output pipes open; a run waits this long for
// them to close and then returns what arrived.
constexpr milliseconds kDrainAfterExit{2000};

}  // namespace

// Named rather than anonymous: Session::State, declared in the header, holds
// these as fields.
namespace process_parts {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// The environment of the child: ours, with `extra` applied in order (a later
// variable of the same name wins).
std::vector<std::string> child_environment(const std::vector<EnvVar>& extra, bool clean) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view v(*e);
    // A clean environment keeps the language and the time zone only.
    if (clean && !(v.starts_with("LANG=") || v.starts_with("LANGUAGE=") || v.starts_with("LC_") || v.starts_with("TZ="))) {
      continue;
    }
    out.emplace_back(v);
  }
  for (const auto& [name, value] : extra) {
    const std::string prefix = name + "=";
    std::erase_if(out, [&](const std::string& v) { return v.starts_with(prefix); });
    out.push_back(prefix + value);
  }
  return out;
}

// The PATH the child runs with, which an "env" line of a script searches.
std::string search_path(const std::vector<EnvVar>& extra, bool clean) {
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
    if (it->first == "PATH") return it->second;
  }
  if (const char* path = std::getenv("PATH"); !clean && path != nullptr) return path;
  return "/usr/bin:/bin";
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A started child in a process group of its own. Dropping it before it was
// reaped kills the group, so an abandoned run leaves nothing behind.
class Child {
 public:
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  Fd in, out, err, pidfd;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0 && !reaped) kill_and_reap();
  }

  void kill_and_reap() {
    if (reaped) return;
    ::kill(-pid, SIGKILL);  // the program's own children (ssh, a PDF engine) too
    ::kill(pid, SIGKILL);
    in.reset();
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
};
}  // namespace process_parts

namespace {

using namespace process_parts;

// The file posix_spawnp would run: argv[0] as given when it holds a "/", else
// the first executable of that name on our search path.
std::expected<std::string, std::error_code> program_file(const std::string& name) {
  if (name.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  for (;;) {
    const auto colon = dirs.find(':', pos);
    std::string dir(dirs.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// What a confined child does between vfork and exec: system calls only, on
// its own stack frame, as it shares the parent's memory. It starts with every
// signal blocked; the parent's handlers are put back to the default before any
// can arrive, so none of them runs in the child on the parent's memory (exec
// would have reset them anyway). A failure is sent to the parent as its errno
// through `report`.
[[noreturn]] void confined_child(int in_fd, int out_fd, int err_fd, const char* cwd, int ruleset, int report,
                                 const char* file, char* const* argv, char* const* envp) {
  auto fail = [&](int e) {
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  };
  if (::setpgid(0, 0) != 0) fail(errno);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now{};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &now) != 0) continue;
    if (sig == SIGPIPE || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN)) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) fail(errno);
  if (::dup2(in_fd >= 0 ? in_fd : null_fd, 0) < 0) fail(errno);
  if (::dup2(out_fd, 1) < 0) fail(errno);
  if (::dup2(err_fd >= 0 ? err_fd : null_fd, 2) < 0) fail(errno);
  if (cwd != nullptr && ::chdir(cwd) != 0) fail(errno);
  if (ruleset >= 0) {
    if (const int e = restrict_self_to(ruleset); e != 0) fail(e);
  }
  ::execve(file, argv, envp);
  fail(errno);
  ::_exit(127);
}

std::expected<void, std::error_code> start_child(Child& child, const std::vector<std::string>& argv,
                                           const std::vector<EnvVar>& extra_env,
                                           const std::filesystem::path* cwd, bool with_input,
                                           bool discard_err = false, const Confinement* confine = nullptr,
                                           bool clean_env = false) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || (!discard_err && !make_pipe(err_r, err_w))) return std::unexpected(last_error());
  if (with_input && !make_pipe(in_r, in_w)) return std::unexpected(last_error());

  auto args = argv;
  auto env = child_environment(extra_env, clean_env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  pid_t pid = -1;

  Fd ruleset;
  std::string file;
  if (confine != nullptr) {
    auto found = program_file(argv.empty() ? std::string() : argv.front());
    if (!found) return std::unexpected(found.error());
    file = std::move(*found);
    auto made = make_ruleset(*confine, file, search_path(extra_env, clean_env));
    if (!made) return std::unexpected(made.error());
    ruleset = Fd(*made);
  }
  if (ruleset) {
    // The rule set is applied in the child, after fork and before exec: the
    // program and all it starts live under it from their first instruction.
    Fd report_r, report_w;
    if (!make_pipe(report_r, report_w)) return std::unexpected(last_error());
    const std::string dir = cwd != nullptr ? cwd->string() : std::string();
    // vfork, not fork: the parent waits only until the child has run the
    // program, and no copy of its page tables is made and thrown away again at
    // the exec (in a large process, a sanitizer build above all, that copy was
    // most of a short git's cost).
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pid = ::vfork();
    if (pid == 0) {
      confined_child(with_input ? in_r.get() : -1, out_w.get(), discard_err ? -1 : err_w.get(),
                     cwd != nullptr ? dir.c_str() : nullptr, ruleset.get(), report_w.get(), file.c_str(), c_args.data(),
                     c_env.data());
    }
    const int vfork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return std::unexpected(std::error_code(vfork_errno, std::generic_category()));
    // The parent also puts the child in its group, so a kill right away reaches it.
    (void)::setpgid(pid, pid);
    report_w.reset();
    int failure = 0;
    ssize_t n;
    while ((n = ::read(report_r.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof failure)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(std::error_code(failure, std::generic_category()));
    }
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (with_input) {
      posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    if (discard_err) {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    }
    if (cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const int rc = ::posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  }

  child.pid = pid;
  child.out = std::move(out_r);
  child.err = std::move(err_r);
  if (with_input) {
    child.in = std::move(in_w);
    ::fcntl(child.in.get(), F_SETFL, ::fcntl(child.in.get(), F_GETFL) | O_NONBLOCK);
  }
  const long pfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pfd >= 0) child.pidfd = Fd(static_cast<int>(pfd));
  return {};
}

// Writes to a pipe whose reader may be gone without the process taking SIGPIPE.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// True once reaped; an error when waiting itself failed.
std::expected<bool, std::error_code> try_reap(Child& child) {
  if (child.reaped) return true;
  const pid_t r = ::waitpid(child.pid, &child.status, WNOHANG);
  if (r < 0) {
    if (errno == EINTR) return false;
    const auto e = last_error();
    child.reaped = true;  // nothing left to reap
    return std::unexpected(e);
  }
  if (r == child.pid) child.reaped = true;
  return child.reaped;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Waits for the child under both limits, reading its output and feeding its
// input from this one thread. The watchdog sleeps until the nearer deadline,
// not on a polling period.
Result wait(Child& child, const std::optional<std::string>& input, Limits limits, const std::string& label,
            const std::atomic<bool>* cancel) {
  const auto started = Clock::now();
  std::uint64_t progress_ms = 0;  // only ever raised; any output byte is progress
  std::string out, err;
  std::size_t input_pos = 0;
  if (child.in && (!input || input->empty())) child.in.reset();
  std::optional<Clock::time_point> exited_at;
  std::array<char, 8192> buf;

  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - started).count());
  };

  for (;;) {
    if (child.reaped && !child.out && !child.err) break;
    if (cancel != nullptr && cancel->load() && !child.reaped) {
      child.kill_and_reap();
      return std::unexpected(Error{Error::Kind::Cancelled, {}, label + " was stopped"});
    }
    const auto now = Clock::now();
    if (!exited_at) {
      // Deadlines apply while the program runs.
      auto deadline = started + limits.time;
      if (limits.stall) deadline = std::min(deadline, started + milliseconds(progress_ms) + *limits.stall);
      if (now >= deadline) {
        const auto elapsed = now - started;
        std::string message;
        if (elapsed >= limits.time) {
          message = label + " timed out after " + duration_text(limits.time);
        } else {
          const auto idle = elapsed - milliseconds(progress_ms);
          if (!limits.stall || idle < *limits.stall) continue;  // output arrived meanwhile: re-arm
          message = label + " stalled: no progress for " + duration_text(std::max(idle, Clock::duration::zero()));
        }
        child.kill_and_reap();
        return std::unexpected(Error{Error::Kind::TimedOut, {}, std::move(message)});
      }
    } else if (now - *exited_at >= kDrainAfterExit) {
      break;
    }

    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (child.out) { out_i = static_cast<int>(n); fds[n++] = {child.out.get(), POLLIN, 0}; }
    if (child.err) { err_i = static_cast<int>(n); fds[n++] = {child.err.get(), POLLIN, 0}; }
    if (child.in) { in_i = static_cast<int>(n); fds[n++] = {child.in.get(), POLLOUT, 0}; }
    if (!child.reaped && child.pidfd) { pid_i = static_cast<int>(n); fds[n++] = {child.pidfd.get(), POLLIN, 0}; }

    Clock::time_point wake;
    if (exited_at) {
      wake = *exited_at + kDrainAfterExit;
    } else {
      wake = started + limits.time;
      if (limits.stall) wake = std::min(wake, started + milliseconds(progress_ms) + *limits.stall);
    }
    auto timeout = std::chrono::duration_cast<milliseconds>(wake - now).count() + 1;
    // Without a process descriptor the exit is noticed by looking now and then.
    if (!child.reaped && !child.pidfd) timeout = std::min<long long>(timeout, 20);
    // A cancel flag is looked at between waits of at most this long.
    if (cancel != nullptr && !child.reaped) timeout = std::min<long long>(timeout, 50);
    const int ready = ::poll(fds.data(), n, static_cast<int>(std::clamp<long long>(timeout, 0, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const auto e = last_error();
      child.kill_and_reap();
      return std::unexpected(Error{Error::Kind::Wait, e, {}});
    }

    auto drain = [&](int index, Fd& fd, std::string& sink) {
      if (index < 0 || (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got > 0) {
        sink.append(buf.data(), static_cast<std::size_t>(got));
        progress_ms = std::max(progress_ms, elapsed_ms());
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();  // end of file, or a read error: keep what was read
      }
    };
    drain(out_i, child.out, out);
    drain(err_i, child.err, err);

    if (in_i >= 0 && fds[in_i].revents != 0) {
      if ((fds[in_i].revents & POLLOUT) != 0) {
        const ssize_t put = write_quietly(child.in.get(), input->data() + input_pos, input->size() - input_pos);
        if (put > 0) input_pos += static_cast<std::size_t>(put);
        if (put == 0 || (put < 0 && errno != EAGAIN && errno != EINTR) || input_pos >= input->size()) child.in.reset();
      } else {
        child.in.reset();  // the reader is gone
      }
    }

    if (!child.reaped && (pid_i < 0 || (fds[pid_i].revents & POLLIN) != 0)) {
      auto reaped = try_reap(child);
      if (!reaped) return std::unexpected(Error{Error::Kind::Wait, reaped.error(), {}});
      if (*reaped) {
        exited_at = Clock::now();
        child.in.reset();
      }
    }
  }
  return Output{std::move(out), paperloom_core::text::unicode::sanitize(err), exit_code(child.status)};
}

}  // namespace

// ---- a child that keeps running ---------------------------------------------------------

struct Session::State {
  Child child;
  Fd wake_r, wake_w;  // a byte here wakes the reader
  std::atomic<bool> stopped{false};
  std::mutex kill_mu;
  std::size_t max_line = 0;
  std::string buffer;  // read but not yet handed out
  bool eof = false;
  // Standard error, when collected: its reader thread and what it read.
  std::thread err_reader;
  std::mutex err_mu;
  std::condition_variable err_cv;
  std::string err_text;
  std::size_t err_keep_lines = 0;
  bool err_done = false;
  Fd err_wake_r, err_wake_w;  // a byte here ends the standard-error reader
};

Session::Session() : s_(std::make_unique<State>()) {}

Session::~Session() {
  kill();
  State& st = *s_;
  if (st.err_reader.joinable()) {
    const char c = 1;
    (void)write_quietly(st.err_wake_w.get(), &c, 1);
    st.err_reader.join();
  }
}

namespace {

// Reads standard error line by line through its own buffer, so that a child that
// writes much there never blocks on a full pipe while the caller reads its output.
void collect_err(Session::State* st, int fd, int wake) {
  std::array<char, 8192> buf;
  std::string partial;
  constexpr std::size_t kKeptLineBytes = 500;
  const std::size_t keep = st->err_keep_lines;
  auto add = [&](std::string_view line) {
    if (keep != 0 && line.size() > kKeptLineBytes) line = line.substr(0, kKeptLineBytes);
    std::lock_guard lock(st->err_mu);
    st->err_text.append(line);
    st->err_text.push_back('\n');
    if (keep == 0) return;
    std::size_t lines = static_cast<std::size_t>(std::count(st->err_text.begin(), st->err_text.end(), '\n'));
    while (lines-- > keep) st->err_text.erase(0, st->err_text.find('\n') + 1);
  };
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    if (::poll(fds.data(), 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // end of file or a read error: the lines so far stay
    partial.append(buf.data(), static_cast<std::size_t>(got));
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      add(std::string_view(partial).substr(0, nl));
      partial.erase(0, nl + 1);
    }
    // A child that never ends its line is not followed into unbounded memory.
    if (keep != 0 && partial.size() > kKeptLineBytes) {
      add(partial);
      partial.clear();
    }
  }
  if (!partial.empty()) add(partial);
  std::lock_guard lock(st->err_mu);
  st->err_done = true;
  st->err_cv.notify_all();
}

}  // namespace

std::expected<std::unique_ptr<Session>, Error> Session::start(const SessionSpec& how) {
  if (how.argv.empty()) return std::unexpected(Error{Error::Kind::Spawn, std::make_error_code(std::errc::invalid_argument), {}});
  std::unique_ptr<Session> session(new Session());
  State& st = *session->s_;
  st.max_line = how.max_line;
  st.err_keep_lines = how.err_keep_lines;
  if (!make_pipe(st.wake_r, st.wake_w)) return std::unexpected(Error{Error::Kind::Spawn, last_error(), {}});
  const std::filesystem::path* cwd = how.cwd ? &*how.cwd : nullptr;
  // Unless collected, standard error goes to the null device: a pipe nobody
  // drains would fill and stop the child.
  if (auto started = start_child(st.child, how.argv, how.env, cwd, true, !how.collect_err); !started) {
    return std::unexpected(Error{Error::Kind::Spawn, started.error(), {}});
  }
  ::fcntl(st.child.out.get(), F_SETFL, ::fcntl(st.child.out.get(), F_GETFL) | O_NONBLOCK);
  if (how.collect_err) {
    if (!make_pipe(st.err_wake_r, st.err_wake_w)) return std::unexpected(Error{Error::Kind::Spawn, last_error(), {}});
    try {
      st.err_reader = std::thread(collect_err, &st, st.child.err.get(), st.err_wake_r.get());
    } catch (const std::system_error& e) {
      return std::unexpected(Error{Error::Kind::Spawn, e.code(), {}});
    }
  } else {
    st.err_done = true;
  }
  return session;
}

std::expected<void, std::error_code> Session::write(std::string_view bytes, std::chrono::milliseconds limit) {
  State& st = *s_;
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    if (st.stopped || !st.child.in) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    const ssize_t put = write_quietly(st.child.in.get(), bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put == 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(last_error());
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    std::array<pollfd, 2> fds{pollfd{st.child.in.get(), POLLOUT, 0}, pollfd{st.wake_r.get(), POLLIN, 0}};
    if (::poll(fds.data(), 2, static_cast<int>(std::min<long long>(left, 60'000))) < 0 && errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
  return {};
}

Line Session::read_line() { return read_line_for(milliseconds(-1)); }

Line Session::read_line_for(milliseconds limit) {
  State& st = *s_;
  const bool forever = limit.count() < 0;
  const auto deadline = Clock::now() + (forever ? milliseconds(0) : limit);
  std::array<char, 8192> buf;
  std::size_t scanned = 0;
  for (;;) {
    if (st.stopped) return Line{Line::Kind::Stopped, {}, {}};
    const auto nl = st.buffer.find('\n', scanned);
    if (nl != std::string::npos) {
      Line line{Line::Kind::Text, st.buffer.substr(0, nl), {}};
      st.buffer.erase(0, nl + 1);
      if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      if (line.text.size() > st.max_line) return Line{Line::Kind::TooLong, {}, {}};
      return line;
    }
    scanned = st.buffer.size();
    if (st.buffer.size() > st.max_line) return Line{Line::Kind::TooLong, {}, {}};
    if (st.eof || !st.child.out) {
      if (st.buffer.empty()) return Line{Line::Kind::End, {}, {}};
      Line last{Line::Kind::Text, std::move(st.buffer), {}};
      st.buffer.clear();
      if (!last.text.empty() && last.text.back() == '\r') last.text.pop_back();
      return last;
    }
    int wait_ms = -1;
    if (!forever) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Line{Line::Kind::Idle, {}, {}};
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    std::array<pollfd, 2> fds{pollfd{st.child.out.get(), POLLIN, 0}, pollfd{st.wake_r.get(), POLLIN, 0}};
    if (::poll(fds.data(), 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return Line{Line::Kind::Failed, {}, last_error()};
    }
    if (fds[1].revents != 0) continue;  // stopped
    if (fds[0].revents == 0) continue;  // the wait ran out: looked at again above
    const ssize_t got = ::read(st.child.out.get(), buf.data(), buf.size());
    if (got > 0) {
      st.buffer.append(buf.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      st.eof = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      return Line{Line::Kind::Failed, {}, last_error()};
    }
  }
}

void Session::stop() {
  State& st = *s_;
  if (st.stopped.exchange(true)) return;
  const char c = 1;
  (void)write_quietly(st.wake_w.get(), &c, 1);
}

void Session::kill() {
  stop();
  std::lock_guard lock(s_->kill_mu);
  if (s_->child.pid > 0 && !s_->child.reaped) s_->child.kill_and_reap();
  s_->child.in.reset();
}

void Session::close_input() {
  std::lock_guard lock(s_->kill_mu);
  s_->child.in.reset();
}

std::optional<int> Session::wait_exit(milliseconds limit) {
  State& st = *s_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(st.kill_mu);
      if (st.child.reaped) return st.child.status;
      auto r = try_reap(st.child);
      if (!r) return st.child.status;  // nothing left to wait for
      if (*r) return st.child.status;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (st.child.pidfd) {
      pollfd p{st.child.pidfd.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(milliseconds(left), milliseconds(20)));
    }
  }
}

std::string Session::take_err(milliseconds limit) {
  State& st = *s_;
  std::unique_lock lock(st.err_mu);
  if (!st.err_cv.wait_for(lock, limit, [&] { return st.err_done; }) && st.err_reader.joinable()) {
    // Someone the child started still holds the pipe: stop reading and keep what came.
    const char c = 1;
    (void)write_quietly(st.err_wake_w.get(), &c, 1);
    st.err_cv.wait(lock, [&] { return st.err_done; });
  }
  return st.err_text;
}

std::string Session::err_so_far(milliseconds limit) {
  State& st = *s_;
  std::unique_lock lock(st.err_mu);
  st.err_cv.wait_for(lock, limit, [&] { return st.err_done; });
  return st.err_text;
}

bool Session::exited() {
  std::lock_guard lock(s_->kill_mu);
  if (s_->child.reaped) return true;
  auto r = try_reap(s_->child);
  return !r || *r;
}

pid_t Session::pid() const { return s_->child.pid; }

std::string Error::text() const { return kind == Kind::TimedOut || kind == Kind::Cancelled ? message : os.message(); }

std::string duration_text(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs >= 120) return std::to_string(secs / 60) + " min";
  if (secs >= 1) return std::to_string(secs) + " s";
  return std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) + " ms";
}

Result run(const Spec& spec) {
  if (spec.argv.empty()) return std::unexpected(Error{Error::Kind::Spawn, std::make_error_code(std::errc::invalid_argument), {}});
  Child child;
  const std::filesystem::path* cwd = spec.cwd ? &*spec.cwd : nullptr;
  if (auto started = start_child(child, spec.argv, spec.env, cwd, spec.input.has_value(), false,
                                   spec.confine ? &*spec.confine : nullptr, spec.clean_env); !started) {
    return std::unexpected(Error{Error::Kind::Spawn, started.error(), {}});
  }
  paperloom_core::testpoint::pause_point_child(spec.argv, cwd != nullptr ? cwd->native() : std::string_view(), child.pid);
  return wait(child, spec.input, spec.limits, spec.label, spec.cancel);
}

}  // namespace paperloom_lib::child
