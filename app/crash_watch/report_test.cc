/*
 * Fixes the wording and the choices of crash reports: evidence made by hand goes into the report
 * builder and the journal classifier, and the cause, summary and lines of details are compared.
 * The small builders give a session with pid 4242, to which single tests add a panic, a signal, an
 * exit or journal findings. Other journal tests put a shell script named journalctl first on PATH,
 * so that a real child process runs with known output. The last test follows a page's end from its
 * recording to the command that hands it out, and there the order of calls matters.
 */
#include "app/crash_watch/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "app/crash_watch/platform.h"
#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"

namespace paperloom_lib::crash_watch {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// A session of 119 seconds with no evidence of its end. 119 / 60 leaves 1 whole minute, so a
// report that rounded up would show 2 and fail.
Pending pending() {
  Pending p;
  p.version = "1.1.117";
  p.pid = 4242;
  p.started_at = 0;
  p.heartbeat_at = 119;
  return p;
}

SignalRecord signal(std::string name, std::int64_t unix = 100) {
  SignalRecord s;
  s.pid = 4242;
  s.name = std::move(name);
  s.unix = unix;
  return s;
}

// Keeps empty lines, and the piece after the last newline counts too: "a\n" gives "a" and "", and
// an empty text gives one empty line.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t a = 0;
  for (;;) {
    auto b = s.find('\n', a);
    out.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
    if (b == std::string::npos) break;
    a = b + 1;
  }
  return out;
}

TEST(CrashReport, NoEvidenceIsUnknownWithItsNote) {
  auto r = build_report(pending(), {}, {"Debian GNU/Linux 12 (bookworm)", "kernel 6.1"});
  EXPECT_EQ(r.cause, "unknown");
  EXPECT_EQ(r.summary, "Closed unexpectedly (no crash signal recorded)");
  EXPECT_EQ(r.signal, std::nullopt);
  EXPECT_EQ(r.session_minutes, 1u);
  auto l = lines_of(r.details);
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[0], "Previous session: Orvanta 1.1.117 (pid 4242), started 1970-01-01 00:00:00 UTC, last alive "
                  "1970-01-01 00:01:59 UTC (~1 min)");
  EXPECT_EQ(l[1], "System: Debian GNU/Linux 12 (bookworm) \u00b7 kernel 6.1");
  EXPECT_EQ(l[2], "Verdict: Closed unexpectedly (no crash signal recorded)");
  EXPECT_THAT(l[3], HasSubstr("most likely SIGKILLed"));
}

// Cases with two kinds of evidence fix which one wins: a panic over the SIGABRT recorded with it,
// and an out-of-memory or lost-display finding of the journal over the recorded signal.
TEST(CrashReport, VerdictRules) {
  struct Case {
    std::string name;
    Pending p;
    JournalFindings j;
    std::string cause;
    std::string summary;
  };
  std::vector<Case> cases;
  {
    Pending p = pending();
    p.panic = PanicRecord{"main", "/work/x/app/process/run.cc:10:5", "bad\n", 99};
    p.signal = signal("SIGABRT");
    cases.push_back({"panic", p, {}, "panic", "Backend panic at process/run.cc:10:5"});
  }
  {
    Pending p = pending();
    p.signal = signal("SIGSEGV");
    p.signal->addr = "0x10";
    JournalFindings j;
    j.oom = true;
    cases.push_back({"oom journal", p, j, "oom", "Killed by the system (out of memory)"});
  }
  {
    Pending p = pending();
    // A SIGTERM with no known sender and no journal finding is still reported as out of memory.
    p.signal = signal("SIGTERM");
    cases.push_back({"oom killer", p, {}, "oom", "Killed by the system (out of memory)"});
  }
  {
    Pending p = pending();
    p.signal = signal("SIGABRT");
    JournalFindings j;
    j.display_lost = "Wayland";
    cases.push_back({"display", p, j, "display", "Lost connection to the display server (Wayland)"});
  }
  {
    Pending p = pending();
    p.signal = signal("SIGSEGV");
    // The program's own handler, the bare libc frame and gsignal are passed over, and the fourth
    // frame names the place of the crash. It has an offset but no symbol, so the summary ends with
    // the file name alone.
    p.signal->frames = {"/x/paperloom(_ZN2pl7handlerEv+0x1) [0x1]", "/lib/libc.so.6(+0x45330) [0x2]",
                        "/usr/lib/libc.so.6(gsignal+0x11) [0x3]", "/usr/lib/libwebkit2gtk-4.1.so.0(+0x1234) [0x4]"};
    cases.push_back({"signal", p, {}, "signal", "Crashed: SIGSEGV in libwebkit2gtk-4.1.so.0"});
  }
  {
    Pending p = pending();
    p.signal = signal("SIGSEGV");
    p.signal->frames = {"/x/app(main+0x10) [0x1]"};
    cases.push_back({"site symbol", p, {}, "signal", "Crashed: SIGSEGV in app (main)"});
  }
  {
    Pending p = pending();
    p.exit = ExitRecord{4242, 50, 1, {"f"}};
    cases.push_back({"exit", p, {}, "exit", "Exited with status 1"});
  }
  {
    // The session left no signal record of its own, so the text found in the journal fills the
    // verdict as it stands.
    JournalFindings j;
    j.coredump_signal = "11/SEGV";
    cases.push_back({"coredump", pending(), j, "signal", "Crashed: signal 11/SEGV"});
  }
  for (const auto& tc : cases) {
    auto r = build_report(tc.p, tc.j, {});
    EXPECT_EQ(r.cause, tc.cause) << tc.name;
    EXPECT_EQ(r.summary, tc.summary) << tc.name;
  }
}

