/*
 * Checks, writes and repairs UTF-8. Validation and repair both ask utf8_sequence_at for the length
 * at a position, where 0 means a bad byte, so they agree on what is well formed.
 */
#include "core/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace paperloom_core::text {

namespace {
std::size_t sequence_length(std::string_view s, std::size_t i) { return utf8_sequence_at(s, i).length; }
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII are checked eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      // memcpy reads the word at any alignment.
      std::memcpy(&w, s.data() + i, 8);
      // Some byte here is not ASCII; the code below takes one sequence, then the outer loop tries
      // whole words again.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC splits into 2, 0x02 and 0x2C, giving E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    if (n == 0) {
      // One U+FFFD per bad byte: a sequence cut off after two bytes gives two.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace paperloom_core::text
