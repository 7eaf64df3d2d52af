/*
 * Drives the mixer without a speaker by calling render directly and reading the session's ends of
 * the rings. `Rig` plays both outside roles: it queues speech as the session would and advances a
 * simulated clock after each buffer. The tests cover cue lengths, cancelling by generation, event
 * times, ducking and clamping.
 */
#include "app/voice/mixer.h"

#include <gtest/gtest.h>

namespace paperloom_lib::voice::mixer {
namespace {

using cues::VoiceCue;

TEST(VoiceCues, LengthsFollowTheRate) {
  const std::size_t at48[] = {11280, 8640, 11760, 16800, 17280};
  // The length is rounded up: Listening needs 0.235 * 44100 = 10363.5, so 10364. Wake comes to
  // 15876 on paper, but the float product lands just above it and rounds up to 15877.
  const std::size_t at44[] = {10364, 7938, 10805, 15435, 15877};
  for (std::size_t c = 0; c < cues::kCueCount; ++c) {
    EXPECT_EQ(cues::render(static_cast<VoiceCue>(c), 48000).size(), at48[c]) << c;
    EXPECT_EQ(cues::render(static_cast<VoiceCue>(c), 44100).size(), at44[c]) << c;
  }
  const auto thinking = cues::render(VoiceCue::Thinking, 16000);
  ASSERT_EQ(thinking.size(), 2880u);
  EXPECT_NE(thinking[100], 0.f);
  EXPECT_NE(thinking[2559], 0.f);
  // The tone stops at 0.16 * 16000 = 2560; the remaining 320 samples are the silent 0.02 s tail.
  for (std::size_t i = 2560; i < thinking.size(); ++i) ASSERT_EQ(thinking[i], 0.f) << i;
}

// `rings` must stay declared before `mixer`, whose constructor assigns to it.
struct Rig {
  explicit Rig(std::uint32_t rate = 48000) : shared(std::make_shared<MixerShared>()), mixer(shared, rate, rings) {}
  void speech(std::uint32_t id, std::size_t n, float v, std::uint32_t generation = 0) {
    // The mixer takes one off this count for each speech chunk it finishes or rejects, so it has
    // to be raised before the push.
    shared->queued.fetch_add(1);
    ASSERT_TRUE(rings.chunks.push_one(MixerItem{false, std::vector<float>(n, v), id, generation}));
  }
  std::vector<float> play(std::size_t n) {
    std::vector<float> out(n);
    mixer.render(out, t, 0);
    t += n * 1'000'000'000ull / 48000;
    return out;
  }
  std::vector<MixerEvent> events() {
    std::vector<MixerEvent> got;
    rings.events.drain_into(got);
    return got;
  }
  std::shared_ptr<MixerShared> shared;
  SessionRings rings;
  Mixer mixer;
  std::uint64_t t = 0;
};

TEST(Mixer, SpeechOfAnOldGenerationIsReturnedUnplayed) {
  Rig r;
  r.shared->generation = 4;
  // One sample is enough for the idle mixer to adopt generation 4, which makes the chunk of
  // generation 3 stale.
  r.play(1);
  r.speech(7, 100, 0.5f, 3);
  const auto out = r.play(50);
  EXPECT_EQ(out[10], 0.f);
  EXPECT_TRUE(r.events().empty());
  EXPECT_EQ(r.shared->queued.load(), 0);
  MixerItem back;
  ASSERT_TRUE(r.rings.returned.pop_one(back));
  EXPECT_EQ(back.id, 7u);
  EXPECT_EQ(back.samples.size(), 100u);
}

TEST(Mixer, AChunkPlaysWholeWithStartAndFinishAndComesBack) {
  Rig r;
  r.speech(1, 1000, 0.5f);
  const auto out = r.play(2000);
  EXPECT_NEAR(out[500], 0.5f, 1e-6);
  EXPECT_EQ(out[1500], 0.f);
  const auto ev = r.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, MixerEventKind::Started);
  EXPECT_EQ(ev[1].kind, MixerEventKind::Finished);
  EXPECT_EQ(ev[1].id, 1u);
  // The finish is stamped with the last sample played, index 999, not the one after it: 20812500
  // ns.
  EXPECT_EQ(ev[1].at_ns, 999ull * 1'000'000'000 / 48000);
  EXPECT_EQ(r.shared->queued.load(), 0);
  EXPECT_FALSE(r.shared->playing.load());
  // The far end is exactly what was played.
  std::vector<float> far;
  r.rings.far_end.drain_into(far);
  EXPECT_EQ(far, out);
}

TEST(Mixer, ANewGenerationFadesTheChunkOutAndUnducks) {
  Rig r;
  EXPECT_EQ(r.mixer.fade_len(), 384u);
  r.speech(1, 48000, 0.5f);
  r.play(100);
  r.shared->ducked = true;
  r.shared->generation.fetch_add(1);
  const auto out = r.play(1000);
  EXPECT_GT(std::abs(out[0]), 0.f);
  // The fade covers indexes 0 to 383, so 384 is the first silent sample although the chunk has far
  // more left.
  EXPECT_EQ(out[384], 0.f);
  const auto ev = r.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].kind, MixerEventKind::Finished);
  EXPECT_FALSE(r.shared->ducked.load());
}

