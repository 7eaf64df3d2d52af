/*
 * Tests read-aloud from the arithmetic up to the commands. The first tests call the resampler,
 * gain and sample conversions directly, then drive a Feeder by hand and check the player's slot
 * rules on a local TtsPlayer. The ReadAloud fixture runs the tts_play_* commands against ALSA
 * devices defined in a temporary configuration and reads the events from a fake host's channel
 * log. Those tests share the process-wide player, speech engine and environment, so the fixture
 * stops the session, waits for the closed events and restores the environment after each test.
 */
#include "app/voice/tts_playback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/voice/tts.h"
#include "app/shell/fake_host.h"
#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace paperloom_lib::commands::tts_playback {
namespace {

namespace fs = std::filesystem;
namespace testing = paperloom_lib::commands::testing;
using namespace std::chrono_literals;
using voice::audio_io::SampleFormat;

// Checks lengths, levels and the early exits that return a copy.
TEST(PlaybackResample, ConvertsWholeBlocks) {
  const std::vector<float> flat(24000, 0.5f);
  const auto up = resample(flat, 24000, 48000);
  ASSERT_EQ(up.size(), 48000u);
  // A constant far from the edges keeps its level; near them it falls.
  EXPECT_NEAR(up[24000], 0.5f, 0.005f);
  EXPECT_NEAR(up.back(), 0.25f, 0.03f);  // half the kernel lies beyond the end
  // 24000 * 2/3 = 16000, so no rounding is involved here.
  EXPECT_EQ(resample(flat, 24000, 16000).size(), 16000u);
  EXPECT_EQ(resample(std::vector<float>{0.3f}, 24000, 44100).size(), 2u);  // round(1.8375)
  const std::vector<float> some = {0.1f, -0.2f, 0.3f};
  EXPECT_EQ(resample(some, 0, 48000), some);
  EXPECT_EQ(resample(some, 48000, 0), some);
  EXPECT_EQ(resample(some, 48000, 48000), some);
  EXPECT_TRUE(resample({}, 24000, 48000).empty());
  // A 1 kHz tone survives a 24 → 16 kHz conversion at its level.
  std::vector<float> tone(24000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * M_PI * 1000.0 * i / 24000.0);
  const auto down = resample(tone, 24000, 16000);
  double sum = 0;
  // Skips a quarter second at each end, where the level falls. The 8000 samples left are 500 whole
  // periods of 16 samples, so the mean square isn't skewed by a partial period; the expected level
  // is 0.5 / sqrt(2), about 0.354.
  for (std::size_t i = 4000; i < 12000; ++i) sum += down[i] * down[i];
  EXPECT_NEAR(std::sqrt(sum / 8000.0), 0.5 / std::sqrt(2.0), 0.01);
}

// Covers both clamps, a value passed through unchanged, and the two ways to a non-finite float:
// NaN and overflow on narrowing.
TEST(PlaybackGain, IsClampedAndNeverInfinite) {
  EXPECT_EQ(sanitize_gain(2.5), 1.f);
  EXPECT_EQ(sanitize_gain(-0.3), 0.f);
  EXPECT_EQ(sanitize_gain(1e39), 1.f);  // beyond a 32-bit float
  EXPECT_EQ(sanitize_gain(NAN), 1.f);
  EXPECT_EQ(sanitize_gain(0.25), 0.25f);
}

TEST(PlaybackSamples, ConvertEveryStreamType) {
  struct Case {
    SampleFormat f;
    float v;
    double want;
  };
  // The values sit on the edges: 1.0 must be cut to the highest integer, -1.0 must reach the
  // lowest, 0 must land on the midpoint of unsigned formats, NaN must turn into 0, and -0.999 *
  // 128 = -127.87 must lose its fraction towards zero.
  const Case cases[] = {
      {SampleFormat::I8, 1.f, 127},           {SampleFormat::I8, -1.f, -128},       {SampleFormat::U8, 0.f, 128},
      {SampleFormat::U8, 1.f, 255},           {SampleFormat::I16, 0.5f, 16384},     {SampleFormat::U16, -1.f, 0},
      {SampleFormat::I32, -1.f, -2147483648.0}, {SampleFormat::I32, 1.f, 2147483647.0}, {SampleFormat::U32, 0.f, 2147483648.0},
      {SampleFormat::F64, 0.25f, 0.25},       {SampleFormat::I16, NAN, 0},          {SampleFormat::I8, -0.999f, -127},
  };
  for (const auto& c : cases) {
    std::byte buf[8]{};
    write_sample(c.f, c.v, buf, 0);
    // A double holds each 32-bit integer exactly, so one type serves for comparing all the
    // formats.
    double got = 0;
    switch (c.f) {
      case SampleFormat::I8: got = *reinterpret_cast<std::int8_t*>(buf); break;
      case SampleFormat::U8: got = *reinterpret_cast<std::uint8_t*>(buf); break;
      case SampleFormat::I16: got = *reinterpret_cast<std::int16_t*>(buf); break;
      case SampleFormat::U16: got = *reinterpret_cast<std::uint16_t*>(buf); break;
      case SampleFormat::I32: got = *reinterpret_cast<std::int32_t*>(buf); break;
      case SampleFormat::U32: got = *reinterpret_cast<std::uint32_t*>(buf); break;
      case SampleFormat::F64: got = *reinterpret_cast<double*>(buf); break;
      default: break;
    }
    EXPECT_EQ(got, c.want) << voice::audio_io::format_name(c.f) << " " << c.v;
  }
}

// The data callback alone, fed by hand.
struct FeederRig {
  // The feeder gets the producer end and the rig keeps the consumer, so a test plays both the
  // audio thread and the playback thread. The rate is fixed at 48000, which sets the gain step.
  // The channel and control members are initialised before this body uses them.
  explicit FeederRig(std::uint32_t channels = 1) {
    auto [tx, rx] = voice::ring::make_ring<FeederMsg>(256);
    msgs = std::move(rx);
    feeder.emplace(chunks, tx, control, 48000, channels);
  }
  // The channel count must match the one given to the constructor: fill writes by the feeder's own
  // count, and a smaller number here would make the buffer too short.
  std::vector<float> play(std::size_t frames, std::uint32_t channels = 1) {
    std::vector<float> out(frames * channels);
    feeder->fill(SampleFormat::F32, out.data(), frames);
    return out;
  }
  // Empties the ring, so each call returns just what happened since the one before.
  std::vector<std::pair<FeederMsg::Kind, std::uint32_t>> events() {
    std::vector<std::pair<FeederMsg::Kind, std::uint32_t>> out;
    FeederMsg m;
    while (msgs.pop_one(m)) out.emplace_back(m.kind, m.seq);
    return out;
  }
  std::shared_ptr<ChunkChannel> chunks = std::make_shared<ChunkChannel>();
  std::shared_ptr<PlaybackControl> control = std::make_shared<PlaybackControl>();
  voice::ring::Consumer<FeederMsg> msgs;
  std::optional<Feeder> feeder;
};

// The seqs 7 and 3 run against the sending order, which shows that arrival decides and the number
// is only carried along.
TEST(PlaybackFeeder, PlaysChunksBackToBackInArrivalOrder) {
  FeederRig rig;
  ASSERT_TRUE(rig.chunks->send(PlaybackChunk{{0.1f, 0.2f, 0.3f}, 7}, *rig.control));
  ASSERT_TRUE(rig.chunks->send(PlaybackChunk{{0.4f, 0.5f}, 3}, *rig.control));
  // Asks for 8 frames with 5 samples queued. The sixth frame retires the second chunk, so its
  // Finished message is already there. The gain starts at its target of 1, so the samples come
  // through exactly and can be compared with equality.
  const auto out = rig.play(8);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.f, 0.f, 0.f}));
  using K = FeederMsg::Kind;
  EXPECT_EQ(rig.events(), (std::vector<std::pair<K, std::uint32_t>>{{K::Started, 7}, {K::Finished, 7}, {K::Started, 3},
                                                                     {K::Finished, 3}}));
  // An empty queue plays silence and says nothing; the next chunk plays when it comes.
  EXPECT_EQ(rig.play(4), std::vector<float>(4, 0.f));
  EXPECT_TRUE(rig.events().empty());
  ASSERT_TRUE(rig.chunks->send(PlaybackChunk{{0.6f}, 9}, *rig.control));
  EXPECT_EQ(rig.play(2), (std::vector<float>{0.6f, 0.f}));
  // Ended with nothing left: drained, once.
  rig.control->ended.store(true);
  // The first call retires the spent chunk and reports the drain; the second shows that Drained
  // isn't repeated.
  rig.play(4);
  rig.play(4);
  EXPECT_EQ(rig.events(), (std::vector<std::pair<K, std::uint32_t>>{{K::Started, 9}, {K::Finished, 9}, {K::Drained, 0}}));
}

