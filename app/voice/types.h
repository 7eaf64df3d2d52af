/*
 * Defines the data that crosses the boundary of a voice session, and ties each C++ name to its
 * JSON spelling. Start arguments and segments come in through the record reader, while events go
 * out as a VoiceEvent passed to a VoiceEventSink and shaped by to_json. The Variants
 * specializations map enum values to strings, and the PL_JSON_RECORD lines map struct members to
 * keys. Events have no record line, because their JSON is written by hand in to_json. A change to
 * a member or enumerator therefore has to be matched in its mapping.
 */
#pragma once

// The records of voice sessions: the arguments of a session's start, its
// description, the messages on its channel and the pieces of speech it is given,
// with their JSON readers and writers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/voice/devices.h"
#include "app/voice/mixer.h"
#include "core/json/record.h"

namespace paperloom_lib::voice::types {

using devices::VoiceDeviceInfo;
using devices::VoiceTransport;
using cues::VoiceCue;

// The JSON spelling of these values comes from the Variants tables further down, not from the
// enumerator names. A string that is not in the table is refused on reading.
enum class VoiceSessionMode : std::uint8_t { Conversation, Wake, Meter };
enum class VoiceEchoMode : std::uint8_t { Auto, Headphones, Speakers };
// Sent by name in the start arguments and turned into milliseconds by end_silence_ms, so the times
// can change without touching the JSON.
enum class VoiceResponsiveness : std::uint8_t { Quick, Balanced, Patient };

// The end-of-speech silence a responsiveness stands for.
std::uint32_t end_silence_ms(VoiceResponsiveness r);

// The initializers serve code that builds the struct directly. They do not stand in for missing
// JSON keys: a record without "cues" is refused, although the member has a default. Only the
// std::optional members may be left out, and unknown keys are ignored.
struct VoiceStartArgs {
  VoiceSessionMode mode = VoiceSessionMode::Conversation;
  // An empty string is accepted here, but a JSON null is refused because the member is not
  // optional.
  std::string input_device;
  std::string output_device;
  bool prefer_built_in_mic = false;
  VoiceEchoMode echo_mode = VoiceEchoMode::Auto;
  // Balanced corresponds to 700 ms in end_silence_ms.
  VoiceResponsiveness responsiveness = VoiceResponsiveness::Balanced;
  bool barge_in = false;
  std::string stt_model;
  std::string language;
  // Optional, so a start request that has no use for a wake phrase can omit the key; the same
  // holds for wake_phrases and vocabulary.
  std::optional<std::string> wake_model;
  std::optional<std::vector<std::string>> wake_phrases;
  std::string voice;
  float speed = 1.f;
  std::string tts_model;
  std::optional<std::string> vocabulary;
  bool cues = false;
};

// The input device is a plain member while the output is optional, so a session can be described
// without an output but not without an input.
struct VoiceSessionInfo {
  std::string session_id;
  VoiceDeviceInfo input;
  std::optional<VoiceDeviceInfo> output;
  // A string here and in event::Devices, unlike the VoiceEchoMode of the start arguments, so it is
  // not limited to that enum's spellings.
  std::string echo_mode;
  bool aec = false;
  std::string vad;
  std::string tts;
};

// Can be read from an object or from a two-element array. The array form goes by position, id
// first and then text, so the order in the record line below matters.
struct VoiceSegment {
  std::string id;
  std::string text;
};

namespace event {
// The event structs are aggregates that callers fill by position, as in Utterance{"open my notes",
// 1200, 0.25f}. Reordering members of the same or convertible types would silently swap values.
struct Status { std::string state; };
// Either value may be non-finite; to_json then writes null for that one and keeps the other.
struct Level { float mic = 0.f, out = 0.f; };
struct SpeechStart { bool during_playback = false; };
struct SpeechEnd {};
struct Partial { std::string text; };
// duration_ms is in milliseconds and appears as "durationMs"; a no_speech that is not finite
// becomes null.
struct Utterance { std::string text; std::uint32_t duration_ms = 0; float no_speech = 0.f; };
struct Duck { bool on = false; };
struct BargeIn {};
struct SegmentStart { std::string id; };
struct SegmentEnd { std::string id; };
struct SpeechDrained {};
struct Wake { std::string transcript, rest; };
// Carries complete device descriptions, so a receiver needs no earlier message to interpret it.
struct Devices { VoiceDeviceInfo input; std::optional<VoiceDeviceInfo> output; std::string echo_mode; };
struct Error { std::string message; bool fatal = false; };
struct Stopped { std::string reason; };
}  // namespace event

using VoiceEvent = std::variant<event::Status, event::Level, event::SpeechStart, event::SpeechEnd, event::Partial,
                                event::Utterance, event::Duck, event::BargeIn, event::SegmentStart, event::SegmentEnd,
                                event::SpeechDrained, event::Wake, event::Devices, event::Error, event::Stopped>;

// How every thread of one session reports: writes the event onto the session's
// channel (a failed send is ignored).
using VoiceEventSink = std::function<void(const VoiceEvent&)>;

// The message as the channel carries it: {"type": ..., fields...}.
paperloom_core::json::Json to_json(const VoiceEvent& e);

// A level for the front end: the RMS in dBFS mapped from -60 (0.0) to -12 (1.0).
float level_of(float rms);

}  // namespace paperloom_lib::voice::types

