/*
 * Checks the speech engine from its symbol table up to the tts_synth command. The text and phoneme
 * tests call the helpers directly, and those that need phonemes run the real espeak-ng. The engine
 * tests use a tiny generated model whose samples encode the ids, style value and speed it
 * received, so a test can read its inputs back from the audio. Model files are shared by the
 * suite, while each test gets an engine of its own; only the command test also uses the
 * process-wide engine().
 */
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <set>

#include "app/commands/command_test_util.h"
#include "app/voice/tts.h"
#include "core/text/unicode.h"
#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace paperloom_lib::commands::tts {
namespace {

namespace fs = std::filesystem;
namespace testing = paperloom_lib::commands::testing;
using paperloom_testing::kTinyKokoroPerToken;

// Spot checks first, including characters that must be absent, such as the ASCII g, whose IPA twin
// is in the table instead.
TEST(KokoroVocabulary, HasTheTableAndNothingElse) {
  struct Case {
    char32_t c;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {{U';', 1},    {U' ', 16},    {U'\u2014', 9}, {U'A', 24},   {U'a', 43},    {U'z', 68},
                        {U'ɹ', 123},  {U'ˈ', 156},   {U'ᵻ', 177},    {U'ʤ', 82},   {U'ʧ', 133},   {U'\u0303', 17},
                        {U'g', std::nullopt},        {U'B', std::nullopt},      {U'\n', std::nullopt}, {U'-', std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(vocab::id(c.c), c.id) << static_cast<std::uint32_t>(c.c);
  std::set<std::int64_t> ids;
  // Tries each code point below U+10000. The set merges equal ids, so reaching kSize proves that
  // no two characters share one.
  for (char32_t c = 0; c < 0x10000; ++c)
    if (auto id = vocab::id(c)) ids.insert(*id);
  EXPECT_EQ(ids.size(), vocab::kSize);
  // 0 is the pad that synth_with adds, so a symbol with that id could not be told from it.
  EXPECT_FALSE(ids.contains(0));
  EXPECT_FALSE(ids.contains(7));
  EXPECT_FALSE(ids.contains(8));
}

TEST(KokoroText, LowersLongAllCapitalWordsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"HELLO world", "hello world"},
      {"NASA is here", "NASA is here"},        // four capitals stay
      {"HELLo there", "HELLo there"},          // one lower-case letter blocks it
      {"SHOUT, please", "shout, please"},      // the comma is kept
      {"ABCDE-42 model", "abcde-42 model"},    // digits and hyphen neither count nor block
      {"ÉCOLE NORMALE", "école normale"},      // accented capitals too
      {"A  B\tCCCCC\n", "A  B\tccccc\n"},      // whitespace kept as it was
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.in;
}

// Exact comparison works because these results are passed through or are the limits themselves,
// with no arithmetic on them.
TEST(KokoroText, SpeedIsClamped) {
  EXPECT_EQ(clamp_speed(3.f), 2.f);
  EXPECT_EQ(clamp_speed(0.1f), 0.5f);
  EXPECT_EQ(clamp_speed(std::nullopt), 1.f);
  EXPECT_EQ(clamp_speed(1.25f), 1.25f);
  EXPECT_EQ(clamp_speed(NAN), 0.5f);
}

// The cases depend on the order of the map. "ʔn̩" must match as a whole before "n̩" gets a chance,
// and in "wˈɜːld" the pair "ɜː" becomes "ɜɹ", whereas after "ɑ" the length mark is simply dropped.
TEST(KokoroPhonemes, EspeakIpaBecomesTheModelsSymbols) {
  EXPECT_EQ(kokoro_phonemes("həlˈoʊ"), "həlˈO");
  EXPECT_EQ(kokoro_phonemes("dʒˈʌdʒmənt"), "ʤˈʌʤmənt");
  EXPECT_EQ(kokoro_phonemes("bˈʌʔn̩"), "bˈʌtᵊn");
  EXPECT_EQ(kokoro_phonemes("bˈɑːɾəl"), "bˈɑTəl");
  EXPECT_EQ(kokoro_phonemes("wˈɜːld"), "wˈɜɹld");
}

// Every character espeak-ng gives for a spread of English words (every vowel
// and consonant of American English, numbers, abbreviations) is in the table
// once mapped, so nothing the converter says is silently lost.
TEST(KokoroPhonemes, AWordListIsCoveredByTheTable) {
  TtsEngine e;
  const char* words =
      "The quick brown fox jumps over the lazy dog. Researchers measure neural networks; thinking about judgement, "
      "vision, pleasure, bottle, button, butter, church, azure, sing, thought, this, bird, car, her, poor, care, fire, "
      "hour, boy, cute, yes, loch, genre, naive, cafe, Tokyo, 1999, 3.5 km, Dr. Smith's PhD, e-mail, rhythm, little, "
      "world, water, father, bath, cloth, palm, goat, mouth, choice, square, nurse, near, north, start, cure, happy, "
      "comma, letter, vocabulary, onion, million, usual, treasure, garage, ahead, zoo, whisper, machine, x-ray.";
  auto p = e.phonemize(words);
  ASSERT_TRUE(p) << p.error();
  // Collects the characters tokens() would drop. A set keeps a failure short, since one unmapped
  // sound may occur many times.
  std::set<std::uint32_t> missing;
  for (char32_t c : paperloom_core::text::unicode::decode(*p))
    if (!vocab::id(c)) missing.insert(static_cast<std::uint32_t>(c));
  // The message reads the first element only when the check fails, and then the set is not empty.
  EXPECT_TRUE(missing.empty()) << "first missing code point: U+" << std::hex << *missing.begin() << " in " << *p;
  // Punctuation survives as the model's own tokens.
  EXPECT_NE(p->find("dˈɑɡ."), std::string::npos) << *p;
  EXPECT_NE(p->find(';'), std::string::npos) << *p;
  EXPECT_TRUE(e.has_g2p());
}

// The directory is static and written once for all tests, so a test that adds files must remove
// them. engine_ is a plain member: each test has a new one, with counters at zero and nothing
// loaded.
class KokoroEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new paperloom_testing::TempDir;
    // The numbers are the rows of each voice. In the values checked below, row r holds r / 1000,
    // so the first sample tells which row was used.
    ASSERT_TRUE(paperloom_testing::write_tiny_kokoro(dir_->path(), "model.onnx",
                                                     {{"af_test", 3}, {"bf_other", 2}, {"long", 600}}));
    // The same model under another name. The engine compares names, not contents, so this is
    // enough to force a reload.
    fs::copy_file(dir_->path() / "model.onnx", dir_->path() / "second.onnx");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  const fs::path& dir() const { return dir_->path(); }
  TtsSynthArgs request(std::string text, std::string voice = "af_test", std::optional<float> speed = std::nullopt,
                       std::string model = "model.onnx") {
    return TtsSynthArgs{std::move(text), std::move(voice), speed, std::move(model)};
  }
  // The ids the tiny model saw, read back from its tone peaks (sample 12 of each
  // token: sin = 1), given the style value and the speed.
  static std::vector<std::int64_t> ids_of(const std::vector<float>& samples, float style, float speed) {
    // Undoes the model's arithmetic, where a peak is style + speed * (0.05 + 0.001 * id). With
    // style 0.002, speed 2 and id 16 the peak is 0.134; taking off the style and halving gives
    // 0.066, which leads back to 16. Rounding absorbs the float error.
    std::vector<std::int64_t> ids;
    for (std::size_t t = 0; t * kTinyKokoroPerToken < samples.size(); ++t) {
      const float amp = (samples[t * kTinyKokoroPerToken + 12] - style) / speed;
      ids.push_back(std::lround((amp - 0.05f) / 0.001f));
    }
    return ids;
  }
  static paperloom_testing::TempDir* dir_;
  TtsEngine engine_;
};
paperloom_testing::TempDir* KokoroEngine::dir_ = nullptr;

TEST_F(KokoroEngine, SpeaksThroughTheModelWithPaddedIdsTheStyleRowAndTheSpeed) {
  // The expected ids come from the same steps that synth_with takes, so the test does not depend
  // on the exact phonemes espeak-ng gives.
  auto phon = engine_.phonemize(normalize("Hi there."));
  ASSERT_TRUE(phon) << phon.error();
  const auto ids = tokens(*phon);
  ASSERT_FALSE(ids.empty());
  auto out = synth_with(engine_, dir(), request("Hi there.", "af_test", 3.0f), nullptr);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), (ids.size() + 2) * kTinyKokoroPerToken);
  // Three rows: row min(n, 2) = 2 holds 0.002; speed 3.0 is spoken at 2.0.
  EXPECT_FLOAT_EQ((*out)[0], 0.002f);
  // The pads are part of what the model saw, hence the two extra tokens in the size above.
  std::vector<std::int64_t> want = {0};
  want.insert(want.end(), ids.begin(), ids.end());
  want.push_back(0);
  EXPECT_EQ(ids_of(*out, 0.002f, 2.0f), want);
  EXPECT_EQ(engine_.loaded_spec(), "model.onnx");