// A chunk of 100 samples is stopped after 10, so most of it is still waiting when the next fill
// must turn silent.
TEST(PlaybackFeeder, StoppingSilencesTheStreamAtOnce) {
  FeederRig rig;
  ASSERT_TRUE(rig.chunks->send(PlaybackChunk{std::vector<float>(100, 0.5f), 1}, *rig.control));
  rig.play(10);
  rig.control->stopped.store(true);
  // Filled with 7 beforehand, so the check proves that silence was written and the buffer wasn't
  // just left alone. For U8 silence is 128.
  std::vector<std::uint8_t> out(16, 7);
  rig.feeder->fill(SampleFormat::U8, out.data(), 16);
  EXPECT_EQ(out, std::vector<std::uint8_t>(16, 128));
  using K = FeederMsg::Kind;
  EXPECT_EQ(rig.events(), (std::vector<std::pair<K, std::uint32_t>>{{K::Started, 1}}));  // no end for the cut chunk
}

TEST(PlaybackFeeder, GainGlidesWithA30msTimeConstantOnEveryChannel) {
  FeederRig rig(2);
  EXPECT_NEAR(rig.feeder->gain_step(), 0.000694f, 0.000001f);
  // With samples of 1 the output is the gain curve itself. The 4800 samples outlast the 2880
  // frames played, so the chunk doesn't run out during the check.
  ASSERT_TRUE(rig.chunks->send(PlaybackChunk{std::vector<float>(4800, 1.f), 1}, *rig.control));
  rig.control->set_gain(0.f);
  // 2880 frames are 60 ms, two time constants.
  const auto out = rig.play(2880, 2);
  // Both channels of a frame carry the same value, so the checks below look at the left one alone.
  for (std::size_t f = 0; f < 2880; ++f) ASSERT_EQ(out[2 * f], out[2 * f + 1]);
  // Never a jump: each frame falls by a small step.
  for (std::size_t f = 1; f < 2880; ++f) ASSERT_LE(out[2 * f], out[2 * f - 2]);
  // The first frame has already taken one step: 1 - 0.000694 = 0.9993.
  EXPECT_GT(out[0], 0.99f);
  // Frame 1439 is the 1440th step, where e^-1 or about 0.368 of the gain is left.
  EXPECT_NEAR(out[2 * 1439], std::exp(-1.f), 0.01f);  // 30 ms
  // After two time constants e^-2, about 0.135, is left.
  EXPECT_LT(out[2 * 2879], 0.14f);
}

