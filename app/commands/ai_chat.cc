// The assistant's chat turns: `ai_chat_start` runs one turn and streams its
// events on the caller's channel; `ai_chat_cancel` asks a running turn to stop.
#include "app/assistant/chat/turn.h"
#include "app/commands/args.h"
#include "app/ipc/channel.h"

namespace paperloom_lib::commands::ai_chat {
namespace {

struct ChatStartCall {
  ChatRequestIn args;
  ChannelArg channel;
};

struct ChatCancelArgs {
  std::string stream_id;
};

}  // namespace
}  // namespace paperloom_lib::commands::ai_chat

PL_ARGS_RECORD(paperloom_lib::commands::ai_chat::ChatStartCall, field("args", &T::args),
               field("channel", &T::channel));
PL_ARGS_RECORD(paperloom_lib::commands::ai_chat::ChatCancelArgs, field("streamId", &T::stream_id));

namespace paperloom_lib::commands::ai_chat {
namespace {

// A turn's failure never fails the call: it reaches the page as the final event.
Result<std::nullptr_t> ai_chat_start(CommandContext& ctx, const ChatStartCall& call) {
  Channel channel = Channel::open(ctx, call.channel);
  run_turn(ctx, call.args.value, channel);
  return nullptr;
}

Result<std::nullptr_t> ai_chat_cancel(CommandContext&, const ChatCancelArgs& a) {
  stream_cancels().cancel(a.stream_id);
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      // The turn waits on its service or child for as long as the answer takes.
      {"ai_chat_start", Mode::Async, blocking_command<&ai_chat_start>},
      {"ai_chat_cancel", Mode::Sync, command<&ai_chat_cancel>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::ai_chat
