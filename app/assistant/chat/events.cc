// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
#include "app/assistant/chat/events.h"

#include "app/ipc/channel.h"

namespace paperloom_lib::commands::ai_chat {

namespace {

// Merges the lambdas passed to it into one object with all their call operators, so `std::visit`
// picks the one for the event's kind. There is no catch-all, so a kind added to the variant
// without a lambda in `event_json` does not compile.
template <class... F>
struct EventVisitor : F... {
  using F::operator()...;
};
template <class... F>
EventVisitor(F...) -> EventVisitor<F...>;

Json typed(std::string_view type) {
  Json out = Json::object();
  out["type"] = std::string(type);
  return out;
}

Json call_json(std::string_view type, const std::string& id, const std::string& name, const Json& args) {
  Json out = typed(type);
  out["toolCallId"] = id;
  out["toolName"] = name;
  out["args"] = args;
  return out;
}

}  // namespace

// The variant's index picks the name, so this list must keep the order of `ChatEvent::Kind`.
// `Usage`, for instance, is the fourth kind, has index 3 and gives "usage". A kind inserted in the
// middle needs its name at the same place.
std::string_view ChatEvent::type() const {
  static constexpr std::string_view names[] = {"delta", "reasoning", "error", "usage",
                                               "tool-call", "inline-tool-call", "model", "done"};
  return names[kind.index()];
}

Json event_json(const ChatEvent& event) {
  return std::visit(
      EventVisitor{
          [&](const ChatEvent::Delta& e) {
            Json out = typed(event.type());
            out["text"] = e.text;
            return out;
          },
          [&](const ChatEvent::Reasoning& e) {
            Json out = typed(event.type());
            out["text"] = e.text;
            return out;
          },
          [&](const ChatEvent::Error& e) {
            Json out = typed(event.type());
            out["message"] = e.message;
            // An error always carries "status" and "body", with null for an unknown value. Usage
            // below does the opposite and leaves an unknown count out, so a reader must not take a
            // missing count for zero.
            out["status"] = e.status ? Json(*e.status) : Json(nullptr);
            out["body"] = e.body ? Json(*e.body) : Json(nullptr);
            return out;
          },
          [&](const ChatEvent::Usage& e) {
            Json out = typed(event.type());
            if (e.input_tokens) out["inputTokens"] = *e.input_tokens;
            if (e.output_tokens) out["outputTokens"] = *e.output_tokens;
            return out;
          },
          [&](const ChatEvent::ToolCall& e) { return call_json(event.type(), e.tool_call_id, e.tool_name, e.args); },
          [&](const ChatEvent::InlineToolCall& e) {
            return call_json(event.type(), e.tool_call_id, e.tool_name, e.args);
          },
          [&](const ChatEvent::Model& e) {
            Json out = typed(event.type());
            out["model"] = e.model;
            return out;
          },
          [&](const ChatEvent::Done&) { return typed(event.type()); },
      },
      event.kind);
}

void emit_event(Channel& channel, ChatEvent event) {
  Json message;
  // Building the JSON may throw, for instance when memory runs out. The event is then dropped, so
  // that the exception does not reach the provider and end its turn.
  try {
    message = event_json(event);
  } catch (...) {
    return;  // nothing the page could be told
  }
  (void)channel.send(message);
}

}  // namespace paperloom_lib::commands::ai_chat
