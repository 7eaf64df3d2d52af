// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
#include "app/assistant/chat/agent_cli.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/assistant/chat/agent_cli_path.h"
#include "app/assistant/cli_mcp/server.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/text/uuid.h"

namespace paperloom_lib::commands::ai_chat {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Runs an agent command-line tool as a child process for one chat turn. A caller makes a run
// folder, writes any files for the tool into it, spawns the tool there, calls next_cli_line until
// it yields an empty optional or an error, then calls finish to reap the child and settle the
// outcome. The folder has to outlive the process, which uses it as its working directory. Time
// limits come from the one settings object returned here, shared by the whole process and read
// anew by each call, so a change affects runs already under way.
CliSettings& cli_settings() {
  static CliSettings s;
  return s;
}

namespace {

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file. Symbolic links are followed, so a link to a regular file passes.
bool is_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Text made up of blanks alone gives an empty string, which callers use as their test for "nothing
// there".
std::string trim_blank(std::string_view s) {
  const auto a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(a, b - a + 1));
}

// Empty entries are dropped, because a shell would read them as the current folder: "/a::/b" gives
// "/a" and "/b".
std::vector<std::string> split_path(std::string_view search_path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing colon, which leaves start equal to the size, ends
  // through the npos break with one empty piece that is skipped.
  while (start <= search_path.size()) {
    const auto colon = search_path.find(':', start);
    auto piece = search_path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

// Where the binary is started from: a path as given, a bare name along the
// search path the child also gets (the runner would otherwise look along the
// program's own PATH). Only executable files count here.
std::optional<std::string> resolve_binary(const std::string& binary, std::string_view search_path) {
  // A path with a slash is not checked here; if it doesn't exist, starting the child fails and
  // spawn_agent_cli turns that into the same not-found message.
  if (binary.find('/') != std::string::npos) return binary;
  for (const auto& dir : split_path(search_path)) {
    const std::string candidate = dir + "/" + binary;
    // Both tests are needed: folders usually carry the execute bit too, so access alone would
    // accept a folder named like the tool.
    if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// The first `n` characters (not bytes) of a UTF-8 text.
std::string cli_first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto seq = paperloom_core::text::utf8_sequence_at(s, i);
    // A sequence length of 0 still advances by one byte and counts as one character, otherwise the
    // loop would never end on such a byte. With "éa" and n = 1 the cut falls after two bytes, so a
    // character is not split.
    i += seq.length == 0 ? 1 : seq.length;
    ++count;
  }
  return std::string(s.substr(0, i));
}


// Answers with a location and doesn't ask for the execute bit, unlike resolve_binary, so a file
// found here can still be passed over or refused when a run starts it.
std::optional<std::string> find_agent_cli(std::string_view command, std::string_view search_path) {
  const std::string cmd = trim_blank(command);
  if (cmd.empty()) return std::nullopt;
  // Two or more path components ("/usr/bin/claude", "bin/claude"): that file only.
  if (cmd.find('/') != std::string::npos) {
    if (is_regular_file(cmd)) return cmd;
    return std::nullopt;
  }
  for (const auto& dir : split_path(search_path)) {
    const std::string candidate = dir + "/" + cmd;
    if (is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// ---- the run folder and its files -----------------------------------------------------

std::expected<std::unique_ptr<CliRunFolder>, CliError> CliRunFolder::create() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp replaces the six X characters in place, so the template must be a writable string, and
  // afterwards it holds the real folder name.
  std::string tmpl = (base / "orvanta-cli-XXXXXX").string();
  // mkdtemp makes the folder 0700 and fails rather than reuse an existing name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected(ChatError::msg("Couldn't make a working folder for the CLI: " + std::string(std::strerror(errno))));
  }
  // The constructor is private, which std::make_unique can't reach, hence the plain new.
  return std::unique_ptr<CliRunFolder>(new CliRunFolder(fs::path(tmpl)));
}

CliRunFolder::~CliRunFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);  // a failure to remove is ignored
}

std::expected<fs::path, std::error_code> write_private_file(const CliRunFolder& folder, std::string_view stem,
                                                            std::string_view extension, std::string_view content) {
  const fs::path p =
      folder.path() / (std::string(stem) + "-" + paperloom_core::text::new_uuid_v4() + "." + std::string(extension));
  // O_EXCL makes creation fail on a name already taken, a link included. Mode 0600 applies from
  // the moment the file exists, so there is no interval with wider permissions, and O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  // write may accept only part of the content, so the loop resumes at `done`. An interrupted call
  // is retried, and a result of 0 is treated as an I/O error, since retrying it could loop
  // forever.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is captured before close and unlink, either of which may overwrite errno.
      // Removing the file means a failed call leaves no half-written one behind.
      const std::error_code e(n < 0 ? errno : EIO, std::generic_category());
      ::close(fd);
      ::unlink(p.c_str());
      return std::unexpected(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the content counts as written only
  // once close succeeds.
  if (::close(fd) != 0) {
    const std::error_code e(errno, std::generic_category());
    ::unlink(p.c_str());
    return std::unexpected(e);
  }
  return p;
}

std::expected<CliTempFile, CliError> CliTempFile::write(const CliRunFolder& folder, std::string_view stem,
                                                        std::string_view extension, std::string_view content) {
  auto p = write_private_file(folder, stem, extension, content);
  if (!p) return std::unexpected(ChatError::msg("Couldn't write a temporary file for the CLI: " + p.error().message()));
  return CliTempFile(std::move(*p));
}

CliTempFile::~CliTempFile() {
  // A moved-from object has an empty path, so only the last owner removes the file.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

// ---- starting, reading, closing -------------------------------------------------------

std::expected<AgentCliProcess, CliError> spawn_agent_cli(const CliSpawnSpec& spec, const CliRunFolder& folder) {
  // One value serves both the lookup of the binary and the child's PATH, so programs the tool
  // starts by bare name are searched for in the same folders.
  const std::string search_path = agent_cli_path();
  const auto resolved = resolve_binary(spec.binary, search_path);
  if (!resolved) return std::unexpected(ChatError::msg(spec.not_found));

  child::SessionSpec s;
  s.argv.push_back(*resolved);
  s.argv.insert(s.argv.end(), spec.args.begin(), spec.args.end());
  s.cwd = folder.path();
  s.collect_err = true;
  s.env.emplace_back("PATH", search_path);
  // An unset key never reaches the tool as an empty variable.
  for (const auto& [name, value] : spec.env) {
    // Trimming decides only whether the value is blank; the value itself is passed on untouched,
    // surrounding spaces included.
    if (!trim_blank(value).empty()) s.env.emplace_back(name, value);
  }
  auto started = child::Session::start(s);
  if (!started) {
    // Reached for a binary given as a path, which resolve_binary didn't check, or for one that
    // vanished after the lookup.
    if (started.error().is_not_found()) return std::unexpected(ChatError::msg(spec.not_found));
    return std::unexpected(
        ChatError::msg("Failed to launch the CLI (`" + spec.binary + "`): " + started.error().text()));
  }
  AgentCliProcess process(std::move(*started));
  // A write failure ends the writing quietly: the tool then fails on its own and
  // finish reports it.
  if (!spec.input.empty()) (void)process.session().write(spec.input, std::chrono::seconds(30));
  // Closing gives the tool end-of-file; one that reads its whole input before working would
  // otherwise wait on an open pipe.
  if (!spec.keep_input) process.session().close_input();
  return process;
}

// Three results must be told apart: a string is a line (possibly an empty one), an empty optional
// is the end of output, and an error ends the run. Each pass checks the cancel flag, then forwards
// calls, then checks for silence, then reads for one short slice.
std::expected<std::optional<std::string>, CliError> next_cli_line(AgentCliProcess& process,
                                                                  cli_mcp::CallQueue* turn_queue, const EmitFn& emit,
                                                                  const std::atomic<bool>& cancel) {
  const CliSettings& cfg = cli_settings();
  for (;;) {
    if (cancel.load()) {
      process.kill();
      return std::unexpected(ChatError::msg("Cancelled"));
    }
    if (turn_queue != nullptr && process.queue_open) {
      // Calls first: the tool waits on the server for each one.
      while (auto call = turn_queue->next(milliseconds(0))) {
        // A tool call counts as progress even when no emit function was given, so a tool that
        // works through calls without printing isn't taken for silent.
        process.last_progress = std::chrono::steady_clock::now();
        if (emit) {
          emit(ChatEvent::InlineToolCall{call->id, call->name, call->arguments});
        }
      }
      // Checked after the queue has been drained, so calls put in before it closed are still sent.
      // From then on the queue is no longer polled and reads use the full slice.
      if (turn_queue->closed()) process.queue_open = false;
    }
    // The clock is read after the drain, so a call forwarded in this pass has already reset the
    // silence timer.
    const auto now = std::chrono::steady_clock::now();
    if (now - process.last_progress >= cfg.stall) {
      process.kill();
      return std::unexpected(ChatError::msg(
          "The CLI stopped responding: no output for " + child::duration_text(now - process.last_progress)));
    }
    // Short slices while a tool call may arrive, so that it reaches the page at once.
    const milliseconds wait = turn_queue != nullptr && process.queue_open ? std::min(cfg.slice, milliseconds(20))
                                                                          : cfg.slice;
    // This wait bounds how late a cancel is noticed: with the default settings 250 ms, or 20 ms
    // while the queue is open.
    child::Line line = process.session().read_line_for(wait);
    switch (line.kind) {
      case child::Line::Kind::Idle:
        continue;
      case child::Line::Kind::Text:
        process.last_progress = std::chrono::steady_clock::now();
        if (!paperloom_core::text::is_valid_utf8(line.text)) {
          process.kill();
          return std::unexpected(ChatError::msg("Read error: stream did not contain valid UTF-8"));
        }
        return std::optional<std::string>(std::move(line.text));
      case child::Line::Kind::End:
        // The child isn't killed here: output can end before the tool exits, and finish still
        // needs its real exit status.
        return std::optional<std::string>();
      case child::Line::Kind::TooLong:
        process.kill();
        return std::unexpected(ChatError::msg("Read error: line too long"));
      case child::Line::Kind::Failed:
        process.kill();
        return std::unexpected(ChatError::msg("Read error: " + line.os.message()));
      case child::Line::Kind::Stopped:
        return std::unexpected(ChatError::msg("Cancelled"));
    }
  }
}

// The last line that is neither blank nor noise wins. Noise entries match anywhere in the line, so
// a short entry can hide a real message that happens to contain it.
std::string cli_error_line(std::string_view err, const std::vector<std::string>& noise, std::string_view fallback) {
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    auto nl = err.find('\n', start);
    std::string_view line = err.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? err.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string t = trim_blank(line);
    if (t.empty()) continue;
    bool is_noise = false;
    for (const auto& n : noise) {
      if (t.find(n) != std::string::npos) is_noise = true;
    }
    if (!is_noise) kept = std::move(t);
  }
  if (kept.empty()) return std::string(fallback);
  return cli_first_chars(kept, 400);
}

CliStatus AgentCliProcess::finish(bool answered, std::string_view program, const std::vector<std::string>& noise,
                                  std::string_view fallback) {
  child::Session& s = *session_;
  // A tool started with keep_input may be waiting for more input; end-of-file lets it exit by
  // itself before the wait runs out.
  s.close_input();
  // Bounded: a tool that keeps running after its output ended (or a process it
  // left behind) is killed with its whole group and reaped.
  std::optional<int> status = s.wait_exit(cli_settings().finish_wait);
  if (!status) {
    s.kill();
    // The status may still be empty after this; the code below then treats the run as not clean.
    status = s.wait_exit(milliseconds(0));
  }
  const std::string err = paperloom_core::text::unicode::sanitize(s.take_err(milliseconds(500)));
  if (answered) return {};
  // An exit code has meaning only when the process exited normally, so death by a signal is never
  // clean.
  const bool clean = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  // A zero exit alone isn't enough when nothing was answered: with text on standard error the run
  // still fails, and that text becomes the message.
  if (clean && trim_blank(err).empty()) return {};
  // The tool's own words say what went wrong, not which program said them.
  std::string line = cli_error_line(err, noise, fallback);
  // The fallback is a complete sentence of the caller's and goes out unprefixed, while a line from
  // the tool such as "boom" becomes "<program> failed: boom".
  if (line != fallback) line = fmt::format("{} failed: {}", program, line);
  return std::unexpected(ChatError::msg(std::move(line)));
}

}  // namespace paperloom_lib::commands::ai_chat
