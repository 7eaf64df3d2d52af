/*
 * Drives a real TurnTaking with windows of constant level and checks which actions come out and at
 * which window. Feed keeps the rolling history that step() needs and logs each action with its
 * window number, counted from 1. Expected times are therefore whole windows of 32 ms, rounded up
 * from the limits in milliseconds.
 */
#include "app/voice/turns.h"

#include <gtest/gtest.h>

#include <string>

namespace paperloom_lib::voice::session {
namespace {

// Feeds windows of a constant level and records what each window produced.
class Feed {
 public:
  explicit Feed(TurnSettings s = {}) : turns(s) {}
  // `n` windows at probability p; answers the actions of the last one, keeps all.
  void run(int n, float p, bool playback = false, float level = 0.1f, bool aec = false, bool listening = true) {
    for (int i = 0; i < n; ++i) {
      std::vector<float> w(kWindow, level);
      // step() cuts the pre-roll from the end of the history, so the window has to be in it before
      // the call.
      history.insert(history.end(), w.begin(), w.end());
      // Leaves at least 30000 samples, far more than a start and its pre-roll take.
      if (history.size() > 40000) history.erase(history.begin(), history.begin() + 10000);
      std::vector<DspAction> out;
      turns.step(w, p, playback, aec, listening, history, out);
      // Raised before logging, so the first window is number 1.
      ++window;
      for (auto& a : out) log.push_back({window, std::move(a)});
    }
  }
  template <class A>
  std::vector<std::pair<int, A>> all() const {
    std::vector<std::pair<int, A>> got;
    for (const auto& [at, a] : log)
      if (const auto* x = std::get_if<A>(&a)) got.push_back({at, *x});
    return got;
  }
  TurnTaking turns;
  // Silence in advance, so that even a start at window 5 finds its full pre-roll of 4800 samples.
  std::vector<float> history = std::vector<float>(8000, 0.f);
  std::vector<std::pair<int, DspAction>> log;
  int window = 0;
};

TEST(TurnTaking, AWordInAQuietRoomBecomesOneUtteranceWithPreRollAndTail) {
  Feed f;
  f.run(7, 0.9f);
  f.run(30, 0.1f);
  const auto starts = f.all<action::SpeechStart>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].first, 5);  // 160 ms of speech
  EXPECT_FALSE(starts[0].second.during_playback);
  const auto finals = f.all<action::Final>();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].first, 7 + 22);  // 704 ms of silence
  const auto& u = finals[0].second.utterance;
  EXPECT_FALSE(finals[0].second.capped);
  EXPECT_EQ(u.seq, 1u);
  // The start takes 4800 + 5 * 512, the next 24 windows add 12288, and the trim removes 8064,
  // which leaves 11584.
  EXPECT_EQ(u.samples.size(), kPreRoll + 7 * kWindow + 3200);
  EXPECT_EQ(u.speech_ms, 7u * 32);
  EXPECT_NEAR(u.mean_prob, 0.9f, 1e-4);
  EXPECT_TRUE(f.all<action::Duck>().empty());
}

// In the first feed the fifth high window is number 7, and speech time reaches 160 ms there
// despite two low ones. In the second, each run of three stops at 96 ms and is cleared by the two
// low windows after it.
TEST(TurnTaking, OneLowWindowIsToleratedTwoResetTheStart) {
  Feed tolerated;
  for (int i = 0; i < 3; ++i) {
    tolerated.run(2, 0.9f);
    tolerated.run(1, 0.1f);
  }
  EXPECT_EQ(tolerated.all<action::SpeechStart>().size(), 1u);
  Feed reset;
  for (int i = 0; i < 4; ++i) {
    reset.run(3, 0.9f);
    reset.run(2, 0.1f);
  }
  EXPECT_TRUE(reset.all<action::SpeechStart>().empty());
}

TEST(TurnTaking, EndSilenceFollowsTheResponsivenessAndLongSpeechIsCapped) {
  // The silence ends at the first multiple of 32 ms that reaches the limit: 480, 704 and 1120 ms.
  for (auto [ms, windows] : {std::pair{450u, 15}, std::pair{700u, 22}, std::pair{1100u, 35}}) {
    TurnSettings s;
    s.end_silence_ms = ms;
    Feed f(s);
    f.run(7, 0.9f);
    f.run(40, 0.1f);
    ASSERT_EQ(f.all<action::Final>().size(), 1u) << ms;
    EXPECT_EQ(f.all<action::Final>()[0].first, 7 + windows) << ms;
  }
  Feed monologue;
  // 968 windows. The cap falls at window 938 (30016 ms), and the 30 left are enough for a second
  // start but not for a second Final.
  monologue.run(31000 / 32, 0.9f);
  auto finals = monologue.all<action::Final>();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_TRUE(finals[0].second.capped);
  // Partials every 700 ms of speech, with the utterance's number.
  const auto partials = monologue.all<action::Partial>();
  ASSERT_GT(partials.size(), 40u);
  // The sample count returns to zero after each snapshot, so the gap is a steady 22 windows, or
  // 704 ms.
  EXPECT_EQ(partials[1].first - partials[0].first, 22);
  for (const auto& [at, p] : partials) EXPECT_EQ(p.utterance.seq, at <= finals[0].first ? 1u : 2u);
  // The next utterance starts at once.
  EXPECT_EQ(monologue.all<action::SpeechStart>().size(), 2u);
}

