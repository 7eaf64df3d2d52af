#include "core/fs/places.h"

#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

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
  std::unordered_map<int, std::unordered_set<std::string>> names;
  // Each watched folder by the text it was watched by, and what it is
  // watched for: a way through it again asks nothing of the kernel.
  std::unordered_map<std::string, int> wd_of;
  std::unordered_map<int, std::uint32_t> mask_of;
  std::size_t count = 0;  // names watched, all folders together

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
    wd_of.clear();
    mask_of.clear();
    count = 0;
    ++epoch;
    failed = false;
  }

  bool relevant(const inotify_event& ev) const {
    if (ev.mask & IN_Q_OVERFLOW) return true;
    // The watched folder itself changed (its permissions, or it went).
    if (ev.len == 0 || ev.name[0] == '\0') return true;
    const auto it = names.find(ev.wd);
    if (it == names.end()) return true;
    return it->second.contains(std::string(ev.name));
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

  // Watches `folder` for a change of its entry `name` (and for `extra`
  // events, such as a file's content written); false when it cannot be
  // watched. A folder's events only ever grow: another way through it keeps
  // what an earlier one asked for.
  bool add(const std::string& folder, const std::string& name, std::uint32_t extra = 0) {
    std::lock_guard lock(mu);
    if (!open_locked()) return false;
    const std::uint32_t mask = kWatchMask | extra;
    int wd;
    if (auto known = wd_of.find(folder); known != wd_of.end() && (mask_of[known->second] & mask) == mask) {
      // Watched already by that text, for as much: a change of what the text
      // names since then is queued, and ends this state at the next look.
      wd = known->second;
    } else {
      wd = ::inotify_add_watch(fd, folder.c_str(), mask | IN_MASK_ADD);
      if (wd < 0) return false;
      wd_of[folder] = wd;
      mask_of[wd] |= mask;
    }
    if (names[wd].insert(name).second) ++count;
    return true;
  }
};

Watches& watches() {
  static auto* w = [] {
    auto* made = new Watches;
    // A child made by fork starts a queue of its own: reading the one it
    // shares with its parent would take changes the parent has yet to see.
    ::pthread_atfork([] { watches().mu.lock(); }, [] { watches().mu.unlock(); },
                     [] {
                       auto& c = watches();
                       c.restart_locked();
                       c.mu.unlock();
                     });
    return made;
  }();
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
// taken after them), watching each folder before its entry is looked at;
// the entry the way ends at also for `last` events. False when some folder on
// the way could not be watched.
bool watch_way(const stdfs::path& path, std::uint32_t last = 0) {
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
    if (!watches().add(at, name, rest.empty() ? last : 0)) return false;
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

void PlaceResolver::watch(const stdfs::path& path) {
  if (!path.is_absolute() || !watch_way(path)) watched_ = false;
}

namespace {

// The folders whose ways are watched in the current state, by their text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
struct WatchedWays {
  std::mutex mu;
  std::uint64_t epoch = 0;
  std::unordered_set<std::string, TextHash, std::equal_to<>> ways;
};
// Past this many, the set starts again (each way is watched anew when next judged).
constexpr std::size_t kMaxWatchedWays = 1 << 14;

}  // namespace

bool watch_folder_way(std::string_view folder) {
  const auto epoch = places_epoch();
  if (!epoch || folder.empty() || folder.front() != '/') return false;
  static auto* kept = new WatchedWays;
  {
    std::lock_guard lock(kept->mu);
    if (kept->epoch == *epoch && kept->ways.contains(folder)) return true;
  }
  std::string text(folder);
  if (!watch_way(stdfs::path(text))) return false;
  std::lock_guard lock(kept->mu);
  if (kept->epoch != *epoch || kept->ways.size() >= kMaxWatchedWays) {
    kept->ways.clear();
    kept->epoch = *epoch;
  }
  kept->ways.insert(std::move(text));
  return true;
}

void PlaceResolver::watch_file(const stdfs::path& file) {
  // A file written in place is closed after it is written; one replaced
  // whole (staging and a rename) is a change of its entry.
  if (!file.is_absolute() || !watch_way(file, IN_CLOSE_WRITE)) watched_ = false;
}

namespace {

struct Moment {
  int depth = 0;
  bool read = false;
  std::optional<std::uint64_t> epoch;
  std::optional<std::uint64_t> env;
  std::uint64_t serial = 0;  // counts this thread's outermost judgements
};
thread_local Moment moment;

// The variables the places are found from, as last read, and their number.
constexpr std::string_view kEnvNames[] = {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=",
                                          "XDG_STATE_HOME="};
constexpr std::size_t kEnvCount = std::size(kEnvNames);
struct EnvSeen {
  std::mutex mu;
  std::optional<std::string> values[kEnvCount];
  std::uint64_t number = 0;
  // The environment's entries as last looked through: the same entries hold
  // the same values (setenv gives a changed variable an entry of its own and
  // never writes one in place; nothing here hands one over by putenv), with
  // no need to look for the names again.
  std::vector<char*> entries;
};

std::uint64_t read_env() {
  static auto* seen = new EnvSeen;
  std::lock_guard lock(seen->mu);
  {
    std::size_t n = 0;
    bool same = seen->number != 0 && environ != nullptr;
    for (; same && environ[n] != nullptr; ++n) {
      same = n < seen->entries.size() && environ[n] == seen->entries[n];
    }
    if (same && n == seen->entries.size()) return seen->number;
  }
  seen->entries.clear();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) seen->entries.push_back(*e);
  // One pass over the environment for all of them, the first of each name
  // counting (as `getenv` finds it).
  const char* now[kEnvCount] = {};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* entry = *e;
    if (entry[0] != 'H' && entry[0] != 'X') continue;
    for (std::size_t i = 0; i < kEnvCount; ++i) {
      if (now[i] == nullptr && std::strncmp(entry, kEnvNames[i].data(), kEnvNames[i].size()) == 0) {
        now[i] = entry + kEnvNames[i].size();
        break;
      }
    }
  }
  bool same = seen->number != 0;
  for (std::size_t i = 0; i < kEnvCount && same; ++i) {
    same = now[i] == nullptr ? !seen->values[i] : seen->values[i] && *seen->values[i] == now[i];
  }
  if (!same) {
    for (std::size_t i = 0; i < kEnvCount; ++i) {
      seen->values[i] = now[i] == nullptr ? std::nullopt : std::optional<std::string>(now[i]);
    }
    ++seen->number;
  }
  return seen->number;
}

std::optional<std::uint64_t> read_epoch() {
  auto& w = watches();
  std::lock_guard lock(w.mu);
  if (!w.open_locked()) return std::nullopt;
  // Past this many names the queue starts afresh, so the ways no judgement
  // needs any more do not pile up while nothing changes.
  constexpr std::size_t kMaxNames = 1 << 16;
  if (w.drain_locked() || w.count > kMaxNames) {
    w.restart_locked();
    if (!w.open_locked()) return std::nullopt;
  }
  return w.epoch;
}

}  // namespace

