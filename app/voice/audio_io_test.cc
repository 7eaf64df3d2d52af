/*
 * Checks sample conversion and overflow reporting on plain buffers, then whole streams through
 * ALSA. The file-backed tests put two devices into a private ALSA configuration: the microphone
 * reads mic.raw from a temporary folder and the speaker writes into a file, so a test can compare
 * exact sample values. Streams run on threads of their own, so the tests poll a ring or the file's
 * size until a deadline and then assert on what arrived. The last group plays a tone through
 * PulseAudio and listens for it, and is skipped unless an environment variable is set.
 */
#include "app/voice/audio_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "app/voice/mixer.h"
#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace paperloom_lib::voice::audio_io {
namespace {

using namespace std::chrono_literals;

// The four values in whole frames give (16384 - 16384) / 2 = 0 and 32767 / 32768. The fifth has no
// partner and yields nothing, nor does it count as dropped: the total further down is exactly 12.
TEST(AudioSamples, CaptureBuffersBecomeMonoFramesAndOverflowIsCounted) {
  auto [producer, consumer] = ring::make_ring<float>(8);
  const std::int16_t stereo[] = {16384, -16384, 32767, 32767, 100};  // a trailing half frame
  capture_to_ring(SampleFormat::I16, stereo, 5, 2, producer);
  std::vector<float> got;
  consumer.drain_into(got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], 0.f);
  EXPECT_EQ(got[1], 32767.f / 32768.f);

  // Unsigned samples are centred on 32768: (65535 - 32768) / 32768 = 32767 / 32768, and 0 gives
  // -1.
  const std::uint16_t unsigned_mono[] = {32768, 65535, 0};
  capture_to_ring(SampleFormat::U16, unsigned_mono, 3, 1, producer);
  got.clear();
  consumer.drain_into(got);
  EXPECT_EQ(got, (std::vector<float>{0.f, 32767.f / 32768.f, -1.f}));

  // A loop that stops draining: the ring keeps its oldest samples and drops and
  // counts the rest.
  std::vector<float> many(20);
  // Multiples of 1/32 are exact in a float, so the kept samples can be compared for equality.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i) / 32.f;
  capture_to_ring(SampleFormat::F32, many.data(), many.size(), 1, producer);
  got.clear();
  consumer.drain_into(got);
  EXPECT_EQ(got, std::vector<float>(many.begin(), many.begin() + 8));
  EXPECT_EQ(consumer.dropped(), 12u);

  // The consumer reports the loss once, and again only when it grows.
  paperloom_testing::LogCapture logs;
  OverflowLog log("dictation microphone");
  EXPECT_EQ(log.check(consumer), 12u);
  EXPECT_EQ(log.check(consumer), 0u);
  // The drain above emptied the ring, so 8 of these 10 fit and 2 are lost. The ring's own count
  // runs on to 14, while check answers the difference from its last report.
  capture_to_ring(SampleFormat::F32, many.data(), 10, 1, producer);
  EXPECT_EQ(log.check(consumer), 2u);
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn, "dictation microphone fell behind: 12 samples dropped (12 in all)"), 1u);
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn, "dictation microphone fell behind: 2 samples dropped (14 in all)"), 1u);
}

TEST(AudioSamples, SpeakerValuesSaturateInEveryFormat) {
  struct Case {
    SampleFormat format;
    float in;
    double out;
  };
  // Full scale has to clamp, not wrap: 1.0 * 32768 is one past the largest 16-bit value. NaN
  // becomes 0, and unsigned silence is the midpoint 32768. Expected values are doubles because a
  // float can't hold 2147483647 exactly.
  const Case cases[] = {
      {SampleFormat::I16, 1.f, 32767},        {SampleFormat::I16, -1.f, -32768},
      {SampleFormat::I32, 1.f, 2147483647.0}, {SampleFormat::I32, -1.f, -2147483648.0},
      {SampleFormat::I32, NAN, 0},            {SampleFormat::U16, 1.f, 65535},
      {SampleFormat::U16, -1.f, 0},           {SampleFormat::U16, 0.f, 32768},
      {SampleFormat::F64, 0.5f, 0.5},         {SampleFormat::I16, 0.99999f, 32767},
  };
  for (const auto& c : cases) {
    std::byte buf[8]{};
    float_to_sample(c.format, c.in, buf, 0);
    double v = 0;
    // Reads the value back in its own type. A format without an arm leaves v at 0, so a new row in
    // another format needs an arm as well.
    switch (c.format) {
      case SampleFormat::I16: v = *reinterpret_cast<std::int16_t*>(buf); break;
      case SampleFormat::I32: v = *reinterpret_cast<std::int32_t*>(buf); break;
      case SampleFormat::U16: v = *reinterpret_cast<std::uint16_t*>(buf); break;
      case SampleFormat::F64: v = *reinterpret_cast<double*>(buf); break;
      default: break;
    }
    EXPECT_EQ(v, c.out) << format_name(c.format) << " " << c.in;
  }
  // Support differs by direction: F64 can be played but not captured.
  EXPECT_FALSE(capture_format_supported(SampleFormat::F64));
  EXPECT_TRUE(playback_format_supported(SampleFormat::F64));
  EXPECT_FALSE(playback_format_supported(SampleFormat::U8));
  EXPECT_EQ(format_name(SampleFormat::F64), "F64");
}

