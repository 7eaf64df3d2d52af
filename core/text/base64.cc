/*
 * Turns bytes into Base64 text and back, over two alphabets that differ only in their last two
 * symbols. The decoders use lookup tables built at compile time from the same strings that
 * encode() indexes, so the two directions cannot drift apart. decode_padded() works in groups of
 * four and can name offsets, while decode_unpadded() runs a bit buffer over the text. Both return
 * an error at the first fault and no partial bytes.
 */
#include "core/text/base64.h"

#include <fmt/format.h>

#include <array>

namespace paperloom_core::text::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::string_view symbols(Alphabet a) { return a == Alphabet::UrlSafe ? kUrlSafe : kStandard; }

// Inverts an alphabet: 'A' maps to 0, and bytes outside it, '=' included, map to -1. With 256
// entries, a character cast to unsigned char is a valid index.
constexpr std::array<std::int8_t, 256> make_values(std::string_view alphabet) {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
  return v;
}

constexpr auto kStandardValues = make_values(kStandard);
constexpr auto kUrlSafeValues = make_values(kUrlSafe);

const std::array<std::int8_t, 256>& values(Alphabet a) { return a == Alphabet::UrlSafe ? kUrlSafeValues : kStandardValues; }

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, Padding padding) {
  const std::string_view abc = symbols(alphabet);
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, exact when padded.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // One leftover byte needs two symbols, two need three. "f" is 0x66, which splits into 25 and
    // 32, giving "Zg".
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (rest == 2) out += abc[(v >> 6) & 63];
    if (padding == Padding::With) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::vector<std::uint8_t>> decode_padded(std::string_view text) {
  const auto& value = values(Alphabet::Standard);
  // This check also keeps text[i + k] in bounds below. Empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) {
    return std::unexpected(Error::msg(fmt::format("invalid length {}, expected a multiple of 4", text.size())));
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t acc = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only at the very end, one or two characters.
        if (i + 4 != text.size() || k < 2) return std::unexpected(Error::msg(fmt::format("invalid padding at offset {}", i + k)));
        ++pad;
        // Six zero bits stand in for the missing symbol, so the bytes sit at the same places in
        // acc whatever the padding.
        acc <<= 6;
        continue;
      }
      // Catches a symbol after "=" within the last group: "Zg=v" fails at offset 3.
      if (pad > 0) return std::unexpected(Error::msg(fmt::format("invalid padding at offset {}", i + k)));
      const int v = value[static_cast<unsigned char>(c)];
      if (v < 0) {
        return std::unexpected(Error::msg(fmt::format("invalid byte {}, offset {}", int(static_cast<unsigned char>(c)), i + k)));
      }
      acc = (acc << 6) | std::uint32_t(v);
    }
    // One "=" leaves two unused bits above its six zeros, two leave four above twelve. In "Zh=="
    // the 'h' is 33, binary 100001, so its low four bits are 0001 and the text is refused at
    // offset 0 + 3 - 2 = 1.
    if ((pad == 1 && (acc & 0xFF) != 0) || (pad == 2 && (acc & 0xFFFF) != 0)) {
      return std::unexpected(Error::msg(fmt::format("invalid last symbol at offset {}", i + 3 - pad)));
    }
    out.push_back(std::uint8_t(acc >> 16));
    if (pad < 2) out.push_back(std::uint8_t(acc >> 8));
    if (pad < 1) out.push_back(std::uint8_t(acc));
  }
  return out;
}

Result<std::vector<std::uint8_t>> decode_unpadded(std::string_view text, Alphabet alphabet) {
  const auto& value = values(alphabet);
  // A single symbol left over carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected(Error::msg("invalid Base64 length"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::unexpected(Error::msg("invalid Base64 character"));
    // Bits already written out fall off the top of the 32-bit word; only the low `bits` bits still
    // count.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t((acc >> bits) & 0xFF));
    }
  }
  // Two or four bits can be left here, and they must be zero, so that one byte sequence has just
  // one accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected(Error::msg("non-canonical Base64"));
  return out;
}

}  // namespace paperloom_core::text::base64
