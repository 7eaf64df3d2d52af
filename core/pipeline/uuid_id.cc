/*
 * Decides by form alone whether a text is a UUID: is_uuid removes at most one wrapper, the URN
 * prefix or a pair of braces, and bare checks the rest.
 */
#include "core/pipeline/uuid_id.h"

#include <cctype>

namespace paperloom_core::pipeline {

namespace {

bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool bare(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s)
      if (!hex(c)) return false;
    return true;
  }
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex(s[i])) return false;
  }
  return true;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is lowered, so the prefix must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_uuid(std::string_view s) {
  if (starts_with_nocase(s, "urn:uuid:")) return bare(s.substr(9));
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') return bare(s.substr(1, s.size() - 2));
  return bare(s);
}

}  // namespace paperloom_core::pipeline
