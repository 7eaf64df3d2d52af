/*
 * Turns a raw decode into text to show, or into nothing when it looks like noise. Text is first
 * cleaned of annotations; an interim text is then checked for loops, while a final one has
 * repeated sentences removed and must pass accept. The judgements work on the normalized form, so
 * case and punctuation do not affect them, but the caller gets the cleaned text with its own
 * spelling.
 */
#include "app/voice/transcript.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "core/text/unicode.h"

namespace paperloom_lib::voice::transcript {

namespace u = paperloom_core::text::unicode;

namespace {

// What recognition makes of silence and noise (caption credits of its training data).
constexpr std::array<std::string_view, 10> kKnownFalse = {
    "you", "subscribe", "please subscribe", "like and subscribe", "the end", "thanks for watching",
    "thanks for listening", "thank you for watching", "thank you for listening", "subtitles by the amara org community",
};
// Real words, but also what noise often becomes: kept only with strong evidence of speech.
constexpr std::array<std::string_view, 12> kWeak = {
    "thank you", "thank you so much", "thank you very much", "thanks", "bye", "bye bye",
    "so", "oh", "um", "uh", "okay", "hmm",
};

// Matches the whole string exactly, so list entries must be written as normalize would return
// them: lower case, without punctuation, single spaces.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Counts separators, so it needs normalized input. An empty string counts as one word, which is
// why callers test for empty separately where it matters.
std::size_t word_count(std::string_view normalized) {
  return static_cast<std::size_t>(std::count(normalized.begin(), normalized.end(), ' ')) + 1;
}

}  // namespace

std::string normalize(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = u::next_char(text, i);
    // Dropped without a space, so "don't" becomes the one word "dont"; other punctuation separates
    // words.
    if (c == U'\'' || c == U'\u2019') continue;
    if (u::is_alphanumeric(c)) {
      out += u::to_lower(text.substr(start, i - start));
    } else {
      out += ' ';
    }
  }
  return u::collapse_whitespace(out);
}

std::string clean(std::string_view text) {
  std::string out;
  int brackets = 0, parens = 0;
  bool starred = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = u::next_char(text, i);
    switch (c) {
      case U'[': ++brackets; break;
      // A stray closing mark is ignored. If the count went below zero, the test for zero would
      // fail and the text after it would be lost. An opening mark that is never closed drops the
      // rest: "one [two" gives "one".
      case U']': if (brackets > 0) --brackets; break;
      case U'(': ++parens; break;
      case U')': if (parens > 0) --parens; break;
      case U'*': starred = !starred; break;
      case U'\u266A':
      case U'\u266B': break;
      default:
        if (brackets == 0 && parens == 0 && !starred) out.append(text.substr(start, i - start));
    }
  }
  return u::collapse_whitespace(out);
}

std::string collapse_repeats(std::string_view text) {
  std::string out;
  std::vector<std::string> remembered;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of(".!?", start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view sentence = text.substr(start, stop - start);
    start = stop;
    const std::string norm = normalize(sentence);
    const bool long_enough = !norm.empty() && word_count(norm) >= 3;
    // Compares with all earlier long sentences, not just the last one. Short ones are never
    // remembered, so "Go now! Go now!" stays.
    if (long_enough && std::find(remembered.begin(), remembered.end(), norm) != remembered.end()) continue;
    out.append(sentence);
    if (long_enough) remembered.push_back(norm);
  }
  return std::string(u::trim(out));
}

bool is_runaway(std::string_view text) {
  const std::string norm = normalize(text);
  if (norm.empty()) return false;
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (true) {
    const auto sp = norm.find(' ', start);
    words.push_back(std::string_view(norm).substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  // Short texts repeat words naturally and are let through. From 16 words on, under 35 percent
  // distinct is a loop: 6 of 20 is 0.30 and counts, 8 of 20 is 0.40 and does not.
  if (words.size() < 16) return false;
  const std::set<std::string_view> distinct(words.begin(), words.end());
  return static_cast<double>(distinct.size()) < 0.35 * static_cast<double>(words.size());
}

bool doubted(std::string_view text, float no_speech_prob) {
  return no_speech_prob > 0.6f && word_count(normalize(text)) < 4;
}

bool accept(std::string_view text, std::uint32_t voiced_ms, float no_speech_prob, float mean_speech_prob) {
  const std::string norm = normalize(text);
  if (norm.empty() || in(kKnownFalse, norm)) return false;
  // Weak phrases are settled here and skip the doubt check; all three figures must agree.
  if (in(kWeak, norm)) return no_speech_prob < 0.3f && voiced_ms >= 250 && mean_speech_prob >= 0.6f;
  return !doubted(text, no_speech_prob);
}

std::optional<std::string> interim_text(std::string_view decoded) {
  std::string text = clean(decoded);
  if (normalize(text).empty() || is_runaway(text)) return std::nullopt;
  return text;
}

std::optional<std::string> final_text(std::string_view decoded, std::uint32_t voiced_ms, float no_speech_prob,
                                      float mean_speech_prob) {
  // Cleaning comes first, so an annotation inside one copy of a sentence cannot hide that it is a
  // repeat.
  std::string text = collapse_repeats(clean(decoded));
  if (!accept(text, voiced_ms, no_speech_prob, mean_speech_prob)) return std::nullopt;
  return text;
}

}  // namespace paperloom_lib::voice::transcript
