#include "app/voice/stt_session.h"

#include <gtest/gtest.h>
#include <whisper.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "app/commands/command_test_util.h"
#include "app/shell/fake_host.h"
#include "app/voice/cpu.h"
#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace paperloom_lib::commands::stt {
namespace {

namespace fs = std::filesystem;

// Hands the loop one buffer per wake-up, as a microphone does, then ends.
class ScriptSource final : public AudioSource {
 public:
  // `before` gets the index of the buffer about to be handed out, which lets a test flip a flag at
  // an exact point in the audio.
  explicit ScriptSource(std::vector<std::vector<float>> buffers, std::function<void(std::size_t)> before = {})
      : buffers_(std::move(buffers)), before_(std::move(before)) {}
  bool next(std::vector<float>& out, std::chrono::milliseconds) override {
    if (at_ == buffers_.size()) return false;
    // Runs inside next, before the loop reads `muted`, so a flag set here already applies to this
    // buffer.
    if (before_) before_(at_);
    out.insert(out.end(), buffers_[at_].begin(), buffers_[at_].end());
    ++at_;
    return true;
  }
  // Nothing ever waits here, so each pass of the loop handles exactly one buffer and its decisions
  // fall at fixed times.
  void take_waiting(std::vector<float>&) override {}
  void discard_waiting() override {}

