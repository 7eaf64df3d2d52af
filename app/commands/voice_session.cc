// voice_start, voice_stop, voice_end_speech, voice_set_listening, voice_speak,
// voice_stop_speech, voice_set_vocabulary, voice_cue: the assistant's voice
// sessions. Commands that name a session never fail for an unknown id: the
// session may have ended a moment ago.
#include "app/commands/args.h"
#include "app/ipc/channel.h"
#include "app/voice/commands.h"

namespace paperloom_lib::commands::voice_session {

// The settings and the event channel arrive as two separate arguments, "args" and "channel".
struct StartCall {
  voice::types::VoiceStartArgs args;
  ChannelArg channel;
};
// Shared by the commands that need nothing but a session: voice_stop, voice_end_speech and
// voice_stop_speech.
struct SessionArgs {
  std::string session_id;
};
struct ListeningArgs {
  std::string session_id;
  // The default is just the C++ starting value: a call without "on" is refused when its arguments
  // are read.
  bool on = false;
};
struct SpeakArgs {
  std::string session_id;
  std::vector<voice::types::VoiceSegment> segments;
};
struct VocabularyArgs {
  std::string session_id;
  std::string text;
};
struct CueArgs {
  std::string session_id;
  voice::cues::VoiceCue cue = voice::cues::VoiceCue::Listening;
};

}  // namespace paperloom_lib::commands::voice_session

PL_ARGS_RECORD(paperloom_lib::commands::voice_session::StartCall, field("args", &T::args),
               field("channel", &T::channel));
PL_ARGS_RECORD(paperloom_lib::commands::voice_session::SessionArgs, field("sessionId", &T::session_id));
PL_ARGS_RECORD(paperloom_lib::commands::voice_session::ListeningArgs, field("sessionId", &T::session_id),
               field("on", &T::on));
PL_ARGS_RECORD(paperloom_lib::commands::voice_session::SpeakArgs, field("sessionId", &T::session_id),
               field("segments", &T::segments));
PL_ARGS_RECORD(paperloom_lib::commands::voice_session::VocabularyArgs, field("sessionId", &T::session_id),
               field("text", &T::text));
PL_ARGS_RECORD(paperloom_lib::commands::voice_session::CueArgs, field("sessionId", &T::session_id),
               field("cue", &T::cue));

namespace paperloom_lib::commands::voice_session {
namespace {

namespace vc = voice::commands;
namespace types = voice::types;

// Opens the channel, then hands start_session two callbacks: one builds the setup once the session
// id is known, the other forwards events to the page. The answer describes the session; what
// happens to it later arrives on the channel.
Result<types::VoiceSessionInfo> voice_start(CommandContext& ctx, const StartCall& call) {
  Channel channel = Channel::open(ctx, call.channel);
  const AppPaths paths = ctx.paths;
  const types::VoiceStartArgs args = call.args;
  // The setup callback captures paths and args by reference, so it must not be called after this
  // function returns. The event callback keeps its own copy of the channel because events go on
  // arriving after the start has answered. A failed send is ignored.
  auto info = vc::start_session(
      ctx.webview_label, args.mode,
      [&](const std::string& id) { return vc::build_setup(paths, args, id); },
      [channel](const types::VoiceEvent& e) mutable { (void)channel.send(types::to_json(e)); });
  if (!info) return std::unexpected(Error::msg(info.error()));
  return std::move(*info);
}

// Looks the session up by id and runs f on it if it is there; either way the answer is null. f is
// called before this returns, which is why the callers' lambdas may capture their arguments by
// reference.
template <class F>
std::nullptr_t with_session(const std::string& id, F f) {
  if (auto s = vc::engine().get(id)) f(*s);
  return nullptr;
}

// Sends a request and does not wait for the end. The word in the message is the reason the page
// later reads in the "stopped" event.
Result<std::nullptr_t> voice_stop(CommandContext&, const SessionArgs& a) {
  return with_session(a.session_id, [](auto& s) { s.send(voice::session::StopMsg{"stopped"}); });
}
Result<std::nullptr_t> voice_end_speech(CommandContext&, const SessionArgs& a) {
  return with_session(a.session_id, [](auto& s) { s.end_speech(); });
}
// Passes the wanted state itself, not a toggle, so repeating a call asks for the same state again.
Result<std::nullptr_t> voice_set_listening(CommandContext&, const ListeningArgs& a) {
  return with_session(a.session_id, [&](auto& s) { s.send(voice::session::ListeningMsg{a.on}); });
}
// Hands over all segments of the call together, in the order the page gave them.
Result<std::nullptr_t> voice_speak(CommandContext&, const SpeakArgs& a) {
  return with_session(a.session_id, [&](auto& s) { s.speak(a.segments); });
}
Result<std::nullptr_t> voice_stop_speech(CommandContext&, const SessionArgs& a) {
  return with_session(a.session_id, [](auto& s) { s.stop_speech(); });
}
Result<std::nullptr_t> voice_set_vocabulary(CommandContext&, const VocabularyArgs& a) {
  return with_session(a.session_id, [&](auto& s) { s.set_vocabulary(a.text); });
}
// An unknown cue name never gets here: reading the arguments already refuses it.
Result<std::nullptr_t> voice_cue(CommandContext&, const CueArgs& a) {
  return with_session(a.session_id, [&](auto& s) { s.send(voice::session::CueMsg{a.cue}); });
}

}  // namespace

// As with the other command tables, the array is static because the returned span refers to it.
std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"voice_cue", Mode::Async, command<&voice_cue>},
      {"voice_end_speech", Mode::Async, command<&voice_end_speech>},
      {"voice_set_listening", Mode::Async, command<&voice_set_listening>},
      {"voice_set_vocabulary", Mode::Async, command<&voice_set_vocabulary>},
      {"voice_speak", Mode::Async, command<&voice_speak>},
      // The start waits for a replaced session to let go of the microphone and
      // for the streams to open: on the blocking pool, not a runtime worker.
      {"voice_start", Mode::Async, blocking_command<&voice_start>},
      {"voice_stop", Mode::Async, command<&voice_stop>},
      {"voice_stop_speech", Mode::Async, command<&voice_stop_speech>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::voice_session
