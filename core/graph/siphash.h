// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit
// key, fed incrementally. With a zero key it is the hash that the graph's input
// fingerprint and cache key are made of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace paperloom_core::graph {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void write(std::string_view bytes);
  void write_u8(std::uint8_t v) { write_le(v, 1); }
  void write_u32(std::uint32_t v) { write_le(v, 4); }
  void write_u64(std::uint64_t v) { write_le(v, 8); }
  // Does not change the state: more bytes may follow.
  std::uint64_t finish() const;
  // finish() as sixteen lower-case hexadecimal digits.
  std::string hex() const;

 private:
  void write_le(std::uint64_t v, int n);
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  int ntail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace paperloom_core::graph
