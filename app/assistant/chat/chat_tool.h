// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// One tool offered to a chat turn, as the chat start arguments list it: the
// request model shared by the providers and the agent tool server.
#pragma once

#include <string>

#include "core/json/record.h"

namespace paperloom_lib::commands::ai_chat {

struct ChatTool {
  std::string name;
  std::string description;
  paperloom_core::json::Json input_schema;
  bool read_only = false;
  bool operator==(const ChatTool&) const = default;
};

}  // namespace paperloom_lib::commands::ai_chat

PL_JSON_RECORD(paperloom_lib::commands::ai_chat::ChatTool, field("name", &T::name),
               field("description", &T::description), field("inputSchema", &T::input_schema),
               opt_field("readOnly", &T::read_only));
