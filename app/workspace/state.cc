/*
 * Runs one thread per library root that keeps the workspace state in memory and changes it only
 * through messages from a bounded queue. Handles push a message carrying a promise and block on
 * its future; run() takes one message at a time, so the state itself needs no lock. A change bumps
 * a version and sets a deadline; once that passes, a snapshot is written elsewhere and SaveDone
 * returns through the queue. The shared Disk record orders those saves against the owner's own. A
 * process-wide map keyed by canonical path hands out handles, and an exit hook flushes the owners.
 */
#include "app/workspace/state.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "app/process/lifecycle.h"
#include "app/universe/neighbours.h"
#include "app/shell/host.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/json_util.h"
#include "core/runtime.h"
#include "core/text/utf8.h"

namespace paperloom_lib::workspace::state {

namespace fs = std::filesystem;
namespace json = paperloom_core::json;
namespace plog = paperloom_core::log;
using paperloom_core::Error;

namespace {
constexpr std::string_view kTarget = "paperloom_lib::workspace::state";
using Writer = std::function<Status(const fs::path&, std::string_view)>;

Status atomic_write(const fs::path& target, std::string_view bytes) {
  auto r = paperloom_core::pipeline::atomic::write_atomic_sync(target, bytes);
  if (!r) return std::unexpected(Error::io(r.error()));
  return {};
}

Error channel_closed() { return Error::msg("channel closed"); }

// A system clock set before 1970 gives 0, so the quarantine name never carries a minus sign.
std::int64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Moves the state file aside without ever replacing an earlier quarantined copy
// (two damaged files within one second must both survive).
std::optional<fs::path> quarantine(const fs::path& file) {
  const std::string base = file.string() + ".corrupt-" + std::to_string(unix_seconds());
  // With seconds 1700000000 the first name ends in ".corrupt-1700000000", the next in
  // ".corrupt-1700000000-2", and so on up to "-999"; after that the file stays where it is and the
  // caller gets nullopt.
  for (int n = 1; n < 1000; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE makes the existence check and the move one step, so a copy that appears in
    // between is not overwritten. Only EEXIST is worth another name; other errors would fail
    // again.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return fs::path(candidate);
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

// An empty `write` falls back to the atomic writer, so callers outside an owner can leave it out.
Status save_now(const fs::path& root, const RootStateDTO& state, const Writer& write) {
  const fs::path target = root / kStateFile;
  std::error_code ec;
  fs::create_directories(root, ec);  // a failure shows in the write itself
  const std::string text = actions::to_pretty_text(state);
  return write ? write(target, text) : atomic_write(target, text);
}

LoadedState load_root_state(const fs::path& root, const Writer& write) {
  const fs::path file = root / kStateFile;
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling symlink counts as a state file that is
  // there and is not taken for a fresh root.
  if (!fs::exists(fs::symlink_status(file, ec)) || ec) {
    // A folder becomes a library root here.
    LoadedState fresh{actions::default_state(), false};
    fs::create_directories(root / kDataFolder, ec);
    // A failed first write is only logged: the root still opens writable, and a later save tries
    // again.
    if (auto r = save_now(root, fresh.state, write); !r) {
      plog::warn(kTarget, "workspace state could not be written", {{"path", file.string()}, {"error", r.error().display()}});
    }
    return fresh;
  }
  // Shared end for each kind of damaged file. The default state may be writable only once the
  // damaged file has been moved away; otherwise read_only keeps later saves off it.
  auto set_aside = [&](std::string_view why, std::string error) -> LoadedState {
    auto moved = quarantine(file);
    if (!moved) {
      // Starting empty would overwrite the only copy at the next save.
      plog::error(kTarget, "workspace state could not be set aside; opening READ-ONLY",
                 {{"path", file.string()}, {"error", std::strerror(errno)}});
      return {actions::default_state(), true};
    }
    plog::error(kTarget, why, {{"path", file.string()}, {"quarantine", moved->string()}, {"error", std::move(error)}});
    return {actions::default_state(), false};
  };

  auto text = paperloom_core::pipeline::json_util::read_file(file);
  if (!text) return set_aside("workspace state could not be read; preserving it and starting empty", text.error().display());
  if (!paperloom_core::text::is_valid_utf8(*text)) {
    return set_aside("workspace state could not be read; preserving it and starting empty", "stream did not contain valid UTF-8");
  }
  // A key that occurs twice in one object does not make the file corrupt; the last value counts.
  auto parsed = json::parse_value(*text, {json::Duplicates::LastWins});
  if (!parsed) {
    return set_aside("workspace state failed to parse; preserving corrupt file and starting empty", parsed.error().display());
  }
  const auto version = actions::stored_version(*parsed);
  auto migrated = actions::migrate(*parsed);
  // Checked before `usable`: a file from a newer schema may not read as a state here, yet it must
  // stay in place and not be quarantined as damaged.
  if (version > actions::kSchemaVersion) {
    plog::error(kTarget, "workspace state was written by a newer app version; opening READ-ONLY (changes this session won't be saved)",
               {{"path", file.string()}, {"file_version", std::to_string(version)},
                {"supported", std::to_string(actions::kSchemaVersion)}});
    return {std::move(migrated.state), true};
  }
  if (!migrated.usable) {
    return set_aside("workspace state does not read as a workspace; preserving it and starting empty",
                     "not a workspace state");
  }
  return {std::move(migrated.state), false};
}

// Gives the key under which owners are found, so two spellings must end up equal: without
// symlinks, "/a/b/../c/" becomes "/a/c". weakly_canonical accepts a path whose tail does not exist
// yet; if it fails, the path is tidied by text alone. The root "/" keeps its slash.
std::string canonical_root(std::string_view root) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(root), ec);
  if (ec) p = fs::path(root);
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) c = p.lexically_normal();
  std::string s = c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// ---- the queue between handles and the owner ----

namespace detail {

// `reply` is answered by the owner's thread. If the message is dropped unanswered, destroying the
// promise is what wakes the caller with an error.
struct Subscribe {
  std::string label, root_text;
  std::promise<RootStateDTO> reply;
};
struct Unsubscribe {
  std::string label;
};
struct Mutate {
  WorkspaceAction action;
  std::promise<RootStateDTO> reply;
};
struct Flush {
  std::promise<Status> reply;
};
struct Reload {
  std::promise<RootStateDTO> reply;
};
struct Shutdown {};
struct SaveDone {  // from a quiet-period save, not from a caller
  std::uint64_t version;
  bool ok;
};
using Msg = std::variant<Subscribe, Unsubscribe, Mutate, Flush, Reload, Shutdown, SaveDone>;

struct Queue {
  std::mutex mu;
  std::condition_variable ready;  // the owner waits here
  std::condition_variable room;   // senders wait here while the queue is full
  std::deque<Msg> items;
  bool closed = false;

