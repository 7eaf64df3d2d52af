/*
 * Looks up embedded citation files by exact name and collects the locale files.
 */
#include "core/citations/data.h"

#include <algorithm>
#include <vector>

namespace paperloom_core::citations::data {

std::string_view file(std::string_view name) {
  for (std::size_t i = 0; i < kFileCount; ++i) {
    if (name == kFiles[i].name) return kFiles[i].view();
  }
  return {};
}

std::span<const EmbeddedFile> locale_files() {
  // Built on the first call and never changed afterwards, so returned spans stay valid.
  static const std::vector<EmbeddedFile> locales = [] {
    std::vector<EmbeddedFile> v;
    for (std::size_t i = 0; i < kFileCount; ++i) {
      if (std::string_view(kFiles[i].name).starts_with("locales-")) v.push_back(kFiles[i]);
    }
    // Compares the text; comparing the raw pointers would sort by address.
    std::sort(v.begin(), v.end(), [](const EmbeddedFile& a, const EmbeddedFile& b) { return std::string_view(a.name) < b.name; });
    return v;
  }();
  return locales;
}

}  // namespace paperloom_core::citations::data
