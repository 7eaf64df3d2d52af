/*
 * Drives the system voice and voice_prewarm commands by name with JSON arguments, as a page would
 * call them. The system voice test needs only the answers' texts. The prewarm tests lay out a
 * temporary data folder with tiny model files, then watch the synthesizer and recognizer engines,
 * because the command answers before the loading is known to be done. Both engines are shared by
 * the whole process, so each test has to leave them unloaded for the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/voice/stt.h"
#include "app/voice/tts.h"
#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace paperloom_lib::commands {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::error_text;

TEST(SystemVoice, AnswersItsFixedTexts) {
  const std::string android = "The system voice bridge is Android-only.";
  EXPECT_EQ(error_text(call("tts_system_open", {{"channel", "__CHANNEL__:3"}})), android);
  EXPECT_EQ(error_text(call("tts_system_speak", {{"args", {{"id", "u1"}, {"text", "Hello"}, {"flush", true}, {"rate", 1.5}}}})),
            android);
  // flush and rate may be left out: the call still gets as far as the command and its fixed text.
  EXPECT_EQ(error_text(call("tts_system_speak", {{"args", {{"id", "u1"}, {"text", "Hello"}}}})), android);
  // A malformed argument is the argument's error, not the bridge's.
  const std::string malformed = error_text(call("tts_system_speak", {{"args", {{"id", "u1"}}}}));
  // The arguments are read before the command runs, so a missing text is reported ahead of the
  // Android answer.
  EXPECT_NE(malformed, android);
  EXPECT_NE(malformed.find("missing field `text`"), std::string::npos) << malformed;
  auto stop = call("tts_system_stop");
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->is_null());
}

// Writes a synthesizer model with the single voice "af_test", and leaves whisper-models empty so
// that a test decides when a recognizer exists.
struct Prewarm : ::testing::Test {
  void SetUp() override {
    ctx.events = paperloom_core::events::null_sink();
    ctx.paths.app_data_dir = tmp.path();
    fs::create_directories(tmp.path() / "kokoro-tts");
    fs::create_directories(tmp.path() / "whisper-models");
    ASSERT_TRUE(paperloom_testing::write_tiny_kokoro(tmp.path() / "kokoro-tts", "model.onnx", {{"af_test", 2}}));
  }
  // Unloads by name, which covers the two models these tests can load. Without it the nullopt
  // expectations would depend on test order.
  void TearDown() override {
    tts::engine().unload_if_spec("model.onnx");
    stt::engine().unload_if_spec("ggml-tiny-test.bin");
  }
  Result<Json> prewarm(const std::string& stt, const std::string& voice, const std::string& model) {
    return call(ctx, "voice_prewarm", {{"args", {{"sttModel", stt}, {"voice", voice}, {"ttsModel", model}}}});
  }
  // Polls up to 500 times, 10 ms apart, so a load has about five seconds before the test fails.
  static bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  paperloom_testing::TempDir tmp;
  CommandContext ctx;
};

TEST_F(Prewarm, WarmsTheDefaultSynthesizerAndOnlyNamedRecognizers) {
  // A blank model name, here two spaces, stands for the default, which resolves to the one model
  // in the folder.
  ASSERT_TRUE(prewarm("", "af_test", "  "));
  EXPECT_TRUE(eventually([] { return tts::engine().loaded_spec() == "model.onnx"; }));
  // A parent folder, a path with a separator and a file that is not there: each call still
  // answers, and none may load a recognizer. The voice "nobody" keeps the synthesizer out of it.
  for (const char* bad : {"..", "a/b.bin", "missing.bin"}) {
    ASSERT_TRUE(prewarm(bad, "nobody", ""));
  }
  // That nothing happens cannot be polled for, so the test gives a wrong load 50 ms to show
  // itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stt::engine().loaded_spec(), std::nullopt);

  paperloom_testing::write_tiny_whisper_model(tmp.path() / "whisper-models" / "ggml-tiny-test.bin");
  ASSERT_TRUE(prewarm("ggml-tiny-test.bin", "nobody", ""));
  EXPECT_TRUE(eventually([] { return stt::engine().loaded_spec() == "ggml-tiny-test.bin"; }));
}

TEST_F(Prewarm, AMissingVoiceWarmsNothingAndStillAnswers) {
  auto r = prewarm("", "nobody", "model.onnx");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tts::engine().loaded_spec(), std::nullopt);
  // The array form, and the argument errors.
  EXPECT_TRUE(call(ctx, "voice_prewarm", {{"args", Json::array({"", "nobody", ""})}}));
  EXPECT_NE(error_text(call(ctx, "voice_prewarm", {{"args", {{"sttModel", ""}, {"voice", "x"}}}})).find("ttsModel"),
            std::string::npos);
  // With no data folder there is nowhere to look for models, and this is an error of the command
  // itself, unlike an unknown voice.
  ctx.paths.app_data_dir.clear();
  EXPECT_FALSE(prewarm("", "af_test", ""));
}

}  // namespace
}  // namespace paperloom_lib::commands
