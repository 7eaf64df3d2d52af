#pragma once

// The devices as a voice session sees them: how each is connected, whether an
// output is headphones, and which input and output a session takes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_lib::voice::devices {

enum class VoiceTransport : std::uint8_t {
  BuiltIn,
  Bluetooth,
  Usb,
  Hdmi,
  DisplayPort,
  Airplay,
  Virtual,
  Aggregate,
  Unknown
};

struct VoiceDeviceInfo {
  std::string name;
  std::string label;
  bool is_default = false;
  VoiceTransport transport = VoiceTransport::Unknown;
  std::optional<bool> headphones;
};

struct VoiceDevices {
  std::vector<VoiceDeviceInfo> inputs;
  std::vector<VoiceDeviceInfo> outputs;
};

VoiceTransport transport_from_name(std::string_view label);
std::optional<bool> headphones_from(VoiceTransport transport, std::string_view label);
std::vector<VoiceDeviceInfo> with_alsa_default(std::vector<VoiceDeviceInfo> list);
std::optional<VoiceDeviceInfo> choose_input(const std::vector<VoiceDeviceInfo>& list, std::string_view requested,
                                            bool prefer_built_in, bool wake);
std::optional<VoiceDeviceInfo> choose_output(const std::vector<VoiceDeviceInfo>& list, std::string_view requested);

std::expected<VoiceDevices, std::string> list();

}  // namespace paperloom_lib::voice::devices
