#include "app/git_cli/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/text/unicode.h"

extern char** environ;

namespace paperloom_lib::git_cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After git has exited, a process it left behind (a credential cache, an ssh
// control master) may keep its output pipes open; a run waits this long for
// them to close and then returns what arrived.
constexpr milliseconds kDrainAfterExit{2000};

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
std::vector<std::string> child_environment(const std::vector<EnvVar>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  for (const auto& [name, value] : extra) {
    const std::string prefix = name + "=";
    std::erase_if(out, [&](const std::string& v) { return v.starts_with(prefix); });
    out.push_back(prefix + value);
  }
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A started child in a process group of its own. Dropping it before it was
// reaped kills the group, so an abandoned run leaves no git behind.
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
    ::kill(-pid, SIGKILL);  // git's own children (ssh, remote helpers) too
    ::kill(pid, SIGKILL);
    in.reset();
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
};

std::expected<void, std::error_code> start(Child& child, const std::vector<std::string>& argv,
                                           const std::vector<EnvVar>& extra_env,
                                           const std::filesystem::path* cwd, bool with_input) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return std::unexpected(last_error());
  if (with_input && !make_pipe(in_r, in_w)) return std::unexpected(last_error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_input) {
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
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

  auto args = argv;
  auto env = child_environment(extra_env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));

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
Result wait(Child& child, const std::optional<std::string>& input, Limits limits) {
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
    const auto now = Clock::now();
    if (!exited_at) {
      // Deadlines apply while git runs.
      auto deadline = started + limits.time;
      if (limits.stall) deadline = std::min(deadline, started + milliseconds(progress_ms) + *limits.stall);
      if (now >= deadline) {
        const auto elapsed = now - started;
        std::string message;
        if (elapsed >= limits.time) {
          message = "git timed out after " + duration_text(limits.time);
        } else {
          const auto idle = elapsed - milliseconds(progress_ms);
          if (!limits.stall || idle < *limits.stall) continue;  // output arrived meanwhile: re-arm
          message = "git stalled: no progress for " + duration_text(std::max(idle, Clock::duration::zero()));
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
  return RawOutput{std::move(out), paperloom_core::text::unicode::sanitize(err), exit_code(child.status)};
}

Result spawn_and_wait(const std::vector<std::string>& argv, const std::vector<EnvVar>& env,
                      const std::filesystem::path* cwd, const std::optional<std::string>& input, Limits limits) {
  Child child;
  const bool with_input = input.has_value();
  if (auto started = start(child, argv, env, cwd, with_input); !started) {
    return std::unexpected(Error{Error::Kind::Spawn, started.error(), {}});
  }
  return wait(child, input, limits);
}

struct Hooks {
  std::shared_mutex mu;
  ConfigForFn config_for;
  OutputFilterFn hide_relay;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_end_ascii(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Error::text() const { return kind == Kind::TimedOut ? message : os.message(); }

std::string duration_text(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs >= 120) return std::to_string(secs / 60) + " min";
  if (secs >= 1) return std::to_string(secs) + " s";
  return std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) + " ms";
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  text = trim_end_ascii(text);
  constexpr std::string_view kPrefix = "git version ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  std::uint32_t parts[2];
  for (auto& part : parts) {
    std::size_t len = 0;
    while (len < text.size() && text[len] >= '0' && text[len] <= '9') ++len;
    if (len == 0) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + len, part);
    if (ec != std::errc() || ptr != text.data() + len) return std::nullopt;
    text.remove_prefix(len);
    if (!text.empty()) text.remove_prefix(1);  // the separator
  }
  return std::pair{parts[0], parts[1]};
}

bool config_env_supported() {
  static const bool supported = [] {
    auto r = spawn_and_wait({"git", "--version"}, {}, nullptr, std::nullopt, Limits{std::chrono::seconds(10), {}});
    if (!r) return false;
    const auto v = parse_version(paperloom_core::text::unicode::sanitize(r->out));
    return v && (v->first > 2 || (v->first == 2 && v->second >= 31));
  }();
  return supported;
}

SplitArgs split_leading_config(std::vector<std::string> args) {
  SplitArgs out;
  std::size_t i = 0;
  while (i + 1 < args.size() && args[i] == "-c") {
    const auto eq = args[i + 1].find('=');
    if (eq == std::string::npos) break;
    out.pairs.push_back({args[i + 1].substr(0, eq), args[i + 1].substr(eq + 1)});
    i += 2;
  }
  out.rest.assign(std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(i)),
                  std::make_move_iterator(args.end()));
  return out;
}

void set_config_env(std::vector<EnvVar>& env, const std::vector<ConfigPair>& pairs, std::size_t first) {
  if (pairs.empty()) return;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(first + i), pairs[i].key);
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(first + i), pairs[i].value);
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(first + pairs.size()));
}

std::size_t inherited_config_count() {
  const char* raw = std::getenv("GIT_CONFIG_COUNT");
  if (raw == nullptr) return 0;
  std::string_view v(raw);
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  v = trim_end_ascii(v);
  std::size_t n = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return 0;
  return n;
}