// The slot's rules: a session stopped or replaced while its device opens is not
// revived by its opener, and a thread releases only the session it started.
TEST(PlaybackSlot, OpenersAndThreadsTouchOnlyTheirOwnSession) {
  // A player of its own, so the test doesn't touch the slot the commands use.
  TtsPlayer p;
  auto first = std::make_shared<PlaybackControl>();
  auto second = std::make_shared<PlaybackControl>();
  p.install(Session{"s", first, nullptr, 0});
  // Stops the session before its opener reports back, as a user could while the device is still
  // opening.
  p.stop_id("s");
  EXPECT_TRUE(first->stopped.load());
  EXPECT_FALSE(p.opened("s", first, std::make_shared<ChunkChannel>(), 48000));  // "The playback session was stopped."
  EXPECT_EQ(p.current_id(), std::nullopt);

  first = std::make_shared<PlaybackControl>();
  p.install(Session{"s", first, nullptr, 0});
  p.install(Session{"s", second, nullptr, 0});  // the same id again
  EXPECT_TRUE(first->stopped.load());
  EXPECT_FALSE(second->stopped.load());
  // The id matches, but the control block belongs to the replaced session, so the late opener is
  // turned away.
  EXPECT_FALSE(p.opened("s", first, std::make_shared<ChunkChannel>(), 48000));
  p.release("s", first);  // the replaced session's thread ends
  ASSERT_EQ(p.current_id(), "s");
  // The successor can still be opened after the old session's opener and release have both been
  // ignored.
  EXPECT_TRUE(p.opened("s", second, std::make_shared<ChunkChannel>(), 44100));
  auto read = p.read("s");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rate, 44100u);
  EXPECT_EQ(read->control, second);
  // A foreign id must leave the session's flags alone; the next call, with the right id, sets
  // ended.
  EXPECT_FALSE(p.end("other"));
  EXPECT_TRUE(p.end("s"));
  EXPECT_TRUE(second->ended.load());
  p.release("s", second);
  EXPECT_EQ(p.current_id(), std::nullopt);
}

