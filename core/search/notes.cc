#include "core/search/notes.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <type_traits>
#include <cstring>
#include <thread>

#include "core/graph/notes_scan.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace paperloom_core::search::notes {

namespace fs = std::filesystem;
namespace unicode = text::unicode;

namespace {

constexpr std::size_t kTitleChars = 120;
constexpr std::size_t kWindow = 120;
constexpr std::size_t kNoMatchChars = 240;
const std::string kEllipsis = "\u2026";

std::vector<std::string> terms_of(std::string_view query) {
  std::vector<std::string> terms;
  std::string lowered = unicode::to_lower(query);
  for (auto w : unicode::split_whitespace(lowered)) {
    if (std::find(terms.begin(), terms.end(), w) == terms.end()) terms.emplace_back(w);
  }
  return terms;
}

std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  if (needle.empty() || hay.size() < needle.size()) return 0;
  std::size_t n = 0;
  const char* p = hay.data();
  const char* end = hay.data() + hay.size();
  while (static_cast<std::size_t>(end - p) >= needle.size()) {
    const void* hit = memmem(p, static_cast<std::size_t>(end - p), needle.data(), needle.size());
    if (!hit) break;
    ++n;
    p = static_cast<const char*>(hit) + needle.size();
  }
  return n;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether lower-casing `text` can make ASCII out of something that was not: the
// Kelvin sign (U+212A, to "k") and the dotted capital I (U+0130, to "i" and a
// combining dot) are the only such characters. Without them an ASCII term occurs
// in the lower-cased text exactly where it occurs in the text itself with ASCII
// letters taken in either case, as no byte of a multi-byte character is ASCII.
bool lowers_into_ascii(std::string_view text) {
  return text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC4\xB0") != std::string_view::npos;
}

inline unsigned char fold_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; }

// Non-overlapping occurrences of `needle` (non-empty, lower-case ASCII) in `hay`,
// ASCII letters of `hay` taken in either case, without a lower-cased copy. The
// first, second and last bytes of the needle are looked for sixteen (with AVX2
// thirty-two) places at a time; only where all three meet is the rest compared.
struct FoldedNeedle {
  const unsigned char* h;
  const unsigned char* nd;
  std::size_t m;
  // Offsets of the three bytes looked for (the second is the first again for
  // a needle of one or two bytes).
  std::size_t second;
  bool matches_at(std::size_t at) const {
    for (std::size_t k = 0; k < m; ++k) {
      if (fold_ascii(h[at + k]) != nd[k]) return false;
    }
    return true;
  }
  // A lower-case letter is met by its capital too: the 0x20 bit set on the
  // text's byte makes the two equal, and no other byte.
  static char fold_bit(unsigned char c) { return c >= 'a' && c <= 'z' ? 0x20 : 0; }
};

// Counts from `i` on, `next` the first start a new match may take; answers the
// first start left unexamined.
std::size_t count_folded_sse2(const FoldedNeedle& f, std::size_t starts, std::size_t& n, std::size_t& next) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const std::size_t m = f.m, s = f.second;
  const __m128i first = _mm_set1_epi8(static_cast<char>(f.nd[0]));
  const __m128i mid = _mm_set1_epi8(static_cast<char>(f.nd[s]));
  const __m128i last = _mm_set1_epi8(static_cast<char>(f.nd[m - 1]));
  const __m128i first_fold = _mm_set1_epi8(FoldedNeedle::fold_bit(f.nd[0]));
  const __m128i mid_fold = _mm_set1_epi8(FoldedNeedle::fold_bit(f.nd[s]));
  const __m128i last_fold = _mm_set1_epi8(FoldedNeedle::fold_bit(f.nd[m - 1]));
  for (; i + 16 <= starts; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f.h + i)), first_fold);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f.h + i + s)), mid_fold);
    const __m128i c = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f.h + i + m - 1)), last_fold);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, mid)), _mm_cmpeq_epi8(c, last))));
    while (mask) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
      mask &= mask - 1;
      if (at >= next && f.matches_at(at)) {
        ++n;
        next = at + m;
      }
    }
  }
