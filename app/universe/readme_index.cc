#include "app/universe/readme_index.h"

#include <map>
#include <vector>

#include "app/process/lifecycle.h"
#include "app/workspace/state.h"
#include "core/log.h"
#include "core/readme_index/readme_index.h"
#include "core/runtime.h"
#include "core/universe_settings.h"

namespace paperloom_lib::universe::readme_index {

namespace log = paperloom_core::log;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::universe::readme_index";

namespace core_ri = paperloom_core::readme_index;

class CoreSnapshot final : public TreeSnapshot {
 public:
  explicit CoreSnapshot(std::shared_ptr<const core_ri::TreeSnapshot> s) : s_(std::move(s)) {}
  bool is_relevant(const fs::path& root, const fs::path& changed) const override {
    return s_->is_relevant(root, changed);
  }

 private:
  std::shared_ptr<const core_ri::TreeSnapshot> s_;
};

// The generator of the core library behind the upkeep's small interface.
class CoreIndexer final : public ReadmeIndexer {
 public:
  paperloom_core::Result<RefreshOutcome> refresh(const fs::path& root) override {
    auto r = indexer_.refresh(root);
    if (auto s = indexer_.snapshot(); s != last_core_) {
      last_core_ = s;
      snapshot_ = std::make_shared<CoreSnapshot>(std::move(s));
    }
    if (!r) return std::unexpected(paperloom_core::Error::msg(r.error().display()));
    return RefreshOutcome{r->written};
  }
  std::shared_ptr<const TreeSnapshot> snapshot() const override { return snapshot_; }

 private:
  core_ri::ReadmeIndexer indexer_;
  std::shared_ptr<const core_ri::TreeSnapshot> last_core_;
  std::shared_ptr<const TreeSnapshot> snapshot_;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>> roots;  // ROOTS
  IndexerFactory factory;
  std::shared_ptr<Clock> clock;
  bool shut_down = false;  // the process is ending: no more upkeep
};
Registry& ROOTS() {
  static Registry* r = new Registry;
  return *r;
}

std::unique_ptr<ReadmeIndexer> new_indexer() {
  IndexerFactory f;
  {
    auto& r = ROOTS();
    std::lock_guard lock(r.mu);
    f = r.factory;
  }
  if (f) {
    if (auto i = f()) return i;
  }
  return std::make_unique<CoreIndexer>();
}

}  // namespace

Entry::Entry(std::string r) : root(std::move(r)) {}

Entry::~Entry() {
  if (!task.joinable()) return;
  if (task.get_id() == std::this_thread::get_id()) task.detach();
  else task.join();
}

void set_indexer_factory(IndexerFactory factory) {
  auto& r = ROOTS();
  std::lock_guard lock(r.mu);
  r.factory = std::move(factory);
}

void set_clock(std::shared_ptr<Clock> clock) {
  auto& r = ROOTS();
  std::lock_guard lock(r.mu);
  r.clock = std::move(clock);
}

void boot(const std::string& given) {
  // One entry per folder, whatever the spelling the caller used.
  const std::string root = workspace::state::canonical_root(given);
  if (entry_for(root)) return;
  auto entry = std::make_shared<Entry>(root);
  entry->indexer = new_indexer();
  {
    auto& r = ROOTS();
    std::lock_guard lock(r.mu);
    if (r.shut_down || r.roots.count(root)) return;
    entry->clock = r.clock ? r.clock : system_clock();
    r.roots[root] = entry;
  }
  entry->enabled = paperloom_core::universe_settings::UniverseSettings::load(root).readme_index;
  // The thread holds its own reference; whoever drops the last one joins or detaches it.
  // A stop that came first finds no task to wait for, and none is started after it.
  std::lock_guard task(entry->task_mu);
  if (entry->stopped) return;
  entry->task = std::thread([e = entry] { run(e); });
}

void run(const std::shared_ptr<Entry>& entry) {
  Clock& clock = *entry->clock;
  const auto first = clock.now() + kFirstPassDelay;
  // Nudges of the first wait are covered by the first pass.
  while (!entry->stopped && clock.now() < first) (void)entry->wake.wait_until(clock, first);
  for (;;) {
    if (entry->stopped) return;
    if (entry->enabled) refresh(*entry);
    entry->wake.wait(clock);
    const auto deadline = clock.now() + kSettleDeadline;
    while (!entry->stopped) {
      const bool nudged = entry->wake.wait_until(clock, clock.now() + kSettleTime);
      if (!nudged || clock.now() >= deadline) break;
    }
  }
}

