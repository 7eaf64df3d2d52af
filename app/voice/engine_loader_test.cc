// The voice engines' libraries open on first use: each opens and gives the
// entry points the program calls, and a missing library or entry point comes
// back as a message that says which one.
#include "app/voice/engines.h"

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <string>

namespace {

namespace en = paperloom_lib::voice::engines;

struct EntryCase {
  en::Engine engine;
  const char* entry;
};

TEST(VoiceEngineLibraries, EachEngineOpensOnceAndGivesTheEntryPointsTheProgramCalls) {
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
    EXPECT_EQ(*first, *again);
    auto entry = en::symbol(c.engine, c.entry);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_NE(*entry, nullptr);
  }
}

TEST(VoiceEngineLibraries, TheRuntimeReachedThroughTheProgramsEntryPointIsTheLibrarys) {
  // The program's OrtGetApiBase hands over to the library's own.
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  ASSERT_NE(base->GetApi(ORT_API_VERSION), nullptr);
  auto entry = en::function<const OrtApiBase*()>(en::Engine::OnnxRuntime, "OrtGetApiBase");
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ((*entry)(), base);
  EXPECT_NE(std::string(base->GetVersionString()), "");
}

TEST(VoiceEngineLibraries, AMissingLibraryOrEntryPointIsNamedInTheMessage) {
  auto missing = en::open_library("a test engine", "libpaperloom-no-such-engine.so.7");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("a test engine"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("libpaperloom-no-such-engine.so.7"), std::string::npos) << missing.error();

  auto entry = en::symbol(en::Engine::EspeakNg, "espeak_no_such_function");
  ASSERT_FALSE(entry.has_value());
  EXPECT_NE(entry.error().find("espeak-ng"), std::string::npos) << entry.error();
  EXPECT_NE(entry.error().find("espeak_no_such_function"), std::string::npos) << entry.error();
}

}  // namespace
