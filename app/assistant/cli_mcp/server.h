// Namespace paperloom_lib::commands::cli_mcp, the path its callers name; it lives in app/assistant/cli_mcp/.
// The tool server of agent command-line tools (Claude Code, Codex, opencode):
// one loopback MCP server for the process, started on first use, through which
// the agent of one chat turn reaches exactly that turn's tools. Each turn has a
// token of its own; the agent's tool calls are handed to the chat turn, which
// forwards them to the page, and the page's `ai_chat_tool_result` answers them.
// A waiting call holds its socket and a timer, no thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/assistant/chat/chat_tool.h"
#include "app/servers/http.h"
#include "core/json/read.h"

namespace paperloom_lib::commands::cli_mcp {

using paperloom_core::json::Json;

inline constexpr std::string_view kTurnEnded = "The chat this call belonged to has ended.";
inline constexpr std::string_view kTimedOut = "Timed out waiting for the app to run this tool.";

struct Settings {
  std::chrono::milliseconds call_wait = std::chrono::seconds(600);
  std::size_t max_waiting = 256;      // waiting calls at once; one more is answered 503
  std::size_t body_limit = 4u << 20;  // larger bodies get 413 before they are read
};
// PAPERLOOM_CLI_MCP_CALL_WAIT_MS over the defaults, read once; tests change it here.
Settings& settings();

// One tool call an agent made, for the chat turn to hand to the page.
struct InlineCall {
  std::string id;  // "cli_" and 32 hex digits
  std::string name;
  Json arguments;
};

// The turn's unbounded queue of calls: the server puts, the chat turn takes.
class CallQueue {
 public:
  // False once closed (the turn has ended).
  bool put(InlineCall call);
  // The next call, waiting at most `limit`; nothing when none came or the queue is closed.
  std::optional<InlineCall> next(std::chrono::milliseconds limit);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InlineCall> items_;
  bool closed_ = false;
};

// One turn's session on the server; dropping it ends the turn: its token is
// refused from then on, and each of its waiting calls answers kTurnEnded.
class TurnTools {
 public:
  TurnTools(std::string token, std::shared_ptr<CallQueue> calls, std::shared_ptr<std::atomic<bool>> connected,
            std::uint16_t port);
  ~TurnTools();
  TurnTools(const TurnTools&) = delete;
  TurnTools& operator=(const TurnTools&) = delete;

  const std::string& turn_token() const { return token_; }
  CallQueue& call_receiver() { return *calls_; }
  // Whether the agent reached its tools ("initialize" or "tools/list" with the token).
  bool connected() const { return connected_->load(); }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  std::string token_;
  std::shared_ptr<CallQueue> calls_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::uint16_t port_;
};

// Opens a turn with the chat's tools, starting the server when none runs yet.
// `version` is the application's, for "initialize" (the first turn's starts the server).
std::expected<std::unique_ptr<TurnTools>, std::string> open_turn(const std::vector<ai_chat::ChatTool>& tools,
                                                                 std::string_view version = {});

// The page's answer to a call; an unknown id is ignored.
void ai_chat_tool_result(const std::string& id, bool ok, std::string payload);

// This server's tool result: the payload's "_contentBlocks" as content parts when
// it holds any, else the payload as one text part.
servers::Response tool_result(Json id, bool is_error, std::string_view text);
Json tool_to_mcp(const ai_chat::ChatTool& tool);

std::size_t waiting_calls();

}  // namespace paperloom_lib::commands::cli_mcp
