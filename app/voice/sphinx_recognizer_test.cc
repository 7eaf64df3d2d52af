// Real words through recognition's filters and wake gating: a recogniser on
// pocketsphinx with a small grammar stands behind the Recognizer interface and
// hears espeak-ng's speech, so the texts that reach the filters are ones a
// recogniser made of sound, not strings a test wrote.
#include <gtest/gtest.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "app/voice/asr.h"
#include "app/voice/session.h"
#include "app/voice/transcript.h"
#include "app/voice/wake.h"
#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace paperloom_lib::voice::asr {
namespace {

constexpr const char* kGrammar =
    "#JSGF V1.0;\n"
    "grammar commands;\n"
    "public <utterance> = [hey orvanta] <command>;\n"
    "<command> = open my notes about neural networks | read the abstract aloud | thank you;\n";

class SphinxRecognizer final : public Recognizer {
 public:
  SphinxRecognizer() {
    const std::string model = std::string(PL_POCKETSPHINX_MODELDIR) + "/en-us/en-us";
    const std::string dict = std::string(PL_POCKETSPHINX_MODELDIR) + "/en-us/cmudict-en-us.dict";
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.c_str(), "-dict", dict.c_str(),
                                   "-logfn", "/dev/null",
                                   // Digital silence (espeak-ng's pauses) has no energy to take a log of.
                                   "-dither", "yes", nullptr);
    if (config == nullptr) return;
    ps_ = ps_init(config);
    cmd_ln_free_r(config);
    if (ps_ == nullptr) return;
    // The product's name is no English word.
    ps_add_word(ps_, "orvanta", "AO R V AE N T AH", 1);
    // This pocketsphinx reads a grammar from a file reliably, not from a string.
    const auto grammar = dir_.path() / "commands.gram";
    std::ofstream(grammar) << kGrammar;
    if (ps_set_jsgf_file(ps_, "commands", grammar.c_str()) != 0 || ps_set_search(ps_, "commands") != 0) {
      ps_free(ps_);
      ps_ = nullptr;
    }
  }
  ~SphinxRecognizer() override {
    if (ps_) ps_free(ps_);
  }
  bool ready() const { return ps_ != nullptr; }

  std::expected<Recognition, std::string> decode(std::span<const float> samples, DecodeMode, const std::string&,
                                                 const std::atomic<bool>&) override {
    std::vector<int16> pcm(samples.size());
    std::transform(samples.begin(), samples.end(), pcm.begin(), [](float s) {
      return static_cast<int16>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    });
    if (ps_start_utt(ps_) < 0) return std::unexpected(std::string("pocketsphinx did not start"));
    ps_process_raw(ps_, pcm.data(), pcm.size(), FALSE, TRUE);
    ps_end_utt(ps_);
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps_, &score);
    Recognition r;
    r.text = hyp ? hyp : "";
    // Nothing heard is what a recogniser of probabilities would call no speech.
    r.no_speech = r.text.empty() ? 1.0f : 0.05f;
    return r;
  }

 private:
  paperloom_testing::TempDir dir_;
  ps_decoder_t* ps_ = nullptr;
};

struct SpokenRecognition : ::testing::Test {
  static inline std::unique_ptr<SphinxRecognizer> rec;
  static void SetUpTestSuite() { rec = std::make_unique<SphinxRecognizer>(); }
  static void TearDownTestSuite() { rec.reset(); }
  void SetUp() override {
    if (!rec->ready()) GTEST_SKIP() << "pocketsphinx's en-us model is not installed";
  }
  std::string heard(const std::string& sentence, DecodeMode mode = DecodeMode::Final) {
    auto speech = paperloom_testing::spoken(sentence, 16000);
    EXPECT_FALSE(speech.empty()) << "espeak-ng or sox failed";
    std::atomic<bool> never{false};
    auto r = rec->decode(speech, mode, "", never);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    last_no_speech = r ? r->no_speech : 1.0f;
    return r ? r->text : "";
  }
  float last_no_speech = 1.0f;
};