  // Same text at the lower speed limit: 0.1 is spoken at 0.5, and the ids must not change.
  auto slow = synth_with(engine_, dir(), request("Hi there.", "af_test", 0.1f), nullptr);
  ASSERT_TRUE(slow);
  EXPECT_EQ(ids_of(*slow, 0.002f, 0.5f), want);
}

TEST_F(KokoroEngine, LongTextsAreCutAt510TokensAndPickTheirStyleRow) {
  std::string text;
  // Far more than 510 tokens, so both the cut and the choice of row are exercised.
  for (int i = 0; i < 120; ++i) text += "Another sentence about networks. ";
  auto out = synth_with(engine_, dir(), request(text, "long"), nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->size(), (kMaxTokens + 2) * kTinyKokoroPerToken);
  EXPECT_FLOAT_EQ((*out)[0], 0.510f);  // row 510 of 600
  auto short_voice = synth_with(engine_, dir(), request(text, "bf_other"), nullptr);
  ASSERT_TRUE(short_voice);
  // The voice has two rows, so min(510, 1) picks row 1, which holds 0.001.
  EXPECT_FLOAT_EQ((*short_voice)[0], 0.001f);  // its last row
}

TEST_F(KokoroEngine, KeepsTheModelSwapsVoicesAndReloadsForAnotherModel) {
  ASSERT_TRUE(synth_with(engine_, dir(), request("One."), nullptr));
  ASSERT_TRUE(synth_with(engine_, dir(), request("Two.", "bf_other"), nullptr));
  ASSERT_TRUE(synth_with(engine_, dir(), request("Three.", "bf_other"), nullptr));
  // Three calls, one model load. The second call changed the voice, and the third found it already
  // there.
  EXPECT_EQ(engine_.model_loads(), 1u);
  EXPECT_EQ(engine_.voice_loads(), 2u);
  ASSERT_TRUE(synth_with(engine_, dir(), request("Four.", "bf_other", std::nullopt, "second.onnx"), nullptr));
  EXPECT_EQ(engine_.model_loads(), 2u);
  EXPECT_EQ(engine_.loaded_spec(), "second.onnx");

  // A failed voice change keeps the model with its previous voice.
  EXPECT_EQ(synth_with(engine_, dir(), request("Five.", "nobody", std::nullopt, "second.onnx"), nullptr).error(),
            "Voice 'nobody' isn't downloaded. Get it in Settings → Voice & audio.");
  EXPECT_EQ(engine_.loaded_spec(), "second.onnx");
  auto again = synth_with(engine_, dir(), request("Six.", "bf_other", std::nullopt, "second.onnx"), nullptr);
  ASSERT_TRUE(again);
  // 0.001 is the last row of bf_other. The three-row af_test would give 0.002 here, so this shows
  // which voice was kept.
  EXPECT_FLOAT_EQ((*again)[0], 0.001f);
  // One load for each of the first two voices, one with second.onnx and one failed attempt. The
  // last call reused the voice.
  EXPECT_EQ(engine_.voice_loads(), 4u);  // the failed attempt read nothing it kept

  // Another model's name must leave the loaded one alone.
  engine_.unload_if_spec("model.onnx");
  EXPECT_EQ(engine_.loaded_spec(), "second.onnx");
  engine_.unload_if_spec("second.onnx");
  EXPECT_EQ(engine_.loaded_spec(), std::nullopt);
}

