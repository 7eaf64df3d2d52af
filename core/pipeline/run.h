// The reprocess pipeline: one paper's run through the stages, the batch that
// runs many papers with bounded concurrency, progress and cancellation, and the
// body of the front end's reprocess command (paper resolution included).
//
// Everything here blocks the calling thread; the command runs it on the
// blocking pool, and the batch runs its papers on threads of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/connections.h"
#include "core/events.h"
#include "core/json/record.h"
#include "core/pipeline/jobs.h"
#include "core/pipeline/work_cache.h"
#include "core/tasks.h"
#include "core/universe_settings.h"

namespace paperloom_core::pipeline {

// What every paper of one batch shares.
struct BatchContext {
  std::filesystem::path root;
  std::uint64_t batch_id = 0;
  std::uint64_t total = 0;
  ReprocessOptions options;
  events::SinkPtr sink;
  std::atomic<std::uint64_t> completed{0};
  std::vector<std::string> registry_tags;
  WorkCache work_cache;
  universe_settings::UniverseSettings settings;
  std::shared_ptr<const db::connections::LibraryIndex> index_snapshot;  // none: connection upserts are skipped
  std::optional<tasks::TaskCtx> task;

  bool cancelled() const { return task && task->is_cancelled(); }
  void emit(Phase phase, std::optional<std::string> paper_id) const;
};

// Runs the stages of one paper in their fixed order. Never fails: each failed
// step is logged and recorded in `counts`. The job may change (a migrated
// folder, a redownloaded PDF).
void run_one_paper(BatchContext& ctx, PaperJob& job, ReprocessCounts& counts);

// Knobs of the batch runner that tests turn.
struct BatchTuning {
  // The pause before a paper's second run.
  std::chrono::milliseconds retry_pause{1000};
  // The run of one paper (run_one_paper when empty).
  std::function<void(BatchContext&, PaperJob&, ReprocessCounts&)> run_paper;
};

inline constexpr std::uint32_t kMaxConcurrency = 32;
// 0 becomes 1, anything above 32 becomes 32.
std::uint32_t effective_concurrency(std::uint64_t requested);

// Runs the jobs (at most `concurrency` at a time, started in job order) and
// gives the batch counts; rebuilds the connections after them when asked (or,
// for a cancelled batch, marks them stale) and emits the closing events.
ReprocessCounts run_batch(const events::SinkPtr& sink, std::vector<PaperJob> jobs, const ReprocessOptions& options,
                          std::uint32_t concurrency, bool rebuild_externals, const std::filesystem::path& root,
                          std::uint64_t batch_id, std::optional<tasks::TaskCtx> task, const BatchTuning& tuning = {});

// Jobs for the given ids: from the index first, then from folders the index
// does not know; the not-found message names every id found in neither.
Result<std::vector<PaperJob>> resolve_papers(const std::filesystem::path& root, const std::vector<std::string>& ids);
// Jobs for every paper: the root's paper folders, then the index's other papers.
Result<std::vector<PaperJob>> resolve_all_papers(const std::filesystem::path& root);

struct ReprocessRequest {
  std::filesystem::path root;
  std::optional<std::vector<std::string>> paper_ids;  // none or empty: every paper
  ReprocessOptions options;
  std::uint64_t concurrency = 4;
  bool rebuild_externals = true;
};

struct ReprocessOutcome {
  std::uint64_t batch_id = 0;
  std::uint64_t processed = 0;
  ReprocessCounts counts;
};

// The whole command: resolve, draw the batch id, register the task
// "pipeline.reprocess", run, finish the task.
Result<ReprocessOutcome> reprocess_batch(const events::SinkPtr& sink, const ReprocessRequest& request,
                                         const BatchTuning& tuning = {});

}  // namespace paperloom_core::pipeline

PL_JSON_RECORD(paperloom_core::pipeline::ReprocessOutcome, field("batchId", &T::batch_id),
               field("processed", &T::processed), field("counts", &T::counts));