// An ALSA configuration of the test's own: a microphone that plays a raw file
// back sample-exact, unpaced, and a speaker that writes into a file at the
// sound's pace (an open stream unpaced would fill the disk with its silence).
class AlsaFiles : public ::testing::Test {
 protected:
  // Has to finish before a test touches ALSA: it writes the device definitions and points
  // ALSA_CONFIG_PATH at them. The variable belongs to the whole process, so TearDown puts it back.
  void SetUp() override {
    const char* old = std::getenv("ALSA_CONFIG_PATH");
    // Copied, since setenv may invalidate the pointer getenv gave.
    if (old) saved_ = old;
    had_ = old != nullptr;
    speaker_.emplace(dir_ / "speaker");
    std::ofstream conf(dir_ / "test.conf");
    conf << "pcm.testmic { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << (dir_ / "mic.raw").string()
         << "\" format \"raw\" }\n"
         << speaker_->device("testspk");
    // Closing flushes the definitions before ALSA can read them.
    conf.close();
    // The system's alsa.conf comes first in the list, so the standard definitions remain and the
    // test's two devices are added to them.
    const std::string path = "/usr/share/alsa/alsa.conf:" + (dir_ / "test.conf").string();
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  }
  void TearDown() override {
    // had_ tells an unset variable from one set to an empty string.
    if (had_) setenv("ALSA_CONFIG_PATH", saved_.c_str(), 1);
    else unsetenv("ALSA_CONFIG_PATH");
  }
  // Declared before speaker_, so the folder is destroyed after the speaker that writes into it.
  paperloom_testing::TempDir dir_;
  std::optional<paperloom_testing::PacedSpeaker> speaker_;
  std::string saved_;
  bool had_ = false;
};

// A name is matched without its surrounding blanks, and a name of blanks alone counts as empty.
TEST_F(AlsaFiles, UnknownAndBlankNamesOpenTheDefaultDevice) {
  EXPECT_EQ(find("testmic", Direction::Capture), "testmic");
  EXPECT_EQ(find("  testmic ", Direction::Capture), "testmic");
  EXPECT_EQ(find("no such device", Direction::Capture), "default");
  EXPECT_EQ(find("", Direction::Playback), "default");
  EXPECT_EQ(find("   ", Direction::Playback), "default");
}

