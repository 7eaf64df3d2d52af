/*
 * Plays speech through a simulated room and measures how much of its echo the canceller removes,
 * then checks the frames it must refuse and its behaviour without an engine. Each 160-sample frame
 * goes to render before the matching microphone frame goes to capture. Tests that use the default
 * constructor need the real library.
 */
#include "app/voice/aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>

#include "testing/voice_fixtures.h"

namespace paperloom_lib::voice::aec {
namespace {

// The sum of squares; the 0.0 start value makes it add up in double, not float.
double energy(std::span<const float> s) { return std::inner_product(s.begin(), s.end(), s.begin(), 0.0); }

TEST(EchoCanceller, RemovesADelayedEchoOfTheSpeakerFromTheMicrophone) {
  auto sentence = paperloom_testing::spoken("the assistant answers while the microphone listens to the room", 16000);
  ASSERT_GT(sentence.size(), 16000u);
  std::vector<float> far;
  for (int i = 0; i < 4; ++i) far.insert(far.end(), sentence.begin(), sentence.end());
  // Cuts the tail to whole frames, so each subspan in the loop stays in range.
  far.resize(far.size() / kFrame * kFrame);
  // The room: the speaker's signal at half gain, 40 ms late.
  constexpr std::size_t kDelay = 640;
  std::vector<float> mic(far.size(), 0.f);
  // 640 samples at 16 kHz are 40 ms, matching the delay hint set below.
  for (std::size_t i = kDelay; i < far.size(); ++i) mic[i] = 0.5f * far[i - kDelay];

  EchoCanceller aec;
  aec.set_delay_ms(40);
  std::vector<float> cleaned(far.size());
  for (std::size_t at = 0; at < far.size(); at += kFrame) {
    ASSERT_TRUE(aec.render(std::span(far).subspan(at, kFrame)));
    ASSERT_TRUE(aec.capture(std::span(mic).subspan(at, kFrame), std::span(cleaned).subspan(at, kFrame)));
  }
  // Judged on the last pass, once the filter has adapted.
  const std::size_t from = far.size() - sentence.size() / kFrame * kFrame;
  const double before = energy(std::span(mic).subspan(from));
  const double after = energy(std::span(cleaned).subspan(from));
  // The floor avoids a division by zero on perfect silence. More than 20 dB means that less than a
  // hundredth of the energy is left.
  const double reduction_db = 10 * std::log10(before / std::max(after, 1e-12));
  EXPECT_GT(reduction_db, 20.0);
  // The canceller may not have measured its enhancement yet; once it has, it is a gain.
  if (auto erle = aec.erle_db()) {
    EXPECT_GT(*erle, 0.f);
  }
  RecordProperty("echo_reduction_db", std::to_string(reduction_db));
}

TEST(EchoCanceller, RefusesFramesOfTheWrongSizeAndClampsTheDelayHint) {
  EchoCanceller aec;
  std::vector<float> frame(100, 0.1f), out(kFrame, 7.f);
  EXPECT_FALSE(aec.render(frame));
  EXPECT_FALSE(aec.capture(frame, out));
  // The 7 written beforehand shows that a refused frame leaves the output untouched.
  EXPECT_EQ(out[0], 7.f);
  aec.set_delay_ms(900);
  EXPECT_EQ(aec.delay_hint_ms(), 500);
  std::vector<float> good(kFrame, 0.f);
  EXPECT_TRUE(aec.capture(good, out));
}

TEST(EchoCanceller, IsActiveWhenItsEngineOpensAndInactiveWithoutIt) {
  EchoCanceller working;
  EXPECT_TRUE(working.active());

  std::vector<float> frame(kFrame, 0.1f), out(kFrame, 7.f);
  EchoCanceller without_library(std::unexpected(std::string("the WebRTC echo canceller could not be loaded")));
  EXPECT_FALSE(without_library.active());
  EXPECT_FALSE(without_library.render(frame));
  EXPECT_FALSE(without_library.capture(frame, out));
  EXPECT_EQ(out[0], 7.f);
  EXPECT_FALSE(without_library.erle_db().has_value());

  // A factory that makes nothing.
  EchoCanceller unmade(+[](const webrtc::Config&) -> webrtc::AudioProcessing* { return nullptr; });
  EXPECT_FALSE(unmade.active());
  EXPECT_FALSE(unmade.capture(frame, out));
}

}  // namespace
}  // namespace paperloom_lib::voice::aec
