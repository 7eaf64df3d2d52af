// Namespace paperloom_lib::commands::migrate_index; see recover_index.h.
#include "app/migrations/recover_index.h"

#include <mutex>

#include "app/migrations/migrate_index.h"
#include "core/db/connections.h"
#include "core/db/papers.h"
#include "core/log.h"
#include "core/pipeline/paper_walk.h"
#include "core/pipeline/reindex.h"
#include "core/tasks.h"

namespace paperloom_lib::commands::migrate_index {

namespace db = paperloom_core::db;
namespace walk = paperloom_core::pipeline::paper_walk;

namespace {

constexpr std::string_view kRecoverTarget = "paperloom_lib::commands::migrate_index";

// Guards the pointer behind notice_sink(), which hands out a reference: hold the lock for as long
// as that reference is used.
std::mutex sink_mutex;
paperloom_core::events::SinkPtr& notice_sink() {
  static paperloom_core::events::SinkPtr sink;
  return sink;
}

}  // namespace

// A null sink is ignored, so a sink once set can be replaced but not cleared.
void set_damage_notice_sink(paperloom_core::events::SinkPtr sink) {
  if (!sink) return;
  std::lock_guard lock(sink_mutex);
  notice_sink() = std::move(sink);
}

// Parses the folders in batches, upserts each batch into `fresh`, then rebuilds the connections.
// Failures are counted and do not stop the work; nothing is returned, so the log and the task's
// messages carry the outcome.
void rebuild_damaged_index(const db::DamagedIndex& damaged, const db::IndexConnection& fresh) {
  paperloom_core::events::SinkPtr sink;
  {
    // Copied under the lock and used outside it, so the long rebuild does not block a setter; a
    // sink set later does not reach this task.
    std::lock_guard lock(sink_mutex);
    sink = notice_sink();
  }
  paperloom_core::tasks::TaskBuilder builder;
  builder.kind = "index.rebuild";
  builder.label = "Rebuilding the library index from the paper folders";
  builder.root_path = damaged.root.string();
  auto task = builder.start(sink ? sink : paperloom_core::events::null_sink());
  // An empty set_aside means there was no damaged file to keep, which selects the "missing or
  // empty" wording here and in the summary.
  const bool kept = !damaged.set_aside.empty();
  task.message(kept ? "The library index was damaged and has been set aside as " + damaged.set_aside.filename().string() +
                          "; it is being rebuilt from the paper folders, which are untouched."
                    : "The library index was missing or empty; it is being rebuilt from the paper folders, which are "
                      "untouched.");
  const bool pausing = db::rebuild_pause_set();
  std::size_t reached = 0;

  const walk::Walk found = walk::walk(damaged.root);
  const auto& folders = found.folders;
  std::uint64_t indexed = 0, failed = 0;
  // The last batch may be short: with a batch size of 100, 250 folders would give 0-100, 100-200
  // and 200-250. With no folders the loop is skipped and the summary reports 0 papers.
  for (std::size_t start = 0; start < folders.size(); start += kRebuildBatch) {
    const std::size_t end = std::min(folders.size(), start + kRebuildBatch);
    std::vector<db::papers::PaperUpsert> rows;
    rows.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      // `reached` advances only while pausing is on and runs on across batches, so the pause
      // points fall at folders 150, 300 and so on.
      if (pausing && ++reached % 150 == 0) db::rebuild_pause_point("folder " + std::to_string(reached));
      auto parsed = paperloom_core::pipeline::reindex::parse_paper_folder(folders[i].path);
      if (!parsed) {
        ++failed;
        paperloom_core::log::warn(kRecoverTarget, "rebuild of a damaged index: folder left out",
                                  {{"folder", folders[i].path.string()}, {"error", parsed.error().display()}});
        continue;
      }
      rows.push_back(std::move(*parsed));
    }
    if (!rows.empty()) {
      // Taken before the move, since `rows` can no longer be relied on for its size when the whole
      // write fails.
      const std::size_t n = rows.size();
      auto written = db::papers::upsert_many(fresh, std::move(rows));
      if (!written) {
        failed += n;
      } else {
        for (const auto& s : *written) s ? ++indexed : ++failed;
      }
    }
    // Counts folders passed, failed ones included, so the last batch ends exactly at the total.
    task.progress(end, folders.size());
  }
  // A failure here does not undo the indexed papers: the connections are marked stale and the task
  // still finishes.
  if (auto c = db::connections::rebuild_from_disk(damaged.root); !c) {
    paperloom_core::log::warn(kRecoverTarget, "rebuild of a damaged index: connections not rebuilt",
                              {{"error", c.error().display()}});
    (void)db::connections::mark_stale(damaged.root);
  }
  paperloom_core::log::info(kRecoverTarget, "damaged index rebuilt from the paper folders",
                            {{"root", damaged.root.string()},
                             {"kept", damaged.set_aside.string()},
                             {"indexed", std::to_string(indexed)},
                             {"failed", std::to_string(failed)}});
  // For one paper, no kept file and two failures this reads "The library index was missing or
  // empty and has been rebuilt from the paper folders (1 paper). 2 folder(s) could not be read;
  // see the log."
  std::string summary = std::string(kept ? "The library index was damaged" : "The library index was missing or empty") +
                        " and has been rebuilt from the paper folders (" + std::to_string(indexed) + " paper" +
                        (indexed == 1 ? "" : "s") + ")" +
                        (kept ? "; the damaged file was kept as " + damaged.set_aside.filename().string() + "." : ".");
  if (failed > 0) summary += " " + std::to_string(failed) + " folder(s) could not be read; see the log.";
  task.message(summary);
  task.done();
}

}  // namespace paperloom_lib::commands::migrate_index
