// Passcode hashing for the app lock: Argon2 in the standard PHC string form.
// Where the string is kept (the keychain) is the caller's business.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::crypto::passcode {

using paperloom_core::Result;

// Parameters of new hashes: Argon2id v19, 19 MiB, 2 passes, 1 lane, 32-byte output.
inline constexpr std::uint32_t kMemoryKib = 19456;
inline constexpr std::uint32_t kPasses = 2;
inline constexpr std::uint32_t kLanes = 1;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kHashBytes = 32;

// Upper bounds on the cost taken from a stored string. The stored string lives in
// the keychain, outside the program's control, and its parameters decide how much
// memory and time each verification takes; anything above these is refused.
inline constexpr std::uint32_t kMaxMemoryKib = 262144;  // 256 MiB
inline constexpr std::uint32_t kMaxPasses = 16;
inline constexpr std::uint32_t kMaxLanes = 16;

enum class Algorithm { Argon2d, Argon2i, Argon2id };

struct PhcHash {
  Algorithm algorithm = Algorithm::Argon2id;
  std::uint32_t version = 0x13;
  std::uint32_t memory_kib = kMemoryKib;
  std::uint32_t passes = kPasses;
  std::uint32_t lanes = kLanes;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

// Number of Unicode scalar values of a UTF-8 text.
std::size_t count_chars(std::string_view text);

// A fresh PHC string for the passcode (new random salt each call), or the
// hashing library's error text.
Result<std::string> hash_passcode(std::string_view passcode);

// Parses a PHC string of Argon2; the error text says what is wrong with it.
Result<PhcHash> parse_phc(std::string_view text);

// Recomputes the hash of `candidate` with the stored parameters and compares in
// constant time. Unusable parameters or a mismatch answer false.
bool verify_against(const PhcHash& stored, std::string_view candidate);

}  // namespace paperloom_lib::crypto::passcode