// The commands against ALSA's file device, played at the sound's pace (a
// session held open plays silence, which unpaced would fill the disk), and the
// tiny stand-in model.
class ReadAloud : public ::testing::Test {
 protected:
  // Prepares the speaker and the ALSA configuration first, then the environment variable that
  // points to them, and last the command context and a small voice model in the data directory. It
  // all lives in the test's temporary directory.
  void SetUp() override {
    // The earlier value is kept so that TearDown can tell a variable that was set from one that
    // was absent.
    const char* old = std::getenv("ALSA_CONFIG_PATH");
    had_ = old != nullptr;
    if (old) saved_ = old;
    speaker_.emplace(tmp_ / "speaker");
    std::ofstream conf(tmp_ / "test.conf");
    // The broken device can be looked up by name but points at a sound card that isn't expected to
    // exist, which gives the case of a known device that fails to open.
    conf << speaker_->device("testspk") << "pcm.broken { type hw card 9 }\n";
    // No sound card here: the system default is a null device, unless a test
    // wants it to fail too.
    std::ofstream(tmp_ / "default.conf") << "pcm.!default { type null }\n";
    // Closing flushes the file before a device is opened from it.
    conf.close();
    use_default(true);
    ctx.host = &host;
    ctx.events = paperloom_core::events::null_sink();
    ctx.paths.app_data_dir = tmp_.path() / "data";
    fs::create_directories(kokoro());
    ASSERT_TRUE(paperloom_testing::write_tiny_kokoro(kokoro(), "model.onnx", {{"af_test", 2}}));
  }
  // The player outlives the fixture, so a session left open would go on sending to a host that is
  // about to be destroyed.
  void TearDown() override {
    player().stop_current();
    // Every playback thread has said "closed" before the fake host goes.
    wait_for([&] { return closed_count() >= opened_; }, 3s);
    if (had_) setenv("ALSA_CONFIG_PATH", saved_.c_str(), 1);
    else unsetenv("ALSA_CONFIG_PATH");
    tts::engine().unload_if_spec("model.onnx");
  }
  // Joins the system's configuration with the test's own files, separated by colons. Leaving out
  // the last file removes the working default, so that opening the default fails too.
  void use_default(bool working) {
    std::string path = "/usr/share/alsa/alsa.conf:" + (tmp_ / "test.conf").string();
    if (working) path += ":" + (tmp_ / "default.conf").string();
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  }
  fs::path kokoro() const { return tmp_.path() / "data" / "kokoro-tts"; }
  Result<Json> open(const std::string& id, std::optional<std::string> device, int channel) {
    Json args = {{"sessionId", id}, {"device", device ? Json(*device) : Json(nullptr)}};
    auto r = testing::call(ctx, "tts_play_open", {{"args", args}, {"channel", "__CHANNEL__:" + std::to_string(channel)}});
    // Counts successful opens only: a device that fails to open sends no closed event, and
    // TearDown would wait for one in vain.
    if (r) ++opened_;
    return r;
  }
  // Voice and model are fixed to the ones written in SetUp, so tests vary just the session, the
  // number and the text.
  Result<Json> synth(const std::string& id, std::uint32_t seq, const std::string& text) {
    return testing::call(ctx, "tts_play_synth",
                         {{"args", {{"sessionId", id}, {"seq", seq}, {"text", text}, {"voice", "af_test"},
                                    {"speed", nullptr}, {"model", "model.onnx"}}}});
  }
  // One channel's events in the order they were sent. Giving each session its own channel number
  // keeps the events of overlapping sessions apart.
  std::vector<Json> messages(std::uint64_t channel) {
    std::vector<Json> out;
    for (const auto& [id, m] : host.channel_log())
      if (id == channel) out.push_back(m);
    return out;
  }
  // Counts over all channels, so a test with several sessions should look at messages() for a
  // particular one.
  int closed_count() {
    int n = 0;
    for (const auto& [id, m] : host.channel_log()) n += m["type"] == "closed";
    return n;
  }
  // Polls every 2 ms and asks once more at the deadline, so a condition that came true during the
  // last sleep still counts.
  static bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds within = 5s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return f();
  }
  // The speaker file's first channel from the first sound on.
  std::vector<float> played() {
    // The file is complete only once the speaker has played what it was given.
    EXPECT_TRUE(speaker_->played_all());
    std::ifstream in(speaker_->file(), std::ios::binary);
    std::vector<float> all;
    // Room for 8192 stereo frames; the first channel is picked out by taking each second float.
    std::vector<float> block(2 * 8192);
    while (in) {
      // The last read comes up short and ends the loop, but its bytes still count, so the size is
      // taken from gcount.
      in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size() * sizeof(float)));
      const auto frames = static_cast<std::size_t>(in.gcount()) / (2 * sizeof(float));
      for (std::size_t i = 0; i < frames; ++i) all.push_back(block[2 * i]);
    }
    // Drops the silence the open stream plays before the first piece arrives.
    const auto first = std::find_if(all.begin(), all.end(), [](float v) { return v != 0.f; });
    return std::vector<float>(first, all.end());
  }
  // Synthesises the same text directly and resamples it as play_piece does, which gives the exact
  // samples the device should receive.
  std::vector<float> expected_piece(const std::string& text) {
    auto s = tts::synth_with(tts::engine(), kokoro(), tts::TtsSynthArgs{text, "af_test", std::nullopt, "model.onnx"}, nullptr);
    EXPECT_TRUE(s);
    return resample(*s, 24000, 48000);
  }
  paperloom_testing::TempDir tmp_;
  std::optional<paperloom_testing::PacedSpeaker> speaker_;
  shell::FakeHost host;
  CommandContext ctx;
  int opened_ = 0;
  std::string saved_;
  bool had_ = false;
};

