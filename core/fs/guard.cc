#include "core/fs/guard.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>


namespace paperloom_core::files {

namespace stdfs = std::filesystem;
namespace {

// Relative to the home folder, in the order they are checked.
constexpr std::array<std::string_view, 11> kProtected = {
    ".ssh",   ".aws",    ".gnupg",           ".docker",        ".kube",
    ".netrc", ".pgpass", ".git-credentials", ".config/gcloud", ".mozilla/firefox",
    ".config/google-chrome"};

bool starts_with_components(const stdfs::path& path, const stdfs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || p->native() != q->native()) return false;
  }
  return true;
}

}  // namespace

std::optional<stdfs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return stdfs::path(home);
  }
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
    return stdfs::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<stdfs::path> resolve_for_guard(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path ancestor = path;
  std::vector<stdfs::path> below;  // dropped components, innermost last dropped first
  while (true) {
    if (!ancestor.empty()) {
      stdfs::path canon = stdfs::canonical(ancestor, ec);
      if (!ec) {
        for (auto it = below.rbegin(); it != below.rend(); ++it) canon /= *it;
        // The components below the existing ancestor are not links (they do not
        // exist), so resolving "." and ".." among them lexically is exact.
        return below.empty() ? canon : canon.lexically_normal();
      }
    }
    if (!ancestor.has_relative_path()) return std::nullopt;
    const stdfs::path name = ancestor.filename();
    if (name.empty()) {
      // A trailing separator names the same entry as the path without it.
      ancestor = ancestor.parent_path();
      continue;
    }
    below.push_back(name);
    ancestor = ancestor.parent_path();
    if (ancestor.empty()) {
      // A relative path whose first component does not exist: resolve against
      // the working folder like the operating system would.
      ancestor = stdfs::current_path(ec);
      if (ec) return std::nullopt;
    }
  }
}

Status guard_path(const stdfs::path& path, const std::optional<stdfs::path>& home) {
  const auto resolved = resolve_for_guard(path);
  if (!resolved || !home) return {};
  for (std::string_view rel : kProtected) {
    const stdfs::path joined = *home / stdfs::path(rel);
    // Resolved like the path itself, so a protected folder that is a link, or a
    // home folder reached through one, is compared by where it really is.
    const stdfs::path location = resolve_for_guard(joined).value_or(joined);
    if (starts_with_components(*resolved, location)) {
      return std::unexpected(Error::msg(std::string(kProtectedText)));
    }
  }
  return {};
}

Status guard_path(const stdfs::path& path) {
  return guard_path(path, home_dir());
}

}  // namespace paperloom_core::files
