// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// What the page sends to start one chat turn: the conversation, the tools it
// offers, the provider and the model. Every provider reads these same records.
//
// Each record reads from an object keyed by its camelCase names or from an array
// of its values in field order; a part is told apart by its "kind" (in an array,
// its first element).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/assistant/chat/chat_tool.h"
#include "core/json/record.h"

namespace paperloom_lib::commands::ai_chat {

using paperloom_core::json::Json;

struct TextPart {
  std::string text;
  // Context the page attached to the turn rather than the user's own words.
  bool turn_context = false;
};
struct ImagePart {
  std::string media_type;
  std::string url;  // a data: URL or an address
};
struct ToolCallPart {
  std::string tool_call_id;
  std::string tool_name;
  Json args;
};
struct ToolResultPart {
  std::string tool_call_id;
  Json content;  // may hold "_contentBlocks" with images the tool returned
  bool is_error = false;
};

struct ChatPart {
  using Text = TextPart;
  using Image = ImagePart;
  using ToolCall = ToolCallPart;
  using ToolResult = ToolResultPart;
  std::variant<TextPart, ImagePart, ToolCallPart, ToolResultPart> value;

  template <class P>
  const P* as() const {
    return std::get_if<P>(&value);
  }
};

struct ChatMessage {
  std::string role;  // "user", "assistant", "system" are the ones providers tell apart
  std::vector<ChatPart> parts;
};

struct ChatStartArgs {
  std::string stream_id;
  std::string provider;
  std::string base_url;  // for the agent tools and the on-device helper: the program, empty for its default
  std::optional<std::string> api_key;
  std::string model;
  std::vector<std::string> fallback_models;
  std::optional<std::string> system;
  std::optional<float> temperature;
  std::vector<ChatMessage> messages;
  std::vector<ChatTool> tools;
  std::optional<std::string> root_path;
};

// The texts of a message's text parts joined in order (a provider without parts
// of its own kinds, or a plain prompt).
std::string joined_text(const ChatMessage& message, std::string_view separator = "\n");

}  // namespace paperloom_lib::commands::ai_chat

PL_JSON_RECORD(paperloom_lib::commands::ai_chat::TextPart, field("text", &T::text),
               opt_field("turnContext", &T::turn_context));
PL_JSON_RECORD(paperloom_lib::commands::ai_chat::ImagePart, field("mediaType", &T::media_type), field("url", &T::url));
PL_JSON_RECORD(paperloom_lib::commands::ai_chat::ToolCallPart, field("toolCallId", &T::tool_call_id),
               field("toolName", &T::tool_name), field("args", &T::args));
PL_JSON_RECORD(paperloom_lib::commands::ai_chat::ToolResultPart, field("toolCallId", &T::tool_call_id),
               field("content", &T::content), opt_field("isError", &T::is_error));
PL_JSON_RECORD(paperloom_lib::commands::ai_chat::ChatMessage, field("role", &T::role), field("parts", &T::parts));

namespace paperloom_core::json {
template <>
struct Record<paperloom_lib::commands::ai_chat::ChatStartArgs> {
  using T = paperloom_lib::commands::ai_chat::ChatStartArgs;
  static constexpr std::string_view name = "ChatStartArgs";
  static constexpr auto fields = std::make_tuple(
      field("streamId", &T::stream_id), field("provider", &T::provider), field("baseUrl", &T::base_url),
      field("apiKey", &T::api_key), field("model", &T::model), opt_field("fallbackModels", &T::fallback_models),
      field("system", &T::system), field("temperature", &T::temperature), field("messages", &T::messages),
      opt_field("tools", &T::tools), field("rootPath", &T::root_path));
};

template <>
struct ValueReader<paperloom_lib::commands::ai_chat::ChatPart> {
  static ReadResult<paperloom_lib::commands::ai_chat::ChatPart> read(const Json& v, const Ctx& ctx);
  static std::string expected() { return "internally tagged enum ChatPart"; }
  static Json shape();
};

template <>
struct ValueWriter<paperloom_lib::commands::ai_chat::ChatPart> {
  static Json write(const paperloom_lib::commands::ai_chat::ChatPart& p);
};
}  // namespace paperloom_core::json

// A ChatStartArgs as the page sends it: the object form reads through the record's
// field table; in the array form a value without a default is positional, so only
// `fallbackModels` (inside) and `tools`, `rootPath` (at the end) may be left off.
namespace paperloom_lib::commands::ai_chat {
struct ChatRequestIn {
  ChatStartArgs value;
};
}  // namespace paperloom_lib::commands::ai_chat

template <>
struct paperloom_core::json::ValueReader<paperloom_lib::commands::ai_chat::ChatRequestIn> {
  static ReadResult<paperloom_lib::commands::ai_chat::ChatRequestIn> read(const Json& v, const Ctx& ctx);
  static std::string expected() { return "struct ChatStartArgs"; }
  static Json shape();
};