  // Callers wait for room; the owner's own notes never wait and never count.
  bool push(Msg m, bool internal = false) {
    std::unique_lock lk(mu);
    // `closed` is part of the condition so that senders blocked on a full queue wake up and fail
    // when the owner stops, instead of waiting for room that never comes.
    if (!internal) room.wait(lk, [&] { return closed || items.size() < kQueueBound; });
    if (closed) return false;
    items.push_back(std::move(m));
    ready.notify_one();
    return true;
  }
  void close() {
    std::deque<Msg> dropped;
    {
      std::lock_guard lk(mu);
      closed = true;
      // Swapped out under the lock but destroyed after it is released, so callers woken by their
      // broken promises do not meet a held mutex.
      dropped.swap(items);  // their reply slots break: the callers see "channel closed"
    }
    room.notify_all();
  }
};

}  // namespace detail

namespace {
// A promise destroyed without a value makes get() throw future_error; here that becomes the same
// "channel closed" that a refused push gives.
template <class T>
Result<T> await(std::future<T>& f) {
  try {
    return f.get();
  } catch (const std::future_error&) {
    return std::unexpected(channel_closed());
  }
}
}  // namespace

// The future must be taken before the promise moves into the message. The call blocks until the
// owner answers, so it must not be made from the owner's own thread, for instance inside emit_to
// or nudge_readme.
Result<RootStateDTO> RootHandle::subscribe(std::string label, std::string root_text) {
  std::promise<RootStateDTO> p;
  auto f = p.get_future();
  if (!queue_->push(detail::Subscribe{std::move(label), std::move(root_text), std::move(p)})) {
    return std::unexpected(channel_closed());
  }
  return await(f);
}

// Has no reply and ignores a closed queue, but can still wait for room when the queue is full.
void RootHandle::unsubscribe(std::string label) { queue_->push(detail::Unsubscribe{std::move(label)}); }

Result<RootStateDTO> RootHandle::mutate(WorkspaceAction action) {
  std::promise<RootStateDTO> p;
  auto f = p.get_future();
  if (!queue_->push(detail::Mutate{std::move(action), std::move(p)})) return std::unexpected(channel_closed());
  return await(f);
}

// Two failures are folded into one Status: the outer result says whether the owner answered, the
// inner one whether the write worked.
Status RootHandle::flush() {
  std::promise<Status> p;
  auto f = p.get_future();
  if (!queue_->push(detail::Flush{std::move(p)})) return std::unexpected(channel_closed());
  auto r = await(f);
  if (!r) return std::unexpected(std::move(r.error()));
  return *r;
}

Result<RootStateDTO> RootHandle::reload() {
  std::promise<RootStateDTO> p;
  auto f = p.get_future();
  if (!queue_->push(detail::Reload{std::move(p)})) return std::unexpected(channel_closed());
  return await(f);
}

void RootHandle::shutdown() { queue_->push(detail::Shutdown{}); }

// ---- the owner ----

// What reached the disk, shared with the saves that run away from the owner: a
// save older than what was written already is skipped, so a slow quiet-period
// save can never put back an older state over a flush or a reload.
struct Disk {
  std::mutex mu;
  // Highest version written, or claimed by a reload; guarded by `mu`.
  std::uint64_t written = 0;
};

struct Owner::Impl {
  fs::path root;
  OwnerOptions opt;
  std::shared_ptr<detail::Queue> queue = std::make_shared<detail::Queue>();
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  std::thread thread;

