// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// One chat turn: the body of `ai_chat_start`. The turn registers a cancel flag
// under the page's stream id, runs the provider the request names, and ends
// every turn with exactly one final event, "done" or "error". Providers send
// their own events (never "done" or "error") and complete with success or a
// ChatError; they check the cancel flag while they wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/assistant/chat/events.h"
#include "app/assistant/chat/request.h"
#include "app/commands/command.h"

namespace paperloom_lib {
class Channel;
}

namespace paperloom_lib::commands::ai_chat {

inline constexpr std::string_view kCancelled = "Cancelled";

struct ChatError {
  std::string message;
  // A failed request's response text, or a short code the page recognises.
  std::optional<std::string> body;
  std::optional<std::uint16_t> status;

  // A message alone.
  static ChatError msg(std::string message) { return ChatError{std::move(message), std::nullopt, std::nullopt}; }
  static ChatError cancelled() { return msg(std::string(kCancelled)); }
  // The agent tool never reached the turn's tool server.
  static ChatError cli_mcp_unavailable(std::string_view tool) {
    return ChatError{std::string(tool) + " didn't connect to Orvanta's tools.", "cli-mcp-unavailable", std::nullopt};
  }
  bool operator==(const ChatError&) const = default;
};

using ChatOutcome = std::expected<void, ChatError>;

// Starts false and only ever becomes true; shared by the registry, the turn and
// its provider.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// What a provider is given: the turn's channel, its request, its cancel flag and
// the calling command's context (the application handle).
struct TurnIo {
  Channel& channel;
  const ChatStartArgs& args;
  const CancelFlag& cancel;
  CommandContext& app;

  void emit(ChatEvent event) const { emit_event(channel, std::move(event)); }
  bool cancelled() const { return is_cancelled(cancel); }
};

using Provider = ChatOutcome (*)(const TurnIo& io);

struct ProviderEntry {
  std::string_view id;
  Provider run;
};

// The agent command-line tools' providers ("claude-code-cli", "codex-cli",
// "cursor-agent", "opencode", "openclaw"), listed by their own module.
std::span<const ProviderEntry> agent_cli_providers();

// The provider of an id, compared byte for byte; null when none has it.
Provider find_provider(std::string_view id);

// The running turns by stream id. The lock is held for one lookup, insertion or
// removal, never while a provider runs.
class StreamCancels {
 public:
  // A later turn under the same id replaces the entry; the earlier turn keeps its own flag.
  void insert(const std::string& stream_id, CancelFlag flag);
  void remove(const std::string& stream_id);
  // Sets the flag of the turn under the id; false when none is registered.
  bool cancel(const std::string& stream_id);
  bool contains(const std::string& stream_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, CancelFlag, std::less<>> flags_;
};

StreamCancels& stream_cancels();

// The turn's steps: register, run the provider, unregister, send the final event.
void run_turn(CommandContext& app, const ChatStartArgs& args, Channel& channel);

}  // namespace paperloom_lib::commands::ai_chat

namespace paperloom_lib::commands::ai_chat {

// A provider under an id of its own for as long as it lives (tests stand one in
// for a service; an id of the table above is not replaced).
class ScopedProvider {
 public:
  ScopedProvider(std::string id, Provider run);
  ~ScopedProvider();
  ScopedProvider(const ScopedProvider&) = delete;
  ScopedProvider& operator=(const ScopedProvider&) = delete;

 private:
  std::string id_;
};

}  // namespace paperloom_lib::commands::ai_chat