// Follows one session from open to closed and compares the events, the reported lengths and the
// sound in the speaker file.
TEST_F(ReadAloud, PiecesPlayGaplessThenDrainAndClose) {
  auto opened = open("s1", "testspk", 11);
  ASSERT_TRUE(opened) << testing::error_text(opened);
  EXPECT_EQ(*opened, Json::parse(R"({"sampleRate": 48000, "warning": null})"));
  const auto a = expected_piece("First piece.");
  const auto b = expected_piece("Second one.");
  // Number 5 goes before number 2, so the events below must follow the order of the calls.
  auto first = synth("s1", 5, "First piece.");
  ASSERT_TRUE(first) << testing::error_text(first);
  EXPECT_DOUBLE_EQ(first->get<double>(), static_cast<double>(a.size()) / 48000.0);
  ASSERT_TRUE(synth("s1", 2, "Second one."));
  // Blank text yields no samples: the call succeeds with 0 seconds and queues nothing. That is why
  // number 9 is missing from the events.
  auto none = synth("s1", 9, "   ");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  ASSERT_TRUE(testing::call(ctx, "tts_play_end", {{"sessionId", "s1"}}));
  ASSERT_TRUE(wait_for([&] { return closed_count() == 1; }));
  const auto got = messages(11);
  // A start and an end for each of the two pieces with sound, then drained and closed.
  ASSERT_EQ(got.size(), 6u) << Json(got).dump();
  EXPECT_EQ(got[0], Json::parse(R"({"type": "chunk_start", "seq": 5})"));
  EXPECT_EQ(got[1], Json::parse(R"({"type": "chunk_end", "seq": 5})"));
  EXPECT_EQ(got[2], Json::parse(R"({"type": "chunk_start", "seq": 2})"));
  EXPECT_EQ(got[3], Json::parse(R"({"type": "chunk_end", "seq": 2})"));
  EXPECT_EQ(got[4], Json::parse(R"({"type": "drained"})"));
  EXPECT_EQ(got[5], Json::parse(R"({"type": "closed"})"));
  // The device got both pieces sample for sample, the second right after the first.
  const auto out = played();
  ASSERT_GE(out.size(), a.size() + b.size());
  std::size_t lead = 0;  // the first piece may itself begin with zeros
  while (lead < a.size() && a[lead] == 0.f) ++lead;
  // Compared from the first non-zero sample, because played() has cut the leading zeros from the
  // recording too. Equality holds because the gain stays at 1.
  for (std::size_t i = lead; i < a.size(); ++i) ASSERT_EQ(out[i - lead], a[i]) << i;
  // The second follows once synthesised (an unpaced device may have played
  // silence meanwhile; back-to-back joins are the feeder's test).
  std::size_t at = a.size() - lead;
  while (at < out.size() && out[at] == 0.f) ++at;
  std::size_t blead = 0;
  while (blead < b.size() && b[blead] == 0.f) ++blead;
  // Checked first, so that the loop below can't read past the recording.
  ASSERT_GE(out.size(), at + b.size() - blead);
  for (std::size_t i = blead; i < b.size(); ++i) ASSERT_EQ(out[at + i - blead], b[i]) << i;
  RecordProperty("speaker_bytes", std::to_string(fs::file_size(speaker_->file())));
  // The session is over: its slot is free and its commands do nothing.
  EXPECT_EQ(player().current_id(), std::nullopt);
  // With the slot empty, play_piece fails before it synthesises anything.
  EXPECT_EQ(testing::error_text(synth("s1", 1, "Late.")), "The playback session has ended.");
  EXPECT_TRUE(testing::call(ctx, "tts_play_stop", {{"sessionId", "s1"}}));
}

