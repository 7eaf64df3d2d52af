/*
 * Implements the helpers over UTF-8 bytes, with ICU supplying character properties and case
 * mappings. Reading goes through next(), which takes one sequence from utf8_sequence_at and steps
 * over a bad byte singly, so loops move forward on any input. Output built from code points goes
 * through append(). The trimming, splitting and prefix functions return views into the caller's
 * text, which must outlive them; the functions that change text return new strings.
 */
#include "core/text/unicode.h"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "core/text/utf8.h"

namespace paperloom_core::text::unicode {

namespace {
// One code point at s[i]; advances i. Invalid input yields U+FFFD and one byte.
char32_t next(std::string_view s, size_t& i, bool& ok) {
  const Utf8Sequence seq = utf8_sequence_at(s, i);
  // The flag tells a bad byte apart from a U+FFFD that really stands in the text, which also
  // decodes to 0xFFFD.
  ok = seq.length != 0;
  if (!ok) {
    ++i;
    return 0xFFFD;
  }
  i += seq.length;
  return seq.code_point;
}
}  // namespace

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  bool ok;
  for (size_t i = 0; i < s.size();) out.push_back(next(s, i, ok));
  return out;
}

bool is_valid(std::string_view s) {
  bool ok;
  for (size_t i = 0; i < s.size();) {
    next(s, i, ok);
    if (!ok) return false;
  }
  return true;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9. The value is not checked here, so a
    // surrogate would be encoded as it is.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append(out, c);
  return out;
}

std::string sanitize(std::string_view s) {
  // Valid text is copied byte for byte; the decode and encode round trip is needed only when
  // something has to be replaced.
  if (is_valid(s)) return std::string(s);
  return encode(decode(s));
}

bool is_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t c) {
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  bool ok;
  while (i < s.size()) {
    // Looks ahead with a copy, so i stays at the first character that is not white space.
    size_t j = i;
    char32_t c = next(s, j, ok);
    if (!ok || !is_whitespace(c)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering the end of the last non-space character.
  size_t end = 0;
  // A bad byte counts as content here and is kept. Text of white space alone leaves end at 0 and
  // gives an empty view.
  bool ok;
  for (size_t i = 0; i < s.size();) {
    char32_t c = next(s, i, ok);
    if (!ok || !is_whitespace(c)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  bool ok;
  for (size_t i = 0; i < s.size();) {
    // next() moves i past the character, so its start is saved first: a piece must end before the
    // white space. In "ab  c" the first blank pushes "ab", the second pushes nothing, and "c" is
    // pushed after the loop.
    size_t at = i;
    char32_t c = next(s, i, ok);
    bool ws = ok && is_whitespace(c);
    if (ws) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  for (auto piece : split_whitespace(s)) {
    // Pieces are never empty, so an empty out means that this is the first one.
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Walks the bytes so that ASCII text (most of what is lower-cased) costs a
  // table-free byte step instead of a decode into a second buffer.
  for (size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time: the bytes in A-Z get their 0x20 bit.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      // A byte of 0x80 or more ends the fast path; the additions below rely on 7-bit values so
      // that no carry reaches the next byte.
      if (w & kHigh) break;
      // Adding 0x3F sets a byte's high bit from 'A' up, adding 0x25 sets it from '[' up; the
      // difference marks A-Z. For 'G' (0x47) the sums are 0x86 and 0x6C, so the bit stays, and
      // shifted right by two it becomes 0x20, giving 'g'. For '[' both sums have the bit and it is
      // cleared.
      std::uint64_t upper = ((w + (0x80 - 'A') * kOnes) & ~(w + (0x80 - 'Z' - 1) * kOnes)) & kHigh;
      w |= upper >> 2;
      char bytes[8];
      std::memcpy(bytes, &w, 8);
      out.append(bytes, 8);
      i += 8;
    }
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    char32_t c = next_char(s, i);
    UChar src[2];
    int32_t n = 0;
    // The macro checks nothing; it relies on next_char yielding a real code point. One above
    // U+FFFF takes both units of src.
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    // Each character is mapped without its neighbours, so a capital sigma at the end of a word
    // becomes σ, not the final form ς.
    int32_t m = u_strToLower(dst, 8, src, n, "", &err);
    // When the mapping fails or does not fit in dst, the character is kept unchanged.
    if (U_FAILURE(err) || m > 8) {
      append(out, c);
      continue;
    }
    // A mapping may hold several code points, and surrogate pairs must be joined before they are
    // written as UTF-8.
    for (int32_t k = 0; k < m;) {
      UChar32 d;
      U16_NEXT(dst, k, m, d);
      append(out, static_cast<char32_t>(d));
    }
  }
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : decode(s)) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
      continue;
    }
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    int32_t m = u_strToUpper(dst, 8, src, n, "", &err);
    if (U_FAILURE(err) || m > 8) {
      append(out, c);
      continue;
    }
    // The result can be longer than the source: ß gives two letters, "SS".
    for (int32_t k = 0; k < m;) {
      UChar32 d;
      U16_NEXT(dst, k, m, d);
      append(out, static_cast<char32_t>(d));
    }
  }
  return out;
}

char32_t simple_lower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters lie outside A-Z, so they pass untouched and the length in bytes
  // stays the same.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  bool ok;
  for (size_t i = 0; i < s.size();) {
    // Each invalid byte counts as one character, which agrees with the length of decode().
    next(s, i, ok);
    ++n;
  }
  return n;
}

char32_t next_char(std::string_view s, size_t& i) {
  // The flag is dropped, so callers cannot tell a bad byte from a literal U+FFFD. i must be below
  // s.size().
  bool ok;
  return next(s, i, ok);
}

std::string_view truncate_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. "aé" limited to 2 bytes backs up to 1 and gives "a".
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string excerpt(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // The ellipsis comes on top of the limit, so the result can be three bytes longer than
  // max_bytes.
  return std::string(truncate_bytes(s, max_bytes)) + "…";
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  bool ok;
  // Stops early when the text has fewer than n characters, which returns the whole of it.
  for (size_t k = 0; k < n && i < s.size(); ++k) next(s, i, ok);
  return s.substr(0, i);
}

}  // namespace paperloom_core::text::unicode
