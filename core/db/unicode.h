// The few Unicode rules the index needs (white space, letters and digits, full
// case mapping), on ICU. Texts are UTF-8; invalid bytes read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_core::db::unicode {

// Decodes one scalar value at `i` and advances `i`.
char32_t next(std::string_view s, std::size_t& i);
void append(std::string& out, char32_t c);
std::vector<char32_t> decode(std::string_view s);

bool is_whitespace(char32_t c);  // White_Space
bool is_alphabetic(char32_t c);  // Alphabetic
bool is_numeric(char32_t c);     // general categories Nd, Nl, No

// Removes white space at both ends.
std::string_view trim(std::string_view s);
std::size_t char_count(std::string_view s);

// Full, locale-independent case mapping of a whole text.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// The first character of the lower-case mapping of `c` (itself when it has none).
char32_t lower_first(char32_t c);

}  // namespace paperloom_core::db::unicode
