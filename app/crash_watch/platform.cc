/*
 * Records how the process ends and answers questions about the system and an earlier run.
 * install_hooks opens the crash log and sets the signal handlers and the exit hook; a fatal signal
 * then goes through on_signal to record_signal and on to the action that was there before, while a
 * non-zero exit is written by exit_hook. quit_on_termination adds a pipe through which the first
 * SIGTERM or SIGINT becomes an ordinary quit. Handlers and normal code share the atomics and
 * static buffers below, so the order in which these are filled matters. journal_for runs
 * journalctl for an earlier session and has its output classified.
 */
#include "app/crash_watch/platform.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>
#include <thread>

#include "app/crash_watch/crash_watch.h"
#include "app/crash_watch/journal.h"
#include "core/text/utf8.h"

extern char** environ;

namespace paperloom_lib::crash_watch::platform {

namespace fs = std::filesystem;

namespace {

std::string platform_trim(std::string s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  return s.substr(i);
}

// Reads to the end of the stream instead of asking for a size, because files under /proc usually
// report a size of 0.
std::optional<std::string> read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

// ---- state shared with the signal handler -------------------------------------

std::atomic<int> g_crash_fd{-1};
std::atomic<int> g_frames_fd{-1};  // a memory file the handler prints its frames into
std::atomic<bool> g_recorded{false};
// Once this is set, neither on_signal nor exit_hook writes a record.
std::atomic<bool> g_clean{false};
std::atomic<bool> g_previous_set{false};
std::atomic<bool> g_hooks_installed{false};
// A polite stop (a logout's SIGTERM, Ctrl+C's SIGINT) writes one byte here and
// the program quits as its Exit command does; -1 until the program asks for that.
std::atomic<int> g_quit_fd{-1};
std::atomic<bool> g_quit_sent{false};

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGQUIT, SIGTERM, SIGINT, SIGHUP};
struct Previous {
  int sig = 0;
  struct sigaction action{};
};
// Filled by install_hooks and read by on_signal only once g_previous_set is true. The first
// g_previous_count entries are valid.
Previous g_previous[std::size(kSignals)];
std::size_t g_previous_count = 0;
// Allocated on the first install_hooks call and never freed, so exit_hook can still read it while
// the process is shutting down.
std::string* g_crash_path = nullptr;

// The whole record is built here and written with one append, so crash.log
// holds a record whole or not at all. Only the first fatal signal writes.
constexpr std::size_t kRecordMax = 48 * 1024;
// Static, so its 48 KiB don't come out of the signal stack. g_recorded lets one thread at most
// fill it.
char g_record[kRecordMax];

// A text builder for use inside a signal handler: it has a fixed buffer and allocates nothing.
// Everything goes through c, which drops what doesn't fit, so len never passes 640. The text isn't
// zero-terminated unless the caller adds the zero.
struct Line {
  char buf[640];
  std::size_t len = 0;
  void c(char ch) {
    if (len < sizeof buf) buf[len++] = ch;
  }
  void s(const char* t) {
    while (*t) c(*t++);
  }
  void u(std::uint64_t v) {
    if (len >= sizeof buf) return;
    char tmp[24];
    // Digits come out lowest first and are then emitted backwards; do-while makes 0 print as "0".
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) c(tmp[--n]);
  }
  void i(std::int64_t v) {
    if (v < 0) {
      c('-');
      // Negating the smallest int64 directly would overflow. Adding 1 first avoids that: -5
      // becomes 4, then 5.
      u(static_cast<std::uint64_t>(-(v + 1)) + 1);
    } else {
      u(static_cast<std::uint64_t>(v));
    }
  }
  void hex(std::uintptr_t v) {
    s("0x");
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (n) c(tmp[--n]);
  }
  // A word: never empty, no blank, no '=', nothing outside printable ASCII.
  void word(const char* b, std::size_t max) {
    if (!b[0]) {
      c('-');
      return;
    }
    for (std::size_t k = 0; k < max && b[k]; ++k) {
      const unsigned char ch = static_cast<unsigned char>(b[k]);
      // Blanks and '=' would break the key=value header, so "a b=c" is written as "a_b_c".
      c(ch <= 0x20 || ch >= 0x7F || ch == '=' ? '_' : static_cast<char>(ch));
    }
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 3: return "SIGQUIT";
    case 4: return "SIGILL";
    case 5: return "SIGTRAP";
    case 6: return "SIGABRT";
    case 7: return "SIGBUS";
    case 8: return "SIGFPE";
    case 11: return "SIGSEGV";
    case 15: return "SIGTERM";
    default: return "signal";
  }
}

