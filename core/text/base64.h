// Base64 (RFC 4648) in the three forms the program speaks: padded standard
// Base64 of dropped files, unpadded standard Base64 of PHC password strings, and
// unpadded URL-safe Base64 of sign-in tokens. Decoders accept only the canonical
// encoding (the unused bits of the last symbol are zero) and name the fault.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::text::base64 {

enum class Alphabet : std::uint8_t { Standard, UrlSafe };
enum class Padding : std::uint8_t { With, Without };

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard,
                   Padding padding = Padding::With);

// Length a multiple of 4, "=" only as the last one or two characters.
// Faults: "invalid length N, expected a multiple of 4", "invalid padding at offset N",
// "invalid byte N, offset N", "invalid last symbol at offset N".
Result<std::vector<std::uint8_t>> decode_padded(std::string_view text);

// No "=" at all. Faults: "invalid Base64 length", "invalid Base64 character",
// "non-canonical Base64".
Result<std::vector<std::uint8_t>> decode_unpadded(std::string_view text,
                                                                      Alphabet alphabet = Alphabet::Standard);

}  // namespace paperloom_core::text::base64

namespace paperloom_core::text {

// Padded standard Base64 of a byte text (data: addresses, HTTP Basic credentials).
inline std::string base64_encode(std::string_view bytes) {
  return base64::encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace paperloom_core::text
