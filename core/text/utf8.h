#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace paperloom_core::text {

struct Utf8Sequence {
  char32_t code_point = 0;
  std::size_t length = 0;  // 0: no valid sequence starts here
};

// The well-formed UTF-8 sequence starting at s[i] (i < s.size()): no overlong
// forms, surrogates or code points past U+10FFFF. Every UTF-8 reader of the
// program decodes through this.
inline Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return {};
  }
  if (i + n > s.size()) return {};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return {};  // overlong
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {static_cast<char32_t>(cp), n};
}

bool is_valid_utf8(std::string_view s);
// Appends the UTF-8 form of a code point (one that is not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
// Invalid sequences become U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace paperloom_core::text