PlacesMoment::PlacesMoment() {
  if (moment.depth++ == 0) ++moment.serial;
}

std::uint64_t places_moment() { return moment.depth > 0 ? moment.serial : 0; }

PlacesMoment::~PlacesMoment() {
  if (--moment.depth == 0) {
    moment.read = false;
    moment.epoch.reset();
    moment.env.reset();
  }
}

std::optional<std::uint64_t> places_epoch_now() { return read_epoch(); }

std::uint64_t places_env() {
  if (moment.depth == 0) return read_env();
  if (!moment.env) moment.env = read_env();
  return *moment.env;
}

std::optional<std::uint64_t> places_epoch() {
  if (moment.depth == 0) return read_epoch();
  if (!moment.read) {
    moment.epoch = read_epoch();
    moment.read = true;
  }
  return moment.epoch;
}

std::string normal_text(std::string_view s) {
  // One pass over the text, as `lexically_normal` reads it: separators run
  // together, "." names go, a ".." takes the name before it (none above the
  // top of an absolute path), and a trailing separator goes. Each name is
  // written once and taken back at most once, so a path of thousands of
  // names costs no more than its length.
  if (s.empty()) return {};
  const bool absolute = s.front() == '/';
  std::string out;
  out.reserve(s.size() + 1);
  if (absolute) out.push_back('/');
  const std::size_t base = out.size();
  for (std::size_t at = 0; at < s.size();) {
    std::size_t end = s.find('/', at);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view name = s.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (out.size() > base) {
        const std::size_t slash = out.rfind('/');
        const std::size_t start = slash == std::string::npos || slash < base ? base : slash + 1;
        if (std::string_view(out).substr(start) != "..") {
          out.resize(start > base ? start - 1 : base);
          continue;
        }
      } else if (absolute) {
        continue;  // nothing lies above the top
      }
    }
    if (out.size() > base) out.push_back('/');
    out.append(name);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string normal_text(const stdfs::path& p) { return normal_text(std::string_view(p.native())); }

bool normal_absolute(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  for (std::size_t at = 1; at <= p.size();) {
    std::size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view name = p.substr(at, end - at);
    if (name.empty() || name == "." || name == "..") return false;
    at = end + 1;
  }
  return true;
}

bool ascii_text(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

namespace {

// ASCII lower case of `n` bytes, without a branch for each.
void lower_into(const char* from, std::size_t n, char* to) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(from[i]);
    to[i] = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
  }
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text.size(), '\0');
  lower_into(text.data(), text.size(), out.data());
  return out;
}

void FoldedPlaces::add(std::string_view place) {
  if (!ascii_text(place)) ascii_ = false;
  lower_.push_back(ascii_lower(place));
  // Indexed again by what they all begin with (a few dozen places, at most
  // once for each set of places resolved).
  start_ = lower_.front();
  for (const auto& p : lower_) {
    std::size_t n = 0;
    while (n < start_.size() && n < p.size() && start_[n] == p[n]) ++n;
    start_.resize(n);
  }
  for (auto& list : after_) list.clear();
  for (std::size_t i = 0; i < lower_.size(); ++i) {
    const auto& p = lower_[i];
    after_[p.size() > start_.size() ? static_cast<unsigned char>(p[start_.size()]) : 0].push_back(i);
  }
}

bool FoldedPlaces::may_hold(std::string_view text) const {
  if (!ascii_) return true;
  // Lowered once, then compared place by place as text.
  char lower[PATH_MAX];
  if (text.size() > sizeof lower) return true;
  lower_into(text.data(), text.size(), lower);
  return may_hold_lower(std::string_view(lower, text.size()));
}

bool FoldedPlaces::may_hold_lower(std::string_view lower) const {
  if (!ascii_) return true;
  if (lower_.empty() || !lower.starts_with(start_)) return false;
  // A place that holds the name is its start: the places that are the
  // common start itself, and those whose next byte is the name's.
  for (const std::size_t i : after_[0]) {
    if (within_resolved(lower, lower_[i])) return true;
  }
  if (lower.size() > start_.size()) {
    for (const std::size_t i : after_[static_cast<unsigned char>(lower[start_.size()])]) {
      if (within_resolved(lower, lower_[i])) return true;
    }
  }
  return false;
}

}  // namespace paperloom_core::files
