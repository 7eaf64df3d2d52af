// Namespace paperloom_lib::commands::pty, the path its callers name; it lives in app/pty/.
#include "app/pty/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/json/read.h"
#include "core/fs/guard.h"
#include "core/text/utf8.h"

extern char** environ;

namespace paperloom_lib::commands::pty {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using paperloom_core::json::Json;

// Gives the length of `b` that can be cut without splitting a UTF-8 character. It steps back over
// at most three continuation bytes to the last lead byte and compares the length that byte
// announces with the bytes present. For `a E2 82`, the lead E2 is found at back = 2 but needs 3,
// so the answer is 1; with the third byte there it is the full 4.
std::size_t complete_prefix(std::string_view b) {
  const std::size_t n = b.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char c = b[n - back];
    if (c >= 0x80 && c <= 0xBF) continue;
    std::size_t need = 1;
    if (c >= 0xC0 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) need = 3;
    else if (c >= 0xF0 && c <= 0xF7) need = 4;
    return need > back ? n - back : n;
  }
  // No lead byte among the last three: a complete four-byte character, or bytes that waiting would
  // not repair.
  return n;
}

namespace {

// The latest output of one terminal, for a page that attaches later. `seq` counts published chunks
// and changes under the same lock as `bytes`, so a copy of both always matches.
struct ReplayBuffer {
  std::mutex mu;
  std::deque<char> bytes;
  std::uint64_t seq = 0;
};

// Chunks from the reader to the emitter, bounded by their total size.
class Channel {
 public:
  // False when the receiver is gone.
  bool send(std::string chunk) {
    std::unique_lock lock(mu_);
    // The wait tests the total before adding, so one chunk may overshoot the bound. A full queue
    // blocks the reader, which stops draining the terminal and so slows the program that prints.
    space_.wait(lock, [&] { return queued_ < kChannelBytes || !receiving_; });
    if (!receiving_) return false;
    queued_ += chunk.size();
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
    return true;
  }
  void close_sending() {
    std::lock_guard lock(mu_);
    sending_ = false;
    ready_.notify_one();
  }
  enum class Got { Chunk, Timeout, Closed };
  // Waits for a chunk, until `deadline` when given.
  Got receive(std::string& out, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto has = [&] { return !chunks_.empty() || !sending_; };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, has)) return Got::Timeout;
    } else {
      ready_.wait(lock, has);
    }
    // Closed is reported only once the queue is empty, so chunks sent before `close_sending` are
    // still delivered.
    if (chunks_.empty()) return Got::Closed;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    queued_ -= out.size();
    space_.notify_one();
    return Got::Chunk;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;
  bool sending_ = true;
  bool receiving_ = true;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One running terminal. The destructor closes both descriptors, so whoever holds the shared
// pointer keeps them open: a write in progress cannot hit a reused descriptor number after the
// entry has left the registry.
struct PtyEntry {
  int writer = -1;  // the master, for input
  int master = -1;  // the master, for resizing
  pid_t child = -1;
  std::shared_ptr<ReplayBuffer> buffer;
  // Writes of one terminal one after another; taken without the registry's lock,
  // so a program that stopped reading stalls only writes to its own terminal.
  std::mutex write_mu;
  ~PtyEntry() {
    close_fd(writer);
    close_fd(master);
  }
};

using EntryPtr = std::shared_ptr<PtyEntry>;

std::atomic<std::uint64_t> NEXT_PTY_ID{1};
std::mutex PTYS_MU;
std::unordered_map<std::uint64_t, EntryPtr>& PTYS() {
  // Allocated once and never destroyed, so the detached threads can still use the map while the
  // process exits.
  static auto* m = new std::unordered_map<std::uint64_t, EntryPtr>();
  return *m;
}
std::mutex FOCUS_MU;
std::set<std::string>& TERMINAL_KEY_FOCUS() {
  static auto* s = new std::set<std::string>();
  return *s;
}

EntryPtr find_entry(std::uint64_t id) {
  std::lock_guard lock(PTYS_MU);
  auto it = PTYS().find(id);
  return it == PTYS().end() ? nullptr : it->second;
}

// Removes and returns the entry in one locked step. Exactly one of the emitter, `kill_terminal`
// and `close_all_ptys` gets it, and that one alone waits for the child; two waiters could
// otherwise act on a process id already given to another process.
EntryPtr take_entry(std::uint64_t id) {
  std::lock_guard lock(PTYS_MU);
  auto it = PTYS().find(id);
  if (it == PTYS().end()) return nullptr;
  EntryPtr e = std::move(it->second);
  PTYS().erase(it);
  return e;
}