TEST(CrashReport, SignalLineAndSessionEnd) {
  Pending p = pending();
  p.started_at = 0;
  // The signal's time, not the last heartbeat at 119, ends the session: 7500 / 60 is 125 minutes,
  // shown as 2 h 5 min.
  p.signal = signal("SIGTERM", 7500);
  p.signal->sender = 977;
  p.signal->sender_comm = "systemd-oomd";
  p.signal->thread = "main";
  auto r = build_report(p, {}, {});
  EXPECT_EQ(r.session_minutes, 125u);
  EXPECT_THAT(r.details, HasSubstr("(~2 h 5 min)"));
  EXPECT_THAT(r.details, HasSubstr("Signal: SIGTERM (terminated), thread \"main\", sent by pid 977 (systemd-oomd)"));
  p.signal->unix = -5;  // dated before its start
  // The minutes are unsigned, so a negative length has to become 0 instead of wrapping to a huge
  // number.
  EXPECT_EQ(build_report(p, {}, {}).session_minutes, 0u);
}

TEST(CrashReport, ExitLineFollowsTheVerdict) {
  Pending p = pending();
  p.exit = ExitRecord{4242, 0, 1, {"one", "two"}};
  // Without an operating system description there is no System line, so the verdict moves up to
  // index 1 and the exit line follows at index 2.
  auto l = lines_of(build_report(p, {}, {}).details);
  EXPECT_EQ(l[1], "Verdict: Exited with status 1");
  EXPECT_EQ(l[2], "exit(1) called at 1970-01-01 00:00:00 UTC");
  EXPECT_THAT(l, ::testing::Contains("exit() backtrace:"));
}

TEST(CrashReport, LongTextsAreClipped) {
  Pending p = pending();
  p.panic = PanicRecord{"t", "?", std::string(2001, 'x'), 0};
  auto r = build_report(p, {}, {});
  EXPECT_THAT(r.details, HasSubstr(std::string(2000, 'x') + "\u2026"));
  for (int i = 0; i < 400; ++i) p.log_lines.emplace_back(40, 'l');
  auto long_report = build_report(p, {}, {});
  EXPECT_TRUE(long_report.details.ends_with("\u2026"));
  // clip returns a text unchanged when it fits, so equality here proves that the details, ellipsis
  // included, have at most 6501 characters.
  EXPECT_EQ(clip(long_report.details, 6501), long_report.details);
}

