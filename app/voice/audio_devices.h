// Namespace paperloom_lib::commands::audio_devices, the path its callers name; it lives in app/voice/.
#pragma once

// The machine's ALSA PCM devices of one direction, as the front end lists them,
// and the lookup of a chosen name. Shared by voice sessions, dictation and
// read-aloud playback.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/voice/audio_io.h"

namespace paperloom_lib::commands::audio_devices {

using Direction = voice::audio_io::Direction;

struct AudioDevice {
  std::string name;
  std::string label;
  bool is_default = false;
};

// One of ALSA's device name hints.
struct Hint {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> ioid;
};

// The listing's rules over a list of hints (pure, for tests).
std::vector<AudioDevice> from_hints(const std::vector<Hint>& hints, Direction d);

std::expected<std::vector<AudioDevice>, std::string> list_devices(Direction d);

// The device of the exact trimmed name among those ALSA hints, or nothing; a
// blank name gives nothing without asking ALSA.
std::optional<std::string> find_device(std::optional<std::string_view> name, Direction d);

}  // namespace paperloom_lib::commands::audio_devices