#endif
  return i;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) std::size_t count_folded_avx2(const FoldedNeedle& f, std::size_t starts, std::size_t& n,
                                                               std::size_t& next) {
  const std::size_t m = f.m, s = f.second;
  const __m256i first = _mm256_set1_epi8(static_cast<char>(f.nd[0]));
  const __m256i mid = _mm256_set1_epi8(static_cast<char>(f.nd[s]));
  const __m256i last = _mm256_set1_epi8(static_cast<char>(f.nd[m - 1]));
  const __m256i first_fold = _mm256_set1_epi8(FoldedNeedle::fold_bit(f.nd[0]));
  const __m256i mid_fold = _mm256_set1_epi8(FoldedNeedle::fold_bit(f.nd[s]));
  const __m256i last_fold = _mm256_set1_epi8(FoldedNeedle::fold_bit(f.nd[m - 1]));
  std::size_t i = 0;
  for (; i + 32 <= starts; i += 32) {
    const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.h + i)), first_fold);
    const __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.h + i + s)), mid_fold);
    const __m256i c = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.h + i + m - 1)), last_fold);
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, mid)), _mm256_cmpeq_epi8(c, last))));
    while (mask) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
      mask &= mask - 1;
      if (at >= next && f.matches_at(at)) {
        ++n;
        next = at + m;
      }
    }
  }
  return i;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

std::size_t count_ascii_folded(std::string_view hay, std::string_view needle) {
  const std::size_t m = needle.size();
  if (m == 0 || hay.size() < m) return 0;
  const FoldedNeedle f{reinterpret_cast<const unsigned char*>(hay.data()),
                       reinterpret_cast<const unsigned char*>(needle.data()), m, m >= 3 ? 1u : 0u};
  const std::size_t starts = hay.size() - m + 1;  // every start position is below this
  std::size_t n = 0, next = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  std::size_t i = has_avx2() ? count_folded_avx2(f, starts, n, next) : count_folded_sse2(f, starts, n, next);
#else
  std::size_t i = count_folded_sse2(f, starts, n, next);
#endif
  for (; i < starts; ++i) {
    if (i >= next && fold_ascii(f.h[i]) == f.nd[0] && f.matches_at(i)) {
      ++n;
      next = i + m;
    }
  }
  return n;
}

// Whether every byte is ASCII: such a text is valid UTF-8 with a character a
// byte, and nothing in it lower-cases into ASCII from elsewhere. Sixty-four
// bytes a step; most notes are ASCII and skip the slower passes.
bool all_ascii(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= s.size(); i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) return false;
  }
#endif
  for (; i < s.size(); ++i) {
    if (p[i] >= 0x80) return false;
  }
  return true;
}

std::string stem_of(std::string_view rel) {
  auto cut = rel.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? rel : rel.substr(cut + 1);
  if (name.size() >= 3 && unicode::ascii_lower(name.substr(name.size() - 3)) == ".md") name.remove_suffix(3);
  return std::string(name);
}

// The ASCII characters Unicode counts as White_Space.
inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// How a note's lines are read: any UTF-8 text, through the Unicode tables...
struct UnicodeText {
  static std::string_view trim(std::string_view s) { return unicode::trim(s); }
  static std::string_view trim_start(std::string_view s) { return unicode::trim_start(s); }
  static std::string_view trim_end(std::string_view s) { return unicode::trim_end(s); }
  // The character at `i` (which then points past it) is white space.
  static bool space_at(std::string_view s, std::size_t& i) { return unicode::is_whitespace(unicode::next_char(s, i)); }
};

// ...or a text known to be ASCII, a character a byte, where trimming the end of a
// long paragraph need not walk all of it.
struct AsciiText {
  static std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && ascii_space(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
  }
  static std::string_view trim_end(std::string_view s) {
    std::size_t e = s.size();
    while (e > 0 && ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(0, e);
  }
  static std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }
  static bool space_at(std::string_view s, std::size_t& i) { return ascii_space(static_cast<unsigned char>(s[i++])); }
};

template <class Text>
bool starts_with_whitespace(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  return Text::space_at(s, i);
}

// 1 to 6 '#' then a blank: the length of the marker (hashes), else 0.
template <class Text = UnicodeText>
std::size_t heading_marker(std::string_view line) {
  std::size_t k = 0;
  while (k < line.size() && line[k] == '#') ++k;
  if (k == 0 || k > 6 || !starts_with_whitespace<Text>(line.substr(k))) return 0;
  return k;
}

struct TitleParts {
  std::string title;
  std::string heading;
};

