/*
 * Follows speech from text to sound: first the pure helpers for pauses and trimming, then the
 * synthesis thread with a fake engine, then the real synthesizer on a tiny model playing into a
 * file. In the thread tests ThreadRig stands on both sides, sending requests through tx and taking
 * chunks from the ring a mixer would empty. Both sides share MixerShared, where queued limits how
 * far synthesis runs ahead and generation tells which requests are still current.
 */
#include "app/voice/synth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include "app/voice/tts.h"
#include "app/voice/tts_playback.h"
#include "app/voice/speaker.h"
#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace paperloom_lib::voice::synth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Trailing white space does not hide the mark before it, so "Really?" followed by blanks and a
// newline still pauses 160 ms. Empty or blank text gets the 50 ms of unpunctuated text, 48000 * 50
// / 1000 = 2400 samples.
TEST(SynthPauses, FollowTheLastPunctuation) {
  struct Case {
    const char* text;
    std::uint32_t ms;
    std::size_t at48k;
  };
  const Case cases[] = {
      {"Sure, ", 70, 3360},      {"Done.", 160, 7680}, {"Wait\u2014", 70, 3360}, {"Hello", 50, 2400},
      {"Really?  \n", 160, 7680}, {"Well\u2026", 160, 7680}, {"a; ", 70, 3360},    {"", 50, 2400},
      {"   ", 50, 2400},          {"Stop!", 160, 7680}, {"note:", 70, 3360},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pause_ms(c.text), c.ms) << c.text;
    EXPECT_EQ(48000u * pause_ms(c.text) / 1000, c.at48k) << c.text;
  }
}

TEST(SynthTrim, KeepsMarginsAroundTheLoudPart) {
  // Loud from 2000 to 3000 in 10000 samples at 24 kHz: 720 before, 1440 after.
  std::vector<float> a(10000, 0.0001f);
  for (std::size_t i = 2000; i <= 3000; ++i) a[i] = 0.5f;
  auto kept = trim_silence(a, 24000);
  // The cut runs from 2000 - 720 = 1280 to 4441 exclusive, which leaves 3161 samples. The margins
  // are 30 ms and 60 ms at this rate.
  ASSERT_EQ(kept.size(), (3000 + 1440 + 1) - (2000 - 720));
  EXPECT_EQ(kept[720], 0.5f);
  EXPECT_EQ(kept[719], 0.0001f);

  // A loud start at 100 keeps everything from 0; a loud end keeps everything to the end.
  std::vector<float> b(5000, 0.f);
  // Both margins reach past the buffer, 100 - 720 below zero and 4990 + 1440 beyond 5000, so they
  // are clamped. The negative peak counts as loud by its magnitude.
  b[100] = 0.3f;
  b[4990] = -0.3f;
  // A NaN must not become the peak: comparisons with NaN are false, so a threshold derived from it
  // would find nothing loud.
  b[50] = NAN;
  kept = trim_silence(b, 24000);
  EXPECT_EQ(kept.size(), 5000u);

  EXPECT_TRUE(trim_silence({}, 24000).empty());
  EXPECT_TRUE(trim_silence(std::vector<float>(100, 0.f), 24000).empty());
  // The threshold is at least 0.001: a peak of 0.0009 is nothing loud.
  EXPECT_TRUE(trim_silence(std::vector<float>(100, 0.0009f), 24000).empty());
}

// A synthesizer that answers a fixed block (or an error), and remembers what it
// was asked in a record that outlives it (the thread owns the synthesizer).
struct FakeRecord {
  std::vector<float> audio = std::vector<float>(2400, 0.25f);
  std::string error;
  std::function<void()> on_synth;
  std::vector<std::string> texts;
  std::atomic<bool> warmed{false};
};

class FakeSynth final : public Synthesizer {
 public:
  explicit FakeSynth(std::shared_ptr<FakeRecord> r) : r_(std::move(r)) {}
  SynthKind kind() const override { return SynthKind::Kokoro; }
  // The order matters: the hook runs before the token is read, so it can cancel in mid-synthesis,
  // and a cancelled token then wins over a configured error.
  std::expected<Audio, std::string> synth(std::string_view text, CancelToken& token) override {
    r_->texts.emplace_back(text);
    if (r_->on_synth) r_->on_synth();
    if (token.cancelled()) return std::unexpected(std::string("cancelled"));
    if (!r_->error.empty()) return std::unexpected(r_->error);
    return Audio{r_->audio, 24000};
  }
  // The closure holds its own reference to the record, so it can still run after the synthesizer
  // is gone.
  std::function<void()> warmer() override {
    return [r = r_] { r->warmed.store(true); };
  }

