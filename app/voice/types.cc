/*
 * Turns voice events into the tagged JSON objects a session's channel carries, and holds two small
 * conversions used around them. to_json visits the event variant with Writer, whose overloads
 * start from typed() and add the event's own fields, passing measured floats through number().
 * Nothing here keeps state, so the order of calls does not matter.
 */
#include "app/voice/types.h"

#include <algorithm>
#include <cmath>

namespace paperloom_lib::voice::types {

using paperloom_core::json::Json;
namespace json = paperloom_core::json;

std::uint32_t end_silence_ms(VoiceResponsiveness r) {
  switch (r) {
    case VoiceResponsiveness::Quick: return 450;
    case VoiceResponsiveness::Balanced: return 700;
    case VoiceResponsiveness::Patient: return 1100;
  }
  // Reached only when r holds a value outside the three enumerators, for instance after a cast; it
  // then gets the Balanced time.
  return 700;
}

// The negated comparison also sends NaN, zero and negative input to 0, so log10 only sees positive
// numbers. An RMS of 0.1 is -20 dB, which gives (-20 + 60) / 48 = 0.83.
float level_of(float rms) {
  if (!(rms > 0.000001f)) return 0.f;
  const float db = 20.f * std::log10(rms);
  return std::clamp((db + 60.f) / 48.f, 0.f, 1.f);
}

namespace {

// Sets "type" before the caller adds anything, which keeps the tag first in the written object.
Json typed(const char* type) {
  Json j = Json::object();
  j["type"] = type;
  return j;
}
// JSON has no NaN or infinity, so a non-finite measurement is written as null.
Json number(float v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// std::visit needs an overload for every alternative of VoiceEvent, so a new event without one
// here does not compile.
struct Writer {
  Json operator()(const event::Status& e) const { auto j = typed("status"); j["state"] = e.state; return j; }
  Json operator()(const event::Level& e) const {
    auto j = typed("level");
    j["mic"] = number(e.mic);
    j["out"] = number(e.out);
    return j;
  }
  Json operator()(const event::SpeechStart& e) const {
    auto j = typed("speechStart");
    j["duringPlayback"] = e.during_playback;
    return j;
  }
  Json operator()(const event::SpeechEnd&) const { return typed("speechEnd"); }
  Json operator()(const event::Partial& e) const { auto j = typed("partial"); j["text"] = e.text; return j; }
  Json operator()(const event::Utterance& e) const {
    auto j = typed("utterance");
    j["text"] = e.text;
    j["durationMs"] = e.duration_ms;
    j["noSpeech"] = number(e.no_speech);
    return j;
  }
  Json operator()(const event::Duck& e) const { auto j = typed("duck"); j["on"] = e.on; return j; }
  Json operator()(const event::BargeIn&) const { return typed("bargeIn"); }
  Json operator()(const event::SegmentStart& e) const { auto j = typed("segmentStart"); j["id"] = e.id; return j; }
  Json operator()(const event::SegmentEnd& e) const { auto j = typed("segmentEnd"); j["id"] = e.id; return j; }
  Json operator()(const event::SpeechDrained&) const { return typed("speechDrained"); }
  Json operator()(const event::Wake& e) const {
    auto j = typed("wake");
    j["transcript"] = e.transcript;
    j["rest"] = e.rest;
    return j;
  }
  // An absent output device is still written, as null, so the key is present in each devices
  // message.
  Json operator()(const event::Devices& e) const {
    auto j = typed("devices");
    j["input"] = json::write(e.input);
    j["output"] = json::write(e.output);
    j["echoMode"] = e.echo_mode;
    return j;
  }
  Json operator()(const event::Error& e) const {
    auto j = typed("error");
    j["message"] = e.message;
    j["fatal"] = e.fatal;
    return j;
  }
  Json operator()(const event::Stopped& e) const { auto j = typed("stopped"); j["reason"] = e.reason; return j; }
};

}  // namespace

Json to_json(const VoiceEvent& e) { return std::visit(Writer{}, e); }

}  // namespace paperloom_lib::voice::types