 private:
  std::vector<std::vector<float>> buffers_;
  std::function<void(std::size_t)> before_;
  std::size_t at_ = 0;
};

// `ms` of a 300 Hz tone (loud) or of silence, cut into 100 ms buffers at `rate`.
void add(std::vector<std::vector<float>>& out, int ms, bool loud, std::uint32_t rate = 16000) {
  // Samples in 100 ms. The tone makes 30 whole cycles in that time, so neighbouring buffers join
  // without a jump.
  const std::size_t per = rate / 10;
  for (int i = 0; i < ms / 100; ++i) {
    std::vector<float> b(per, 0.0f);
    if (loud)
      for (std::size_t k = 0; k < per; ++k) b[k] = 0.1f * std::sin(2.0f * 3.14159265f * 300.0f * float(k) / float(rate));
    out.push_back(std::move(b));
  }
}

// Records what the loop sends and decodes. The two lambdas hold `this`, so an instance must stay
// where it was made.
struct Capture {
  std::vector<Json> sent;
  std::vector<std::size_t> decoded;  // the length of every transcribed buffer
  std::vector<float> last;
  std::atomic<bool> stop{false}, muted{false};
  Send send = [this](const Json& m) { sent.push_back(m); };
  Transcribe decode = [this](std::span<const float> s) {
    decoded.push_back(s.size());
    last.assign(s.begin(), s.end());
    // The fixed answer passes accepted, so every decode leads to a message.
    return Transcription{"open my notes", 0.1f};
  };
  // Runs the loop and then the flush, in the same order as run_session, and returns the state as
  // it was before the flush.
  SegmentState run(std::vector<std::vector<float>> buffers, std::uint32_t rate = 16000,
                   std::function<void(std::size_t)> before = {}) {
    ScriptSource src(std::move(buffers), std::move(before));
    SegmentState s = capture_loop(send, src, rate, decode, stop, muted);
    flush_segment(send, decode, s);
    return s;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(m["type"]);
    return out;
  }
};

using Types = std::vector<std::string>;

TEST(DictationSegments, ABurstOpensNothingAndAnUtteranceKeepsItsPreRoll) {
  Capture burst;
  std::vector<std::vector<float>> b;
  add(b, 1000, false);
  // 800 samples are cut into chunks of 320, 320 and 160, so the loud run ends at three.
  b.push_back(std::vector<float>(800, 0.2f));  // 50 ms: fewer than five loud chunks
  add(b, 1000, false);
  burst.run(std::move(b));
  EXPECT_TRUE(burst.sent.empty());

  Capture c;
  std::vector<std::vector<float>> u;
  add(u, 1000, false);
  add(u, 1000, true);
  add(u, 700, false);
  // The fifth loud chunk opens the segment in the first loud buffer, and "speech" follows in the
  // third. Partials come at the eighth buffer and, after seven more, at the fifth quiet one; the
  // sixth quiet buffer brings the silence to 9600 samples and the final.
  c.run(std::move(u));
  // Partials after 700 and 1400 ms of segment audio; the final once 600 ms were quiet.
  EXPECT_EQ(c.types(), (Types{"speech", "partial", "partial", "final"}));
  EXPECT_EQ(c.sent.back()["text"], "open my notes");
  // The level sent is that of the loudest chunk: a sine of amplitude 0.1 has an RMS of 0.1 / √2,
  // about 0.0707.
  EXPECT_NEAR(c.sent.back()["rms"].get<float>(), 0.0707f, 0.003f);
  // The final buffer: 300 ms of pre-roll, the second of speech, the quiet that ended it.
  ASSERT_FALSE(c.last.empty());
  EXPECT_EQ(c.last.size(), 4800u + 16000u + 9600u);
  // The two samples lie on either side of 4800, where the pre-roll ends and the tone begins.
  EXPECT_EQ(c.last[4790], 0.0f);
  EXPECT_NE(c.last[4810], 0.0f);
}

TEST(DictationSegments, LongSpeechIsCutAtTwelveSecondsAndMutingDropsTheUtterance) {
  Capture c;
  std::vector<std::vector<float>> u;
  // Continuous tone never meets the silence rule, so only the cap can end the first segment.
  add(u, 15000, true);
  c.run(std::move(u));
  ASSERT_GE(c.decoded.size(), 2u);
  std::vector<std::size_t> finals;
  std::size_t i = 0;
  for (const auto& m : c.sent) {
    if (m["type"] == "final") finals.push_back(i);
    ++i;
  }
  ASSERT_EQ(finals.size(), 2u);  // the cap at 12 s, then the rest when the source ends
  EXPECT_EQ(c.decoded[0] >= 192000 || c.decoded.size() > 2, true);
  std::size_t capped = 0;
  for (auto n : c.decoded) capped = std::max(capped, n);
  EXPECT_GE(capped, 192000u);
  // The overshoot stays under one 100 ms buffer. The resampler gives 1599 samples for the first
  // buffer and 1600 for each later one, so after 120 buffers the segment has 191999, just short of
  // the cap, and the next makes it 193599.
  EXPECT_LT(capped, 192000u + 1600u);

  Capture m;
  std::vector<std::vector<float>> mu;
  add(mu, 1000, true);
  add(mu, 1000, false);
  // Buffers 0 to 4 are heard, enough for "speech" at the third but not for a partial, which needs
  // eight. From buffer 5 on the loop is muted and drops the segment.
  m.run(std::move(mu), 16000, [&m](std::size_t at) { m.muted.store(at >= 5); });
  EXPECT_EQ(m.types(), (Types{"speech"}));  // muted mid-utterance: no final
}

TEST(DictationSegments, OtherRatesAreBroughtTo16kHz) {
  Capture c;
  std::vector<std::vector<float>> u;
  add(u, 1000, false, 48000);
  add(u, 1000, true, 48000);
  add(u, 700, false, 48000);
  c.run(std::move(u), 48000);
  EXPECT_EQ(c.types(), (Types{"speech", "partial", "partial", "final"}));
  ASSERT_FALSE(c.decoded.empty());
  // At 48 kHz every third sample position is taken, so the segment should be as long as at 16 kHz;
  // the margin of 400 samples is 25 ms.
  EXPECT_NEAR(double(c.decoded.back()), 4800.0 + 16000.0 + 9600.0, 400.0);
}

TEST(DictationText, AcceptedAndLanguage) {
  EXPECT_EQ(accepted("  [Music] Hello there  ", 0.2f), "[Music] Hello there");
  // The same text as above, now refused only because of its higher no-speech value.
  EXPECT_EQ(accepted("  [Music] Hello there  ", 0.9f), std::nullopt);
  EXPECT_EQ(accepted("Hi there", 0.61f), std::nullopt);
  // With the line above, this pins the limit for this text: 0.6 is still accepted, 0.61 is not.
  EXPECT_EQ(accepted("Hi there", 0.6f), "Hi there");
  // Cleaning leaves no words here, so the text is refused even with a no-speech value of zero.
  EXPECT_EQ(accepted("(laughs) ♪", 0.0f), std::nullopt);
  EXPECT_EQ(normalize_lang(std::nullopt, true), "en");
  EXPECT_EQ(normalize_lang("  ", true), "en");
  EXPECT_EQ(normalize_lang("auto", false), "en");
  EXPECT_EQ(normalize_lang("auto", true), "auto");
  // A named language is trimmed and kept even when the model is not multilingual.
  EXPECT_EQ(normalize_lang(" de ", false), "de");
}

// Runs the real commands against a temporary data folder that holds one tiny model. The engine
// outlives each test, so a model loaded by one is still there for the next unless it is unloaded.
struct DictationCommands : ::testing::Test {
  paperloom_testing::TempDir tmp;
  shell::FakeHost host;
  CommandContext ctx;
  void TearDown() override {
    // A session left running by a failed check must not outlive the fake host it reports to.
    for (const char* id : {"s1", "s2"}) (void)testing::call(ctx, "stt_transcribe_stop", {{"sessionId", id}});
    wait_for([] { return !engine().dictating(); });
    // The dictating flag clears before "done" is sent, so waiting for the flag alone could destroy
    // the host while the session thread still reports to it.
    wait_for([&] { auto ms = messages(); return ms.empty() || ms.back()["type"] == "done"; });
    set_test_decode_limit(0);
  }
  void SetUp() override {
    set_test_decode_limit(8);
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    ctx.host = &host;
    ctx.events = paperloom_core::events::null_sink();
    ctx.paths.app_data_dir = tmp.path();
    fs::create_directories(tmp.path() / "whisper-models");
    // The file name must match the `model` the tests pass to stt_transcribe_start.
    paperloom_testing::write_tiny_whisper_model(tmp.path() / "whisper-models" / "ggml-tiny-test.bin");
  }
  std::vector<Json> messages() {
    std::vector<Json> out;
    for (const auto& [id, m] : host.channel_log()) out.push_back(m);
    return out;
  }
  // Polls every 10 ms for about 30 seconds, then gives up, so a stuck session fails the check
  // instead of hanging the run.
  bool wait_for(const std::function<bool()>& f) {
    for (int i = 0; i < 3000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  Result<Json> push(std::string bytes) {
    // raw_body points at this call's own bytes, so it is set on a copy and the fixture's context
    // never keeps a dangling pointer.
    CommandContext c = ctx;
    c.raw_body = &bytes;
    return testing::call(c, "stt_push_audio", Json());
  }
};

// Without AVX2 dictation is refused with what is missing, and takes no slot:
// once the processor can, the next start runs.
TEST_F(DictationCommands, WithoutAvx2ItIsRefusedWithWhatIsMissingAndHoldsNothing) {
  const Json start = {{"args", {{"sessionId", "s1"}, {"model", "ggml-tiny-test.bin"}, {"external", true}}},
                      {"channel", "__CHANNEL__:6"}};
  const voice::cpu::Check before = voice::cpu::set_check([] { return false; });
  auto refused = testing::call(ctx, "stt_transcribe_start", start);
  // Restored before any check, so a failing assertion cannot leave the processor refused for later
  // tests.
  voice::cpu::set_check(before);
  EXPECT_EQ(testing::error_text(refused), voice::cpu::kNeedsAvx2);
  EXPECT_TRUE(messages().empty());
  // The refusal comes before start_dictation claims the slot, so there is nothing to release and
  // the same start can succeed next.
  EXPECT_FALSE(engine().dictating());
  ASSERT_TRUE(testing::call(ctx, "stt_transcribe_start", start));
  ASSERT_TRUE(wait_for([&] {
    auto ms = messages();
    return !ms.empty() && ms.back() == Json{{"type", "status"}, {"state", "listening"}};
  })) << Json(messages()).dump();
  ASSERT_TRUE(testing::call(ctx, "stt_transcribe_stop", {{"sessionId", "s1"}}));
  ASSERT_TRUE(wait_for([&] { auto ms = messages(); return !ms.empty() && ms.back()["type"] == "done"; }));
  // The next test loads the model afresh, as a first dictation does.
  engine().unload_if_spec("ggml-tiny-test.bin");
}

TEST_F(DictationCommands, AnExternalSessionRunsFromStartToDone) {
  const Json start = {{"args", {{"sessionId", "s1"}, {"model", "ggml-tiny-test.bin"}, {"external", true}}},
                      {"channel", "__CHANNEL__:4"}};
  ASSERT_TRUE(testing::call(ctx, "stt_transcribe_start", start));
  // The slot is taken as soon as the first start returns, even while the model is still loading,
  // and the same session id is no exception.
  EXPECT_EQ(testing::error_text(testing::call(ctx, "stt_transcribe_start", start)),
            "Already recording - stop the current dictation first.");
  // Audio pushed before "listening" is thrown away, so the speech must wait for this message.
  ASSERT_TRUE(wait_for([&] {
    auto ms = messages();
    return !ms.empty() && ms.back() == Json{{"type", "status"}, {"state", "listening"}};
  })) << Json(messages()).dump();
  const auto speech = paperloom_testing::spoken("open my notes about neural networks", 16000);
  ASSERT_FALSE(speech.empty());
  // In 100 ms pieces, as a page's audio worklet sends them.
  for (std::size_t at = 0; at < speech.size(); at += 1600) {
    const std::size_t n = std::min<std::size_t>(1600, speech.size() - at);
    std::string bytes(n * 4, '\0');
    std::memcpy(bytes.data(), speech.data() + at, bytes.size());
    EXPECT_TRUE(push(bytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Three bytes hold no whole sample and seven hold one; both calls succeed rather than report an
  // error.
  EXPECT_TRUE(push(std::string(3, '\0')));
  EXPECT_TRUE(push(std::string(7, '\0')));
  // A stop for another id succeeds but leaves the running session alone, which the later wait for
  // speech relies on.
  EXPECT_TRUE(testing::call(ctx, "stt_transcribe_stop", {{"sessionId", "other"}}));
  EXPECT_TRUE(testing::call(ctx, "stt_set_muted", {{"muted", false}}));
  ASSERT_TRUE(wait_for([&] {  // the utterance was seen before the stop
    for (const auto& m : messages())
      if (m["type"] == "speech" || m["type"] == "final") return true;
    return false;
  }));
  ASSERT_TRUE(testing::call(ctx, "stt_transcribe_stop", {{"sessionId", "s1"}}));
  ASSERT_TRUE(wait_for([&] { auto ms = messages(); return !ms.empty() && ms.back()["type"] == "done"; }))
      << Json(messages()).dump();
  auto ms = messages();
  EXPECT_EQ(ms[0], (Json{{"type", "status"}, {"state", "loading_model"}}));
  // "warming_up" is sent only when this session loaded the model itself, so it depends on no
  // earlier test having left the model loaded.
  EXPECT_EQ(ms[1], (Json{{"type", "status"}, {"state", "warming_up"}}));
  for (const auto& m : ms) EXPECT_NE(m["type"], "error") << m.dump();
  // The slot is free again, and a model that is not there is reported on the channel.
  host.channel_messages.clear();
  ASSERT_TRUE(testing::call(ctx, "stt_transcribe_start",
                            {{"args", {{"sessionId", "s2"}, {"model", "../ggml-tiny-test.bin"}, {"external", true}}},
                             {"channel", "__CHANNEL__:5"}}));
  ASSERT_TRUE(wait_for([&] { auto m = messages(); return !m.empty() && m.back()["type"] == "done"; }));
  ms = messages();
  // "loading_model", the error and "done": a session that fails to load still ends with "done".
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[1], (Json{{"type", "error"}, {"message", "Invalid model filename."}}));
  EXPECT_EQ(testing::error_text(testing::call(ctx, "stt_push_audio", Json::object())), "stt_push_audio expects raw audio bytes");
}

// Dictation's microphone on an ALSA configuration of the test's own: file
// devices that open only when their input file exists. "listedmic" is listed
// by ALSA's hints, so a failure to open it falls back to the default.
class DictationMicrophone : public ::testing::Test {
 protected:
  // Writes the two devices' input files as asked, points ALSA at them through the environment, and
  // keeps the old values for TearDown. It adds to env_ and saved_, so both must be empty before a
  // second call.
  void install(bool listed_opens, bool default_opens) {
    // Returns the path even when no file is written; the missing input file is what makes that
    // device fail to open.
    const auto raw = [&](const char* name, bool present) {
      const fs::path file = tmp_.path() / name;
      fs::remove(file);
      if (present) {
        const std::vector<float> frames(4800 * 2, 0.f);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * 4));
      }
      return file.string();
    };
    std::ofstream conf(tmp_.path() / "test.conf");
    // The "!" replaces the system's default device instead of merging with it, so the test never
    // reaches a real microphone.
    conf << "pcm.listedmic { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << raw("listed.raw", listed_opens)
         << "\" format \"raw\" }\n"
         << "pcm.!default { type file slave.pcm \"null\" file \"/dev/null\" infile \""
         << raw("default.raw", default_opens) << "\" format \"raw\" }\n";
    conf.close();
    // The system's file comes first, so its base definitions load before the test's devices
    // override them.
    env_.emplace_back("ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" + (tmp_.path() / "test.conf").string());
    // A PulseAudio that happens to run would take over the default device.
    env_.emplace_back("PULSE_SERVER", "unix:" + (tmp_.path() / "no-pulse").string());
    for (auto& [name, value] : env_) {
      const char* old = std::getenv(name.c_str());
      // An empty optional records that the variable was not set, so TearDown removes it rather
      // than leaving it blank.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  void TearDown() override {
    for (auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  static std::vector<std::string> warnings(const paperloom_testing::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.level == paperloom_core::log::Level::Warn) out.push_back(r.message);
    return out;
  }
  paperloom_testing::TempDir tmp_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DictationMicrophone, AListedDeviceThatFailsGivesWayToTheDefault) {
  struct Case {
    const char* device;
    bool listed_opens, default_opens;
    bool opens, warns;
  };
  // The third and fourth cases go straight to the default, so they give no warning. In the last
  // both devices fail: the warning is still logged, and the call returns an error.
  const Case cases[] = {
      {"listedmic", false, true, true, true},
      {"listedmic", true, true, true, false},
      {"no such microphone", false, true, true, false},
      {"", false, true, true, false},
      {"listedmic", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " listed " + (c.listed_opens ? "opens" : "fails") + ", default " +
                 (c.default_opens ? "opens" : "fails"));
    // Puts the environment back before install saves it again; otherwise the second case would
    // record the first one's values as the originals. On the first pass there is nothing to
    // restore.
    TearDown();
    env_.clear();
    saved_.clear();
    install(c.listed_opens, c.default_opens);
    paperloom_testing::LogCapture logs;
    auto mic = open_mic(c.device);
    EXPECT_EQ(static_cast<bool>(mic), c.opens) << (mic ? std::string() : mic.error());
    if (mic) {
      EXPECT_EQ((*mic)->rate(), 48000u);
    } else {
      // The default's own failure, not the listed device's.
      EXPECT_TRUE(mic.error().starts_with("Couldn't read the microphone configuration: ")) << mic.error();
    }
    const auto warned = warnings(logs);
    // Counts only the complete fallback message, with the requested name and the listed device's
    // error, so unrelated warnings do not matter.
    const auto fallback = std::count_if(warned.begin(), warned.end(), [](const std::string& m) {
      return m.starts_with("microphone listedmic unavailable (Couldn't read the microphone configuration: ") &&
             m.ends_with("); using the system default");
    });
    EXPECT_EQ(fallback, c.warns ? 1 : 0) << Json(warned).dump();
  }
}

// The microphone keeps what arrives while the session thread is busy with a
// long decode, well past the two seconds the capture ring holds.
TEST(DictationMicrophoneInPipes, AudioThatArrivesDuringALongDecodeIsKept) {
  paperloom_testing::TempDir dir;
  paperloom_testing::AlsaPipes pipes(dir.path());
  auto mic = open_mic("");
  ASSERT_TRUE(mic) << mic.error();
  ASSERT_EQ((*mic)->rate(), 48000u);
  std::vector<float> ramp(48000 * 3);
  // A sawtooth from -0.5 to just under 0.5 that repeats every 4800 samples, so a gap or swapped
  // piece shows up as a wrong value unless it shifts the audio by whole periods.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 4800) / 4800.f - 0.5f;
  pipes.feed(ramp);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline keeps a stalled pipe from blocking the test; the check after the loop then fails
  // it.
  while (!pipes.fed_all() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(pipes.fed_all());
  // Gives the pump, which wakes about every 10 ms, time to move the last samples from the ring
  // into the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Only now does the session look: all three seconds are there, in order.
  std::vector<float> got;
  (*mic)->take_waiting(got);
  // Silence may come before the fed audio. The ramp begins at -0.5, so the first non-zero sample
  // is its start.
  const auto first = std::find_if(got.begin(), got.end(), [](float v) { return v != 0.f; });
  ASSERT_NE(first, got.end());
  const auto start = static_cast<std::size_t>(first - got.begin());
  // More samples may follow the ramp, so the length is only a lower limit; the loop then compares
  // every fed sample in order.
  ASSERT_GE(got.size() - start, ramp.size());
  for (std::size_t i = 0; i < ramp.size(); ++i) ASSERT_FLOAT_EQ(got[start + i], ramp[i]) << "sample " << i;
}

}  // namespace
}  // namespace paperloom_lib::commands::stt