// For these signals siginfo carries a fault address, for a sent signal the sender's pid. Both
// share storage, so the signal number decides which field may be read.
bool fault_signal(int sig) { return sig == SIGILL || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV; }

// Continues after a short write from where it stopped, and gives up on an error or a zero result.
void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Runs inside the signal handler, so it uses plain system calls and fixed buffers. It builds the
// header, adds the stack frames if there are any, then the end marker, and passes the whole to
// write_all.
void record_signal(int sig, siginfo_t* info) {
  const int fd = g_crash_fd.load();
  Line h;
  h.s("\n=== signal pid=");
  // Kept to tell a signal the process raised itself, as abort does, from one sent by another
  // process; only the latter gets sender fields.
  const pid_t self = ::getpid();
  h.u(static_cast<std::uint64_t>(self));
  h.s(" sig=");
  h.u(static_cast<std::uint64_t>(sig));
  h.s(" name=");
  h.s(signal_name(sig));
  if (info) {
    h.s(" code=");
    h.i(info->si_code);
    if (fault_signal(sig)) {
      h.s(" addr=");
      h.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    } else if (info->si_pid >= 1 && info->si_pid != self) {
      h.s(" sender=");
      h.u(static_cast<std::uint64_t>(info->si_pid));
      Line path;
      path.s("/proc/");
      path.u(static_cast<std::uint64_t>(info->si_pid));
      path.s("/comm");
      // open needs a terminated string, and Line doesn't add the zero itself.
      path.c('\0');
      char comm[64] = {};
      const int cfd = ::open(path.buf, O_RDONLY | O_CLOEXEC);
      if (cfd >= 0) {
        // Reading 63 of 64 zeroed bytes keeps a terminator in place. If the name can't be read,
        // word writes "-".
        const ssize_t n = ::read(cfd, comm, 63);
        if (n > 0 && comm[n - 1] == '\n') comm[n - 1] = '\0';
        ::close(cfd);
      }
      h.s(" sender_comm=");
      h.word(comm, 63);
    }
  }
  char thread[64] = {};
  ::prctl(PR_GET_NAME, thread, 0, 0, 0);
  h.s(" thread=");
  h.word(thread, 63);
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  h.s(" unix=");
  h.u(ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec));
  h.s(" ===\n");

  std::size_t len = 0;
  std::memcpy(g_record, h.buf, h.len);
  len = h.len;
  constexpr char kEnd[] = "=== end ===\n";
  const int mfd = g_frames_fd.load();
  if (mfd >= 0) {
    // The frames are printed into the memory file because backtrace_symbols_fd, unlike
    // backtrace_symbols, doesn't allocate. pread then brings the text into g_record behind the
    // header.
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    if (n > 0 && ::ftruncate(mfd, 0) == 0) {
      ::backtrace_symbols_fd(frames, n, mfd);
      const std::size_t room = kRecordMax - len - (sizeof kEnd - 1);
      const ssize_t got = ::pread(mfd, g_record + len, room, 0);
      if (got > 0) {
        len += static_cast<std::size_t>(got);
        // A cut last frame keeps the record's line structure.
        if (g_record[len - 1] != '\n') g_record[len++ - 1] = '\n';
      }
    }
  }
  std::memcpy(g_record + len, kEnd, sizeof kEnd - 1);
  len += sizeof kEnd - 1;
  write_all(fd, g_record, len);
}