TitleParts title_of(std::string_view text, const std::string& stem) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view trimmed = unicode::trim(line);
    if (!trimmed.empty()) {
      if (std::size_t k = heading_marker(trimmed)) {
        std::string_view rest = unicode::trim(trimmed.substr(k));
        if (!rest.empty()) return {std::string(rest), std::string(rest)};
      }
      return {std::string(trimmed), {}};
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {stem, {}};
}

std::size_t chars_before(std::string_view s, std::size_t byte_offset) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < byte_offset && i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The byte offset of character `index` (the size when beyond the end).
std::size_t byte_of_char(std::string_view s, std::size_t index) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == index) return i;
      ++n;
    }
  }
  return s.size();
}

bool only_chars(std::string_view s, std::string_view allowed) { return s.find_first_not_of(allowed) == std::string_view::npos; }

// Three or more of one of '-', '*', '_' and nothing else but white space. Gives
// up at the first other character, so a long paragraph costs a few bytes.
template <class Text>
bool thematic_break(std::string_view line) {
  char mark = 0;
  std::size_t marks = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t at = i;
    if (Text::space_at(line, i)) continue;
    const char c = line[at];
    if (i - at != 1 || (mark ? c != mark : c != '-' && c != '*' && c != '_')) return false;
    mark = c;
    ++marks;
  }
  return marks >= 3;
}

