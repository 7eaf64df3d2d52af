/*
 * Turns a passcode into an Argon2 hash string and later checks a candidate against such a string.
 * Checking takes two steps: the text is parsed into a PhcHash, with its syntax, sizes and cost
 * limits checked, and the candidate is then hashed with the salt and parameters found there, so
 * strings made with other settings still verify. Nothing is kept between calls. Errors inside the
 * parser are plain strings and become the program's error type only in the public function around
 * it.
 */
#include "app/crypto/passcode.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <expected>

#include <fmt/format.h>

#include "app/crypto/random.h"
#include "core/text/base64.h"

namespace paperloom_lib::crypto::passcode {
namespace {

// The PHC string format's Base64: standard alphabet, no padding, and only the
// canonical encoding (unused trailing bits must be zero).
std::expected<std::vector<std::uint8_t>, std::string> b64_decode(std::string_view text) {
  auto bytes = paperloom_core::text::base64::decode_unpadded(text);
  if (!bytes) return std::unexpected(bytes.error().display());
  return std::move(*bytes);
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view name, std::string_view text) {
  std::uint32_t v = 0;
  // Decimal without sign or leading zeros, as the PHC format writes numbers.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) {
    return std::unexpected(fmt::format("invalid value for parameter {}", name));
  }
  // An unsigned from_chars takes no sign or space, reports a number above 32 bits in ec and stops
  // at the first other character, so 4294967296 is caught by ec and "19x" by end.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("invalid value for parameter {}", name));
  }
  return v;
}

argon2_type to_argon2(Algorithm a) {
  switch (a) {
    case Algorithm::Argon2d: return Argon2_d;
    case Algorithm::Argon2i: return Argon2_i;
    case Algorithm::Argon2id: return Argon2_id;
  }
  return Argon2_id;
}

}  // namespace

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Validity is not checked. In "é", the bytes C3 A9, only C3 is counted.
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;  // every byte that is not a continuation byte starts a scalar
  }
  return n;
}

Result<std::string> hash_passcode(std::string_view passcode) {
  const auto salt = random_bytes(kSaltBytes);
  std::array<std::uint8_t, kHashBytes> out{};
  // The length includes the closing zero byte: with these parameters the string has 97 characters
  // and the buffer 98.
  const std::size_t encoded_len =
      argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(encoded_len, '\0');
  // Passes come before memory here. Both are 32-bit numbers, so a swap would compile and change
  // the cost.
  const int rc = argon2_hash(kPasses, kMemoryKib, kLanes, passcode.data(), passcode.size(),
                             salt.data(), salt.size(), out.data(), out.size(), encoded.data(),
                             encoded.size(), Argon2_id, ARGON2_VERSION_13);
  // Comes before the check of rc so that the raw hash is wiped on both paths. A plain memset of a
  // buffer about to go out of use could be optimised away.
  OPENSSL_cleanse(out.data(), out.size());
  if (rc != ARGON2_OK) return std::unexpected(paperloom_core::Error::msg(argon2_error_message(rc)));
  encoded.resize(encoded.find('\0') == std::string::npos ? encoded.size() : encoded.find('\0'));
  return encoded;
}

