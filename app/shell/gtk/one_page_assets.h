// For the shell's tests in a real desktop session: one page, stored
// brotli-compressed as the embedded front end's files are.
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/assets.h"

namespace paperloom_lib::shell::gtk {

// Whether `url` is an address of `scheme`, compared in place: a scheme joined
// to "://" in a temporary string made GCC 12's optimiser warn of copies out of
// bounds that never happen.
inline bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.starts_with(scheme) && url.substr(scheme.size()).starts_with("://");
}

struct OnePageAssets {
  explicit OnePageAssets(std::string plain, const char* path = "/index.html") {
    blob.resize(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    std::size_t size = blob.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                          reinterpret_cast<std::uint8_t*>(blob.data()));
    blob.resize(size);
    entry = AssetEntry{path, reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), plain.size()};
  }
  AssetTable table() const { return AssetTable{std::span<const AssetEntry>(&entry, 1)}; }
  std::string blob;
  AssetEntry entry{};
};

}  // namespace paperloom_lib::shell::gtk
