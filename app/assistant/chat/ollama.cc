// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// The provider of a local Ollama server: one streamed /api/chat request read as
// JSON lines, the context window sized from the model's maximum (learnt once per
// server and model).
#include <mutex>

#include "app/assistant/chat/providers.h"
#include "core/log.h"

namespace paperloom_lib::commands::ai_chat {

namespace {

namespace net = paperloom_core::net;

// A missing entry means that the server was not asked yet, while an entry without a value means
// that it was asked and gave no usable maximum. The mutex guards the map, since turns may run on
// several threads.
struct OllamaMaxCtx {
  std::mutex mu;
  std::map<std::string, std::optional<std::uint64_t>, std::less<>> entries;
};
OllamaMaxCtx& ollama_max_ctx() {
  static OllamaMaxCtx m;
  return m;
}

// Removes the ending as often as it occurs, so a base ending in "/api/api" loses both. A trailing
// slash would hide the ending, so the caller strips slashes first.
std::string_view strip_api_suffixes(std::string_view base) {
  while (base.ends_with("/api")) base.remove_suffix(4);
  return base;
}

std::optional<std::uint64_t> non_negative(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Unsigned values are taken before the signed test, because a count above the signed 64-bit
  // range would turn negative there. Negative numbers, fractions and strings give no value.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

void forget_ollama_ctx() {
  auto& m = ollama_max_ctx();
  std::lock_guard lock(m.mu);
  m.entries.clear();
}

// Asks the server for the model's longest context. A refused connection, an error status, a broken
// body or an unexpected shape all give no value, so a failed probe never fails the turn. The turn
// waits for this request, hence the short timeout.
std::optional<std::uint64_t> probe_ollama_ctx(std::string_view base, std::string_view model) {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(4);
  const net::Client client(o);
  net::Request req;
  req.method = "POST";
  req.url = std::string(strip_api_suffixes(base)) + "/api/show";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = Json{{"model", std::string(model)}}.dump();
  auto r = client.send(req);
  if (!r || !r->ok() || r->body_error) return std::nullopt;
  const Json answer = paperloom_core::json::parse_outside_or_discarded<Json>(r->body);
  if (!answer.is_object() || !answer.contains("model_info") || !answer["model_info"].is_object()) return std::nullopt;
  // Members in byte order of their names; the first that names a context length decides.
  std::map<std::string, const Json*> sorted;
  // The map points into `answer`, which must therefore stay alive and unchanged while the loop
  // runs.
  for (const auto& [k, v] : answer["model_info"].items()) sorted.emplace(k, &v);
  for (const auto& [name, value] : sorted) {
    // The search ends at the first matching name even if its value is unusable; a later match is
    // not tried.
    if (name == "context_length" || name.ends_with(".context_length")) {
      Json holder = Json::object();
      holder["v"] = *value;
      return non_negative(holder, "v");
    }
  }
  return std::nullopt;
}

// Estimates one token per four bytes and adds 2048 for the reply. With 20000 bytes that is 7048,
// so 8192 is chosen, or 6000 if the model's maximum is 6000. With 8192 bytes the estimate is
// exactly 4096 and nothing is sent, which leaves the size to the server.
std::optional<std::uint64_t> ollama_num_ctx(std::uint64_t prompt_bytes, std::optional<std::uint64_t> max_ctx) {
  if (!max_ctx) return std::nullopt;
  const std::uint64_t e = prompt_bytes / 4 + 2048;
  if (e <= 4096) return std::nullopt;
  // Starting from the maximum covers an estimate larger than the last step of the list: the loop
  // then picks nothing and the model's own limit stands.
  std::uint64_t s = *max_ctx;
  for (std::uint64_t size : {8192ull, 16384ull, 32768ull, 65536ull, 131072ull, 262144ull, 1048576ull}) {
    if (size >= e) {
      s = size;
      break;
    }
  }
  const std::uint64_t chosen = std::min(s, *max_ctx);
  return chosen == 0 ? 1 : chosen;
}

Json ollama_body(const ChatStartArgs& args, std::optional<std::uint64_t> num_ctx) {
  Json messages = Json::array();
  if (args.system && !args.system->empty()) messages.push_back(Json{{"role", "system"}, {"content", *args.system}});
  for (const auto& m : args.messages) {
    Json msg = Json::object();
    msg["role"] = m.role;
    msg["content"] = joined_text(m, "");
    Json images = Json::array();
    for (const auto& p : m.parts) {
      const auto* img = p.as<ImagePart>();
      if (!img || img->url.size() < 5 || !img->url.starts_with("data:")) continue;
      // The request carries just the data after the comma, without the type prefix. Images given
      // by any other kind of address are left out, as is a data address without a comma.
      const auto comma = img->url.find(',', 5);
      if (comma == std::string::npos) continue;
      images.push_back(img->url.substr(comma + 1));
    }
    if (!images.empty()) msg["images"] = std::move(images);
    messages.push_back(std::move(msg));
  }
  Json body = Json::object();
  body["model"] = args.model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  Json options = Json::object();
  if (args.temperature) {
    const double t = *args.temperature;
    // JSON has no form for infinity or NaN, so such a temperature goes out as null.
    options["temperature"] = std::isfinite(t) ? Json(t) : Json(nullptr);
  }
  if (num_ctx) options["num_ctx"] = *num_ctx;
  if (!options.empty()) body["options"] = std::move(options);
  return body;
}

// Reads one line of the stream. A blank line or a value that is no object yields an empty step and
// the stream goes on, while broken JSON or an "error" text ends the turn.
std::expected<SseStep, ChatError> parse_ollama_line(std::string_view raw) {
  SseStep step;
  const std::string line = trimmed(raw);
  if (line.empty()) return step;
  auto parsed = parse_event_json(line);
  if (!parsed) return std::unexpected(ChatError::msg("Invalid NDJSON: " + parsed.error()));
  const Json& v = *parsed;
  if (!v.is_object()) return step;
  if (v.contains("error") && v["error"].is_string()) return std::unexpected(ChatError::msg(v["error"].get<std::string>()));
  if (v.contains("message") && v["message"].is_object()) {
    const Json& msg = v["message"];
    if (msg.contains("content") && msg["content"].is_string() && !msg["content"].get_ref<const std::string&>().empty()) {
      step.events.emplace_back(ChatEvent::Delta{msg["content"].get<std::string>()});
    }
  }
  // The last line may hold both text and counts, so the text is handled first and its delta goes
  // out ahead of the usage.
  if (v.contains("done") && v["done"].is_boolean() && v["done"].get<bool>()) {
    step.done = true;
    ChatEvent::Usage usage{non_negative(v, "prompt_eval_count"), non_negative(v, "eval_count")};
    if (usage.input_tokens || usage.output_tokens) step.events.emplace_back(usage);
  }
  return step;
}

ChatOutcome run_ollama(const TurnIo& io) {
  const ChatStartArgs& args = io.args;
  const std::string base(strip_trailing_slashes(args.base_url));
  // The zero byte keeps server and model apart in the key; without it, "ab" with "c" and "a" with
  // "bc" would share an entry.
  const std::string key = base + '\0' + args.model;
  // The outer optional says whether the cache had an entry, the inner one whether a maximum is
  // known.
  std::optional<std::optional<std::uint64_t>> known;
  {
    auto& m = ollama_max_ctx();
    std::lock_guard lock(m.mu);
    if (auto it = m.entries.find(key); it != m.entries.end()) known = it->second;
  }
  // The lock is not held during the probe, so a slow server does not block turns for other models.
  // Two first turns may both ask, and the later answer is kept. An empty result is stored too,
  // which spares later turns the wait until `forget_ollama_ctx` runs.
  if (!known) {
    known = probe_ollama_ctx(base, args.model);
    auto& m = ollama_max_ctx();
    std::lock_guard lock(m.mu);
    m.entries.insert_or_assign(key, *known);
  }
  std::uint64_t bytes = args.system ? args.system->size() : 0;
  for (const auto& msg : args.messages) {
    for (const auto& p : msg.parts) {
      if (const auto* t = p.as<TextPart>()) bytes += t->text.size();
    }
  }
  const auto num_ctx = ollama_num_ctx(bytes, *known);
  const std::string url = base + (base.ends_with("/api") ? "/chat" : "/api/chat");
  paperloom_core::log::info("ai_chat", "POST chat completion",
                            {{"provider", "ollama"}, {"model", args.model}, {"url", url},
                             {"num_ctx", num_ctx ? std::to_string(*num_ctx) : std::string()}});
  // An empty return asks for the next line. A returned outcome ends the reading, either with the
  // parsed error or, once "done" has come, with success.
  LineReader lines([&io](std::string_view line) -> std::optional<ChatOutcome> {
    auto step = parse_ollama_line(line);
    if (!step) return ChatOutcome(std::unexpected(std::move(step.error())));
    for (auto& e : step->events) io.emit(std::move(e));
    if (step->done) return ChatOutcome();
    return std::nullopt;
  });
  // Invalid UTF-8 in a message is replaced when the body is written; the strict mode would throw
  // here.
  ChatPost post{url, {}, ollama_body(args, num_ctx).dump(-1, ' ', false, Json::error_handler_t::replace), false};
  return post_chat(io, post, [&](std::string_view piece) { return lines.feed(piece); }, [&] { return lines.finish(); });
}

}  // namespace paperloom_lib::commands::ai_chat
