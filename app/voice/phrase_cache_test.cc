/*
 * Checks the phrase cache from outside: which inputs share a key, what a put leaves on disk, which
 * entry gives way at the limit, and what a reader sees while several threads write one key. The
 * tests that touch the disk keep their cache under a temporary directory of their own, so the file
 * counts cover just what that test wrote. They also go round the cache, opening the files by key
 * plus ".pcm", to damage an entry or to set its age.
 */
#include "app/voice/phrase_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "testing/fixtures.h"

namespace paperloom_lib::voice::phrase_cache {
namespace {

namespace fs = std::filesystem;

std::size_t files_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(PhraseCache, KeysNameThePhraseAndNothingElse) {
  const auto k = [](std::string_view voice, float speed, std::string_view text) {
    return PhraseCache::key("model.onnx:1234", voice, speed, text);
  };
  EXPECT_EQ(k("af", 1.0f, ""), std::nullopt);
  // U+3000 is the ideographic space: a phrase of blanks counts as empty even when a blank is not
  // ASCII.
  EXPECT_EQ(k("af", 1.0f, " \t\u3000"), std::nullopt);
  EXPECT_EQ(k("af", 1.0f, std::string(65, 'a')), std::nullopt);
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "é";  // 64 characters, 128 bytes
  ASSERT_TRUE(k("af", 1.0f, wide));
  EXPECT_EQ(k("af", 1.0f, wide)->size(), 64u);
  EXPECT_EQ(k("af", 1.0f, "Hello there"), k("af", 1.0f, "  Hello there\n"));
  EXPECT_NE(k("af", 1.0f, "Hello there"), k("af", 1.0f, "Hello  there"));
  EXPECT_NE(k("af", 1.0f, "Hello there"), k("af", 1.0f, "hello there"));
  // Speeds that differ by less than the key can tell share an entry: 1.0004 finds what 1.0 stored,
  // while 1.001 gets a key of its own.
  EXPECT_EQ(k("af", 1.0f, "Hi"), k("af", 1.0004f, "Hi"));
  EXPECT_NE(k("af", 1.0f, "Hi"), k("af", 1.001f, "Hi"));
  // Fields that would run together end with a zero byte each.
  EXPECT_NE(k("ab", 1.0f, "c"), k("a", 1.0f, "bc"));
  EXPECT_NE(PhraseCache::key("model.onnx:1234", "af", 1.0f, "Hi"), PhraseCache::key("model.onnx:1235", "af", 1.0f, "Hi"));
}

TEST(PhraseCache, StoresReadsAndDropsDamagedEntries) {
  paperloom_testing::TempDir tmp;
  const PhraseCache cache{tmp.path() / "kokoro-tts" / "phrases"};
  const std::string key = *PhraseCache::key("m:1", "af", 1.0f, "Okay.");
  EXPECT_EQ(cache.get(key), std::nullopt);
  cache.put(key, {});
  EXPECT_FALSE(fs::exists(cache.dir));
  cache.put(key, {0.5f, -0.25f, 1.0f});
  EXPECT_EQ(cache.get(key), (std::vector<float>{0.5f, -0.25f, 1.0f}));
  EXPECT_EQ(fs::file_size(cache.dir / (key + ".pcm")), 12u);
  // Six bytes are no whole number of four-byte floats, so get must answer nothing and also remove
  // the file.
  std::ofstream(cache.dir / (key + ".pcm"), std::ios::binary) << "sixbyt";
  EXPECT_EQ(cache.get(key), std::nullopt);
  EXPECT_FALSE(fs::exists(cache.dir / (key + ".pcm")));
}

TEST(PhraseCache, KeepsTheMostRecentlyUsed) {
  paperloom_testing::TempDir tmp;
  const PhraseCache cache{tmp.path() / "phrases"};
  std::vector<std::string> keys;
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 48; ++i) {
    keys.push_back(*PhraseCache::key("m:1", "af", 1.0f, "phrase " + std::to_string(i)));
    cache.put(keys.back(), {float(i)});
    // The ages are set by hand, one second apart and about an hour back, so the order does not
    // hang on the clock resolution of the file system.
    fs::last_write_time(cache.dir / (keys.back() + ".pcm"), base + std::chrono::seconds(i));
  }
  // The oldest phrase was just read: the next one is the oldest now.
  ASSERT_TRUE(cache.get(keys[0]));
  keys.push_back(*PhraseCache::key("m:1", "af", 1.0f, "phrase 48"));
  cache.put(keys.back(), {48.0f});
  EXPECT_EQ(files_in(cache.dir), 48u);
  EXPECT_TRUE(fs::exists(cache.dir / (keys[0] + ".pcm")));
  EXPECT_FALSE(fs::exists(cache.dir / (keys[1] + ".pcm")));
  EXPECT_TRUE(fs::exists(cache.dir / (keys[48] + ".pcm")));
}

TEST(PhraseCache, WritersOfOneKeyNeverMixTheirSamples) {
  paperloom_testing::TempDir tmp;
  const PhraseCache cache{tmp.path() / "phrases"};
  const std::string key = *PhraseCache::key("m:1", "af", 1.0f, "Shared phrase.");
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      const std::vector<float> samples(40'000, float(w + 1));
      for (int i = 0; i < 15; ++i) cache.put(key, samples);
    });
  }
  std::vector<std::string> bad;
  for (int i = 0; i < 200; ++i) {
    if (auto s = cache.get(key)) {
      // A writer fills its buffer with one value, so a whole entry is 40,000 equal samples; a
      // second value or another length would betray a mixture. Finding nothing is allowed while
      // the first write is under way.
      if (s->size() != 40'000 || std::count(s->begin(), s->end(), s->front()) != 40'000) bad.push_back("mixed");
    }
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(bad.empty()) << bad.size() << " reads saw a mixed or short entry";
  const auto last = cache.get(key);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::count(last->begin(), last->end(), last->front()), 40'000);
  EXPECT_EQ(files_in(cache.dir), 1u);  // no temporary file is left behind
}

}  // namespace
}  // namespace paperloom_lib::voice::phrase_cache
