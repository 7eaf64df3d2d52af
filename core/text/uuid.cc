/*
 * Wraps libuuid; both generators fill a raw value and share one formatter.
 */
#include "core/text/uuid.h"

#include <uuid/uuid.h>

namespace paperloom_core::text {

namespace {
std::string unparse(const uuid_t raw) {
  // 36 characters plus the terminating null, which the returned string leaves out.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}
}  // namespace

std::string new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  return unparse(raw);
}

std::string uuid_v5_url(std::string_view name) {
  uuid_t ns;
  uuid_parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8", ns);
  uuid_t raw;
  // Hashes the name's bytes as given.
  uuid_generate_sha1(raw, ns, name.data(), name.size());
  return unparse(raw);
}

}  // namespace paperloom_core::text
