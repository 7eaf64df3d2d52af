// The voice engines' libraries open on first use: each opens and gives the
// entry points the program calls, and a missing library or entry point comes
// back as a message that says which one.
#include "app/voice/engines.h"

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <string>

namespace {

namespace en = paperloom_lib::voice::engines;

// A name that must be found among the exports of one engine's library.
struct EntryCase {
  en::Engine engine;
  const char* entry;
};

TEST(VoiceEngineLibraries, EachEngineOpensOnceAndGivesTheEntryPointsTheProgramCalls) {
  // dlsym compares the exported spelling exactly, so the C++ entry is given in its mangled form.
  const EntryCase cases[] = {
      {en::Engine::OnnxRuntime, "OrtGetApiBase"},
      {en::Engine::EspeakNg, "espeak_Initialize"},
      {en::Engine::EspeakNg, "espeak_SetVoiceByName"},
      {en::Engine::EspeakNg, "espeak_TextToPhonemes"},
      {en::Engine::EchoCanceller, "_ZN6webrtc15AudioProcessing6CreateERKNS_6ConfigE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(en::label(c.engine)) + " " + c.entry);
    auto first = en::open(c.engine);
    ASSERT_TRUE(first.has_value()) << first.error();
    auto again = en::open(c.engine);
    ASSERT_TRUE(again.has_value());
    // Both calls must return the handle kept in the engine's slot; the espeak-ng rows share one
    // slot as well.
    EXPECT_EQ(*first, *again);
    auto entry = en::symbol(c.engine, c.entry);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_NE(*entry, nullptr);
  }
}

// OrtGetApiBase aborts if the runtime can't be used, so a machine without the library ends this
// whole test program here instead of failing one test.
TEST(VoiceEngineLibraries, TheRuntimeReachedThroughTheProgramsEntryPointIsTheLibrarys) {
  // The program's OrtGetApiBase hands over to the library's own.
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  ASSERT_NE(base->GetApi(ORT_API_VERSION), nullptr);
  // Looks the function up in the opened library, past the program's own definition of the same
  // name.
  auto entry = en::function<const OrtApiBase*()>(en::Engine::OnnxRuntime, "OrtGetApiBase");
  ASSERT_TRUE(entry.has_value()) << entry.error();
  // Equal pointers show that both routes end in one copy of the runtime.
  EXPECT_EQ((*entry)(), base);
  EXPECT_NE(std::string(base->GetVersionString()), "");
}

TEST(VoiceEngineLibraries, TheRuntimeOffersTheProgramsApiVersion) {
  auto runtime = en::onnx_runtime();
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  EXPECT_EQ(*runtime, OrtGetApiBase());
}

// A runtime that answers with its version but no API for the one asked for.
const OrtApi* no_api(uint32_t) NO_EXCEPTION { return nullptr; }
const char* old_version() NO_EXCEPTION { return "1.2.3-test"; }
// The order follows OrtApiBase's fields: GetApi, then GetVersionString.
const OrtApiBase kOldRuntime{no_api, old_version};
// check_onnx_runtime takes the entry function and calls it itself, so each fake base needs a
// function that returns it.
const OrtApiBase* old_runtime() { return &kOldRuntime; }
const OrtApiBase* no_runtime() { return nullptr; }

// Feeds check_onnx_runtime its failing inputs directly; no library is opened and the result cached
// by onnx_runtime() isn't touched.
TEST(VoiceEngineLibraries, ARuntimeWithoutItsEntryPointOrTheApiVersionIsAnErrorNotACrash) {
  // An error from the lookup must be passed on with its text.
  auto without_entry = en::check_onnx_runtime(std::unexpected(std::string("ONNX Runtime has no entry point OrtGetApiBase")));
  ASSERT_FALSE(without_entry.has_value());
  EXPECT_NE(without_entry.error().find("OrtGetApiBase"), std::string::npos) << without_entry.error();

  auto too_old = en::check_onnx_runtime(&old_runtime);
  ASSERT_FALSE(too_old.has_value());
  // The message has to name both the version found and the API version needed.
  EXPECT_NE(too_old.error().find("1.2.3-test"), std::string::npos) << too_old.error();
  EXPECT_NE(too_old.error().find(std::to_string(ORT_API_VERSION)), std::string::npos) << too_old.error();

  auto nothing = en::check_onnx_runtime(&no_runtime);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_NE(nothing.error().find("ONNX Runtime"), std::string::npos) << nothing.error();
}

TEST(VoiceEngineLibraries, AMissingLibraryOrEntryPointIsNamedInTheMessage) {
  // Calls open_library directly, because open() would keep the failure in an engine's slot for the
  // rest of the process.
  auto missing = en::open_library("a test engine", "libpaperloom-no-such-engine.so.7");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("a test engine"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("libpaperloom-no-such-engine.so.7"), std::string::npos) << missing.error();

  // Here the library does open and only the lookup fails, so the message names the function too;
  // the open handle stays usable for other tests.
  auto entry = en::symbol(en::Engine::EspeakNg, "espeak_no_such_function");
  ASSERT_FALSE(entry.has_value());
  EXPECT_NE(entry.error().find("espeak-ng"), std::string::npos) << entry.error();
  EXPECT_NE(entry.error().find("espeak_no_such_function"), std::string::npos) << entry.error();
}

}  // namespace
