// In app/note_import/ on the one note import; its namespace keeps the module path paperloom_lib::commands::obsidian_import.
// The Obsidian vault import: the vault's notes and the files they embed, read
// through the note import; the conversion of one note is in obsidian_convert.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/note_import/obsidian_convert.h"

namespace paperloom_lib::commands::obsidian_import {

using paperloom_core::Result;

struct ObsidianImportArgs {
  std::string vault_path;
  std::string root_path;
  std::optional<std::string> dest_subpath;
  ImportOptions options;
};

struct ObsidianImportResult : note_import::ImportReport {};

extern std::atomic<std::uint64_t> NEXT_JOB_ID;

// The checks before anything is written or the index opened: the vault is a
// folder, the root a library.
Result<void> check_paths(const ObsidianImportArgs& args);

// The whole import, blocking; `match` present only when merging.
Result<ObsidianImportResult> run_import(const note_import::ProgressSink& sink, const paperloom_core::tasks::TaskCtx& task,
                                        std::uint64_t job_id, const ObsidianImportArgs& args,
                                        std::unordered_map<std::string, std::string> title_map,
                                        const std::optional<import_match::PaperMatchIndex>& match);

}  // namespace paperloom_lib::commands::obsidian_import
