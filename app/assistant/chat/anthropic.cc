// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// The provider of Anthropic's Messages API: the conversation as content blocks
// with prompt-cache marks, the streamed answer read as server-sent events.
#include "app/assistant/chat/providers.h"
#include "core/log.h"

namespace paperloom_lib::commands::ai_chat {

namespace {

// Builds the request from ChatStartArgs and turns the streamed reply into ChatEvents.
// run_anthropic joins the two halves: anthropic_body makes the JSON that post_chat sends, and the
// reply's pieces go through an SseReader to parse_anthropic_sse_event. A tool call is spread over
// several events, so the parser keeps unfinished calls in an AnthropicStreamState that lives for
// one run. Cache marks come from ephemeral: one on the system text, one on the last tool and at
// most two in the messages, which keeps within the API's limit of four per request.
Json ephemeral() { return Json{{"type", "ephemeral"}}; }

// A missing key, a negative or floating-point number and a value of another type all give nullopt,
// so callers can tell "not reported" from 0.
std::optional<std::uint64_t> anthropic_count(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Odd input reads as "" instead of throwing, so the type comparisons below just fail to match.
std::string string_or_empty(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Prefers the "_contentBlocks" array, keeping its image and text entries and dropping others. If
// none remain, a string passes unchanged and anything else is sent as its JSON text.
Json tool_result_content(const Json& content) {
  if (content.is_object() && content.contains("_contentBlocks") && content["_contentBlocks"].is_array()) {
    Json blocks = Json::array();
    for (const auto& b : content["_contentBlocks"]) {
      if (!b.is_object()) continue;
      const std::string type = string_or_empty(b, "type");
      if (type == "image") {
        std::string media = b.contains("mediaType") && b["mediaType"].is_string() ? b["mediaType"].get<std::string>() : "image/png";
        blocks.push_back(Json{{"type", "image"},
                              {"source", Json{{"type", "base64"}, {"media_type", media}, {"data", string_or_empty(b, "dataBase64")}}}});
      } else if (type == "text") {
        blocks.push_back(Json{{"type", "text"}, {"text", string_or_empty(b, "text")}});
      }
    }
    if (!blocks.empty()) return blocks;
  }
  if (content.is_string()) return content;
  // The replace handler turns invalid UTF-8 into U+FFFD; the library's default would throw.
  return content.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Keeps the order of the parts but not always their number, since empty texts yield no block.
// Count the returned blocks, not the parts.
Json anthropic_blocks(const std::vector<const ChatPart*>& parts) {
  Json out = Json::array();
  for (const ChatPart* part : parts) {
    if (const auto* t = part->as<TextPart>()) {
      if (!t->text.empty()) out.push_back(Json{{"type", "text"}, {"text", t->text}});
    } else if (const auto* img = part->as<ImagePart>()) {
      // For data:image/png;base64,AAAA the part after the comma, AAAA, is sent as the data. The
      // media type comes from the part, not from the URL.
      const auto comma = img->url.starts_with("data:") ? img->url.find(',', 5) : std::string::npos;
      if (comma != std::string::npos) {
        out.push_back(Json{{"type", "image"},
                           {"source", Json{{"type", "base64"}, {"media_type", img->media_type}, {"data", img->url.substr(comma + 1)}}}});
      } else {
        out.push_back(Json{{"type", "image"}, {"source", Json{{"type", "url"}, {"url", img->url}}}});
      }
    } else if (const auto* call = part->as<ToolCallPart>()) {
      out.push_back(Json{{"type", "tool_use"}, {"id", call->tool_call_id}, {"name", call->tool_name}, {"input", call->args}});
    } else if (const auto* result = part->as<ToolResultPart>()) {
      Json block{{"type", "tool_result"}, {"tool_use_id", result->tool_call_id}, {"content", tool_result_content(result->content)}};
      if (result->is_error) block["is_error"] = true;
      out.push_back(std::move(block));
    }
  }
  return out;
}

// The mark over the first `count` blocks, stepping back over thinking blocks.
void mark(Json& blocks, std::size_t count) {
  std::size_t n = std::min(count, blocks.size());
  // Also the way out for a message that holds only turn context, whose lead is 0; n - 1 would wrap
  // around.
  if (n == 0) return;
  std::size_t i = n - 1;
  while (true) {
    const std::string type = string_or_empty(blocks[i], "type");
    if (type != "thinking" && type != "redacted_thinking") break;
    // i is unsigned, so this test must come before the decrement. If all the blocks looked at are
    // thinking blocks, no mark is set.
    if (i == 0) return;
    --i;
  }
  blocks[i]["cache_control"] = ephemeral();
}

bool has_tool_result(const Json& blocks) {
  for (const auto& b : blocks) {
    if (string_or_empty(b, "type") == "tool_result") return true;
  }
  return false;
}

}  // namespace

Json anthropic_messages(const std::vector<ChatMessage>& messages) {
  // The first lead blocks are the ordinary parts and the turn-context blocks follow. message
  // points into the caller's vector, which must outlive the list.
  struct Kept {
    const ChatMessage* message;
    Json blocks;
    bool has_context = false;
    std::size_t lead = 0;
  };
  std::vector<Kept> kept;
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    std::vector<const ChatPart*> rest, context;
    for (const auto& p : m.parts) {
      const auto* t = p.as<TextPart>();
      (t && t->turn_context ? context : rest).push_back(&p);
    }
    Kept k{&m, anthropic_blocks(rest), !context.empty(), 0};
    // Measured after conversion: the parts "", "Hi" and a context text give lead 1, not 2.
    k.lead = k.blocks.size();
    for (auto& b : anthropic_blocks(context)) k.blocks.push_back(std::move(b));
    kept.push_back(std::move(k));
  }
  if (!kept.empty()) {
    std::optional<std::size_t> c;
    for (std::size_t i = kept.size(); i-- > 0;) {
      if (kept[i].has_context) {
        c = i;
        break;
      }
    }
    const std::size_t last = kept.size() - 1;
    if (!c) {
      mark(kept[last].blocks, kept[last].blocks.size());
    } else {
      // A cache hit needs an identical prefix, so the mark goes before the context; a different
      // context next time leaves the prefix up to here usable.
      mark(kept[*c].blocks, kept[*c].lead);
      if (*c != last) {
        mark(kept[last].blocks, kept[last].blocks.size());
      } else {
        // The newest message holds the context, so the second mark goes to the nearest earlier
        // user message without tool results. With user 0, assistant 1 and user 2 carrying context,
        // user 2 is marked before its context and user 0 at its end.
        for (std::size_t i = *c; i-- > 0;) {
          if (kept[i].message->role == "user" && !has_tool_result(kept[i].blocks)) {
            mark(kept[i].blocks, kept[i].blocks.size());
            break;
          }
        }
      }
    }
  }
  Json out = Json::array();
  for (auto& k : kept) out.push_back(Json{{"role", k.message->role}, {"content", std::move(k.blocks)}});
  return out;
}

Json anthropic_body(const ChatStartArgs& args) {
  Json body = Json::object();
  body["model"] = args.model;
  body["messages"] = anthropic_messages(args.messages);
  body["stream"] = true;
  body["max_tokens"] = 8192;
  if (args.system && !args.system->empty()) {
    // Sent as a block rather than a plain string, because only a block can carry cache_control.
    body["system"] = Json::array({Json{{"type", "text"}, {"text", *args.system}, {"cache_control", ephemeral()}}});
  }
  if (args.temperature) {
    const double t = *args.temperature;
    // JSON has no NaN or infinity, so these are sent as null.
    body["temperature"] = std::isfinite(t) ? Json(t) : Json(nullptr);
  }
  if (!args.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : args.tools) {
      tools.push_back(Json{{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
    }
    // A mark covers everything before it, so the last tool's mark covers the whole list.
    tools.back()["cache_control"] = ephemeral();
    body["tools"] = std::move(tools);
  }
  return body;
}

// Fails only on broken JSON or an "error" event. An event without a string type, or of a type not
// handled here, gives an empty step and the stream goes on.
std::expected<SseStep, ChatError> parse_anthropic_sse_event(AnthropicStreamState& state, std::string_view data) {
  auto parsed = parse_event_json(data);
  if (!parsed) return std::unexpected(invalid_sse_json(parsed.error()));
  const Json& v = *parsed;
  SseStep step;
  if (!v.is_object() || !v.contains("type") || !v["type"].is_string()) return step;
  const std::string& type = v["type"].get_ref<const std::string&>();
  const std::uint64_t index = anthropic_count(v, "index").value_or(0);
  if (type == "error") {
    return std::unexpected(http_error(0, v.dump(-1, ' ', false, Json::error_handler_t::replace)));
  } else if (type == "message_start") {
    const Json usage = v.contains("message") && v["message"].is_object() ? v["message"].value("usage", Json()) : Json();
    ChatEvent::Usage u{anthropic_count(usage, "input_tokens"), anthropic_count(usage, "output_tokens")};
    if (u.input_tokens || u.output_tokens) step.events.emplace_back(u);
  } else if (type == "message_delta") {
    const Json usage = v.value("usage", Json());
    if (auto out = anthropic_count(usage, "output_tokens")) step.events.emplace_back(ChatEvent::Usage{std::nullopt, out});
  } else if (type == "message_stop") {
    step.done = true;
  } else if (type == "content_block_start") {
    // A static null lets block be a reference in both cases, with no copy and no dangling
    // temporary.
    static const Json none;
    auto bi = v.find("content_block");
    const Json& block = bi != v.end() ? *bi : none;
    if (string_or_empty(block, "type") == "tool_use") {
      // Keyed by block index, so the argument pieces of different calls do not mix. A repeated
      // index replaces the unfinished call.
      state.calls.insert_or_assign(index, PendingToolCall{string_or_empty(block, "id"), string_or_empty(block, "name"), {}});
    }
  } else if (type == "content_block_delta") {
    static const Json none;
    auto di = v.find("delta");
    const Json& d = di != v.end() ? *di : none;
    if (string_or_empty(d, "type") == "input_json_delta") {
      auto it = state.calls.find(index);
      if (it != state.calls.end() && d.contains("partial_json") && d["partial_json"].is_string()) {
        // A piece need not be valid JSON: {"city": and "Oslo"} are joined here and parsed only at
        // content_block_stop.
        it->second.arguments += d["partial_json"].get_ref<const std::string&>();
      }
    } else if (d.is_object()) {
      // A delta with neither field, such as a signature_delta, yields no event.
      const Json* text = d.contains("text") ? &d["text"] : d.contains("thinking") ? &d["thinking"] : nullptr;
      if (text && text->is_string() && !text->get_ref<const std::string&>().empty()) {
        if (string_or_empty(d, "type") == "thinking_delta") {
          step.events.emplace_back(ChatEvent::Reasoning{text->get<std::string>()});
        } else {
          step.events.emplace_back(ChatEvent::Delta{text->get<std::string>()});
        }
      }
    }
  } else if (type == "content_block_stop") {
    auto it = state.calls.find(index);
    if (it != state.calls.end()) {
      // Moved out before the erase destroys the entry. The stop of a text block finds no entry and
      // sends nothing.
      PendingToolCall call = std::move(it->second);
      state.calls.erase(it);
      step.events.emplace_back(ChatEvent::ToolCall{call.id, call.name, parse_openai_tool_args(call.arguments)});
    }
  }
  return step;
}

ChatOutcome run_anthropic(const TurnIo& io) {
  const ChatStartArgs& args = io.args;
  const std::string key = trimmed(args.api_key.value_or(""));
  const std::string url = std::string(strip_trailing_slashes(args.base_url)) + "/messages";
  paperloom_core::log::info("ai_chat", "POST chat completion",
                            {{"provider", "anthropic"}, {"model", args.model}, {"url", url}, {"has_key", "true"}});
  AnthropicStreamState state;
  // The parser keeps a reference to state, which therefore has to outlive the reader.
  SseReader reader(io, [&state](std::string_view data) { return parse_anthropic_sse_event(state, data); });
  // The closing true is carries_key, which makes post_chat apply key_transport_refusal to the URL.
  ChatPost post{url, {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}},
                anthropic_body(args).dump(-1, ' ', false, Json::error_handler_t::replace), true};
  return post_chat(io, post, [&](std::string_view piece) { return reader.feed(piece); }, [&] { return reader.finish(); });
}

}  // namespace paperloom_lib::commands::ai_chat
