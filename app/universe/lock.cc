#include "app/universe/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/process/lifecycle.h"
#include "app/process/paths.h"
#include "core/fetch/paper_folder.h"
#include "core/fs/read.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/text/uuid.h"

namespace paperloom_lib::universe::lock {

namespace json = paperloom_core::json;
namespace log = paperloom_core::log;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::universe::lock";

struct LockFileRecord {
  std::uint32_t pid = 0;
  std::string hostname;
  std::string appVersion;
  std::int64_t acquiredAtMs = 0;
  std::int64_t heartbeatAtMs = 0;
  std::optional<std::string> machineId;
  std::optional<std::int64_t> processStartedAtMs;
};

}  // namespace
}  // namespace paperloom_lib::universe::lock

namespace paperloom_core::json {
template <>
struct Record<paperloom_lib::universe::lock::LockFileRecord> {
  using T = paperloom_lib::universe::lock::LockFileRecord;
  static constexpr std::string_view name = "LockFile";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(
      field("pid", &T::pid), field("hostname", &T::hostname), field("appVersion", &T::appVersion),
      field("acquiredAtMs", &T::acquiredAtMs), field("heartbeatAtMs", &T::heartbeatAtMs),
      field("machineId", &T::machineId), field("processStartedAtMs", &T::processStartedAtMs));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::universe::lock {

namespace {

std::mutex clock_mu;
std::shared_ptr<Clock>& clock_slot() {
  static std::shared_ptr<Clock> c;
  return c;
}
std::shared_ptr<Clock> clock() {
  std::lock_guard lock(clock_mu);
  return clock_slot() ? clock_slot() : system_clock();
}
std::atomic<std::int64_t> period_ms{30000};

std::mutex version_mu;
std::string& version_slot() {
  static std::string* v = new std::string;
  return *v;
}
std::string app_version() {
  std::lock_guard lock(version_mu);
  return version_slot();
}
std::string fmt_holder(const LockInfo& info) { return info.hostname + ":" + std::to_string(info.pid); }

struct Heartbeat {
  std::string root;
  fs::path path;
  std::int64_t acquired_at_ms = 0;
  paperloom_core::events::SinkPtr events;
  std::shared_ptr<Clock> clock;
  Notify wake;
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct Held {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Heartbeat>> roots;
  // One acquisition at a time per root, so overlapping calls never start two beats.
  std::mutex acquiring_mu;
  std::map<std::string, std::shared_ptr<std::mutex>> acquiring;
  // Beats that stopped by themselves because another instance took their root:
  // their threads still finish their last steps (the log line, the event), so
  // a release joins them instead of letting them run on while the process ends.
  std::vector<std::shared_ptr<Heartbeat>> retired;
};
Held& HELD() {
  static Held* h = new Held;  // lives to the very end: the exit release runs late
  return *h;
}

std::shared_ptr<std::mutex> acquisition_guard(const std::string& root) {
  auto& h = HELD();
  std::lock_guard lock(h.acquiring_mu);
  auto& m = h.acquiring[root];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::optional<std::string> read_text(const fs::path& p) {
  auto text = paperloom_core::files::read_all(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Instances of one machine take the hidden folder's advisory lock around each
// read-decide-write of the lock file, so a displaced holder's beat can never
// slip its record in between another instance's take-over and its read-back.
// Where the folder is missing (or the file system ignores such locks) the steps
// run unguarded, as they would on a share between machines.
class FolderGuard {
 public:
  explicit FolderGuard(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  int fd_;
};

void stop_and_join(const std::shared_ptr<Heartbeat>& hb) {
  hb->stop = true;
  hb->wake.notify_one();
  if (hb->thread.joinable()) {
    if (hb->thread.get_id() == std::this_thread::get_id()) hb->thread.detach();
    else hb->thread.join();
  }
}

void delete_if_ours(const fs::path& path) {
  auto current = read_lock(path);
  if (current && is_ours(*current)) {
    std::error_code ec;
    fs::remove(path, ec);  // a failure leaves a file that ages out
  }
}

void beat(const std::shared_ptr<Heartbeat>& hb) {
  for (;;) {
    const auto deadline = hb->clock->now() + std::chrono::milliseconds(period_ms.load());
    while (!hb->stop && hb->clock->now() < deadline) (void)hb->wake.wait_until(*hb->clock, deadline);
    if (hb->stop) return;
    FolderGuard guard(hb->path.parent_path());
    // Another instance that took the root over with `force` owns it now: writing
    // our record back would make two instances hold one root.
    if (auto current = read_lock(hb->path); current && !is_ours(*current)) {
      bool mine = false;
      {
        auto& h = HELD();
        std::lock_guard lock(h.mu);
        auto it = h.roots.find(hb->root);
        if (it != h.roots.end() && it->second == hb) {
          h.roots.erase(it);
          mine = true;
        }
      }
      if (!mine) return;  // a release is under way and joins this thread
      {
        auto& h = HELD();
        std::lock_guard lock(h.mu);
        h.retired.push_back(hb);
      }
      log::warn(kTarget, "universe lock lost to another instance",
                {{"root", hb->root}, {"holder", fmt_holder(*current)}});
      if (hb->events) {
        hb->events->emit_json(std::string(kLockLostEvent), Json{{"rootPath", hb->root}, {"holder", to_json(*current)}});
      }
      return;
    }
    LockInfo info = our_info();
    info.acquired_at_ms = hb->acquired_at_ms;
    if (auto w = write_lock(hb->path, info); !w) {
      log::warn(kTarget, "universe lock heartbeat failed", {{"root", hb->root}, {"error", w.error().display()}});
    }
  }
}

[[maybe_unused]] const bool kExitHookRegistered = (on_exit_release(&release_all_blocking), true);

}  // namespace

Json to_json(const LockInfo& info) { return json::write(info); }

Json to_json(const LockAcquireResult& r) { return json::write(r); }

fs::path lock_path(const fs::path& root) { return root / ".paperloom" / "lock"; }

std::string lock_file_text(const LockFile& file) {
  Json j = to_json(file.info);
  if (file.machine_id) j["machineId"] = *file.machine_id;
  return json::dump_pretty(j);
}

std::optional<LockFile> parse_lock_file(std::string_view text) {
  auto r = json::read_text<LockFileRecord>(text);
  if (!r) return std::nullopt;
  LockFile f;
  f.info = LockInfo{r->pid, r->hostname, r->appVersion, r->acquiredAtMs, r->heartbeatAtMs};
  f.machine_id = r->machineId;
  f.process_started_at_ms = r->processStartedAtMs;
  return f;
}

std::optional<LockFile> read_lock_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  return parse_lock_file(*text);
}

std::optional<LockInfo> read_lock(const fs::path& path) {
  auto f = read_lock_file(path);
  if (!f) return std::nullopt;
  return f->info;
}

paperloom_core::Status write_lock(const fs::path& path, const LockInfo& info) {
  LockFile file{info, machine_id(), std::nullopt};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // the write below reports a failure
  auto w = paperloom_core::pipeline::atomic::write_atomic_sync(path, lock_file_text(file));
  if (!w) return std::unexpected(paperloom_core::Error::io(std::move(w.error())));
  return {};
}

std::int64_t now_ms() { return clock()->wall_ms(); }

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown-host";
  return buf;
}

LockInfo our_info() {
  const std::int64_t now = now_ms();
  return LockInfo{static_cast<std::uint32_t>(::getpid()), host_name(), app_version(), now, now};
}

bool is_ours(const LockInfo& info) {
  return info.pid == static_cast<std::uint32_t>(::getpid()) && info.hostname == host_name();
}

bool left_by_exited_local_process(const LockFile& file) {
  if (!file.machine_id) return false;
  const auto mine = machine_id();
  if (!mine || *mine != *file.machine_id) return false;
  if (file.info.pid == static_cast<std::uint32_t>(::getpid())) return false;
  const auto pid = static_cast<std::int32_t>(file.info.pid);
  if (pid < 0) return false;
  // Only "no such process" is proof; EPERM means it lives under another user.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::optional<std::string> machine_id_in(const std::optional<fs::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  const fs::path dir = *config_dir / "paperloom";
  const fs::path file = dir / "machine-id";
  if (auto text = read_text(file)) {
    std::string id = trim(*text);
    if (!id.empty()) return id;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  const std::string id = paperloom_core::text::new_uuid_v4();
  // A plain write: the id is written once and a torn write is replaced next time.
  std::ofstream os(file, std::ios::binary | std::ios::trunc);
  if (!os) return std::nullopt;
  os << id;
  os.close();
  if (!os) return std::nullopt;
  return id;
}

namespace {
std::mutex machine_mu;
std::optional<std::optional<std::string>>& machine_slot() {
  static auto* s = new std::optional<std::optional<std::string>>;
  return *s;
}
}  // namespace

std::optional<std::string> machine_id() {
  std::lock_guard lock(machine_mu);
  auto& slot = machine_slot();
  if (!slot) slot = machine_id_in(user_config_dir());
  return *slot;
}

void set_machine_id(std::optional<std::string> id) {
  std::lock_guard lock(machine_mu);
  machine_slot() = std::move(id);
}

paperloom_core::Result<LockAcquireResult> acquire(const std::string& root, bool force, const AcquireEnv& env) {
  if (!env.app_version.empty()) {
    std::lock_guard lock(version_mu);
    version_slot() = env.app_version;
  }
  auto guard = acquisition_guard(root);
  std::lock_guard acquiring(*guard);
  if (is_held(root)) return LockAcquireResult{true, std::nullopt, std::nullopt};

  const fs::path path = lock_path(root);
  FolderGuard folder(path.parent_path());
  if (auto file = read_lock_file(path)) {
    const bool exited = left_by_exited_local_process(*file);
    const std::int64_t now = now_ms();
    const bool ours = is_ours(file->info);
    if (!ours && !exited) {
      const std::int64_t age = now - file->info.heartbeat_at_ms;
      if (age < kStaleMs && !force) {
        return LockAcquireResult{false, file->info, std::max<std::int64_t>(age, 0)};
      }
    }
  }
  const LockInfo info = our_info();
  if (auto w = write_lock(path, info); !w) return std::unexpected(std::move(w.error()));
  auto back = read_lock(path);
  if (!back) return std::unexpected(paperloom_core::Error::msg("universe lock vanished after write"));
  if (!is_ours(*back)) {
    return LockAcquireResult{false, *back, std::max<std::int64_t>(now_ms() - back->heartbeat_at_ms, 0)};
  }
  auto hb = std::make_shared<Heartbeat>();
  hb->root = root;
  hb->path = path;
  hb->acquired_at_ms = info.acquired_at_ms;
  hb->events = env.events;
  hb->clock = clock();
  {
    auto& h = HELD();
    std::lock_guard lock(h.mu);
    h.roots[root] = hb;
    // Started under the lock so a loss noticed at once finds the thread set.
    hb->thread = std::thread([hb] { beat(hb); });
  }
  log::info(kTarget, "universe lock acquired", {{"root", root}});
  return LockAcquireResult{true, std::nullopt, std::nullopt};
}

// Joins the beats that stopped by themselves, of one root or (nullptr) of all.
void join_retired(const std::string* root) {
  std::vector<std::shared_ptr<Heartbeat>> done;
  {
    auto& h = HELD();
    std::lock_guard lock(h.mu);
    auto keep = std::partition(h.retired.begin(), h.retired.end(),
                               [&](const auto& hb) { return root != nullptr && hb->root != *root; });
    done.assign(std::make_move_iterator(keep), std::make_move_iterator(h.retired.end()));
    h.retired.erase(keep, h.retired.end());
  }
  for (auto& hb : done) {
    if (!hb->thread.joinable()) continue;
    if (hb->thread.get_id() == std::this_thread::get_id()) hb->thread.detach();
    else hb->thread.join();
  }
}

paperloom_core::Result<LockAcquireResult> acquire_for_opening(const std::string& root, bool force,
                                                              const AcquireEnv& env) {
  auto r = acquire(root, force, env);
  if (r && r->acquired) {
    if (auto n = paperloom_core::fetch::paper_folder::sweep_stale(root); n > 0) {
      log::info("paperloom_lib::commands::universe", "removed what interrupted writes left",
                {{"root", root}, {"entries", std::to_string(n)}});
    }
  }
  return r;
}

void release(const std::string& root) {
  join_retired(&root);
  std::shared_ptr<Heartbeat> hb;
  {
    auto& h = HELD();
    std::lock_guard lock(h.mu);
    auto it = h.roots.find(root);
    if (it == h.roots.end()) return;
    hb = std::move(it->second);
    h.roots.erase(it);
  }
  stop_and_join(hb);
  delete_if_ours(hb->path);
  log::info(kTarget, "universe lock released", {{"root", root}});
}

void release_all_blocking() {
  join_retired(nullptr);
  std::map<std::string, std::shared_ptr<Heartbeat>> all;
  {
    auto& h = HELD();
    std::lock_guard lock(h.mu);
    all.swap(h.roots);
  }
  for (auto& [root, hb] : all) {
    stop_and_join(hb);
    delete_if_ours(hb->path);
  }
}

bool is_held(const std::string& root) {
  auto& h = HELD();
  std::lock_guard lock(h.mu);
  return h.roots.count(root) > 0;
}

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lock(clock_mu);
  clock_slot() = std::move(c);
}

void set_heartbeat_period(std::chrono::milliseconds period) { period_ms = period.count(); }
std::chrono::milliseconds heartbeat_period() { return std::chrono::milliseconds(period_ms.load()); }

}  // namespace paperloom_lib::universe::lock
