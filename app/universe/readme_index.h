// Upkeep of the generated README index of an open library root: one task per
// root refreshes it 5 s after the root opens and again once nudges (from the
// file watcher, the workspace-state owner, the settings) have settled for 2 s,
// or at the latest 15 s after the first nudge of a steady stream. The index
// itself is written by the root's ReadmeIndexer, which the citation-graph side
// plugs in through set_indexer_factory.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/universe/timing.h"
#include "core/error.h"
#include "core/error.h"

namespace paperloom_lib::universe::readme_index {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kFirstPassDelay{5000};
inline constexpr std::chrono::milliseconds kSettleTime{2000};
inline constexpr std::chrono::milliseconds kSettleDeadline{15000};

// The folder tree a refresh indexed; tells whether a changed path can alter an index.
class TreeSnapshot {
 public:
  virtual ~TreeSnapshot() = default;
  virtual bool is_relevant(const fs::path& root, const fs::path& changed) const = 0;
};

struct RefreshOutcome {
  bool rewrote = false;  // at least one README file was rewritten
};

class ReadmeIndexer {
 public:
  virtual ~ReadmeIndexer() = default;
  // Rewrites the generated sections of the root's README files; the failure otherwise.
  virtual paperloom_core::Result<RefreshOutcome> refresh(const fs::path& root) = 0;
  // The tree the last refresh indexed; null before the first.
  virtual std::shared_ptr<const TreeSnapshot> snapshot() const = 0;
};

using IndexerFactory = std::function<std::unique_ptr<ReadmeIndexer>()>;
// Until an indexer is plugged in, refreshes index nothing.
void set_indexer_factory(IndexerFactory factory);

struct Entry {
  explicit Entry(std::string r);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  const std::string root;
  Notify wake;
  std::mutex indexer_mu;
  std::unique_ptr<ReadmeIndexer> indexer;
  std::mutex snapshot_mu;
  std::shared_ptr<const TreeSnapshot> last_snapshot;
  std::atomic<bool> enabled{false};
  std::atomic<bool> stopped{false};
  std::shared_ptr<Clock> clock;
  std::mutex task_mu;
  std::thread task;
};

struct Probe {
  std::shared_ptr<Entry> entry;
  std::shared_ptr<const TreeSnapshot> snapshot;  // null before the first refresh
};

// Roots are told apart by their canonical form (workspace::state::canonical_root).
void boot(const std::string& root);
void run(const std::shared_ptr<Entry>& entry);
void refresh(Entry& entry);
std::shared_ptr<Entry> entry_for(const std::string& root);
std::optional<Probe> watch_probe(const std::string& root);
void stop_for_root(const std::string& root);
// The process's exit: stops every root's upkeep and joins its task (after the
// refresh in progress, if any); later boots start nothing. Runs before the
// blocking pool that refreshes run on stops.
void shutdown();

// Stores `enabled`; true when that turned the upkeep on (and nudged it).
bool set_enabled(Entry& entry, bool enabled);
// The workspace owner's nudge: wakes the root's task when its upkeep is on.
bool nudge(const std::string& root);
// The watcher's nudge: true when the batch held a relevant path and the task was woken.
bool nudge_for_paths(const std::string& root, const std::vector<fs::path>& changed);

// Tests: the clock the tasks started from now on wait on; null restores the system clock.
void set_clock(std::shared_ptr<Clock> clock);

}  // namespace paperloom_lib::universe::readme_index
