/*
 * Pins down the transcript filters and the wake phrase matcher with tables of inputs and expected
 * results. Many cases sit right at a threshold, so a changed limit or a swapped strict comparison
 * shows up as a failure.
 */
#include <gtest/gtest.h>

#include "app/voice/transcript.h"
#include "app/voice/wake.h"

namespace paperloom_lib::voice {
namespace {

// Builds n words that cycle through numbered variants: n = 20 with distinct = 6 gives w0 to w5
// over and over. distinct must not be zero, as it is a divisor.
std::string repeat(std::string_view word, int n, int distinct = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    out += std::string(word) + std::to_string(i % distinct);
  }
  return out;
}

TEST(TranscriptFilters, NormalizeCleanAndRepeats) {
  const std::pair<std::string, std::string> normalized[] = {
      {"Don't STOP!  Now…", "dont stop now"}, {"?!", ""}, {"Ärger  über\u2019s Öl", "ärger übers öl"}, {"İ", "i\u0307"},
  };
  for (const auto& [in, want] : normalized) EXPECT_EQ(transcript::normalize(in), want) << in;
  const std::pair<std::string, std::string> cleaned[] = {
      {"[Music] Hello (laughs) there ♪", "Hello there"}, {"a ] b ) c", "a b c"}, {"one [two", "one"},
      {"keep *sighs* this", "keep this"}, {"cut *after this", "cut"}, {"♫ la ♪", "la"},
  };
  for (const auto& [in, want] : cleaned) EXPECT_EQ(transcript::clean(in), want) << in;
  const std::pair<std::string, std::string> collapsed[] = {
      {"Thank you all. Thank you all. Bye.", "Thank you all. Bye."},
      {"Go now! Go now! Yes?", "Go now! Go now! Yes?"},
      {"We are here. We are here. We are here", "We are here."},
      {"  One two three? one, TWO three! ", "One two three?"},
  };
  for (const auto& [in, want] : collapsed) EXPECT_EQ(transcript::collapse_repeats(in), want) << in;
}

TEST(TranscriptFilters, RunawayDoubtAndAcceptance) {
  EXPECT_TRUE(transcript::is_runaway(repeat("la", 16)));
  // One repeated word in fifteen is far below the distinct share, but the text is a word too short
  // to be judged.
  EXPECT_FALSE(transcript::is_runaway(repeat("la", 15)));
  EXPECT_TRUE(transcript::is_runaway(repeat("w", 20, 6)));
  EXPECT_FALSE(transcript::is_runaway(repeat("w", 20, 8)));
  EXPECT_FALSE(transcript::is_runaway(""));

  EXPECT_TRUE(transcript::doubted("two words", 0.61f));
  // The limit itself is not doubted, since the comparison is strict.
  EXPECT_FALSE(transcript::doubted("two words", 0.6f));
  EXPECT_FALSE(transcript::doubted("now four words here", 0.9f));

  struct Case {
    const char* text;
    std::uint32_t ms;
    float no_speech, mean;
    bool want;
  };
  // The first four rows move one figure at a time past its limit for a weak phrase. The later rows
  // show that three words are doubted at 0.7 and four are not, and that mean matters for weak
  // phrases alone.
  const Case cases[] = {
      {"Thank you.", 250, 0.29f, 0.6f, true},       {"Thank you.", 249, 0.29f, 0.6f, false},
      {"Thank you.", 250, 0.3f, 0.6f, false},       {"Thank you.", 250, 0.29f, 0.59f, false},
      {"Thanks for watching!", 5000, 0.0f, 1.0f, false}, {"...", 5000, 0.0f, 1.0f, false},
      {"Open my notes", 900, 0.7f, 0.9f, false},    {"Open my notes please", 900, 0.7f, 0.9f, true},
      {"Open my notes", 900, 0.2f, 0.1f, true},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript::accept(c.text, c.ms, c.no_speech, c.mean), c.want) << c.text << " " << c.ms;
}

TEST(WakePhrases, MatchesAfterFillersAndKnownMisspellings) {
  EXPECT_FLOAT_EQ(wake::similarity("orvanta", "orvanta"), 1.0f);
  EXPECT_FLOAT_EQ(wake::similarity("", ""), 1.0f);
  EXPECT_FLOAT_EQ(wake::similarity("abc", ""), 0.0f);
  EXPECT_FLOAT_EQ(wake::similarity("orvanta", "arvanta"), 1.0f - 1.0f / 7.0f);
  // One of four characters differs, giving 0.75. Counted in bytes it would be two edits in five,
  // or 0.6.
  EXPECT_FLOAT_EQ(wake::similarity("über", "uber"), 0.75f);

  const std::vector<std::string> product = {"orvanta"};
  struct Case {
    const char* transcript;
    std::vector<std::string> phrases;
    std::optional<std::string> want;
  };
  // An empty result means the phrase matched with nothing after it, while nullopt means no match.
  // In the last row "!!" has no letters to match, and the next phrase must still be tried.
  const Case cases[] = {
      {"Hey Orvanta, open my notes.", product, "open my notes."},
      {"Orvanta's list", product, "list"},
      {"Vanta, hello", product, "hello"},
      {"So Orvanta, hi", product, std::nullopt},
      {"Hey hey hey Orvanta", product, std::nullopt},
      {"Orvanta", product, ""},
      {"Hey, computer! Lights on.", {"hey computer"}, "Lights on."},
      {"", product, std::nullopt},
      {"Orvanta open", {"!!", "orvanta"}, "open"},
  };
  for (const auto& c : cases) EXPECT_EQ(wake::match_wake(c.transcript, c.phrases), c.want) << c.transcript;
}

}  // namespace
}  // namespace paperloom_lib::voice