// With no piece queued, the next callback finds both queue and channel empty and reports the
// drain, so the session ends without a single chunk event.
TEST_F(ReadAloud, EndRightAfterOpenDrainsAtOnce) {
  ASSERT_TRUE(open("s1", std::nullopt, 12));
  ASSERT_TRUE(testing::call(ctx, "tts_play_end", {{"sessionId", "s1"}}));
  ASSERT_TRUE(wait_for([&] { return closed_count() == 1; }, 1s));
  EXPECT_EQ(messages(12), (std::vector<Json>{Json::parse(R"({"type": "drained"})"), Json::parse(R"({"type": "closed"})")}));
}

TEST_F(ReadAloud, AMissingDeviceFallsBackToTheDefaultWithAWarning) {
  // The blanks around the name are trimmed before the lookup, so the warning quotes it without
  // them.
  auto opened = open("s1", "  nowhere ", 13);
  ASSERT_TRUE(opened) << testing::error_text(opened);
  EXPECT_EQ((*opened)["warning"], "\u201Cnowhere\u201D isn't connected. Using the system default output.");
  // A name of nothing but blanks counts as no choice and gives no warning. This open also stops
  // s1, since there is one slot.
  auto blank = open("s2", "   ", 14);
  ASSERT_TRUE(blank);
  EXPECT_TRUE((*blank)["warning"].is_null());
  // This device is found but can't be configured, so the warning carries the reason in brackets
  // instead of saying it isn't connected.
  auto broken = open("s3", "broken", 20);
  ASSERT_TRUE(broken) << testing::error_text(broken);
  const std::string warning = (*broken)["warning"];
  EXPECT_TRUE(warning.starts_with("Couldn't play on \u201Cbroken\u201D (couldn't read the output configuration: ")) << warning;
  EXPECT_TRUE(warning.ends_with("). Using the system default output.")) << warning;
}

