/*
 * Keeps a small JSON file in the log folder while a session runs, so that finding one at the next
 * start tells of a session still running or not cleanly ended. begin_session_in first lets
 * decide_previous weigh that file against the crash, panic and day logs and stores the evidence in
 * g_pending; then it writes its own file, installs the hooks and starts the heartbeat thread.
 * end_session takes the lock the heartbeat writes under and removes the file. The last part counts
 * the ends of web view pages and holds the latest report per label until it is taken.
 */
#include "app/crash_watch/crash_watch.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "app/crash_watch/platform.h"
#include "core/json/read.h"
#include "core/json/record.h"
#include "core/log.h"
#include "core/text/utf8.h"

PL_JSON_RECORD(paperloom_lib::crash_watch::Sentinel, field("pid", &T::pid), field("version", &T::version),
               field("startedAt", &T::started_at), field("heartbeatAt", &T::heartbeat_at),
               field("bootId", &T::boot_id), field("display", &T::display), field("desktop", &T::desktop));

namespace paperloom_lib::crash_watch {

namespace fs = std::filesystem;
namespace log = paperloom_core::log;
using paperloom_core::json::Json;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::crash_watch";

std::atomic<std::uint64_t> g_process_started{0};
std::atomic<bool> g_process_started_set{false};
std::atomic<bool> g_active{false};
// Covers the heartbeat's clean test and write, and end_session's mark and removal, so that a
// refresh can't bring the file back after a clean end.
std::mutex g_sentinel_lock;
std::mutex g_pending_lock;
std::optional<Pending> g_pending;
// The folder of the armed session, for end_session (set before ACTIVE).
fs::path* g_armed_dir = nullptr;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !paperloom_core::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "%Y-%m-%d" of a UTC day; nothing outside the calendar's range.
std::optional<std::string> utc_date(std::int64_t secs) {
  constexpr std::int64_t kLimit = 253402300799;  // 9999-12-31T23:59:59Z
  if (secs < -62135596800 || secs > kLimit) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return std::string(buf);
}

// Works on its own copies of the folder and the sentinel, as the detached thread outlives the call
// that started it.
void heartbeat(fs::path dir, Sentinel s) {
  pthread_setname_np(pthread_self(), "crash-watch");
  platform::arm_thread_signal_stack();
  for (;;) {
    // sleep_for continues after an interrupted sleep with what remains.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::lock_guard lock(g_sentinel_lock);
    if (platform::clean()) return;
    s.heartbeat_at = static_cast<std::int64_t>(now_unix());
    write_sentinel(dir, s);
  }
}

}  // namespace

std::uint64_t now_unix() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void note_process_start() {
  bool expected = false;
  if (g_process_started_set.compare_exchange_strong(expected, true)) g_process_started = now_unix();
}

std::string sentinel_json(const Sentinel& s) {
  Json j = Json::object();
  j["pid"] = s.pid;
  j["version"] = s.version;
  j["startedAt"] = s.started_at;
  j["heartbeatAt"] = s.heartbeat_at;
  j["bootId"] = s.boot_id ? Json(*s.boot_id) : Json(nullptr);
  j["display"] = s.display ? Json(*s.display) : Json(nullptr);
  j["desktop"] = s.desktop ? Json(*s.desktop) : Json(nullptr);
  // An indent of -1 gives one line; the replace handler puts U+FFFD in place of invalid UTF-8,
  // where the default would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Sentinel> parse_sentinel(std::string_view text) {
  auto r = paperloom_core::json::read_text<Sentinel>(text, {paperloom_core::json::Duplicates::AllRefused});
  if (!r) return std::nullopt;
  return *r;
}

std::optional<Sentinel> read_sentinel(const fs::path& log_dir) {
  const std::string text = read_tail(log_dir / "session-running.json", 1u << 20);
  if (text.empty()) return std::nullopt;
  return parse_sentinel(text);
}