  // Touched by the owner's thread only.
  RootStateDTO state;
  bool read_only = false;
  std::map<std::string, std::string> subscribers;  // label -> the root as that view spelled it
  std::optional<Clock::time_point> due;             // the scheduled save
  std::uint64_t version = 0;                        // bumped by every change
  // Kept so that reload can replay them on a freshly read file. Versions never decrease along the
  // vector.
  std::vector<std::pair<std::uint64_t, WorkspaceAction>> unsaved;  // actions not yet on disk
  std::optional<std::uint64_t> lists_changed_at;    // the lists changed and are not on disk yet
  bool stopping = false;

  // Fills in the clock, writer and spawner, so the rest calls them without a check; emit_to and
  // nudge_readme may stay empty and are tested at each use.
  Impl(fs::path r, OwnerOptions o) : root(std::move(r)), opt(std::move(o)) {
    if (!opt.clock) opt.clock = std::make_shared<SteadyClock>();
    if (!opt.write) opt.write = atomic_write;
    if (!opt.spawn) opt.spawn = [](std::function<void()> job) { paperloom_core::runtime::post_blocking(std::move(job)); };
  }

  void emit(const std::string& label, std::string_view event, const Json& payload) {
    if (opt.emit_to) opt.emit_to(label, event, payload);
  }
  // The state is serialised once, then paired with each view's own spelling of the root, by which
  // that view can recognise the event.
  void broadcast_state(bool with_read_only) {
    const Json body = actions::to_json(state);
    for (const auto& [label, root_text] : subscribers) {
      emit(label, kStateChanged, Json::array({root_text, body}));
      if (with_read_only) emit(label, kReadOnly, Json(root_text));
    }
  }

  // Writes `snapshot` (the state at `v`) unless something newer is on disk already.
  static Status write_versioned(const std::shared_ptr<Disk>& disk, const fs::path& root, const RootStateDTO& snapshot,
                                std::uint64_t v, const Writer& write) {
    // Held during the write itself, so saves of one root never overlap and a flush waits for a
    // quiet save already writing. If version 7 was flushed first, a late save of version 5 is
    // skipped and still counts as success. An equal version is written again.
    std::lock_guard g(disk->mu);
    if (v < disk->written) return {};
    auto r = save_now(root, snapshot, write);
    // Raised only on success, so a failed write blocks no later attempt.
    if (r) disk->written = v;
    return r;
  }

  // With unsaved versions 4, 5 and 6, saved(5) leaves 6. The README nudge follows the same rule:
  // lists changed at 6 wait for a save of at least 6.
  void saved(std::uint64_t v) {
    std::erase_if(unsaved, [&](const auto& e) { return e.first <= v; });
    if (lists_changed_at && *lists_changed_at <= v) {
      lists_changed_at.reset();
      if (opt.nudge_readme) opt.nudge_readme(root.string());
    }
  }

  // Runs on the owner's thread and answers with the real outcome. On failure `unsaved` stays as it
  // is, so a reload can still replay those edits.
  Status save_here() {
    auto r = write_versioned(disk, root, state, version, opt.write);
    if (r) {
      saved(version);
    } else {
      plog::warn(kTarget, "workspace state could not be saved", {{"root", root.string()}, {"error", r.error().display()}});
    }
    return r;
  }