namespace {

// i moves past an optional field only when it is present, so at the end exactly the salt and the
// hash must be left. "$argon2id$v=19$m=19456,t=2,p=1$S$H" has 5 fields, i reaches 3 and 2 remain.
std::expected<PhcHash, std::string> parse_text(std::string_view text) {
  // $<id>[$v=<version>][$<params>]$<salt>$<hash>
  if (text.empty() || text.front() != '$') return std::unexpected("missing leading '$'");
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(1);
  while (true) {
    const auto pos = rest.find('$');
    fields.push_back(rest.substr(0, pos));
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  PhcHash out;
  std::size_t i = 0;
  // There is at least one field, as the loop stores before it stops. A lone '$' gives an empty id,
  // which is refused below.
  const std::string_view id = fields[i++];
  if (id == "argon2id") {
    out.algorithm = Algorithm::Argon2id;
  } else if (id == "argon2i") {
    out.algorithm = Algorithm::Argon2i;
  } else if (id == "argon2d") {
    out.algorithm = Algorithm::Argon2d;
  } else {
    return std::unexpected(fmt::format("unsupported algorithm identifier \"{}\"", id));
  }
  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto v = parse_u32("v", fields[i].substr(2));
    if (!v) return std::unexpected(v.error());
    if (*v != ARGON2_VERSION_13 && *v != ARGON2_VERSION_10) {
      return std::unexpected(fmt::format("unsupported version {}", *v));
    }
    out.version = *v;
    ++i;
  }
  // Unpadded Base64 has no '=', which tells a parameter list from a salt. Parameters that are not
  // listed keep the defaults of PhcHash.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::string_view params = fields[i++];
    bool seen_m = false, seen_t = false, seen_p = false;
    while (!params.empty()) {
      const auto comma = params.find(',');
      const std::string_view pair = params.substr(0, comma);
      params = comma == std::string_view::npos ? std::string_view{} : params.substr(comma + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) return std::unexpected("malformed parameter list");
      const std::string_view name = pair.substr(0, eq);
      const std::string_view value = pair.substr(eq + 1);
      // A repeated name is refused, so a later value cannot replace an earlier one.
      auto take = [&](bool& seen, std::uint32_t& slot) -> std::expected<void, std::string> {
        if (seen) return std::unexpected(fmt::format("duplicate parameter {}", name));
        seen = true;
        auto v = parse_u32(name, value);
        if (!v) return std::unexpected(v.error());
        slot = *v;
        return {};
      };
      std::expected<void, std::string> r;
      if (name == "m") {
        r = take(seen_m, out.memory_kib);
      } else if (name == "t") {
        r = take(seen_t, out.passes);
      } else if (name == "p") {
        r = take(seen_p, out.lanes);
      } else {
        return std::unexpected(fmt::format("unsupported parameter {}", name));
      }
      if (!r) return std::unexpected(r.error());
    }
  }
  if (fields.size() - i != 2) return std::unexpected("expected a salt and a hash");
  auto salt = b64_decode(fields[i]);
  if (!salt) return std::unexpected("salt: " + salt.error());
  auto hash = b64_decode(fields[i + 1]);
  if (!hash) return std::unexpected("hash: " + hash.error());
  if (salt->size() < ARGON2_MIN_SALT_LENGTH || salt->size() > 64) {
    return std::unexpected(fmt::format("salt of {} bytes is outside 8..64", salt->size()));
  }
  if (hash->size() < 10 || hash->size() > 64) {
    return std::unexpected(fmt::format("hash of {} bytes is outside 10..64", hash->size()));
  }
  // Only values above the limits are refused, so 262144 KiB passes. Values too small for Argon2,
  // such as t=0, get through here and make the hashing call fail later, where verify_against
  // answers false.
  if (out.memory_kib > kMaxMemoryKib || out.passes > kMaxPasses || out.lanes > kMaxLanes) {
    return std::unexpected(fmt::format(
        "cost m={},t={},p={} exceeds the allowed maximum m={},t={},p={}", out.memory_kib,
        out.passes, out.lanes, kMaxMemoryKib, kMaxPasses, kMaxLanes));
  }
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

}  // namespace

Result<PhcHash> parse_phc(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed) return std::unexpected(paperloom_core::Error::msg(std::move(parsed.error())));
  return std::move(*parsed);
}

bool verify_against(const PhcHash& stored, std::string_view candidate) {
  // Re-checked here so that no caller can hand an uncapped record to the hasher.
  if (stored.memory_kib > kMaxMemoryKib || stored.passes > kMaxPasses ||
      stored.lanes > kMaxLanes || stored.hash.size() < 10 || stored.hash.size() > 64) {
    return false;
  }
  // The output length is itself an input of Argon2, so the hash has to be recomputed at the stored
  // length; the start of a longer one would not match. It also makes the two buffers compared
  // below equally long.
  std::vector<std::uint8_t> out(stored.hash.size());
  const int rc = argon2_hash(stored.passes, stored.memory_kib, stored.lanes, candidate.data(),
                             candidate.size(), stored.salt.data(), stored.salt.size(), out.data(),
                             out.size(), nullptr, 0, to_argon2(stored.algorithm),
                             static_cast<argon2_version>(stored.version));
  if (rc != ARGON2_OK) return false;
  const bool equal = CRYPTO_memcmp(out.data(), stored.hash.data(), out.size()) == 0;
  OPENSSL_cleanse(out.data(), out.size());
  return equal;
}

}  // namespace paperloom_lib::crypto::passcode