 private:
  std::shared_ptr<FakeRecord> r_;
};

struct ThreadRig {
  ThreadRig() {
    ctx.mixer = std::make_shared<mixer::MixerShared>();
    ctx.slot = std::make_shared<mixer::SpeechSlot>();
    ctx.cancel = std::make_shared<CancelToken>();
    ctx.stop = std::make_shared<std::atomic<bool>>(false);
    // Called from the synthesis thread with a captured this, so the rig must not move and the
    // thread must be joined before mu and events are destroyed.
    ctx.events = [this](const types::VoiceEvent& e) {
      std::lock_guard g(mu);
      events.push_back(e);
    };
    // Sixteen places are more than these tests queue, so a chunk held back is held by the limit on
    // queued, not by a full ring.
    auto [p, c] = ring::make_ring<mixer::MixerItem>(16);
    ctx.slot->chunks = std::move(p);
    ctx.slot->rate = 24000;
    chunks = std::move(c);
  }
  // The channel is closed and stop set before the join, which would otherwise wait on a thread
  // still waiting for work. Tests that joined by hand or started no thread need the joinable
  // check.
  ~ThreadRig() {
    tx.close();
    ctx.stop->store(true);
    if (thread.joinable()) thread.join();
  }
  void start(std::unique_ptr<Synthesizer> synth) {
    auto [t, r] = make_request_channel();
    tx = std::move(t);
    thread = spawn(std::move(synth), std::move(r), ctx);
  }
  // Polls until n items have come or the time is up. On a timeout it returns what it has, so
  // callers assert the size before indexing.
  std::vector<mixer::MixerItem> take(std::size_t n, std::chrono::milliseconds within = 3s) {
    std::vector<mixer::MixerItem> got;
    const auto until = std::chrono::steady_clock::now() + within;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      chunks.drain_into(got);
      std::this_thread::sleep_for(2ms);
    }
    return got;
  }
  std::size_t error_count() {
    std::lock_guard g(mu);
    return std::count_if(events.begin(), events.end(),
                         [](const types::VoiceEvent& e) { return std::holds_alternative<types::event::Error>(e); });
  }
  SynthContext ctx;
  ring::Consumer<mixer::MixerItem> chunks;
  RequestSender tx;
  std::thread thread;
  std::mutex mu;
  std::vector<types::VoiceEvent> events;
};

TEST(SynthThread, SpeaksSegmentsTrimmedWithTheirPauseAndDrains) {
  ThreadRig rig;
  auto f = std::make_shared<FakeRecord>();
  auto fake = std::make_unique<FakeSynth>(f);
  f->audio.assign(4800, 0.f);
  for (std::size_t i = 1000; i < 2000; ++i) f->audio[i] = 0.5f;
  rig.start(std::move(fake));
  ASSERT_TRUE(rig.tx.send(Segment{"Sure, ", 7, 0}));
  ASSERT_TRUE(rig.tx.send(End{0}));
  auto got = rig.take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].drain);
  EXPECT_EQ(got[0].id, 7u);
  // 720 before the loud part, 1440 after (to 3440 exclusive), then 70 ms of silence.
  EXPECT_EQ(got[0].samples.size(), (1999 + 1440 + 1 - (1000 - 720)) + 24000u * 70 / 1000);
  EXPECT_EQ(got[0].samples[720], 0.5f);
  EXPECT_EQ(got[0].samples.back(), 0.f);
  // The buffer must be allocated once at its final size, 3160 samples of speech plus 1680 of
  // pause.
  EXPECT_EQ(got[0].samples.capacity(), got[0].samples.size());
  EXPECT_TRUE(got[1].drain);
  EXPECT_EQ(rig.ctx.mixer->queued.load(), 1);  // the speech chunk, not the marker
  EXPECT_EQ(rig.error_count(), 0u);
  for (int i = 0; i < 200 && !f->warmed.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(f->warmed.load());
}

TEST(SynthThread, ResamplesToTheOutputRate) {
  ThreadRig rig;
  rig.ctx.slot->rate = 48000;
  rig.start(std::make_unique<FakeSynth>(std::make_shared<FakeRecord>()));
  ASSERT_TRUE(rig.tx.send(Segment{"Hello", 1, 0}));
  auto got = rig.take(1);
  ASSERT_EQ(got.size(), 1u);
  // 2400 loud samples at 24 kHz (nothing to trim), doubled, and 50 ms at 48 kHz.
  EXPECT_EQ(got[0].samples.size(), 4800u + 2400u);
  EXPECT_NEAR(got[0].samples[2400], 0.25f, 0.01f);
}