inline bool ascii_alphanumeric(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// inline_plain over the code points of a line (`Seq` a std::u32string_view) or
// over an ASCII line's bytes (a std::string_view). `stop(out)` is asked before
// each step; when it answers true the line is left where it is and true returned.
// What has been written by then is the start of what the whole line writes.
template <class Seq, class Stop>
bool inline_plain_seq(Seq cs, std::string& out, Stop& stop) {
  constexpr bool kAscii = std::is_same_v<Seq, std::string_view>;
  auto at = [&](std::size_t k) -> char32_t {
    if constexpr (kAscii) {
      return static_cast<unsigned char>(cs[k]);
    } else {
      return cs[k];
    }
  };
  auto put = [&](char32_t c) {
    if constexpr (kAscii) {
      out.push_back(static_cast<char>(c));
    } else {
      unicode::append(out, c);
    }
  };
  auto alnum = [&](char32_t c) {
    if constexpr (kAscii) {
      return ascii_alphanumeric(c);
    } else {
      return unicode::is_alphanumeric(c);
    }
  };
  // The text of a link or wiki link, read as a line of its own.
  auto emit_range = [&](std::size_t a, std::size_t b) -> bool {
    if constexpr (kAscii) {
      return inline_plain_seq(cs.substr(a, b - a), out, stop);
    } else {
      inline_plain(unicode::encode(cs.substr(a, b - a)), out);
      return false;
    }
  };
  auto find_from = [&](std::size_t from, char32_t c) -> std::size_t {
    for (std::size_t k = from; k < cs.size(); ++k) {
      if (at(k) == c) return k;
    }
    return Seq::npos;
  };
  // A link at `i` ('[' text ']' then a bracketed target): its text range and the index after it.
  auto link_at = [&](std::size_t i, std::size_t& text_end, std::size_t& after) -> bool {
    if (i >= cs.size() || at(i) != '[') return false;
    std::size_t close = find_from(i + 1, ']');
    if (close == Seq::npos || close + 1 >= cs.size()) return false;
    char32_t open = at(close + 1);
    if (open != '(' && open != '[') return false;
    std::size_t end = find_from(close + 2, open == '(' ? U')' : U']');
    if (end == Seq::npos) return false;
    text_end = close;
    after = end + 1;
    return true;
  };
  auto is_ascii_letter = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t i = 0;
  while (i < cs.size()) {
    if (stop(out)) return true;
    char32_t c = at(i);
    if (c == '*' || c == '`') {
      ++i;
    } else if (c == '_') {
      if (i > 0 && i + 1 < cs.size() && alnum(at(i - 1)) && alnum(at(i + 1))) out.push_back('_');
      ++i;
    } else if (c == '\\') {
      if (i + 1 < cs.size()) {
        put(at(i + 1));
        i += 2;
      } else {
        out.push_back('\\');
        ++i;
      }
    } else if (c == '~' && i + 1 < cs.size() && at(i + 1) == '~') {
      i += 2;
    } else if (c == '<' && i + 1 < cs.size() && (is_ascii_letter(at(i + 1)) || at(i + 1) == '/' || at(i + 1) == '!')) {
      std::size_t close = find_from(i + 1, '>');
      if (close == Seq::npos) {
        out.push_back('<');
        ++i;
        continue;
      }
      std::string inner;
      if constexpr (kAscii) {
        inner = std::string(cs.substr(i + 1, close - i - 1));
      } else {
        inner = unicode::encode(cs.substr(i + 1, close - i - 1));
      }
      if (inner.starts_with("http://") || inner.starts_with("https://")) out += inner;
      i = close + 1;
    } else if (c == '[' && i + 1 < cs.size() && at(i + 1) == '[') {
      std::size_t close = Seq::npos;
      for (std::size_t k = i + 2; k + 1 < cs.size(); ++k) {
        if (at(k) == ']' && at(k + 1) == ']') {
          close = k;
          break;
        }
      }
      if (close == Seq::npos) {
        out.push_back('[');
        ++i;
        continue;
      }
      std::size_t from = i + 2;
      for (std::size_t k = close; k > i + 2; --k) {
        if (at(k - 1) == '|') {
          from = k;
          break;
        }
      }
      if (emit_range(from, close)) return true;
      i = close + 2;
    } else if (c == '[') {
      std::size_t text_end = 0, after = 0;
      if (link_at(i, text_end, after)) {
        if (emit_range(i + 1, text_end)) return true;
        i = after;
      } else {
        out.push_back('[');
        ++i;
      }
    } else if (c == '!') {
      std::size_t text_end = 0, after = 0;
      if (link_at(i + 1, text_end, after)) {
        if (emit_range(i + 2, text_end)) return true;
        i = after;
      } else {
        out.push_back('!');
        ++i;
      }
    } else {
      put(c);
      ++i;
    }
  }
  return false;
}

// The plain text of a note, line by line into `plain`. `enough(start, done)`
// (`start` the line's first byte in `plain`) is asked after each line (`done`
// true) and, for an ASCII note, now and then within a line (false); answering
// true ends the text there.
template <class Text, class Enough>
void plain_text_into(std::string_view text, std::string& plain, Enough&& enough) {
  constexpr bool kAscii = std::is_same_v<Text, AsciiText>;
  // Lines are taken one at a time: the text after the last newline is a line too.
  auto next_line = [&](std::size_t& start, std::string_view& line) {
    if (start > text.size()) return false;
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      line = text.substr(start);
      start = text.size() + 1;
    } else {
      line = text.substr(start, nl - start);
      start = nl + 1;
    }
    return true;
  };
  std::size_t start = 0;
  // Front matter: a first line "---" (with more lines after it) up to a line
  // "---" or "..."; without its end the whole text is body.
  if (auto nl = text.find('\n'); nl != std::string_view::npos && Text::trim_end(text.substr(0, nl)) == "---") {
    std::size_t at = nl + 1;
    std::string_view line;
    while (next_line(at, line)) {
      std::string_view t = Text::trim_end(line);
      if (t == "---" || t == "...") {
        start = at;
        break;
      }
    }
  }
  std::string_view raw;
  while (next_line(start, raw)) {
    const std::size_t line_start = plain.size();
    std::string_view line = Text::trim(raw);
    if (line.starts_with("```") || line.starts_with("~~~")) continue;
    if (line.find('-') != std::string_view::npos && line.find('|') != std::string_view::npos &&
        only_chars(line, "-|: ")) {
      continue;
    }
    if (thematic_break<Text>(line)) continue;
    while (line.starts_with('>')) line = Text::trim_start(line.substr(1));
    if (std::size_t k = heading_marker<Text>(line)) line = Text::trim_start(line.substr(k));
    if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")) {
      line = Text::trim_start(line.substr(2));
    }
    {
      std::size_t d = 0;
      while (d < line.size() && d < 10 && line[d] >= '0' && line[d] <= '9') ++d;
      if (d >= 1 && d <= 9 && d + 1 < line.size() && (line[d] == '.' || line[d] == ')') && line[d + 1] == ' ') {
        line = Text::trim_start(line.substr(d + 2));
      }
    }
    if (line.starts_with("[ ] ") || line.starts_with("[x] ") || line.starts_with("[X] ")) line.remove_prefix(4);
    std::string row;
    if (line.starts_with('|')) {
      row.assign(line);
      std::replace(row.begin(), row.end(), '|', ' ');
      line = row;
    }
    if constexpr (kAscii) {
      auto within = [&](const std::string&) { return enough(line_start, false); };
      if (inline_plain_seq(line, plain, within)) return;
    } else {
      inline_plain(line, plain);
    }
    plain.push_back('\n');
    if (enough(line_start, true)) return;
  }
}

