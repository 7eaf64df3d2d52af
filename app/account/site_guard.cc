/*
 * Decides from an address alone whether a bearer token may be sent to it, accepting https with a
 * host, or http to loopback, and refusing whatever doesn't parse.
 */
#include "app/account/site_guard.h"

#include <string>

#include "app/shell/url.h"

namespace paperloom_lib::account::site_guard {

bool may_carry_token(std::string_view url) {
  auto parts = shell::parse_url(url);
  if (!parts || !parts->host || parts->host->empty()) return false;
  std::string scheme = parts->scheme;
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = *parts->host;
  for (auto& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts_seen = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string::npos) j = host.size();
    const std::string part = host.substr(i, j - i);
    // The length and digit checks come first, so stoi can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255) {
      return false;
    }
    ++parts_seen;
    i = j + 1;
  }
  return parts_seen == 4;
}

}  // namespace paperloom_lib::account::site_guard
