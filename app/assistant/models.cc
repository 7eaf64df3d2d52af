// Namespace paperloom_lib::commands::ai_models, the path its callers name; it lives in app/assistant/.
#include "app/assistant/models.h"

#include <algorithm>

#include "app/assistant/chat/chat_http.h"
#include "core/json/read.h"
#include "core/net/http.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::ai_models {

using paperloom_core::json::Json;

namespace {

// A failed list has no models, and its status stays 0 unless an HTTP answer was had.
AiModelList err(std::string message, std::uint16_t status = 0) { return AiModelList{false, status, std::move(message), {}}; }

struct FixedModel {
  std::string_view id;
  std::string_view label;
};
struct FixedList {
  std::string_view provider;
  std::vector<FixedModel> models;
};

// Built once, on the first call. The views point at string literals, so they stay valid for the
// whole run. list_models copies these entries unsorted, so their order here is the order of the
// answer.
const std::vector<FixedList>& fixed_lists() {
  static const std::vector<FixedList> lists = {
      {"claude-code-cli",
       {{"sonnet", "Sonnet (tier alias - tracks your account's Sonnet)"},
        {"opus", "Opus (tier alias - tracks your account's Opus)"},
        {"haiku", "Haiku (tier alias - tracks your account's Haiku)"},
        {"default", "Account default"}}},
      {"codex-cli",
       {{"default", "Account default (recommended)"}, {"gpt-5-codex", "gpt-5-codex"}, {"gpt-5", "gpt-5"}, {"o4-mini", "o4-mini"}, {"o3", "o3"}}},
      {"cursor-agent", {{"auto", "Auto (Cursor picks)"}, {"sonnet-4.5", "sonnet-4.5"}, {"gpt-5", "gpt-5"}, {"opus-4.1", "opus-4.1"}}},
      {"opencode",
       {{"anthropic/claude-sonnet-4-5", "anthropic/claude-sonnet-4-5"}, {"openai/gpt-4o", "openai/gpt-4o"},
        {"openai/gpt-4.1", "openai/gpt-4.1"}, {"opencode/big-pickle", "opencode/big-pickle (hosted)"}}},
      {"openclaw", {{"default", "Default agent (configure with `openclaw models`)"}}},
      {"apple-foundation", {{"system", "On-device (Apple Intelligence)"}}},
  };
  return lists;
}

// Without a newline, find gives npos and substr keeps the whole text. "a\r\nb" gives "a".
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// Takes non-negative integers only: 8192 is read, while -1, 8192.5 and the string "8192" give
// nothing. The sign is tested before the cast, because a negative number would wrap to a huge one.
std::optional<std::uint64_t> whole(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool array_has(const Json& arr, std::string_view value) {
  for (const auto& e : arr) {
    if (e.is_string() && e.get_ref<const std::string&>() == value) return true;
  }
  return false;
}

// The entry must be an object, which entries_of has settled by finding its id. Optional fields
// stay unset when the service says nothing, so unknown differs from no: without a
// supported_parameters array supports_tools is unset, and with one that lacks "tools" it is false.
AiModelEntry openrouter_entry(const Json& e, std::string id) {
  AiModelEntry m{std::move(id)};
  m.label = text_of(e, "name");
  if (auto d = text_of(e, "description")) {
    std::string line = ai_chat::trimmed(first_line(*d));
    if (!line.empty()) m.description = std::move(line);
  }
  m.context_length = whole(e, "context_length");
  // The provider's limit is a fallback, used when the entry's own is absent or not a whole number.
  if (!m.context_length && e.contains("top_provider")) m.context_length = whole(e["top_provider"], "context_length");
  if (e.contains("supported_parameters") && e["supported_parameters"].is_array()) {
    m.supports_tools = array_has(e["supported_parameters"], "tools");
  }
  if (e.contains("architecture") && e["architecture"].is_object()) {
    const Json& a = e["architecture"];
    // The list of input kinds decides when there is one. Otherwise the modality string is
    // searched, so "text+image->text" counts as vision.
    if (a.contains("input_modalities") && a["input_modalities"].is_array()) {
      m.supports_vision = array_has(a["input_modalities"], "image");
    } else if (auto modality = text_of(a, "modality")) {
      m.supports_vision = modality->find("image") != std::string::npos;
    }
  }
  if (e.contains("pricing") && e["pricing"].is_object()) {
    // Prices stay the strings that were sent, so no digits are lost in a conversion to floating
    // point.
    if (auto p = text_of(e["pricing"], "prompt"); p && !p->empty()) m.price_prompt = p;
    if (auto c = text_of(e["pricing"], "completion"); c && !c->empty()) m.price_completion = c;
  }
  return m;
}

// An answer without the expected array gives an empty list, not an error.
std::vector<AiModelEntry> entries_of(const std::string& provider, const Json& answer) {
  std::vector<AiModelEntry> out;
  const char* list_key = provider == "ollama" ? "models" : "data";
  const char* id_key = provider == "ollama" ? "name" : "id";
  if (!answer.is_object() || !answer.contains(list_key) || !answer[list_key].is_array()) return out;
  for (const auto& e : answer[list_key]) {
    auto id = text_of(e, id_key);
    // An entry without a string id cannot be chosen, so it is passed over and the rest are kept.
    if (!id) continue;
    if (provider == "openrouter") {
      out.push_back(openrouter_entry(e, std::move(*id)));
    } else {
      AiModelEntry m{std::move(*id)};
      if (provider == "anthropic") m.label = text_of(e, "display_name");
      out.push_back(std::move(m));
    }
  }
  // Case is ignored, so "Zeta" sorts after "alpha", which plain byte order would reverse. Ids that
  // differ only in case keep the service's order.
  std::stable_sort(out.begin(), out.end(), [](const AiModelEntry& a, const AiModelEntry& b) {
    return paperloom_core::text::unicode::to_lower(a.id) < paperloom_core::text::unicode::to_lower(b.id);
  });
  return out;
}

}  // namespace

// Answers from the fixed lists first, before the base URL or key is looked at, so those providers
// need neither. For the others it builds one GET-style request, sends it, decodes and parses the
// body and hands it to entries_of. Each failure on the way returns through err.
AiModelList list_models(const std::string& provider, std::string_view base_url,
                        const std::optional<std::string>& api_key, const paperloom_core::net::Client& client,
                        DecodeBody decode) {
  for (const auto& list : fixed_lists()) {
    if (list.provider != provider) continue;
    AiModelList out{true, 0, std::nullopt, {}};
    for (const auto& m : list.models) out.models.push_back(AiModelEntry{std::string(m.id), std::string(m.label)});
    return out;
  }
  // Trailing slashes go because the paths below start with one: "/v1/" becomes "/v1/models", not
  // "/v1//models".
  const std::string base(ai_chat::strip_trailing_slashes(base_url));
  if (base.empty()) return err("Base URL is empty.");
  const std::string key = ai_chat::trimmed(api_key.value_or(""));
  paperloom_core::net::Request req;
  if (provider == "ollama") {
    // The address may be given with or without "/api". Cutting it first keeps the result from
    // becoming "/api/api/tags".
    std::string_view b = base;
    while (b.ends_with("/api")) b.remove_suffix(4);
    req.url = std::string(b) + "/api/tags";
  } else if (provider == "openai") {
    if (key.empty()) return err("API key required to list OpenAI models.");
    req.url = base + "/models";
    req.headers.emplace_back("Authorization", "Bearer " + key);
  } else if (provider == "openrouter") {
    req.url = base + "/models";
    // The key is optional here; without one no header is added, and the transport check below does
    // not run.
    if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  } else if (provider == "anthropic") {
    if (key.empty()) return err("API key required to list Anthropic models.");
    req.url = base + "/models";
    req.headers.emplace_back("x-api-key", key);
    req.headers.emplace_back("anthropic-version", "2023-06-01");
  } else {
    return err("Unknown provider '" + provider + "'.");
  }
  // Headers are added above only along with a key, so having any means a key would travel. This
  // must stay before the send, since afterwards the key has already gone out.
  if (!req.headers.empty()) {
    if (auto refused = ai_chat::key_transport_refusal(req.url)) return err(*refused);
  }
  paperloom_core::net::NoAnswer why = paperloom_core::net::NoAnswer::Other;
  auto sent = client.send(req, why);
  if (!sent) {
    const std::string text = sent.error().display();
    // No answer came, so the status stays 0. For ollama the likely cause is a server that was not
    // started, and the message names the command.
    if (why == paperloom_core::net::NoAnswer::Unreachable) {
      return err(provider == "ollama" ? "Connection refused - is `ollama serve` running?" : "Connection error: " + text);
    }
    return err("Network error: " + text);
  }
  const auto status = static_cast<std::uint16_t>(sent->status);
  // A body that could not be read in full counts as empty, so a partial one is never parsed as a
  // model list.
  const std::string body =
      sent->body_error ? std::string() : decode(sent->headers.get("content-type").value_or(""), sent->body);
  if (!sent->ok()) {
    // Only the start of the first line is quoted, so an HTML error page does not fill the message.
    // A 404 with the body "not found\r\nmore" gives "HTTP 404 - not found"; an empty body gives
    // just "HTTP 404".
    const std::string snippet = ai_chat::first_chars(first_line(body), 200);
    return err(snippet.empty() ? "HTTP " + std::to_string(status) : "HTTP " + std::to_string(status) + " - " + snippet, status);
  }
  auto parsed = paperloom_core::json::parse_value(body);
  if (!parsed) return err("Invalid JSON: " + parsed.error().display(), status);
  return AiModelList{true, status, std::nullopt, entries_of(provider, *parsed)};
}

}  // namespace paperloom_lib::commands::ai_models
