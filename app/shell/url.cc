/*
 * Splits an address into lower-cased scheme, host and port in one pass from left to right, and
 * gives up with no result at the first malformed part. Path, query and fragment are dropped, and
 * percent escapes stay as written.
 */
#include "app/shell/url.h"

#include <cctype>

namespace paperloom_lib::shell {

namespace {
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  // Leading and trailing C0 controls and blanks are not part of an address.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  UrlParts out;
  out.scheme = ascii_lower(scheme);
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return out;
  rest.remove_prefix(2);
  // A backslash ends the authority as a slash does: in a\@b the host is a, not b.
  const auto end = rest.find_first_of("/?#\\");
  auto authority = rest.substr(0, end);
  // The last @ counts, so user@x@host leaves host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, and the colons inside them are not taken for a port
    // separator.
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  // A colon with nothing after it leaves the port unset and is not an error.
  if (!port.empty()) {
    int value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
      // Tested after each digit, so value never exceeds 655359 and a long row of digits cannot
      // overflow the int.
      if (value > 65535) return std::nullopt;
    }
    out.port = value;
  }
  out.host = ascii_lower(host);
  return out;
}

}  // namespace paperloom_lib::shell
