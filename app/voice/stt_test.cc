/*
 * Exercises the dictation engine against small generated model files in a temporary directory,
 * covering loading, refusals, idle unloading and deletion. The fixture's tests each load into an
 * engine of their own, while the last goes through engine(), the instance the delete command acts
 * on.
 */
#include "app/voice/stt.h"

#include <gtest/gtest.h>
#include <whisper.h>

#include <fstream>
#include <thread>

#include "app/commands/command_test_util.h"
#include "core/text/unicode.h"
#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace paperloom_lib::commands::stt {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so no loaded model carries over. The decode limit
// lives outside the fixture, which is why TearDown puts it back to 0. dir is built from tmp, so
// tmp must stay declared before it.
struct DictationEngine : ::testing::Test {
  paperloom_testing::TempDir tmp;
  fs::path dir = tmp.path() / "whisper-models";
  SttEngine e;
  void TearDown() override { set_test_decode_limit(0); }
  void SetUp() override {
    set_test_decode_limit(8);
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    fs::create_directories(dir);
    paperloom_testing::write_tiny_whisper_model(dir / "ggml-a.bin", 1);
    paperloom_testing::write_tiny_whisper_model(dir / "ggml-b.bin", 2);
  }
};

TEST_F(DictationEngine, LoadsOnceAndSharesTheContext) {
  std::optional<std::expected<LoadedCtx, std::string>> first, second;
  std::thread t1([&] { first = e.load_ctx_in(dir, "ggml-a.bin"); });
  std::thread t2([&] { second = e.load_ctx_in(dir, "ggml-a.bin"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(*first && *second);
  EXPECT_NE((*first)->loaded_now, (*second)->loaded_now);  // the file was read once
  EXPECT_EQ((*first)->ctx.get(), (*second)->ctx.get());

  // B replaces A; a holder of A still decodes with it.
  Context a = (*first)->ctx;
  // Leaves a as the test's only reference to the first context, so the decode below shows that
  // loading B did not free it.
  first.reset();
  second.reset();
  auto b = e.load_ctx_in(dir, "ggml-b.bin");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->loaded_now);
  EXPECT_EQ(e.loaded_spec(), "ggml-b.bin");
  auto decoder = Decoder::make(a);
  ASSERT_TRUE(decoder);
  const auto speech = paperloom_testing::noise_16k(1.2, 0.3f);
  // Noise has no expected wording, so only the probability range and the validity of the text are
  // checked.
  const Transcription t = transcribe(*decoder, speech, "en", 2);
  EXPECT_GE(t.no_speech, 0.0f);
  EXPECT_LE(t.no_speech, 1.0f);
  EXPECT_TRUE(paperloom_core::text::unicode::is_valid(t.text));
}

TEST_F(DictationEngine, RefusesMissingAndOutsideFiles) {
  ASSERT_TRUE(e.load_ctx_in(dir, "ggml-a.bin"));
  // The second path leads back to a file that exists, so its refusal must come from the form of
  // the name.
  const std::pair<const char*, const char*> cases[] = {
      {"ggml-none.bin", "Voice model 'ggml-none.bin' isn't downloaded. Get it in Settings → Voice & audio."},
      {"../whisper-models/ggml-b.bin", "Invalid model filename."},
      {"/etc/passwd", "Invalid model filename."},
      {"", "Invalid model filename."},
  };
  for (const auto& [spec, want] : cases) {
    auto r = e.load_ctx_in(dir, spec);
    ASSERT_FALSE(r) << spec;
    EXPECT_EQ(r.error(), want);
  }
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load.
  std::ofstream(dir / "junk.bin") << "<html>not a model</html>";
  auto junk = e.load_ctx_in(dir, "junk.bin");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("Failed to load voice model 'junk.bin': ")) << junk.error();
  EXPECT_EQ(e.loaded_spec(), "ggml-a.bin");  // what was loaded stays
}

TEST_F(DictationEngine, UnloadsWhenIdleUnlessHeldOrDictating) {
  ASSERT_TRUE(e.load_ctx_in(dir, "ggml-a.bin"));
  const auto now = std::chrono::steady_clock::now();
  // Times are passed in, so nothing sleeps; this check and the last one place the idle limit
  // between 299 and 301 seconds.
  EXPECT_FALSE(e.unload_if_idle(now + std::chrono::seconds(299)));
  e.hold();
  EXPECT_FALSE(e.unload_if_idle(now + std::chrono::hours(2)));
  e.release();  // letting go counts as a use
  e.set_dictating(true);
  // Reads the clock again because the release above is a later use than now. Two hours is well
  // past the limit, so only the dictating flag keeps the model.
  EXPECT_FALSE(e.unload_if_idle(std::chrono::steady_clock::now() + std::chrono::hours(2)));
  e.set_dictating(false);
  e.unload_if_spec("ggml-b.bin");
  EXPECT_EQ(e.loaded_spec(), "ggml-a.bin");
  EXPECT_TRUE(e.unload_if_idle(std::chrono::steady_clock::now() + std::chrono::seconds(301)));
  EXPECT_EQ(e.loaded_spec(), std::nullopt);
}

TEST(DictationEngineCommands, DeletingTheLoadedModelUnloadsItFirst) {
  paperloom_testing::TempDir tmp;
  CommandContext ctx;
  ctx.paths.app_data_dir = tmp.path();
  const fs::path dir = tmp.path() / "whisper-models";
  fs::create_directories(dir);
  paperloom_testing::write_tiny_whisper_model(dir / "ggml-del.bin");
  ASSERT_TRUE(engine().load_ctx_in(dir, "ggml-del.bin"));
  ASSERT_TRUE(commands::testing::call(ctx, "stt_model_delete", {{"file", "ggml-del.bin"}}));
  EXPECT_EQ(engine().loaded_spec(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "ggml-del.bin"));
}

}  // namespace
}  // namespace paperloom_lib::commands::stt
