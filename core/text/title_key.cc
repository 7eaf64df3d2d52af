/*
 * Reduces titles and names to plain strings that can be compared for equality. Each function
 * lower-cases through the unicode helpers first, so the filters need to test only a-z and 0-9.
 */
#include "core/text/title_key.h"

#include "core/text/unicode.h"

namespace paperloom_core::text {

std::string title_match_key(std::string_view title) {
  const std::string lower = unicode::to_lower(title);
  std::string out;
  out.reserve(lower.size());
  bool gap = false;
  for (char c : lower) {
    // Works on bytes: the bytes of a non-ASCII letter fail both ranges and act as a gap, so "Café
    // 2" gives "caf 2".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      // The blank waits until another kept character arrives, so none leads or trails.
      if (gap && !out.empty()) out.push_back(' ');
      out.push_back(c);
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

std::string title_compare_key(std::string_view title) {
  const std::string lower = unicode::to_lower(title);
  std::string out;
  out.reserve(lower.size());
  bool prev_sep = true;
  std::size_t p = 0;
  while (p < lower.size()) {
    const char32_t c = unicode::next_char(lower, p);
    // Skipping leaves prev_sep alone, so the letters on both sides of the quote join.
    if (c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D) continue;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      prev_sep = false;
    } else {
      if (!prev_sep) out.push_back(' ');
      prev_sep = true;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string surname_key(std::string_view name) {
  const std::string_view n = unicode::trim(name);
  std::string_view part;
  // The first comma decides; a name that starts with one gives an empty key.
  if (auto comma = n.find(','); comma != std::string_view::npos) {
    part = unicode::trim(n.substr(0, comma));
  } else {
    auto words = unicode::split_whitespace(n);
    if (words.empty()) return {};
    part = words.back();
  }
  return unicode::to_lower(part);
}

}  // namespace paperloom_core::text