namespace paperloom_core::json {
// The key type is the enum itself, so the reader and writer find the table by the member's type.
// The specialization must be visible before a record holding that enum is read or written.
template <>
struct Variants<paperloom_lib::voice::devices::VoiceTransport> {
  using V = paperloom_lib::voice::devices::VoiceTransport;
  static constexpr std::string_view name = "VoiceTransport";
  // The array size must equal the number of entries. Too many fail to compile, but too few leave
  // trailing pairs with an empty name and the enum value zero.
  static constexpr std::array<std::pair<std::string_view, V>, 9> values = {{{"builtIn", V::BuiltIn},
                                                                             {"bluetooth", V::Bluetooth},
                                                                             {"usb", V::Usb},
                                                                             {"hdmi", V::Hdmi},
                                                                             {"displayPort", V::DisplayPort},
                                                                             {"airplay", V::Airplay},
                                                                             {"virtual", V::Virtual},
                                                                             {"aggregate", V::Aggregate},
                                                                             {"unknown", V::Unknown}}};
};
template <>
struct Variants<paperloom_lib::voice::types::VoiceSessionMode> {
  using V = paperloom_lib::voice::types::VoiceSessionMode;
  static constexpr std::string_view name = "VoiceSessionMode";
  // These strings are part of the message format: changing one makes requests that use the old
  // spelling fail with an unknown variant error.
  static constexpr std::array<std::pair<std::string_view, V>, 3> values = {
      {{"conversation", V::Conversation}, {"wake", V::Wake}, {"meter", V::Meter}}};
};
template <>
struct Variants<paperloom_lib::voice::types::VoiceEchoMode> {
  using V = paperloom_lib::voice::types::VoiceEchoMode;
  static constexpr std::string_view name = "VoiceEchoMode";
  static constexpr std::array<std::pair<std::string_view, V>, 3> values = {
      {{"auto", V::Auto}, {"headphones", V::Headphones}, {"speakers", V::Speakers}}};
};
template <>
struct Variants<paperloom_lib::voice::types::VoiceResponsiveness> {
  using V = paperloom_lib::voice::types::VoiceResponsiveness;
  static constexpr std::string_view name = "VoiceResponsiveness";
  static constexpr std::array<std::pair<std::string_view, V>, 3> values = {
      {{"quick", V::Quick}, {"balanced", V::Balanced}, {"patient", V::Patient}}};
};
// A cue can be read on its own from a bare string, so "wake" yields VoiceCue::Wake.
template <>
struct Variants<paperloom_lib::voice::cues::VoiceCue> {
  using V = paperloom_lib::voice::cues::VoiceCue;
  static constexpr std::string_view name = "VoiceCue";
  static constexpr std::array<std::pair<std::string_view, V>, 5> values = {
      {{"listening", V::Listening}, {"thinking", V::Thinking}, {"done", V::Done}, {"error", V::Error}, {"wake", V::Wake}}};
};
}  // namespace paperloom_core::json

// Fields are written in the order listed here. An empty optional such as headphones is written as
// null and not dropped.
PL_JSON_RECORD(paperloom_lib::voice::devices::VoiceDeviceInfo, field("name", &T::name), field("label", &T::label),
               field("isDefault", &T::is_default), field("transport", &T::transport),
               field("headphones", &T::headphones));
PL_JSON_RECORD(paperloom_lib::voice::devices::VoiceDevices, field("inputs", &T::inputs), field("outputs", &T::outputs));
// Keys are camelCase while members are snake_case, so each pair is spelled out. A member left off
// this list would keep its initializer whatever the JSON said.
PL_JSON_RECORD(paperloom_lib::voice::types::VoiceStartArgs, field("mode", &T::mode),
               field("inputDevice", &T::input_device), field("outputDevice", &T::output_device),
               field("preferBuiltInMic", &T::prefer_built_in_mic), field("echoMode", &T::echo_mode),
               field("responsiveness", &T::responsiveness), field("bargeIn", &T::barge_in),
               field("sttModel", &T::stt_model), field("language", &T::language), field("wakeModel", &T::wake_model),
               field("wakePhrases", &T::wake_phrases), field("voice", &T::voice), field("speed", &T::speed),
               field("ttsModel", &T::tts_model), field("vocabulary", &T::vocabulary), field("cues", &T::cues));
// Nests VoiceDeviceInfo for input and output, and so relies on that type's record above.
PL_JSON_RECORD(paperloom_lib::voice::types::VoiceSessionInfo, field("sessionId", &T::session_id),
               field("input", &T::input), field("output", &T::output), field("echoMode", &T::echo_mode),
               field("aec", &T::aec), field("vad", &T::vad), field("tts", &T::tts));
PL_JSON_RECORD(paperloom_lib::voice::types::VoiceSegment, field("id", &T::id), field("text", &T::text));
