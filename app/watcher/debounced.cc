/*
 * Turns raw inotify events into merged batches for one handler. create() opens the inotify
 * descriptor and a wake pipe, and the watcher's thread sleeps in poll on both. When events arrive,
 * drain() finds their paths through dirs_ and queues changes; after the quiet interval flush()
 * hands them over. watch() runs on its caller's thread, so mu_ guards the folder tables it shares
 * with drain(), while the queues belong to the watcher's thread alone. The handler runs without
 * that lock and may call watch() itself.
 */
#include "app/watcher/debounced.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace paperloom_lib::watcher {

namespace fs = std::filesystem;
using paperloom_core::Error;

namespace {

Error os_error(int err) { return Error::io(std::error_code(err, std::system_category())); }

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

class InotifyWatcher final : public DebouncedWatcher {
 public:
  InotifyWatcher(int fd, int wake, int wake_w, std::chrono::milliseconds quiet, Handler handler)
      : fd_(fd), wake_(wake), wake_w_(wake_w), quiet_(quiet), handler_(std::move(handler)) {
    thread_ = std::thread([this] { loop(); });
  }

  ~InotifyWatcher() override {
    // Set before the write, so the thread finds it true when the byte wakes it from a poll that
    // may have no timeout.
    stop_ = true;
    const char b = 1;
    (void)!::write(wake_w_, &b, 1);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    }
    ::close(fd_);
    ::close(wake_);
    ::close(wake_w_);
  }

  paperloom_core::Status watch(const fs::path& root, bool recursive) override {
    // Held through the whole scan, so events of folders made meanwhile wait until drain() can look
    // up their parents.
    std::lock_guard lock(mu_);
    std::error_code ec;
    if (!fs::exists(root, ec)) return std::unexpected(os_error(ENOENT));
    if (auto st = add_one(root); !st) return st;
    if (recursive) {
      recursive_roots_.insert(root);
      add_below(root);
    }
    return {};
  }

 private:
  paperloom_core::Status add_one(const fs::path& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      // Saved first because the second attempt can overwrite errno; if that fails too, the caller
      // still gets ENOTDIR.
      const int err = errno;
      // A plain file can be watched too (without IN_ONLYDIR).
      if (err == ENOTDIR) {
        const int fwd = ::inotify_add_watch(fd_, dir.c_str(), kMask & ~IN_ONLYDIR);
        if (fwd >= 0) {
          dirs_[fwd] = dir;
          return {};
        }
      }
      return std::unexpected(os_error(err));
    }
    dirs_[wd] = dir;
    return {};
  }

  void add_below(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      if (it->is_directory(sec) && !it->is_symlink(sec)) (void)add_one(it->path());
    }
  }

  // Compares text only: under /lib, /lib/a/b gives "a/b" and counts, while /other gives "../other"
  // and does not. The root itself gives "." and counts.
  bool under_recursive_root(const fs::path& p) const {
    for (const auto& r : recursive_roots_) {
      auto rel = p.lexically_relative(r);
      if (!rel.empty() && *rel.begin() != "..") return true;
    }
    return false;
  }

  // Merges by kind and path together: two ModifyData of one file become one entry, but a Create
  // followed by a ModifyData stays two, in the order first seen.
  void record(ChangeKind kind, fs::path path) {
    auto key = std::make_pair(static_cast<int>(kind), path.string());
    if (seen_.insert(key).second) pending_.push_back(Change{kind, {std::move(path)}});
  }

  void drain() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EINTR) errors_.push_back(os_error(errno).display());
        return;
      }
      std::lock_guard lock(mu_);
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        // An overflow event carries no valid watch descriptor, so it is tested before the lookup.
        if (ev->mask & IN_Q_OVERFLOW) {
          errors_.push_back("event queue overflowed");
          continue;
        }
        auto it = dirs_.find(ev->wd);
        if (it == dirs_.end()) continue;
        // The kernel has dropped this watch, so its descriptor no longer stands for the path.
        if (ev->mask & IN_IGNORED) {
          dirs_.erase(it);
          continue;
        }
        fs::path path = ev->len ? it->second / ev->name : it->second;
        const bool is_dir = ev->mask & IN_ISDIR;
        if (ev->mask & IN_CREATE) {
          if (is_dir && under_recursive_root(path)) {
            (void)add_one(path);
            // Subfolders made before the new folder's watch existed sent no event, so they are
            // looked for here.
            add_below(path);
          }
          record(ChangeKind::Create, path);
        } else if (ev->mask & IN_DELETE) {
          record(ChangeKind::Remove, path);
        } else if (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
          if ((ev->mask & IN_MOVED_TO) && is_dir && under_recursive_root(path)) {
            (void)add_one(path);
            // A folder moved in brings its subfolders without an event for them.
            add_below(path);
          }
          record(ChangeKind::ModifyName, path);
        } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
          record(ChangeKind::ModifyData, path);
        } else if (ev->mask & IN_ATTRIB) {
          record(ChangeKind::ModifyMetadata, path);
        } else if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          // Only the loss of a recursive root is recorded here; a deleted subfolder is reported
          // through its parent's watch.
          if (ev->len == 0 && recursive_roots_.count(path)) record(ChangeKind::Remove, path);
        }
      }
    }
  }

  void flush() {
    Batch batch;
    if (!errors_.empty()) {
      batch.errors = std::move(errors_);
      errors_.clear();
      handler_(batch);
      batch = Batch{};
    }
    if (pending_.empty()) return;
    batch.events = std::move(pending_);
    pending_.clear();
    seen_.clear();
    handler_(batch);
  }

  void loop() {
    pthread_setname_np(pthread_self(), "workspace-watch");
    auto last_change = std::chrono::steady_clock::now();
    while (!stop_) {
      const bool holding = !pending_.empty() || !errors_.empty();
      int timeout = -1;
      if (holding) {
        const auto due = last_change + quiet_;
        const auto now = std::chrono::steady_clock::now();
        // Rounded up: 0.4 ms left becomes 1, where cutting it to 0 would flush before the interval
        // is over.
        timeout = due <= now ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int r = ::poll(fds, 2, timeout);
      if (stop_) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (r == 0) {
        flush();
        continue;
      }
      if (fds[0].revents & POLLIN) {
        const std::size_t before = pending_.size() + errors_.size();
        drain();
        // A repeat merged by record() adds nothing and so does not restart the interval.
        if (pending_.size() + errors_.size() != before) last_change = std::chrono::steady_clock::now();
      }
    }
  }

  int fd_, wake_, wake_w_;
  std::chrono::milliseconds quiet_;
  Handler handler_;
  std::mutex mu_;
  std::map<int, fs::path> dirs_;
  std::set<fs::path> recursive_roots_;
  std::vector<Change> pending_;
  std::set<std::pair<int, std::string>> seen_;
  std::vector<std::string> errors_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

paperloom_core::Result<std::unique_ptr<DebouncedWatcher>> DebouncedWatcher::create(std::chrono::milliseconds quiet,
                                                                                   Handler handler) {
  // Non-blocking, since drain() reads until nothing is left and would otherwise hang there.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  // The watcher owns all three descriptors from here and closes them in its destructor.
  return std::unique_ptr<DebouncedWatcher>(new InotifyWatcher(fd, pipefd[0], pipefd[1], quiet, std::move(handler)));
}

}  // namespace paperloom_lib::watcher