// Whether the sender of a termination is a memory-pressure killer: its stop is
// the evidence the next start reports, so it stays a recorded fatal signal.
bool from_memory_killer(const siginfo_t* info) {
  // A signal with no sending process can't be matched to a name and counts as an ordinary stop.
  if (!info || info->si_pid < 1) return false;
  Line path;
  path.s("/proc/");
  path.u(static_cast<std::uint64_t>(info->si_pid));
  path.s("/comm");
  path.c('\0');
  char comm[64] = {};
  const int cfd = ::open(path.buf, O_RDONLY | O_CLOEXEC);
  if (cfd < 0) return false;
  const ssize_t n = ::read(cfd, comm, 63);
  ::close(cfd);
  if (n <= 0) return false;
  // Only the n bytes read are lowered, and they may include the trailing newline of comm.
  for (ssize_t k = 0; k < n; ++k) comm[k] = static_cast<char>(comm[k] >= 'A' && comm[k] <= 'Z' ? comm[k] - 'A' + 'a' : comm[k]);
  // "oom" as a word of the name (systemd-oomd, earlyoom, oomd, oom_killer), not
  // inside another word (this program's own name holds those letters).
  for (ssize_t k = 0; k + 2 < n; ++k) {
    if (comm[k] != 'o' || comm[k + 1] != 'o' || comm[k + 2] != 'm') continue;
    // In "systemd-oomd" the match follows '-', and in "earlyoom" it follows "early" at k = 5.
    // "bloom" fails, as 'l' comes before the match and no 'd' after it.
    const bool starts = k == 0 || comm[k - 1] == '-' || comm[k - 1] == '_' || (k >= 5 && std::memcmp(comm + k - 5, "early", 5) == 0);
    const char after = k + 3 < n ? comm[k + 3] : '\0';
    if (starts || after == 'd') return true;
  }
  for (ssize_t k = 0; k + 5 < n; ++k) {
    if (std::memcmp(comm + k, "nohang", 6) == 0) return true;
  }
  return false;
}

// The first polite stop asks the program to quit; a second one (the quit hangs)
// ends it as before.
bool request_quit(int sig, const siginfo_t* info) {
  if (sig != SIGTERM && sig != SIGINT) return false;
  const int fd = g_quit_fd.load();
  // The exchange must come last: it uses up the single polite stop, which should not happen when
  // there is no pipe or the sender is a memory killer.
  if (fd < 0 || from_memory_killer(info) || g_quit_sent.exchange(true)) return false;
  // The reader only checks that a byte arrived, not which one.
  const char byte = static_cast<char>(sig);
  return ::write(fd, &byte, 1) == 1;
}

// Serves SIGTERM and SIGINT when the crash watch's own handlers aren't installed. If no quit is
// requested, it restores the default action and raises the signal again, which ends the process
// once the handler returns.
void on_quit_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (request_quit(sig, info)) {
    errno = saved_errno;
    return;
  }
  ::signal(sig, SIG_DFL);
  errno = saved_errno;
  ::raise(sig);
}

// A polite stop returns at once and leaves the handler in place. Otherwise the record is written
// first, because handing the signal on may end the process. A real fault is handed on by
// returning, any other signal by raising it again, since a signal sent with kill wouldn't repeat
// by itself.
void on_signal(int sig, siginfo_t* info, void*) {
  // The handler can interrupt code between a system call and its check of errno, so the value is
  // put back.
  const int saved_errno = errno;
  if (request_quit(sig, info)) {
    errno = saved_errno;
    return;
  }
  // The exchange comes last, so g_recorded is used up only when a record is really written.
  if (g_crash_fd.load() >= 0 && !g_clean.load() && !g_recorded.exchange(true)) record_signal(sig, info);
  // Hand the signal on to what was there before (or the default).
  bool restored = false;
  if (g_previous_set.load()) {
    for (std::size_t k = 0; k < g_previous_count; ++k) {
      if (g_previous[k].sig == sig) {
        ::sigaction(sig, &g_previous[k].action, nullptr);
        restored = true;
        break;
      }
    }
  }
  if (!restored) ::signal(sig, SIG_DFL);
  errno = saved_errno;
  if (!info) {
    ::raise(sig);
    return;
  }
  // A faulting instruction faults again on return and meets the restored action.
  if (fault_signal(sig) && info->si_code >= 1 && info->si_code <= 65535) return;
  ::raise(sig);
}

