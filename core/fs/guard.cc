#include "core/fs/guard.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/fs/places.h"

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

namespace {

// Where an existing path leads, asked of the kernel in one walk: the path
// opened without opening anything (O_PATH), then read back from the
// descriptor. Nothing when that cannot tell (the path or a part of it does
// not exist, a link of the kernel's own is on the way, no process files):
// then the walk below, one component at a time, tells.
std::optional<stdfs::path> resolve_existing(const stdfs::path& path) {
  if (path.empty() || path.native().find('\0') != std::string::npos) return std::nullopt;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  ::close(static_cast<int>(fd));
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return std::nullopt;
  std::string real(buf, static_cast<std::size_t>(n));
  // Removed meanwhile: its name no longer tells where it was.
  if (real.ends_with(" (deleted)")) return std::nullopt;
  return stdfs::path(std::move(real));
}

}  // namespace

std::optional<stdfs::path> resolve_for_guard(const stdfs::path& path) {
  if (auto real = resolve_existing(path)) return real;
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

// The protected and start-up places of one home, links resolved, as text.
struct HomePlaces {
  std::vector<std::string> protected_places;  // in the order of kProtected
  std::vector<std::string> start_up;
};

// Each place resolved like the paths judged against it, so a protected folder
// that is a link, or a home folder reached through one, is compared by where
// it really is; kept until something on the way to one of them changes.
std::shared_ptr<const HomePlaces> home_places(const stdfs::path& home) {
  static auto* kept = new WatchedPlaces<HomePlaces>;
  return kept->get(home.native(), [&](PlaceResolver& r) {
    HomePlaces h;
    for (std::string_view rel : kProtected) h.protected_places.push_back(normal_text(r.resolve(home / stdfs::path(rel))));
    for (std::string_view rel : kStartUp) h.start_up.push_back(normal_text(r.resolve(home / stdfs::path(rel))));
    return h;
  });
}

bool under_any(const stdfs::path& resolved, const std::vector<std::string>& places) {
  for (const auto& location : places) {
    if (within_resolved(resolved.native(), location)) return true;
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

Status guard_resolved_name(const stdfs::path& resolved, const std::optional<stdfs::path>& home) {
  // The kernel's process files hold environments, memory and open files of
  // this and other programs, links to anywhere among them.
  static const stdfs::path* const proc = new stdfs::path("/proc");
  if (starts_with_components(resolved, *proc)) return refused();
  if (home && under_any(resolved, home_places(*home)->protected_places)) return refused();
  return {};
}

Status guard_resolved_write_name(const stdfs::path& resolved, const std::optional<stdfs::path>& home) {
  if (auto g = guard_resolved_name(resolved, home); !g) return g;
  if (home && under_any(resolved, home_places(*home)->start_up)) return refused();
  return {};
}

bool holds_guarded_place(const stdfs::path& resolved_folder, const stdfs::path& home) {
  const auto places = home_places(home);
  const std::string folder = normal_text(resolved_folder);
  for (const auto* list : {&places->protected_places, &places->start_up}) {
    for (const auto& place : *list) {
      if (within_resolved(place, folder) || within_resolved(folder, place)) return true;
    }
  }
  return false;
}

std::string nul_refusal(std::string_view path) {
  std::string shown;
  for (char c : path) {
    if (c == '\0') shown += "\\0";
    else shown.push_back(c);
  }
  return "invalid path: " + shown + " holds a NUL character";
}

namespace {

// The judgement of a name alone: the kernel's process files and the protected places.
Status guard_name(const stdfs::path& path, const std::optional<stdfs::path>& home) {
  // The system would read the name only up to the NUL: another file than the one named.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(Error::msg(nul_refusal(path.native())));
  return guard_resolved_name(judged_path(path), home);
}

// The protected places hold few files; a place past this many entries is not
// looked through to its end, and then no file with several names is cleared.
constexpr std::size_t kMaxProtectedEntries = 50000;

bool missing(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Whether the file `st` describes is one of the protected files with more
// than one name (only those can be reached by another name); nothing when the
// protected places could not all be looked through.
std::optional<bool> protected_file(const struct stat& st, const stdfs::path& home) {
  auto same = [&](const struct stat& other) {
    return !S_ISDIR(other.st_mode) && other.st_nlink > 1 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
  };
  std::size_t seen = 0;
  const auto places = home_places(home);
  for (const stdfs::path location : places->protected_places) {
    struct stat top {};
    if (::stat(location.c_str(), &top) != 0) {
      if (missing(errno)) continue;
      return std::nullopt;
    }
    if (same(top)) return true;
    if (!S_ISDIR(top.st_mode)) continue;
    // Links to folders are not followed: what lies behind one is not protected by its name either.
    std::error_code ec;
    stdfs::recursive_directory_iterator it(location, stdfs::directory_options::none, ec);
    for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (++seen > kMaxProtectedEntries) return std::nullopt;
      struct stat entry {};
      if (::stat(it->path().c_str(), &entry) != 0) {
        if (missing(errno)) continue;
        return std::nullopt;
      }
      if (same(entry)) return true;
    }
    if (ec) return std::nullopt;
  }
  return false;
}

}  // namespace

Status guard_inode(const struct stat& st, const std::optional<stdfs::path>& home) {
  // A file with one name is judged by that name; folders cannot be linked.
  if (S_ISDIR(st.st_mode) || st.st_nlink <= 1) return {};
  if (!home) return refused();
  const auto found = protected_file(st, *home);
  if (!found || *found) return refused();
  return {};
}

Status guard_path(const stdfs::path& path, const std::optional<stdfs::path>& home) {
  PlacesMoment moment;
  if (auto g = guard_name(path, home); !g) return g;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return guard_inode(st, home);
  return {};
}

GuardedFile& GuardedFile::operator=(GuardedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

GuardedFile::~GuardedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<GuardedFile> open_guarded(const stdfs::path& path) {
  PlacesMoment moment;
  const auto home = home_dir();
  if (auto g = guard_path(path, home); !g) return std::unexpected(g.error());
  GuardedFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.fd() < 0) return std::unexpected(Error::io(error::IoError::from_errno(errno)));
  // The name may have been swapped for another between the check and the
  // open: the file that is open is judged, by what it is and where it lies.
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(Error::io(error::IoError::from_errno(errno)));
  if (auto g = guard_inode(st, home); !g) return std::unexpected(g.error());
  std::error_code ec;
  const stdfs::path opened = stdfs::read_symlink("/proc/self/fd/" + std::to_string(file.fd()), ec);
  if (!ec && opened.is_absolute()) {
    if (auto g = guard_resolved_name(opened, home); !g) return std::unexpected(g.error());
  }
  return file;
}

Result<std::string> read_guarded(const stdfs::path& path, std::uintmax_t max_bytes) {
  PL_ASSIGN_OR_RETURN(GuardedFile file, open_guarded(path));
  struct stat st {};
  if (::fstat(file.fd(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(Error::io(error::IoError::from_errno(EISDIR)));
  std::string data;
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) <= max_bytes) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(error::IoError::from_errno(errno)));
    }
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(Error::io(error::IoError::from_errno(EFBIG)));
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status copy_guarded(const stdfs::path& source, const stdfs::path& target) {
  PL_ASSIGN_OR_RETURN(GuardedFile in, open_guarded(source));
  GuardedFile out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (out.fd() < 0) return std::unexpected(Error::io(error::IoError::from_errno(errno)));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.fd(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(error::IoError::from_errno(errno)));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::io(error::IoError::from_errno(errno)));
      }
      done += w;
    }
  }
}

Status guard_path(const stdfs::path& path) {
  return guard_path(path, home_dir());
}

Status guard_write(const stdfs::path& path, const std::optional<stdfs::path>& home) {
  PlacesMoment moment;
  if (path.native().find('\0') != std::string::npos) return std::unexpected(Error::msg(nul_refusal(path.native())));
  // Resolved once for both lists.
  const stdfs::path judged = judged_path(path);
  if (auto g = guard_resolved_write_name(judged, home); !g) return g;
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) return guard_inode(st, home);
  return {};
}

Status guard_write(const stdfs::path& path) { return guard_write(path, home_dir()); }

}  // namespace paperloom_core::files