// Writes under a temporary name and renames it into place, so a reader finds the old content or
// the new, never half of it. A failure is silent and leaves the old file as it was.
void write_sentinel(const fs::path& log_dir, const Sentinel& s) {
  const fs::path tmp = log_dir / "session-running.json.tmp";
  const std::string body = sentinel_json(s);
  std::FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) return;
  const bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  // fclose writes out the buffer, so a full disk may show up only here.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return;
  std::error_code ec;
  fs::rename(tmp, log_dir / "session-running.json", ec);
}

// A session type of wayland with a backend of x11 gives wayland (GDK_BACKEND=x11), two equal
// values give one, and a lone backend keeps its prefix, which tells it from a session type. Empty
// counts as unset.
std::optional<std::string> display_from(std::optional<std::string> s, std::optional<std::string> g) {
  if (s && s->empty()) s.reset();
  if (g && g->empty()) g.reset();
  if (!s && !g) return std::nullopt;
  if (!g) return s;
  if (!s) return "GDK_BACKEND=" + *g;
  if (*s == *g) return s;
  return *s + " (GDK_BACKEND=" + *g + ")";
}

// Three early returns cover a live instance, another boot and a polite stop. What is left counts
// as unexpected even without any record, as after a SIGKILL.
Decision decide_previous(const fs::path& dir, const Sentinel& p, const Probes& probes) {
  Decision d;
  const std::string pid_text = std::to_string(p.pid);
  // Pids are reused, so the old sentinel may carry this process's own pid; asking about it would
  // find this very process running.
  if (p.pid != probes.self_pid && probes.same_program_running && probes.same_program_running(static_cast<long>(p.pid))) {
    log::info(kTarget, "crash watch: another instance is running; not armed", {{"pid", pid_text}});
    d.end = PreviousEnd::AnotherInstance;
    return d;
  }
  // Different ids mean the machine restarted in between, and this outweighs even a signal record.
  // With an id missing on either side the records decide.
  if (p.boot_id && probes.boot_id && *p.boot_id != *probes.boot_id) {
    log::info(kTarget, "crash watch: previous session ended without a crash", {{"pid", pid_text}});
    return d;
  }
  // The whole file: it is emptied at arming once it passes 512 KiB.
  // Only this session's records are built; a record written before it started
  // is an earlier process's that had the same pid.
  CrashLog records = parse_crash_log(read_tail(dir / "crash.log", std::uint64_t(1) << 40), p.pid);
  // A record without a time reads as 0 and is accepted. One second of slack is given: for a start
  // of 50, 49 counts and 48 doesn't.
  const auto ours = [&](std::int64_t unix) { return unix == 0 || unix >= p.started_at - 1; };
  std::optional<SignalRecord> signal;
  std::optional<ExitRecord> exit;
  // The session's first record counts (a fault inside the handler of an abort
  // writes a second one).
  for (auto& r : records.signals) {
    if (r.pid == p.pid && ours(r.unix)) {
      signal = std::move(r);
      break;
    }
  }
  for (auto& r : records.exits) {
    if (r.pid == p.pid && ours(r.unix)) {
      exit = std::move(r);
      break;
    }
  }
  if (signal && (signal->name == "SIGTERM" || signal->name == "SIGINT" || signal->name == "SIGHUP")) {
    // An unknown sender becomes an empty string, which holds neither word, so the stop counts as
    // polite.
    const std::string sender = lower_ascii(signal->sender_comm.value_or(""));
    if (sender.find("oom") == std::string::npos && sender.find("nohang") == std::string::npos) {
      log::info(kTarget, "crash watch: previous session ended without a crash", {{"pid", pid_text}});
      return d;
    }
  }

  std::optional<PanicRecord> panic;
  // A panic is looked for when it could have been the cause: before an abort, or when no signal
  // was recorded. A SIGSEGV leaves it empty.
  if (!signal || signal->name == "SIGABRT") {
    std::int64_t from, to;
    if (signal) {
      from = std::max(p.started_at, signal->unix - 10);
      to = signal->unix + 1;
    } else {
      // The time of death is known only to within a heartbeat, which comes every 60 seconds: a
      // last one at 2000 gives a window of 1995 to 2065.
      from = std::max(p.started_at, p.heartbeat_at - 5);
      to = p.heartbeat_at + 65;
    }
    for (auto& r : parse_panic_log(read_tail(dir / "panic.log", 131072))) {
      // No break here, so of several panics in the window the last one in the file is kept.
      if (r.unix >= from && r.unix <= to) panic = std::move(r);
    }
  }

  std::vector<std::string> kept;
  // The session may have crossed midnight UTC on either side of the last heartbeat, so the files
  // of three days are read in order.
  const auto d0 = utc_date(p.heartbeat_at - 86400), d1 = utc_date(p.heartbeat_at), d2 = utc_date(p.heartbeat_at + 86400);
  if (d0 && d1 && d2) {
    std::string text;
    for (const auto* day : {&*d0, &*d1, &*d2}) text += read_tail(dir / ("paperloom.log." + *day), 1048576);
    bool in_window = false;
    std::vector<std::string_view> window;
    for_each_line(text, [&](std::string_view line) {
      // A line without a time shares the fate of the last dated line before it, so continuation
      // lines stay with their entry. The end is exclusive, which keeps out lines of the present
      // process.
      if (auto t = log_line_time(line)) in_window = p.started_at - 1 <= *t && *t < probes.process_start;
      if (!in_window) return;
      bool blank = true;
      for (char c : line) blank &= c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
      if (!blank) window.push_back(line);
    });
    const std::size_t first = window.size() > 30 ? window.size() - 30 : 0;
    for (std::size_t i = first; i < window.size(); ++i) kept.emplace_back(window[i]);
  }

  log::warn(kTarget, "crash watch: previous session ended unexpectedly", {{"pid", pid_text}, {"version", p.version}});
  Pending pending;
  pending.version = p.version;
  pending.boot_id = p.boot_id;
  pending.display = p.display;
  pending.desktop = p.desktop;
  pending.started_at = p.started_at;
  pending.heartbeat_at = p.heartbeat_at;
  pending.pid = p.pid;
  pending.log_lines = std::move(kept);
  pending.signal = std::move(signal);
  pending.exit = std::move(exit);
  pending.panic = std::move(panic);
  d.end = PreviousEnd::Unexpected;
  d.pending = std::move(pending);
  return d;
}

