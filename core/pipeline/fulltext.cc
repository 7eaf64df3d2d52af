#include "core/pipeline/fulltext.h"

#include <unordered_set>

#include "core/text/unicode.h"

namespace paperloom_core::pipeline {

namespace unicode = paperloom_core::text::unicode;

namespace {

// The code point that ends just before byte `end`.
char32_t char_before(std::string_view s, std::size_t end) {
  std::size_t b = end;
  while (b > 0 && (static_cast<unsigned char>(s[b - 1]) & 0xC0) == 0x80) --b;
  if (b == 0) return 0;
  --b;
  std::size_t i = b;
  return unicode::next_char(s, i);
}

// The hyphen a typesetter puts at a line end, as PDF text gives it: the ASCII
// hyphen-minus, the soft hyphen (T1-encoded fonts) or the Unicode hyphen.
// Gives the byte length of the hyphen that ends `line` at `end` (0: none).
std::size_t hyphen_before(std::string_view line, std::size_t end) {
  if (end > 0 && line[end - 1] == '-') return 1;
  if (end >= 2 && line.substr(end - 2, 2) == "\xc2\xad") return 2;
  if (end >= 3 && line.substr(end - 3, 3) == "\xe2\x80\x90") return 3;
  return 0;
}

bool is_lower_letter(char32_t c) { return unicode::is_alphabetic(c) && unicode::simple_lower(c) == c && c != 0; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A word as it stands in running text, without the punctuation around it.
std::string_view bare(std::string_view w) {
  auto punct = [](char c) { return std::string_view(".,;:!?()[]{}\"'").find(c) != std::string_view::npos; };
  while (!w.empty() && punct(w.front())) w.remove_prefix(1);
  while (!w.empty() && punct(w.back())) w.remove_suffix(1);
  return w;
}

// The words of the text that stand whole inside a line (a word cut at a line
// end is not one of them): the evidence of how the document spells a word.
std::unordered_set<std::string_view> whole_words(std::string_view s) {
  std::unordered_set<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_blank(s[j])) ++j;
    std::string_view w = bare(s.substr(i, j - i));
    const bool cut = j < s.size() && s[j] == '\n' && w.ends_with('-');
    if (!w.empty() && !cut) out.insert(w);
    i = j;
  }
  return out;
}

}  // namespace

std::string join_line_end_hyphens(std::string_view s) {
  const auto words = whole_words(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t nl = s.find('\n', i);
    if (nl == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    std::string_view line = s.substr(i, nl - i);
    std::size_t last = line.find_last_not_of(" \t\r");
    std::size_t hyphen = last == std::string_view::npos ? 0 : hyphen_before(line, last + 1);
    std::size_t end = hyphen ? last + 1 - hyphen : 0;  // where the hyphen starts
    bool joined = false;
    if (hyphen && end > 0 && unicode::is_alphabetic(char_before(line, end))) {
      std::size_t next = nl + 1;
      while (next < s.size() && (s[next] == ' ' || s[next] == '\t')) ++next;
      if (next < s.size()) {
        std::size_t probe = next;
        char32_t first = unicode::next_char(s, probe);
        if (is_lower_letter(first)) {
          // The rest of the word: up to the next blank or line break.
          std::size_t word_end = s.find_first_of(" \t\r\n", next);
          if (word_end == std::string_view::npos) word_end = s.size();
          // A compound the document writes with its hyphen elsewhere, and never
          // as one word, keeps the hyphen ("state-of-the-art").
          const std::size_t blank = line.find_last_of(" \t", end);
          const std::size_t head_start = blank == std::string_view::npos ? 0 : blank + 1;
          const std::string_view head = bare(line.substr(head_start, end - head_start));
          const std::string_view tail = bare(s.substr(next, word_end - next));
          const std::string hyphened = std::string(head) + "-" + std::string(tail);
          const std::string whole = std::string(head) + std::string(tail);
          const bool compound = hyphen == 1 && words.contains(hyphened) && !words.contains(whole);
          out.append(line.substr(0, compound ? last + 1 : end));
          out.append(s.substr(next, word_end - next));
          std::size_t rest = word_end;
          while (rest < s.size() && (s[rest] == ' ' || s[rest] == '\t')) ++rest;
          // The rest of the next line keeps its own line.
          if (rest < s.size() && s[rest] != '\n') {
            out += '\n';
            i = rest;
          } else {
            i = rest;  // the line break (or the end) follows in the input
          }
          joined = true;
        }
      }
    }
    if (!joined) {
      out.append(line);
      out += '\n';
      i = nl + 1;
    }
  }
  return out;
}

}  // namespace paperloom_core::pipeline
