/*
 * Decides whether a transcript opens with a wake phrase and returns what follows it. The text is
 * split into lowercase words that remember their byte positions, and the first few are compared
 * with the phrases by edit distance. The position of the last matched word then cuts the remainder
 * from the transcript, with its case and punctuation intact. An empty result means the phrase
 * stood alone, which differs from no match.
 */
#include "app/voice/wake.h"

#include <algorithm>
#include <array>
#include <vector>

#include "app/voice/transcript.h"
#include "core/text/unicode.h"

namespace paperloom_lib::voice::wake {

namespace u = paperloom_core::text::unicode;

namespace {

// Compared exactly with lowercased words, so entries must be lowercase.
constexpr std::array<std::string_view, 9> kFillers = {"a", "hi", "ok", "oh", "hey", "hay", "hei", "okay", "hello"};
// The product's name and how recognition tends to spell it.
constexpr std::array<std::string_view, 10> kProductForms = {
    "orvanta", "arvanta", "irvanta", "orbanta", "orvinta", "orvante", "ovranta", "urvanta", "yrvanta", "vanta",
};

// end is the byte offset just past the word's last letter or digit in the source text, not an
// index into text.
struct WakeWord {
  std::string text;
  std::size_t end = 0;
};

std::vector<WakeWord> words_of(std::string_view t) {
  std::vector<WakeWord> out;
  WakeWord cur;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t start = i;
    const char32_t c = u::next_char(t, i);
    // Apostrophes are skipped without ending the word, so "let's" becomes "lets".
    if (c == U'\'' || c == U'\u2019') continue;
    if (u::is_alphanumeric(c)) {
      cur.text += u::to_lower(t.substr(start, i - start));
      cur.end = i;
    } else if (!cur.text.empty()) {
      out.push_back(std::move(cur));
      cur = WakeWord{};
    }
  }
  if (!cur.text.empty()) out.push_back(std::move(cur));
  return out;
}

// Skips punctuation and spaces up to the next letter or digit, so ", open notes." yields "open
// notes.".
std::string rest_after(std::string_view t, std::size_t end) {
  std::size_t i = end;
  while (i < t.size()) {
    std::size_t j = i;
    if (u::is_alphanumeric(u::next_char(t, j))) break;
    i = j;
  }
  return std::string(u::trim_end(t.substr(i)));
}

}  // namespace

// Keeps just two rows of the edit distance table. One wrong letter in seven scores 1 - 1/7 =
// 0.857, and two empty strings score 1.
float similarity(std::string_view a, std::string_view b) {
  const std::u32string x = u::decode(a), y = u::decode(b);
  const std::size_t m = std::max(x.size(), y.size());
  if (m == 0) return 1.0f;
  std::vector<std::size_t> prev(y.size() + 1), row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j)
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
    // After the swap prev holds the finished row, which is why the result is read from prev.
    std::swap(prev, row);
  }
  return 1.0f - static_cast<float>(prev[y.size()]) / static_cast<float>(m);
}

// Tries start words in order and returns at the first pair that reaches the threshold, not at the
// best score overall.
std::optional<std::string> match_wake(std::string_view transcript, const std::vector<std::string>& phrases) {
  const auto words = words_of(transcript);
  if (words.empty()) return std::nullopt;
  std::vector<std::string> candidates;
  for (const auto& p : phrases) {
    std::string c = transcript::normalize(p);
    // Words are joined without spaces before comparing, so the phrases lose theirs too.
    std::erase(c, ' ');
    if (!c.empty()) candidates.push_back(std::move(c));
  }
  for (std::size_t s = 0; s < 3 && s < words.size(); ++s) {
    // A match at the very start must be closer than one after a greeting: one wrong letter in six
    // scores 0.833 and passes only after a filler.
    float threshold = 0.85f;
    if (s > 0) {
      // Every skipped word must be a filler. Later starts would skip the same word as well, so the
      // search ends here.
      for (std::size_t w = 0; w < s; ++w)
        if (std::find(kFillers.begin(), kFillers.end(), words[w].text) == kFillers.end()) return std::nullopt;
      threshold = 0.75f;
    }
    for (const auto& c : candidates) {
      // Also tries two words joined, which catches a name the recognizer split in two.
      for (std::size_t k = 1; k <= 2 && s + k <= words.size(); ++k) {
        std::string joined;
        for (std::size_t w = s; w < s + k; ++w) joined += words[w].text;
        // Drops a final "s", as left by a possessive, when the joined text has at least five
        // bytes.
        if (joined.size() >= 5 && joined.back() == 's') joined.pop_back();
        float score = similarity(joined, c);
        // Compares with the known misspellings too, since some are too far from the name itself:
        // the form lacking its first two letters scores only 5/7 = 0.71 against it, but gets 0.95
        // through the list.
        if (c == "orvanta") {
          for (auto f : kProductForms)
            if (similarity(joined, f) >= 0.85f) score = std::max(score, 0.95f);
        }
        if (score >= threshold) return rest_after(transcript, words[s + k - 1].end);
      }
    }
  }
  return std::nullopt;
}

// Matching runs on the cleaned and collapsed text, so the returned remainder comes from that text
// and not from decoded.
std::optional<std::string> wake_text(std::string_view decoded, const std::vector<std::string>& phrases) {
  return match_wake(transcript::collapse_repeats(transcript::clean(decoded)), phrases);
}

}  // namespace paperloom_lib::voice::wake