TEST_F(KokoroEngine, RefusesMissingAndIllFormedFiles) {
  // 1000 bytes is not a multiple of 1024, while the empty file passes that test and is refused for
  // being empty.
  std::ofstream(dir() / "corrupt.bin", std::ios::binary) << std::string(1000, '\0');
  std::ofstream(dir() / "empty.bin", std::ios::binary);
  const std::string no_model = "The Kokoro voice model isn't downloaded yet. Get it in Settings → Voice & audio.";
  struct Case {
    std::string voice, model, error;
  };
  // The model's name is checked before the voice is read, so the model cases use a good voice and
  // the voice cases a good model. Each case then has one possible error.
  const Case cases[] = {
      {"af_test", "missing.onnx", no_model},
      {"af_test", "", no_model},
      {"af_test", "..", no_model},
      {"af_test", "../model.onnx", no_model},
      {"af_test", "a\\b.onnx", no_model},
      {"", "model.onnx", "Invalid voice id."},
      {"a/b", "model.onnx", "Invalid voice id."},
      {"a\\b", "model.onnx", "Invalid voice id."},
      {"x..y", "model.onnx", "Invalid voice id."},
      {"nobody", "model.onnx", "Voice 'nobody' isn't downloaded. Get it in Settings → Voice & audio."},
      {"corrupt", "model.onnx", "Voice file 'corrupt' looks corrupt."},
      {"empty", "model.onnx", "Voice file 'empty' looks corrupt."},
  };
  for (const auto& c : cases) {
    // A new engine for each case sends it through the full load; with a model already loaded, only
    // the voice would be read.
    TtsEngine fresh;
    auto r = synth_with(fresh, dir(), request("Hello.", c.voice, std::nullopt, c.model), nullptr);
    ASSERT_FALSE(r) << c.voice << " " << c.model;
    EXPECT_EQ(r.error(), c.error) << c.voice << " " << c.model;
    EXPECT_EQ(fresh.loaded_spec(), std::nullopt);  // a failed load leaves nothing loaded
  }
  // The file exists and its name is plain, so it gets past the first check and fails when the
  // session is created.
  std::ofstream(dir() / "broken.onnx", std::ios::binary) << "not a model";
  auto broken = synth_with(engine_, dir(), request("Hello.", "af_test", std::nullopt, "broken.onnx"), nullptr);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to load the Kokoro model 'broken.onnx': ")) << broken.error();
  // The directory is shared with the other tests of the suite.
  fs::remove(dir() / "corrupt.bin");
  fs::remove(dir() / "empty.bin");
  fs::remove(dir() / "broken.onnx");
}

