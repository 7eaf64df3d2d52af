/*
 * Turns the machine's audio device listing into the records a voice session picks from, and does
 * the picking. list() reads the capture devices, then the playback ones, guesses each transport
 * from the label, and puts a default entry in front where none is marked. choose_input and
 * choose_output touch no device: they work on such a list and return a copy of one entry, or
 * nothing only when the list is empty.
 */
#include "app/voice/devices.h"

#include <algorithm>
#include <initializer_list>

#include "app/voice/audio_devices.h"
#include "core/text/unicode.h"

namespace paperloom_lib::voice::devices {
namespace {

bool contains_any(const std::string& s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != std::string::npos; });
}

}  // namespace

VoiceTransport transport_from_name(std::string_view label) {
  // Lowered first, so every word in the tables below must be written in lower case.
  const std::string l = paperloom_core::text::unicode::to_lower(label);
  // The order of these tests decides labels that match several. Virtual comes first: "Monitor of
  // Built-in Audio" would otherwise count as BuiltIn.
  if (contains_any(l, {"teams audio", "zoomaudio", "zoom audio", "blackhole", "soundflower", "loopback", "virtual",
                       "vb-audio", "cable input", "cable output", "voicemeeter", "krisp", "obs ", "nvidia broadcast",
                       "aggregate", "multi-output", "monitor of"}))
    return VoiceTransport::Virtual;
  // Ahead of the USB test, so that "USB Bluetooth adapter" is Bluetooth.
  if (contains_any(l, {"airpods", "bluetooth", "buds", "beats", "hands-free", "bt "})) return VoiceTransport::Bluetooth;
  if (contains_any(l, {"usb"})) return VoiceTransport::Usb;
  if (contains_any(l, {"hdmi"})) return VoiceTransport::Hdmi;
  if (contains_any(l, {"displayport"})) return VoiceTransport::DisplayPort;
  if (contains_any(l, {"airplay"})) return VoiceTransport::Airplay;
  if (contains_any(l, {"macbook", "built-in", "internal", "imac", "mac mini", "mac studio"}))
    return VoiceTransport::BuiltIn;
  return VoiceTransport::Unknown;
}

// Words in the label outrank the transport, and speaker words outrank headphone words: "JBL
// Headphone" is false through "jbl", while "Internal Headphones" is true although BuiltIn alone
// would give false. Nullopt means that neither tells.
std::optional<bool> headphones_from(VoiceTransport transport, std::string_view label) {
  const std::string l = paperloom_core::text::unicode::to_lower(label);
  if (contains_any(l, {"speaker", "soundlink", "boom", "jbl", "sonos", "homepod", "echo", "soundbar", "tv"})) return false;
  if (contains_any(l, {"headphone", "headset", "earbud", "earphone", "airpods", "buds", "beats", "wh-", "wf-",
                       "quietcomfort", "qc", "momentum", "jabra", "shokz", "aftershokz", "pixel buds"}))
    return true;
  switch (transport) {
    case VoiceTransport::BuiltIn:
    case VoiceTransport::Hdmi:
    case VoiceTransport::DisplayPort:
    case VoiceTransport::Airplay: return false;
    default: return std::nullopt;
  }
}

std::vector<VoiceDeviceInfo> with_alsa_default(std::vector<VoiceDeviceInfo> list) {
  // An empty list stays empty, so that "no device" still reaches the caller as such.
  if (list.empty()) return list;
  if (std::none_of(list.begin(), list.end(), [](const VoiceDeviceInfo& d) { return d.is_default; }))
    list.insert(list.begin(), VoiceDeviceInfo{"default", "Default device", true, VoiceTransport::Unknown, std::nullopt});
  return list;
}

std::optional<VoiceDeviceInfo> choose_input(const std::vector<VoiceDeviceInfo>& list, std::string_view requested,
                                            bool prefer_built_in, bool wake) {
  const auto wanted = paperloom_core::text::unicode::trim(requested);
  // A wake session ignores the requested name. A name that isn't listed is no error: the choice
  // goes on as if none had been given.
  if (!wake && !wanted.empty()) {
    for (const auto& d : list)
      if (d.name == wanted) return d;
  }
  // The pointers point into `list`, which stays unchanged for the whole call; null means no match.
  auto first = [&](auto pred) -> const VoiceDeviceInfo* {
    auto it = std::find_if(list.begin(), list.end(), pred);
    return it == list.end() ? nullptr : &*it;
  };
  const auto* built_in = first([](const VoiceDeviceInfo& d) { return d.transport == VoiceTransport::BuiltIn; });
  const auto* not_virtual = first([](const VoiceDeviceInfo& d) { return d.transport != VoiceTransport::Virtual; });
  if (wake && built_in) return *built_in;
  if (const auto* def = first([](const VoiceDeviceInfo& d) { return d.is_default; })) {
    // A Bluetooth default gives way to the built-in microphone only if the caller prefers that or
    // in wake mode, and only if there is one.
    if (def->transport == VoiceTransport::Bluetooth) return ((prefer_built_in || wake) && built_in) ? *built_in : *def;
    if (def->transport == VoiceTransport::Virtual) {
      if (built_in) return *built_in;
      if (not_virtual) return *not_virtual;
      return *def;
    }
    return *def;
  }
  // Reached only when no entry is marked as default; a virtual device is the last resort.
  if (built_in) return *built_in;
  if (not_virtual) return *not_virtual;
  if (!list.empty()) return list.front();
  return std::nullopt;
}

// Unlike choose_input, this takes a default whatever its transport, virtual ones included.
std::optional<VoiceDeviceInfo> choose_output(const std::vector<VoiceDeviceInfo>& list, std::string_view requested) {
  const auto wanted = paperloom_core::text::unicode::trim(requested);
  if (!wanted.empty()) {
    for (const auto& d : list)
      if (d.name == wanted) return d;
  }
  for (const auto& d : list)
    if (d.is_default) return d;
  for (const auto& d : list)
    if (d.transport != VoiceTransport::Virtual) return d;
  if (!list.empty()) return list.front();
  return std::nullopt;
}

std::expected<VoiceDevices, std::string> list() {
  namespace ad = paperloom_lib::commands::audio_devices;
  auto inputs = ad::list_devices(ad::Direction::Capture);
  // A failure in either direction fails the whole listing; no half-filled result is returned.
  if (!inputs) return std::unexpected(inputs.error());
  auto outputs = ad::list_devices(ad::Direction::Playback);
  if (!outputs) return std::unexpected(outputs.error());
  VoiceDevices out;
  for (auto& d : *inputs)
    out.inputs.push_back(VoiceDeviceInfo{d.name, d.label, d.is_default, transport_from_name(d.label), std::nullopt});
  for (auto& d : *outputs) {
    const auto t = transport_from_name(d.label);
    out.outputs.push_back(VoiceDeviceInfo{d.name, d.label, d.is_default, t, headphones_from(t, d.label)});
  }
  out.inputs = with_alsa_default(std::move(out.inputs));
  out.outputs = with_alsa_default(std::move(out.outputs));
  return out;
}

}  // namespace paperloom_lib::voice::devices
