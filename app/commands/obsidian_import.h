// The Obsidian vault import (obsidian_import); the conversion of one note is in
// obsidian_import/convert.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/commands/obsidian_import/convert.h"

namespace paperloom_core::tasks {
class TaskCtx;
}
namespace paperloom_lib::commands::import_match {
class PaperMatchIndex;
}

namespace paperloom_lib::commands::obsidian_import {

using paperloom_core::Result;

struct ObsidianImportArgs {
  std::string vault_path;
  std::string root_path;
  std::optional<std::string> dest_subpath;
  ImportOptions options;
};

struct ObsidianImportResult {
  std::uint64_t job_id = 0;
  std::uint64_t imported_notes = 0;
  std::uint64_t merged_notes = 0;
  std::uint64_t copied_attachments = 0;
  std::uint64_t skipped = 0;
  std::string dest_path;
  std::vector<ImportIssue> issues;
  // Unfinished imports of the same vault (killed runs) that this one replaced.
  std::uint64_t replaced_unfinished = 0;
};

extern std::atomic<std::uint64_t> NEXT_JOB_ID;

// The whole import, blocking; `match` present only when merging.
Result<ObsidianImportResult> run_import(const note_import::ProgressSink& sink, const paperloom_core::tasks::TaskCtx& task,
                                        std::uint64_t job_id, const ObsidianImportArgs& args,
                                        std::unordered_map<std::string, std::string> title_map,
                                        const std::optional<import_match::PaperMatchIndex>& match);

}  // namespace paperloom_lib::commands::obsidian_import