TEST(Mixer, ANaturalEndLeavesTheDuckAndDrainMarkersReportOnlyTheirGeneration) {
  Rig r;
  r.speech(1, 100, 0.5f);
  r.shared->ducked = true;
  r.play(200);
  EXPECT_TRUE(r.shared->ducked.load());
  r.events();
  // Pushed directly, not through `speech`, because a marker is not counted in `queued`.
  ASSERT_TRUE(r.rings.chunks.push_one(MixerItem{true, {}, 0, 0}));
  r.play(10);
  auto ev = r.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, MixerEventKind::Drained);
  EXPECT_EQ(ev[0].id, 0u);
  r.shared->generation = 2;
  // This marker belongs to generation 1 while the mixer moves to 2, so it is consumed without an
  // event.
  ASSERT_TRUE(r.rings.chunks.push_one(MixerItem{true, {}, 0, 1}));
  r.play(10);
  EXPECT_TRUE(r.events().empty());
}

TEST(Mixer, CuesPlayOverDuckedSpeechAndTheMixClamps) {
  Rig r;
  // Two requests in one render: the last one plays, from its start.
  ASSERT_TRUE(r.rings.cues.push_one(static_cast<std::uint8_t>(VoiceCue::Error)));
  ASSERT_TRUE(r.rings.cues.push_one(static_cast<std::uint8_t>(VoiceCue::Thinking)));
  ASSERT_TRUE(r.rings.cues.push_one(9));  // not a cue
  const auto cue = r.play(8640);
  const auto thinking = cues::render(VoiceCue::Thinking, 48000);
  EXPECT_EQ(cue[1000], thinking[1000]);

  r.speech(1, 48000, 1.f);
  ASSERT_TRUE(r.rings.cues.push_one(static_cast<std::uint8_t>(VoiceCue::Listening)));
  const auto loud = r.play(2000);
  // The cue is positive at this index, about 0.03, so the sum passes 1 and the clamp brings it
  // back to exactly 1. An index where the cue is negative would fall below 1.
  EXPECT_EQ(loud[1000], 1.f);  // speech at full scale plus the cue
  std::vector<float> before;
  r.rings.far_end.drain_into(before);
  r.shared->ducked = true;
  const auto ducked = r.play(4800);  // 100 ms: twelve time constants
  // 4800 samples are 12.5 time constants of 384, which leaves the gain practically at its target.
  EXPECT_NEAR(r.mixer.gain(), 0.18f, 0.01f);
  EXPECT_GT(ducked[0], ducked[4000]);
}

}  // namespace
}  // namespace paperloom_lib::voice::mixer
