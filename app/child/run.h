// The one way the program starts a helper program (git, ssh-keyscan, Pandoc,
// latexmk, synctex, a tool's "--version"): an argument vector, never a shell
// line; the child in a process group of its own, so that a time-out or an
// abandoned run kills everything it started (Pandoc's Typst, latexmk's
// pdflatex); and the child always reaped.
//
// run blocks the calling thread until the child ends; call it from the
// asynchronous runtime or the blocking pool, never from the toolkit's thread.
// The description is a record so that later kinds of run (standard input kept
// open, standard output handed over line by line) add fields, not overloads.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/child/landlock.h"

namespace paperloom_lib::child {

using EnvVar = std::pair<std::string, std::string>;

struct Limits {
  std::chrono::milliseconds time;                  // the whole run
  std::optional<std::chrono::milliseconds> stall;  // longest time without any output
};

struct Spec {
  std::vector<std::string> argv;  // argv[0] is looked up on the search path unless it holds a "/"
  std::optional<std::filesystem::path> cwd;
  std::vector<EnvVar> env;        // added to the inherited environment in order; a later one wins
  std::optional<std::string> input;  // written to standard input, then closed; the null device without it
  Limits limits{std::chrono::seconds(60), std::nullopt};
  // Names the program in the time-out texts ("git timed out after 5 s").
  std::string label = "the program";
  // Set from another thread to stop the run; it ends as a time-out would, with Kind::Cancelled.
  const std::atomic<bool>* cancel = nullptr;
  // The kernel's limit of the files the program and its children may touch
  // (app/child/landlock.h); without Landlock the run goes on unconfined.
  std::optional<Confinement> confine;
  // The environment is `env` alone, with the language and time zone kept: no
  // search path or setting of ours reaches the program.
  bool clean_env = false;
};

// A run that ended by itself. A non-zero code is the program's own verdict, not a
// failure of the runner.
struct Output {
  std::string out;  // standard output, bytes unchanged
  std::string err;  // standard error, invalid UTF-8 replaced by U+FFFD
  int code = 0;     // exit status; -1 when the program was ended by a signal
};

struct Error {
  enum class Kind { Spawn, Wait, TimedOut, Cancelled };
  Kind kind;
  std::error_code os;   // Spawn and Wait
  std::string message;  // TimedOut: "<label> timed out after …" or "<label> stalled: no progress for …"

  bool is_not_found() const { return kind == Kind::Spawn && os == std::errc::no_such_file_or_directory; }
  // The operating system's message (Spawn, Wait) or the time-out text.
  std::string text() const;
};

using Result = std::expected<Output, Error>;

Result run(const Spec& spec);

// "30 min", "5 s", "400 ms".
std::string duration_text(std::chrono::nanoseconds d);

// ---- a child that keeps running (an MCP server over standard I/O, an agent) ----------
//
// Standard input stays open for messages, standard output is read line by line,
// standard error goes to the null device (nothing reads it, so it never blocks
// the child) unless `collect_err` asks for it, when a thread of the session
// drains it. Dropping the session, or `kill`, kills the child's whole process
// group and reaps the child: nothing is left running and no zombie remains.

struct SessionSpec {
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  std::vector<EnvVar> env;
  // A longer line of standard output ends the reading with LineKind::TooLong.
  std::size_t max_line = 16u << 20;
  // Standard error read line by line into one text (each line followed by "\n"),
  // for `take_err`.
  bool collect_err = false;
  // With collect_err: keep only this many last lines, each cut to 500 bytes (a
  // long-running child's diagnostics, kept to explain its end); 0 keeps all.
  std::size_t err_keep_lines = 0;
};

struct Line {
  enum class Kind { Text, End, TooLong, Failed, Stopped, Idle };  // Idle: nothing whole within the wait
  Kind kind = Kind::End;
  std::string text;    // Text: the line without its line feed (and a carriage return before it)
  std::error_code os;  // Failed
};

class Session {
 public:
  static std::expected<std::unique_ptr<Session>, Error> start(const SessionSpec& spec);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes every byte, waiting at most `limit` for the child to take them. Callers
  // serialise whole messages themselves.
  std::expected<void, std::error_code> write(std::string_view bytes, std::chrono::milliseconds limit);
  // The next line of standard output; blocks until one is whole, the output ends,
  // or `stop` is called (Kind::Stopped). One reader at a time.
  Line read_line();
  // The same, waiting at most `limit` for a whole line (Kind::Idle after it).
  Line read_line_for(std::chrono::milliseconds limit);
  // Closes standard input, so that the child sees its end.
  void close_input();
  // Waits at most `limit` for the child to exit by itself and reaps it; its wait
  // status (as waitpid gives it), nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // What standard error held (collect_err): waits at most `limit` for it to end
  // (a process the child left behind may hold it open), then takes what arrived.
  std::string take_err(std::chrono::milliseconds limit);
  // What standard error held so far (collect_err), after waiting at most `limit`
  // for it to end; unlike take_err the reading goes on.
  std::string err_so_far(std::chrono::milliseconds limit);
  // Wakes a reader blocked in read_line and makes every later read answer Stopped.
  void stop();
  // Kills the process group and reaps the child (once; also done on destruction).
  void kill();
  // Reaps the child when it has exited by itself; true once it has.
  bool exited();
  pid_t pid() const;

  struct State;  // defined in run.cc

 private:
  Session();
  std::unique_ptr<State> s_;
};

}  // namespace paperloom_lib::child
