// A chat service's event stream, as the OpenAI-compatible and the Anthropic
// providers read it: the first byte picks the provider (low bit) and the size of
// the pieces the body arrives in; every event is written as the page gets it.
#include "app/assistant/chat/chat_http.h"
#include "app/assistant/chat/events.h"
#include "app/assistant/chat/providers.h"
#include "app/ipc/channel.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace chat = paperloom_lib::commands::ai_chat;
  if (size == 0) return 0;
  const bool anthropic = data[0] & 1;
  const std::size_t piece = 1 + (data[0] >> 1) * 7;
  paperloom_lib::commands::CommandContext ctx;  // no shell: what is sent to the page goes nowhere
  paperloom_lib::Channel channel = paperloom_lib::Channel::open(ctx, paperloom_lib::ChannelArg{1});
  chat::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  chat::ChatStartArgs args;
  const chat::TurnIo io{channel, args, cancel, ctx};
  chat::OpenAiStreamState openai;
  chat::AnthropicStreamState claude;
  chat::SseReader reader(io, [&](std::string_view event) {
    auto step = anthropic ? chat::parse_anthropic_sse_event(claude, event) : chat::parse_openai_sse_event(openai, event);
    if (step) {
      for (const auto& e : step->events) (void)chat::event_json(e).dump();
    } else {
      (void)chat::event_json(chat::ChatEvent::Error{step.error().message, step.error().status, step.error().body}).dump();
    }
    return step;
  });
  auto body = paperloom_fuzz::bytes(data + 1, size - 1);
  while (!body.empty()) {
    if (reader.feed(body.substr(0, piece))) return 0;
    body.remove_prefix(std::min(piece, body.size()));
  }
  (void)reader.finish();
  return 0;
}
