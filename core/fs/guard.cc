#include "core/fs/guard.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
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

namespace {

// "/proc/self/fd" as opened, and -2 before it is (or again in a child made
// by fork, whose descriptors are not its parent's).
std::atomic<int> own_fds{-2};
std::mutex own_fds_mu;

}  // namespace

int own_fds_folder() {
  const int held = own_fds.load(std::memory_order_acquire);
  if (held != -2) return held;
  std::lock_guard lock(own_fds_mu);
  if (own_fds.load(std::memory_order_relaxed) == -2) {
    static const bool forks_forget = [] {
      ::pthread_atfork([] { own_fds_mu.lock(); }, [] { own_fds_mu.unlock(); },
                       [] {
                         const int inherited = own_fds.exchange(-2);
                         if (inherited >= 0) ::close(inherited);
                         own_fds_mu.unlock();
                       });
      return true;
    }();
    (void)forks_forget;
    const int fd = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    own_fds.store(fd >= 0 ? fd : -1, std::memory_order_release);
  }
  return own_fds.load(std::memory_order_acquire);
}

ssize_t read_descriptor_link(int fd, char* buf, std::size_t size) {
  char name[24];
  std::snprintf(name, sizeof name, "%d", fd);
  if (const int fds = own_fds_folder(); fds >= 0) return ::readlinkat(fds, name, buf, size);
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return ::readlink(link, buf, size);
}

int reopen_descriptor(int fd, int flags) {
  char name[24];
  std::snprintf(name, sizeof name, "%d", fd);
  if (const int fds = own_fds_folder(); fds >= 0) return ::openat(fds, name, flags | O_CLOEXEC);
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return ::open(link, flags | O_CLOEXEC);
}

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
  char buf[PATH_MAX + 1];
  const ssize_t n = read_descriptor_link(static_cast<int>(fd), buf, sizeof buf);
  ::close(static_cast<int>(fd));
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return std::nullopt;
  std::string real(buf, static_cast<std::size_t>(n));
  // Removed meanwhile: its name no longer tells where it was.
  if (real.ends_with(" (deleted)")) return std::nullopt;
  return stdfs::path(std::move(real));
}

}  // namespace