TEST_F(SpokenRecognition, SpokenCommandsBecomeAcceptedTranscripts) {
  const std::string text = heard("open my notes about neural networks");
  EXPECT_EQ(text, "open my notes about neural networks");
  EXPECT_EQ(transcript::final_text(text, 2400, last_no_speech, 0.9f), "open my notes about neural networks");
  EXPECT_EQ(transcript::interim_text(heard("read the abstract aloud", DecodeMode::Partial)), "read the abstract aloud");

  // A weak phrase passes only with the evidence of a real utterance.
  const std::string thanks = heard("thank you");
  EXPECT_EQ(thanks, "thank you");
  EXPECT_EQ(transcript::final_text(thanks, 600, last_no_speech, 0.8f), "thank you");
  EXPECT_EQ(transcript::final_text(thanks, 120, last_no_speech, 0.8f), std::nullopt);

  // Silence and noise decode to nothing, which never becomes an utterance.
  std::atomic<bool> never{false};
  auto quiet = rec->decode(paperloom_testing::noise_16k(1.5, 0.002f), DecodeMode::Final, "", never);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(transcript::final_text(quiet->text, 0, quiet->no_speech, 0.1f), std::nullopt);
}

TEST_F(SpokenRecognition, WakeModeGatesOnTheSpokenWakePhrase) {
  const std::vector<std::string> product = {"orvanta"};
  const std::string woken = heard("hey orvanta, open my notes about neural networks", DecodeMode::WakeFinal);
  EXPECT_EQ(wake::wake_text(woken, product), "open my notes about neural networks") << woken;
  const std::string plain = heard("open my notes about neural networks", DecodeMode::WakeFinal);
  EXPECT_EQ(wake::wake_text(plain, product), std::nullopt) << plain;
}

// The whole way: espeak-ng's sentence played into the microphone (ALSA's file
// device on a pipe), cut into an utterance by the session's turn taking with the
// Silero detector, and recognised in words.
TEST_F(SpokenRecognition, ASessionHearsASentenceThroughTheMicrophone) {
  using namespace std::chrono_literals;
  paperloom_testing::TempDir dir;
  paperloom_testing::AlsaPipes pipes(dir.path());
  std::mutex mu;
  std::vector<paperloom_core::json::Json> events;
  session::SessionSetup s;
  s.session_id = "spoken";
  s.input.name = "default";
  s.mode = types::VoiceSessionMode::Conversation;
  s.silero_model = paperloom_testing::silero_model_path();
  s.recognizer_loader = []() -> std::expected<std::unique_ptr<Recognizer>, std::string> {
    auto r = std::make_unique<SphinxRecognizer>();
    if (!r->ready()) return std::unexpected(std::string("pocketsphinx did not start"));
    return r;
  };
  auto started = session::Session::start(std::move(s), [&](const types::VoiceEvent& e) {
    std::lock_guard g(mu);
    events.push_back(types::to_json(e));
  });
  ASSERT_TRUE(started) << started.error();
  const auto speech = paperloom_testing::spoken("open my notes about neural networks", 48000);
  ASSERT_FALSE(speech.empty());
  pipes.feed_silence(0.3);
  pipes.feed(speech);
  pipes.feed_silence(1.2);
  auto seen = [&](std::string_view type) {
    std::lock_guard g(mu);
    for (const auto& e : events)
      if (e["type"] == type) return true;
    return false;
  };
  for (int i = 0; i < 4000 && !seen("utterance") && !seen("stopped"); ++i) std::this_thread::sleep_for(5ms);
  started->first->send(session::StopMsg{"stopped"});
  for (int i = 0; i < 2000 && !seen("stopped"); ++i) std::this_thread::sleep_for(5ms);
  std::lock_guard g(mu);
  std::vector<std::string> finals;
  for (const auto& e : events)
    if (e["type"] == "utterance") finals.push_back(e["text"]);
  EXPECT_EQ(finals, std::vector<std::string>{"open my notes about neural networks"})
      << paperloom_core::json::Json(events).dump();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (paperloom_core::json::Json{{"type", "stopped"}, {"reason", "stopped"}}));
}

}  // namespace
}  // namespace paperloom_lib::voice::asr
