/*
 * Watches folders through one inotify descriptor and one thread, and hands each subscription its
 * changes in batches once they have settled. The loop sleeps in poll until the kernel has events,
 * the eventfd is written or a batch is due; events are then sorted into the subscriptions that
 * share the kernel watch, and due batches go to their handlers with no lock held. Where both locks
 * are needed, read_mu is taken before mu. Service, thread and subscriptions share the State, so it
 * lasts as long as the last of them. The free functions at the end keep one Service for the
 * process.
 */
#include "core/watch/service.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/error.h"

namespace paperloom_core::watch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// IN_ONLYDIR makes the kernel refuse anything but a folder with ENOTDIR, which add_one uses to
// tell files apart. IN_EXCL_UNLINK ends events for files that were unlinked but are still open.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

std::error_code os_code(int err) { return std::error_code(err, std::system_category()); }

std::string os_text(int err) { return Error::io(os_code(err)).display(); }

}  // namespace

// Named rather than anonymous: State, declared in the header, holds these.
namespace subscription_parts {

// With is_transparent here and std::equal_to<> in the set, a lookup by string_view needs no
// temporary string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One subscription's side of the service.
struct Sub {
  fs::path root;
  Options options;
  // Shared with each Delivery, so a handler that stops its own subscription is not destroyed while
  // it runs.
  std::shared_ptr<Handler> handler;
  std::set<int> wds;
  // The folders of those watches, as the subscription spells them.
  std::unordered_set<std::string, TextHash, std::equal_to<>> folders;
  std::vector<Change> pending;
  // Kind and path of each entry in pending, cleared together with it: a repeat within one batch is
  // dropped.
  std::set<std::pair<int, std::string>> seen;
  std::vector<std::string> errors;
  Clock::time_point last_change{};  // Quiet: the latest new change
  std::optional<Clock::time_point> opened;  // Window: the first event of the open burst

  // An open burst counts even with nothing recorded, since a Window subscription is told of it by
  // an empty batch.
  bool holding() const { return !pending.empty() || !errors.empty() || opened.has_value(); }
  // With an interval of 200 ms and new changes at 0 and 150 ms, Window is due at 200 ms and Quiet
  // at 350 ms.
  Clock::time_point due() const {
    if (options.settle == Settle::Window && opened) return *opened + options.interval;
    return last_change + options.interval;
  }
};

}  // namespace subscription_parts

using subscription_parts::Sub;

struct State {
  // Held from a read of the kernel's queue to the end of its handling, so that
  // the service's thread and sync() see the changes in the kernel's order.
  std::mutex read_mu;
  std::mutex mu;
  std::condition_variable idle;  // a handler call ended
  int inotify = -1;
  int wake = -1;
  std::error_code init_error;
  bool stopped = false;
  std::thread thread;
  std::thread::id thread_id;
  // Starts at 1, because 0 stands for no running handler and for a moved-from Subscription.
  std::uint64_t next_id = 1;
  std::uint64_t running = 0;  // the subscription whose handler runs now
  std::map<std::uint64_t, Sub> subs;
  // Kernel watch -> the subscriptions that share it, each with its own spelling
  // of the folder's path (two roots may reach one folder by different paths).
  std::map<int, std::map<std::uint64_t, fs::path>> wds;