TEST_F(AlsaFiles, TheMicrophoneDeliversTheFileAsMonoSamples) {
  // 0.25 s of two channels whose mean is a ramp.
  std::vector<float> frames;
  // v runs from -0.5 to 0.499 and repeats after 1000 frames. The channels lie 0.25 above and below
  // it, so averaging gives v back, while taking one channel alone would be off by 0.25.
  for (int i = 0; i < 12000; ++i) {
    const float v = static_cast<float>(i % 1000) / 1000.f - 0.5f;
    frames.push_back(v + 0.25f);
    frames.push_back(v - 0.25f);
  }
  // The temporary stream closes at the end of this statement, so all 12000 * 2 * 4 = 96000 bytes
  // are written before the device opens.
  std::ofstream(dir_ / "mic.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * 4));
  auto config = default_config("testmic", Direction::Capture);
  ASSERT_TRUE(config) << config.error();
  // A raw file has no header: its bytes give the ramp only if the stream runs as two-channel
  // float.
  ASSERT_EQ(config->format, SampleFormat::F32);
  ASSERT_EQ(config->rate, 48000u);
  ASSERT_EQ(config->channels, 2u);

  auto in = open_input("testmic");
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->sample_rate, 48000u);
  std::vector<float> got;
  const auto until = std::chrono::steady_clock::now() + 5s;
  // drain_into appends, so got grows from round to round. The deadline ends the wait if the stream
  // stalls, and the size check below then fails.
  while (got.size() < 12000 && std::chrono::steady_clock::now() < until) {
    in->samples.drain_into(got);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(got.size(), 12000u);
  // ASSERT_FLOAT_EQ leaves room for the rounding that adding and subtracting 0.25 brings.
  for (int i = 0; i < 12000; ++i) {
    ASSERT_FLOAT_EQ(got[i], static_cast<float>(i % 1000) / 1000.f - 0.5f) << "sample " << i;
  }
  EXPECT_FALSE(in->status->lost.load());
}

// Gives one value for every sample whatever the time, so any other value in the output file must
// come from the stream.
class Constant final : public Renderer {
 public:
  explicit Constant(float v) : v_(v) {}
  void render(std::span<float> out, std::uint64_t, std::uint64_t) override { std::fill(out.begin(), out.end(), v_); }

 private:
  float v_;
};

TEST_F(AlsaFiles, TheSpeakerWritesTheRenderedSignalToEveryChannel) {
  // Set by the factory on the stream's thread; it lives outside the block because it is read after
  // the stream is gone.
  std::uint32_t seen_rate = 0;
  {
    auto out = open_output("testspk", [&](std::uint32_t rate) {
      seen_rate = rate;
      return std::make_unique<Constant>(0.25f);
    });
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->channels, 2u);
    // The first 4096 samples, at the sound's pace.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (speaker_->bytes() < 4096 * 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(seen_rate, 48000u);
  // Read after the stream's destructor has run. 4096 floats are 2048 frames of two channels; each
  // being 0.25 shows the mono signal copied to both.
  std::ifstream file(speaker_->file(), std::ios::binary);
  std::vector<float> written(4096);
  file.read(reinterpret_cast<char*>(written.data()), 4096 * 4);
  ASSERT_EQ(file.gcount(), 4096 * 4);
  for (float v : written) ASSERT_EQ(v, 0.25f);
}

TEST_F(AlsaFiles, TheSpeakersMixerPlaysQueuedSpeechAndHandsBackTheFarEnd) {
  auto shared = std::make_shared<mixer::MixerShared>();
  mixer::SessionRings rings;
  auto out = open_output("testspk", [&](std::uint32_t rate) {
    return std::make_unique<mixer::Mixer>(shared, rate, rings);
  });
  ASSERT_TRUE(out) << out.error();
  // Counted before the push, because the mixer may take the item at once. The count is back at 0
  // below, when the 4800 samples (0.1 s at 48 kHz) have been played.
  shared->queued.fetch_add(1);
  ASSERT_TRUE(rings.chunks.push_one(mixer::MixerItem{false, std::vector<float>(4800, 0.25f), 1, 0}));
  std::vector<mixer::MixerEvent> events;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (events.size() < 2 && std::chrono::steady_clock::now() < until) {
    rings.events.drain_into(events);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, mixer::MixerEventKind::Started);
  EXPECT_EQ(events[1].kind, mixer::MixerEventKind::Finished);
  EXPECT_EQ(shared->queued.load(), 0);
  std::vector<float> far;
  rings.far_end.drain_into(far);
  // The far end holds the speech exactly once, whatever other values the ring carries around it.
  EXPECT_EQ(std::count(far.begin(), far.end(), 0.25f), 4800);
  mixer::MixerItem back;
  EXPECT_TRUE(rings.returned.pop_one(back));
}

// A session's speaker may be reopened (a lost device): what the mixer reports
// stays on the session's clock, counted from the shared state's creation, so a
// reopened speaker neither dates its speech before the time it was opened nor
// makes the assistant's recent voice look long past.
TEST_F(AlsaFiles, AReopenedSpeakerKeepsTheSessionsClock) {
  auto shared = std::make_shared<mixer::MixerShared>();
  // Nanoseconds since the shared state was created, the scale in which the mixer reports at_ns and
  // last_audible_ns.
  auto since_created = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - shared->created)
                                          .count());
  };
  std::uint64_t previous_finish = 0;
  for (int opening = 0; opening < 2; ++opening) {
    // Puts each opening at least 60 ms after the creation. Times counted from the stream's own
    // start would begin near 0 and fall below opened_at.
    std::this_thread::sleep_for(60ms);
    const std::uint64_t opened_at = since_created();
    // Each pass gets new rings and a new stream; shared carries over. The stream is declared after
    // the rings, so it closes before they go.
    mixer::SessionRings rings;
    auto out = open_output("testspk", [&](std::uint32_t rate) {
      return std::make_unique<mixer::Mixer>(shared, rate, rings);
    });
    ASSERT_TRUE(out) << out.error();
    shared->queued.fetch_add(1);
    const auto id = static_cast<std::uint32_t>(opening + 1);
    ASSERT_TRUE(rings.chunks.push_one(mixer::MixerItem{false, std::vector<float>(480, 0.5f), id, 0}));
    std::vector<mixer::MixerEvent> events;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (events.size() < 2 && std::chrono::steady_clock::now() < until) {
      rings.events.drain_into(events);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(events.size(), 2u) << "opening " << opening;
    EXPECT_EQ(events[0].id, id);
    EXPECT_GE(events[0].at_ns, opened_at) << "opening " << opening;
    // On the second pass this orders the two speakers: the new start can't precede the old finish.
    EXPECT_GE(events[0].at_ns, previous_finish) << "opening " << opening;
    EXPECT_GE(shared->last_audible_ns.load(), opened_at) << "opening " << opening;
    previous_finish = events[1].at_ns;
  }
}

