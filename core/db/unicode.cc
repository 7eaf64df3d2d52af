/*
 * Decodes UTF-8 into code points and back through ICU, with trimming, counting and case mapping on
 * top. `decode`, `trim` and `char_count` all walk the text through `next`, whose byte index moves
 * on by at least one byte per call, so their loops end. Case mapping has an ASCII shortcut; other
 * text goes through UTF-16 in `map_case`. Sizes are cast to ICU's `int32_t`, so a text must stay
 * below 2 GiB.
 */
#include "core/db/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace paperloom_core::db::unicode {

// Needs `i < s.size()`, since the macro reads the byte at `i` unchecked. With "é" (C3 A9) and `i`
// 0 it gives U+00E9 and leaves `i` at 2.
char32_t next(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return static_cast<char32_t>(c);
}

// A surrogate or a value above U+10FFFF has no UTF-8 form and is written as U+FFFD.
void append(std::string& out, char32_t c) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), err);
  if (err) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next(s, i));
  return out;
}

bool is_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t c) {
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The result is a view into `s` and lives only as long as that storage.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t j = begin;
    if (!is_whitespace(next(s, j))) break;
    begin = j;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t k = end - 1;
    while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    // For 61 C2 A0, `k` steps back from 2 to 1, the pair decodes to U+00A0, and `end` becomes 1.
    std::size_t j = k;
    if (!is_whitespace(next(s, j))) break;
    end = k;
  }
  return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    next(s, i);
    ++n;
  }
  return n;
}

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

template <class Map>
std::string map_case(std::string_view s, Map map) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  // With no buffer this call only measures, and it reports an overflow; `err` must be cleared
  // because ICU functions return at once on an earlier failure.
  u_strFromUTF8WithSub(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  err = U_ZERO_ERROR;
  std::u16string src(static_cast<std::size_t>(n16), u'\0');
  u_strFromUTF8WithSub(src.data(), n16, nullptr, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(s);
  std::u16string dst(src.size() + 16, u'\0');
  err = U_ZERO_ERROR;
  int32_t n = map(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n16, &err);
  // Mapping can lengthen text ("ß" becomes "SS"). When the 16 spare units are too few, `n` holds
  // the needed length for a second run.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<std::size_t>(n), u'\0');
    err = U_ZERO_ERROR;
    n = map(dst.data(), n, src.data(), n16, &err);
  }
  if (U_FAILURE(err)) return std::string(s);
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, dst.data(), n, &err);
  std::string out(static_cast<std::size_t>(n8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, nullptr, dst.data(), n, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::string(s);
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return map_case(s, [](UChar* d, int32_t dn, const UChar* src, int32_t sn, UErrorCode* e) {
    // The empty locale is ICU's root, so the process's locale has no influence.
    return u_strToLower(d, dn, src, sn, "", e);
  });
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (auto& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return map_case(s, [](UChar* d, int32_t dn, const UChar* src, int32_t sn, UErrorCode* e) {
    return u_strToUpper(d, dn, src, sn, "", e);
  });
}

// A one-to-one mapping: U+0130 gives "i", where `to_lower` gives "i" plus U+0307.
char32_t lower_first(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

}  // namespace paperloom_core::db::unicode
