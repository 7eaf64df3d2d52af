// tts_system_open, tts_system_speak, tts_system_stop: the bridge to the
// operating system's own voice, which only the Android build has. Here the two
// that would speak always fail, so the front end offers the Kokoro voice instead.
#include "app/commands/args.h"
#include "app/ipc/channel.h"

namespace paperloom_lib::commands::tts_system {

struct SystemVoiceSpeakArgs {
  std::string id;
  std::string text;
  bool flush = false;
  std::optional<float> rate;
};
struct OpenArgs {
  ChannelArg channel;
};

}  // namespace paperloom_lib::commands::tts_system

PL_ARGS_RECORD(paperloom_lib::commands::tts_system::SystemVoiceSpeakArgs, field("id", &T::id), field("text", &T::text),
               opt_field("flush", &T::flush), field("rate", &T::rate));
PL_ARGS_RECORD(paperloom_lib::commands::tts_system::OpenArgs, field("channel", &T::channel));

namespace paperloom_lib::commands::tts_system {
namespace {

constexpr const char* kAndroidOnly = "The system voice bridge is Android-only.";

Result<std::nullptr_t> tts_system_open(CommandContext&, const OpenArgs&) {
  return std::unexpected(Error::msg(kAndroidOnly));
}

Result<std::nullptr_t> tts_system_speak(CommandContext&, const InArgs<SystemVoiceSpeakArgs>&) {
  return std::unexpected(Error::msg(kAndroidOnly));
}

Result<std::nullptr_t> tts_system_stop(CommandContext&, const NoArgs&) { return nullptr; }

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"tts_system_open", Mode::Async, command<&tts_system_open>},
      {"tts_system_speak", Mode::Async, command<&tts_system_speak>},
      {"tts_system_stop", Mode::Async, command<&tts_system_stop>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::tts_system
