// stt_transcribe_start/stop, stt_set_muted, stt_push_audio: the one dictation
// session (app/voice/stt_session.h).
#include "app/voice/stt_session.h"

#include "app/commands/args.h"
#include "app/ipc/channel.h"

namespace paperloom_lib::commands::stt {
namespace {

struct StartCall {
  SttStartArgs args;
  ChannelArg channel;
};
struct StopArgs {
  std::string session_id;
};
struct MuteArgs {
  bool muted = false;
};

}  // namespace
}  // namespace paperloom_lib::commands::stt

// `external` may be left out; the other keys are required. The keys are the page's camelCase
// names, so renaming a C++ member does not change what the page must send.
PL_ARGS_RECORD(paperloom_lib::commands::stt::SttStartArgs, field("sessionId", &T::session_id), field("model", &T::model),
               field("language", &T::language), field("device", &T::device), opt_field("external", &T::external),
               field("inputSampleRate", &T::input_sample_rate));
PL_ARGS_RECORD(paperloom_lib::commands::stt::StartCall, field("args", &T::args), field("channel", &T::channel));
PL_ARGS_RECORD(paperloom_lib::commands::stt::StopArgs, field("sessionId", &T::session_id));
PL_ARGS_RECORD(paperloom_lib::commands::stt::MuteArgs, field("muted", &T::muted));

namespace paperloom_lib::commands::stt {
namespace {

Result<std::nullptr_t> stt_transcribe_start(CommandContext& ctx, const StartCall& call) {
  Channel channel = Channel::open(ctx, call.channel);
  // Both callbacks hold their own copy of the channel, since dictation goes on after this command
  // has answered and the local one is gone. The first passes on messages along the way, the second
  // sends the last one and closes the channel. What send and end return is dropped, so a failed
  // delivery is not reported back to the session.
  auto started = start_dictation(
      ctx.paths, call.args, [channel](const Json& m) mutable { (void)channel.send(m); },
      [channel](const Json& m) mutable { (void)channel.end(m); });
  if (!started) return std::unexpected(Error::msg(started.error()));
  return nullptr;
}

// Stopping names a session, whereas muting and pushed audio carry no id and apply to whichever
// dictation is running.
Result<std::nullptr_t> stt_transcribe_stop(CommandContext&, const StopArgs& a) {
  stop_dictation(a.session_id);
  return nullptr;
}

Result<std::nullptr_t> stt_set_muted(CommandContext&, const MuteArgs& a) {
  set_dictation_muted(a.muted);
  return nullptr;
}

// Takes the plain Json and stands in the table without command<>, because its input is a run of
// bytes and not a record with named fields.
Result<Json> stt_push_audio(CommandContext& ctx, const Json& args) {
  std::string_view bytes;
  // The raw request body wins: when there is one, `args` is not looked at. A body that is present
  // but empty goes on as zero bytes and is not an error.
  if (ctx.raw_body) {
    bytes = *ctx.raw_body;
  } else if (args.is_binary()) {
    // A view into the binary value inside `args`, not a copy, so it must not be used once this
    // call has returned.
    bytes = std::string_view(reinterpret_cast<const char*>(args.get_binary().data()), args.get_binary().size());
  } else {
    return std::unexpected(Error::msg("stt_push_audio expects raw audio bytes"));
  }
  push_dictation_audio(bytes);
  return Json(nullptr);
}

}  // namespace
}  // namespace paperloom_lib::commands::stt

namespace paperloom_lib::commands::stt_session {

// Sits in a namespace of its own because commands::stt already has a table() for the warm-up
// command, and a second one there would clash at link time.
std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"stt_push_audio", Mode::Sync, stt::stt_push_audio},
      {"stt_set_muted", Mode::Sync, command<&stt::stt_set_muted>},
      {"stt_transcribe_start", Mode::Async, command<&stt::stt_transcribe_start>},
      {"stt_transcribe_stop", Mode::Sync, command<&stt::stt_transcribe_stop>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::stt_session