  ~State() {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  // --- under mu ---

  std::optional<int> add_one(std::uint64_t id, Sub& sub, const fs::path& dir, bool allow_file) {
    // For a folder this descriptor already watches, the kernel returns the same number again,
    // which is why one watch can have several users.
    int wd = ::inotify_add_watch(inotify, dir.c_str(), kMask);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOTDIR && allow_file) wd = ::inotify_add_watch(inotify, dir.c_str(), kMask & ~IN_ONLYDIR);
      if (wd < 0) {
        // Puts back the first error after a failed second try; subscribe reads errno right after
        // this call.
        errno = err;
        return std::nullopt;
      }
    }
    // A new entry starts as an empty path. One that is not empty means the folder was already
    // watched under some spelling, which gives way to the new one.
    fs::path& spelled = wds[wd][id];
    if (!spelled.empty()) sub.folders.erase(spelled.native());
    spelled = dir;
    sub.folders.insert(dir.native());
    sub.wds.insert(wd);
    return wd;
  }

  // A folder that cannot be watched, for example because it vanished since the walk, is skipped
  // and the others are still added.
  void add_all(std::uint64_t id, Sub& sub, const std::vector<fs::path>& dirs) {
    for (const auto& d : dirs) (void)add_one(id, sub, d, false);
  }

  void release(std::uint64_t id, const Sub& sub) {
    for (int wd : sub.wds) {
      auto it = wds.find(wd);
      if (it == wds.end()) continue;
      it->second.erase(id);
      // The kernel's watch goes only with its last user. The IN_IGNORED that follows then finds no
      // entry and is dropped in on_event.
      if (it->second.empty()) {
        if (inotify >= 0) ::inotify_rm_watch(inotify, wd);
        wds.erase(it);
      }
    }
  }

  // Compares the text of the paths without touching the disk: for root /a, /a/b gives "b" and
  // passes, /x gives "../x" and does not.
  static bool under_root(const Sub& sub, const fs::path& p) {
    if (!sub.options.recursive) return false;
    auto rel = p.lexically_relative(sub.root);
    return !rel.empty() && *rel.begin() != "..";
  }

  // on_read hears of each change at once, repeats included, and runs with mu held, so it must not
  // call back into the subscription or the service. Only a change new to the batch moves
  // last_change: a file written over and over does not put off a Quiet batch.
  static void record(Sub& sub, ChangeKind kind, fs::path path, Clock::time_point now) {
    if (sub.options.on_read) sub.options.on_read(Change{kind, {path}});
    auto key = std::make_pair(static_cast<int>(kind), path.string());
    if (sub.seen.insert(key).second) {
      sub.pending.push_back(Change{kind, {std::move(path)}});
      sub.last_change = now;
    }
  }

  // A change of kind Other with no path goes to on_read alone; the batch gets the error text
  // instead.
  static void lost_track(Sub& sub) {
    if (sub.options.on_read) sub.options.on_read(Change{ChangeKind::Other, {}});
  }

  static void error(Sub& sub, std::string text, Clock::time_point now) {
    sub.errors.push_back(std::move(text));
    sub.last_change = now;
  }

  // Only the first event opens the window; later ones do not extend it.
  static void touch(Sub& sub, Clock::time_point now) {
    if (sub.options.settle == Settle::Window && !sub.opened) sub.opened = now;
  }

  void on_event(const inotify_event& ev, Clock::time_point now) {
    // Has to come before the lookup: an overflow belongs to no watch, and any subscription may
    // have lost events.
    if (ev.mask & IN_Q_OVERFLOW) {
      for (auto& [id, sub] : subs) {
        lost_track(sub);
        error(sub, "event queue overflowed", now);
        touch(sub, now);
      }
      return;
    }
    auto it = wds.find(ev.wd);
    // Events for a watch already released can still be in the queue.
    if (it == wds.end()) return;
    const auto users = it->second;  // adding folders below may touch the map
    // The kernel has dropped this watch, so its number is forgotten everywhere and release will
    // not use it later.
    if (ev.mask & IN_IGNORED) {
      for (const auto& [id, dir] : users) {
        if (auto s = subs.find(id); s != subs.end()) {
          if (s->second.options.on_read) s->second.options.on_read(Change{ChangeKind::Other, {dir}});
          s->second.wds.erase(ev.wd);
          s->second.folders.erase(dir.native());
          touch(s->second, now);
        }
      }
      wds.erase(ev.wd);
      return;
    }
    for (const auto& [id, dir] : users) {
      auto s = subs.find(id);
      if (s == subs.end()) continue;
      Sub& sub = s->second;
      touch(sub, now);
      // A name comes only with events about an entry of the watched folder; without one the event
      // is about the watched path itself.
      fs::path path = ev.len ? dir / ev.name : dir;
      const bool is_dir = ev.mask & IN_ISDIR;
      if (ev.mask & IN_CREATE) {
        // Watched before it is recorded, so by the time on_read hears of the folder its contents
        // are under watch.
        if (is_dir && under_root(sub, path)) grow(id, sub, path);
        record(sub, ChangeKind::Create, path, now);
      } else if (ev.mask & IN_DELETE) {
        record(sub, ChangeKind::Remove, path, now);
      } else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
        if ((ev.mask & IN_MOVED_TO) && is_dir && under_root(sub, path)) grow(id, sub, path);
        record(sub, ChangeKind::ModifyName, path, now);
      } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
        // Both kernel events become one kind, so a write and the close after it make a single
        // entry in the batch.
        record(sub, ChangeKind::ModifyData, path, now);
      } else if (ev.mask & IN_ATTRIB) {
        record(sub, ChangeKind::ModifyMetadata, path, now);
      } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // Only the root is reported here; the removal of a folder below it arrives as IN_DELETE
        // from its parent's watch.
        if (ev.len == 0 && sub.options.recursive && path == sub.root) record(sub, ChangeKind::Remove, path, now);
      }
    }
  }

  // A folder that appeared below a recursive root, and everything in it.
  void grow(std::uint64_t id, Sub& sub, const fs::path& dir) {
    (void)add_one(id, sub, dir, false);
    // Listed after the folder itself is watched: a subfolder made in between is in the list or
    // raises its own event, and adding it twice does no harm.
    add_all(id, sub, folders_below(dir));
  }

  static std::vector<fs::path> folders_below(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      // is_directory follows links, so the second test is what keeps linked folders out.
      if (it->is_directory(sec) && !it->is_symlink(sec)) out.push_back(it->path());
    }
    return out;
  }

  // Reads what the kernel has; a failed read reaches every subscription as an
  // error. True when anything was read (under read_mu).
  bool read_queue() {
    // Aligned because the events are read in place. The kernel hands out whole events only, so
    // nothing carries over to the next read.
    alignas(inotify_event) char buf[64 * 1024];
    bool any = false;
    for (;;) {
      const ssize_t n = ::read(inotify, buf, sizeof buf);
      const auto now = Clock::now();
      if (n <= 0) {
        // EAGAIN means the queue is empty, as the descriptor does not block.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          const std::string text = os_text(errno);
          std::lock_guard lock(mu);
          for (auto& [id, sub] : subs) {
            lost_track(sub);
            error(sub, text, now);
            touch(sub, now);
          }
          return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return any;
      }
      any = true;
      std::lock_guard lock(mu);
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        // ev->len includes the padding after the name, so this lands on the next event.
        p += sizeof(inotify_event) + ev->len;
        on_event(*ev, now);
      }
    }
  }

  void drain() {
    std::lock_guard rd(read_mu);
    (void)read_queue();
  }

  bool live(std::uint64_t id) {
    std::lock_guard lock(mu);
    return !stopped && !init_error && subs.contains(id);
  }

  // True means that what the kernel had queued has reached on_read and the pending lists; the
  // handlers may still be to come. Taking read_mu also waits for a read the thread has under way.
  bool sync(std::uint64_t id) {
    {
      std::lock_guard rd(read_mu);
      if (!live(id)) return false;
      if (!read_queue()) return live(id);
    }
    // What was read may make a batch due earlier than the thread's wait.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    return live(id);
  }

  // Holds all a handler call needs, so deliver can work without mu even if the subscription is
  // gone.
  struct Delivery {
    std::uint64_t id;
    std::shared_ptr<Handler> handler;
    Batch batch;
  };

  // Takes the batches whose time has come (under mu).
  std::vector<Delivery> take_due(Clock::time_point now) {
    std::vector<Delivery> out;
    for (auto& [id, sub] : subs) {
      if (!sub.holding() || sub.due() > now) continue;
      sub.opened.reset();
      // Errors go out first in a batch of their own, then the events. An unchanged size means
      // neither was there.
      const std::size_t before = out.size();
      if (!sub.errors.empty()) {
        Batch b;
        b.errors = std::move(sub.errors);
        sub.errors.clear();
        out.push_back({id, sub.handler, std::move(b)});
      }
      if (!sub.pending.empty()) {
        Batch b;
        b.events = std::move(sub.pending);
        sub.pending.clear();
        sub.seen.clear();
        out.push_back({id, sub.handler, std::move(b)});
      } else if (sub.options.settle == Settle::Window && out.size() == before) {
        out.push_back({id, sub.handler, Batch{}});  // a burst of events that named nothing to record
      }
    }
    return out;
  }

  // Milliseconds until the next batch is due; -1 when nothing is held.
  int timeout(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    for (const auto& [id, sub] : subs) {
      if (!sub.holding()) continue;
      const auto due = sub.due();
      if (!next || due < *next) next = due;
    }
    if (!next) return -1;
    if (*next <= now) return 0;
    // Rounded up: with 0.4 ms left, a wait cut to 0 would make the loop spin until the batch is
    // due.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
  }

  // mu is free during the call, so a handler may subscribe or stop subscriptions; running tells
  // stop() whose call to wait for.
  void deliver(std::vector<Delivery>& out) {
    for (auto& d : out) {
      {
        std::lock_guard lock(mu);
        if (stopped || !subs.contains(d.id)) continue;  // ended by an earlier handler of this round
        running = d.id;
      }
      (*d.handler)(d.batch);
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      idle.notify_all();
    }
  }

  void loop() {
    while (true) {
      int wait;
      {
        std::lock_guard lock(mu);
        if (stopped) return;
        wait = timeout(Clock::now());
      }
      pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
      const int r = ::poll(fds, 2, wait);
      {
        std::lock_guard lock(mu);
        if (stopped) return;
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (r > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t woken;
        // Resets the eventfd's counter; otherwise poll would return at once from then on.
        [[maybe_unused]] auto n = ::read(wake, &woken, sizeof woken);
      }
      if (r > 0 && (fds[0].revents & POLLIN)) drain();
      std::vector<Delivery> out;
      {
        std::lock_guard lock(mu);
        // Reached after a timeout as well as after events, so this one place serves both.
        out = take_due(Clock::now());
      }
      deliver(out);
    }
  }
};

Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Ends the subscription held so far, which would otherwise stay registered with no owner.
    stop();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Subscription::stop() {
  if (!state_) return;
  // Makes a second stop() do nothing, and keeps the State and its mutex alive until the lock below
  // is released.
  auto state = std::move(state_);
  std::unique_lock lock(state->mu);
  if (auto it = state->subs.find(id_); it != state->subs.end()) {
    state->release(id_, it->second);
    state->subs.erase(it);
  }
  // After stop() returns on another thread, the handler is not running. On the service's own
  // thread the wait would be for the very handler that called it, and would never end.
  if (std::this_thread::get_id() != state->thread_id) {
    state->idle.wait(lock, [&] { return state->running != id_; });
  }
}

