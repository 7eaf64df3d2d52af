#include "core/text/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace paperloom_core::text {

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  // Whole groups of three bytes per call keep every piece's output free of padding.
  constexpr std::size_t kChunk = 3 * (1 << 20);
  unsigned char buf[4 * (kChunk / 3) + 1];
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kChunk);
    const int written = EVP_EncodeBlock(buf, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(written));
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace paperloom_core::text
