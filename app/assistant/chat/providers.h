// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// The providers of the hosted services and the local Ollama server, and the
// pieces of them that their tests look at one by one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/assistant/chat/chat_http.h"

namespace paperloom_lib::commands::ai_chat {

// ---- Ollama ----
ChatOutcome run_ollama(const TurnIo& io);
// The model's largest context from the server's /api/show; nothing on any failure.
std::optional<std::uint64_t> probe_ollama_ctx(std::string_view base, std::string_view model);
// The context to ask for: none for a small prompt or an unknown maximum.
std::optional<std::uint64_t> ollama_num_ctx(std::uint64_t prompt_bytes, std::optional<std::uint64_t> max_ctx);
Json ollama_body(const ChatStartArgs& args, std::optional<std::uint64_t> num_ctx);
// One line of the answer: its events, and whether it said the answer is done.
std::expected<SseStep, ChatError> parse_ollama_line(std::string_view line);
// Forgets what the probes learnt (tests).
void forget_ollama_ctx();

// ---- Anthropic ----
ChatOutcome run_anthropic(const TurnIo& io);
Json anthropic_body(const ChatStartArgs& args);
Json anthropic_messages(const std::vector<ChatMessage>& messages);

struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};
struct AnthropicStreamState {
  std::map<std::uint64_t, PendingToolCall> calls;
};
std::expected<SseStep, ChatError> parse_anthropic_sse_event(AnthropicStreamState& state, std::string_view data);

// ---- OpenAI-compatible services and OpenRouter ----
ChatOutcome run_openai_compat(const TurnIo& io);
Json openai_body(const ChatStartArgs& args);
void push_openai_messages(Json& out, const ChatMessage& message);
std::optional<std::vector<std::string>> openrouter_model_chain(const std::string& model,
                                                               const std::vector<std::string>& fallbacks);
Json parse_openai_tool_args(std::string_view text);

struct OpenAiStreamState {
  std::map<std::uint64_t, PendingToolCall> calls;
  std::uint16_t status = 200;
  bool tool_calls_sent = false;
  bool model_announced = true;
};
std::expected<SseStep, ChatError> parse_openai_sse_event(OpenAiStreamState& state, std::string_view data);

// The address OpenRouter is told the requests come from.
inline constexpr std::string_view kOpenRouterReferer = "https://orvanta.app";

}  // namespace paperloom_lib::commands::ai_chat
