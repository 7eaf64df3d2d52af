// The configuration compiled into the program: identity, the template of the main
// windows, the development address, the deep-link scheme and the updater's
// settings. Built once at start-up and read-only afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/host.h"

namespace paperloom_lib {

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  auto operator<=>(const SemVer&) const = default;
};

// Parses "MAJOR.MINOR.PATCH" (no pre-release or build parts).
std::optional<SemVer> parse_semver(std::string_view text);

struct AppConfig {
  std::string product_name;
  std::string version;
  SemVer semver;
  std::string identifier;
  std::string package_name;
  std::vector<shell::WindowConfig> windows;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  // The default window icon: the PNG of the first packaging icon (32 x 32 RGBA),
  // decoded by the shell when it starts.
  std::string_view default_icon_png;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
  // The scheme under which the shell serves the embedded front end.
  std::string asset_scheme;

  // The entry labelled exactly "main", if any.
  const shell::WindowConfig* main_window() const;
};

// Builds the configuration from its constants; throws only when one of them is
// malformed (it cannot be with the values of this build).
AppConfig build_context();

// The updater key of a development build (the build option
// PAPERLOOM_UPDATER_DEV_PUBKEY); empty in a release build, which trusts only
// the release key.
std::string_view updater_build_pubkey();

// The bytes of app/icons/32x32.png, compiled in.
std::string_view default_window_icon_png();

// The default update endpoint, expanded for this platform.
std::string update_server_default_url();

}  // namespace paperloom_lib