void refresh(Entry& entry) {
  auto job = paperloom_core::runtime::run_blocking([&entry]() -> paperloom_core::Result<RefreshOutcome> {
    std::lock_guard indexer(entry.indexer_mu);
    auto outcome = entry.indexer->refresh(entry.root);
    auto snap = entry.indexer->snapshot();
    std::lock_guard snapshot(entry.snapshot_mu);
    entry.last_snapshot = std::move(snap);
    return outcome;
  });
  if (!job) {
    log::warn(kTarget, "README index refresh task failed", {{"error", job.error().display()}, {"root", entry.root}});
  } else if (!*job) {
    log::warn(kTarget, "README index refresh failed", {{"error", job->error().display()}, {"root", entry.root}});
  } else if ((*job)->rewrote) {
    log::debug(kTarget, "README index updated", {{"root", entry.root}});
  }
}

std::shared_ptr<Entry> entry_for(const std::string& given) {
  const std::string root = workspace::state::canonical_root(given);
  auto& r = ROOTS();
  std::lock_guard lock(r.mu);
  auto it = r.roots.find(root);
  return it == r.roots.end() ? nullptr : it->second;
}

std::optional<Probe> watch_probe(const std::string& root) {
  auto entry = entry_for(root);
  if (!entry || !entry->enabled) return std::nullopt;
  Probe p{entry, nullptr};
  std::lock_guard lock(entry->snapshot_mu);
  p.snapshot = entry->last_snapshot;
  return p;
}

void stop_for_root(const std::string& given) {
  const std::string root = workspace::state::canonical_root(given);
  std::shared_ptr<Entry> entry;
  {
    auto& r = ROOTS();
    std::lock_guard lock(r.mu);
    auto it = r.roots.find(root);
    if (it == r.roots.end()) return;
    entry = std::move(it->second);
    r.roots.erase(it);
  }
  entry->stopped = true;
  entry->wake.notify_one();
  // Dropping our reference must not wait for a refresh in progress.
  std::lock_guard task(entry->task_mu);
  if (entry->task.joinable()) entry->task.detach();
}

void shutdown() {
  std::map<std::string, std::shared_ptr<Entry>> roots;
  {
    auto& r = ROOTS();
    std::lock_guard lock(r.mu);
    r.shut_down = true;
    roots.swap(r.roots);
  }
  for (auto& [root, entry] : roots) {
    entry->stopped = true;
    entry->wake.notify_one();
  }
  for (auto& [root, entry] : roots) {
    std::lock_guard task(entry->task_mu);
    if (entry->task.joinable()) entry->task.join();
  }
}

bool set_enabled(Entry& entry, bool enabled) {
  const bool was = entry.enabled.exchange(enabled);
  if (!was && enabled) {
    entry.wake.notify_one();
    return true;
  }
  return false;
}

bool nudge(const std::string& root) {
  auto entry = entry_for(root);
  if (!entry || !entry->enabled) return false;
  entry->wake.notify_one();
  return true;
}

bool nudge_for_paths(const std::string& root, const std::vector<fs::path>& changed) {
  auto probe = watch_probe(root);
  if (!probe || changed.empty()) return false;
  bool relevant = !probe->snapshot;  // before the first refresh every path counts
  for (const auto& p : changed) {
    if (relevant) break;
    // The watcher's paths are spelled under the root as it watches it.
    relevant = probe->snapshot->is_relevant(root, p);
  }
  if (relevant) probe->entry->wake.notify_one();
  return relevant;
}

namespace {
// The root's owner nudges the upkeep after saves that can change the index. The
// workspace subscription starts the upkeep, then the git loop: that one slot is
// set with the rest of the library folders' wiring (app/universe/wiring.cc).
const bool wired_to_workspace = [] {
  workspace::state::set_readme_nudge([](const std::string& root) { (void)nudge(root); });
  paperloom_lib::on_exit_stop(&shutdown);
  return true;
}();
}  // namespace

}  // namespace paperloom_lib::universe::readme_index