std::string plain_text(std::string_view text) {
  std::string plain;
  plain_text_into<UnicodeText>(text, plain, [](std::size_t, bool) { return false; });
  return plain;
}

// snippet_of for an ASCII note: a character a byte, and the plain text made only
// as far as the window around the first term needs (in a long note that is a
// few lines, or a little of one long paragraph, not the whole of it). No term
// spans a line break, so the first term found lies in the first line holding one.
std::string snippet_of_ascii(std::string_view text, const std::vector<std::string>& terms) {
  // Within a line the plain text made so far is looked at every this many bytes.
  constexpr std::size_t kLookEvery = 1024;
  std::string plain, lc;
  std::optional<std::size_t> pos;
  bool stopped = false;
  std::size_t longest = 0;
  for (const auto& t : terms) longest = std::max(longest, t.size());
  std::size_t searched = 0;  // no term starts before this but at `pos`
  std::size_t next_look = kLookEvery;
  plain_text_into<AsciiText>(text, plain, [&](std::size_t line_start, bool line_done) {
    if (!line_done && plain.size() < next_look) return false;
    next_look = plain.size() + kLookEvery;
    for (std::size_t k = lc.size(); k < plain.size(); ++k) lc.push_back(static_cast<char>(fold_ascii(plain[k])));
    if (!pos) {
      std::optional<std::size_t> first;
      for (const auto& t : terms) {
        auto at = lc.find(t, std::max(line_start, searched));
        if (at != std::string::npos && (!first || at < *first)) first = at;
      }
      // Within a line, another term starting before the one found may still run
      // on past what is made so far: the first is sure once that cannot be.
      if (first && (line_done || *first + longest <= lc.size())) {
        pos = first;
      } else if (!first) {
        searched = line_done ? lc.size() : std::max(searched, lc.size() + 1 - std::min(lc.size() + 1, longest));
      }
    }
    stopped = pos && plain.size() > *pos + kWindow;
    return stopped;
  });
  const std::size_t total = plain.size();  // or more, when stopped; then beyond the window
  if (!pos) return unicode::collapse_whitespace(unicode::first_chars(plain, kNoMatchChars));
  const std::size_t from = *pos > kWindow ? *pos - kWindow : 0;
  const std::size_t to = std::min(*pos + kWindow, total);
  std::string out;
  if (*pos >= kWindow + 1) out += kEllipsis;
  if (from < to) out += unicode::collapse_whitespace(std::string_view(plain).substr(from, to - from));
  if (stopped || *pos + kWindow < total) out += kEllipsis;
  return out;
}

std::string snippet_of(std::string_view text, const std::vector<std::string>& terms) {
  if (all_ascii(text)) return snippet_of_ascii(text, terms);
  std::string plain = plain_text(text);
  std::string plain_lc = unicode::to_lower(plain);
  std::optional<std::size_t> pos;
  for (const auto& t : terms) {
    auto at = plain_lc.find(t);
    if (at == std::string::npos) continue;
    std::size_t ci = chars_before(plain_lc, at);
    if (!pos || ci < *pos) pos = ci;
  }
  std::size_t total = unicode::char_count(plain);
  if (!pos) return unicode::collapse_whitespace(unicode::first_chars(plain, kNoMatchChars));
  std::size_t from = *pos > kWindow ? *pos - kWindow : 0;
  std::size_t to = std::min(*pos + kWindow, total);
  std::string window;
  if (from < to) {
    std::size_t b0 = byte_of_char(plain, from);
    std::size_t b1 = byte_of_char(plain, to);
    window = unicode::collapse_whitespace(std::string_view(plain).substr(b0, b1 - b0));
  }
  std::string out;
  if (*pos >= kWindow + 1) out += kEllipsis;
  out += window;
  if (*pos + kWindow < total) out += kEllipsis;
  return out;
}

struct Scored {
  std::int64_t score = 0;
  std::string title;
};

