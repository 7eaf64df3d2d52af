// Small Unicode helpers over UTF-8 text (properties from ICU): decoding, the
// White_Space / Alphabetic / numeric tests, trimming and whitespace collapsing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace paperloom_core::text::unicode {

// Code points of UTF-8 text; an invalid sequence gives U+FFFD for each bad byte.
std::u32string decode(std::string_view utf8);
void append(std::string& out, char32_t c);
std::string encode(std::u32string_view cps);
// Replaces invalid UTF-8 sequences by U+FFFD.
std::string sanitize(std::string_view bytes);
bool is_valid(std::string_view bytes);

bool is_whitespace(char32_t c);  // White_Space
bool is_alphabetic(char32_t c);  // Alphabetic
bool is_numeric(char32_t c);     // general categories Nd, Nl, No
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Trimming removes White_Space at both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Splits at runs of White_Space, drops empty pieces and joins with one blank.
std::string collapse_whitespace(std::string_view s);
std::vector<std::string_view> split_whitespace(std::string_view s);

// Full lower-case mapping of every character (one character may become several).
std::string to_lower(std::string_view s);
std::string ascii_lower(std::string_view s);
// Full upper-case mapping of every character.
std::string to_upper(std::string_view s);
// The simple (one-character) lower-case mapping of `c`; itself when it has none.
char32_t simple_lower(char32_t c);

// Number of code points.
size_t char_count(std::string_view s);

// Decodes the code point at `i` and advances `i` (U+FFFD and one byte for invalid input).
char32_t next_char(std::string_view s, size_t& i);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view s, size_t max_bytes);
// What an error quotes of outside text: the text itself when it has at most
// `max_bytes` bytes, else its longest prefix within them and "…".
std::string excerpt(std::string_view s, size_t max_bytes = 64);
// The first `n` code points.
std::string_view first_chars(std::string_view s, size_t n);

}  // namespace paperloom_core::text::unicode
