// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// The provider of services that speak the OpenAI chat-completions protocol, and
// of OpenRouter, which adds fallback models, usage accounting, attribution
// headers and the name of the model that answered.
#include "app/assistant/chat/providers.h"
#include "core/json/bounded.h"
#include "core/log.h"

namespace paperloom_lib::commands::ai_chat {

namespace {

// Gives a count only for a whole number of zero or more: 12 gives 12, while -1, 2.5, "12" and a
// missing key give nothing. The signed branch serves values that were stored as signed integers.
std::optional<std::uint64_t> openai_count(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The pointer leads into obj, so it is good only while obj lives unchanged. A missing key, a null
// and an empty string all look the same to the caller, which suits stream pieces that carry
// "content": null.
const std::string* nonempty_string(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The replace handler puts a replacement character in place of invalid UTF-8, where the default
// handler would throw in the middle of a turn.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Turns a result into the one string a tool message carries. Text blocks are joined by line feeds
// and images leave a placeholder. If no block gives any text, the object falls through and is sent
// whole as JSON.
std::string openai_tool_result_text(const Json& content) {
  if (content.is_object() && content.contains("_contentBlocks") && content["_contentBlocks"].is_array()) {
    std::vector<std::string> texts;
    for (const auto& b : content["_contentBlocks"]) {
      if (!b.is_object() || !b.contains("type")) continue;
      if (b["type"] == "image") {
        texts.emplace_back("[image omitted: this provider can't receive images in tool results]");
      } else if (b["type"] == "text" && b.contains("text") && b["text"].is_string()) {
        texts.push_back(b["text"].get<std::string>());
      }
    }
    if (!texts.empty()) {
      std::string out;
      for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "\n" : "") + texts[i];
      return out;
    }
  }
  // A string goes out as it is. Dumping it as JSON would add quotes and escapes.
  if (content.is_string()) return content.get<std::string>();
  return compact(content);
}

// Sends the gathered calls at most once per stream. Both a "tool_calls" finish reason and the
// closing [DONE] lead here, and without the flag each tool would be asked for twice.
void send_pending(OpenAiStreamState& state, SseStep& step) {
  if (state.calls.empty() || state.tool_calls_sent) return;
  state.tool_calls_sent = true;
  for (const auto& [index, call] : state.calls) {
    step.events.emplace_back(ChatEvent::ToolCall{call.id, call.name, parse_openai_tool_args(call.arguments)});
  }
}

}  // namespace

// Never fails: blank text means a call without arguments and gives an empty object, and text that
// can't be parsed is handed on under "_parse_error", so the turn can continue and the bad text
// stays visible.
Json parse_openai_tool_args(std::string_view text) {
  if (trimmed(text).empty()) return Json::object();
  auto v = paperloom_core::json::parse_outside<Json>(text);
  if (v) return std::move(*v);
  return Json{{"_parse_error", std::string(text)}};
}

// Adds one message or several to out. Results are looked at first, then calls, then plain content,
// because the protocol gives each its own message shape.
void push_openai_messages(Json& out, const ChatMessage& message) {
  bool any_result = false, any_call = false, all_text = true;
  for (const auto& p : message.parts) {
    any_result |= p.as<ToolResultPart>() != nullptr;
    any_call |= p.as<ToolCallPart>() != nullptr;
    // Stays true for a message without parts, which then gets an empty string as its content.
    all_text &= p.as<TextPart>() != nullptr;
  }
  if (any_result) {
    for (const auto& p : message.parts) {
      if (const auto* r = p.as<ToolResultPart>()) {
        // Each result becomes its own "tool" message, tied to its call by the id, so a message
        // with two results adds two entries.
        out.push_back(Json{{"role", "tool"}, {"tool_call_id", r->tool_call_id}, {"content", openai_tool_result_text(r->content)}});
      }
    }
    return;
  }
  if (any_call) {
    const std::string text = joined_text(message, "");
    Json calls = Json::array();
    for (const auto& p : message.parts) {
      if (const auto* c = p.as<ToolCallPart>()) {
        // The protocol wants the arguments as a string holding JSON, not as an object.
        // parse_openai_tool_args undoes this for calls that come in.
        calls.push_back(Json{{"id", c->tool_call_id}, {"type", "function"},
                             {"function", Json{{"name", c->tool_name}, {"arguments", compact(c->args)}}}});
      }
    }
    // The content is null rather than an empty string when the assistant only called tools.
    out.push_back(Json{{"role", "assistant"}, {"content", text.empty() ? Json(nullptr) : Json(text)}, {"tool_calls", std::move(calls)}});
    return;
  }
  Json msg{{"role", message.role}};
  if (all_text) {
    // Text alone is sent as one plain string. The array form is kept for messages with other
    // parts, such as images.
    msg["content"] = joined_text(message, "");
  } else {
    Json parts = Json::array();
    for (const auto& p : message.parts) {
      if (const auto* t = p.as<TextPart>()) parts.push_back(Json{{"type", "text"}, {"text", t->text}});
      if (const auto* i = p.as<ImagePart>()) parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", i->url}}}});
    }
    msg["content"] = std::move(parts);
  }
  out.push_back(std::move(msg));
}

// Gives the models to try in order, trimmed and without blanks or repeats. Model "a" with
// fallbacks " b ", "a" and "" gives "a", "b". With fewer than two names left there is nothing to
// fall back to, and the caller keeps the single "model" field.
std::optional<std::vector<std::string>> openrouter_model_chain(const std::string& model,
                                                               const std::vector<std::string>& fallbacks) {
  std::vector<std::string> chain;
  auto take = [&](const std::string& name) {
    std::string t = trimmed(name);
    if (t.empty() || std::find(chain.begin(), chain.end(), t) != chain.end()) return;
    chain.push_back(std::move(t));
  };
  take(model);
  for (const auto& f : fallbacks) take(f);
  if (chain.size() < 2) return std::nullopt;
  return chain;
}

Json openai_body(const ChatStartArgs& args) {
  Json messages = Json::array();
  if (args.system && !args.system->empty()) messages.push_back(Json{{"role", "system"}, {"content", *args.system}});
  for (const auto& m : args.messages) push_openai_messages(messages, m);
  Json body = Json::object();
  body["model"] = args.model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  if (args.temperature) {
    const double t = *args.temperature;
    // JSON can't express infinity or NaN, so such a temperature is written as null.
    body["temperature"] = std::isfinite(t) ? Json(t) : Json(nullptr);
  }
  if (!args.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : args.tools) {
      tools.push_back(Json{{"type", "function"},
                           {"function", Json{{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}}}});
    }
    body["tools"] = std::move(tools);
  }
  body["stream_options"] = Json{{"include_usage", true}};
  if (args.provider == "openrouter") {
    body["usage"] = Json{{"include", true}};
    if (auto chain = openrouter_model_chain(args.model, args.fallback_models)) {
      // Removed before the copy below, so the request names its models only once, in "models".
      body.erase("model");
      // "models" takes the place "model" had, first.
      Json ordered = Json::object();
      ordered["models"] = *chain;
      for (auto& [k, v] : body.items()) ordered[k] = std::move(v);
      body = std::move(ordered);
    }
  }
  return body;
}

std::expected<SseStep, ChatError> parse_openai_sse_event(OpenAiStreamState& state, std::string_view data) {
  SseStep step;
  // This end marker isn't JSON, so it has to be caught before parsing. Calls still waiting are
  // sent here, for services that finish with another reason than "tool_calls".
  if (data == "[DONE]") {
    send_pending(state, step);
    step.done = true;
    return step;
  }
  auto parsed = parse_event_json(data);
  if (!parsed) return std::unexpected(invalid_sse_json(parsed.error()));
  const Json& v = *parsed;
  if (!v.is_object()) return step;
  // An error can arrive inside a stream that has already begun. It ends the turn under the HTTP
  // status that on_status stored in the state.
  if (v.contains("error")) return std::unexpected(http_error(state.status, compact(v["error"])));
  // The model is announced once, from the first event that names it. For services other than
  // OpenRouter the flag starts out true, so they announce none.
  if (!state.model_announced) {
    if (const auto* model = nonempty_string(v, "model")) {
      step.events.emplace_back(ChatEvent::Model{*model});
      state.model_announced = true;
    }
  }
  if (v.contains("choices") && v["choices"].is_array()) {
    for (const auto& choice : v["choices"]) {
      if (!choice.is_object()) continue;
      if (choice.contains("delta") && choice["delta"].is_object()) {
        const Json& d = choice["delta"];
        if (const auto* t = nonempty_string(d, "content")) step.events.emplace_back(ChatEvent::Delta{*t});
        if (const auto* t = nonempty_string(d, "reasoning")) step.events.emplace_back(ChatEvent::Reasoning{*t});
        // Services differ in the key they use for reasoning text, so both are read.
        if (const auto* t = nonempty_string(d, "reasoning_content")) step.events.emplace_back(ChatEvent::Reasoning{*t});
        if (d.contains("tool_calls") && d["tool_calls"].is_array()) {
          for (const auto& piece : d["tool_calls"]) {
            // A call arrives in pieces that share an index, and a piece without one counts as
            // index 0.
            PendingToolCall& call = state.calls[openai_count(piece, "index").value_or(0)];
            if (!piece.is_object()) continue;
            if (const auto* id = nonempty_string(piece, "id")) call.id = *id;
            if (piece.contains("function") && piece["function"].is_object()) {
              const Json& f = piece["function"];
              if (const auto* name = nonempty_string(f, "name")) call.name = *name;
              // Arguments are appended while id and name are replaced: the pieces {"id": and "p1"}
              // become {"id":"p1"}. They are parsed only in send_pending, since a single piece is
              // seldom valid JSON.
              if (f.contains("arguments") && f["arguments"].is_string()) call.arguments += f["arguments"].get_ref<const std::string&>();
            }
          }
        }
      }
      // The reason is null until the choice ends, and comparing null with a string is simply
      // false. The check comes after the pieces above, so a call completed in this same event is
      // included.
      if (choice.contains("finish_reason") && choice["finish_reason"] == "tool_calls") send_pending(state, step);
    }
  }
  // Read outside the loop over choices, because the event that carries the usage may have an empty
  // list of them. One count is enough to report.
  if (v.contains("usage") && v["usage"].is_object()) {
    ChatEvent::Usage u{openai_count(v["usage"], "prompt_tokens"), openai_count(v["usage"], "completion_tokens")};
    if (u.input_tokens || u.output_tokens) step.events.emplace_back(u);
  }
  return step;
}

// Builds the request, then lets post_chat drive it: each piece of the answer goes through the
// reader, which cuts it into events for parse_openai_sse_event.
ChatOutcome run_openai_compat(const TurnIo& io) {
  const ChatStartArgs& args = io.args;
  const bool openrouter = args.provider == "openrouter";
  const std::string key = trimmed(args.api_key.value_or(""));
  const Json body = openai_body(args);
  // Slashes at the end are stripped first, so a base ending in /v1/ gives /v1/chat/completions
  // without a double slash.
  const std::string url = std::string(strip_trailing_slashes(args.base_url)) + "/chat/completions";
  // "models" is present only with two names or more, so taking away one for the main model can't
  // wrap below zero.
  const std::size_t fallbacks = body.contains("models") ? body["models"].size() - 1 : 0;
  paperloom_core::log::info("ai_chat", "POST chat completion",
                            {{"provider", args.provider}, {"model", args.model}, {"fallbacks", std::to_string(fallbacks)},
                             {"url", url}, {"has_key", "true"}, {"messages", std::to_string(body["messages"].size())}});
  // Both the status callback and the reader hold this by reference, so it must outlive them and
  // stay the same object for the whole stream.
  OpenAiStreamState state;
  state.model_announced = !openrouter;
  ChatPost post{url, {{"Authorization", "Bearer " + key}}, compact(body), true};
  // An error event names the status the stream came with, which need not be 200.
  post.on_status = [&state](std::uint16_t status) { state.status = status; };
  if (openrouter) {
    post.headers.emplace_back("HTTP-Referer", std::string(kOpenRouterReferer));
    post.headers.emplace_back("X-Title", "Orvanta");
  }
  SseReader reader(io, [&state](std::string_view data) { return parse_openai_sse_event(state, data); });
  return post_chat(io, post, [&](std::string_view piece) { return reader.feed(piece); }, [&] { return reader.finish(); });
}

}  // namespace paperloom_lib::commands::ai_chat
