// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// The machinery the agent command-line tools (Claude Code, Codex, Cursor agent,
// opencode, OpenClaw) share: each run gets a private working folder of its own,
// files handed to the tool are made there and nowhere else, the child runs in a
// process group of its own on the program's child runner (app/child/run.h), its
// standard output is read line by line while the turn's tool calls are forwarded
// and the cancel flag is watched, and closing a run is bounded in time.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/assistant/chat/turn.h"
#include "app/child/run.h"
#include "core/json/read.h"

namespace paperloom_lib::commands::cli_mcp {
class CallQueue;
}

namespace paperloom_lib::commands::ai_chat {

using paperloom_core::json::Json;

// A failed run is the turn's error.
using CliError = ChatError;
using CliStatus = ChatOutcome;

// Sends one chat event of the turn to the page.
using EmitFn = std::function<void(ChatEvent event)>;

struct CliSettings {
  // How long a run waits, after the tool's output has ended, for it to exit
  // before its process group is killed.
  std::chrono::milliseconds finish_wait = std::chrono::seconds(5);
  // A tool silent this long (no line, no tool call) is stopped. Longer than the
  // tool server's own wait for the page, so that a slow approval never counts.
  std::chrono::milliseconds stall = std::chrono::minutes(15);
  // The longest a cancel waits to be noticed while the tool is silent.
  std::chrono::milliseconds slice = std::chrono::milliseconds(250);
  // The application's version, which the agent tool server names in "initialize"
  // when a run starts it.
  std::string app_version;
};
CliSettings& cli_settings();  // tests change it

// The search path lookup of `ai_find_agent_cli`: a command with a folder part is
// checked as given, a bare name along `search_path`; the first regular file wins.
std::optional<std::string> find_agent_cli(std::string_view command, std::string_view search_path);

// A fresh folder, readable by this user only, for one run: the tool's working
// folder and the home of every file written for it, so that nobody else can
// plant instruction files where the agent looks for them. Removed with its
// contents when dropped.
class CliRunFolder {
 public:
  static std::expected<std::unique_ptr<CliRunFolder>, CliError> create();
  ~CliRunFolder();
  CliRunFolder(const CliRunFolder&) = delete;
  CliRunFolder& operator=(const CliRunFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit CliRunFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Creates "<stem>-<uuid>.<extension>" in the run folder, readable by this user
// only, refusing a name that already exists or is a link.
std::expected<std::filesystem::path, std::error_code> write_private_file(const CliRunFolder& folder,
                                                                         std::string_view stem,
                                                                         std::string_view extension,
                                                                         std::string_view content);

// A file written for the tool to read (a system prompt, an MCP configuration,
// which holds the turn's token); removed when dropped.
class CliTempFile {
 public:
  static std::expected<CliTempFile, CliError> write(const CliRunFolder& folder, std::string_view stem,
                                                    std::string_view extension, std::string_view content);
  CliTempFile(CliTempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  CliTempFile& operator=(CliTempFile&&) = delete;
  ~CliTempFile();
  std::string arg() const { return path_.string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit CliTempFile(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

struct CliSpawnSpec {
  std::string binary;  // a bare name, looked up along agent_cli_path, or a path
  std::vector<std::string> args;
  std::string input;  // written to standard input
  std::vector<std::pair<std::string, std::string>> env;  // pairs with a blank value are not set
  std::string not_found;
  bool keep_input = false;  // standard input stays open after the input
};

// One running tool. Dropping it kills the tool's process group and reaps it.
class AgentCliProcess {
 public:
  explicit AgentCliProcess(std::unique_ptr<child::Session> s) : session_(std::move(s)) {}
  child::Session& session() { return *session_; }
  void kill() { session_->kill(); }
  // Closes the run: input closed, then a bounded wait for the exit (the process
  // group is killed and reaped past it). With nothing answered, a failed exit or
  // any standard-error text becomes the error: "<program> failed: " and the last
  // line that is not noise (its first 400 characters), else `fallback`.
  CliStatus finish(bool answered, std::string_view program, const std::vector<std::string>& noise,
                   std::string_view fallback);

  // Progress bookkeeping of next_cli_line.
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  bool queue_open = true;

 private:
  std::unique_ptr<child::Session> session_;
};

std::expected<AgentCliProcess, CliError> spawn_agent_cli(const CliSpawnSpec& spec, const CliRunFolder& folder);

// The next line of the tool's output (nothing: its output ended). Meanwhile the
// turn's tool calls are sent as "inline-tool-call" events; a set cancel flag
// kills the tool ("Cancelled"), and so does silence past the no-progress limit.
std::expected<std::optional<std::string>, CliError> next_cli_line(AgentCliProcess& process,
                                                                  cli_mcp::CallQueue* turn_queue,
                                                                  const EmitFn& emit,
                                                                  const std::atomic<bool>& cancel);

// The first `n` characters (not bytes) of a UTF-8 text.
std::string cli_first_chars(std::string_view s, std::size_t n);

// The error text of a closed run from its standard error (see finish).
std::string cli_error_line(std::string_view err, const std::vector<std::string>& noise, std::string_view fallback);

}  // namespace paperloom_lib::commands::ai_chat