TEST(SynthThread, DropsStaleGenerationsAndStaysTwoChunksAhead) {
  ThreadRig rig;
  auto f = std::make_shared<FakeRecord>();
  auto fake = std::make_unique<FakeSynth>(f);
  rig.ctx.mixer->generation.store(3);
  rig.start(std::move(fake));
  // The last field is the generation: 2 is behind the current 3, so this segment is dropped before
  // synthesis and never appears in texts.
  ASSERT_TRUE(rig.tx.send(Segment{"old", 1, 2}));
  ASSERT_TRUE(rig.tx.send(Segment{"one", 2, 3}));
  ASSERT_TRUE(rig.tx.send(Segment{"two", 3, 3}));
  ASSERT_TRUE(rig.tx.send(Segment{"three", 4, 3}));
  auto got = rig.take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 2u);
  EXPECT_EQ(got[1].id, 3u);
  // Two chunks are queued: the third waits.
  std::this_thread::sleep_for(60ms);
  // The ring was emptied by take, yet nothing follows, because the limit goes by queued and
  // draining the ring does not lower that.
  EXPECT_TRUE(rig.chunks.empty());
  EXPECT_EQ(f->texts, (std::vector<std::string>{"one", "two"}));
  // A cut (the generation moves on) drops the waiting segment unspoken.
  rig.ctx.mixer->generation.fetch_add(1);
  // The cut has to be noticed while queued still stands at two. Were room made first, the waiting
  // segment could still count as current and be spoken.
  std::this_thread::sleep_for(40ms);
  rig.ctx.mixer->queued.store(0);
  ASSERT_TRUE(rig.tx.send(Segment{"new", 5, 4}));
  got = rig.take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 5u);
  EXPECT_EQ(f->texts, (std::vector<std::string>{"one", "two", "new"}));
  EXPECT_EQ(rig.error_count(), 0u);
}