bool Subscription::sync() { return state_ && state_->sync(id_); }

bool Subscription::watches(std::string_view folder) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  auto it = state_->subs.find(id_);
  // Compares exact text, so the folder must be spelled as it was when the watch was added.
  return it != state_->subs.end() && it->second.folders.contains(folder);
}

// Does not report a failed setup itself: the error is kept, and each subscribe returns it.
Service::Service() : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.inotify < 0) {
    s.init_error = os_code(errno);
    return;
  }
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) {
    s.init_error = os_code(errno);
    return;
  }
  s.thread = std::thread([state = state_] { state->loop(); });
  s.thread_id = s.thread.get_id();
  pthread_setname_np(s.thread.native_handle(), "file-watch");  // named before anyone looks
}

Service::~Service() { stop(); }

void Service::stop() {
  State& s = *state_;
  {
    // Released before the join, since the loop needs mu to see stopped.
    std::lock_guard lock(s.mu);
    s.stopped = true;
  }
  if (s.wake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s.wake, &one, sizeof one);
  }
  if (s.thread.joinable()) {
    // A handler may be what ends the Service, and a thread cannot join itself. Detached, it leaves
    // the loop at the next check, with the State kept alive by its own copy of the pointer.
    if (s.thread.get_id() == std::this_thread::get_id()) s.thread.detach();
    else s.thread.join();
  }
  s.idle.notify_all();
}

