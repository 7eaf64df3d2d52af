/*
 * Tests the watch in two ways. The first part runs the test binary again as a child that arms the
 * watch in a temporary folder and then dies, quits or waits; the parent collects its status and
 * reads the files left behind as the next start would. The second part writes crash, panic and day
 * logs by hand and gives decide_previous made-up times and pids, so that its windows can be
 * checked to the second. The rest covers the sentinel's JSON, the display text and the readers of
 * the log files.
 */
#include "app/crash_watch/crash_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/crash_watch/platform.h"
#include "app/crash_watch/report.h"
#include "testing/fixtures.h"
#include "testing/process.h"

extern char** environ;

namespace paperloom_lib::crash_watch {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// ---- the child that arms the watch and dies ---------------------------------------

volatile int* volatile g_null = nullptr;

// A real fault, not one the sanitizers stop first.
__attribute__((no_sanitize_undefined, no_sanitize_address)) void write_null() { *g_null = 1; }

// Unbounded on purpose: the child overflows its stack.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int recurse(int n) {
  // Volatile padding gives each frame at least 512 bytes, and the addition after the call keeps it
  // from becoming a tail call, which would loop without using up the stack.
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  return recurse(n + 1) + pad[0];
}
#pragma GCC diagnostic pop

// Runs only inside a child started by spawn_child (the test binary re-executed).
TEST(CrashChild, Main) {
  // Without the variable this is an ordinary test run, and arming the watch and dying here would
  // take the other tests down too.
  const char* mode = std::getenv("PL_CRASH_CHILD");
  if (!mode) GTEST_SKIP() << "only run as a crash child";
  struct rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // Comes before arming, as begin_session_in writes the noted time as started_at.
  note_process_start();
  begin_session_in(std::getenv("PL_CRASH_DIR"), "9.9.9", {.install_hooks = true, .heartbeat = false});
  const std::string m = mode;
  if (m == "segv") write_null();
  if (m == "abort") std::abort();
  // The result is passed to exit, so the call can't be dropped as unused; the stack runs out
  // before anything comes back.
  if (m == "recursion") std::exit(recurse(0));
  if (m == "exit1") std::exit(1);
  // end_session isn't called here, yet the parent expects the sentinel gone and no exit record.
  if (m == "clean") std::exit(0);
  if (m == "clean_then_exit3") {
    // Once the session has ended cleanly, even a status of 3 must leave no exit record.
    end_session();
    std::exit(3);
  }
  if (m == "wait") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (m == "quit_on_stop") {
    // As the program does: the request reaches the loop, which ends the session and exits.
    static std::atomic<bool> asked{false};
    quit_on_termination([] { asked = true; });
    // Tells the parent that the stop handling is in place; the parent waits for this file before
    // it sends a signal.
    write_file(fs::path(std::getenv("PL_CRASH_DIR")) / "quit-ready", "");
    while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    end_session();
    std::exit(0);
  }
}

struct Child {
  pid_t pid = -1;
  int status = 0;
};

Child spawn_child(const fs::path& dir, const std::string& mode) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    // Own settings are added below, so inherited ones go first: with a name listed twice, getenv
    // might find the wrong one.
    if (!v.starts_with("ASAN_OPTIONS=") && !v.starts_with("PL_CRASH_")) env.emplace_back(v);
  }
  // The address sanitizer would otherwise handle these signals itself, and a leak found at exit
  // would change the status.
  env.push_back("ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0");
  env.push_back("PL_CRASH_CHILD=" + mode);
  env.push_back("PL_CRASH_DIR=" + dir.string());
  // By its own name, so the child's command name is the test program's.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=CrashChild.Main"};
  // posix_spawn takes arrays of mutable pointers closed by a null. They point into args and env,
  // which must stay unchanged until the call is done.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(posix_spawn(&c.pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

// A failed ASSERT leaves just this function, and the caller goes on; void is the return type it
// requires. The child must be reaped once only, as its pid is free for reuse afterwards.
void wait_child(Child& c) { ASSERT_EQ(waitpid(c.pid, &c.status, 0), c.pid); }