TEST(TurnTaking, WakeModeIsSilentAndCapsAtFiveSeconds) {
  TurnSettings s;
  s.mode = SessionMode::Wake;
  s.end_silence_ms = 500;
  Feed f(s);
  // 187 windows: the cap is met at 157 (5024 ms), and the 30 after it open an utterance that stays
  // unfinished.
  f.run(6000 / 32, 0.9f);
  EXPECT_TRUE(f.all<action::SpeechStart>().empty());
  EXPECT_TRUE(f.all<action::Partial>().empty());
  const auto finals = f.all<action::Final>();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_TRUE(finals[0].second.capped);
}

TEST(TurnTaking, WithoutBargeInTheAssistantCannotBeInterrupted) {
  TurnSettings s;
  s.barge_in = false;
  Feed f(s);
  // The probability is taken as 0 here, so no part of a start is carried over into the windows
  // after playback.
  f.run(40, 0.9f, /*playback=*/true);
  EXPECT_TRUE(f.all<action::SpeechStart>().empty());
  f.run(7, 0.9f, false);
  EXPECT_EQ(f.all<action::SpeechStart>().size(), 1u);
}

TEST(TurnTaking, SpeechOverTheAssistantDucksAndThenBargesIn) {
  Feed f;  // headphones: no echo canceller, every window counts as loud
  f.run(20, 0.9f, true);
  const auto starts = f.all<action::SpeechStart>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].second.during_playback);
  const auto ducks = f.all<action::Duck>();
  ASSERT_EQ(ducks.size(), 1u);
  EXPECT_TRUE(ducks[0].second.on);
  const auto barge = f.all<action::BargeIn>();
  ASSERT_EQ(barge.size(), 1u);
  // The duck begins at window 5 with 160 ms already counted; eight windows later it stands at 416
  // ms, past both the 400 ms and the 288 ms limit.
  EXPECT_EQ(barge[0].first, 5 + 8);  // 416 ms of duck, all of it loud speech
  EXPECT_TRUE(f.all<action::Partial>().size() <= 1u);
}

TEST(TurnTaking, ADuckThatEndsDuringPlaybackDropsTheUtterance) {
  Feed f;
  f.run(5, 0.9f, true);
  // The duck gives up after 15 quiet windows, before the 22 that would have produced a Final.
  f.run(20, 0.1f, true);
  const auto ducks = f.all<action::Duck>();
  ASSERT_EQ(ducks.size(), 2u);
  EXPECT_TRUE(ducks[0].second.on);
  EXPECT_FALSE(ducks[1].second.on);
  EXPECT_EQ(ducks[1].first, 5 + 15);  // 480 ms of quiet
  EXPECT_TRUE(f.all<action::Final>().empty());
  EXPECT_FALSE(f.turns.speaking());
}

TEST(TurnTaking, ListeningOffDropsTheUtterance) {
  Feed f;
  f.run(7, 0.9f);
  std::vector<DspAction> out;
  f.turns.reset(out);
  f.run(30, 0.1f, false, 0.1f, false, /*listening=*/false);
  EXPECT_TRUE(f.all<action::Final>().empty());
  // No duck was running, so reset() has none to release and reports nothing.
  EXPECT_TRUE(out.empty());
}

TEST(TurnTaking, EchoCancelledPlaybackLearnsTheEchoLevelBeforeAnythingIsLoud) {
  Feed f;
  for (int i = 0; i < 30; ++i) f.turns.push_far_rms(0.1f);
  // The residual echo: 30 dB under the speaker. Nothing is loud while the
  // echo path is learned, whatever the detector says.
  f.run(94, 0.9f, true, 0.003f, /*aec=*/true);
  EXPECT_TRUE(f.all<action::SpeechStart>().empty());
  EXPECT_EQ(f.turns.erl_measurements(), 94u);
  EXPECT_NEAR(f.turns.erl_baseline(), -30.5f, 0.5f);
  // The same echo level stays echo; the user, 20 dB louder, gets through.
  f.run(10, 0.9f, true, 0.003f, true);
  EXPECT_TRUE(f.all<action::SpeechStart>().empty());
  // 0.03 against 0.1 is about -10.5 dB, well over the -30.5 + 8 = -22.5 dB needed. Starting takes
  // six windows here, not five, because the echo canceller and playback are both on.
  f.run(10, 0.9f, true, 0.03f, true);
  ASSERT_EQ(f.all<action::SpeechStart>().size(), 1u);
  EXPECT_EQ(f.all<action::SpeechStart>()[0].first, 94 + 10 + 6);  // 192 ms during playback
}

}  // namespace
}  // namespace paperloom_lib::voice::session