TEST(CrashReport, TextTools) {
  EXPECT_EQ(clean_frame("/usr/lib/x86_64-linux-gnu/libc.so.6(+0x45330) [0x7f21]"), "libc.so.6(+0x45330)");
  EXPECT_EQ(clean_frame("7 libfoo.dylib 0x7ff8 foo + 12"), "libfoo.dylib foo + 12");
  EXPECT_EQ(clean_frame("   "), "");
  EXPECT_EQ(fmt_utc(0), "1970-01-01 00:00:00 UTC");
  // A time millions of years before 1970 comes back as the plain number of seconds, not as a date.
  EXPECT_EQ(fmt_utc(-99999999999999), "-99999999999999");
  // The limit counts characters, not bytes: h and é are 2 characters in 3 bytes, and a cut after 2
  // bytes would split the é.
  EXPECT_EQ(clip("h\u00e9llo", 2), "h\u00e9\u2026");
  EXPECT_EQ(clip("abc", 3), "abc");
  EXPECT_EQ(short_location("/usr/include/c++/12/bits/stl_vector.h:1:2"), "bits/stl_vector.h:1:2");
  EXPECT_EQ(short_location("/b/_deps/fmt-src/include/fmt/core.h:3:4"), "include/fmt/core.h:3:4");
  EXPECT_EQ(short_location("plain.cc:1:1"), "plain.cc:1:1");
}

// ---- the journal --------------------------------------------------------------------

JournalLine jl(std::string ident, std::string msg, std::optional<std::uint32_t> pid, std::int64_t ts = 3661) {
  return JournalLine{std::move(ident), std::move(msg), pid, ts};
}

// Six of the nine lines are kept. The pid must stand as a whole number, so 42424 and 14242 do not
// match 4242, and the program's own log line with a full timestamp is left out. The second
// coredump line has nothing between the two spaces after "signal" and leaves the 11/SEGV found
// before it. The last line loses its colour codes.
TEST(CrashJournal, Classification) {
  auto f = classify_journal(
      {
          jl("kernel", "Out of memory: Killed process 4242 (paperloom)", std::nullopt),
          jl("kernel", "Out of memory: Killed process 42424 (other)", std::nullopt),
          jl("kernel", "process 14242 died", std::nullopt),
          jl("systemd-coredump", "Process 4242 (paperloom) terminated abnormally with signal 11/SEGV, processing", 1),
          jl("systemd-coredump", "Process 4242 signal  later", 1),
          jl("systemd-oomd", "Killed 4242", 1),
          jl("paperloom", "Error reading events from display: broken pipe", 4242),
          jl("paperloom", "2026-03-02T00:00:30.000Z info own line", 4242),
          jl("paperloom", "\x1b[31mFatal IO error\x1b[0m 11", 4242),
      },
      4242);
  EXPECT_TRUE(f.oom);
  EXPECT_EQ(f.coredump_signal, "11/SEGV");
  EXPECT_EQ(f.display_lost, "X11");
  ASSERT_EQ(f.lines.size(), 6u);
  EXPECT_EQ(f.lines[0], "01:01:01 [kernel] Out of memory: Killed process 4242 (paperloom)");
  EXPECT_EQ(f.lines.back(), "01:01:01 Fatal IO error 11");
}

TEST(CrashJournal, LinesFromJsonOutput) {
  // Two of the six lines become entries. The kernel transport takes precedence over the identifier
  // x, and 1500000 microseconds become 1 second. A message given as an array is read as bytes: 104
  // and 105 are "hi", while -1 and 3.5 are dropped. A missing timestamp counts as 0.
  auto lines = parse_journal_output(
      "warning: not json\n"
      R"({"MESSAGE":"a","_PID":"+12","_TRANSPORT":"kernel","SYSLOG_IDENTIFIER":"x","__REALTIME_TIMESTAMP":"1500000"})" "\n"
      R"({"MESSAGE":[104,105,-1,3.5],"SYSLOG_IDENTIFIER":"y"})" "\r\n"
      R"({"MESSAGE":5})" "\n{}\n[1]\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].ident, "kernel");
  EXPECT_EQ(lines[0].pid, 12u);
  EXPECT_EQ(lines[0].ts, 1);
  EXPECT_EQ(lines[1].message, "hi");
  EXPECT_EQ(lines[1].ts, 0);
  std::vector<JournalLine> many;
  // Of 30 matching lines the last 25 stay, so numbers 0 to 4 are gone and the first one left is 5.
  for (int i = 0; i < 30; ++i) many.push_back(jl("a", "pid 7 line " + std::to_string(i), 1, 0));
  auto f = classify_journal(many, 7);
  ASSERT_EQ(f.lines.size(), 25u);
  EXPECT_EQ(f.lines[0], "00:00:00 [a] pid 7 line 5");
}

// A stand-in journalctl first on PATH for the length of a test.
class StandIn {
 public:
  // The old PATH stays behind the new directory because the scripts still need sleep, head and
  // other tools from it. PATH belongs to the whole process, so tests that use this class must not
  // run side by side in threads.
  explicit StandIn(const std::string& script) {
    write_file(dir_ / "journalctl", "#!/bin/sh\n" + script);
    std::filesystem::permissions(dir_ / "journalctl", std::filesystem::perms(0755));
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.path().string() + ":" + old_).c_str(), 1);
  }
  // This body runs before dir_ is destroyed, so PATH has stopped naming the directory by then.
  ~StandIn() { setenv("PATH", old_.c_str(), 1); }
  std::filesystem::path args() const { return dir_ / "args"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string old_;
};