// The score and title of one note, or nothing when no term matched.
// `ascii`: the text is known to be ASCII alone.
std::optional<Scored> score_note(std::string_view rel, std::string_view text, const std::vector<std::string>& terms,
                                 bool ascii = false) {
  // Counted in the text itself where that gives what the lower-cased text would:
  // the copy cost as much as the counting.
  const bool folded = std::all_of(terms.begin(), terms.end(), [](const std::string& t) { return is_ascii(t); }) &&
                      (ascii || !lowers_into_ascii(text));
  const std::string text_lc = folded ? std::string() : unicode::to_lower(text);
  std::string stem = stem_of(rel);
  TitleParts tp = title_of(text, stem);
  std::string title_hay = unicode::to_lower(stem + " " + tp.heading);
  std::string path_hay = unicode::to_lower(rel);
  std::int64_t title_terms = 0, path_terms = 0, body = 0, matched = 0;
  for (const auto& t : terms) {
    std::size_t occ = folded ? count_ascii_folded(text, t) : count_occurrences(text_lc, t);
    bool in_title = title_hay.find(t) != std::string::npos;
    bool in_path = !in_title && path_hay.find(t) != std::string::npos;
    title_terms += in_title;
    path_terms += in_path;
    body += static_cast<std::int64_t>(occ);
    if (in_title || in_path || occ > 0) ++matched;
  }
  if (matched == 0) return std::nullopt;
  std::int64_t n = static_cast<std::int64_t>(terms.size());
  Scored s;
  s.score = 3 * title_terms + 2 * path_terms + body + (matched == n ? n : 0);
  s.title = std::string(truncate_chars(tp.title, kTitleChars));
  return s;
}

// A ranked note waiting for its snippet.
struct Ranked {
  std::int64_t score;
  std::size_t order;
  NoteSearchHit hit;
  std::string text;  // the truncated text, kept only while the note may still be shown
};

bool better(const Ranked& a, const Ranked& b) { return a.score != b.score ? a.score > b.score : a.order < b.order; }

// Keeps the best `limit` notes (ties by input order) as they arrive.
class TopHits {
 public:
  explicit TopHits(std::size_t limit) : limit_(limit) {}
  bool wants(std::int64_t score, std::size_t order) const {
    if (items_.size() < limit_) return true;
    const Ranked& last = items_.back();
    return score != last.score ? score > last.score : order < last.order;
  }
  void add(Ranked r) {
    auto at = std::upper_bound(items_.begin(), items_.end(), r, better);
    items_.insert(at, std::move(r));
    if (items_.size() > limit_) items_.pop_back();
  }
  std::vector<Ranked>& items() { return items_; }

 private:
  std::size_t limit_;
  std::vector<Ranked> items_;
};

std::vector<NoteSearchHit> finish(std::vector<Ranked>& ranked, const std::vector<std::string>& terms,
                                  std::size_t limit) {
  std::sort(ranked.begin(), ranked.end(), better);
  if (ranked.size() > limit) ranked.resize(limit);
  std::vector<NoteSearchHit> hits;
  for (auto& r : ranked) {
    r.hit.snippet = snippet_of(r.text, terms);
    hits.push_back(std::move(r.hit));
  }
  return hits;
}

struct NoteText {
  std::string data;
  bool ascii = false;
};

// The whole file, or nothing when it cannot be read or is not UTF-8.
std::optional<NoteText> read_note(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // Read straight into the string, without filling it first; one byte more than
  // announced tells a file that grew.
  std::string data;
  std::size_t have = 0;
  bool ok = true;
  std::size_t capacity = expected + 1;
  while (ok) {
    data.resize_and_overwrite(capacity, [&](char* buf, std::size_t size) {
      while (have < size) {
        ssize_t n = ::read(fd, buf + have, size - have);
        if (n < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
      }
      return have;
    });
    if (!ok || have < capacity) break;
    capacity = capacity * 2 + 4096;
  }
  ::close(fd);
  data.resize(have);
  if (!ok) return std::nullopt;
  const bool ascii = all_ascii(data);
  if (!ascii && !text::is_valid_utf8(data)) return std::nullopt;
  return NoteText{std::move(data), ascii};
}

}  // namespace

