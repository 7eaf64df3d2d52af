/*
 * Drives the voice commands as the page would, by name with JSON arguments, and checks both the
 * direct answers and the events logged by a fake host for each channel. Most tests share a fixture
 * that supplies fake ALSA devices and a tiny recogniser model in a temporary folder, and that
 * waits for sessions to end before removing them. Sessions work in the background, so the tests
 * poll with a time limit instead of expecting events at once. The last test runs on PulseAudio
 * without the fixture and is skipped unless an environment variable is set.
 */
#include <gtest/gtest.h>
#include <whisper.h>

#include <fstream>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/shell/fake_host.h"
#include "app/voice/commands.h"
#include "app/voice/cpu.h"
#include "app/voice/stt.h"
#include "app/voice/whisper.h"
#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace paperloom_lib::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A complete set of voice_start arguments, which tests then spoil one field at a time. The channel
// travels as text: channel 10 becomes "__CHANNEL__:10", and its events appear in the host's log
// under id 10. The default model is the file SetUp writes.
Json start_args(std::string_view mode, int channel, std::string_view model = "ggml-tiny-test.bin") {
  return Json{{"args",
               {{"mode", mode},
                {"inputDevice", ""},
                {"outputDevice", ""},
                {"preferBuiltInMic", false},
                {"echoMode", "auto"},
                {"responsiveness", "balanced"},
                {"bargeIn", true},
                {"sttModel", model},
                {"language", "en"},
                {"voice", "af_heart"},
                {"speed", 1},
                {"ttsModel", ""},
                {"cues", true}}},
              {"channel", "__CHANNEL__:" + std::to_string(channel)}};
}

// Member order matters: the pipes live inside tmp and ctx points at host, and members are
// destroyed in reverse, so tmp goes last.
struct VoiceCommands : ::testing::Test {
  paperloom_testing::TempDir tmp;
  std::unique_ptr<paperloom_testing::AlsaPipes> pipes = std::make_unique<paperloom_testing::AlsaPipes>(tmp / "alsa");
  shell::FakeHost host;
  CommandContext ctx;

