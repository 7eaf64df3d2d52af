// tts_play_open, tts_play_synth, tts_play_set_gain, tts_play_end, tts_play_stop:
// read-aloud as a stream of synthesised pieces (app/voice/tts_playback.h).
#include "app/voice/tts_playback.h"

#include "app/commands/args.h"
#include "app/ipc/channel.h"

namespace paperloom_lib::commands::tts_playback {
namespace {

struct TtsPlayOpenArgs {
  std::string session_id;
  std::optional<std::string> device;
};
// The channel arrives beside "args" in the call, not inside it, so this command takes both through
// a record of its own where tts_play_synth uses InArgs.
struct OpenCall {
  TtsPlayOpenArgs args;
  ChannelArg channel;
};
struct TtsPlaySynthArgs {
  std::string session_id;
  std::uint32_t seq = 0;
  std::string text;
  std::string voice;
  std::optional<float> speed;
  std::string model;
};
// field() makes gain required; the 1.0 is only the member's initial value. A member read with
// opt_field, or one that is a std::optional such as speed, may be left out.
struct GainArgs {
  std::string session_id;
  double gain = 1.0;
};
struct IdArgs {
  std::string session_id;
};

}  // namespace
}  // namespace paperloom_lib::commands::tts_playback

namespace tp = paperloom_lib::commands::tts_playback;
PL_ARGS_RECORD(tp::TtsPlayOpenArgs, field("sessionId", &T::session_id), field("device", &T::device));
PL_ARGS_RECORD(tp::OpenCall, field("args", &T::args), field("channel", &T::channel));
PL_ANSWER_RECORD(tp::TtsPlayOpened, field("sampleRate", &T::sample_rate), field("warning", &T::warning));
PL_ARGS_RECORD(tp::TtsPlaySynthArgs, field("sessionId", &T::session_id), field("seq", &T::seq), field("text", &T::text),
               field("voice", &T::voice), field("speed", &T::speed), field("model", &T::model));
PL_ARGS_RECORD(tp::GainArgs, field("sessionId", &T::session_id), field("gain", &T::gain));
PL_ARGS_RECORD(tp::IdArgs, field("sessionId", &T::session_id));

namespace paperloom_lib::commands::tts_playback {
namespace {

Result<TtsPlayOpened> tts_play_open(CommandContext& ctx, const OpenCall& call) {
  // Opened before the session, because both callbacks below capture it. Each holds its own Channel
  // copy and no reference to this frame, so they can still be called after the command has
  // answered.
  Channel channel = Channel::open(ctx, call.channel);
  // The first callback sends a message and leaves the channel open; the second ends it with a last
  // message. Their results are dropped, so the session does not learn from them whether a message
  // arrived.
  auto opened = open_session(
      call.args.session_id, call.args.device, [channel](const Json& m) mutable { (void)channel.send(m); },
      [channel](const Json& m) mutable { (void)channel.end(m); });
  if (!opened) return std::unexpected(Error::msg(opened.error()));
  return std::move(*opened);
}

Result<double> tts_play_synth(CommandContext& ctx, const InArgs<TtsPlaySynthArgs>& call) {
  const TtsPlaySynthArgs& a = call.args;
  // Builds the synthesis arguments by position: text, voice, speed, model. Their order must follow
  // TtsSynthArgs, since three of the four are strings and a swap would still compile. The answer
  // is the number that play_piece returns.
  auto seconds = play_piece(ctx.paths, a.session_id, a.seq, tts::TtsSynthArgs{a.text, a.voice, a.speed, a.model});
  if (!seconds) return std::unexpected(Error::msg(seconds.error()));
  return *seconds;
}

Result<std::nullptr_t> tts_play_set_gain(CommandContext&, const GainArgs& a) {
  // The page's number reaches the player only by way of sanitize_gain.
  player().set_gain(a.session_id, sanitize_gain(a.gain));
  return nullptr;
}

Result<std::nullptr_t> tts_play_end(CommandContext&, const IdArgs& a) {
  player().end(a.session_id);
  return nullptr;
}

Result<std::nullptr_t> tts_play_stop(CommandContext&, const IdArgs& a) {
  player().stop_id(a.session_id);
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> table() {
  // Only opening goes through blocking_command. The array is static because the returned span
  // points into it.
  static const CommandSpec t[] = {
      {"tts_play_end", Mode::Async, command<&tts_play_end>},
      {"tts_play_open", Mode::Async, blocking_command<&tts_play_open>},
      {"tts_play_set_gain", Mode::Async, command<&tts_play_set_gain>},
      {"tts_play_stop", Mode::Async, command<&tts_play_stop>},
      {"tts_play_synth", Mode::Async, command<&tts_play_synth>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::tts_playback
