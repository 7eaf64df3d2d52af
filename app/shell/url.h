// The parts of an address that window rules look at. Scheme and, for hierarchical
// addresses, the host are lower-cased, as a URL parser gives them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace paperloom_lib::shell {

struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;  // none for addresses without an authority
  std::optional<int> port;
};

std::optional<UrlParts> parse_url(std::string_view url);

}  // namespace paperloom_lib::shell
