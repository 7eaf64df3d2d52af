#include "app/git_cli/sources.h"

#include <sys/stat.h>

#include <array>

#include "core/fs/scope.h"
#include "core/text/unicode.h"

namespace paperloom_lib::git_cli {
namespace {

namespace fs = std::filesystem;
namespace unicode = paperloom_core::text::unicode;

// Transports that reach another machine; "file" and the remote helpers
// ("ext::", "fd::", "<helper>::") are not among them.
constexpr std::array<std::string_view, 6> kNetworkSchemes = {"https", "http", "ssh", "git", "git+ssh", "ssh+git"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// git decodes %XX in the path of a URL before it opens it.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int hi = s[i] == '%' && i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(s[i + 2]) : -1;
    if (lo < 0) {
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool exists_here(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

fs::path against(const fs::path& p, const fs::path& base) { return p.is_absolute() ? p : base / p; }

}  // namespace

std::optional<fs::path> local_source(std::string_view address, const fs::path& base) {
  const std::string_view a = unicode::trim(address);
  if (const auto sep = a.find("://"); sep != std::string_view::npos) {
    const std::string scheme = unicode::ascii_lower(a.substr(0, sep));
    if (scheme != "file") return std::nullopt;
    std::string_view rest = a.substr(sep + 3);
    // "file://host/path": git opens the path after the host part.
    if (!rest.starts_with('/')) {
      const auto slash = rest.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    return fs::path(percent_decoded(rest));
  }
  // git takes "host:path" as an SSH address when no "/" comes before the
  // first ":", unless a folder of that name is there (clone looks first).
  const auto colon = a.find(':');
  const auto slash = a.find('/');
  const bool scp_like = colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || slash > colon);
  const fs::path as_path = against(fs::path(std::string(a)), base);
  if (scp_like && !exists_here(as_path)) return std::nullopt;
  return as_path;
}

std::optional<std::string> source_refusal(std::string_view address, const fs::path& base) {
  const std::string_view a = unicode::trim(address);
  const std::string lower = unicode::ascii_lower(a);
  if (const auto sep = a.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = std::string_view(lower).substr(0, sep);
    bool network = false;
    for (auto s : kNetworkSchemes) network = network || s == scheme;
    if (!network && scheme != "file") {
      return "the address " + std::string(a) + " uses a transport git does not fetch from here: give an https:// or ssh:// address";
    }
  } else if (lower.find("::") != std::string::npos) {
    return "the address " + std::string(a) + " names a git helper program: give an https:// or ssh:// address";
  }
  const auto local = local_source(a, base);
  if (!local) return std::nullopt;
  if (auto g = paperloom_core::files::guard_local_repository(*local); !g) return g.error().display();
  return std::nullopt;
}

}  // namespace paperloom_lib::git_cli