Invocation build_invocation(const std::vector<ConfigPair>& pairs, const std::vector<std::string>& rest,
                            const std::vector<EnvVar>& caller_env, bool env_config, std::size_t inherited) {
  Invocation inv;
  inv.argv.emplace_back("git");
  if (env_config) {
    set_config_env(inv.env, pairs, inherited);
  } else {
    for (const auto& p : pairs) {
      inv.argv.emplace_back("-c");
      inv.argv.push_back(p.key + "=" + p.value);
    }
  }
  inv.env.insert(inv.env.end(), caller_env.begin(), caller_env.end());
  inv.argv.insert(inv.argv.end(), rest.begin(), rest.end());
  inv.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  return inv;
}

namespace {
// The working folders of the git runs in flight, so that a lock file left in a
// repository is only ever cleared when no git of this process may hold it.
std::mutex active_mu;
std::multiset<std::string>& active_dirs() {
  static auto* s = new std::multiset<std::string>;
  return *s;
}
std::string dir_key(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  std::string s = (ec ? p : c).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
struct ActiveRun {
  explicit ActiveRun(std::string k) : key(std::move(k)) {
    std::lock_guard g(active_mu);
    active_dirs().insert(key);
  }
  ~ActiveRun() {
    std::lock_guard g(active_mu);
    if (auto it = active_dirs().find(key); it != active_dirs().end()) active_dirs().erase(it);
  }
  std::string key;
};
}  // namespace

bool runs_inside(const std::filesystem::path& dir) {
  const std::string key = dir_key(dir);
  std::lock_guard g(active_mu);
  for (const auto& d : active_dirs()) {
    if (d == key || (d.size() > key.size() && d.compare(0, key.size(), key) == 0 && d[key.size()] == '/') ||
        (key.size() > d.size() && key.compare(0, d.size(), d) == 0 && key[d.size()] == '/'))
      return true;
  }
  return false;
}

Result run_with(const std::filesystem::path& cwd, std::vector<std::string> args, const std::vector<EnvVar>& env,
                const std::optional<std::string>& input, Limits limits) {
  const ActiveRun active(dir_key(cwd));
  auto split = split_leading_config(std::move(args));
  auto backend = backend_config_for(split.rest);
  split.pairs.insert(split.pairs.end(), backend.begin(), backend.end());
  const bool env_config = config_env_supported();
  const auto inv =
      build_invocation(split.pairs, split.rest, env, env_config, env_config ? inherited_config_count() : 0);
  return spawn_and_wait(inv.argv, inv.env, &cwd, input, limits);
}

Result run_program(const std::vector<std::string>& argv, Limits limits) {
  return spawn_and_wait(argv, {}, nullptr, std::nullopt, limits);
}

std::string strip_progress(std::string_view text) {
  static constexpr std::string_view kProgress[] = {
      "Enumerating objects", "Counting objects",  "Compressing objects",   "Writing objects",
      "Receiving objects",   "Resolving deltas",  "Unpacking objects",     "Updating files",
      "Checking out files",  "Checking connectivity", "Finding sources", "Delta compression using up to"};
  std::string out;
  bool first = true;
  std::size_t pos = 0;
  for (;;) {
    const auto nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The last non-blank carriage-return piece is what the terminal would show.
    std::string_view candidate;
    bool found = false;
    std::size_t end = line.size();
    for (;;) {
      const auto cr = end == 0 ? std::string_view::npos : line.rfind('\r', end - 1);
      const std::size_t begin = cr == std::string_view::npos ? 0 : cr + 1;
      const auto piece = trim_end_ascii(line.substr(begin, end - begin));
      if (!piece.empty()) {
        candidate = piece;
        found = true;
        break;
      }
      if (cr == std::string_view::npos) break;
      end = cr;
    }
    if (found) {
      std::string_view test = candidate;
      if (test.starts_with("remote: ")) test.remove_prefix(8);
      while (!test.empty() && is_blank(test.front())) test.remove_prefix(1);
      bool progress = std::any_of(std::begin(kProgress), std::end(kProgress),
                                  [&](std::string_view p) { return test.starts_with(p); });
      if (!progress && test.starts_with("Total ") && test.find("(delta ") != std::string_view::npos) progress = true;
      if (!progress) {
        if (!first) out.push_back('\n');
        out.append(candidate);
        first = false;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

void set_backend_hooks(ConfigForFn config_for, OutputFilterFn hide_relay) {
  auto& h = hooks();
  std::unique_lock lock(h.mu);
  h.config_for = std::move(config_for);
  h.hide_relay = std::move(hide_relay);
}

std::vector<ConfigPair> backend_config_for(std::span<const std::string> args) {
  auto& h = hooks();
  ConfigForFn f;
  {
    std::shared_lock lock(h.mu);
    f = h.config_for;
  }
  return f ? f(args) : std::vector<ConfigPair>{};
}

std::string hide_push_relay(std::string text) {
  auto& h = hooks();
  OutputFilterFn f;
  {
    std::shared_lock lock(h.mu);
    f = h.hide_relay;
  }
  return f ? f(std::move(text)) : text;
}

}  // namespace paperloom_lib::git_cli
