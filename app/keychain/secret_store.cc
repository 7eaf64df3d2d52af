// Namespace paperloom_lib::commands::secret_store, the path its callers name; it lives in app/keychain/.
#include "app/keychain/secret_store.h"

#include "app/keychain/secret_service.h"

namespace paperloom_lib::commands::secret_store {

using paperloom_core::Error;

namespace {

// Tests a decoded code point, not a byte. U+200B (zero width space) lacks the White_Space
// property, so a key ending in one keeps it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the scalar starting at `i` (valid UTF-8 assumed; bad bytes stand alone).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  // A sequence cut off by the end of the text falls back to one byte, so the loop below never
  // reads past `s`.
  if (i + len > s.size()) len = 1;
  if (len == 1) return c;
  // The shift leaves just the lead byte's payload bits. For U+3000 (E3 80 80), `len` is 3 and the
  // mask 0x0F, which gives 3; two rounds of six bits then make 0x3000.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

keychain::Entry entry_for(std::string_view key) {
  return keychain::Entry{std::string(kService), std::string(key)};
}

}  // namespace

// Trims the front first; a key of nothing but white space leaves `begin` at the end, so the second
// loop does not run and the result is empty.
std::string trim_key(std::string_view key) {
  std::size_t begin = 0;
  while (begin < key.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(key, begin, len))) break;
    begin += len;
  }
  std::size_t end = key.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(key[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    const char32_t cp = decode_at(key, start, len);
    // The scalar found by stepping back must end exactly at `end`, or trimming stops. For "a" and
    // U+00A0 (61 C2 A0), `start` goes from 2 to 1, two bytes decode to 0xA0, and `end` becomes 1.
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return std::string(key.substr(begin, end - begin));
}

namespace store {

Result<std::optional<std::string>> lookup(std::string_view key) {
  const std::string trimmed = trim_key(key);
  // A blank key answers "nothing stored" without a keychain call, so it cannot block or fail.
  if (trimmed.empty()) return std::optional<std::string>{};
  auto r = keychain::read(entry_for(trimmed));
  if (!r) {
    // Refused and TimedOut share the "read failed" prefix; the message after it tells them apart.
    const bool unavailable = r.error().kind == keychain::ReadError::Kind::Unavailable;
    return std::unexpected(Error::msg((unavailable ? "keychain unavailable: " : "keychain read failed: ") +
                           r.error().message));
  }
  return std::move(*r);
}

std::optional<std::string> get(std::string_view key) {
  auto r = lookup(key);
  // The error text is dropped here; `lookup` keeps it.
  return r ? std::move(*r) : std::nullopt;
}

Status set(std::string_view key, std::string_view value) {
  const std::string trimmed = trim_key(key);
  // Unlike `lookup` and `remove`, a blank key is an error here, since success would claim a value
  // was stored.
  if (trimmed.empty()) return std::unexpected(Error::msg("secret key must not be empty"));
  // Only the key is trimmed; the value goes on unchanged, outer white space included.
  auto r = keychain::write(entry_for(trimmed), value);
  if (!r) {
    const bool unavailable = r.error().kind == keychain::WriteError::Kind::Unavailable;
    return std::unexpected(Error::msg((unavailable ? "keychain unavailable: " : "keychain write failed: ") +
                           r.error().message));
  }
  return {};
}

Status remove(std::string_view key) {
  const std::string trimmed = trim_key(key);
  if (trimmed.empty()) return {};
  auto r = keychain::remove(entry_for(trimmed));
  if (!r) {
    const bool unavailable = r.error().kind == keychain::WriteError::Kind::Unavailable;
    return std::unexpected(Error::msg((unavailable ? "keychain unavailable: " : "keychain delete failed: ") +
                           r.error().message));
  }
  return {};
}

}  // namespace store

std::optional<std::string> secret_store_get(std::string_view key) { return store::get(key); }

Status secret_store_set(std::string_view key, std::string_view value) {
  return store::set(key, value);
}

Status secret_store_delete(std::string_view key) {
  return store::remove(key);
}

}  // namespace paperloom_lib::commands::secret_store
