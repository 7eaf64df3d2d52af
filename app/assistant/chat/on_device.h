// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// The on-device model provider ("apple-foundation"): the model is reached through
// a helper program (by default "applefm") spoken to in JSON lines over its
// standard input and output. The helper asks for three library tools, which this
// provider runs itself against the turn's library and answers on the helper's
// standard input; the page sees the answer as "delta" events and each tool call
// as a "tool-call" event.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/assistant/chat/agent_cli.h"

namespace paperloom_lib::commands::ai_chat {

ChatOutcome run_apple_fm(const TurnIo& io);
// The provider's body, given the event sink, the request and the cancel flag on their own (tests).
CliStatus run_on_device(const EmitFn& emit, const ChatStartArgs& req, const std::atomic<bool>& cancel);

// The helper program of a request: the settings' path, trimmed, else "applefm".
std::string on_device_helper(const ChatStartArgs& req);

// One tool call of the helper: the tool's result object, or the message that
// goes back to the helper as a failed result. Never fails the turn.
std::expected<Json, std::string> execute_on_device_tool(const std::optional<std::string>& root, std::string_view name,
                                                        const Json& args);

// How many hits a search tool asks for: a non-negative integer n gives min(n, 12)
// (0 gives 1); anything else 6.
std::uint32_t on_device_limit(const Json& args);

}  // namespace paperloom_lib::commands::ai_chat
