#include "app/watcher/files.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/fs/os_error.h"
#include "core/watch/service.h"

namespace paperloom_lib::watcher::files {

namespace stdfs = std::filesystem;
using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::Status;

namespace {

constexpr auto kDebounce = std::chrono::milliseconds(80);

std::atomic<std::uint64_t> NEXT_WATCH_ID{1};

std::string os_text(int err, const stdfs::path& folder) {
  return fmt::format("{} about [\"{}\"]",
                     paperloom_core::files::os_error_text(paperloom_core::error::IoError::from_errno(err)),
                     folder.native());
}

struct WatchEntry {
  // Ended outside the registry lock: ending waits for a running handler, which
  // takes that lock itself.
  paperloom_core::watch::Subscription watcher;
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

// Never destroyed: the watch service may still run a handler while the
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
  return stat_sig(st);
}

std::string stat_sig(const struct stat& st) {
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

namespace {

void record_self_sig(const stdfs::path& path, const std::string& sig) {
  const stdfs::path canon = files::canonical(path);
  auto& reg = WATCHERS();
  std::lock_guard lock(reg.mutex);
  if (reg.broken) return;
  for (auto& [id, entry] : reg.entries) {
    // Compared as paths, so doubled or trailing separators do not matter.
    if (same_path(entry.path, canon)) entry.self_write_sig = sig;
  }
}

}  // namespace

void record_self_write(const stdfs::path& path) { record_self_sig(path, stat_sig(files::canonical(path))); }

SelfWrite::SelfWrite(const stdfs::path& path) : path_(path) {
  // The file may not exist yet: its folder's canonical form names it as well.
  const stdfs::path canon = files::canonical(path);
  const stdfs::path weak = files::canonical(path.parent_path().empty() ? stdfs::path(".") : path.parent_path()) /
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
  if (!finished_) finish(nullptr);
}

void SelfWrite::succeeded(const struct stat& written) { finish(&written); }

void SelfWrite::finish(const struct stat* written) {
  finished_ = true;
  // Ours is the file as written, not whatever the path holds by now: a change
  // made since the rename is someone else's and is judged as such below.
  if (written) record_self_sig(path_, stat_sig(*written));
  if (ids_.empty()) return;
  const std::string sig = stat_sig(files::canonical(path_));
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

Result<std::uint64_t> watch_file(const std::string& file_path, paperloom_core::events::SinkPtr sink) {
  const std::uint64_t id = NEXT_WATCH_ID.fetch_add(1);
  const stdfs::path canon = files::canonical(stdfs::path(file_path));
  stdfs::path folder = canon.parent_path();
  if (folder.empty() || canon == canon.root_path()) folder = ".";
  const std::string sig = stat_sig(canon);
  // Every batch of the folder's events only asks for a fresh look at the file.
  const paperloom_core::watch::Options options{
      .recursive = false, .files_too = false, .settle = paperloom_core::watch::Settle::Window, .interval = kDebounce};
  auto watcher = paperloom_core::watch::subscribe(
      folder, options, [id, canon, sink](const paperloom_core::watch::Batch&) { on_batch(id, canon, sink); });
  if (!watcher) return std::unexpected(Error::msg(os_text(watcher.error().value(), folder)));
  // Declared before the lock, so a watch that is not kept ends after unlocking.
  WatchEntry entry;
  entry.watcher = std::move(*watcher);
  entry.path = canon;
  entry.last_sig = sig;
  entry.sink = sink;
  auto& reg = WATCHERS();
  std::lock_guard lock(reg.mutex);
  if (reg.broken) return std::unexpected(Error::msg(std::string(kPoisoned)));
  try {
    reg.entries.emplace(id, std::move(entry));
  } catch (...) {
    reg.broken = true;
    return std::unexpected(Error::msg(std::string(kPoisoned)));
  }
  return id;
}

Status unwatch_file(std::uint64_t id) {
  decltype(Registry::entries)::node_type gone;  // ends after the lock is released
  auto& reg = WATCHERS();
  std::lock_guard lock(reg.mutex);
  if (reg.broken) return std::unexpected(Error::msg(std::string(kPoisoned)));
  gone = reg.entries.extract(id);
  return {};
}

}  // namespace paperloom_lib::watcher::files
