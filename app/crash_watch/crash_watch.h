// The crash watch over successive runs: a sentinel file that exists exactly
// while a session runs (refreshed by a heartbeat), the start-of-session step
// that reads the previous session's sentinel and evidence and decides how it
// ended, and the clean end. The evidence of an unexpected end is kept in memory
// until the front end takes the report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/crash_watch/records.h"

namespace paperloom_lib::crash_watch {

// The content of session-running.json.
struct Sentinel {
  std::uint32_t pid = 0;
  std::string version;
  std::int64_t started_at = 0;
  std::int64_t heartbeat_at = 0;
  std::optional<std::string> boot_id;
  std::optional<std::string> display;
  std::optional<std::string> desktop;
  bool operator==(const Sentinel&) const = default;
};

// What is known of the previous session's unexpected end.
struct Pending {
  std::string version;
  std::optional<std::string> boot_id, display, desktop;
  std::int64_t started_at = 0, heartbeat_at = 0;
  std::uint32_t pid = 0;
  std::vector<std::string> log_lines;
  std::optional<SignalRecord> signal;
  std::optional<ExitRecord> exit;
  std::optional<PanicRecord> panic;
};

void note_process_start();
std::uint64_t now_unix();

// The start of the session, in the per-user log folder (`log_dir` of the paths).
void begin_session(std::string_view version, const std::filesystem::path& log_dir);
// The clean end; any number of calls, only the first does anything.
void end_session();
// A logout's SIGTERM and Ctrl+C's SIGINT call `quit` (on a thread of its own),
// which ends the program as its Exit command does, instead of counting as a
// crash. A memory-pressure killer's SIGTERM stays a recorded fatal signal, and a
// second stop while quitting ends the process.
void quit_on_termination(std::function<void()> quit);

std::string sentinel_json(const Sentinel& s);
std::optional<Sentinel> parse_sentinel(std::string_view text);
std::optional<Sentinel> read_sentinel(const std::filesystem::path& log_dir);
void write_sentinel(const std::filesystem::path& log_dir, const Sentinel& s);

// The display server of the session from XDG_SESSION_TYPE and GDK_BACKEND.
std::optional<std::string> display_from(std::optional<std::string> session_type, std::optional<std::string> gdk_backend);

// What the start step needs to know of this process and machine.
struct Probes {
  std::uint32_t self_pid = 0;
  std::int64_t process_start = 0;
  std::optional<std::string> boot_id;
  std::function<bool(long)> same_program_running;
};

enum class PreviousEnd { AnotherInstance, WithoutCrash, Unexpected };

struct Decision {
  PreviousEnd end = PreviousEnd::WithoutCrash;
  std::optional<Pending> pending;  // with Unexpected
};

// How the session of `previous` ended, from the files of `log_dir`; logs its verdict.
Decision decide_previous(const std::filesystem::path& log_dir, const Sentinel& previous, const Probes& probes);

struct BeginOptions {
  bool install_hooks = true;  // the signal handlers and exit hook of this process
  bool heartbeat = true;
};
// begin_session over a given folder (tests and the benchmark choose it).
void begin_session_in(const std::filesystem::path& log_dir, std::string_view version, const BeginOptions& options = {});

// Takes the kept evidence out (once per process).
std::optional<Pending> take_pending();

// The end of a web view's own page process (the web engine's content process)
// while this program runs on: the shell loads the page again, and the report
// of the end waits for the page of that web view to take it.
enum class PageEndReason { Crashed, OutOfMemory, Stopped };

struct PageEnd {
  std::string label;  // the web view whose page ended
  PageEndReason reason = PageEndReason::Crashed;
  std::int64_t loaded_at = 0;  // when the page that ended began to load
  std::int64_t ended_at = 0;
  // The ends of this web view's page within the last 10 minutes, this one included.
  std::uint32_t ends_in_a_row = 1;
  std::string version;
  std::uint32_t pid = 0;  // this process
  std::optional<std::string> display, desktop;
};

// A page of `label` began to load (the time its next end is measured from).
void note_page_load(const std::string& label);
// Logs the end and keeps its report for the page of `label`, in place of an
// earlier one not yet taken; gives what was kept.
PageEnd record_page_end(const std::string& label, PageEndReason reason, std::string_view version);
// The kept report of `label`'s page end, taken out.
std::optional<PageEnd> take_page_end(const std::string& label);
// The cause code of a page end's report.
inline constexpr std::string_view kPageEndCause = "webcontent";
// Whether this process armed the watch.
bool armed();

}  // namespace paperloom_lib::crash_watch
