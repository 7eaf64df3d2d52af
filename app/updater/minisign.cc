// Namespace paperloom_lib::commands::updater, the path its callers name; it lives in app/updater/.
#include "app/updater/minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/text/base64.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::updater {

namespace {

using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::Status;
namespace b64 = paperloom_core::text::base64;

// Reads minisign keys and signatures from their Base64 form and checks Ed25519 signatures with
// libsodium. Both entry points take the same path: decode_text undoes the outer Base64, text_lines
// splits the text, and read_pubkey or read_signature decodes the inner Base64 lines into
// fixed-size arrays. check_release_signature needs no installer and stops at the key id and the
// global signature, while verify_installer also checks the installer's bytes. No parsed key or
// signature is kept between calls.
Result<std::string> decode_text(std::string_view text, std::string_view label) {
  auto bytes = b64::decode_padded(text);
  if (!bytes) return std::unexpected(Error::msg("invalid " + std::string(label) + " base64: " + bytes.error().display()));
  std::string s(bytes->begin(), bytes->end());
  if (!paperloom_core::text::is_valid_utf8(s)) {
    return std::unexpected(Error::msg("invalid " + std::string(label) + " utf8: invalid utf-8 sequence"));
  }
  return s;
}

// The views point into `s`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b". An empty line in the middle is kept, so the readers' line
// positions hold.
std::vector<std::string_view> text_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t a = 0;
  while (a < s.size()) {
    std::size_t b = s.find('\n', a);
    std::string_view l = s.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (b == std::string_view::npos) break;
    a = b + 1;
  }
  return out;
}

// The exact size guards the fixed-offset memcpy calls in the readers, so a line that decodes to
// more or fewer bytes is refused.
Result<std::vector<std::uint8_t>> b64_line(std::string_view line, std::size_t size, std::string_view what) {
  auto bytes = b64::decode_padded(line);
  if (!bytes || bytes->size() != size) return std::unexpected(Error::msg(std::string(what) + " is not " + std::to_string(size) + " bytes of Base64"));
  return std::move(*bytes);
}

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

Result<PublicKey> read_pubkey(std::string_view text) {
  const auto lines = text_lines(text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected(Error::msg("a public key has an untrusted comment line and a key line"));
  }
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  auto raw = b64_line(lines[1], 42, "the key line");
  if (!raw) return std::unexpected(raw.error());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(Error::msg("unsupported key algorithm"));
  PublicKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

// `prehashed` tells which message `sig` covers; `global` covers `sig` followed by
// `trusted_comment`, so the comment must be kept byte for byte.
struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 64> sig{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global{};
};

Result<Signature> read_signature(std::string_view text) {
  const auto lines = text_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(Error::msg("a signature has an untrusted comment, a signature, a trusted comment and a global signature line"));
  }
  auto raw = b64_line(lines[1], 74, "the signature line");
  if (!raw) return std::unexpected(raw.error());
  Signature s;
  // Only the case of the second letter tells the two forms apart.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') s.prehashed = false;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') s.prehashed = true;
  else return std::unexpected(Error::msg("unsupported signature algorithm"));
  std::memcpy(s.id.data(), raw->data() + 2, 8);
  std::memcpy(s.sig.data(), raw->data() + 10, 64);
  // 17 is the length of "trusted comment: " with its space, so "trusted comment: release 2.0.0"
  // leaves "release 2.0.0". The prefix is not part of the signed text.
  s.trusted_comment = std::string(lines[2].substr(17));
  auto global = b64_line(lines[3], 64, "the global signature line");
  if (!global) return std::unexpected(global.error());
  std::memcpy(s.global.data(), global->data(), 64);
  return s;
}

}  // namespace

Status verify_installer(std::string_view bytes, std::string_view signature_b64, std::string_view pubkey_b64) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return std::unexpected(Error::msg("installer signature verification failed: no crypto library"));
  auto pub_text = decode_text(pubkey_b64, "pubkey");
  if (!pub_text) return std::unexpected(pub_text.error());
  auto pub = read_pubkey(*pub_text);
  if (!pub) return std::unexpected(Error::msg("bad updater pubkey: " + pub.error().display()));
  auto sig_text = decode_text(signature_b64, "signature");
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = read_signature(*sig_text);
  if (!sig) return std::unexpected(Error::msg("bad update signature: " + sig.error().display()));
  auto fail = [](std::string why) { return std::unexpected(Error::msg("installer signature verification failed: " + why)); };
  // The id is only a label inside the key and signature texts; comparing it gives a clearer error,
  // and the proof is in the signature checks below.
  if (sig->id != pub->id) return fail("the signature was made with another key");
  std::string message;
  if (sig->prehashed) {
    // crypto_generichash is BLAKE2b, and its largest output, 64 bytes, is the length minisign
    // signs; another length would make every prehashed signature fail.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
    message.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  } else {
    message.assign(bytes);
  }
  if (crypto_sign_verify_detached(sig->sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), pub->key.data()) != 0) {
    return fail("the signature does not match the installer");
  }
  // The global message is the 64 raw signature bytes, then the comment without its prefix; a
  // changed comment fails here even when the installer matches.
  std::string global_message(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
  global_message += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global.data(), reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), pub->key.data()) != 0) {
    return fail("the trusted comment's signature does not match");
  }
  return {};
}

// A pass says nothing of the installer's bytes, so verify_installer must still run on them once
// they are fetched.
Status check_release_signature(std::string_view signature_b64, std::string_view pubkey_b64) {
  if (sodium_init() < 0) return std::unexpected(Error::msg("its signature cannot be checked without the crypto library"));
  auto pub_text = decode_text(pubkey_b64, "pubkey");
  // A decoding error is passed on as a failed PublicKey, so one test covers both steps.
  auto pub = pub_text ? read_pubkey(*pub_text) : Result<PublicKey>(std::unexpected(pub_text.error()));
  if (!pub) return std::unexpected(Error::msg("this program's update key is missing or damaged, so no release can be trusted"));
  auto sig_text = decode_text(signature_b64, "signature");
  auto sig = sig_text ? read_signature(*sig_text) : Result<Signature>(std::unexpected(sig_text.error()));
  if (!sig) return std::unexpected(Error::msg("its signature is damaged or is not a minisign signature"));
  if (sig->id != pub->id) return std::unexpected(Error::msg("it is signed with a key this program does not trust"));
  std::string global_message(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
  global_message += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global.data(), reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), pub->key.data()) != 0) {
    return std::unexpected(Error::msg("its signature was not made with the key this program trusts"));
  }
  return {};
}

}  // namespace paperloom_lib::commands::updater
