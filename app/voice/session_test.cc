#include "app/voice/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "app/voice/resample.h"
#include "core/json/output.h"
#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace paperloom_lib::voice::session {
namespace {

using namespace std::chrono_literals;
using paperloom_core::json::Json;
namespace event = types::event;

// What the threads of a session reported, in order, with a note of who had let
// go of what when "stopped" arrived. The waits read a count per type and the
// loudest levels, kept as the events arrive: a session sends a level every
// 50 ms, and a wait that copied them all every 5 ms held the lock that the
// session's threads report under, so on a loaded machine a sentence's wait
// took minutes and starved the session it waited for.
struct Recorder {
  mutable std::mutex mu;
  std::vector<Json> events;
  std::vector<std::string> notes;
  std::map<std::string, std::size_t, std::less<>> counts;
  float loudest_mic = 0.f, loudest_out = 0.f;
  std::function<void(const types::VoiceEvent&)> on_event;

  VoiceEventSink sink() {
    return [this](const types::VoiceEvent& e) {
      if (on_event) on_event(e);
      Json j = types::to_json(e);
      std::lock_guard g(mu);
      if (const auto* level = std::get_if<event::Level>(&e)) {
        loudest_mic = std::max(loudest_mic, level->mic);
        loudest_out = std::max(loudest_out, level->out);
      }
      ++counts[j["type"].get<std::string>()];
      events.push_back(std::move(j));
    };
  }
  std::size_t count(std::string_view type) const {
    std::lock_guard g(mu);
    const auto it = counts.find(type);
    return it == counts.end() ? 0 : it->second;
  }
  void clear() {
    std::lock_guard g(mu);
    events.clear();
    notes.clear();
    counts.clear();
    loudest_mic = loudest_out = 0.f;
  }
  float loudest(float Recorder::*which) const {
    std::lock_guard g(mu);
    return this->*which;
  }
  void note(std::string n) {
    std::lock_guard g(mu);
    notes.push_back(std::move(n));
  }
  std::vector<Json> of_type(std::string_view type) const {
    std::lock_guard g(mu);
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
  std::vector<std::string> types_except_levels() const {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e["type"] != "level") out.push_back(e["type"]);
    return out;
  }
  bool wait_for(std::string_view type, std::chrono::milliseconds limit = 20s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count(type) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// A recogniser that answers what the test says and notes its own end.
class Scripted final : public asr::Recognizer {
 public:
  Scripted(std::string final_text, Recorder* rec) : text_(std::move(final_text)), rec_(rec) {}
  ~Scripted() override { rec_->note("recognizer dropped"); }
  std::expected<asr::Recognition, std::string> decode(std::span<const float> samples, asr::DecodeMode mode,
                                                      const std::string& prompt, const std::atomic<bool>&) override {
    rec_->note(fmt::format("decode {} {} {}", static_cast<int>(mode), samples.size(), prompt));
    if (mode == asr::DecodeMode::Partial) return asr::Recognition{"open my", 0.1f};
    return asr::Recognition{text_, 0.05f};
  }

 private:
  std::string text_;
  Recorder* rec_;
};

// A synthesiser of short tones: what the mixer plays is real, only the voice is not.
class ToneSynth final : public synth::Synthesizer {
 public:
  explicit ToneSynth(Recorder* rec) : rec_(rec) {}
  ~ToneSynth() override { rec_->note("synthesizer dropped"); }
  synth::SynthKind kind() const override { return synth::SynthKind::Kokoro; }
  std::expected<synth::Audio, std::string> synth(std::string_view text, synth::CancelToken&) override {
    rec_->note("synth " + std::string(text));
    synth::Audio a;
    a.rate = 24000;
    a.samples.resize(4800);
    for (std::size_t i = 0; i < a.samples.size(); ++i)
      a.samples[i] = 0.3f * std::sin(2.f * 3.14159265f * 440.f * static_cast<float>(i) / 24000.f);
    return a;
  }
  std::function<void()> warmer() override { return {}; }

 private:
  Recorder* rec_;
};

struct VoiceSessionOnPipes : ::testing::Test {
  paperloom_testing::TempDir dir;
  std::unique_ptr<paperloom_testing::AlsaPipes> pipes = std::make_unique<paperloom_testing::AlsaPipes>(dir.path());
  Recorder rec;

  SessionSetup setup(VoiceSessionMode mode, std::string text = "open my notes about neural networks") {
    SessionSetup s;
    s.session_id = "s-1";
    s.input = VoiceDeviceInfo{"default", "Default", true, types::VoiceTransport::Unknown, std::nullopt};
    if (mode == VoiceSessionMode::Conversation)
      s.output = VoiceDeviceInfo{"default", "Default", true, types::VoiceTransport::Unknown, std::nullopt};
    s.mode = mode;
    s.end_silence_ms = 700;
    s.vocabulary = "Hinton Bengio";
    if (mode != VoiceSessionMode::Meter)
      s.recognizer_loader = [this, text]() -> std::expected<std::unique_ptr<asr::Recognizer>, std::string> {
        return std::make_unique<Scripted>(text, &rec);
      };
    s.chooser = [in = s.input, out = s.output]() -> std::expected<ChosenDevices, std::string> {
      return ChosenDevices{in, out, false};
    };
    return s;
  }
  void say(const std::string& sentence) {
    const auto speech = paperloom_testing::spoken(sentence, 48000);
    ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
    pipes->feed_silence(0.3);
    pipes->feed(speech);
    pipes->feed_silence(1.2);
  }
  void stop_and_wait(Session& s) {
    s.send(StopMsg{"stopped"});
    ASSERT_TRUE(rec.wait_for("stopped"));
    for (int i = 0; i < 400 && !s.finished(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(s.finished());
  }
};

TEST_F(VoiceSessionOnPipes, TheMicrophoneHearsWhatIsFedSampleForSample) {
  std::vector<float> ramp(48000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 977) / 977.f - 0.5f;
  pipes->feed(ramp);
  auto in = audio_io::open_input("default");
  ASSERT_TRUE(in) << in.error();
  std::vector<float> got;
  // Silence may come first (the pipes give it at a microphone's pace until the
  // ramp is fed, longer on a busy machine); then the ramp, whole.
  auto first_sound_at = [&] { return std::find_if(got.begin(), got.end(), [](float v) { return v != 0.f; }); };
  auto whole = [&] { return got.end() - first_sound_at() >= static_cast<std::ptrdiff_t>(ramp.size()); };
  for (int i = 0; i < 5000 && !whole(); ++i) {
    in->samples.drain_into(got);
    std::this_thread::sleep_for(2ms);
  }
  auto first = first_sound_at();
  ASSERT_NE(first, got.end());
  std::size_t at = static_cast<std::size_t>(first - got.begin());
  ASSERT_GE(got.size(), at + ramp.size());
  for (std::size_t i = 0; i < ramp.size(); ++i) ASSERT_EQ(got[at + i], ramp[i]) << "sample " << i;
  EXPECT_EQ(in->samples.dropped(), 0u);
}

TEST_F(VoiceSessionOnPipes, ASpokenSentenceIsHeardStartToEndAndRecognised) {
  auto s = setup(VoiceSessionMode::Conversation);
  s.synthesizer = std::make_unique<ToneSynth>(&rec);
  s.silero_model = paperloom_testing::silero_model_path();
  rec.on_event = [this](const types::VoiceEvent& e) {
    if (std::holds_alternative<event::Stopped>(e)) rec.note("stopped sent");
  };
  auto started = Session::start(std::move(s), rec.sink());
  ASSERT_TRUE(started) << started.error();
  auto& [session, info] = *started;
  EXPECT_EQ(paperloom_core::json::write(info),
            Json::parse(R"({"sessionId":"s-1","input":{"name":"default","label":"Default","isDefault":true,
              "transport":"unknown","headphones":null},"output":{"name":"default","label":"Default",
              "isDefault":true,"transport":"unknown","headphones":null},"echoMode":"headphones","aec":false,
              "vad":"silero","tts":"kokoro"})"));
  EXPECT_FALSE(session->finished());
  ASSERT_TRUE(rec.wait_for("status"));
  say("open my notes about neural networks");
  ASSERT_TRUE(rec.wait_for("utterance")) << Json(rec.events).dump();
  for (int i = 0; i < 1000 && !pipes->fed_all(); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);

  // The assistant answers: both segments play, in order, and the end of speech
  // drains once they have been heard.
  session->speak({{"a", "Sure,"}, {"b", "here they are."}});
  session->end_speech();
  ASSERT_TRUE(rec.wait_for("speechDrained")) << Json(rec.events).dump();
  // A level goes out with each 50 ms of the microphone, carrying the loudest
  // speaker frame since the last one: on a loaded machine the speaker can be
  // drained before the next level leaves, so the tones' level may come later.
  const auto loudest_out = [&] { return rec.loudest(&Recorder::loudest_out); };
  for (int i = 0; i < 2000 && loudest_out() <= 0.5f; ++i) std::this_thread::sleep_for(5ms);
  const auto starts = rec.of_type("segmentStart");
  const auto ends = rec.of_type("segmentEnd");
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(starts[0]["id"], "a");
  EXPECT_EQ(starts[1]["id"], "b");
  EXPECT_EQ(ends[0]["id"], "a");
  EXPECT_EQ(ends[1]["id"], "b");
  // Cut off, then a new answer under the new generation is spoken.
  session->stop_speech();
  session->speak({{"c", "Again."}});
  for (int i = 0; i < 2000 && rec.count("segmentEnd") < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rec.of_type("segmentEnd").size(), 3u);
  EXPECT_FALSE(session->wait_input_closed(20ms));
  stop_and_wait(*session);
  EXPECT_TRUE(session->wait_input_closed(0ms));

  const auto kinds = rec.types_except_levels();
  const std::vector<std::string> head(kinds.begin(), kinds.begin() + std::min<std::size_t>(kinds.size(), 3));
  EXPECT_EQ(head, (std::vector<std::string>{"status", "status", "speechStart"})) << Json(rec.events).dump();
  EXPECT_EQ(rec.of_type("status")[0]["state"], "loading");
  EXPECT_EQ(rec.of_type("status")[1]["state"], "ready");
  EXPECT_EQ(rec.of_type("speechStart")[0]["duringPlayback"], false);
  ASSERT_EQ(rec.of_type("speechEnd").size(), 1u);
  const auto utterance = rec.of_type("utterance");
  ASSERT_EQ(utterance.size(), 1u);
  EXPECT_EQ(utterance[0]["text"], "open my notes about neural networks");
  // The sentence lasts about two seconds; the utterance holds it with its
  // pre-roll and 200 ms of the silence after it.
  EXPECT_GT(utterance[0]["durationMs"].get<int>(), 1500) << Json(rec.types_except_levels()).dump() << Json(rec.notes).dump();
  EXPECT_LT(utterance[0]["durationMs"].get<int>(), 4000);
  EXPECT_GT(loudest_out(), 0.5f);  // the tones were played
  const std::vector<std::string> answer(kinds.end() - 8, kinds.end() - 1);
  EXPECT_EQ(answer, (std::vector<std::string>{"segmentStart", "segmentEnd", "segmentStart", "segmentEnd",
                                              "speechDrained", "segmentStart", "segmentEnd"}))
      << Json(kinds).dump();
  EXPECT_EQ(rec.of_type("stopped").back()["reason"], "stopped");
  EXPECT_EQ(rec.events.back()["type"], "stopped");

  std::lock_guard g(rec.mu);
  const auto at = [&](std::string_view n) {
    return std::find(rec.notes.begin(), rec.notes.end(), n) - rec.notes.begin();
  };
  EXPECT_LT(at("synth Sure,"), at("synth here they are."));
  EXPECT_LT(at("synth here they are."), at("synth Again."));
  // Shutdown in order: the synthesis thread joined (its synthesiser gone) and
  // the recogniser gone before "stopped" is the last word.
  EXPECT_LT(at("synthesizer dropped"), at("stopped sent"));
  EXPECT_LT(at("recognizer dropped"), at("stopped sent"));
  EXPECT_LT(at("stopped sent"), static_cast<std::ptrdiff_t>(rec.notes.size()));
  // Finals carry the vocabulary as their prompt.
  bool final_with_prompt = false;
  for (const auto& n : rec.notes) final_with_prompt |= n.starts_with("decode 1 ") && n.ends_with(" Hinton Bengio");
  EXPECT_TRUE(final_with_prompt);
}

// Holds a session's loop back while it hears: every raw frame the loop takes up
// is kept, and once the sentence begins each frame waits (for at most 60 ms of
// the microphone's sound, so the capture ring never overflows between two
// intakes) until the microphone is `target` seconds ahead of the
// loop. Then the loop runs free and catches up.
struct HeldBack {
  paperloom_testing::AlsaPipes* pipes = nullptr;
  double target = 0;
  std::mutex mu;
  std::vector<float> heard;  // 16 kHz
  double furthest = 0;       // seconds the microphone was ahead of the loop, at most
  bool began = false, done = false;

  double ahead_locked() const {
    return static_cast<double>(pipes->frames_fed()) / 48000.0 - static_cast<double>(heard.size()) / 16000.0;
  }
  std::function<void(std::span<const float>)> hook() {
    return [this](std::span<const float> frame) {
      {
        std::lock_guard g(mu);
        heard.insert(heard.end(), frame.begin(), frame.end());
        began = began || std::any_of(frame.begin(), frame.end(), [](float v) { return std::abs(v) > 1e-3f; });
        if (!began || done) return;
      }
      const std::uint64_t entry = pipes->frames_fed();
      const auto give_up = std::chrono::steady_clock::now() + 2s;
      for (;;) {
        {
          std::lock_guard g(mu);
          const double ahead = ahead_locked();
          furthest = std::max(furthest, ahead);
          if (ahead >= target) {
            done = true;
            return;
          }
        }
        if (pipes->frames_fed() >= entry + 2880 || std::chrono::steady_clock::now() > give_up) return;
        std::this_thread::sleep_for(1ms);
      }
    };
  }
};

// The microphone's sound as the session's loop should hear it: what the pipes
// were fed after their silence, brought to 16 kHz by the session's own resampler
// (the pipes write 480-frame blocks, so the silence before keeps the phase).
std::vector<float> at_16k(const std::vector<float>& fed_48k, std::size_t phase = 0) {
  std::vector<float> in(4800 + phase, 0.f);
  in.insert(in.end(), fed_48k.begin(), fed_48k.end());
  in.insert(in.end(), 4800, 0.f);
  resample::StreamResampler r(48000, 16000);
  std::vector<float> out;
  r.process(in, out);
  return out;
}

std::size_t first_sound(const std::vector<float>& v) {
  const auto it = std::find_if(v.begin(), v.end(), [](float x) { return std::abs(x) > 1e-3f; });
  return static_cast<std::size_t>(it - v.begin());
}

// A session that falls seconds behind its microphone, far more than the capture
// ring holds, keeps what it has not processed yet and works it off: every sample
// of the sentence reaches its loop, in order, and the sentence is recognised.
TEST_F(VoiceSessionOnPipes, AStarvedSessionCatchesUpWithoutLosingASample) {
  const auto speech = paperloom_testing::spoken("open my notes about neural networks", 48000);
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
  HeldBack held;
  held.pipes = pipes.get();
  held.target = 5.0;
  auto s = setup(VoiceSessionMode::Conversation);
  s.silero_model = paperloom_testing::silero_model_path();
  s.frame_hook = held.hook();
  auto started = Session::start(std::move(s), rec.sink());
  ASSERT_TRUE(started) << started.error();
  auto& session = started->first;
  ASSERT_TRUE(rec.wait_for("status"));
  pipes->feed(speech);
  // Silence queued after it comes as fast as the sentence, so the microphone
  // can run well ahead.
  pipes->feed_silence(8.0);
  ASSERT_TRUE(rec.wait_for("utterance", 60s)) << Json(rec.types_except_levels()).dump();
  stop_and_wait(*session);

  std::lock_guard g(held.mu);
  // The loop was held back for seconds, far more than the pipe's fraction of one.
  EXPECT_GE(held.furthest, held.target);
  const std::size_t h0 = first_sound(held.heard);
  ASSERT_LT(h0, held.heard.size()) << "the loop heard no sound";
  // Silence the session could not keep before it listened (a slow start) may
  // shift the sentence by a sample or two at 48 kHz: the resampler's phase
  // that matches its first samples is the one to compare with.
  std::vector<float> expected;
  std::size_t e0 = 0;
  for (std::size_t phase = 0; phase < 3; ++phase) {
    auto candidate = at_16k(speech, phase);
    const std::size_t c0 = first_sound(candidate);
    bool same = held.heard.size() - h0 >= 160;
    for (std::size_t i = 0; same && i < 160; ++i) same = std::abs(held.heard[h0 + i] - candidate[c0 + i]) <= 1e-5f;
    if (same || phase == 0) {
      expected = std::move(candidate);
      e0 = c0;
    }
    if (same) break;
  }
  // From the sentence's first sound to its last, sample for sample.
  const std::size_t length = expected.size() - e0 - 1600;
  ASSERT_GE(held.heard.size() - h0, length) << "the loop heard only " << (held.heard.size() - h0) << " of "
                                             << length << " samples";
  std::size_t wrong = 0, first_wrong = length;
  for (std::size_t i = 0; i < length; ++i) {
    if (std::abs(held.heard[h0 + i] - expected[e0 + i]) > 1e-5f) {
      ++wrong;
      first_wrong = std::min(first_wrong, i);
    }
  }
  EXPECT_EQ(wrong, 0u) << "first difference at sample " << first_wrong << " of " << length;
  EXPECT_EQ(rec.count("error"), 0u) << Json(rec.of_type("error")).dump();
  const auto utterance = rec.of_type("utterance");
  ASSERT_EQ(utterance.size(), 1u);
  EXPECT_EQ(utterance[0]["text"], "open my notes about neural networks");
  EXPECT_GT(utterance[0]["durationMs"].get<int>(), 1500);
}

// Past its bound the session does drop sound, and says how much was lost,
// without ending.
TEST_F(VoiceSessionOnPipes, SoundTheSessionCannotKeepIsReportedLost) {
  HeldBack held;
  held.pipes = pipes.get();
  held.target = 65.0;  // more than the 30 s the session keeps and the ring's 30 s
  auto s = setup(VoiceSessionMode::Meter);
  s.frame_hook = held.hook();
  auto started = Session::start(std::move(s), rec.sink());
  ASSERT_TRUE(started) << started.error();
  auto& session = started->first;
  std::vector<float> tone(4800);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
  pipes->feed(tone);
  pipes->feed_silence(70.0);
  ASSERT_TRUE(rec.wait_for("error", 90s)) << Json(rec.types_except_levels()).dump();
  const auto error = rec.of_type("error")[0];
  EXPECT_EQ(error["fatal"], false);
  const std::string message = error["message"];
  EXPECT_TRUE(message.starts_with("The voice session could not keep up with the microphone: ")) << message;
  EXPECT_TRUE(message.ends_with(" s of sound were lost.")) << message;
  EXPECT_FALSE(session->finished());
  stop_and_wait(*session);
  EXPECT_EQ(rec.of_type("stopped").back()["reason"], "stopped");
}

// Speech asked for the moment the session exists, before it has said a word of
// its state, waits for the voice and is spoken, not dropped.
TEST_F(VoiceSessionOnPipes, SpeechAskedForAtOnceIsSpoken) {
  auto s = setup(VoiceSessionMode::Conversation);
  s.synthesizer = std::make_unique<ToneSynth>(&rec);
  auto started = Session::start(std::move(s), rec.sink());
  ASSERT_TRUE(started) << started.error();
  auto& session = started->first;
  session->speak({{"a", "At once."}});
  session->end_speech();
  ASSERT_TRUE(rec.wait_for("speechDrained")) << Json(rec.events).dump();
  // A level goes out with each 50 ms of the microphone, carrying the loudest
  // speaker frame since the last one: on a loaded machine the speaker can be
  // drained before the next level leaves, so the tones' level may come later.
  const auto loudest_out = [&] { return rec.loudest(&Recorder::loudest_out); };
  for (int i = 0; i < 2000 && loudest_out() <= 0.5f; ++i) std::this_thread::sleep_for(5ms);
  const auto starts = rec.of_type("segmentStart");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["id"], "a");
  stop_and_wait(*session);
}

TEST_F(VoiceSessionOnPipes, AMeterOnlyMeasuresAndAWakeSessionOnlyWakes) {
  {
    auto started = Session::start(setup(VoiceSessionMode::Meter), rec.sink());
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(started->second.output);
    EXPECT_EQ(started->second.tts, "none");
    EXPECT_FALSE(started->second.aec);
    EXPECT_EQ(started->second.echo_mode, "headphones");
    say("thank you");
    ASSERT_TRUE(rec.wait_for("status"));
    EXPECT_EQ(rec.of_type("status")[0]["state"], "ready");
    for (int i = 0; i < 400 && !pipes->fed_all(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    stop_and_wait(*started->first);
    EXPECT_EQ(rec.types_except_levels(), (std::vector<std::string>{"status", "stopped"}));
    float loudest = 0;
    for (const auto& l : rec.of_type("level")) loudest = std::max(loudest, l["mic"].get<float>());
    EXPECT_GT(loudest, 0.5f);
  }
  rec.clear();
  pipes.reset();
  pipes = std::make_unique<paperloom_testing::AlsaPipes>(dir.path() / "wake");
  auto s = setup(VoiceSessionMode::Wake, "Hey Orvanta, open my notes.");
  s.wake_phrases = std::vector<std::string>{"orvanta"};
  s.silero_model = paperloom_testing::silero_model_path();
  auto started = Session::start(std::move(s), rec.sink());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->second.vad, "silero");
  say("hey orvanta, open my notes");
  ASSERT_TRUE(rec.wait_for("wake")) << Json(rec.events).dump();
  stop_and_wait(*started->first);
  EXPECT_EQ(rec.types_except_levels(), (std::vector<std::string>{"status", "status", "wake", "stopped"}));
  EXPECT_TRUE(rec.of_type("level").empty());
  EXPECT_EQ(rec.of_type("wake")[0], (Json{{"type", "wake"}, {"transcript", "Hey Orvanta, open my notes."},
                                          {"rest", "open my notes."}}));
  std::lock_guard g(rec.mu);
  bool wake_prompt = false;
  for (const auto& n : rec.notes) wake_prompt |= n.starts_with("decode 2 ") && n.ends_with(" Hey Orvanta.");
  EXPECT_TRUE(wake_prompt);
}

TEST_F(VoiceSessionOnPipes, ListeningOffHearsNothingAndAFailedRecogniserEndsTheSession) {
  {
    auto started = Session::start(setup(VoiceSessionMode::Conversation), rec.sink());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->second.tts, "none");
    started->first->send(ListeningMsg{false});
    ASSERT_TRUE(rec.wait_for("status"));
    say("open my notes about neural networks");
    for (int i = 0; i < 1000 && !pipes->fed_all(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    // Without a voice installed the first segment says so, once.
    started->first->speak({{"a", "Hello."}, {"b", "Again."}});
    stop_and_wait(*started->first);
    EXPECT_TRUE(rec.of_type("speechStart").empty()) << Json(rec.events).dump();
    EXPECT_TRUE(rec.of_type("utterance").empty());
    const auto errors = rec.of_type("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], (Json{{"type", "error"},
                               {"message", "No voice is installed. Get one in Settings → Voice & audio."},
                               {"fatal", false}}));
  }
  rec.clear();
  auto s = setup(VoiceSessionMode::Conversation);
  s.recognizer_loader = []() -> std::expected<std::unique_ptr<asr::Recognizer>, std::string> {
    return std::unexpected(std::string("Voice model 'x.bin' isn't downloaded. Get it in Settings → Voice & audio."));
  };
  auto started = Session::start(std::move(s), rec.sink());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(rec.wait_for("stopped"));
  EXPECT_EQ(rec.types_except_levels(), (std::vector<std::string>{"status", "error", "stopped"}));
  EXPECT_EQ(rec.of_type("error")[0]["fatal"], true);
  EXPECT_EQ(rec.of_type("stopped")[0]["reason"], "error");
}

TEST_F(VoiceSessionOnPipes, ChangedDevicesAreReopenedAndTheSessionHearsOn) {
  auto s = setup(VoiceSessionMode::Conversation);
  s.silero_model = paperloom_testing::silero_model_path();
  // The device choice now names the devices themselves, not "default": the
  // watcher sees a change on its first look, two seconds in.
  s.chooser = []() -> std::expected<ChosenDevices, std::string> {
    return ChosenDevices{VoiceDeviceInfo{"testmic", "Test microphone", false, types::VoiceTransport::Usb, std::nullopt},
                         VoiceDeviceInfo{"testspk", "Test speaker", false, types::VoiceTransport::Usb, true}, false};
  };
  auto started = Session::start(std::move(s), rec.sink());
  ASSERT_TRUE(started) << started.error();
  auto& session = started->first;
  ASSERT_TRUE(rec.wait_for("devices", 6s)) << Json(rec.events).dump();
  EXPECT_EQ(rec.of_type("devices")[0]["input"]["name"], "testmic");
  EXPECT_EQ(rec.of_type("devices")[0]["output"]["name"], "testspk");
  EXPECT_EQ(rec.of_type("devices")[0]["echoMode"], "headphones");
  session->set_vocabulary("graph kernels");
  say("open my notes about neural networks");
  ASSERT_TRUE(rec.wait_for("utterance")) << Json(rec.events).dump();
  stop_and_wait(*session);
  EXPECT_EQ(rec.of_type("devices").size(), 1u);  // the same choice again is no change
  EXPECT_TRUE(rec.of_type("error").empty()) << Json(rec.events).dump();
  std::lock_guard g(rec.mu);
  bool new_prompt = false;
  for (const auto& n : rec.notes) new_prompt |= n.starts_with("decode 1 ") && n.ends_with(" graph kernels");
  EXPECT_TRUE(new_prompt);
}

// A synthesiser whose voice is espeak-ng's.
class SpokenSynth final : public synth::Synthesizer {
 public:
  synth::SynthKind kind() const override { return synth::SynthKind::Kokoro; }
  std::expected<synth::Audio, std::string> synth(std::string_view text, synth::CancelToken&) override {
    synth::Audio a;
    a.rate = 24000;
    a.samples = paperloom_testing::spoken(std::string(text), 24000);
    if (a.samples.empty()) return std::unexpected(std::string("espeak-ng failed"));
    return a;
  }
  std::function<void()> warmer() override { return {}; }
};

// On PulseAudio's null sink (testing/with-pulseaudio.sh): the assistant's voice
// comes back on the microphone in real time, as from loudspeakers, and the echo
// canceller works on it; the echo is never taken for the user.
TEST(VoiceSessionInPulse, TheAssistantsOwnVoiceIsCancelledAndNeverHeardAsTheUser) {
  if (std::getenv("PAPERLOOM_TEST_PULSE") == nullptr)
    GTEST_SKIP() << "runs under testing/with-pulseaudio.sh (its own CTest entry)";
  paperloom_testing::LogCapture logs;
  Recorder rec;
  SessionSetup s;
  s.session_id = "pulse";
  s.input = VoiceDeviceInfo{"pulse", "PulseAudio", true, types::VoiceTransport::Virtual, std::nullopt};
  s.output = VoiceDeviceInfo{"pulse", "PulseAudio", true, types::VoiceTransport::Virtual, false};
  s.mode = VoiceSessionMode::Conversation;
  s.speakers = true;
  s.barge_in = true;
  s.silero_model = paperloom_testing::silero_model_path();
  s.synthesizer = std::make_unique<SpokenSynth>();
  s.recognizer_loader = [&rec]() -> std::expected<std::unique_ptr<asr::Recognizer>, std::string> {
    return std::make_unique<Scripted>("heard", &rec);
  };
  auto started = Session::start(std::move(s), rec.sink());
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->second.aec);
  EXPECT_EQ(started->second.echo_mode, "speakers");
  ASSERT_TRUE(rec.wait_for("status"));
  started->first->speak({{"a", "Here are your notes about neural networks."}});
  started->first->end_speech();
  if (!rec.wait_for("speechDrained", 15s)) {
    // What the session said it did meanwhile, for a run on a loaded machine.
    std::string said;
    for (const auto& r : logs.records()) said += r.target + ": " + r.message + "\n";
    std::string kinds;
    {
      std::lock_guard g(rec.mu);
      for (const auto& e : rec.events)
        if (e.value("type", "") != "level") kinds += e.dump() + "\n";
    }
    started->first->send(StopMsg{"stopped"});
    rec.wait_for("stopped");
    FAIL() << "the speech never drained; events other than levels:\n" << kinds << "log:\n" << said;
  }
  std::this_thread::sleep_for(400ms);  // the echo's tail
  started->first->send(StopMsg{"stopped"});
  ASSERT_TRUE(rec.wait_for("stopped"));
  EXPECT_EQ(rec.of_type("segmentStart").size(), 1u);
  EXPECT_EQ(rec.of_type("segmentEnd").size(), 1u);
  EXPECT_TRUE(rec.of_type("bargeIn").empty()) << Json(rec.events).dump();
  EXPECT_TRUE(rec.of_type("utterance").empty()) << Json(rec.events).dump();
  float loudest_mic = 0;
  for (const auto& l : rec.of_type("level")) loudest_mic = std::max(loudest_mic, l["out"].get<float>());
  EXPECT_GT(loudest_mic, 0.3f);
  std::string summary;
  for (const auto& r : logs.records())
    if (r.message.starts_with("voice session ended: ")) summary = r.message;
  // Echo was measured during playback: a figure, not "none".
  EXPECT_TRUE(summary.starts_with("voice session ended: echo suppression ") &&
              !summary.starts_with("voice session ended: echo suppression none"))
      << summary;
  std::cout << summary << "\n";
}

TEST(VoiceSessionStart, AMicrophoneThatCannotOpenStartsNothing) {
  paperloom_testing::TempDir dir;
  std::ofstream(dir / "none.conf") << "pcm.!default { type file slave.pcm \"null\" file \"/dev/null\" infile \""
                                   << (dir / "missing.raw").string() << "\" format \"raw\" }\n";
  const char* old = std::getenv("ALSA_CONFIG_PATH");
  const std::string saved = old ? old : "";
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + (dir / "none.conf").string()).c_str(), 1);
  SessionSetup s;
  s.input.name = "default";
  std::vector<Json> events;
  auto started = Session::start(std::move(s), [&](const types::VoiceEvent& e) { events.push_back(types::to_json(e)); });
  if (old) setenv("ALSA_CONFIG_PATH", saved.c_str(), 1);
  else unsetenv("ALSA_CONFIG_PATH");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Couldn't ")) << started.error();
  EXPECT_TRUE(events.empty());
}

TEST(VoiceSessionSummary, WritesWholeDecibelsWhenThereIsAMeasurement) {
  SessionStats s;
  EXPECT_EQ(session_summary(s),
            "echo suppression none dB, ERLE none dB, residual 0 dB, latency in 0.0 ms / out 0.0 ms");
  s.echo_in = 1000;
  s.echo_out = 1;
  s.echo_frames = 4;
  s.erle_db = 12.6;
  s.residual_db = -20.5f;
  s.latency_in_ms = 21.25f;
  s.latency_out_ms = 40.f;
  EXPECT_EQ(session_summary(s),
            "echo suppression 30 dB, ERLE 13 dB, residual -20.5 dB, latency in 21.2 ms / out 40.0 ms");
}

}  // namespace
}  // namespace paperloom_lib::voice::session