// Hang-up first; the outright kill when the child is still there 200 ms later.
void kill_child(pid_t pid) {
  // Zero or a negative id would make `kill` signal whole process groups.
  if (pid <= 0) return;
  ::kill(pid, SIGHUP);
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to collect, so there is nothing to kill either.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void publish(const paperloom_core::events::SinkPtr& events, std::uint64_t id, ReplayBuffer& buffer,
             std::string_view chunk) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(buffer.mu);
    buffer.bytes.insert(buffer.bytes.end(), chunk.begin(), chunk.end());
    if (buffer.bytes.size() > kReplayBytes) {
      buffer.bytes.erase(buffer.bytes.begin(), buffer.bytes.begin() + (buffer.bytes.size() - kReplayBytes));
      // The cut may fall inside a character. Leftover continuation bytes (binary 10xxxxxx) are
      // dropped so that the replay starts on a character boundary.
      while (!buffer.bytes.empty() && (static_cast<unsigned char>(buffer.bytes.front()) & 0xC0) == 0x80) {
        buffer.bytes.pop_front();
      }
    }
    // The number is taken under the lock but the event goes out after it, so an attaching page may
    // already hold a chunk whose event is still to come; the event's `seq` is then not above the
    // attach answer's.
    seq = ++buffer.seq;
  }
  if (events) {
    events->emit_json("pty:data",
                      Json{{"id", id}, {"data", paperloom_core::text::to_valid_utf8(chunk)}, {"seq", seq}});
  }
}

// Owns `fd` and closes it at the end. On Linux, reading the master fails with EIO once the last
// slave descriptor is closed, so an error is the ordinary end here, like a zero read.
void reader_loop(int fd, std::shared_ptr<Channel> channel) {
  std::string buf(8192, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!channel->send(std::string(buf.data(), std::size_t(n)))) break;
  }
  ::close(fd);
  channel->close_sending();
}

// Gathers small reads into fewer events: output goes out at 4096 bytes or about 4 ms after the
// first pending byte. When the channel closes, it publishes the rest and then reports the exit, so
// `pty:exit` follows all the data.
void emitter_loop(std::uint64_t id, std::shared_ptr<Channel> channel, std::shared_ptr<ReplayBuffer> buffer,
                  paperloom_core::events::SinkPtr events) {
  constexpr auto kWait = std::chrono::milliseconds(4);
  std::string pending;
  pending.reserve(8192);
  std::optional<Clock::time_point> deadline;
  std::size_t held_back = 0;
  auto flush_prefix = [&] {
    const std::size_t n = complete_prefix(pending);
    if (n > 0) publish(events, id, *buffer, std::string_view(pending).substr(0, n));
    pending.erase(0, n);
  };
  std::string chunk;
  for (;;) {
    const auto got = channel->receive(chunk, deadline);
    if (got == Channel::Got::Closed) break;
    if (got == Channel::Got::Chunk) {
      if (pending.empty()) deadline = Clock::now() + kWait;
      pending += chunk;
      // The deadline stays as the first byte set it, so a steady trickle cannot postpone the
      // flush.
      if (pending.size() < 4096) continue;
      flush_prefix();
    } else {  // the deadline passed
      // Nothing was added since the last flush left these bytes, so the character is not being
      // completed and they go out as they are. With `E2 82` pending, the first timeout publishes
      // nothing and sets `held_back` to 2; the second finds 2 again and publishes both.
      if (pending.size() == held_back) {
        publish(events, id, *buffer, pending);
        pending.clear();
      } else {
        flush_prefix();
      }
    }
    if (pending.empty()) {
      deadline.reset();
      held_back = 0;
    } else {
      deadline = Clock::now() + kWait;
      held_back = pending.size();
    }
  }
  if (!pending.empty()) publish(events, id, *buffer, pending);
  EntryPtr entry = take_entry(id);
  if (!entry) return;  // killed: no exit to report
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(entry->child, &status, 0)) < 0 && errno == EINTR) {
  }
  int code = -1;
  if (r == entry->child) {
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
  }
  if (events) events->emit_json("pty:exit", Json{{"id", id}, {"code", code}, {"signal", nullptr}});
}

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The program's path as exec will take it: names with a slash as they are,
// others searched in PATH.
std::optional<std::string> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH element means the current directory, as in `/usr/bin::/bin`.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

