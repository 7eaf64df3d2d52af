// A chat service's answer of JSON lines (Ollama's stream) and the lines of the
// command-line assistants' output: the first byte sets the size of the pieces
// the body arrives in; every event is written as the page gets it.
#include "app/assistant/chat/chat_http.h"
#include "app/assistant/chat/cli_providers.h"
#include "app/assistant/chat/events.h"
#include "app/assistant/chat/providers.h"
#include "core/json/bounded.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace chat = paperloom_lib::commands::ai_chat;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] * 7;
  chat::LineReader reader([](std::string_view line) -> std::optional<chat::ChatOutcome> {
    auto step = chat::parse_ollama_line(line);
    if (!step) return chat::ChatOutcome(std::unexpected(std::move(step.error())));
    for (const auto& e : step->events) (void)chat::event_json(e).dump();
    (void)chat::codex_clean_error(line);
    auto value = paperloom_core::json::parse_outside<chat::Json>(line);
    if (value) (void)chat::openclaw_reply_text(*value);
    if (step->done) return chat::ChatOutcome();
    return std::nullopt;
  });
  auto body = paperloom_fuzz::bytes(data + 1, size - 1);
  while (!body.empty()) {
    if (reader.feed(body.substr(0, piece))) return 0;
    body.remove_prefix(std::min(piece, body.size()));
  }
  (void)reader.finish();
  return 0;
}