// Without a working default there is nothing to fall back to, so the error must reach the caller.
TEST_F(ReadAloud, WhenNoDeviceOpensTheOpenFailsAndFreesTheSlot) {
  use_default(false);
  auto r = open("s1", std::nullopt, 22);
  ASSERT_FALSE(r);
  EXPECT_TRUE(testing::error_text(r).starts_with("couldn't read the output configuration: ")) << testing::error_text(r);
  EXPECT_EQ(player().current_id(), std::nullopt);
  // No closed event either: a session whose device didn't open reports through the return value
  // alone.
  EXPECT_TRUE(messages(22).empty());
}

// The first session is cut off by the second, so it must end with closed alone.
TEST_F(ReadAloud, AnotherOpenStopsTheFirstSessionWithoutDrained) {
  ASSERT_TRUE(open("s1", "null", 15));
  ASSERT_TRUE(synth("s1", 1, "Hello."));
  ASSERT_TRUE(open("s2", "null", 16));
  // The first session's thread closes in its own time after the second open has returned, hence
  // the wait.
  ASSERT_TRUE(wait_for([&] { auto m = messages(15); return !m.empty() && m.back()["type"] == "closed"; }));
  for (const auto& m : messages(15)) EXPECT_NE(m["type"], "drained");
  EXPECT_EQ(testing::error_text(synth("s1", 2, "Gone.")), "The playback session has ended.");
  // Setting the gain of a session that is gone succeeds and changes nothing, so a late volume
  // change isn't an error to the caller.
  EXPECT_TRUE(testing::call(ctx, "tts_play_set_gain", {{"sessionId", "s1"}, {"gain", 0.5}}));
  EXPECT_EQ(player().current_id(), "s2");

  // Gains are stored sanitised.
  struct Case {
    Json gain;
    float stored;
  };
  // Above the range, below it, too large for a float, and an ordinary value that must pass
  // unchanged.
  const Case cases[] = {{2.5, 1.f}, {-0.3, 0.f}, {1e39, 1.f}, {0.5, 0.5f}};
  for (const auto& c : cases) {
    ASSERT_TRUE(testing::call(ctx, "tts_play_set_gain", {{"sessionId", "s2"}, {"gain", c.gain}}));
    EXPECT_EQ(player().read("s2")->control->gain(), c.stored) << c.gain.dump();
  }
}

// A session replaced by one under the same id: when the old session's thread
// ends it must leave the new session in the slot.
TEST_F(ReadAloud, AReplacedSessionsThreadLeavesItsSuccessorAlone) {
  ASSERT_TRUE(open("same", "null", 17));
  ASSERT_TRUE(open("same", "null", 18));
  ASSERT_TRUE(wait_for([&] { auto m = messages(17); return !m.empty() && m.back()["type"] == "closed"; }));
  // The slot is released just after closed is sent, so seeing that event doesn't yet prove the
  // release has run.
  std::this_thread::sleep_for(20ms);  // the old thread has released by now
  ASSERT_EQ(player().current_id(), "same");
  // A successful synthesis shows that the slot still holds an open channel and not just the right
  // id.
  auto r = synth("same", 1, "Still here.");
  EXPECT_TRUE(r) << testing::error_text(r);
  ASSERT_TRUE(testing::call(ctx, "tts_play_end", {{"sessionId", "same"}}));
  ASSERT_TRUE(wait_for([&] { auto m = messages(18); return !m.empty() && m.back()["type"] == "closed"; }));
  const auto m = messages(18);
  // The last event is closed, so the one before it must be drained: the successor ran to its
  // natural end.
  EXPECT_EQ(m[m.size() - 2]["type"], "drained");
}

