/*
 * Keeps a running state of four 64-bit words that takes the input as little-endian words, whatever
 * the size of the pieces it arrives in. write() passes full words to compress() and holds up to
 * seven left-over bytes in `tail_`; finish() mixes that rest and the length into a copy of the
 * state. Input can thus be split anywhere: "ab" and then "c" hashes as "abc" does.
 */
#include "core/graph/siphash.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace paperloom_core::graph {

namespace {
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}
}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

// Whole words are taken eight bytes at a time: a fingerprint hashes every
// paper's texts, a megabyte in a large library, on each call.
void SipHasher13::write(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  // Completes a word begun by an earlier call; with no bytes pending the loop is skipped.
  for (; n > 0 && ntail_ != 0; --n) {
    tail_ |= static_cast<std::uint64_t>(*p++) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);
    if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
    compress(m);
  }
  // When this loop runs, at most seven bytes are left and `tail_` is zero, so each lands in its
  // own byte.
  for (; n > 0; --n) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * ntail_++);
}

void SipHasher13::write_le(std::uint64_t v, int n) {
  char buf[8];
  for (int i = 0; i < n; ++i) buf[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  write(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail fills at most the low 56 bits, which leaves the top byte free for the length modulo
  // 256.
  const std::uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string SipHasher13::hex() const { return fmt::format("{:016x}", finish()); }

}  // namespace paperloom_core::graph
