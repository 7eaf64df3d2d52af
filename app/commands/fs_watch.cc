// File watches of the front end. A watch observes the folder of its file (so a
// replace-by-rename is seen) and, for each debounced batch of folder events,
// compares the file's stat signature with the last one seen and with the one the
// application's own last write left.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/commands/fs.h"
#include "core/error.h"

namespace paperloom_lib::commands::fs {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDebounce = std::chrono::milliseconds(80);

std::atomic<std::uint64_t> NEXT_WATCH_ID{1};

// A non-recursive inotify watch of one folder on a thread of its own. Destroying
// it signals the thread to stop and does not wait: the thread may itself be
// waiting for the registry lock that the destroyer holds.
class FolderWatcher {
 public:
  using Handler = std::function<void()>;

  static std::expected<std::unique_ptr<FolderWatcher>, std::string> start(const stdfs::path& folder,
                                                                           Handler handler) {
    auto fds = std::make_shared<Fds>();
    fds->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fds->inotify < 0) return std::unexpected(os_text(errno, folder));
    fds->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fds->stop < 0) return std::unexpected(os_text(errno, folder));
    constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fds->inotify, folder.c_str(), kMask) < 0) {
      return std::unexpected(os_text(errno, folder));
    }
    std::thread([fds, handler = std::move(handler)] { run(*fds, handler); }).detach();
    return std::unique_ptr<FolderWatcher>(new FolderWatcher(fds));
  }

  ~FolderWatcher() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fds_->stop, &one, sizeof one);
  }

 private:
  struct Fds {
    int inotify = -1;
    int stop = -1;
    ~Fds() {
      if (inotify >= 0) ::close(inotify);
      if (stop >= 0) ::close(stop);
    }
  };

  explicit FolderWatcher(std::shared_ptr<Fds> fds) : fds_(std::move(fds)) {}

  static std::string os_text(int err, const stdfs::path& folder) {
    return fmt::format("{} about [\"{}\"]", map_err(paperloom_core::error::IoError::from_errno(err)),
                       folder.native());
  }

  // Drains pending events; false when the inotify descriptor broke.
  static bool drain(int fd) {
    alignas(inotify_event) char buf[8192];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
  }

  static void run(const Fds& fds, const Handler& handler) {
    while (true) {
      pollfd p[2] = {{fds.inotify, POLLIN, 0}, {fds.stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      if (!drain(fds.inotify)) return;
      // Collect the rest of the burst into the same batch.
      const auto deadline = Clock::now() + kDebounce;
      while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const int r = ::poll(p, 2, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return;
        if (p[1].revents != 0) return;
        if (r > 0 && !drain(fds.inotify)) return;
      }
      handler();
    }
  }

  std::shared_ptr<Fds> fds_;
};

struct WatchEntry {
  std::unique_ptr<FolderWatcher> watcher;
  stdfs::path path;
  std::string last_sig;
  std::optional<std::string> self_write_sig;
  paperloom_core::events::SinkPtr sink;
  unsigned writes_in_flight = 0;  // SelfWrite brackets open on this file
  bool held_back = false;         // a batch came while one was open
};

// The registry. `broken` stands for a lock poisoned by an operation that failed
// while holding it; from then on watches neither start nor report.
struct Registry {
  std::mutex mutex;
  std::map<std::uint64_t, WatchEntry> entries;
  bool broken = false;
};

// Never destroyed: watcher threads may still run their handler while the
// process exits.
Registry& WATCHERS() {
  static Registry* registry = new Registry;
  return *registry;
}

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// The judgement of one batch against the entry (registry lock held): true when
// the change is to be reported.
bool judge(WatchEntry& entry, const std::string& sig) {
  if (entry.self_write_sig && *entry.self_write_sig == sig) {
    entry.self_write_sig.reset();
    entry.last_sig = sig;
    return false;
  }
  if (entry.last_sig == sig) return false;
  entry.last_sig = sig;
  return true;
}

struct Emitter {
  std::uint64_t id;
  paperloom_core::events::SinkPtr sink;
};

void emit_changed(const std::vector<Emitter>& out) {
  for (const auto& e : out) {
    if (e.sink) e.sink->emit_json("fs:file-changed", paperloom_core::json::Json(e.id));
  }
}

void on_batch(std::uint64_t id, const stdfs::path& canon,
              const paperloom_core::events::SinkPtr& sink) {
  const std::string sig = stat_sig(canon);
  bool emit = false;
  {
    auto& reg = WATCHERS();
    std::lock_guard lock(reg.mutex);
    if (reg.broken) return;
    auto it = reg.entries.find(id);
    if (it == reg.entries.end()) {
      emit = true;
    } else if (it->second.writes_in_flight > 0) {
      it->second.held_back = true;  // judged when the write is over
    } else {
      emit = judge(it->second, sig);
    }
  }
  if (emit) emit_changed({{id, sink}});
}

bool same_path(const stdfs::path& a, const stdfs::path& b) {
  return a.lexically_normal().compare(b.lexically_normal()) == 0;
}

}  // namespace

