// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// What a chat turn tells the page while it runs: one JSON object per event on the
// turn's channel, "type" first, then the kind's keys in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/read.h"

namespace paperloom_lib {
class Channel;
}

namespace paperloom_lib::commands::ai_chat {

using paperloom_core::json::Json;

struct ChatEvent {
  struct Delta {
    std::string text;
  };
  struct Reasoning {
    std::string text;
  };
  struct Error {
    std::string message;
    std::optional<std::uint16_t> status;
    std::optional<std::string> body;
  };
  struct Usage {  // each count only when known
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
  };
  // A call the hosted model asked for; the page answers it in the next turn.
  struct ToolCall {
    std::string tool_call_id;
    std::string tool_name;
    Json args;
  };
  // A call an agent tool made while the turn waits; answered by ai_chat_tool_result.
  struct InlineToolCall {
    std::string tool_call_id;
    std::string tool_name;
    Json args;
  };
  struct Model {
    std::string model;
  };
  struct Done {};

  using Kind = std::variant<Delta, Reasoning, Error, Usage, ToolCall, InlineToolCall, Model, Done>;
  Kind kind;

  template <class K>
  ChatEvent(K k) : kind(std::move(k)) {}  // NOLINT: every kind is an event

  template <class K>
  const K* as() const {
    return std::get_if<K>(&kind);
  }
  // "delta", "reasoning", "error", "usage", "tool-call", "inline-tool-call", "model", "done".
  std::string_view type() const;
};

// The event as it goes on the channel.
Json event_json(const ChatEvent& event);

// Sends one event on the turn's channel. A channel whose page is gone drops it:
// the provider never learns that nobody listens, and the turn runs to its end.
void emit_event(Channel& channel, ChatEvent event);

}  // namespace paperloom_lib::commands::ai_chat
