// The embedded front end: a read-only table of brotli-compressed files built into
// the executable by tools/embed_assets, and the resolver that turns a request path
// of the application's scheme into a file, its bytes and its content type.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace paperloom_lib::shell {

struct AssetEntry {
  std::string_view path;  // "/index.html", "/assets/main-abc.js"
  const unsigned char* data;
  std::size_t size;       // compressed bytes
  std::size_t plain_size; // a first guess of the buffer for decompression
};

// Entries sorted by path (byte order), so a lookup is a binary search.
struct AssetTable {
  std::span<const AssetEntry> entries;

  const AssetEntry* find(std::string_view path) const;
  // The plain bytes of a file, decompressed anew; nothing when absent or corrupt.
  std::optional<std::string> get(std::string_view path) const;
};

struct ResolvedAsset {
  std::string path;  // the table path that answered
  std::string bytes;
  std::string mime;
};

// Resolves a request path: one trailing "/" dropped, percent-decoded, then the path,
// the path + ".html", the path + "/index.html" and finally "/index.html", so every
// unknown path shows the workspace page (which routes inside itself). Nothing only
// when not even "/index.html" is there.
std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path);

// Content type by the content's signature where it has one, else by extension.
std::string asset_mime_type(std::string_view path, std::string_view bytes);

std::string percent_decode_lossy(std::string_view in);

}  // namespace paperloom_lib::shell

namespace paperloom_assets {
// Defined by the source that tools/embed_assets generates at build time.
paperloom_lib::shell::AssetTable table();
}  // namespace paperloom_assets
