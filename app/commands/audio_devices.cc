// stt_list_input_devices, tts_list_output_devices, voice_list_devices: the
// machine's audio devices (app/voice/audio_devices.h, app/voice/devices.h).
#include "app/voice/audio_devices.h"

#include "app/commands/args.h"
#include "app/voice/devices.h"
#include "app/voice/types.h"

namespace paperloom_lib::commands::audio_devices {
namespace {

// Shared by both one-direction listings below. The error from list_devices is turned into this
// layer's Error, and an empty vector is still a success, so callers can tell "no devices" from
// "could not ask".
Result<std::vector<AudioDevice>> listing(Direction d) {
  auto r = list_devices(d);
  if (!r) return std::unexpected(Error::msg(r.error()));
  // Moves the vector out of the local result, which is about to be destroyed, so the device
  // strings are not copied.
  return std::move(*r);
}

Result<std::vector<AudioDevice>> stt_list_input_devices(CommandContext&, const NoArgs&) {
  return listing(Direction::Capture);
}
Result<std::vector<AudioDevice>> tts_list_output_devices(CommandContext&, const NoArgs&) {
  return listing(Direction::Playback);
}
// Unlike the other two, this takes no direction and answers with the VoiceDevices record from the
// voice module's own listing.
Result<voice::devices::VoiceDevices> voice_list_devices(CommandContext&, const NoArgs&) {
  auto r = voice::devices::list();
  if (!r) return std::unexpected(Error::msg(r.error()));
  return std::move(*r);
}

}  // namespace
}  // namespace paperloom_lib::commands::audio_devices

// The namespace is closed above and reopened below because the record is declared at global scope,
// with the full type name.
PL_ANSWER_RECORD(paperloom_lib::commands::audio_devices::AudioDevice, field("name", &T::name),
                 field("label", &T::label), field("isDefault", &T::is_default));
namespace paperloom_lib::commands::audio_devices {

std::span<const CommandSpec> table() {
  // Listings ask ALSA, which may wait on a sound server: the blocking pool.
  static const CommandSpec t[] = {
      {"stt_list_input_devices", Mode::Async, blocking_command<&stt_list_input_devices>},
      {"tts_list_output_devices", Mode::Async, blocking_command<&tts_list_output_devices>},
      {"voice_list_devices", Mode::Async, blocking_command<&voice_list_devices>},
  };
  // The span only points at the array, so the array has to be static to outlive this call.
  return t;
}

}  // namespace paperloom_lib::commands::audio_devices