// Tries 3000 times with 10 ms between, about 30 seconds. The pid is compared so that only this
// child's sentinel counts.
void wait_armed(const fs::path& dir, pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    auto s = read_sentinel(dir);
    if (s && s->pid == static_cast<std::uint32_t>(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the child never armed the watch";
}

// Builds what begin_session_in would gather at a start right after the child's death. The added
// second keeps log lines of the present second inside the window, whose end is exclusive.
Probes next_start() {
  Probes p;
  p.self_pid = static_cast<std::uint32_t>(getpid());
  p.process_start = static_cast<std::int64_t>(now_unix()) + 1;
  p.boot_id = platform::boot_id();
  p.same_program_running = platform::is_same_program_running;
  return p;
}

// Sends `sig` to `pid` from a program whose command name is `name`.
void send_from(const fs::path& dir, const std::string& name, int sig, pid_t pid) {
  // A script of that name sends the signal from its own process (the kernel
  // names it after the file) and stays alive until the record is written, as a
  // killer daemon does: the handler reads the sender's name while it runs.
  const fs::path script = dir / name;
  {
    // The inner block closes the stream: the text must be written out, and Linux refuses to run a
    // file still open for writing.
    std::ofstream out(script);
    // Status 1 means the signal could not be sent; 2 means no complete record came within 500
    // waits of 20 ms, about 10 seconds.
    out << "#!/bin/sh\nkill -" << sig << " " << pid << " || exit 1\n"
        << "i=0; until grep -q '=== end ===' '" << (dir / "crash.log").string() << "' 2>/dev/null; do\n"
        << "  i=$((i+1)); [ $i -gt 500 ] && exit 2; sleep 0.02\ndone\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  auto r = paperloom_testing::run_process({script.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

struct DeathCase {
  std::string mode;
  int signal;  // 0: exits with a status
  std::string record_name;
  std::string cause;
};

class CrashWatchDeath : public ::testing::TestWithParam<DeathCase> {};

TEST_P(CrashWatchDeath, TheNextStartReportsHowTheChildEnded) {
  const auto& tc = GetParam();
  TempDir dir;
  Child c = spawn_child(dir.path(), tc.mode);
  wait_child(c);
  // Recording must not swallow the signal: the parent still has to see the child die of it.
  if (tc.signal) {
    ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status;
    EXPECT_EQ(WTERMSIG(c.status), tc.signal);
  } else {
    ASSERT_TRUE(WIFEXITED(c.status));
  }
  auto previous = read_sentinel(dir.path());
  ASSERT_TRUE(previous) << "the sentinel stays after an unexpected end";
  EXPECT_EQ(previous->pid, static_cast<std::uint32_t>(c.pid));
  EXPECT_EQ(previous->version, "9.9.9");
  Decision d = decide_previous(dir.path(), *previous, next_start());
  ASSERT_EQ(d.end, PreviousEnd::Unexpected);
  ASSERT_TRUE(d.pending);
  if (!tc.record_name.empty()) {
    ASSERT_TRUE(d.pending->signal);
    EXPECT_EQ(d.pending->signal->name, tc.record_name);
    EXPECT_FALSE(d.pending->signal->frames.empty());
  }
  auto report = build_report(*d.pending, {}, {});
  EXPECT_EQ(report.cause, tc.cause);
  EXPECT_THAT(report.details, HasSubstr("Previous session: Orvanta 9.9.9 (pid " + std::to_string(c.pid) + ")"));
  // Every record in the file is whole: each header has its end line.
  const std::string log = read_file(dir / "crash.log");
  std::size_t headers = 0, ends = 0;
  // Each search goes on one character past the last find, so a header is counted once. The leading
  // line break keeps out the same words within a line.
  for (std::size_t at = 0; (at = log.find("\n=== signal ", at)) != std::string::npos; ++at) ++headers;
  for (std::size_t at = 0; (at = log.find("\n=== exit ", at)) != std::string::npos; ++at) ++headers;
  for (std::size_t at = 0; (at = log.find("=== end ===\n", at)) != std::string::npos; ++at) ++ends;
  EXPECT_EQ(headers, ends) << log;
}

// The recursion case also shows that the handler has a stack of its own, as the overflowed one has
// no room for it. The mode becomes the last part of the test's name, so modes must differ and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Children, CrashWatchDeath,
                         ::testing::Values(DeathCase{"segv", SIGSEGV, "SIGSEGV", "signal"},
                                           DeathCase{"abort", SIGABRT, "SIGABRT", "signal"},
                                           DeathCase{"recursion", SIGSEGV, "SIGSEGV", "signal"},
                                           DeathCase{"exit1", 0, "", "exit"}),
                         [](const auto& info) { return info.param.mode; });

TEST(CrashWatchDeath, NullWriteRecordsTheFaultAddressAndThread) {
  TempDir dir;
  Child c = spawn_child(dir.path(), "segv");
  wait_child(c);
  const auto log = parse_crash_log(read_file(dir / "crash.log"));
  ASSERT_EQ(log.signals.size(), 1u) << read_file(dir / "crash.log") << " status " << c.status;
  const auto& r = log.signals[0];
  EXPECT_EQ(r.pid, static_cast<std::uint32_t>(c.pid));
  EXPECT_EQ(r.sig, 11u);
  EXPECT_EQ(r.addr, "0x0");
  EXPECT_FALSE(r.sender);
  EXPECT_TRUE(r.thread);
  // Code 1 of a SIGSEGV is SEGV_MAPERR: nothing is mapped at the address.
  EXPECT_THAT(read_file(dir / "crash.log"), HasSubstr(" code=1 addr=0x0 "));
}

TEST(CrashWatchDeath, ExitStatusOneLeavesAnExitRecordWithItsBacktrace) {
  TempDir dir;
  Child c = spawn_child(dir.path(), "exit1");
  wait_child(c);
  EXPECT_EQ(WEXITSTATUS(c.status), 1);
  const auto log = parse_crash_log(read_file(dir / "crash.log"));
  ASSERT_EQ(log.exits.size(), 1u);
  EXPECT_EQ(log.exits[0].status, 1);
  EXPECT_FALSE(log.exits[0].frames.empty());
  EXPECT_LE(log.exits[0].frames.size(), 80u);
}

// The signal and the child's mode are the same in both rounds; the sender's command name alone
// turns the verdict. systemd-oomd contains oom, while kill contains neither of the words looked
// for.
TEST(CrashWatchDeath, TerminationFromAnOomKillerIsUnexpectedFromKillItIsNot) {
  for (const auto& [sender, unexpected] : std::vector<std::pair<std::string, bool>>{{"systemd-oomd", true}, {"kill", false}}) {
    TempDir dir;
    Child c = spawn_child(dir.path(), "wait");
    wait_armed(dir.path(), c.pid);
    send_from(dir.path(), sender, SIGTERM, c.pid);
    wait_child(c);
    ASSERT_TRUE(WIFSIGNALED(c.status));
    const auto log = parse_crash_log(read_file(dir / "crash.log"));
    ASSERT_EQ(log.signals.size(), 1u) << sender;
    EXPECT_EQ(log.signals[0].name, "SIGTERM");
    EXPECT_EQ(log.signals[0].sender_comm, sender);
    EXPECT_TRUE(log.signals[0].sender);
    auto d = decide_previous(dir.path(), *read_sentinel(dir.path()), next_start());
    EXPECT_EQ(d.end, unexpected ? PreviousEnd::Unexpected : PreviousEnd::WithoutCrash) << sender;
    if (unexpected) {
      auto report = build_report(*d.pending, {}, {});
      EXPECT_EQ(report.cause, "oom");
      EXPECT_THAT(report.details, HasSubstr("(" + sender + ")"));
    }
  }
}

void wait_file(const fs::path& file) {
  for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(file)) << file;
}

TEST(CrashWatchDeath, APoliteStopQuitsCleanlyAMemoryKillersStaysACrash) {
  struct Case {
    int signal;
    std::string sender;  // empty: this test program sends it
    bool crash;
  };
  const Case cases[] = {{SIGTERM, "", false}, {SIGINT, "", false}, {SIGTERM, "systemd-oomd", true}};
  for (const auto& c : cases) {
    TempDir dir;
    Child child = spawn_child(dir.path(), "quit_on_stop");
    wait_file(dir / "quit-ready");
    if (c.sender.empty()) {
      ASSERT_EQ(kill(child.pid, c.signal), 0);
    } else {
      // The sending script waits for an end line in crash.log, so this round fails if the child
      // quits without recording the signal.
      send_from(dir.path(), c.sender, c.signal, child.pid);
    }
    wait_child(child);
    const auto log = parse_crash_log(read_file(dir / "crash.log"));
    if (!c.crash) {
      ASSERT_TRUE(WIFEXITED(child.status)) << c.signal;
      EXPECT_EQ(WEXITSTATUS(child.status), 0) << c.signal;
      EXPECT_TRUE(log.signals.empty()) << c.signal;
      EXPECT_FALSE(fs::exists(dir / "session-running.json")) << c.signal;
    } else {
      ASSERT_TRUE(WIFSIGNALED(child.status)) << c.sender;
      ASSERT_EQ(log.signals.size(), 1u) << c.sender;
      auto d = decide_previous(dir.path(), *read_sentinel(dir.path()), next_start());
      EXPECT_EQ(d.end, PreviousEnd::Unexpected) << c.sender;
    }
  }
}

// No handler can run on SIGKILL, so the sentinel left in the folder is the sole evidence and the
// cause stays unknown.
TEST(CrashWatchDeath, SigkillLeavesNoRecordAndReadsAsUnknown) {
  TempDir dir;
  Child c = spawn_child(dir.path(), "wait");
  wait_armed(dir.path(), c.pid);
  kill(c.pid, SIGKILL);
  wait_child(c);
  auto d = decide_previous(dir.path(), *read_sentinel(dir.path()), next_start());
  ASSERT_EQ(d.end, PreviousEnd::Unexpected);
  EXPECT_FALSE(d.pending->signal);
  auto report = build_report(*d.pending, {}, {});
  EXPECT_EQ(report.cause, "unknown");
  EXPECT_THAT(report.details, HasSubstr("most likely SIGKILLed"));
}

TEST(CrashWatchDeath, CleanExitRemovesTheSentinelAndLeavesNoRecord) {
  for (const std::string mode : {"clean", "clean_then_exit3"}) {
    TempDir dir;
    Child c = spawn_child(dir.path(), mode);
    wait_child(c);
    ASSERT_TRUE(WIFEXITED(c.status));
    EXPECT_FALSE(fs::exists(dir / "session-running.json")) << mode;
    EXPECT_TRUE(read_file(dir / "crash.log").empty()) << mode;
  }
}

TEST(CrashWatchDeath, ALiveOtherInstanceIsNotArmedOver) {
  TempDir dir;
  Child c = spawn_child(dir.path(), "wait");
  wait_armed(dir.path(), c.pid);
  auto d = decide_previous(dir.path(), *read_sentinel(dir.path()), next_start());
  EXPECT_EQ(d.end, PreviousEnd::AnotherInstance);
  // Ended only after the verdict, as that needs the child alive; its endless wait loop wouldn't
  // stop by itself.
  kill(c.pid, SIGKILL);
  wait_child(c);
}

// ---- the decision from files -----------------------------------------------------------

Sentinel previous_at(std::int64_t started, std::int64_t heartbeat, std::uint32_t pid = 4242) {
  // No boot id is given, so the boot test is skipped unless a test sets one in both the sentinel
  // and the probes.
  Sentinel s;
  s.pid = pid;
  s.version = "1.1.117";
  s.started_at = started;
  s.heartbeat_at = heartbeat;
  return s;
}

Probes probes_at(std::int64_t process_start) {
  Probes p;
  // Differs from the default 4242 of previous_at, so the running-instance probe is really asked,
  // and it says no.
  p.self_pid = 1;
  p.process_start = process_start;
  p.same_program_running = [](long) { return false; };
  return p;
}

TEST(CrashWatchDecision, AnotherBootEndsWithoutACrashEvenWithASignalRecord) {
  TempDir dir;
  write_file(dir / "crash.log", "\n=== signal pid=4242 sig=11 name=SIGSEGV unix=100 ===\n=== end ===\n");
  auto p = previous_at(50, 120);
  p.boot_id = "boot-a";
  auto probes = probes_at(1000);
  probes.boot_id = "boot-b";
  EXPECT_EQ(decide_previous(dir.path(), p, probes).end, PreviousEnd::WithoutCrash);
  p.boot_id.reset();  // no boot id: the records decide
  EXPECT_EQ(decide_previous(dir.path(), p, probes).end, PreviousEnd::Unexpected);
}

TEST(CrashWatchDecision, TheOwnPidSkipsTheRunningInstanceTest) {
  TempDir dir;
  auto probes = probes_at(1000);
  probes.self_pid = 4242;
  probes.same_program_running = [](long) { return true; };
  // Both pids are 4242, so the probe that says yes isn't asked; with no records the end is
  // unexpected. With 7 it is asked.
  EXPECT_EQ(decide_previous(dir.path(), previous_at(50, 120), probes).end, PreviousEnd::Unexpected);
  probes.self_pid = 7;
  EXPECT_EQ(decide_previous(dir.path(), previous_at(50, 120), probes).end, PreviousEnd::AnotherInstance);
}

TEST(CrashWatchDecision, PoliteStopsAndKillers) {
  struct Case {
    std::string header;
    PreviousEnd end;
  };
  // The time and pid stay the same, so only the signal's name and its sender decide. SIGQUIT isn't
  // among the polite ones, and systemd-OOMd shows that the sender's case is ignored.
  const std::vector<Case> cases = {
      {"sig=15 name=SIGTERM sender=9 sender_comm=gnome-shell", PreviousEnd::WithoutCrash},
      {"sig=15 name=SIGTERM", PreviousEnd::WithoutCrash},
      {"sig=1 name=SIGHUP sender=9 sender_comm=bash", PreviousEnd::WithoutCrash},
      {"sig=15 name=SIGTERM sender=9 sender_comm=systemd-OOMd", PreviousEnd::Unexpected},
      {"sig=15 name=SIGTERM sender=9 sender_comm=nohang", PreviousEnd::Unexpected},
      {"sig=3 name=SIGQUIT", PreviousEnd::Unexpected},
      {"sig=11 name=SIGSEGV addr=0x0", PreviousEnd::Unexpected},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    write_file(dir / "crash.log", "\n=== signal pid=4242 " + tc.header + " unix=100 ===\n=== end ===\n");
    EXPECT_EQ(decide_previous(dir.path(), previous_at(50, 120), probes_at(1000)).end, tc.end) << tc.header;
  }
}

TEST(CrashWatchDecision, TheEarliestRecordOfThePreviousPidCounts) {
  TempDir dir;
  write_file(dir / "crash.log",
             "\n=== signal pid=77 sig=11 name=SIGSEGV unix=1 ===\n=== end ===\n"
             "\n=== signal pid=4242 sig=6 name=SIGABRT unix=100 ===\nframe\n=== end ===\n"
             "\n=== signal pid=4242 sig=11 name=SIGSEGV unix=101 ===\n=== end ===\n");
  // Pid 77 is passed over; of the two records of 4242 the abort at 100 comes first, and the fault
  // at 101 doesn't replace it.
  auto d = decide_previous(dir.path(), previous_at(50, 120), probes_at(1000));
  ASSERT_TRUE(d.pending && d.pending->signal);
  EXPECT_EQ(d.pending->signal->name, "SIGABRT");
}

TEST(CrashWatchDecision, ARecordFromBeforeTheSessionIsAnEarlierProcessWithTheSamePid) {
  TempDir dir;
  // pid 4242 crashed long ago; the session of that pid started at 50 and was killed.
  write_file(dir / "crash.log",
             "\n=== signal pid=4242 sig=11 name=SIGSEGV unix=10 ===\nold frame\n=== end ===\n"
             "\n=== exit pid=4242 status=1 unix=12 ===\n=== end ===\n");
  auto d = decide_previous(dir.path(), previous_at(50, 120), probes_at(1000));
  ASSERT_TRUE(d.pending);
  // A start of 50 accepts times from 49 on, so those at 10 and 12 fall out and the end counts as
  // one without a record.
  EXPECT_FALSE(d.pending->signal);
  EXPECT_FALSE(d.pending->exit);
  // One from within the session still counts, after the old one.
  write_file(dir / "crash.log",
             "\n=== signal pid=4242 sig=11 name=SIGSEGV unix=10 ===\n=== end ===\n"
             "\n=== signal pid=4242 sig=6 name=SIGABRT unix=60 ===\n=== end ===\n");
  d = decide_previous(dir.path(), previous_at(50, 120), probes_at(1000));
  ASSERT_TRUE(d.pending && d.pending->signal);
  EXPECT_EQ(d.pending->signal->name, "SIGABRT");
}

TEST(CrashWatchReaders, OnlyThePidsRecordsAreBuilt) {
  // The pid 1 is also how 12 begins, so a match on the first digits alone would take both. The
  // exit record of 12 has no end line and is closed by the next header.
  const std::string text =
      "\n=== signal pid=12 sig=11 name=SIGSEGV unix=1 ===\nf12\n=== end ===\n"
      "\n=== signal pid=1 sig=6 name=SIGABRT unix=2 ===\nf1\n=== end ===\n"
      "\n=== exit pid=12 status=3 unix=3 ===\n=== exit pid=1 status=1 unix=4 ===\ng1\n=== end ===\n";
  const auto all = parse_crash_log(text);
  EXPECT_EQ(all.signals.size(), 2u);
  EXPECT_EQ(all.exits.size(), 2u);
  const auto one = parse_crash_log(text, 1);
  ASSERT_EQ(one.signals.size(), 1u);
  EXPECT_EQ(one.signals[0].frames, std::vector<std::string>{"f1"});
  ASSERT_EQ(one.exits.size(), 1u);
  EXPECT_EQ(one.exits[0].status, 1);
  EXPECT_EQ(one.exits[0].frames, std::vector<std::string>{"g1"});
}

std::string panic_at(std::int64_t unix, std::string_view msg) {
  return "\n=== panic @ unix=" + std::to_string(unix) + " thread=main loc=/src/app/x.cc:1:2 ===\n" + std::string(msg) + "\n";
}

TEST(CrashWatchDecision, PanicWindows) {
  struct Case {
    std::string crash;
    std::vector<std::int64_t> panics;
    std::optional<std::int64_t> chosen;
  };
  const std::string abrt = "\n=== signal pid=4242 sig=6 name=SIGABRT unix=1000 ===\n=== end ===\n";
  const std::string segv = "\n=== signal pid=4242 sig=11 name=SIGSEGV unix=1000 ===\n=== end ===\n";
  // The session runs from 500 with its last heartbeat at 2000, so its start narrows no window
  // here. An abort at 1000 accepts 990 to 1001; for a SIGSEGV no panic is looked for at all.
  const std::vector<Case> cases = {
      {"", {2000, 2050}, 2050},              // heartbeat 2000: window 1995..2065, the later one
      {"", {2066}, std::nullopt},            // one second past heartbeat + 65
      {"", {1995}, 1995},
      {abrt, {990}, 990},
      {abrt, {1001}, 1001},
      {abrt, {989}, std::nullopt},
      {abrt, {1002}, std::nullopt},
      {segv, {2000}, std::nullopt},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    write_file(dir / "crash.log", tc.crash);
    std::string log;
    for (auto t : tc.panics) log += panic_at(t, "boom " + std::to_string(t));
    write_file(dir / "panic.log", log);
    auto d = decide_previous(dir.path(), previous_at(500, 2000), probes_at(5000));
    ASSERT_TRUE(d.pending);
    if (tc.chosen) {
      ASSERT_TRUE(d.pending->panic) << tc.crash << " " << *tc.chosen;
      EXPECT_EQ(d.pending->panic->unix, *tc.chosen);
      EXPECT_EQ(d.pending->panic->text, "boom " + std::to_string(*tc.chosen) + "\n");
    } else {
      EXPECT_FALSE(d.pending->panic) << tc.crash;
    }
  }
}

TEST(CrashWatchDecision, LogLinesOfTheSessionWindowAcrossMidnight) {
  TempDir dir;
  // The session ran from 23:59:00 on 2026-03-01 to 00:01:00 on the next day.
  const std::int64_t day2 = 1772409600;  // 2026-03-02T00:00:00Z
  auto prev = previous_at(day2 - 60, day2 + 60);
  write_file(dir / "paperloom.log.2026-03-01",
             "2026-03-01T23:58:00.000Z info before the session\nundated after a dropped line\n"
             "2026-03-01T23:59:30.000Z info first day\n  continuation\n");
  write_file(dir / "paperloom.log.2026-03-02", "2026-03-02T00:00:30.000Z warn second day\n\n   \n"
                                                "2026-03-02T00:05:00.000Z info the next start\nafter\n");
  // The next start is at 00:05:00, the very time of a line in the second file, which is thus left
  // out with the undated one after it. The undated line after 23:58:00 goes out with its entry,
  // and blank ones are dropped.
  auto d = decide_previous(dir.path(), prev, probes_at(day2 + 300));
  ASSERT_TRUE(d.pending);
  EXPECT_THAT(d.pending->log_lines,
              ::testing::ElementsAre("2026-03-01T23:59:30.000Z info first day", "  continuation",
                                     "2026-03-02T00:00:30.000Z warn second day"));
}

TEST(CrashWatchDecision, AtMostThirtyLogLinesTheLastOnes) {
  TempDir dir;
  auto prev = previous_at(1772409600, 1772409600 + 100);
  std::string log;
  // Gives 45 lines, numbered 0 to 44, so the last 30 begin with number 15.
  for (int i = 0; i < 45; ++i) log += "2026-03-02T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z info line " + std::to_string(i) + "\n";
  write_file(dir / "paperloom.log.2026-03-02", log);
  auto d = decide_previous(dir.path(), prev, probes_at(1772409600 + 1000));
  ASSERT_EQ(d.pending->log_lines.size(), 30u);
  EXPECT_THAT(d.pending->log_lines.front(), HasSubstr("line 15"));
  EXPECT_THAT(d.pending->log_lines.back(), HasSubstr("line 44"));
}

// ---- sentinel and readers --------------------------------------------------------------

TEST(CrashWatchSentinel, WritesCompactJsonAndReadsItBack) {
  Sentinel s = previous_at(10, 20);
  s.display = "wayland (GDK_BACKEND=x11)";
  // The exact text fixes the key order and the null for each absent value.
  EXPECT_EQ(sentinel_json(s),
            R"J({"pid":4242,"version":"1.1.117","startedAt":10,"heartbeatAt":20,"bootId":null,"display":"wayland (GDK_BACKEND=x11)","desktop":null})J");
  EXPECT_EQ(parse_sentinel(sentinel_json(s)), s);
  // Another key order, an unknown key, a space at the end and absent optional fields are all
  // accepted.
  EXPECT_TRUE(parse_sentinel(R"({"heartbeatAt":2,"extra":1,"startedAt":1,"version":"v","pid":3} )"));
  // Refused in turn: a missing heartbeatAt, a pid given twice, a negative pid, text after the
  // object, and empty text.
  for (std::string_view bad : {R"({"pid":1,"version":"v","startedAt":1})", R"({"pid":1,"pid":2,"version":"v","startedAt":1,"heartbeatAt":2})",
                               R"({"pid":-1,"version":"v","startedAt":1,"heartbeatAt":2})", R"({"pid":1,"version":"v","startedAt":1,"heartbeatAt":2} x)", ""}) {
    EXPECT_FALSE(parse_sentinel(bad)) << bad;
  }
}

TEST(CrashWatchSentinel, DisplayFromTheEnvironment) {
  using O = std::optional<std::string>;
  EXPECT_EQ(display_from("wayland", "wayland"), O("wayland"));
  EXPECT_EQ(display_from("wayland", "x11"), O("wayland (GDK_BACKEND=x11)"));
  EXPECT_EQ(display_from(std::nullopt, "x11"), O("GDK_BACKEND=x11"));
  EXPECT_EQ(display_from("", std::nullopt), std::nullopt);
  EXPECT_EQ(display_from("x11", ""), O("x11"));
}

TEST(CrashWatchReaders, ReadTailAndLogLineTime) {
  TempDir dir;
  write_file(dir / "f", "0123\n5678\n");
  EXPECT_EQ(read_tail(dir / "f", 10), "0123\n5678\n");
  EXPECT_EQ(read_tail(dir / "f", 4), "");  // "678\n": nothing after its line break
  // The last 6 bytes begin with the line break after 0123; a cut tail starts after its first line
  // break, so no partial line is given.
  EXPECT_EQ(read_tail(dir / "f", 6), "5678\n");
  EXPECT_EQ(read_tail(dir / "missing", 4), "");
  EXPECT_EQ(log_line_time("2026-03-02T00:00:30.123Z info x"), 1772409630);
  // Leading spaces are skipped, and 01:00:30 at +01:00 is 00:00:30 in UTC, the same second as
  // above.
  EXPECT_EQ(log_line_time("  2026-03-02T01:00:30+01:00 info"), 1772409630);
  EXPECT_EQ(log_line_time("continuation"), std::nullopt);
  EXPECT_EQ(log_line_time(""), std::nullopt);
  EXPECT_EQ(log_line_time("2026-02-30T00:00:00Z"), std::nullopt);
}

TEST(CrashWatchReaders, CrashLogEdgeCases) {
  // No record comes from plain text, a pid that isn't a number, the word exitx or an indented
  // header. That leaves the signals of 5 and 9 and the exit of 6.
  const auto log = parse_crash_log(
      "junk\n=== signal pid=abc sig=1 ===\nbody\n=== end ===\n"
      "=== signal pid=5 name=- addr=- ===\nf1\n\nf2\n"
      "=== exit pid=6 status=3 ===\ne1\n=== end ===\n"
      "=== exitx pid=7 ===\n  === signal pid=8 ===\n"
      "=== signal pid=9 name=SIGBUS name=SIGILL sender=12 sender_comm=- thread=worker ===\n");
  ASSERT_EQ(log.signals.size(), 2u);
  EXPECT_EQ(log.signals[0].pid, 5u);
  EXPECT_EQ(log.signals[0].name, "signal");
  EXPECT_EQ(log.signals[0].addr, std::nullopt);
  // A missing time reads as 0, which decide_previous accepts as the session's own.
  EXPECT_EQ(log.signals[0].unix, 0);
  // Without an end line the next header closes the record, and an empty line among the frames is
  // kept.
  EXPECT_THAT(log.signals[0].frames, ::testing::ElementsAre("f1", "", "f2"));
  // Of a key given twice the first value counts.
  EXPECT_EQ(log.signals[1].name, "SIGBUS");
  EXPECT_EQ(log.signals[1].sender, 12u);
  EXPECT_EQ(log.signals[1].sender_comm, std::nullopt);
  EXPECT_EQ(log.signals[1].thread, "worker");
  ASSERT_EQ(log.exits.size(), 1u);
  EXPECT_EQ(log.exits[0].status, 3);
  EXPECT_THAT(log.exits[0].frames, ::testing::ElementsAre("e1"));
}

TEST(CrashWatchReaders, PanicHeaders) {
  const auto r = parse_panic_log("lost\n=== panic @ unix=x thread= ===\nm\n=== panic @ unix=5 ===\n");
  ASSERT_EQ(r.size(), 2u);
  // An unreadable time becomes 0; the line before the first header belongs to no record.
  EXPECT_EQ(r[0].unix, 0);
  // Given but empty stays empty, while a missing thread or loc reads as a question mark.
  EXPECT_EQ(r[0].thread, "");
  EXPECT_EQ(r[0].loc, "?");
  EXPECT_EQ(r[0].text, "m\n");
  EXPECT_EQ(r[1].thread, "?");
}

}  // namespace
}  // namespace paperloom_lib::crash_watch