TEST_F(KokoroEngine, TextWithoutPhonemesGivesNoAudioWithoutTouchingTheModel) {
  for (const char* text : {"", "   ", "\n"}) {
    TtsEngine fresh;
    // The model does not exist, so success shows that synth_with returned before looking for it.
    // The converter has run by then, which is why has_g2p is true.
    auto r = synth_with(fresh, dir(), request(text, "af_test", std::nullopt, "missing.onnx"), nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(fresh.has_g2p());
    EXPECT_EQ(fresh.model_loads(), 0u);
  }
}

TEST_F(KokoroEngine, ATerminatedRunFailsAndLeavesTheModelLoaded) {
  Ort::RunOptions run;
  // Set before the run starts, so the inference is refused without any timing in the test.
  run.SetTerminate();
  auto r = synth_with(engine_, dir(), request("Stop."), &run);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Kokoro inference failed: ")) << r.error();
  // Loading does not use the run options, so the model was already stored when the inference
  // failed.
  EXPECT_EQ(engine_.loaded_spec(), "model.onnx");
  run.UnsetTerminate();
  // The same options work again once the flag is cleared.
  EXPECT_TRUE(synth_with(engine_, dir(), request("Go."), &run));
}

TEST_F(KokoroEngine, TheIdleUnloaderRespectsHoldsAndFiveMinutes) {
  ASSERT_TRUE(synth_with(engine_, dir(), request("Hello.")  , nullptr));
  // Read after the synthesis, so it is no earlier than last_used. The later times are made up by
  // adding to it, and nothing waits.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine_.unload_if_idle(now + std::chrono::seconds(299)));
  engine_.hold();
  // Three hours is far past the limit, so only the hold can be what keeps the model.
  EXPECT_FALSE(engine_.unload_if_idle(now + std::chrono::hours(3)));
  engine_.release();  // restarts the idle minutes
  EXPECT_EQ(engine_.holds(), 0u);
  EXPECT_FALSE(engine_.unload_if_idle(now + std::chrono::seconds(299)));
  // Takes a fresh time because release() has moved last_used past now.
  EXPECT_TRUE(engine_.unload_if_idle(std::chrono::steady_clock::now() + std::chrono::seconds(301)));
  EXPECT_EQ(engine_.loaded_spec(), std::nullopt);
  // The next synthesis loads it again.
  ASSERT_TRUE(synth_with(engine_, dir(), request("Hello again."), nullptr));
  EXPECT_EQ(engine_.model_loads(), 2u);
}

// Compares the command's bytes with a direct synthesis. The direct call uses engine_, while the
// command goes through engine(), so the same audio must come from two separately loaded models.
TEST_F(KokoroEngine, TtsSynthAnswersFourBytesPerSample) {
  paperloom_testing::TempDir data;
  CommandContext ctx;
  ctx.events = paperloom_core::events::null_sink();
  ctx.paths.app_data_dir = data.path();
  fs::create_directories(data.path() / "kokoro-tts");
  // The command finds its files through app_data_dir, so they have to lie in its kokoro-tts
  // folder.
  fs::copy_file(dir() / "model.onnx", data.path() / "kokoro-tts" / "model.onnx");
  fs::copy_file(dir() / "af_test.bin", data.path() / "kokoro-tts" / "af_test.bin");

  auto direct = synth_with(engine_, data.path() / "kokoro-tts", request("Read this."), nullptr);
  ASSERT_TRUE(direct);
  auto bytes = testing::call(ctx, "tts_synth", {{"args", {{"text", "Read this."}, {"voice", "af_test"}, {"model", "model.onnx"}}}});
  ASSERT_TRUE(bytes) << testing::error_text(bytes);
  ASSERT_TRUE(bytes->is_binary());
  const auto& body = bytes->get_binary();
  ASSERT_EQ(body.size(), direct->size() * 4);
  // Copied into floats rather than cast, which avoids any question of alignment. The values must
  // match exactly, not nearly.
  std::vector<float> back(direct->size());
  std::memcpy(back.data(), body.data(), body.size());
  EXPECT_EQ(back, *direct);

  // The array form, a null speed, and a text without phonemes: an empty body.
  auto empty = testing::call(ctx, "tts_synth", {{"args", Json::array({"  ", "af_test", nullptr, "model.onnx"})}});
  ASSERT_TRUE(empty) << testing::error_text(empty);
  EXPECT_TRUE(empty->get_binary().empty());

  auto missing = testing::call(ctx, "tts_synth", {{"args", {{"voice", "af_test"}, {"model", "model.onnx"}}}});
  EXPECT_NE(testing::error_text(missing).find("missing field `text`"), std::string::npos) << testing::error_text(missing);
  EXPECT_EQ(testing::error_text(testing::call(ctx, "tts_synth",
                                              {{"args", {{"text", "x"}, {"voice", "af_test"}, {"model", "no.onnx"}}}})),
            "The Kokoro voice model isn't downloaded yet. Get it in Settings → Voice & audio.");

  // Deleting the loaded model unloads it first.
  engine().unload_if_spec("model.onnx");
  // Loads the model into the process-wide engine again, so that the delete command has something
  // to unload.
  ASSERT_TRUE(testing::call(ctx, "tts_synth", {{"args", {{"text", "Once."}, {"voice", "af_test"}, {"model", "model.onnx"}}}}));
  EXPECT_EQ(engine().loaded_spec(), "model.onnx");
  ASSERT_TRUE(testing::call(ctx, "tts_model_delete", {{"file", "model.onnx"}}));
  EXPECT_EQ(engine().loaded_spec(), std::nullopt);
}

}  // namespace
}  // namespace paperloom_lib::commands::tts