std::expected<Subscription, std::error_code> Service::subscribe(const fs::path& root, const Options& options,
                                                                Handler handler) {
  State& s = *state_;
  if (s.init_error) return std::unexpected(s.init_error);
  // The walk of a large tree happens before the lock, which the thread needs
  // for every event of every subscription.
  const std::vector<fs::path> below = options.recursive ? State::folders_below(root) : std::vector<fs::path>{};
  std::lock_guard lock(s.mu);
  if (s.stopped) return std::unexpected(os_code(ECANCELED));
  const std::uint64_t id = s.next_id++;
  Sub sub;
  sub.root = root;
  sub.options = options;
  sub.handler = std::make_shared<Handler>(std::move(handler));
  if (!s.add_one(id, sub, root, options.files_too)) {
    // Saved first, because the system calls in release may change errno.
    const int err = errno;
    s.release(id, sub);
    return std::unexpected(os_code(err));
  }
  s.add_all(id, sub, below);
  // Registered last; with mu held throughout, the thread does not see watches whose subscription
  // is not there yet.
  s.subs.emplace(id, std::move(sub));
  return Subscription(state_, id);
}

namespace {

struct ProcessService {
  std::mutex mu;
  std::unique_ptr<Service> service;
};

ProcessService& process_service() {
  static ProcessService p;  // destroyed at exit, which joins the thread
  return p;
}

}  // namespace

std::expected<Subscription, std::error_code> subscribe(const fs::path& root, const Options& options,
                                                       Handler handler) {
  auto& p = process_service();
  // Held through the whole subscribe, so shutdown cannot take the service away in the middle. A
  // call after shutdown starts a new one.
  std::lock_guard lock(p.mu);
  if (!p.service) p.service = std::make_unique<Service>();
  return p.service->subscribe(root, options, std::move(handler));
}

void shutdown() {
  std::unique_ptr<Service> service;
  {
    auto& p = process_service();
    std::lock_guard lock(p.mu);
    service = std::move(p.service);
  }
  service.reset();  // outside the lock: a handler may be subscribing right now
}

}  // namespace paperloom_core::watch