std::string_view truncate_chars(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t count = 0, i = 0;
  // Eight bytes at a time while the limit is out of reach: a character starts at
  // every byte that is not a continuation byte (10xxxxxx).
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= text.size() && count + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t continuation = w & ~(w << 1) & kHigh;
    // The flags summed by one multiplication (std::popcount is a library call
    // on the baseline instruction set).
    count += 8 - static_cast<std::size_t>(((continuation >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

void inline_plain(std::string_view line, std::string& out) {
  auto never = [](const std::string&) { return false; };
  // An ASCII line is its own code points.
  if (all_ascii(line)) {
    inline_plain_seq(line, out, never);
  } else {
    const std::u32string cs = unicode::decode(line);
    inline_plain_seq(std::u32string_view(cs), out, never);
  }
}

std::string relative_to(const fs::path& base, const fs::path& path) {
  auto b = base.begin(), p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator of the base
    if (p == path.end() || *b != *p) return text::to_valid_utf8(path.string());
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return text::to_valid_utf8(rest.string());
}

bool path_is_within(const fs::path& candidate, const fs::path& base) {
  if (candidate.empty()) return false;
  auto resolve = [](const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    return ec ? p : r;
  };
  fs::path c = resolve(candidate), b = resolve(base);
  auto bi = b.begin(), ci = c.begin();
  for (; bi != b.end(); ++bi, ++ci) {
    if (ci == c.end() || *bi != *ci) return false;
  }
  return true;
}

std::vector<NoteSearchHit> rank_notes(const std::vector<NoteCandidate>& notes, std::string_view query,
                                      std::size_t limit) {
  auto terms = terms_of(query);
  if (terms.empty()) return {};
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    std::string_view text = truncate_chars(notes[i].text, kMaxChars);
    auto s = score_note(notes[i].path, text, terms);
    if (!s) continue;
    ranked.push_back(Ranked{s->score, i, NoteSearchHit{notes[i].path, notes[i].abs_path, std::move(s->title), {}, s->score},
                            std::string(text)});
  }
  return finish(ranked, terms, limit);
}

NoteSearchReply search_notes_blocking(const fs::path& root, std::string_view query,
                                      const std::optional<std::string>& scope, std::size_t limit) {
  NoteSearchReply reply;
  fs::path notes_dir = root / "notes";
  fs::path start = notes_dir;
  if (scope) {
    if (!path_is_within(*scope, notes_dir)) return reply;
    start = *scope;
  }
  auto paths = graph::notes_scan::walk_notes_dir(start);
  std::sort(paths.begin(), paths.end());
  if (paths.size() > kMaxFiles) {
    paths.resize(kMaxFiles);
    reply.truncated = true;
  }
  auto terms = terms_of(query);
  if (terms.empty()) return reply;

  // Reading and scoring spread over a few threads; each keeps its own best
  // notes with their text, so memory stays at about `limit` notes per thread.
  // As many as the cores this process may run on (not the machine's), at most four.
  std::size_t cores = std::thread::hardware_concurrency();
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
  std::size_t workers = std::clamp<std::size_t>(cores, 1, 4);
  workers = std::min(workers, std::max<std::size_t>(1, paths.size() / 16));
  std::vector<TopHits> tops(workers, TopHits(limit));
  std::vector<std::uint32_t> scanned(workers, 0);
  std::atomic<std::size_t> next{0};
  auto work = [&](std::size_t w) {
    constexpr std::size_t kBatch = 8;
    while (true) {
      std::size_t first = next.fetch_add(kBatch);
      if (first >= paths.size()) break;
      for (std::size_t i = first; i < std::min(first + kBatch, paths.size()); ++i) {
        auto note = read_note(paths[i]);
        if (!note) continue;
        ++scanned[w];
        std::string rel = relative_to(notes_dir, paths[i]);
        std::string& content = note->data;
        std::string_view text = note->ascii ? std::string_view(content).substr(0, std::min(content.size(), kMaxChars))
                                            : truncate_chars(content, kMaxChars);
        auto s = score_note(rel, text, terms, note->ascii);
        if (!s || !tops[w].wants(s->score, i)) continue;
        content.resize(text.size());
        tops[w].add(Ranked{s->score, i,
                           NoteSearchHit{rel, text::to_valid_utf8(paths[i].string()), std::move(s->title), {}, s->score},
                           std::move(content)});
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
  work(0);
  for (auto& t : threads) t.join();

  std::vector<Ranked> all;
  for (std::size_t w = 0; w < workers; ++w) {
    reply.scanned += scanned[w];
    for (auto& r : tops[w].items()) all.push_back(std::move(r));
  }
  reply.hits = finish(all, terms, limit);
  return reply;
}

NoteSearchReply notes_search(const NotesSearchArgs& args) {
  std::string_view query = unicode::trim(args.query);
  if (query.empty()) return {};
  std::size_t limit = std::clamp<std::uint32_t>(args.limit, 1, 30);
  return search_notes_blocking(args.root_path, query, args.scope_path, limit);
}

}  // namespace paperloom_core::search::notes
