/*
 * Checks both detectors on generated tones, noise, silence and a spoken sentence, and then the
 * choice between them. Audio is fed in consecutive 512-sample windows, because the detectors carry
 * state from one to the next. The Silero tests need the real model file from the fixtures.
 */
#include "app/voice/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace paperloom_lib::voice::vad {
namespace {

// Produces one continuous sine at 16 kHz, so slicing it into windows adds no phase jumps that
// would show up as extra level.
std::vector<float> tone(std::size_t n, float amplitude, float hz = 700.f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * std::sin(2.f * 3.14159265f * hz * static_cast<float>(i) / 16000.f);
  return out;
}

// Zero samples give -120 dB, which the floor limits to -70, and the absolute loudness score is 0
// whatever the floor is.
TEST(EnergyVad, SilenceSetsTheLowestFloorAndNeverScores) {
  EnergyVad vad;
  const std::vector<float> silence(512, 0.f);
  EXPECT_EQ(vad.probability(silence), 0.f);
  EXPECT_FLOAT_EQ(vad.floor_db(), -70.f);
  EXPECT_EQ(vad.probability(silence), 0.f);
}

// The first window puts the floor at the tone's own level, so later windows never get the 5 dB
// above it that scoring needs.
TEST(EnergyVad, ASteadySoundFromTheFirstWindowNeverScores) {
  EnergyVad vad;
  const auto loud = tone(512 * 50, 0.3f);
  for (std::size_t w = 0; w < 50; ++w) {
    EXPECT_EQ(vad.probability(std::span(loud).subspan(w * 512, 512)), 0.f) << "window " << w;
  }
}

TEST(EnergyVad, SpeechAboveAQuietNoiseFloorScoresFullyAndResetKeepsTheFloor) {
  EnergyVad vad;
  const auto noise = paperloom_testing::noise_16k(2.0, 0.0017f);  // about -60 dBFS after pre-emphasis
  for (std::size_t w = 0; w + 512 <= noise.size(); w += 512) vad.probability(std::span(noise).subspan(w, 512));
  const float floor = vad.floor_db();
  EXPECT_LT(floor, -55.f);
  const auto speech = tone(512, 0.05f, 1500.f);  // about -35 dBFS after pre-emphasis
  // About 25 dB over the floor and well above -50 dB, so both partial scores reach 1 and the
  // product is exactly 1.
  EXPECT_FLOAT_EQ(vad.probability(speech), 1.f);
  vad.reset();
  // The speech window may have raised the floor by up to 0.05 dB, hence the tolerance; reset()
  // itself does not touch it.
  EXPECT_NEAR(vad.floor_db(), floor, 0.1f);
}

TEST(SileroVad, FindsSpeechInASpokenSentenceAndNoneInSilence) {
  auto loaded = SileroVad::load(paperloom_testing::silero_model_path());
  ASSERT_TRUE(loaded) << loaded.error();
  auto& vad = **loaded;
  EXPECT_EQ(vad.kind(), DetectorKind::Silero);
  const auto speech = paperloom_testing::spoken("open my notes about neural networks", 16000);
  ASSERT_GT(speech.size(), 16000u);
  int speech_windows = 0, windows = 0;
  for (std::size_t w = 0; w + 512 <= speech.size(); w += 512, ++windows)
    if (vad.probability(std::span(speech).subspan(w, 512)) > 0.5f) ++speech_windows;
  // A third is enough because a spoken sentence also contains pauses and quiet sounds.
  EXPECT_GT(speech_windows, windows / 3) << speech_windows << " of " << windows;

  // Clears the recurrent state and context so the sentence cannot influence the silent windows.
  vad.reset();
  const std::vector<float> silence(32000, 0.f);
  for (std::size_t w = 0; w + 512 <= silence.size(); w += 512)
    EXPECT_LT(vad.probability(std::span(silence).subspan(w, 512)), 0.5f);
}

TEST(SileroVad, ModelsThatCannotServeFallBackToTheEnergyDetector) {
  paperloom_testing::TempDir dir;
  const auto junk = dir / "silero_vad.onnx";
  // The temporary stream closes at the end of this statement, so the text is on disk before load()
  // opens the file.
  std::ofstream(junk) << "<html>not a model</html>";
  auto loaded = SileroVad::load(junk);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Couldn't load the speech detection model: ")) << loaded.error();

  // The fallback is tried for a file that does not load, a missing file and an empty path, then
  // the real model shows that Silero is still preferred.
  EXPECT_EQ(choose_detector(junk)->kind(), DetectorKind::Energy);
  EXPECT_EQ(choose_detector(dir / "missing.onnx")->kind(), DetectorKind::Energy);
  EXPECT_EQ(choose_detector({})->kind(), DetectorKind::Energy);
  EXPECT_EQ(choose_detector(paperloom_testing::silero_model_path())->kind(), DetectorKind::Silero);
}

}  // namespace
}  // namespace paperloom_lib::voice::vad
