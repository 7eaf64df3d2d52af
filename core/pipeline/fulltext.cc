#include "core/pipeline/fulltext.h"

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

}  // namespace

std::string join_line_end_hyphens(std::string_view s) {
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
          out.append(line.substr(0, end));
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
