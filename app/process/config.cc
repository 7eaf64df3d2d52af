/*
 * Turns constants into one AppConfig and offers the strict version parser it needs. build_context
 * parses its own version and development address while filling the fields, so a malformed constant
 * throws there. The label given to the window template and the one main_window compares with must
 * stay equal, or the lookup gives null.
 */
#include "app/process/config.h"
#include "app/process/version.h"

#include <cctype>
#include <stdexcept>

#include "app/shell/url.h"

namespace paperloom_lib {

namespace {
constexpr const char* kUpdateHost = "https://updates.paperloom.app";
constexpr const char* kUpdatePath = "/updates/app/{{target}}-{{arch}}/latest.json";
// Public half of the release signing key (minisign), Base64 of the key file.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjM0N0Q3MEY2ODBEMDU2MApSV1JnQlExb0Q5ZEhJd3dqcmJITCsxTjhtSEorNkFYRlN1R2xsSjZHRXd2Rk5jclFia1ZxTkxqQQo=";
}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  unsigned* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t i = 0;
  for (int p = 0; p < 3; ++p) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    // A lone 0 is a number, a 0 before another digit is not: "1.0.3" passes, "1.03.1" does not.
    if (text[i] == '0' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      return std::nullopt;  // no leading zeros
    }
    unsigned long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      // Tested after each digit, so the value is at most 4294967295 before the next
      // multiplication, and 4294967296 is refused before the cast below could wrap it.
      if (value > 0xFFFFFFFFul) return std::nullopt;
      ++i;
    }
    *parts[p] = static_cast<unsigned>(value);
    if (p < 2) {
      // "1.1" ends here: after the second number the text is used up and no dot follows.
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Anything after the third number refuses the whole text: "1.1.117-beta" stops at 7 of 12
  // characters.
  if (i != text.size()) return std::nullopt;
  return v;
}

// The pointer leads into windows, so it holds only while that vector is neither changed nor
// destroyed.
const shell::WindowConfig* AppConfig::main_window() const {
  for (const auto& w : windows) {
    if (w.label == "main") return &w;
  }
  return nullptr;
}

AppConfig build_context() {
  AppConfig c;
  c.product_name = "Orvanta";
  c.version = std::string(kAppVersion);
  auto v = parse_semver(c.version);
  if (!v) throw std::runtime_error("version is not a semantic version: " + c.version);
  c.semver = *v;
  c.identifier = "com.paperloom";
  c.package_name = "paperloom";
  c.dev_url = "http://localhost:5173/";
  if (!shell::parse_url(c.dev_url)) throw std::runtime_error("development address does not parse: " + c.dev_url);
  c.frontend_dist = "../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.default_icon_png = default_window_icon_png();
  c.deep_link_schemes = {"paperloom"};
  c.updater_endpoints = {std::string(kUpdateHost) + kUpdatePath};
  // Compiled in, never read from a file: the key decides what code runs.
  c.updater_pubkey = updater_build_pubkey().empty() ? std::string(kUpdaterPubkey) : std::string(updater_build_pubkey());
  c.asset_scheme = "paperloom-app";

  shell::WindowConfig main;
  main.label = "main";
  main.create = false;  // setup builds it from a copy
  main.url = "index.html";
  main.title = "Orvanta";
  main.width = 1400;
  main.height = 900;
  main.min_width = 900;
  main.min_height = 600;
  main.background_color = shell::Rgba{0x24, 0x24, 0x24, 0xFF};
  main.drag_drop_enabled = false;
  c.windows.push_back(main);
  return c;
}

std::string update_server_default_url() { return std::string(kUpdateHost) + "/updates/app/linux-x86_64/latest.json"; }

}  // namespace paperloom_lib
