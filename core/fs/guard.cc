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
constexpr std::array<std::string_view, 14> kProtected = {
    ".ssh",   ".aws",    ".gnupg",           ".docker",        ".kube",
    ".netrc", ".pgpass", ".git-credentials", ".config/gcloud", ".mozilla/firefox",
    ".config/google-chrome", ".config/git/credentials", ".local/share/keyrings", ".password-store"};

// Never written: what is in them runs at the next log-in.
constexpr std::array<std::string_view, 17> kStartUp = {
    ".bashrc",   ".bash_profile", ".bash_login", ".bash_logout", ".profile",      ".zshrc",
    ".zshenv",   ".zprofile",     ".zlogin",     ".zlogout",     ".xprofile",     ".xsessionrc",
    ".xinitrc",  ".pam_environment", ".config/autostart", ".config/fish", ".config/environment.d"};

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

namespace {

template <std::size_t N>
bool under_any(const stdfs::path& resolved, const stdfs::path& home, const std::array<std::string_view, N>& list) {
  for (std::string_view rel : list) {
    const stdfs::path joined = home / stdfs::path(rel);
    // Resolved like the path itself, so a protected folder that is a link, or a
    // home folder reached through one, is compared by where it really is.
    const stdfs::path location = resolve_for_guard(joined).value_or(joined);
    if (starts_with_components(resolved, location)) return true;
  }
  return false;
}

Status refused() { return std::unexpected(Error::msg(std::string(kProtectedText))); }

// Where the path leads; a path that resolves nowhere is judged as written, so
// that "/proc/1/../self/environ" and a relative spelling meet the same checks.
stdfs::path judged_path(const stdfs::path& path) {
  if (auto resolved = resolve_for_guard(path)) return *resolved;
  std::error_code ec;
  const stdfs::path abs = stdfs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal();
}

}  // namespace

std::string nul_refusal(std::string_view path) {
  std::string shown;
  for (char c : path) {
    if (c == '\0') shown += "\\0";
    else shown.push_back(c);
  }
  return "invalid path: " + shown + " holds a NUL character";
}

Status guard_path(const stdfs::path& path, const std::optional<stdfs::path>& home) {
  // The system would read the name only up to the NUL: another file than the one named.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(Error::msg(nul_refusal(path.native())));
  const stdfs::path judged = judged_path(path);
  // The kernel's process files hold environments, memory and open files of
  // this and other programs, links to anywhere among them.
  if (starts_with_components(judged, "/proc")) return refused();
  if (home && under_any(judged, *home, kProtected)) return refused();
  return {};
}

Status guard_path(const stdfs::path& path) {
  return guard_path(path, home_dir());
}

Status guard_write(const stdfs::path& path, const std::optional<stdfs::path>& home) {
  if (auto g = guard_path(path, home); !g) return g;
  const stdfs::path judged = judged_path(path);
  if (home && under_any(judged, *home, kStartUp)) return refused();
  return {};
}

Status guard_write(const stdfs::path& path) { return guard_write(path, home_dir()); }

}  // namespace paperloom_core::files