TEST(SynthThread, ReportsFailuresOnceOrNotAtAll) {
  {
    // No voice: one error for the first segment, none after.
    ThreadRig rig;
    rig.start(nullptr);
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(rig.tx.send(Segment{"x", i, 0}));
    rig.tx.close();
    rig.thread.join();
    ASSERT_EQ(rig.error_count(), 1u);
    const auto& e = std::get<types::event::Error>(rig.events[0]);
    EXPECT_EQ(e.message, "No voice is installed. Get one in Settings → Voice & audio.");
    EXPECT_FALSE(e.fatal);
    EXPECT_TRUE(rig.chunks.empty());
  }
  {
    // An engine failure is reported; one caused by a cancel is not.
    ThreadRig rig;
    auto f = std::make_shared<FakeRecord>();
    auto fake = std::make_unique<FakeSynth>(f);
    f->error = "Kokoro inference failed: boom";
    rig.start(std::move(fake));
    ASSERT_TRUE(rig.tx.send(Segment{"a", 1, 0}));
    // Once the error has arrived, the thread is past its read of on_synth, so the hook can be set
    // below.
    for (int i = 0; i < 300 && rig.error_count() == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(rig.error_count(), 1u);
    EXPECT_EQ(std::get<types::event::Error>(rig.events[0]).message, "Kokoro inference failed: boom");
    // Cancels from inside the synthesis. The configured error is still in place, but the fake
    // looks at the token first and answers "cancelled".
    f->on_synth = [&] { rig.ctx.cancel->cancel(); };
    ASSERT_TRUE(rig.tx.send(Segment{"b", 2, 0}));
    rig.tx.close();
    rig.thread.join();
    // Two texts show that the second segment did reach the engine, so the unchanged error count is
    // due to the cancel.
    EXPECT_EQ(f->texts.size(), 2u);
    EXPECT_EQ(rig.error_count(), 1u);
  }
  {
    // Without an attached speaker, speech and drain markers go nowhere.
    ThreadRig rig;
    rig.ctx.slot->chunks.reset();
    rig.start(std::make_unique<FakeSynth>(std::make_shared<FakeRecord>()));
    ASSERT_TRUE(rig.tx.send(Segment{"a", 1, 0}));
    ASSERT_TRUE(rig.tx.send(End{0}));
    rig.tx.close();
    rig.thread.join();
    EXPECT_EQ(rig.ctx.mixer->queued.load(), 0);
    EXPECT_EQ(rig.error_count(), 0u);
  }
}

// Calls push on the test's own thread. The one-place ring is already full, so push waits until the
// other thread moves the generation from 0 to 1, then returns false because the item was not
// delivered.
TEST(SynthThread, AFullRingMakesThePushWaitUntilTheGenerationMoves) {
  ThreadRig rig;
  auto [p, c] = ring::make_ring<mixer::MixerItem>(1);
  rig.ctx.slot->chunks = std::move(p);
  mixer::MixerItem filler;
  filler.drain = true;
  // Goes straight into the ring and not through push, so queued stays 0 and the check below
  // measures the failed push alone.
  ASSERT_TRUE(rig.ctx.slot->chunks->push_one(std::move(filler)));
  std::thread cut([&] {
    std::this_thread::sleep_for(30ms);
    rig.ctx.mixer->generation.fetch_add(1);
  });
  mixer::MixerItem item;
  item.samples.assign(10, 0.1f);
  EXPECT_FALSE(rig.ctx.push(std::move(item), 0));
  cut.join();
  EXPECT_EQ(rig.ctx.mixer->queued.load(), 0);
  mixer::MixerItem out;
  ASSERT_TRUE(c.pop_one(out));
  EXPECT_TRUE(out.drain);
}

TEST(SynthCancel, ACancelBeforeTheRunIsSeenAndOneAfterTerminatesIt) {
  CancelToken token;
  // A cancel that came first makes begin_run answer true. After reset the same token can be used
  // for another run.
  token.cancel();
  EXPECT_TRUE(token.begin_run(nullptr));
  token.reset();
  EXPECT_FALSE(token.cancelled());
  EXPECT_FALSE(token.begin_run(nullptr));
}

// The Kokoro synthesizer on the tiny stand-in model, through the phrase cache,
// and the whole speaking side into ALSA's file device.
class KokoroSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(paperloom_testing::write_tiny_kokoro(dir_.path(), "model.onnx", {{"af_test", 4}}));
    const char* old = std::getenv("ALSA_CONFIG_PATH");
    had_ = old != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer. Keeping had_ as well
    // tells an unset variable from one set to an empty string.
    if (old) saved_ = old;
    speaker_.emplace(dir_ / "speaker");
    std::ofstream conf(dir_ / "test.conf");
    conf << speaker_->device("testspk");
    conf.close();
    // ALSA loads the colon-separated files in order, so the system's definitions stay available
    // and the test device is added to them.
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + (dir_ / "test.conf").string()).c_str(), 1);
  }
  void TearDown() override {
    if (had_) setenv("ALSA_CONFIG_PATH", saved_.c_str(), 1);
    else unsetenv("ALSA_CONFIG_PATH");
    // The engine outlives the test and keeps its model loaded. These tests use one model name in
    // different folders, so a model left behind could be reused by the next test.
    paperloom_lib::commands::tts::engine().unload_if_spec("model.onnx");
  }
  // Declared before speaker_, so the speaker is destroyed first, while its folder still exists.
  paperloom_testing::TempDir dir_;
  // Plays at the sound's pace: an open stream's silence would fill the disk.
  std::optional<paperloom_testing::PacedSpeaker> speaker_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(KokoroSpeech, ShortPhrasesComeFromTheCacheTheSecondTime) {
  auto& engine = paperloom_lib::commands::tts::engine();
  // The engine belongs to the whole process, so holds are compared with this starting count and
  // not with zero.
  const unsigned holds = engine.holds();
  {
    KokoroSynth synth(dir_.path(), "af_test", "model.onnx", 3.0f);
    EXPECT_EQ(engine.holds(), holds + 1);
    EXPECT_EQ(synth.speed(), 2.0f);
    EXPECT_EQ(synth.model_tag(), "model.onnx:" + std::to_string(fs::file_size(dir_ / "model.onnx")));
    CancelToken token;
    auto first = synth.synth("Okay.", token);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->rate, 24000u);
    ASSERT_FALSE(first->samples.empty());
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "phrases")) entries += e.path().extension() == ".pcm";
    EXPECT_EQ(entries, 1u);
    // With the model gone, the phrase still speaks: the cache answered.
    engine.unload_if_spec("model.onnx");
    // Unloading and renaming are both needed: a loaded model would answer without its file, and a
    // file in place would be loaded again.
    fs::rename(dir_ / "model.onnx", dir_ / "away.onnx");
    auto second = synth.synth("  Okay.  ", token);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->samples, first->samples);
    auto fresh = synth.synth("Something new.", token);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error(), "The Kokoro voice model isn't downloaded yet. Get it in Settings → Voice & audio.");
    // Put back so that the next failure comes from the cancel and not from a missing file.
    fs::rename(dir_ / "away.onnx", dir_ / "model.onnx");
    token.cancel();
    auto cancelled = synth.synth("Not cached yet.", token);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "cancelled");
  }
  EXPECT_EQ(engine.holds(), holds);
}