std::string stat_sig(const stdfs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  std::int64_t ms = 0;
  if (st.st_mtim.tv_sec >= 0) {
    ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
  return fmt::format("{}:{}", ms, static_cast<std::uint64_t>(st.st_size));
}

stdfs::path canonical(const stdfs::path& path) {
  std::error_code ec;
  auto c = stdfs::canonical(path, ec);
  return ec ? path : c;
}

void record_self_write(const stdfs::path& path) {
  const stdfs::path canon = fs::canonical(path);
  const std::string sig = stat_sig(canon);
  auto& reg = WATCHERS();
  std::lock_guard lock(reg.mutex);
  if (reg.broken) return;
  for (auto& [id, entry] : reg.entries) {
    // Compared as paths, so doubled or trailing separators do not matter.
    if (same_path(entry.path, canon)) entry.self_write_sig = sig;
  }
}

SelfWrite::SelfWrite(const stdfs::path& path) : path_(path) {
  // The file may not exist yet: its folder's canonical form names it as well.
  const stdfs::path canon = fs::canonical(path);
  const stdfs::path weak = fs::canonical(path.parent_path().empty() ? stdfs::path(".") : path.parent_path()) /
                           path.filename();
  auto& reg = WATCHERS();
  std::lock_guard lock(reg.mutex);
  if (reg.broken) return;
  for (auto& [id, entry] : reg.entries) {
    if (same_path(entry.path, canon) || same_path(entry.path, weak)) {
      ++entry.writes_in_flight;
      ids_.push_back(id);
    }
  }
}

SelfWrite::~SelfWrite() {
  if (!finished_) finish(false);
}

void SelfWrite::succeeded() { finish(true); }

void SelfWrite::finish(bool ok) {
  finished_ = true;
  if (ok) record_self_write(path_);
  if (ids_.empty()) return;
  const std::string sig = stat_sig(fs::canonical(path_));
  std::vector<Emitter> out;
  {
    auto& reg = WATCHERS();
    std::lock_guard lock(reg.mutex);
    if (reg.broken) return;
    for (std::uint64_t id : ids_) {
      auto it = reg.entries.find(id);
      if (it == reg.entries.end()) continue;
      WatchEntry& entry = it->second;
      if (entry.writes_in_flight > 0) --entry.writes_in_flight;
      if (entry.writes_in_flight == 0 && entry.held_back) {
        entry.held_back = false;
        if (judge(entry, sig)) out.push_back({id, entry.sink});
      }
    }
  }
  emit_changed(out);
}

std::expected<std::uint64_t, std::string> watch_file(const std::string& file_path,
                                                     paperloom_core::events::SinkPtr sink) {
  const std::uint64_t id = NEXT_WATCH_ID.fetch_add(1);
  const stdfs::path canon = fs::canonical(stdfs::path(file_path));
  stdfs::path folder = canon.parent_path();
  if (folder.empty() || canon == canon.root_path()) folder = ".";
  const std::string sig = stat_sig(canon);
  auto watcher = FolderWatcher::start(folder, [id, canon, sink] { on_batch(id, canon, sink); });
  if (!watcher) return std::unexpected(watcher.error());
  auto& reg = WATCHERS();
  std::lock_guard lock(reg.mutex);
  if (reg.broken) return std::unexpected(std::string(kPoisoned));  // the watcher stops with it
  try {
    WatchEntry entry;
    entry.watcher = std::move(*watcher);
    entry.path = canon;
    entry.last_sig = sig;
    entry.sink = sink;
    reg.entries.emplace(id, std::move(entry));
  } catch (...) {
    reg.broken = true;
    return std::unexpected(std::string(kPoisoned));
  }
  return id;
}

std::expected<void, std::string> unwatch_file(std::uint64_t id) {
  auto& reg = WATCHERS();
  std::lock_guard lock(reg.mutex);
  if (reg.broken) return std::unexpected(std::string(kPoisoned));
  reg.entries.erase(id);
  return {};
}

}  // namespace paperloom_lib::commands::fs
