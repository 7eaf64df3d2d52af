// Namespace paperloom_lib::commands::web_share, the path its callers name; it lives in app/share/.
// Web shares: keys derived from the share's password (or link key) and files
// sealed with AES-256-GCM on this machine, so only sealed bytes leave it.
// Format version 1; a recipient's page repeats the same derivation, labels,
// layout and additional data to open the files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/chunked_upload/chunked_upload.h"
#include "core/error.h"

namespace paperloom_lib::commands::web_share {

using ByteVec = std::vector<std::uint8_t>;

inline constexpr std::string_view kEncryptionInfo = "orvanta-web-share/v1/encryption";
inline constexpr std::string_view kAccessInfo = "orvanta-web-share/v1/access";
inline constexpr std::string_view kFileAadPrefix = "orvanta-web-share/v1/file/";
inline constexpr std::uint32_t kMinIterations = 100000;
inline constexpr std::uint32_t kMaxIterations = 5000000;

// The two primitives, exposed for their published test vectors.
ByteVec pbkdf2_sha256(std::string_view password, const ByteVec& salt, std::uint32_t iterations, std::size_t length);
ByteVec hkdf_sha256(const ByteVec& ikm, const ByteVec& salt, std::string_view info, std::size_t length);

// 64 bytes: the encryption key, then the access key.
ByteVec derive(std::string_view password, const ByteVec& salt, std::uint32_t iterations);

// nonce (12) | ciphertext (n) | tag (16). Errors: "invalid key", "no system
// randomness", "encryption failed".
paperloom_core::Result<ByteVec> seal(const ByteVec& key, std::string_view file_id, std::string_view plaintext);
// The inverse, for the tests and the benchmark's check: nothing when it does not open.
paperloom_core::Result<std::string> open_sealed(const ByteVec& key, std::string_view file_id, const ByteVec& sealed);

// ---- the steps the web_share_* commands run ----

struct DeriveArgs {
  std::string password;
  std::uint32_t iterations = 0;
};
struct WebShareKeys {
  std::string salt;
  std::uint32_t iterations = 0;
  std::string enc_key;
  std::string access_key;
};
struct WebShareSource {
  std::optional<std::string> path;
  std::optional<std::string> text;
  std::optional<std::string> base64;
};
struct WebShareUploadArgs {
  std::string url;
  std::string token;
  std::string enc_key;
  std::string file_id;
  WebShareSource source;
};
struct SizesArgs {
  std::vector<std::string> paths;
};

// A fresh salt and the two keys of `password` (on the blocking pool), Base64url.
paperloom_core::Result<WebShareKeys> derive_keys(const DeriveArgs& a);
// Seals one file (read from a path, or given as text or Base64) and uploads the sealed bytes.
paperloom_core::Result<chunked_upload::UploadReply> upload_file(const WebShareUploadArgs& a);
paperloom_core::Result<std::vector<std::uint64_t>> file_sizes(const SizesArgs& a);

}  // namespace paperloom_lib::commands::web_share
