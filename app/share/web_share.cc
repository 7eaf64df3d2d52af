// Namespace paperloom_lib::commands::web_share, the path its callers name; it lives in app/share/.
// Web shares: keys from a password, sealing and uploading one file, and the
// sizes of the files to be shared. Nothing is kept between calls; the
// password and the keys appear in no message and no log.
#include "app/share/web_share.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/chunked_upload/chunked_upload.h"
#include "app/share/org_share.h"
#include "app/crypto/random.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/runtime.h"
#include "core/text/base64.h"

namespace paperloom_lib::commands::web_share {

namespace b64 = paperloom_core::text::base64;
using paperloom_core::Error;
using paperloom_core::Result;

// The password and the salt go in with explicit lengths, so a zero byte inside either one counts
// like any other. The result depends on the arguments alone, which lets a recipient repeat it.
ByteVec pbkdf2_sha256(std::string_view password, const ByteVec& salt, std::uint32_t iterations, std::size_t length) {
  ByteVec out(length);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                    static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length), out.data()) != 1) {
    std::abort();  // as above: no usable SHA-256 in this OpenSSL
  }
  return out;
}

// Extract and expand both run inside the one EVP_KDF_derive call. The parameter list holds
// pointers, not copies, so digest, ikm, salt and info must stay alive until that call returns. The
// const_casts only satisfy the OSSL_PARAM constructors; the derivation reads these buffers and
// does not write them.
ByteVec hkdf_sha256(const ByteVec& ikm, const ByteVec& salt, std::string_view info, std::size_t length) {
  ByteVec out(length);
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  // The length of 0 given with it makes OpenSSL measure this string itself, so it must end in a
  // zero byte.
  char digest[] = "SHA256";
  // An empty salt or info is left out: HKDF then takes its defaults (a salt of
  // zeros), which OpenSSL does not do for an empty parameter.
  std::vector<OSSL_PARAM> params{
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size())};
  if (!salt.empty()) {
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()));
  }
  if (!info.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()));
  }
  // OpenSSL walks the array until it meets this marker, so it has to come last, after the optional
  // salt and info.
  params.push_back(OSSL_PARAM_construct_end());
  // Only an OpenSSL without SHA-256 or HKDF fails here; nothing sound can follow.
  if (!kdf || !ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) std::abort();
  return out;
}

// The slow PBKDF2 step runs once; two cheap HKDF calls then draw both keys from its 32-byte
// master. Only the label differs between them, and it keeps one key from revealing the other.
// derive_keys cuts the result at byte 32, so the order and lengths here must match that cut.
ByteVec derive(std::string_view password, const ByteVec& salt, std::uint32_t iterations) {
  const ByteVec master = pbkdf2_sha256(password, salt, iterations, 32);
  ByteVec out = hkdf_sha256(master, salt, kEncryptionInfo, 32);
  const ByteVec access = hkdf_sha256(master, salt, kAccessInfo, 32);
  out.insert(out.end(), access.begin(), access.end());
  return out;
}

namespace {
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
}

// The file id is authenticated but not stored in the output, so open_sealed must be given the same
// id again. Sealing the 5 bytes of "hello" gives 12 + 5 + 16 = 33 bytes; an empty plaintext gives
// 28.
Result<ByteVec> seal(const ByteVec& key, std::string_view file_id, std::string_view plaintext) {
  if (key.size() != 32) return std::unexpected(Error::msg("invalid key"));
  // Drawn anew for each call: under one key, a repeated GCM nonce would expose relations between
  // plaintexts and undo the authentication.
  auto nonce = crypto::try_random_bytes(12);
  if (!nonce) return std::unexpected(Error::msg("no system randomness"));
  const std::string aad = std::string(kFileAadPrefix) + std::string(file_id);
  ByteVec out;
  // The 28 covers nonce and tag, so appending the tag at the end does not reallocate.
  out.reserve(plaintext.size() + 28);
  out.insert(out.end(), nonce->begin(), nonce->end());
  out.resize(12 + plaintext.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // No nonce length is set because 12 bytes is GCM's default. A null output pointer marks the
  // input as additional data, which has to go in before any plaintext.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce->data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  // In steps below 2 GiB, since the cipher counts in int.
  std::size_t done = 0;
  while (ok && done < plaintext.size()) {
    const std::size_t step = std::min<std::size_t>(plaintext.size() - done, 1u << 30);
    ok = EVP_EncryptUpdate(ctx.get(), out.data() + 12 + done, &len,
                           reinterpret_cast<const unsigned char*>(plaintext.data()) + done, static_cast<int>(step)) == 1;
    // GCM writes as many bytes as it takes in, so the input position serves as the output position
    // too.
    done += step;
  }
  unsigned char tag[16];
  // The tag exists only once the final step has run, hence this order.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + done, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  if (!ok) return std::unexpected(Error::msg("encryption failed"));
  out.insert(out.end(), tag, tag + 16);
  return out;
}

// Short input, a wrong key, another file id and altered bytes all give the same error, so a caller
// cannot tell them apart.
Result<std::string> open_sealed(const ByteVec& key, std::string_view file_id, const ByteVec& sealed) {
  if (key.size() != 32 || sealed.size() < 28) return std::unexpected(Error::msg("does not open"));
  const std::string aad = std::string(kFileAadPrefix) + std::string(file_id);
  // The size check above keeps this unsigned subtraction from wrapping; exactly 28 bytes means an
  // empty plaintext.
  const std::size_t n = sealed.size() - 28;
  std::string out(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  std::size_t done = 0;
  while (ok && done < n) {
    const std::size_t step = std::min<std::size_t>(n - done, 1u << 30);
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + done, &len,
                           sealed.data() + 12 + done, static_cast<int>(step)) == 1;
    done += step;
  }
  // The expected tag must be set before the final step, which compares it. Until that succeeds,
  // out holds unauthenticated bytes, so it is returned only afterwards.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + 12 + n)) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + done, &len) == 1;
  if (!ok) return std::unexpected(Error::msg("does not open"));
  return out;
}

namespace {

std::string url_b64(const ByteVec& bytes) {
  return b64::encode(bytes, b64::Alphabet::UrlSafe, b64::Padding::Without);
}

// Blank input returns early, since the length below needs both ends to exist. For "  tok \n" the
// ends are 2 and 4, giving 4 - 2 + 1 = 3 characters.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

std::string system_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }






}  // namespace