// The old sentinel and logs must be read before crash.log is emptied and the new sentinel replaces
// the old. If another instance runs, the return comes before either, so its files stay as they
// are.
void begin_session_in(const fs::path& dir, std::string_view version, const BeginOptions& options) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::int64_t started =
      static_cast<std::int64_t>(g_process_started_set ? g_process_started.load() : now_unix());
  Probes probes;
  probes.self_pid = static_cast<std::uint32_t>(::getpid());
  probes.process_start = started;
  probes.boot_id = platform::boot_id();
  probes.same_program_running = platform::is_same_program_running;
  if (auto previous = read_sentinel(dir)) {
    Decision d = decide_previous(dir, *previous, probes);
    if (d.end == PreviousEnd::AnotherInstance) return;
    if (d.pending) {
      std::lock_guard lock(g_pending_lock);
      g_pending = std::move(d.pending);
    }
  }
  const fs::path crash_log = dir / "crash.log";
  if (auto size = fs::file_size(crash_log, ec); !ec && size > 524288) {
    if (std::FILE* f = std::fopen(crash_log.c_str(), "we")) std::fclose(f);
  }
  Sentinel s;
  s.pid = probes.self_pid;
  s.version = std::string(version);
  s.started_at = started;
  s.heartbeat_at = static_cast<std::int64_t>(now_unix());
  s.boot_id = probes.boot_id;
  s.display = display_from(env_text("XDG_SESSION_TYPE"), env_text("GDK_BACKEND"));
  s.desktop = env_text("XDG_CURRENT_DESKTOP");
  write_sentinel(dir, s);
  if (!g_armed_dir) g_armed_dir = new fs::path(dir);  // lives as long as the process
  else *g_armed_dir = dir;
  g_active = true;
  if (options.install_hooks) platform::install_hooks(crash_log);
  if (options.heartbeat) {
    try {
      std::thread(heartbeat, dir, s).detach();
    } catch (...) {
      // Armed without a heartbeat: the sentinel still tells of this session.
    }
  }
}