// These times set the window asked of the journal: it starts at 100 and ends at 380, which is 180
// seconds after the last heartbeat.
Sentinel session() {
  Sentinel s;
  s.pid = 4242;
  s.started_at = 100;
  s.heartbeat_at = 200;
  return s;
}

// The script writes one argument per line, so the whole command line can be compared. Each + is
// journalctl's "or". The kernel and the two systemd services log under pids of their own, so
// matching _PID=4242 alone would miss their lines about the kill.
TEST(CrashJournal, RunsJournalctlWithTheSessionWindow) {
  StandIn fake("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
               "echo '{\"MESSAGE\":\"Out of memory: Killed process 4242\",\"_TRANSPORT\":\"kernel\"}'\n");
  auto f = platform::journal_for(session());
  EXPECT_TRUE(f.oom);
  EXPECT_EQ(paperloom_testing::read_file(fake.args()),
            "--no-pager\n-q\n-o\njson\n--output-fields=MESSAGE,_PID,SYSLOG_IDENTIFIER,_TRANSPORT\n-n\n400\n"
            "--since=@100\n--until=@380\n_PID=4242\n+\n_TRANSPORT=kernel\n+\nSYSLOG_IDENTIFIER=systemd-oomd\n+\n"
            "SYSLOG_IDENTIFIER=systemd-coredump\n");
}