namespace {

// A descriptor closed when it goes.
struct HeldFd {
  int fd = -1;
  HeldFd() = default;
  explicit HeldFd(int f) : fd(f) {}
  HeldFd(HeldFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  HeldFd& operator=(HeldFd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  ~HeldFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Where a path that does not fully exist leads, as the C library's realpath
// takes it as far as it exists: walked from the top (or the working folder)
// one name at a time, links read and followed as text, ".." taking the folder
// above where the way has led; but through descriptors, so each name costs
// the same whatever its depth. The names below the deepest part that resolves
// do not exist and are normalised as text. Nothing when the working folder of
// a relative path is gone.
std::optional<stdfs::path> resolve_walk(const stdfs::path& path) {
  const std::string& text = path.native();
  std::string whole;
  if (text.front() != '/') {
    std::error_code ec;
    whole = stdfs::current_path(ec).native();
    if (ec || whole.empty() || whole.front() != '/') return std::nullopt;
    whole.push_back('/');
  }
  whole += text;
  std::vector<std::string_view> names;
  for (std::size_t at = 0; at < whole.size();) {
    const std::size_t end = std::min(whole.find('/', at), whole.size());
    if (end > at) names.push_back(std::string_view(whole).substr(at, end - at));
    at = end + 1;
  }

  HeldFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::nullopt;
  std::string real;  // where `dir` is, "" for the top
  std::size_t done = 0;
  for (; done < names.size(); ++done) {
    const std::string name(names[done]);
    if (name == ".") continue;
    if (name == "..") {
      HeldFd up(::openat(dir.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.fd < 0) break;
      dir = std::move(up);
      if (const auto slash = real.rfind('/'); slash != std::string::npos) real.resize(slash);
      continue;
    }
    // A folder, the common case: one open, and on.
    if (HeldFd next(::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); next.fd >= 0) {
      if (real.size() + 1 + name.size() >= PATH_MAX) break;
      real.append("/").append(name);
      dir = std::move(next);
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (!S_ISLNK(st.st_mode)) {
      if (S_ISDIR(st.st_mode) || real.size() + 1 + name.size() >= PATH_MAX) break;
      // A file: it resolves, and nothing lies below it.
      real.append("/").append(name);
      ++done;
      break;
    }
    // A link: followed as text, with every link met on its way; when any of
    // it fails, the path resolves only as far as the name before it.
    std::deque<std::string> pending{name};
    HeldFd at(::dup(dir.fd));
    if (at.fd < 0) break;
    std::string at_real = real;
    int links = 0;
    bool ok = true;
    bool file = false;  // reached a file: nothing can lie below it
    while (ok && !pending.empty()) {
      const std::string part = std::move(pending.front());
      pending.pop_front();
      if (part.empty() || part == ".") continue;
      if (file) {
        ok = false;
        break;
      }
      if (part == "..") {
        HeldFd up(::openat(at.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (up.fd < 0) {
          ok = false;
          break;
        }
        at = std::move(up);
        if (const auto slash = at_real.rfind('/'); slash != std::string::npos) at_real.resize(slash);
        continue;
      }
      struct stat pst {};
      if (::fstatat(at.fd, part.c_str(), &pst, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = false;
        break;
      }
      if (S_ISLNK(pst.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(at.fd, part.c_str(), target, sizeof target);
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof target) || ++links > 40) {
          ok = false;
          break;
        }
        const std::string_view link(target, static_cast<std::size_t>(n));
        std::deque<std::string> parts;
        for (std::size_t i = 0; i < link.size();) {
          const std::size_t e = std::min(link.find('/', i), link.size());
          parts.emplace_back(link.substr(i, e - i));
          i = e + 1;
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
        if (link.front() == '/') {
          HeldFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (top.fd < 0) {
            ok = false;
            break;
          }
          at = std::move(top);
          at_real.clear();
        }
        continue;
      }
      if (at_real.size() + 1 + part.size() >= PATH_MAX) {
        ok = false;
        break;
      }
      at_real.append("/").append(part);
      if (!S_ISDIR(pst.st_mode)) {
        file = true;
        continue;
      }
      HeldFd next(::openat(at.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.fd < 0) {
        ok = false;
        break;
      }
      at = std::move(next);
    }
    if (!ok) break;
    real = std::move(at_real);
    dir = std::move(at);
    if (file) {
      ++done;
      break;
    }
  }
  std::string out = real.empty() ? std::string("/") : real;
  if (done == names.size()) return stdfs::path(std::move(out));
  for (std::size_t i = done; i < names.size(); ++i) {
    if (out.size() > 1) out.push_back('/');
    out.append(names[i]);
  }
  // The names that do not exist are no links: "." and ".." among them are
  // taken as text, exactly.
  return stdfs::path(std::move(out)).lexically_normal();
}

}  // namespace

std::optional<stdfs::path> resolve_for_guard(const stdfs::path& path) {
  const std::string& text = path.native();
  // No system call takes a longer name; none is resolved in part.
  if (text.empty() || text.size() >= PATH_MAX || text.find('\0') != std::string::npos) return std::nullopt;
  if (auto real = resolve_existing(path)) return real;
  // Most often only the last name is missing (a file about to be written):
  // with no ".." in the name, its folder resolved by the kernel is where the
  // walk below would lead.
  const auto slash = text.rfind('/');
  if (slash != std::string::npos && slash > 0 && slash + 1 < text.size()) {
    const std::string_view last = std::string_view(text).substr(slash + 1);
    const bool climbs = text == ".." || text.starts_with("../") || text.find("/../") != std::string::npos ||
                        text.ends_with("/..");
    if (!climbs && last != ".") {
      if (auto folder = resolve_existing(stdfs::path(text.substr(0, slash)))) return *folder / last;
    }
  }
  return resolve_walk(path);
}

namespace {

// The protected and start-up places of one home, links resolved, as text.
struct HomePlaces {
  std::vector<std::string> protected_places;  // in the order of kProtected
  std::vector<std::string> start_up;
  // What a name judged by its text alone must not fold onto: the kernel's
  // process files and the protected places, and for writing the start-up
  // places too (`judged_as_text`).
  FoldedPlaces folded_read, folded_write;
};

// Each place resolved like the paths judged against it, so a protected folder
// that is a link, or a home folder reached through one, is compared by where
// it really is; kept until something on the way to one of them changes.
std::shared_ptr<const HomePlaces> home_places(const stdfs::path& home) {
  // Looked up once for each judgement.
  thread_local std::uint64_t memo_moment = 0;
  thread_local std::string memo_home;
  thread_local std::shared_ptr<const HomePlaces> memo;
  const std::uint64_t now = places_moment();
  if (now != 0 && now == memo_moment && memo && memo_home == home.native()) return memo;
  static auto* kept = new WatchedPlaces<HomePlaces>;
  auto places = kept->get(home.native(), [&](PlaceResolver& r) {
    HomePlaces h;
    for (std::string_view rel : kProtected) h.protected_places.push_back(normal_text(r.resolve(home / stdfs::path(rel))));
    for (std::string_view rel : kStartUp) h.start_up.push_back(normal_text(r.resolve(home / stdfs::path(rel))));
    for (auto* folded : {&h.folded_read, &h.folded_write}) {
      folded->add("/proc");
      for (const auto& place : h.protected_places) folded->add(place);
    }
    for (const auto& place : h.start_up) h.folded_write.add(place);
    return h;
  });
  if (now != 0) {
    memo_moment = now;
    memo_home = home.native();
    memo = places;
  }
  return places;
}

}  // namespace

std::shared_ptr<const void> home_places_now(const stdfs::path& home) { return home_places(home); }

namespace {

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

Status guard_resolved_text(std::string_view real, const std::optional<stdfs::path>& home, bool writing) {
  if (within_resolved(real, "/proc")) return refused();
  if (!home) return {};
  const auto places = home_places(*home);
  for (const auto& location : places->protected_places) {
    if (within_resolved(real, location)) return refused();
  }
  if (writing) {
    for (const auto& location : places->start_up) {
      if (within_resolved(real, location)) return refused();
    }
  }
  return {};
}

bool judged_as_text(std::string_view real, const std::optional<stdfs::path>& home, bool writing, std::string_view lower) {
  if (real.empty() || real.front() != '/' || !ascii_text(real)) return false;
  if (!home) {
    FoldedPlaces proc;
    proc.add("/proc");
    return !proc.may_hold(real);
  }
  const auto places = home_places(*home);
  const auto& folded = writing ? places->folded_write : places->folded_read;
  return !(lower.size() == real.size() ? folded.may_hold_lower(lower) : folded.may_hold(real));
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

std::optional<std::string> name_refusal(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return nul_refusal(path);
  if (path.size() >= PATH_MAX) {
    // Shown by its start: the whole name would bury the message.
    constexpr std::size_t kShown = 80;
    return "invalid path: " + std::string(path.substr(0, kShown)) + "... is " + std::to_string(path.size()) +
           " bytes long, longer than the " + std::to_string(PATH_MAX - 1) + " bytes the system takes";
  }
  return std::nullopt;
}

namespace {

// The judgement of a name alone: the kernel's process files and the protected places.
Status guard_name(const stdfs::path& path, const std::optional<stdfs::path>& home) {
  // The system would read the name only up to the NUL: another file than the one named.
  if (auto bad = name_refusal(path.native())) return std::unexpected(Error::msg(*bad));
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
  if (auto bad = name_refusal(path.native())) return std::unexpected(Error::msg(*bad));
  // Resolved once for both lists.
  const stdfs::path judged = judged_path(path);
  if (auto g = guard_resolved_write_name(judged, home); !g) return g;
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) return guard_inode(st, home);
  return {};
}

Status guard_write(const stdfs::path& path) { return guard_write(path, home_dir()); }

}  // namespace paperloom_core::files