// Walks through the failures a caller can meet and checks that each text comes back as it should,
// then that the session still works and can be stopped.
TEST_F(ReadAloud, ErrorsComeBackAsTheirTexts) {
  // Nothing open: synth fails, the others do nothing.
  EXPECT_EQ(testing::error_text(synth("none", 1, "x")), "The playback session has ended.");
  for (const char* cmd : {"tts_play_end", "tts_play_stop"})
    EXPECT_TRUE(testing::call(ctx, cmd, {{"sessionId", "none"}})) << cmd;
  ASSERT_TRUE(open("s1", "null", 19));
  // The unknown voice fails inside the synthesis, so its own message comes through without the
  // prefix for a failed worker.
  auto bad = testing::call(ctx, "tts_play_synth",
                           {{"args", {{"sessionId", "s1"}, {"seq", 1}, {"text", "x"}, {"voice", "nobody"}, {"model", "model.onnx"}}}});
  EXPECT_EQ(testing::error_text(bad), "Voice 'nobody' isn't downloaded. Get it in Settings → Voice & audio.");
  // Leaves out the number; the check looks for part of the text, because the rest of the message
  // isn't the point here.
  auto missing = testing::call(ctx, "tts_play_synth", {{"args", {{"sessionId", "s1"}, {"text", "x"}}}});
  EXPECT_NE(testing::error_text(missing).find("missing field `seq`"), std::string::npos) << testing::error_text(missing);
  // The array form of the record.
  auto arr = testing::call(ctx, "tts_play_synth", {{"args", Json::array({"s1", 4, "Hi.", "af_test", nullptr, "model.onnx"})}});
  EXPECT_TRUE(arr) << testing::error_text(arr);
  // A stop ends the session with closed and no drained.
  ASSERT_TRUE(testing::call(ctx, "tts_play_stop", {{"sessionId", "s1"}}));
  ASSERT_TRUE(wait_for([&] { auto m = messages(19); return !m.empty() && m.back()["type"] == "closed"; }, 1s));
  // A stop discards what is still queued, so the session mustn't claim to have played to its end.
  for (const auto& m : messages(19)) EXPECT_NE(m["type"], "drained");
}

// On PulseAudio's null sink (testing/with-pulseaudio.sh): a piece plays in real
// time and comes back on the sink's monitor.
class ReadAloudInPulse : public ReadAloud {
 protected:
  void SetUp() override {
    // Skipping here comes before the shared setup, so no devices or model are prepared for a run
    // without the sound server.
    if (std::getenv("PAPERLOOM_TEST_PULSE") == nullptr)
      GTEST_SKIP() << "runs under testing/with-pulseaudio.sh (its own CTest entry)";
    ReadAloud::SetUp();
  }
};

TEST_F(ReadAloudInPulse, APieceIsHeardOnTheMonitor) {
  // Recording starts before the piece is sent, so its beginning isn't missed.
  auto mic = voice::audio_io::open_input("pulse");
  ASSERT_TRUE(mic) << mic.error();
  auto opened = open("p1", "pulse", 21);
  ASSERT_TRUE(opened) << testing::error_text(opened);
  EXPECT_TRUE((*opened)["warning"].is_null());
  // Taken before the synthesis, so the measured time covers synthesis, playback and closing.
  const auto started = std::chrono::steady_clock::now();
  auto secs = synth("p1", 1, "Reading this aloud.");
  ASSERT_TRUE(secs) << testing::error_text(secs);
  ASSERT_TRUE(testing::call(ctx, "tts_play_end", {{"sessionId", "p1"}}));
  ASSERT_TRUE(wait_for([&] { return closed_count() == 1; }, 5s));
  // Real time: the drain comes no earlier than the piece's length.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), secs->get<double>() * 0.8);
  const auto m = messages(21);
  // One piece gives chunk_start, chunk_end, drained and closed.
  ASSERT_EQ(m.size(), 4u) << Json(m).dump();
  EXPECT_EQ(m[2]["type"], "drained");
  std::vector<float> heard;
  mic->samples.drain_into(heard);
  float peak = 0.f;
  for (float v : heard) peak = std::max(peak, std::fabs(v));
  // Asks only that sound arrived. The recording also holds the silence around the piece, so it
  // isn't compared sample by sample.
  EXPECT_GT(peak, 0.05f);
}

}  // namespace
}  // namespace paperloom_lib::commands::tts_playback