  void SetUp() override {
    // Replaces whisper's logger with one that does nothing, keeping its output out of the test's.
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    // The limits are global state in two separate modules. TearDown sets both back to 0 so they
    // don't carry over into other tests.
    stt::set_test_decode_limit(4);
    voice::asr::set_test_decode_limit(4);
    ctx.host = &host;
    ctx.events = paperloom_core::events::null_sink();
    ctx.paths.app_data_dir = tmp / "data";
    fs::create_directories(ctx.paths.app_data_dir / "whisper-models");
    paperloom_testing::write_tiny_whisper_model(ctx.paths.app_data_dir / "whisper-models" / "ggml-tiny-test.bin");
  }
  void TearDown() override {
    stt::set_test_decode_limit(0);
    voice::asr::set_test_decode_limit(0);
    // Every session this test started has ended before the pipes go.
    for (int i = 0; i < 1000; ++i) {
      {
        // The inner block frees the engine's lock before the sleep, so sessions can use the
        // registry while this waits. Finished sessions are erased here as well; the wait gives up
        // after 1000 rounds of 5 ms, about five seconds.
        auto& e = voice::commands::engine();
        std::lock_guard g(e.mu);
        std::erase_if(e.registry.sessions, [](const auto& kv) { return kv.second.second->finished(); });
        if (e.registry.sessions.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Copies one channel's messages out of the shared log in the order they were sent, so front() is
  // the first event and back() the latest.
  std::vector<Json> on(std::uint64_t channel) {
    std::vector<Json> out;
    for (const auto& [id, m] : host.channel_log())
      if (id == channel) out.push_back(m);
    return out;
  }
  // The first "stopped" decides: another reason gives false at once, without waiting further. With
  // no such event it gives false after about ten seconds (2000 rounds of 5 ms).
  bool wait_stopped(std::uint64_t channel, std::string_view reason) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& m : on(channel))
        if (m["type"] == "stopped") return m["reason"] == reason;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // For tests that need just the id. A failed start is recorded as a test failure but doesn't end
  // the test; the id is then empty.
  std::string start(std::string_view mode, int channel) {
    auto r = testing::call(ctx, "voice_start", start_args(mode, channel));
    EXPECT_TRUE(r) << testing::error_text(r);
    return r ? (*r)["sessionId"].get<std::string>() : std::string();
  }
};

// Two halves: malformed arguments must be refused with a message naming the trouble, while
// well-formed calls for a session that doesn't exist must succeed with null.
TEST_F(VoiceCommands, ArgumentsAreCheckedAndUnknownSessionsAreNoError) {
  struct Case {
    const char* command;
    Json args;
    const char* says;
  };
  // A field left out and a field set to null are different errors, so each has its own case.
  Json no_cues = start_args("meter", 1);
  no_cues["args"].erase("cues");
  Json null_input = start_args("meter", 1);
  null_input["args"]["inputDevice"] = nullptr;
  Json chatty = start_args("chatty", 1);
  // The last column is a fragment to be found in the error text, not the whole message.
  const Case bad[] = {
      {"voice_start", no_cues, "missing field `cues`"},
      {"voice_start", null_input, "invalid type: null, expected a string"},
      {"voice_start", chatty, "unknown variant"},
      {"voice_start", Json{{"args", start_args("meter", 1)["args"]}}, "channel"},
      {"voice_speak", Json{{"sessionId", "x"}, {"segments", Json::array({Json{{"id", "a"}}})}}, "missing field `text`"},
      {"voice_cue", Json{{"sessionId", "x"}, {"cue", "applause"}}, "unknown variant"},
      {"voice_set_listening", Json{{"sessionId", "x"}}, "on"},
  };
  for (const auto& c : bad) {
    auto r = testing::call(ctx, c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    EXPECT_NE(testing::error_text(r).find(c.says), std::string::npos) << c.command << ": " << testing::error_text(r);
  }
  // Refused calls, including those that named a channel, sent nothing to the page.
  EXPECT_TRUE(host.channel_log().empty());

  const Json unknown = {{"sessionId", "no-such-session"}};
  // Here the segment is written as the pair ["a", "Hi."], a form that is accepted next to objects
  // with named fields.
  const std::pair<const char*, Json> fine[] = {
      {"voice_stop", unknown},
      {"voice_end_speech", unknown},
      {"voice_stop_speech", unknown},
      {"voice_set_listening", Json{{"sessionId", "no-such-session"}, {"on", false}}},
      {"voice_set_vocabulary", Json{{"sessionId", "no-such-session"}, {"text", "Hinton"}}},
      {"voice_cue", Json{{"sessionId", "no-such-session"}, {"cue", "done"}}},
      {"voice_speak", Json{{"sessionId", "no-such-session"}, {"segments", Json::array({Json::array({"a", "Hi."})})}}},
  };
  for (const auto& [name, args] : fine) {
    auto r = testing::call(ctx, name, args);
    ASSERT_TRUE(r) << name << ": " << testing::error_text(r);
    EXPECT_EQ(*r, Json(nullptr)) << name;
  }

  // A model that is not downloaded starts nothing.
  auto r = testing::call(ctx, "voice_start", start_args("conversation", 2, "ggml-small.en.bin"));
  EXPECT_EQ(testing::error_text(r),
            "Speech recognition isn't set up yet: the voice model 'ggml-small.en.bin' isn't downloaded.");
  // The refusal is the command's answer and is not repeated as an event.
  EXPECT_TRUE(on(2).empty());
}

// Three sessions overlap: a meter on channel 10 and conversations on 11 and 12. Starting the
// second conversation must end the first and leave the meter running.
TEST_F(VoiceCommands, AConversationReplacesTheLastButNeverAMeter) {
  auto meter = testing::call(ctx, "voice_start", start_args("meter", 10));
  ASSERT_TRUE(meter) << testing::error_text(meter);
  // A meter plays nothing, so it reports no output device and no synthesizer.
  EXPECT_EQ((*meter)["output"], Json(nullptr));
  EXPECT_EQ((*meter)["tts"], "none");
  EXPECT_EQ((*meter)["vad"], "energy");
  EXPECT_EQ((*meter)["echoMode"], "speakers");  // "auto" is never echoed back
  EXPECT_EQ((*meter)["sessionId"].get<std::string>().size(), 36u);

  auto first = testing::call(ctx, "voice_start", start_args("conversation", 11));
  ASSERT_TRUE(first) << testing::error_text(first);
  EXPECT_EQ((*first)["output"]["name"], "default");
  EXPECT_EQ((*first)["echoMode"], "speakers");
  EXPECT_EQ((*first)["aec"], true);
  EXPECT_EQ((*first)["tts"], "none");  // no voice installed
  const std::string second = start("conversation", 12);

  // Waiting here first matters: the checks below on the registry and on channel 11 hold once the
  // replaced session has ended.
  ASSERT_TRUE(wait_stopped(11, "replaced")) << Json(on(11)).dump();
  EXPECT_EQ(on(11).front(), (Json{{"type", "status"}, {"state", "loading"}}));
  // The replaced session let go before the new one took the microphone, and
  // the registry forgot it when its "stopped" passed.
  EXPECT_EQ(voice::commands::engine().get((*first)["sessionId"]), nullptr);
  EXPECT_NE(voice::commands::engine().get(second), nullptr);
  EXPECT_NE(voice::commands::engine().get((*meter)["sessionId"]), nullptr);
  // The meter's log may hold other events by now; none of them may be its end.
  for (const auto& m : on(10)) EXPECT_NE(m["type"], "stopped");

  // The same commands that were tried on an unknown id above, now on a live session. The stops
  // only ask, so the ends are awaited afterwards.
  ASSERT_TRUE(testing::call(ctx, "voice_set_vocabulary", {{"sessionId", second}, {"text", "Hinton"}}));
  ASSERT_TRUE(testing::call(ctx, "voice_cue", {{"sessionId", second}, {"cue", "listening"}}));
  ASSERT_TRUE(testing::call(ctx, "voice_stop", {{"sessionId", second}}));
  ASSERT_TRUE(testing::call(ctx, "voice_stop", {{"sessionId", (*meter)["sessionId"]}}));
  EXPECT_TRUE(wait_stopped(12, "stopped")) << Json(on(12)).dump();
  EXPECT_TRUE(wait_stopped(10, "stopped"));
  // A stop for a session that has gone is a no-op.
  for (int i = 0; i < 200 && voice::commands::engine().get(second); ++i) std::this_thread::sleep_for(5ms);
  // The loop above allows the registry up to a second (200 rounds of 5 ms) to drop the session;
  // this is the actual check.
  EXPECT_EQ(voice::commands::engine().get(second), nullptr);
  EXPECT_EQ(*testing::call(ctx, "voice_stop", {{"sessionId", second}}), Json(nullptr));
  // Nothing may follow "stopped" on a channel, whether the session was replaced or stopped by
  // command.
  for (std::uint64_t ch : {10u, 11u, 12u}) EXPECT_EQ(on(ch).back()["type"], "stopped");
}

// The processor the recogniser was not built for, played through the check.
struct OlderProcessor {
  // Installing the failing check returns the earlier one, which the destructor puts back. The
  // check is global, so the object's scope is exactly the time the processor counts as too old.
  voice::cpu::Check before = voice::cpu::set_check([] { return false; });
  ~OlderProcessor() { voice::cpu::set_check(before); }
};

// Without AVX2 a session that listens is refused, saying why, before it opens
// or replaces anything, and the recogniser's model is never loaded; the level
// meter runs no recogniser and still starts.
TEST_F(VoiceCommands, WithoutAvx2AListeningSessionIsRefusedWithWhatIsMissing) {
  // Started while the real check still applies, so there is a running conversation that a refused
  // start could wrongly replace.
  const std::string talking = start("conversation", 30);
  {
    OlderProcessor older;
    // Both modes reuse channel 31, which must still be empty after the two refusals.
    for (const char* mode : {"conversation", "wake"}) {
      auto r = testing::call(ctx, "voice_start", start_args(mode, 31));
      EXPECT_EQ(testing::error_text(r), voice::cpu::kNeedsAvx2) << mode;
    }
    EXPECT_TRUE(on(31).empty());
    // The session of before was not replaced by the refused one.
    EXPECT_NE(voice::commands::engine().get(talking), nullptr);
    for (const auto& m : on(30)) EXPECT_NE(m["type"], "stopped") << m.dump();
    const fs::path model = ctx.paths.app_data_dir / "whisper-models" / "ggml-tiny-test.bin";
    // Goes to the loader directly, showing that the refusal also holds below the commands, for a
    // file that is present and loads once the check is restored.
    auto loaded = voice::whisper::load(model);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), voice::cpu::kNeedsAvx2);
    // The warm-ups load through the same door and end quietly.
    EXPECT_TRUE(testing::call(ctx, "stt_warm_model", {{"model", "ggml-tiny-test.bin"}}));
    // A meter started inside the same scope proves the refusal depends on the mode and not on
    // voice_start as a whole.
    const std::string meter = start("meter", 32);
    EXPECT_FALSE(meter.empty());
    ASSERT_TRUE(testing::call(ctx, "voice_stop", {{"sessionId", meter}}));
    EXPECT_TRUE(wait_stopped(32, "stopped"));
  }
  // On this processor the same model loads.
  EXPECT_TRUE(voice::whisper::load(ctx.paths.app_data_dir / "whisper-models" / "ggml-tiny-test.bin"));
  ASSERT_TRUE(testing::call(ctx, "voice_stop", {{"sessionId", talking}}));
  EXPECT_TRUE(wait_stopped(30, "stopped"));
  // The next test loads the model afresh, as a first session does.
  stt::engine().unload_if_spec("ggml-tiny-test.bin");
}

// Sessions belong to the webview that started them. The first part closes one page's sessions and
// then the other's; the second closes the page in the middle of a start.
TEST_F(VoiceCommands, AReloadedPageClosesItsOwnSessionsOnly) {
  const std::string mine = start("meter", 20);
  // The copy points at the same host, so both pages' events land in one log and are told apart by
  // channel.
  CommandContext other = ctx;
  other.webview_label = "assistant-dock";
  auto theirs = testing::call(other, "voice_start", start_args("meter", 21));
  ASSERT_TRUE(theirs) << testing::error_text(theirs);

  voice::commands::stop_webview_sessions("main");
  EXPECT_TRUE(wait_stopped(20, "closed")) << Json(on(20)).dump();
  // Gives a wrongly closed second session time to report its end before the log is read.
  std::this_thread::sleep_for(30ms);
  for (const auto& [id, m] : host.channel_log())
    if (m["type"] == "stopped") { EXPECT_EQ(id, 20u) << m.dump(); }
  voice::commands::stop_webview_sessions("assistant-dock");
  EXPECT_TRUE(wait_stopped(21, "closed"));

  // The page reloads while a start is under way: the start fails and its
  // half-started session closes itself.
  // Shared with the session's sink, which may outlive a failed check here.
  struct Seen {
    std::mutex mu;
    std::vector<Json> events;
  };
  // The mutex is needed because the session's callback may append while this test reads.
  auto seen = std::make_shared<Seen>();
  // Only the "args" part is read, so the channel number 0 is never used: events go to the callback
  // below instead.
  auto args = paperloom_core::json::read<voice::types::VoiceStartArgs>(start_args("meter", 0)["args"]);
  ASSERT_TRUE(args);
  // Calls start_session directly in order to act inside the setup callback. Closing the page's
  // sessions there and then returning a normal setup leaves the closing as the cause of the
  // failure.
  auto r = voice::commands::start_session(
      "main", voice::types::VoiceSessionMode::Meter,
      [&](const std::string& id) {
        voice::commands::stop_webview_sessions("main");
        return voice::commands::build_setup(ctx.paths, *args, id);
      },
      [seen](const voice::types::VoiceEvent& e) {
        std::lock_guard g(seen->mu);
        seen->events.push_back(voice::types::to_json(e));
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The voice session was closed before it started.");
  // Closing a session that is still opening its devices takes over a second
  // here, several on a busy machine under the sanitizers.
  const auto until = std::chrono::steady_clock::now() + 30s;
  // The lock is taken afresh in each round and released before the sleep; holding it throughout
  // would block the callback that delivers the awaited event.
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard g(seen->mu);
      if (!seen->events.empty() && seen->events.back()["type"] == "stopped") break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Held to the end of the test so that the list can't change between the two checks.
  std::lock_guard g(seen->mu);
  ASSERT_FALSE(seen->events.empty());
  EXPECT_EQ(seen->events.back(), (Json{{"type", "stopped"}, {"reason", "closed"}}));
}

// On PulseAudio's null sink (testing/with-pulseaudio.sh): a conversation whose
// listed model does not load ends by itself, with the reason on its channel.
TEST(VoiceCommandsInPulse, ASessionWhoseModelDoesNotLoadEndsItself) {
  // Without the variable the test counts as skipped, not failed.
  if (std::getenv("PAPERLOOM_TEST_PULSE") == nullptr)
    GTEST_SKIP() << "runs under testing/with-pulseaudio.sh (its own CTest entry)";
  paperloom_testing::TempDir tmp;
  shell::FakeHost host;
  CommandContext ctx;
  ctx.host = &host;
  ctx.events = paperloom_core::events::null_sink();
  ctx.paths.app_data_dir = tmp / "data";
  fs::create_directories(ctx.paths.app_data_dir / "whisper-models");
  // The file is there, so the start accepts it, but its 4100 bytes (four letters, then 0 to 255
  // repeated 16 times) are no usable model, and that shows when it is loaded.
  std::string junk = "lmgg";
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>(i % 256);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the session reads it.
  std::ofstream(ctx.paths.app_data_dir / "whisper-models" / "ggml-tiny.en.bin", std::ios::binary) << junk;
  // With a voice installed, as in the application after read-aloud was set up.
  fs::create_directories(ctx.paths.app_data_dir / "kokoro-tts");
  ASSERT_TRUE(paperloom_testing::write_tiny_kokoro(ctx.paths.app_data_dir / "kokoro-tts", "model.onnx", {{"af_heart", 4}}));
  Json args = start_args("conversation", 30, "ggml-tiny.en.bin");
  auto r = testing::call(ctx, "voice_start", args);
  // The start itself succeeds. The load failure reaches the page through events.
  ASSERT_TRUE(r) << testing::error_text(r);
  std::vector<Json> ms;
  // Takes the log afresh each round, for up to about ten seconds. No filter by channel is needed
  // with a single session.
  for (int i = 0; i < 2000; ++i) {
    ms.clear();
    for (const auto& [id, m] : host.channel_log()) ms.push_back(m);
    if (!ms.empty() && ms.back()["type"] == "stopped") break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms.back(), (Json{{"type", "stopped"}, {"reason", "error"}})) << Json(ms).dump();
  // Looks for the explanation anywhere in the log. The type is compared first, so "fatal" and
  // "message" are read from error events alone.
  bool said = false;
  for (const auto& m : ms)
    said |= m["type"] == "error" && m["fatal"] == true &&
            m["message"].get<std::string>().find("ggml-tiny.en.bin is not a whisper model") != std::string::npos;
  EXPECT_TRUE(said) << Json(ms).dump();
}

}  // namespace
}  // namespace paperloom_lib::commands
