/*
 * Pins the JSON contract of the voice records: which start arguments are accepted, how segments
 * may be written, and the exact text of outgoing events. Reading tests go through json::read and
 * compare members or error messages, while event tests compare compact dumps byte for byte, so key
 * order counts. The level mapping is checked at its limits too.
 */
#include "app/voice/types.h"

#include <gtest/gtest.h>

#include "core/json/output.h"
#include "core/json/read.h"

namespace paperloom_lib::voice::types {
namespace {

namespace json = paperloom_core::json;
using json::Json;

// Leaves out wakeModel, wakePhrases and vocabulary to show that optional keys may be absent, and
// adds "someday" to show that unknown keys pass. The speed is written as the integer 1 and must
// still read as a float.
Json meter_args() {
  return Json::parse(R"({"mode":"meter","inputDevice":"","outputDevice":"pulse","preferBuiltInMic":false,
    "echoMode":"auto","responsiveness":"quick","bargeIn":true,"sttModel":"ggml-small.en.bin","language":"en",
    "voice":"af_heart","speed":1,"ttsModel":"","cues":true,"someday":"ignored"})");
}

TEST(VoiceStartArgs, ReadsTheRecordAndRefusesWhatIsMissingOrWrong) {
  auto args = json::read<VoiceStartArgs>(meter_args());
  ASSERT_TRUE(args) << args.error().display();
  EXPECT_EQ(args->mode, VoiceSessionMode::Meter);
  EXPECT_EQ(args->input_device, "");
  EXPECT_EQ(args->speed, 1.f);
  EXPECT_FALSE(args->wake_model);
  EXPECT_FALSE(args->vocabulary);
  EXPECT_EQ(end_silence_ms(args->responsiveness), 450u);

  struct Case {
    const char* key;
    Json value;  // null-valued "remove" means: take the key out
    bool remove;
    const char* says;
  };
  // The first two cases separate a missing key from a null one, as each has its own message. The
  // last two cover an unknown enum string and a wrong type.
  const Case cases[] = {
      {"cues", nullptr, true, "missing field `cues`"},
      {"inputDevice", nullptr, false, "invalid type: null, expected a string"},
      {"mode", "chatty", false, "unknown variant"},
      {"speed", "fast", false, "invalid type: string \"fast\", expected f32"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh record, so the one change made to it is the only possible
    // cause of the failure.
    Json a = meter_args();
    if (c.remove) a.erase(c.key);
    else a[c.key] = c.value;
    auto r = json::read<VoiceStartArgs>(a);
    ASSERT_FALSE(r) << c.key;
    EXPECT_NE(r.error().display().find(c.says), std::string::npos) << r.error().display();
  }
}

// The array form must be complete: ["s2"] has no text and is refused.
TEST(VoiceSegments, ComeAsObjectsOrPairs) {
  auto obj = json::read<VoiceSegment>(Json::parse(R"({"id":"s1","text":"Hello."})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->text, "Hello.");
  auto pair = json::read<VoiceSegment>(Json::parse(R"(["s2","Again."])"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->id, "s2");
  EXPECT_FALSE(json::read<VoiceSegment>(Json::parse(R"(["s2"])")));
  EXPECT_EQ(json::read<VoiceCue>(Json("wake")).value(), VoiceCue::Wake);
}

TEST(VoiceEvents, AreTaggedObjectsWithTheirFieldsInOrder) {
  EXPECT_EQ(json::dump_compact(to_json(event::Utterance{"open my notes", 1200, 0.25f})),
            R"({"type":"utterance","text":"open my notes","durationMs":1200,"noSpeech":0.25})");
  EXPECT_EQ(json::dump_compact(to_json(event::BargeIn{})), R"({"type":"bargeIn"})");
  // NaN becomes null, and a whole float keeps its decimal point, giving 1.0 and not 1.
  EXPECT_EQ(json::dump_compact(to_json(event::Level{NAN, 1.f})), R"({"type":"level","mic":null,"out":1.0})");
  // The empty headphones value and the missing output below must both show up as null.
  const VoiceDeviceInfo mic{"default", "Default device", true, VoiceTransport::Unknown, std::nullopt};
  EXPECT_EQ(json::dump_compact(to_json(event::Devices{mic, std::nullopt, "headphones"})),
            R"({"type":"devices","input":{"name":"default","label":"Default device","isDefault":true,)"
            R"("transport":"unknown","headphones":null},"output":null,"echoMode":"headphones"})");
  EXPECT_EQ(json::dump_compact(to_json(event::Stopped{"device-lost"})), R"({"type":"stopped","reason":"device-lost"})");

  EXPECT_EQ(level_of(0.f), 0.f);
  // The cut-off itself counts as silence because level_of tests for strictly greater.
  EXPECT_EQ(level_of(0.000001f), 0.f);
  // Full scale is 0 dBFS, which maps to 60 / 48 = 1.25 and is clamped to 1.
  EXPECT_EQ(level_of(1.f), 1.f);
  EXPECT_NEAR(level_of(0.01f), 20.f / 48.f, 1e-4);  // -40 dBFS
}

}  // namespace
}  // namespace paperloom_lib::voice::types