// The script prints its entry at once and then sleeps 30 seconds. A return within 8 shows that the
// reader does not wait for the script to finish, and oom shows that the output read until then is
// still classified.
TEST(CrashJournal, ASlowJournalIsKilledAndWhatItPrintedCounts) {
  StandIn fake("echo '{\"MESSAGE\":\"oom-kill 4242\",\"_TRANSPORT\":\"kernel\"}'\nsleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  auto f = platform::journal_for(session());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_TRUE(f.oom);
}

TEST(CrashJournal, HugeAndInvalidOutput) {
  {
    // 5 MiB of entries: only the first 4 MiB are read, and the command ends.
    StandIn fake("yes '{\"MESSAGE\":\"pid 4242 x\",\"SYSLOG_IDENTIFIER\":\"k\"}' | head -c 5242880\n");
    auto f = platform::journal_for(session());
    EXPECT_EQ(f.lines.size(), 25u);
  }
  {
    // Octal 377 is the byte 0xFF, which cannot occur in UTF-8, so the entry yields nothing
    // although it names the pid.
    StandIn fake("printf '{\"MESSAGE\":\"4242 \\377\"}\\n'\n");
    EXPECT_EQ(platform::journal_for(session()), JournalFindings{});
  }
  {
    StandIn fake("exit 1\n");
    EXPECT_EQ(platform::journal_for(session()), JournalFindings{});
  }
}

TEST(CrashJournal, TheRealJournalAnswersInTime) {
  // Asks about this process over the last minute. The findings differ between machines, so only
  // the time taken is checked.
  Sentinel s = session();
  s.pid = static_cast<std::uint32_t>(getpid());
  s.started_at = static_cast<std::int64_t>(now_unix()) - 60;
  s.heartbeat_at = s.started_at + 60;
  const auto start = std::chrono::steady_clock::now();
  (void)platform::journal_for(s);  // whatever this machine's journal holds
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

// A page's own process ended while the program ran on: its report names the
// page's window and times, each end of a run has a summary of its own (so a
// repeat is not merged into the report of the one before), and a reason that
// is no crash is said as what it was.
TEST(PageEndReport, SummaryDetailsAndTimesOfAPagesEnd) {
  struct Case {
    PageEndReason reason;
    std::uint32_t ends;
    std::string summary;
  };
  const Case cases[] = {
      {PageEndReason::Crashed, 1, "Orvanta's page process crashed"},
      {PageEndReason::Crashed, 3, "Orvanta's page process crashed (3 times within 10 minutes)"},
      {PageEndReason::OutOfMemory, 1, "Orvanta's page process ran out of memory"},
      {PageEndReason::Stopped, 2, "Orvanta's page process was stopped (2 times within 10 minutes)"},
  };
  for (const auto& c : cases) {
    PageEnd e;
    e.label = "main-2";
    e.reason = c.reason;
    e.loaded_at = 0;
    e.ended_at = 7500;  // 2 h 5 min
    e.ends_in_a_row = c.ends;
    e.version = "1.1.117";
    e.pid = 4242;
    e.display = "x11";
    auto r = build_page_report(e, {"Debian GNU/Linux 12 (bookworm)"});
    EXPECT_EQ(r.cause, "webcontent");
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.signal, std::nullopt);
    EXPECT_EQ(r.session_minutes, 125u);
    EXPECT_EQ(r.display, std::optional<std::string>("x11"));
    EXPECT_EQ(lines_of(r.details), (std::vector<std::string>{
                                       "Page: window main-2 of Orvanta 1.1.117 (pid 4242), loaded 1970-01-01 00:00:00 "
                                       "UTC, ended 1970-01-01 02:05:00 UTC (~2 h 5 min)",
                                       "System: Debian GNU/Linux 12 (bookworm) \u00b7 x11", "Verdict: " + c.summary}));
  }
}

// The report of a page's end waits for the page of that web view alone, is
// taken once, and comes before the previous session's; the ends of one view
// within ten minutes are counted together, from the load of its page.
TEST(PageEndReport, TakenOnceByThePageOfItsOwnWebView) {
  const std::string label = "page-end-test-" + std::to_string(::getpid());
  // The load must be noted before an end is recorded, as the end takes its loaded_at from it.
  note_page_load(label);
  const auto first = record_page_end(label, PageEndReason::Crashed, "9.9.9");
  EXPECT_EQ(first.ends_in_a_row, 1u);
  EXPECT_LE(first.loaded_at, first.ended_at);
  EXPECT_GE(first.loaded_at + 5, first.ended_at);
  const auto second = record_page_end(label, PageEndReason::OutOfMemory, "9.9.9");
  EXPECT_EQ(second.ends_in_a_row, 2u);

  commands::CommandContext other;
  other.webview_label = label + "-other";
  // Another page never takes it (it may take a previous session's report, or none).
  auto elsewhere = commands::call(other, "crash_report_take_previous");
  ASSERT_TRUE(elsewhere) << elsewhere.error().display();
  if (!elsewhere->is_null()) {
    EXPECT_NE((*elsewhere)["cause"], "webcontent");
  }

  // Asked only after the other view, since the report is gone once its own page has taken it.
  commands::CommandContext own;
  own.webview_label = label;
  auto taken = commands::call(own, "crash_report_take_previous");
  ASSERT_TRUE(taken) << taken.error().display();
  ASSERT_TRUE(taken->is_object()) << taken->dump();
  EXPECT_EQ((*taken)["cause"], "webcontent");
  // The newest end is kept, with the count of the run.
  EXPECT_EQ((*taken)["summary"], "Orvanta's page process ran out of memory (2 times within 10 minutes)");
  EXPECT_EQ((*taken)["version"], "9.9.9");
  EXPECT_THAT((*taken)["details"].get<std::string>(), HasSubstr("Page: window " + label + " of Orvanta 9.9.9 (pid " +
                                                                 std::to_string(::getpid()) + ")"));
  EXPECT_EQ(take_page_end(label), std::nullopt);
}

}  // namespace
}  // namespace paperloom_lib::crash_watch