  void start_quiet_save() {
    // Without this the loop would find the deadline passed on every turn and start save after
    // save.
    due.reset();
    auto q = queue;
    auto d = disk;
    auto path = root;
    auto write = opt.write;
    auto v = version;
    // Captures copies and shared pointers, never `this`: the job may outlive the owner. The
    // snapshot also leaves the owner free to change `state` during the write.
    opt.spawn([q, d, path, write, v, snapshot = state]() {
      auto r = write_versioned(d, path, snapshot, v, write);
      if (!r) plog::warn(kTarget, "workspace state could not be saved", {{"root", path.string()}, {"error", r.error().display()}});
      // Sent as internal so the saving thread never blocks on a full queue. Once the owner has
      // stopped, the push is refused and the note is dropped.
      q->push(detail::SaveDone{v, r.has_value()}, true);
    });
  }

  // Each change moves the deadline: edits at 0 and 200 ms lead to one save at 450 ms with the
  // default quiet period. A read-only root never gets a deadline.
  void schedule() {
    if (!read_only) due = opt.clock->now() + opt.quiet;
  }

  void handle(detail::Subscribe& m) {
    // Subscribing again under the same label replaces the earlier spelling. An empty text falls
    // back to the owner's own root path.
    subscribers[m.label] = m.root_text.empty() ? root.string() : m.root_text;
    m.reply.set_value(state);
    if (read_only) emit(m.label, kReadOnly, Json(subscribers[m.label]));
  }
  void handle(detail::Unsubscribe& m) { subscribers.erase(m.label); }
  void handle(detail::Mutate& m) {
    // Copied first because apply() consumes the action, and a reload may need it again.
    WorkspaceAction kept = m.action;
    auto next = actions::apply(state, std::move(m.action));
    ++version;
    if (next.lists != state.lists) lists_changed_at = version;
    state = std::move(next);
    unsaved.emplace_back(version, std::move(kept));
    schedule();  // the quiet period counts from the change, not from the answer
    // Answered before the broadcast, so the caller does not wait for events to the views.
    m.reply.set_value(state);
    broadcast_state(read_only);
  }
  void handle(detail::Flush& m) {
    due.reset();
    if (read_only) {
      m.reply.set_value(Status{});
      return;
    }
    m.reply.set_value(save_here());
  }
  void handle(detail::Reload& m) {
    due.reset();
    // The new version outranks any quiet save already handed out. If that save held version 5,
    // `written` becomes at least 6 and the save is skipped when it runs.
    ++version;
    {
      // Nothing older than what is about to be read may reach the disk afterwards.
      std::lock_guard g(disk->mu);
      disk->written = std::max(disk->written, version);
    }
    auto loaded = load_root_state(root, opt.write);
    state = std::move(loaded.state);
    read_only = loaded.read_only;
    if (!unsaved.empty()) {
      // Edits made since the last save go on top of what was read.
      auto before = state.lists;
      for (const auto& [v, action] : unsaved) state = actions::apply(std::move(state), action);
      ++version;
      // Restamped because a skipped save still reports success: its SaveDone with the old version
      // would otherwise erase edits that exist only in memory.
      for (auto& e : unsaved) e.first = version;
      if (state.lists != before) lists_changed_at = version;
      schedule();
    }
    if (opt.nudge_readme) opt.nudge_readme(root.string());
    broadcast_state(false);
    m.reply.set_value(state);
  }
  void handle(detail::Shutdown&) {
    due.reset();
    // The outcome has no one to go to; save_here logs a failure.
    if (!read_only) (void)save_here();
    stopping = true;
  }
  void handle(detail::SaveDone& m) {
    // A failed quiet save leaves its edits in `unsaved`.
    if (m.ok) saved(m.version);
  }

