// The title and authors that an office document or an e-book declares about
// itself (Dublin Core in docProps/core.xml, or in an EPUB's package document).
// Reading properties never fails: what cannot be read gives nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_core::docprops {

namespace fs = std::filesystem;

struct DocProperties {
  std::vector<std::string> authors;
  std::optional<std::string> title;
};

// The last path component's extension, ASCII-lower-cased, without the dot; empty
// when there is none (no dot, a leading dot only, "..", or not UTF-8).
std::string extension(const fs::path& path);

DocProperties read_blocking(const fs::path& path);

// On the blocking pool. A PDF is read through the title guess (with the hint), no
// authors; any other file through read_blocking. Every failure gives the empty record.
DocProperties recover(const fs::path& path, const std::optional<std::string>& hint = std::nullopt);

struct DublinCore {
  std::vector<std::string> creators;
  std::optional<std::string> title;
};
DublinCore dublin_core(std::string_view xml);
std::optional<DublinCore> read_epub(const fs::path& path);

inline constexpr std::size_t kMaxPartBytes = 4'194'304;

}  // namespace paperloom_core::docprops