// Receives the exit status from on_exit. Status 0 is treated as a regular end of the session; any
// other status is recorded with a stack trace unless the session is already marked clean.
void exit_hook(int status, void*) {
  if (status == 0) {
    end_session();
    return;
  }
  if (g_clean.load() || !g_crash_path) return;
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  std::string trace;
  // This isn't a signal handler, so allocating is allowed here. The names come as one block, which
  // a single free releases.
  if (char** names = n > 0 ? ::backtrace_symbols(frames, n) : nullptr) {
    for (int k = 0; k < n && k < 80; ++k) {
      if (k) trace.push_back('\n');
      trace += names[k];
    }
    std::free(names);
  }
  std::string rec = "\n=== exit pid=" + std::to_string(::getpid()) + " status=" + std::to_string(status) +
                    " unix=" + std::to_string(now_unix()) + " ===\n" + trace + "\n=== end ===\n";
  const int fd = ::open(g_crash_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, rec.data(), rec.size());
  ::close(fd);
}

}  // namespace

bool clean() { return g_clean.load(); }
// Returns the earlier value, so only the first caller gets false.
bool set_clean() { return g_clean.exchange(true); }

// The kernel makes a new id at each boot, so two equal ids mean the machine hasn't restarted in
// between.
std::optional<std::string> boot_id() {
  auto s = read_small("/proc/sys/kernel/random/boot_id");
  if (!s) return std::nullopt;
  std::string t = platform_trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> program_name(long pid) {
  auto s = read_small("/proc/" + std::to_string(pid) + "/comm");
  if (!s) return std::nullopt;
  return platform_trim(*s);
}

bool is_same_program_running(long pid) {
  if (pid < 0) return false;
  // Signal 0 only tests whether the process exists. EPERM means that it does but belongs to
  // another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto theirs = program_name(pid);
  auto ours = program_name(::getpid());
  // If either name is unreadable, the process counts as the same program. When both are known, a
  // pid reused by a different program gives false.
  if (!theirs || !ours) return true;
  return *theirs == *ours;
}

std::vector<std::string> os_description() {
  std::vector<std::string> out;
  if (auto rel = read_small("/etc/os-release")) {
    std::size_t start = 0;
    while (start <= rel->size()) {
      std::size_t nl = rel->find('\n', start);
      std::string line = rel->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // PRETTY_NAME="Some Linux 1" yields Some Linux 1. The search ends at the first such line,
      // and without one only the kernel entry is returned.
      if (line.size() >= 12 && line.starts_with("PRETTY_NAME=")) {
        std::string v = line.substr(12);
        while (!v.empty() && v.front() == '"') v.erase(v.begin());
        while (!v.empty() && v.back() == '"') v.pop_back();
        out.push_back(v);
        break;
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  if (auto k = read_small("/proc/sys/kernel/osrelease")) out.push_back("kernel " + platform_trim(*k));
  return out;
}

// Gives the calling thread a separate stack for signal handlers. After a stack overflow the normal
// stack has no room left, so the handler couldn't run there. The setting belongs to one thread, so
// each thread that wants it must call this itself.
void arm_thread_signal_stack() {
  stack_t current{};
  // A stack that is already set up is kept, so a repeated call maps nothing new.
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp) return;
  constexpr std::size_t kSize = 128 * 1024;  // room for the unwinder and the sanitizers' frames
  void* mem = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t st{};
  st.ss_sp = mem;
  st.ss_size = kSize;
  st.ss_flags = 0;
  if (::sigaltstack(&st, nullptr) != 0) ::munmap(mem, kSize);
  // Otherwise the stack stays for the thread's life (a few pages per thread).
}

void install_hooks(const fs::path& crash_log) {
  const int fd = ::open(crash_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The new descriptor is published before the old one is closed, so g_crash_fd never holds a
  // number that is already closed.
  const int old = g_crash_fd.exchange(fd);
  if (old >= 0) ::close(old);
  if (!g_crash_path) g_crash_path = new std::string(crash_log.string());
  else *g_crash_path = crash_log.string();
  // Created once and reused by later calls. If this fails, the value stays negative and records
  // are written without frames.
  if (g_frames_fd.load() < 0) g_frames_fd = ::memfd_create("crash-frames", MFD_CLOEXEC);
  {
    void* warm[4];
    (void)::backtrace(warm, 4);  // loads the unwinder now, not in the handler
  }
  arm_thread_signal_stack();
  // Later calls only switch the log file. Installing twice would save on_signal as its own
  // previous action, and a signal would then be handed back to it over and over.
  if (g_hooks_installed.exchange(true)) return;
  std::size_t count = 0;
  for (int sig : kSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    // SA_SIGINFO supplies the siginfo the record needs, and SA_ONSTACK makes the handler use the
    // alternate stack where the thread has one.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    struct sigaction prev{};
    if (::sigaction(sig, &sa, &prev) == 0) {
      // count moves only on success, so the table has no gaps even if a signal can't be hooked.
      g_previous[count].sig = sig;
      g_previous[count].action = prev;
      ++count;
    }
  }
  g_previous_count = count;
  // Set after the table and its count are complete. Until then on_signal falls back to the default
  // action.
  g_previous_set = true;
  ::on_exit(exit_hook, nullptr);
}

// Makes the first SIGTERM or SIGINT call quit. The handler may only do very little, so it writes
// to a pipe and a waiting thread makes the call. quit therefore runs on that thread, not on the
// caller's, and at most once. Later calls return without replacing it.
void quit_on_termination(std::function<void()> quit) {
  if (g_quit_fd.load() >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::thread([fd = fds[0], quit = std::move(quit)] {
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) quit();
  }).detach();
  // Published only after the reader thread exists; from here on request_quit accepts a stop.
  g_quit_fd = fds[1];
  // Without the crash watch's handlers (another instance holds the watch) the
  // polite stops still quit cleanly.
  if (g_hooks_installed.load()) return;
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction sa{};
    sa.sa_sigaction = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    ::sigaction(sig, &sa, nullptr);
  }
}

// ---- the system journal -----------------------------------------------------------

JournalFindings journal_for(const Sentinel& previous) {
  // "+" means "or" to journalctl: the process's own entries, or the kernel's, or those of the two
  // named services. The window runs until 180 seconds after the last heartbeat, so reports written
  // after the end are included. With a start at 1000 and a heartbeat at 1600 it covers 1000 to
  // 1780.
  const std::vector<std::string> args = {
      "journalctl",
      "--no-pager",
      "-q",
      "-o",
      "json",
      "--output-fields=MESSAGE,_PID,SYSLOG_IDENTIFIER,_TRANSPORT",
      "-n",
      "400",
      "--since=@" + std::to_string(previous.started_at),
      "--until=@" + std::to_string(previous.heartbeat_at + 180),
      "_PID=" + std::to_string(previous.pid),
      "+",
      "_TRANSPORT=kernel",
      "+",
      "SYSLOG_IDENTIFIER=systemd-oomd",
      "+",
      "SYSLOG_IDENTIFIER=systemd-coredump",
  };
  std::vector<char*> argv;
  // The pointers lead into args, which must stay unchanged until the spawn is done.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipefd[2];
  // Both ends close on exec; the dup2 below leaves the child with only its standard output
  // connected to the pipe.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own, so a time-out ends whatever it started as well.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child, which is what lets kill address it as
  // -child.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t child = -1;
  const int rc = ::posix_spawnp(&child, "journalctl", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  // The parent's write end is closed by now; while it stayed open, the reader would never see the
  // end of the data.
  if (rc != 0) {
    ::close(pipefd[0]);
    return {};
  }
  std::string out;
  // The pipe must be drained while the loop below waits, or a child with much output would block
  // on a full pipe and never exit. The thread fills out by reference, so nothing else may touch it
  // before the join.
  std::thread reader([fd = pipefd[0], &out] {
    char buf[65536];
    // 4 MiB; at this size the reader stops and closes its end.
    constexpr std::size_t kMax = 4u << 20;
    while (out.size() < kMax) {
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMax - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int status = 0;
  bool done = false;
  while (!done) {
    const pid_t w = ::waitpid(child, &status, WNOHANG);
    // An error other than an interruption means there is no child left to wait for, so it ends the
    // loop as well.
    if (w == child || (w < 0 && errno != EINTR)) {
      done = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After four seconds the whole group is killed. The blocking wait then collects the child so
  // that no zombie remains.
  if (!done) {
    ::kill(-child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Whatever it left behind would keep the pipe open.
  if (done) ::kill(-child, SIGKILL);
  reader.join();
  // Output that isn't valid UTF-8 gives empty findings. The child's exit status isn't looked at,
  // so whatever arrived before a time-out is still classified.
  if (!paperloom_core::text::is_valid_utf8(out)) return {};
  return classify_journal(parse_journal_output(out), previous.pid);
}

}  // namespace paperloom_lib::crash_watch::platform
