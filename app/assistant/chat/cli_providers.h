// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// The chat providers that hand a turn to an agent command-line tool: each runs
// the tool once, turns its stream into chat events ("delta", "reasoning",
// "usage", "inline-tool-call") and ends with success or an error; it never sends
// "done" or "error" itself, the chat turn does.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "app/assistant/chat/cli_prompt.h"

namespace paperloom_lib::commands::ai_chat {

CliStatus run_claude_code_cli(const EmitFn& emit, const ChatStartArgs& req, const std::atomic<bool>& cancel);
CliStatus run_codex_cli(const EmitFn& emit, const ChatStartArgs& req, const std::atomic<bool>& cancel);
CliStatus run_cursor_cli(const EmitFn& emit, const ChatStartArgs& req, const std::atomic<bool>& cancel);
CliStatus run_openclaw_cli(const EmitFn& emit, const ChatStartArgs& req, const std::atomic<bool>& cancel);
CliStatus run_opencode_cli(const EmitFn& emit, const ChatStartArgs& req, const std::atomic<bool>& cancel);


// The texts of a stream that the page shows (exposed for tests).
std::string codex_clean_error(std::string_view text);
std::string openclaw_reply_text(const Json& value);
// opencode's inline configuration for a turn's tool session.
Json opencode_config(std::uint16_t port, std::string_view token);

}  // namespace paperloom_lib::commands::ai_chat