  void run() {
    // Loading happens on this thread, so the constructor returns at once and early requests wait
    // in the queue until the state is there.
    auto loaded = load_root_state(root, opt.write);
    state = std::move(loaded.state);
    read_only = loaded.read_only;
    while (!stopping) {
      std::optional<detail::Msg> msg;
      {
        std::unique_lock lk(queue->mu);
        auto any = [&] { return !queue->items.empty(); };
        if (due) {
          opt.clock->wait_until(lk, queue->ready, *due, any);
        } else {
          queue->ready.wait(lk, any);
        }
        // A passed deadline goes before waiting messages, so a busy queue cannot hold the save
        // back. The message stays queued for the next turn.
        const bool save_due = due && opt.clock->now() >= *due;
        if (!save_due) {
          // A wait may end early with no message and the deadline still ahead; then it simply
          // waits again.
          if (queue->items.empty()) continue;
          msg.emplace(std::move(queue->items.front()));
          queue->items.pop_front();
          queue->room.notify_one();
        }
      }
      if (!msg) {
        // Called after the queue lock is released, since the spawned job pushes to the same queue.
        start_quiet_save();
        continue;
      }
      std::visit([&](auto& m) { handle(m); }, *msg);
    }
    // Requests queued behind the Shutdown are dropped here and fail with "channel closed"; later
    // pushes are refused.
    queue->close();
  }
};

Owner::Owner(fs::path root, OwnerOptions options) : impl_(std::make_unique<Impl>(std::move(root), std::move(options))) {
  // The thread uses a raw pointer to Impl, which stays valid because the destructor joins before
  // impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Owner::~Owner() {
  // Refused if the owner has already stopped through a handle; the join is still needed then.
  impl_->queue->push(detail::Shutdown{});
  if (impl_->thread.joinable()) impl_->thread.join();
}

RootHandle Owner::handle() const { return RootHandle(impl_->queue); }

// ---- the process-wide owners ----

namespace {
struct Roots {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Owner>> owners;
  std::function<void(const std::string&)> nudge;
  SubscribeBoot boot;
};

Roots& roots() {
  // Never destroyed: owners live until the process ends, and the exit path has
  // flushed them by then.
  static Roots* r = new Roots();
  return *r;
}
}  // namespace

void set_readme_nudge(std::function<void(const std::string& root)> nudge) {
  std::lock_guard g(roots().mu);
  roots().nudge = std::move(nudge);
}

void set_subscribe_boot(SubscribeBoot boot) {
  std::lock_guard g(roots().mu);
  roots().boot = std::move(boot);
}

void start_subscribe_boot(shell::ShellHost* host, const std::string& root) {
  SubscribeBoot boot;
  {
    std::lock_guard g(roots().mu);
    boot = roots().boot;
  }
  if (!boot) return;
  // Posted with its own copy of the callback, so `mu` is not held while the boot runs and the boot
  // may ask for handles itself.
  paperloom_core::runtime::post([boot, host, root] { boot(host, root); });
}

RootHandle handle_for_root(shell::ShellHost* host, const std::string& root) {
  const std::string key = canonical_root(root);
  // Held from lookup to creation, so two callers cannot start two owners for one folder. `host`
  // matters only to the call that creates the owner; later calls get the existing one.
  std::lock_guard g(roots().mu);
  auto& slot = roots().owners[key];
  if (!slot) {
    OwnerOptions o;
    if (host) {
      o.emit_to = [host](const std::string& label, std::string_view event, const Json& payload) {
        (void)host->emit_to(label, event, payload);
      };
    }
    // The nudge is looked up at each call, so one set after the owner started is still used. The
    // lock is released before calling it.
    o.nudge_readme = [](const std::string& r) {
      std::function<void(const std::string&)> n;
      {
        std::lock_guard g2(roots().mu);
        n = roots().nudge;
      }
      if (n) n(r);
    };
    slot = std::make_shared<Owner>(fs::path(key), std::move(o));
  }
  return slot->handle();
}

std::optional<RootHandle> try_handle_for_root(const std::string& root) {
  const std::string key = canonical_root(root);
  std::lock_guard g(roots().mu);
  auto it = roots().owners.find(key);
  if (it == roots().owners.end()) return std::nullopt;
  return it->second->handle();
}

namespace {
// Handles are copied out so that no one waits on an owner while holding `mu`: a flush may raise
// the README nudge, which takes the same mutex on the owner's thread, and both would hang.
std::vector<RootHandle> snapshot() {
  std::lock_guard g(roots().mu);
  std::vector<RootHandle> out;
  for (const auto& [k, o] : roots().owners) out.push_back(o->handle());
  return out;
}
}  // namespace

std::optional<paperloom_core::Status> flush_if_running(const std::string& root) {
  auto handle = try_handle_for_root(root);
  if (!handle) return std::nullopt;
  return handle->flush();
}

void flush_all_roots() {
  // An owner that has already stopped stays in the map; its closed queue just refuses the message.
  for (auto& h : snapshot()) h.shutdown();
}

void flush_all_roots_in_place() {
  for (auto& h : snapshot()) (void)h.flush();
}

}  // namespace paperloom_lib::workspace::state

namespace paperloom_lib::workspace::state {
namespace {
// The exit path writes every owner's state before the library locks go.
const bool exit_flush_registered = [] {
  // Runs during static initialisation, so the hooks are in place without a call from start-up
  // code. The flush waits for each owner, so the writes have been tried when the hook returns.
  paperloom_lib::on_exit_flush([] { flush_all_roots_in_place(); });
  // Closing a library writes the state of a running owner; none is started for it.
  universe::neighbours::set_flush_workspace(&flush_if_running);
  return true;
}();
}  // namespace
}  // namespace paperloom_lib::workspace::state
