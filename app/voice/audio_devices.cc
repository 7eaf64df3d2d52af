// Namespace paperloom_lib::commands::audio_devices, the path its callers name; it lives in app/voice/.
#include "app/voice/audio_devices.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/voice/alsa.h"
#include "app/voice/types.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::audio_devices {
namespace {

// Gives the first line that is not blank, trimmed, or an empty string when there is none. For
// "\r\n Built-in Audio \nAnalog" the first line is empty once its carriage return is gone, so the
// result is "Built-in Audio".
std::string first_line(const std::optional<std::string>& description) {
  if (!description) return {};
  std::string_view rest = *description;
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto trimmed = paperloom_core::text::unicode::trim(line);
    if (!trimmed.empty()) return std::string(trimmed);
    if (nl == std::string_view::npos) return {};
    rest.remove_prefix(nl + 1);
  }
}

// Keeps the list short: a hinted name such as "front:CARD=PCH" matches none of these and is left
// out.
bool listed_name(std::string_view n) {
  return n == "pulse" || n == "pipewire" || n.starts_with("sysdefault:") || n.starts_with("default:") ||
         n.starts_with("hdmi:");
}

// ALSA's words for a failed call, in the form the front end shows.
std::string alsa_failure(const char* function, int err) {
  // Either sign is accepted, so -19 and 19 both end in "(19)".
  const int code = err < 0 ? -err : err;
  const char* text = code >= 1 && code <= 115 ? std::strerror(code) : "Unknown errno";
  return "ALSA function '" + std::string(function) + "' failed with error '" + text + " (" + std::to_string(code) +
         ")'";
}

}  // namespace

// Keeps the order of the hints. A hint without an IOID serves both directions, and of several
// hints with one name the first wins.
std::vector<AudioDevice> from_hints(const std::vector<Hint>& hints, Direction d) {
  const char* wanted = d == Direction::Capture ? "Input" : "Output";
  std::vector<AudioDevice> out;
  for (const auto& h : hints) {
    if (!h.name) continue;
    if (h.ioid && *h.ioid != wanted) continue;
    if (!listed_name(*h.name)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const AudioDevice& a) { return a.name == *h.name; })) continue;
    std::string label = first_line(h.description);
    if (label.empty()) label = *h.name;
    // Two devices may share a description, so the later one gets its name appended, as in "HDA
    // Intel (hdmi:CARD=PCH)".
    if (std::any_of(out.begin(), out.end(), [&](const AudioDevice& a) { return a.label == label; }))
      label += " (" + *h.name + ")";
    out.push_back(AudioDevice{*h.name, std::move(label), false});
  }
  return out;
}

std::expected<std::vector<AudioDevice>, std::string> list_devices(Direction d) {
  voice::audio_io::QuietAlsa quiet;
  void** raw = nullptr;
  if (int err = snd_device_name_hint(-1, "pcm", &raw); err < 0)
    return std::unexpected("Couldn't list audio devices: " + alsa_failure("snd_device_name_hint", err));
  std::vector<Hint> hints;
  // ALSA returns a malloc'ed string or null. The text is copied and the original freed here, so
  // the caller owns nothing from ALSA.
  auto get = [](void* hint, const char* id) -> std::optional<std::string> {
    char* v = snd_device_name_get_hint(hint, id);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    std::free(v);
    return s;
  };
  for (void** h = raw; *h != nullptr; ++h) hints.push_back(Hint{get(*h, "NAME"), get(*h, "DESC"), get(*h, "IOID")});
  // The hints hold copies by now, so the list can go before the rules run.
  snd_device_name_free_hint(raw);
  return from_hints(hints, d);
}

std::optional<std::string> find_device(std::optional<std::string_view> name, Direction d) {
  if (!name) return std::nullopt;
  const auto wanted = paperloom_core::text::unicode::trim(*name);
  if (wanted.empty()) return std::nullopt;
  voice::audio_io::QuietAlsa quiet;
  // Compares with the unfiltered hints, so a name that listed_name() would leave out is still
  // found.
  for (const auto& n : voice::audio_io::hinted_pcm_names(d))
    if (n == wanted) return n;
  return std::nullopt;
}

}  // namespace paperloom_lib::commands::audio_devices
