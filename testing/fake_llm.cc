/*
 * Imitates the chat and model-list endpoints of Ollama, Anthropic, OpenAI-compatible and
 * OpenRouter services on top of FakeHttpServer. One LlmScript decides what they say: a chat
 * request is logged, the current script is copied under a lock, and a builder for that service
 * turns the copy into wire events, which streamed() packs into a Response. The script can be
 * replaced from C++ or by a POST to /__fake/script, and applies from the next request on. Key
 * checks, scripted failures and the omission of tool calls once their results are in come before
 * any event is built.
 */
#include "testing/fake_llm.h"

#include <mutex>

namespace paperloom_testing {

using Json = nlohmann::ordered_json;
using Response = FakeHttpServer::Response;
using Request = FakeHttpServer::Request;

// Held by shared_ptr, so the route handlers and the FakeLlm object see the same script, log and
// callback. mu guards all three.
struct FakeLlm::State {
  mutable std::mutex mu;
  LlmScript script;
  std::vector<Json> bodies;
  std::function<void(std::size_t)> sent;
};

// Starts from a default LlmScript, so a key left out returns to its default instead of keeping the
// value of an earlier script. Input that is not an object gives the defaults; a listed key of the
// wrong type makes the JSON library throw.
LlmScript LlmScript::from_json(const Json& v) {
  LlmScript s;
  if (!v.is_object()) return s;
  if (v.contains("text")) s.text = v["text"].get<std::vector<std::string>>();
  if (v.contains("reasoning")) s.reasoning = v["reasoning"].get<std::vector<std::string>>();
  if (v.contains("toolCalls")) {
    for (const auto& c : v["toolCalls"]) {
      // Arguments given as a string are kept as they are, so a script can hold text that is not
      // valid JSON. Another JSON value is dumped to text, and a missing one becomes "{}".
      s.tool_calls.push_back({c.value("id", ""), c.value("name", ""),
                              c.contains("arguments") ? (c["arguments"].is_string() ? c["arguments"].get<std::string>()
                                                                                    : c["arguments"].dump())
                                                      : "{}"});
    }
  }
  s.input_tokens = v.value("inputTokens", s.input_tokens);
  s.output_tokens = v.value("outputTokens", s.output_tokens);
  s.piece_delay_ms = v.value("pieceDelayMs", s.piece_delay_ms);
  s.chunk_bytes = v.value("chunkBytes", s.chunk_bytes);
  s.stall = v.value("stall", false);
  s.cut = v.value("cut", false);
  s.stream_status = v.value("streamStatus", s.stream_status);
  if (v.contains("failStatus")) s.fail_status = v["failStatus"].get<int>();
  s.fail_body = v.value("failBody", "");
  if (v.contains("streamError")) s.stream_error = v["streamError"].get<std::string>();
  s.answered_model = v.value("answeredModel", "");
  if (v.contains("models")) s.models = v["models"].get<std::vector<std::string>>();
  // Three cases: an absent key keeps the default, null removes the length so that /api/show leaves
  // it out, and a number replaces it.
  if (v.contains("contextLength")) {
    if (v["contextLength"].is_null()) s.context_length.reset();
    else s.context_length = v["contextLength"].get<std::uint64_t>();
  }
  return s;
}

namespace fake_llm_detail {
namespace {

// dump() escapes line breaks inside strings, so the payload stays on one data line and the blank
// line after it is the only end of the event.
std::string sse(const Json& data, const char* event = nullptr) {
  std::string out;
  if (event) out += std::string("event: ") + event + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

Response streamed(const LlmScript& s, std::vector<std::string> events, const char* type,
                  const std::function<void(std::size_t)>& sent) {
  Response r;
  r.status = s.stream_status;
  r.content_type = type;
  r.piece_delay_ms = s.piece_delay_ms;
  r.stall = s.stall;
  r.on_piece_sent = sent;
  // With chunk_bytes 0 each event is one piece. Otherwise events are joined and cut by size,
  // ignoring their borders: 10 bytes with chunk_bytes 4 give pieces of 4, 4 and 2. A cut can fall
  // inside an event or a multi-byte character, and the callback's index then counts pieces, not
  // events.
  if (s.chunk_bytes == 0) {
    r.pieces = std::move(events);
  } else {
    std::string all;
    for (const auto& e : events) all += e;
    for (std::size_t i = 0; i < all.size(); i += s.chunk_bytes) r.pieces.push_back(all.substr(i, s.chunk_bytes));
  }
  return r;
}

// Parsing with exceptions off gives a discarded value for bad input. It is not an object and
// contains no keys, so the checks further on treat it like any other unusable body.
Json body_of(const Request& req) { return Json::parse(req.body, nullptr, false); }

// A model calls its tools once: a request that already carries their results
// gets the text answer alone.
bool answers_tool_results(const Json& body) {
  // Only the last message counts, so a new user turn after the results gets the tool calls again.
  // Results are recognised in two shapes: a message with the role "tool", or a tool_result block
  // inside the content.
  const Json messages = body.is_object() ? body.value("messages", Json::array()) : Json::array();
  if (!messages.is_array() || messages.empty()) return false;
  const Json& last = messages.back();
  if (last.value("role", "") == "tool") return true;
  for (const auto& b : last.value("content", Json::array())) {
    if (b.is_object() && b.value("type", "") == "tool_result") return true;
  }
  return false;
}

// The script's name wins, then the request's "model", then the first entry of its "models" list,
// and last a fixed word, so the answer names a model even when the request gives none.
std::string model_of(const LlmScript& s, const Json& body) {
  if (!s.answered_model.empty()) return s.answered_model;
  if (body.contains("model") && body["model"].is_string()) return body["model"];
  if (body.contains("models") && body["models"].is_array() && !body["models"].empty()) return body["models"][0];
  return "model";
}

// ---- Ollama ----
// The text protocol's answer to a call: the last message carries its results.
bool answers_text_results(const Json& body) {
  const Json messages = body.is_object() ? body.value("messages", Json::array()) : Json::array();
  if (!messages.is_array() || messages.empty()) return false;
  const Json& content = messages.back().value("content", Json());
  // The tag is searched for without its closing bracket, so one with attributes is found too.
  // Content that is not a string counts as having no results.
  return content.is_string() && content.get_ref<const std::string&>().find("<tool_result") != std::string::npos;
}

// Writes one JSON object per line. Tool calls travel inside the message text, and they go out even
// with stall or cut, which here hold back just the final "done" line.
Response ollama_chat(const LlmScript& s, const Json& body, const std::function<void(std::size_t)>& sent) {
  const std::string model = model_of(s, body);
  std::vector<std::string> lines;
  auto say = [&](const std::string& t) {
    lines.push_back(Json{{"model", model}, {"created_at", "2026-01-01T00:00:00Z"},
                         {"message", Json{{"role", "assistant"}, {"content", t}}}, {"done", false}}.dump() + "\n");
  };
  for (const auto& t : s.text) say(t);
  // A model without native tool calls writes its calls in the text protocol,
  // once: the answer to their results is the text alone.
  if (!answers_text_results(body)) {
    for (const auto& c : s.tool_calls) {
      say("\n<tool_call name=\"" + c.name + "\" id=\"" + c.id + "\">" + (c.arguments.empty() ? std::string("{}") : c.arguments) + "</tool_call>");
    }
  }
  // An error does not end the stream by itself: the closing line still follows unless stall or cut
  // is set. The other two builders treat stream_error the same way.
  if (s.stream_error) lines.push_back(Json{{"error", *s.stream_error}}.dump() + "\n");
  if (!s.stall && !s.cut) {
    lines.push_back(Json{{"model", model}, {"created_at", "2026-01-01T00:00:01Z"},
                         {"message", Json{{"role", "assistant"}, {"content", ""}}}, {"done", true}, {"done_reason", "stop"},
                         {"total_duration", 1000}, {"load_duration", 10}, {"prompt_eval_count", s.input_tokens},
                         {"prompt_eval_duration", 100}, {"eval_count", s.output_tokens}, {"eval_duration", 200}}.dump() + "\n");
  }
  return streamed(s, std::move(lines), "application/x-ndjson", sent);
}

// ---- Anthropic ----
std::optional<Response> anthropic_refusal(const Request& req, const std::string& key, const Json& body) {
  auto error = [](int status, std::string type, std::string message) {
    return FakeHttpServer::json(
        Json{{"type", "error"}, {"error", Json{{"type", type}, {"message", message}}}}.dump(), status);
  };
  // The service takes the key as x-api-key or, from newer clients, as a bearer token.
  if (req.header("x-api-key") != key && req.header("authorization") != "Bearer " + key) {
    return error(401, "authentication_error", "invalid x-api-key");
  }
  // The key is checked first, then the version header, then the body, so a request with several
  // problems reports the earliest of these.
  if (req.header("anthropic-version").empty()) return error(400, "invalid_request_error", "anthropic-version header is required");
  if (!body.is_object() || !body.contains("max_tokens")) return error(400, "invalid_request_error", "max_tokens: Field required");
  int marks = 0;
  auto count = [&](const Json& blocks) {
    // A system prompt or message content may be a plain string, which cannot carry marks.
    if (!blocks.is_array()) return;
    for (const auto& b : blocks) {
      if (b.is_object() && b.contains("cache_control")) {
        // A cache_control other than exactly {"type":"ephemeral"} adds 101 in total, so a single
        // one already exceeds the limit of 4 and the request is refused.
        if (b["cache_control"] != Json{{"type", "ephemeral"}}) marks += 100;
        ++marks;
      }
    }
  };
  // Marks add up over the whole request: one in system, one in tools and three across the messages
  // make 5, which is refused.
  count(body.value("system", Json()));
  count(body.value("tools", Json()));
  for (const auto& m : body.value("messages", Json::array())) count(m.value("content", Json()));
  if (marks > 4) return error(400, "invalid_request_error", "A maximum of 4 blocks with cache_control may be provided.");
  return std::nullopt;
}

Response anthropic_messages(LlmScript s, const Json& body, const std::function<void(std::size_t)>& sent) {
  // s is a by-value copy, so clearing it leaves the shared script alone. It also turns the stop
  // reason below into "end_turn".
  if (answers_tool_results(body)) s.tool_calls.clear();
  const std::string model = model_of(s, body);
  std::vector<std::string> ev;
  ev.push_back(sse(Json{{"type", "message_start"},
                        {"message", Json{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"content", Json::array()},
                                         {"model", model}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                         {"usage", Json{{"input_tokens", s.input_tokens}, {"output_tokens", 1}}}}}},
                   "message_start"));
  // Numbers the content blocks in sending order. With reasoning and two tool calls, thinking is 0,
  // text is 1 and the tools are 2 and 3; without reasoning the text block is 0.
  int index = 0;
  if (!s.reasoning.empty()) {
    ev.push_back(sse(Json{{"type", "content_block_start"}, {"index", index},
                          {"content_block", Json{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}},
                     "content_block_start"));
    for (const auto& r : s.reasoning) {
      ev.push_back(sse(Json{{"type", "content_block_delta"}, {"index", index},
                            {"delta", Json{{"type", "thinking_delta"}, {"thinking", r}}}},
                       "content_block_delta"));
    }
    ev.push_back(sse(Json{{"type", "content_block_stop"}, {"index", index}}, "content_block_stop"));
    ++index;
  }
  ev.push_back(sse(Json{{"type", "content_block_start"}, {"index", index}, {"content_block", Json{{"type", "text"}, {"text", ""}}}},
                   "content_block_start"));
  // Sent between the block's start and its deltas, so a client has to pass over an event that
  // carries no content.
  ev.push_back(sse(Json{{"type", "ping"}}, "ping"));
  for (const auto& t : s.text) {
    ev.push_back(sse(Json{{"type", "content_block_delta"}, {"index", index}, {"delta", Json{{"type", "text_delta"}, {"text", t}}}},
                     "content_block_delta"));
  }
  if (s.stream_error) {
    ev.push_back(sse(Json{{"type", "error"}, {"error", Json{{"type", "overloaded_error"}, {"message", *s.stream_error}}}}, "error"));
  }
  // With stall or cut the text block stays open and neither tool calls nor message_stop are sent.
  // After a cut the HTTP body still ends normally, so the missing message_stop is the client's
  // sign that the answer is incomplete.
  if (!s.stall && !s.cut) {
    ev.push_back(sse(Json{{"type", "content_block_stop"}, {"index", index}}, "content_block_stop"));
    for (const auto& c : s.tool_calls) {
      ++index;
      ev.push_back(sse(Json{{"type", "content_block_start"}, {"index", index},
                            {"content_block", Json{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", Json::object()}}}},
                       "content_block_start"));
      // The arguments are split so that a client has to join the deltas before parsing: {"q":1}
      // has 7 bytes and goes out as {"q and ":1}, neither of which is JSON. Empty arguments give
      // two empty deltas.
      const std::size_t half = c.arguments.size() / 2;
      for (const auto& piece : {c.arguments.substr(0, half), c.arguments.substr(half)}) {
        ev.push_back(sse(Json{{"type", "content_block_delta"}, {"index", index},
                              {"delta", Json{{"type", "input_json_delta"}, {"partial_json", piece}}}},
                         "content_block_delta"));
      }
      ev.push_back(sse(Json{{"type", "content_block_stop"}, {"index", index}}, "content_block_stop"));
    }
    ev.push_back(sse(Json{{"type", "message_delta"},
                          {"delta", Json{{"stop_reason", s.tool_calls.empty() ? "end_turn" : "tool_use"}, {"stop_sequence", nullptr}}},
                          {"usage", Json{{"output_tokens", s.output_tokens}}}},
                     "message_delta"));
    ev.push_back(sse(Json{{"type", "message_stop"}}, "message_stop"));
  }
  return streamed(s, std::move(ev), "text/event-stream", sent);
}

// ---- OpenAI-compatible and OpenRouter ----
Json chunk(const std::string& model, Json delta, Json finish = nullptr) {
  // finish_reason is null unless a caller passes one, which only the closing chunk does.
  return Json{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 1767225600}, {"model", model},
              {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

Response openai_chat(LlmScript s, const Json& body, bool openrouter, const std::function<void(std::size_t)>& sent) {
  // Cleared before any event is built, so the finish reason becomes "stop" as well.
  if (answers_tool_results(body)) s.tool_calls.clear();
  const std::string model = model_of(s, body);
  std::vector<std::string> ev;
  ev.push_back(sse(chunk(model, Json{{"role", "assistant"}, {"content", ""}})));
  for (const auto& r : s.reasoning) ev.push_back(sse(chunk(model, Json{{"reasoning", r}})));
  for (const auto& t : s.text) ev.push_back(sse(chunk(model, Json{{"content", t}})));
  if (s.stream_error) {
    Json err{{"message", *s.stream_error}, {"code", 502}};
    if (openrouter) err["metadata"] = Json{{"provider_name", "FakeUpstream"}, {"raw", "upstream timeout"}};
    ev.push_back(sse(Json{{"error", err}}));
  }
  if (!s.stall && !s.cut) {
    int i = 0;
    for (const auto& c : s.tool_calls) {
      // The first chunk carries the id, the name and half of the arguments; the second has just
      // the index and the rest. A client must therefore match the parts by index, not by id.
      const std::size_t half = c.arguments.size() / 2;
      ev.push_back(sse(chunk(model, Json{{"tool_calls", Json::array({Json{{"index", i}, {"id", c.id}, {"type", "function"},
                                                                      {"function", Json{{"name", c.name}, {"arguments", c.arguments.substr(0, half)}}}}})}})));
      ev.push_back(sse(chunk(model, Json{{"tool_calls", Json::array({Json{{"index", i}, {"function", Json{{"arguments", c.arguments.substr(half)}}}}})}})));
      ++i;
    }
    ev.push_back(sse(chunk(model, Json::object(), s.tool_calls.empty() ? "stop" : "tool_calls")));
    // The token counts come in a chunk of their own after the finish reason. Its choices array is
    // empty, so a client must not read a first choice without looking.
    Json usage{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 1767225600}, {"model", model},
               {"choices", Json::array()},
               {"usage", Json{{"prompt_tokens", s.input_tokens}, {"completion_tokens", s.output_tokens},
                              {"total_tokens", s.input_tokens + s.output_tokens}}}};
    ev.push_back(sse(usage));
    // Written by hand because the end mark is not JSON; sse() would put it in quotes.
    ev.push_back("data: [DONE]\n\n");
  }
  return streamed(s, std::move(ev), "text/event-stream", sent);
}

// Reads fail_status without checking it, so callers test that it is set first.
Response failure(const LlmScript& s) {
  Response r;
  r.status = *s.fail_status;
  r.body = s.fail_body;
  r.content_type = "application/json";
  return r;
}

}  // namespace
}  // namespace fake_llm_detail


// The server is already listening when the body runs; install() adds the routes, and it needs key_
// and state_ to be set.
FakeLlm::FakeLlm(std::string key) : key_(std::move(key)), state_(std::make_shared<State>()) { install(); }

void FakeLlm::set_script(LlmScript script) {
  // Replaces the whole script. A stream already under way keeps the copy it was built from.
  std::lock_guard lock(state_->mu);
  state_->script = std::move(script);
}

LlmScript FakeLlm::script() const {
  std::lock_guard lock(state_->mu);
  return state_->script;
}

void FakeLlm::on_piece_sent(std::function<void(std::size_t)> f) {
  std::lock_guard lock(state_->mu);
  // Kept apart from the script, so setting a new script does not remove the callback.
  state_->sent = std::move(f);
}

std::vector<Json> FakeLlm::chat_bodies() const {
  std::lock_guard lock(state_->mu);
  return state_->bodies;
}

void FakeLlm::install() {
  auto st = state_;
  // Logs the body and copies the script and callback under one lock, then lets go of it, so
  // building and sending a stream never blocks a script change. The chat routes call it before
  // their checks, which is why chat_bodies() includes refused and failed requests.
  auto take = [st](const Request& req) {
    std::lock_guard lock(st->mu);
    Json body = fake_llm_detail::body_of(req);
    st->bodies.push_back(body);
    return std::make_tuple(st->script, body, st->sent);
  };
  const std::string key = key_;
  server_.on("POST", "/__fake/script", [st](const Request& req) {
    std::lock_guard lock(st->mu);
    // If from_json throws, the assignment does not happen and the old script stays. A body that is
    // not a JSON object resets the script to its defaults instead.
    st->script = LlmScript::from_json(fake_llm_detail::body_of(req));
    return FakeHttpServer::json("{}");
  });
  server_.on("POST", "/api/chat", [take](const Request& req) {
    auto [s, body, sent] = take(req);
    // A scripted failure comes before the check for a model. fail_status acts on the chat routes
    // alone; model lists and /api/show still answer.
    if (s.fail_status) return fake_llm_detail::failure(s);
    if (!body.is_object() || !body.contains("model")) return FakeHttpServer::json(R"({"error":"model is required"})", 400);
    return fake_llm_detail::ollama_chat(s, body, sent);
  });
  server_.on("POST", "/api/show", [st](const Request& req) {
    LlmScript s;
    {
      std::lock_guard lock(st->mu);
      s = st->script;
    }
    Json info = Json{{"general.architecture", "llama"}, {"general.parameter_count", 3212749888ull}};
    // The key's prefix matches general.architecture above, so a client that builds the name from
    // the architecture finds the value. The two must be changed together.
    if (s.context_length) info["llama.context_length"] = *s.context_length;
    (void)req;
    return FakeHttpServer::json(Json{{"modelfile", ""}, {"details", Json{{"format", "gguf"}}}, {"model_info", info}}.dump());
  });
  server_.on("GET", "/api/tags", [st](const Request&) {
    std::lock_guard lock(st->mu);
    Json models = Json::array();
    for (const auto& m : st->script.models) {
      models.push_back(Json{{"name", m}, {"model", m}, {"modified_at", "2026-01-01T00:00:00Z"}, {"size", 2019393189},
                            {"digest", "a80c4f17acd5"}, {"details", Json{{"format", "gguf"}}}});
    }
    return FakeHttpServer::json(Json{{"models", models}}.dump());
  });
  server_.on("POST", "/anthropic/v1/messages", [take, key](const Request& req) {
    auto [s, body, sent] = take(req);
    // Refusals come before the scripted failure, so a test that sets fail_status still learns
    // about a wrong key or a malformed request.
    if (auto refused = fake_llm_detail::anthropic_refusal(req, key, body)) return *refused;
    if (s.fail_status) return fake_llm_detail::failure(s);
    return fake_llm_detail::anthropic_messages(s, body, sent);
  });
  server_.on("GET", "/anthropic/v1/models", [st, key](const Request& req) {
    if (req.header("x-api-key") != key && req.header("authorization") != "Bearer " + key) {
      return FakeHttpServer::json(R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", 401);
    }
    std::lock_guard lock(st->mu);
    Json data = Json::array();
    for (const auto& m : st->script.models) {
      data.push_back(Json{{"type", "model"}, {"id", m}, {"display_name", "Display " + m}, {"created_at", "2026-01-01T00:00:00Z"}});
    }
    return FakeHttpServer::json(Json{{"data", data}, {"has_more", false}, {"first_id", nullptr}, {"last_id", nullptr}}.dump());
  });
  auto openai_auth = [key](const Request& req) -> std::optional<Response> {
    if (req.header("authorization") == "Bearer " + key) return std::nullopt;
    return FakeHttpServer::json(
        R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","code":"invalid_api_key"}})", 401);
  };
  // Registers the same two routes under both roots. The flag is captured by value, so each handler
  // keeps the setting of its own pass through the loop.
  for (const bool openrouter : {false, true}) {
    const std::string root = openrouter ? "/openrouter/api/v1" : "/openai/v1";
    server_.on("POST", root + "/chat/completions", [take, openai_auth, openrouter](const Request& req) {
      auto [s, body, sent] = take(req);
      if (auto refused = openai_auth(req)) return *refused;
      if (s.fail_status) return fake_llm_detail::failure(s);
      return fake_llm_detail::openai_chat(s, body, openrouter, sent);
    });
    server_.on("GET", root + "/models", [st, openai_auth, openrouter](const Request& req) {
      // The OpenRouter list is served without a key, while the OpenAI-compatible one demands it.
      if (!openrouter) {
        if (auto refused = openai_auth(req)) return *refused;
      }
      std::lock_guard lock(st->mu);
      Json data = Json::array();
      for (const auto& m : st->script.models) {
        if (openrouter) {
          // Prices are strings, not numbers, and the context length here is fixed: the script's
          // context_length does not reach this list.
          data.push_back(Json{{"id", m}, {"name", "Name " + m}, {"description", "A model.\nMore."}, {"context_length", 128000},
                              {"architecture", Json{{"input_modalities", Json::array({"text", "image"})}}},
                              {"supported_parameters", Json::array({"tools", "temperature"})},
                              {"pricing", Json{{"prompt", "0.000001"}, {"completion", "0.000002"}}}});
        } else {
          data.push_back(Json{{"id", m}, {"object", "model"}, {"created", 1767225600}, {"owned_by", "fake"}});
        }
      }
      return FakeHttpServer::json(Json{{"object", "list"}, {"data", data}}.dump());
    });
  }
}

}  // namespace paperloom_testing