void begin_session(std::string_view version, const fs::path& log_dir) { begin_session_in(log_dir, version); }

void quit_on_termination(std::function<void()> quit) { platform::quit_on_termination(std::move(quit)); }

void end_session() {
  // Without arming there is no folder to read, and the sentinel there may be another instance's.
  if (!g_active) return;
  std::lock_guard lock(g_sentinel_lock);
  if (platform::set_clean()) return;
  const fs::path& dir = *g_armed_dir;
  auto s = read_sentinel(dir);
  // Another process may have written its own sentinel since; only one with this pid is removed.
  if (s && s->pid == static_cast<std::uint32_t>(::getpid())) {
    std::error_code ec;
    fs::remove(dir / "session-running.json", ec);
  }
}

std::optional<Pending> take_pending() {
  std::lock_guard lock(g_pending_lock);
  std::optional<Pending> out = std::move(g_pending);
  // A moved-from optional still holds a value; without the reset a second call would return an
  // emptied Pending.
  g_pending.reset();
  return out;
}

bool armed() { return g_active; }

namespace {

constexpr std::int64_t kPageEndWindow = 10 * 60;  // seconds: ends closer than this run together

// One mutex guards all three maps, keyed by web view label. A report leaves kept when taken, while
// the load and end times stay, so the count goes on.
struct PageEnds {
  std::mutex mu;
  std::map<std::string, std::int64_t> loaded_at;
  std::map<std::string, std::deque<std::int64_t>> ends;
  std::map<std::string, PageEnd> kept;
};

PageEnds& page_ends() {
  static auto* p = new PageEnds;  // lives as long as the process: the shell's last signals may come late
  return *p;
}

std::string_view reason_text(PageEndReason r) {
  switch (r) {
    case PageEndReason::OutOfMemory: return "out of memory";
    case PageEndReason::Stopped: return "stopped";
    case PageEndReason::Crashed: break;
  }
  return "crashed";
}

}  // namespace

void note_page_load(const std::string& label) {
  auto& p = page_ends();
  std::lock_guard lock(p.mu);
  p.loaded_at[label] = static_cast<std::int64_t>(now_unix());
}

PageEnd record_page_end(const std::string& label, PageEndReason reason, std::string_view version) {
  const auto now = static_cast<std::int64_t>(now_unix());
  PageEnd e;
  e.label = label;
  e.reason = reason;
  e.ended_at = now;
  e.version = std::string(version);
  e.pid = static_cast<std::uint32_t>(::getpid());
  e.display = display_from(env_text("XDG_SESSION_TYPE"), env_text("GDK_BACKEND"));
  e.desktop = env_text("XDG_CURRENT_DESKTOP");
  {
    auto& p = page_ends();
    std::lock_guard lock(p.mu);
    auto loaded = p.loaded_at.find(label);
    const std::int64_t started = static_cast<std::int64_t>(g_process_started_set ? g_process_started.load() : now);
    // A label whose load was not noted gets the process start, or the present time if that is
    // unknown too.
    e.loaded_at = loaded != p.loaded_at.end() ? loaded->second : started;
    // Ends 600 seconds old or older drop out from the front: after ends at 0 and 300, one at 600
    // leaves 300 and 600, a count of 2.
    auto& times = p.ends[label];
    while (!times.empty() && now - times.front() >= kPageEndWindow) times.pop_front();
    times.push_back(now);
    e.ends_in_a_row = static_cast<std::uint32_t>(times.size());
    p.kept[label] = e;
  }
  log::warn(kTarget, "crash watch: a page's process ended; its page loads again",
            {{"label", label},
             {"cause", std::string(kPageEndCause)},
             {"reason", std::string(reason_text(reason))},
             {"ends_in_10_min", std::to_string(e.ends_in_a_row)}});
  return e;
}

std::optional<PageEnd> take_page_end(const std::string& label) {
  auto& p = page_ends();
  std::lock_guard lock(p.mu);
  auto it = p.kept.find(label);
  if (it == p.kept.end()) return std::nullopt;
  PageEnd out = std::move(it->second);
  p.kept.erase(it);
  return out;
}

}  // namespace paperloom_lib::crash_watch
