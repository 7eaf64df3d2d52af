#include "core/fs/places.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "core/fs/guard.h"

namespace paperloom_core::files {

namespace stdfs = std::filesystem;

namespace {

// What changes where a way passes: an entry made, removed or renamed (a link
// put in its place among them), its permissions or owner, and the watched
// folder itself going.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// One change queue for the whole program: each watched folder with the names
// of the entries some way passes through there. A change of any of them ends
// every kept set at once (the queue is started afresh, so watches no way
// needs any more do not pile up).
struct Watches {
  std::mutex mu;
  int fd = -1;
  bool failed = false;  // no queue could be had: nothing is ever kept
  std::uint64_t epoch = 1;
  std::unordered_map<int, std::vector<std::string>> names;

  bool open_locked() {
    if (fd >= 0) return true;
    if (failed) return false;
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) failed = true;
    return fd >= 0;
  }

  void restart_locked() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    names.clear();
    ++epoch;
    failed = false;
  }

  bool relevant(const inotify_event& ev) const {
    if (ev.mask & IN_Q_OVERFLOW) return true;
    // The watched folder itself changed (its permissions, or it went).
    if (ev.len == 0 || ev.name[0] == '\0') return true;
    const auto it = names.find(ev.wd);
    if (it == names.end()) return true;
    const std::string_view name(ev.name);
    for (const auto& n : it->second) {
      if (n == name) return true;
    }
    return false;
  }

  // Reads every queued change; true when one touched a way.
  bool drain_locked() {
    if (fd < 0) return false;
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // EAGAIN: nothing more queued. Any other failure: the queue cannot be
        // trusted to have told everything.
        if (errno != EAGAIN) changed = true;
        break;
      }
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (!changed && relevant(*ev)) changed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return changed;
  }

  // Watches `folder` for a change of its entry `name`; false when it cannot be watched.
  bool add(const std::string& folder, const std::string& name) {
    std::lock_guard lock(mu);
    if (!open_locked()) return false;
    const int wd = ::inotify_add_watch(fd, folder.c_str(), kWatchMask);
    if (wd < 0) return false;
    auto& list = names[wd];
    for (const auto& n : list) {
      if (n == name) return true;
    }
    list.push_back(name);
    return true;
  }
};

Watches& watches() {
  static auto* w = new Watches;
  return *w;
}

std::string parent_text(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : p.substr(0, slash);
}

std::string join_text(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Walks the way to `path` as the kernel resolves it (links followed, ".."
// taken after them), watching each folder before its entry is looked at.
// False when some folder on the way could not be watched.
bool watch_way(const stdfs::path& path) {
  std::deque<std::string> rest;
  for (const auto& part : path.relative_path()) rest.push_back(part.native());
  std::string at = "/";  // where the way has reached, links resolved
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = parent_text(at);
      continue;
    }
    // The kernel's own folders report no changes: nothing there is kept.
    if (at == "/proc" || at.starts_with("/proc/") || at == "/sys" || at.starts_with("/sys/")) return false;
    if (!watches().add(at, name)) return false;
    const std::string next = join_text(at, name);
    struct stat st {};
    // Missing, not searchable, or not a folder: the way ends at an entry whose change is watched.
    if (::lstat(next.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return true;
      std::error_code ec;
      const stdfs::path target = stdfs::read_symlink(next, ec);
      if (ec) return true;
      std::vector<std::string> parts;
      for (const auto& part : target.relative_path()) parts.push_back(part.native());
      rest.insert(rest.begin(), parts.begin(), parts.end());
      if (target.is_absolute()) at = "/";
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return true;
    at = next;
  }
  return true;
}

}  // namespace

stdfs::path PlaceResolver::resolve(const stdfs::path& path) {
  if (!path.is_absolute() || !watch_way(path)) watched_ = false;
  return resolve_for_guard(path).value_or(path.lexically_normal());
}

namespace {

struct Moment {
  int depth = 0;
  bool read = false;
  std::optional<std::uint64_t> epoch;
};
thread_local Moment moment;

std::optional<std::uint64_t> read_epoch() {
  auto& w = watches();
  std::lock_guard lock(w.mu);
  if (!w.open_locked()) return std::nullopt;
  if (w.drain_locked()) {
    w.restart_locked();
    if (!w.open_locked()) return std::nullopt;
  }
  return w.epoch;
}

}  // namespace

PlacesMoment::PlacesMoment() { ++moment.depth; }

PlacesMoment::~PlacesMoment() {
  if (--moment.depth == 0) {
    moment.read = false;
    moment.epoch.reset();
  }
}

std::optional<std::uint64_t> places_epoch() {
  if (moment.depth == 0) return read_epoch();
  if (!moment.read) {
    moment.epoch = read_epoch();
    moment.read = true;
  }
  return moment.epoch;
}

bool within_resolved(std::string_view p, std::string_view prefix) {
  if (prefix == "/") return !p.empty() && p.front() == '/';
  if (!p.starts_with(prefix)) return false;
  return p.size() == prefix.size() || p[prefix.size()] == '/';
}

std::string normal_text(const stdfs::path& p) {
  std::string s = p.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace paperloom_core::files