// Starts the program on a new pseudo-terminal and returns its id once exec has succeeded; failures
// come back as text. The id is drawn first, so a failed start uses one up and ids are not
// repeated.
std::expected<std::uint64_t, std::string> create_terminal(const PtyCreateOpts& o, paperloom_core::events::SinkPtr events) {
  const std::uint64_t id = NEXT_PTY_ID.fetch_add(1);
  std::string program = "/bin/bash";
  if (o.shell) program = *o.shell;
  else if (const char* sh = std::getenv("SHELL"); sh && paperloom_core::text::is_valid_utf8(sh)) program = sh;
  std::string cwd = ".";
  std::error_code ec;
  if (o.cwd && fs::exists(*o.cwd, ec)) cwd = *o.cwd;
  else if (auto home = paperloom_core::files::home_dir()) cwd = paperloom_core::text::to_valid_utf8(home->string());
  std::vector<std::string> args = o.args ? *o.args : std::vector<std::string>{"-l"};

  // Everything the child needs is made before the fork.
  std::map<std::string, std::string> env;
  // Later assignments win: the inherited environment, then the caller's values, then the fixed
  // TERM and COLORTERM.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  if (o.env)
    for (const auto& [k, v] : *o.env) env[k] = v;
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after `env_lines` is complete, since a growing vector moves its
  // strings.
  for (auto& l : env_lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const auto path = find_program(program);
  if (!path) return std::unexpected(("No such file or directory (os error 2): " + program));

  // Tells the parent whether exec worked. Both ends are close-on-exec, so a successful exec closes
  // the child's end and the parent reads 0 bytes; a failed one sends its errno. The parent must
  // close its own write end first, or that read would never end.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected((errno_text("pipe", errno)));
  struct winsize ws {};
  ws.ws_row = std::max<std::uint16_t>(1, o.rows.value_or(24));
  ws.ws_col = std::max<std::uint16_t>(1, o.cols.value_or(80));
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected((errno_text("forkpty", err)));
  }
  if (pid == 0) {
    ::close(report[0]);
    if (::chdir(cwd.c_str()) != 0) {
      // The folder went away after the check: start where we are.
    }
    // The shell starts with the signals a login shell expects, whatever this
    // thread blocked or the program ignored.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) ::signal(sig, SIG_DFL);
    ::execve(path->c_str(), argv.data(), envp.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) {
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected((errno_text(("exec " + program).c_str(), exec_errno)));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // Reader, writer and resizer each get a descriptor of their own, so the reader thread can close
  // its one without touching the entry's.
  const int reader = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  const int writer = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (reader < 0 || writer < 0) {
    const int err = errno;
    if (reader >= 0) ::close(reader);
    if (writer >= 0) ::close(writer);
    ::close(master);
    kill_child(pid);
    return std::unexpected((errno_text("dup", err)));
  }
  auto entry = std::make_shared<PtyEntry>();
  entry->writer = writer;
  entry->master = master;
  entry->child = pid;
  entry->buffer = std::make_shared<ReplayBuffer>();
  {
    // Registered before the threads start: a program that ends at once would otherwise find no
    // entry in the emitter, be taken for a killed one and lose its exit event.
    std::lock_guard lock(PTYS_MU);
    PTYS()[id] = entry;
  }
  auto channel = std::make_shared<Channel>();
  std::thread(reader_loop, reader, channel).detach();
  std::thread(emitter_loop, id, channel, entry->buffer, std::move(events)).detach();
  return id;
}

std::expected<void, std::string> write_input(std::uint64_t id, std::string_view data) {
  EntryPtr e = find_entry(id);
  // An unknown or ended terminal counts as success, so late keystrokes raise no error.
  if (!e) return {};
  std::lock_guard lock(e->write_mu);
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(e->writer, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    // `write` may accept only part of the data; the loop goes on with the remainder.
    rest.remove_prefix(std::size_t(n));
  }
  return {};
}

void resize_terminal(std::uint64_t id, std::uint16_t cols, std::uint16_t rows) {
  // Holding the registry's lock through the ioctl keeps the entry, and so its master descriptor,
  // alive. Zero sizes become 1.
  std::lock_guard lock(PTYS_MU);
  auto it = PTYS().find(id);
  if (it == PTYS().end()) return;
  struct winsize ws {};
  ws.ws_row = std::max<std::uint16_t>(1, rows);
  ws.ws_col = std::max<std::uint16_t>(1, cols);
  (void)::ioctl(it->second->master, TIOCSWINSZ, &ws);
}

std::optional<AttachAnswer> attach_terminal(std::uint64_t id) {
  std::shared_ptr<ReplayBuffer> buffer;
  {
    std::lock_guard lock(PTYS_MU);
    auto it = PTYS().find(id);
    if (it == PTYS().end()) return std::nullopt;
    // The shared pointer keeps the buffer alive after the registry's lock is released, so copying
    // a long replay does not hold up other terminals.
    buffer = it->second->buffer;
  }
  std::string bytes;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(buffer->mu);
    bytes.assign(buffer->bytes.begin(), buffer->bytes.end());
    seq = buffer->seq;
  }
  return AttachAnswer{paperloom_core::text::to_valid_utf8(bytes), seq};
}

// The entry leaves the registry under its lock; the child is ended after, so a
// kill's grace period never holds up the other terminals.
void kill_terminal(std::uint64_t id) {
  if (EntryPtr e = take_entry(id)) kill_child(e->child);
}

void set_key_focus(std::string_view window_label, bool focused) {
  std::lock_guard lock(FOCUS_MU);
  if (focused) TERMINAL_KEY_FOCUS().insert(std::string(window_label));
  else TERMINAL_KEY_FOCUS().erase(std::string(window_label));
}

void close_all_ptys() {
  std::unordered_map<std::uint64_t, EntryPtr> all;
  {
    std::lock_guard lock(PTYS_MU);
    // The swap empties the registry in one step, and the slow kills then run without its lock. The
    // emitters find no entry and report no exit.
    all.swap(PTYS());
  }
  for (auto& [id, e] : all) kill_child(e->child);
}

bool terminal_has_key_focus(std::string_view window_label) {
  std::lock_guard lock(FOCUS_MU);
  return TERMINAL_KEY_FOCUS().count(std::string(window_label)) > 0;
}

}  // namespace paperloom_lib::commands::pty
