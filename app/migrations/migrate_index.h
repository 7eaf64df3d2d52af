// Namespace paperloom_lib::commands::migrate_index, the path its callers name; it lives in app/migrations/.
// The library index from the paper folders: the full rebuild
// (`migrate_sidecars_to_index`, optionally from an empty index) and the
// incremental reconciliation (`reconcile_index`) that every library open runs.
// Both find the folders with the one walk of core/pipeline/paper_walk.h, and only
// one of them runs on a library at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/events.h"
#include "core/json/record.h"

namespace paperloom_lib::commands::migrate_index {

using paperloom_core::Result;

struct MigrateArgs {
  std::string root_path;
  bool clean = true;
};

struct MigrationProgress {
  std::string root_path;
  std::uint64_t scanned = 0;
  std::uint64_t imported = 0;
  std::uint64_t errors = 0;
  std::uint64_t edges = 0;
  std::uint64_t externals_tracked = 0;
  bool done = false;
};

// A paper folder whose files could not be brought into the index (a sidecar
// refused as unreadable, too large, too deep or too repetitive): its row, if
// any, stays as it was, and the next run tries again.
struct Unindexed {
  std::string folder;  // the paper folder's path
  std::string reason;  // the error, naming the file
};

struct ReconcileReport {
  std::uint64_t scanned = 0;
  std::uint64_t reindexed = 0;
  // Rows whose folder had moved with its files unchanged: only their paths were rewritten.
  std::uint64_t relocated = 0;
  std::uint64_t deleted = 0;
  std::uint64_t backfilled = 0;
  bool connections_rebuilt = false;
  // False when the library could not be listed in full; no row was deleted then.
  bool complete = true;
  std::optional<std::string> problem;
  std::vector<Unindexed> unindexed;
};

// Folders written to the index per transaction by the rebuild.
inline constexpr std::size_t kRebuildBatch = 256;

Result<MigrationProgress> migrate_sidecars_to_index_inner(const paperloom_core::events::SinkPtr& events,
                                                          const MigrateArgs& args);
Result<ReconcileReport> reconcile_index_inner(const paperloom_core::events::SinkPtr& events,
                                              const std::string& root);

// Held while one rebuild or reconciliation runs on a library: a second claim of
// the same library (by any spelling of its root) fails with a message.
class RootClaim {
 public:
  static Result<RootClaim> take(const std::filesystem::path& root);
  RootClaim(RootClaim&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  RootClaim(const RootClaim&) = delete;
  RootClaim& operator=(const RootClaim&) = delete;
  RootClaim& operator=(RootClaim&&) = delete;
  ~RootClaim();

 private:
  explicit RootClaim(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// The root as given when it is a library (holds its `.paperloom` folder); the
// message for the user otherwise. Nothing is created.
Result<std::filesystem::path> library_root(const std::string& root_path);

}  // namespace paperloom_lib::commands::migrate_index

// Also the payload of the "migration:progress" events.
PL_JSON_RECORD(paperloom_lib::commands::migrate_index::MigrationProgress, field("rootPath", &T::root_path),
               field("scanned", &T::scanned), field("imported", &T::imported), field("errors", &T::errors),
               field("edges", &T::edges), field("externalsTracked", &T::externals_tracked), field("done", &T::done));
PL_JSON_RECORD(paperloom_lib::commands::migrate_index::Unindexed, field("folder", &T::folder),
               field("reason", &T::reason));
PL_JSON_RECORD(paperloom_lib::commands::migrate_index::ReconcileReport, field("scanned", &T::scanned),
               field("reindexed", &T::reindexed), field("relocated", &T::relocated), field("deleted", &T::deleted), field("backfilled", &T::backfilled),
               field("connectionsRebuilt", &T::connections_rebuilt), field("complete", &T::complete),
               field("problem", &T::problem), field("unindexed", &T::unindexed));