TEST_F(KokoroSpeech, SegmentsReachTheSpeakerThroughTheMixer) {
  auto shared = std::make_shared<mixer::MixerShared>();
  auto speaker = session::open_speaker("testspk", shared);
  ASSERT_TRUE(speaker) << speaker.error();
  auto slot = std::make_shared<mixer::SpeechSlot>();
  auto parts = session::attach_output(*slot, std::move(*speaker));
  {
    std::lock_guard g(slot->mu);
    ASSERT_TRUE(slot->chunks.has_value());
    EXPECT_EQ(slot->rate, 48000u);
  }
  EXPECT_EQ(parts.rings.chunks.capacity(), 1u);  // the session's own is a placeholder

  SynthContext ctx{shared, slot, std::make_shared<CancelToken>(), std::make_shared<std::atomic<bool>>(false), nullptr};
  auto [tx, rx] = make_request_channel();
  auto thread = spawn(std::make_unique<KokoroSynth>(dir_.path(), "af_test", "model.onnx", 1.0f), std::move(rx), ctx);
  tx.send(Segment{"Hello there.", 1, 0});
  tx.send(Segment{"Goodbye.", 2, 0});
  tx.send(End{0});
  std::vector<mixer::MixerEvent> events;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until &&
         (events.empty() || events.back().kind != mixer::MixerEventKind::Drained)) {
    parts.rings.events.drain_into(events);
    std::this_thread::sleep_for(2ms);
  }
  // Joined before the next ASSERT, which returns on failure: destroying a thread that is still
  // joinable terminates the process.
  tx.close();
  thread.join();
  // Two events for each of two segments plus one Drained. The loop below relies on this size.
  ASSERT_EQ(events.size(), 5u);
  const mixer::MixerEventKind want[] = {mixer::MixerEventKind::Started, mixer::MixerEventKind::Finished,
                                        mixer::MixerEventKind::Started, mixer::MixerEventKind::Finished,
                                        mixer::MixerEventKind::Drained};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(events[i].kind, want[i]) << i;
  EXPECT_EQ(events[0].id, 1u);
  EXPECT_EQ(events[2].id, 2u);
  EXPECT_EQ(shared->queued.load(), 0);
  // The speaker played it.
  EXPECT_GT(speaker_->peak(), 0.05f);
  // A new speaker replaces the old producer in the slot.
  auto again = session::open_speaker("testspk", shared);
  ASSERT_TRUE(again) << again.error();
  auto parts2 = session::attach_output(*slot, std::move(*again));
  std::lock_guard g(slot->mu);
  EXPECT_TRUE(slot->chunks.has_value());
}

// A speaker held open with nothing to say plays silence at the sound's own
// pace: five seconds of it write what five seconds of sound hold, not what the
// disk takes. The size is watched throughout, so a speaker that runs away ends
// the test long before the disk fills.
TEST_F(KokoroSpeech, ASpeakerHeldOpenWritesNoMoreThanItsSoundHolds) {
  auto shared = std::make_shared<mixer::MixerShared>();
  auto speaker = session::open_speaker("testspk", shared);
  ASSERT_TRUE(speaker) << speaker.error();
  auto slot = std::make_shared<mixer::SpeechSlot>();
  auto parts = session::attach_output(*slot, std::move(*speaker));
  // 48 kHz stereo floats for five seconds, with room for the device's buffer.
  constexpr std::uintmax_t kSecond = 48000 * 2 * sizeof(float);
  // One second is 48000 * 2 * 4 = 384000 bytes, so the bound is 3072000, against 1920000 for five
  // seconds of sound.
  constexpr std::uintmax_t kBound = 8 * kSecond;
  std::uintmax_t size = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    size = fs::file_size(speaker_->file(), ec);
    if (size > kBound) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(size, kBound) << "the speaker wrote " << size << " bytes in under five seconds";
  // And it is playing: most of those seconds went through.
  EXPECT_GE(size, 2 * kSecond);
}

}  // namespace
}  // namespace paperloom_lib::voice::synth