Result<WebShareKeys> derive_keys(const DeriveArgs& a) {
  if (a.password.empty()) return std::unexpected(Error::invalid("A password is required."));
  if (a.iterations < kMinIterations || a.iterations > kMaxIterations) {
    return std::unexpected(Error::invalid("iterations must be between " + std::to_string(kMinIterations) + " and " +
                                          std::to_string(kMaxIterations)));
  }
  auto salt = crypto::try_random_bytes(16);
  if (!salt) return std::unexpected(Error::msg("no system randomness"));
  // The lambda borrows a and salt by reference, so both must outlive the blocking work.
  auto keys = paperloom_core::runtime::run_blocking([&] { return derive(a.password, *salt, a.iterations); });
  if (!keys) return std::unexpected(Error::msg("background task failed"));
  WebShareKeys out;
  out.salt = url_b64(*salt);
  out.iterations = a.iterations;
  // The first 32 bytes are the encryption key, as derive lays them out. Unpadded Base64url turns
  // each 32-byte key into 43 characters and the 16-byte salt into 22.
  out.enc_key = url_b64(ByteVec(keys->begin(), keys->begin() + 32));
  out.access_key = url_b64(ByteVec(keys->begin() + 32, keys->end()));
  return out;
}

namespace {

Result<std::string> read_whole(const std::string& path) {
  // Opened once inside the allowed places (a pipe or a device refused at once)
  // and read from that descriptor.
  auto bytes = paperloom_core::files::read_front_file(path);
  // Only I/O errors are reworded to carry the path and system text; a refusal of another kind
  // passes through unchanged.
  if (!bytes && bytes.error().kind() == paperloom_core::error::Kind::Io)
    return std::unexpected(Error::msg(path + ": " + system_text(bytes.error().io_code().value())));
  return bytes;
}

}  // namespace

// Arguments are checked and the content sealed before a client is even requested, so a failure up
// to there sends nothing. The key's length is checked by seal, after the source has been read.
Result<chunked_upload::UploadReply> upload_file(const WebShareUploadArgs& a) {
  auto key = b64::decode_unpadded(trim(a.enc_key), b64::Alphabet::UrlSafe);
  if (!key) return std::unexpected(Error::invalid("invalid encryption key"));
  // Presence counts, not content: an empty text is a valid source for an empty file.
  const int given = int(a.source.path.has_value()) + int(a.source.text.has_value()) + int(a.source.base64.has_value());
  if (given != 1) return std::unexpected(Error::invalid(a.file_id + ": exactly one source is required"));
  std::string plain;
  if (a.source.path) {
    auto r = read_whole(*a.source.path);
    if (!r) return std::unexpected(r.error());
    plain = std::move(*r);
  } else if (a.source.text) {
    plain = *a.source.text;
  } else {
    auto r = b64::decode_padded(*a.source.base64);
    if (!r) return std::unexpected(Error::invalid("invalid base64 for " + a.file_id + ": " + r.error().display()));
    plain.assign(r->begin(), r->end());
  }
  auto sealed = seal(*key, a.file_id, plain);
  if (!sealed) return std::unexpected(sealed.error());
  // clear() alone keeps the capacity; shrinking asks for the memory back, so a large plaintext
  // need not sit beside the sealed copies during the upload.
  plain.clear();
  plain.shrink_to_fit();
  auto client = org_share::transfer_client();
  if (!client) return std::unexpected(client.error());
  const std::string payload(sealed->begin(), sealed->end());
  sealed->clear();
  sealed->shrink_to_fit();
  return chunked_upload::upload_bytes(**client, a.url, trim(a.token), payload);
}

// Sizes come back in the order of the paths. The first refused or unreadable path fails the whole
// call, and no partial list is returned.
Result<std::vector<std::uint64_t>> file_sizes(const SizesArgs& a) {
  std::vector<std::uint64_t> out;
  for (const auto& p : a.paths) {
    // A size tells about a file: the same guard as reading it.
    if (auto g = paperloom_core::files::guard_front_read(p); !g) return std::unexpected(g.error());
    std::error_code ec;
    // With ec given, a missing file is reported there instead of thrown, and n is then
    // meaningless, so ec is checked before n is used.
    const auto n = std::filesystem::file_size(p, ec);
    if (ec) return std::unexpected(Error::msg(p + ": " + system_text(ec.value())));
    out.push_back(n);
  }
  return out;
}

}  // namespace paperloom_lib::commands::web_share