// Each test has a fixture object and folder of its own, so no mic.raw from another test is there.
TEST_F(AlsaFiles, AMicrophoneThatCannotOpenSaysWhy) {
  // The file device reads its input file when it opens; without one there is
  // no microphone.
  auto in = open_input("testmic");
  ASSERT_FALSE(in);
  EXPECT_TRUE(in.error().starts_with("Couldn't ")) << in.error();
}

}  // namespace
}  // namespace paperloom_lib::voice::audio_io

namespace paperloom_lib::voice::audio_io {
namespace {

// On PulseAudio's null sink (testing/with-pulseaudio.sh, its own CTest entry):
// real-time streams through ALSA's "pulse" device.
class AudioInPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PAPERLOOM_TEST_PULSE") == nullptr)
      GTEST_SKIP() << "runs under testing/with-pulseaudio.sh (its own CTest entry)";
  }
};

// A 440 Hz sine that keeps its position in n_ across blocks, so the wave has no jump where one
// buffer ends.
class Tone final : public Renderer {
 public:
  explicit Tone(std::uint32_t rate) : rate_(rate) {}
  void render(std::span<float> out, std::uint64_t, std::uint64_t) override {
    // The modulo keeps the sine's argument small enough for a float's precision. It causes no
    // jump, because one second holds 440 whole periods.
    for (auto& v : out) v = 0.5f * std::sin(2.f * 3.14159265f * 440.f * static_cast<float>(n_++ % rate_) / static_cast<float>(rate_));
  }

 private:
  std::uint32_t rate_;
  std::uint64_t n_ = 0;
};

TEST_F(AudioInPulse, WhatTheSpeakerPlaysComesBackOnTheMonitor) {
  auto in = open_input("pulse");
  ASSERT_TRUE(in) << in.error();
  auto out = open_output("pulse", [](std::uint32_t rate) { return std::make_unique<Tone>(rate); });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(find("pulse", Direction::Playback), "pulse");

  std::vector<float> got;
  double best = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && best < 0.3) {
    std::this_thread::sleep_for(20ms);
    // Early rounds may hold silence from before the tone arrives, so each round measures its own
    // samples and the loudest counts.
    got.clear();
    in->samples.drain_into(got);
    // Fewer than 256 samples, about 5 ms at 48 kHz, cover too few periods for a steady RMS.
    if (got.size() < 256) continue;
    double sum = 0;
    for (float v : got) sum += static_cast<double>(v) * v;
    best = std::max(best, std::sqrt(sum / static_cast<double>(got.size())));
  }
  // A sine of amplitude 0.5 has an RMS of 0.35.
  EXPECT_GT(best, 0.3);
  // Starts at 0, so a larger value shows that the running stream has stored a latency.
  EXPECT_GT(out->status->latency_us.load(), 0u);
  EXPECT_FALSE(in->status->lost.load());
  EXPECT_FALSE(out->status->lost.load());
}

}  // namespace
}  // namespace paperloom_lib::voice::audio_io
