#include "core/pipeline/bib.h"

#include "core/text/unicode.h"

namespace paperloom_core::pipeline::bib {

std::string normalize_title_for_match(std::string_view text) {
  const std::string lower = text::unicode::to_lower(text);
  std::string out;
  out.reserve(lower.size());
  bool gap = false;
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      if (gap && !out.empty()) out.push_back(' ');
      out.push_back(c);
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

}  // namespace paperloom_core::pipeline::bib
