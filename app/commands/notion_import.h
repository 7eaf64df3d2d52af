// The Notion export import (notion_import): a Markdown export, as a folder or as
// the .zip Notion delivers, into the library's notes folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/commands/notion_import/convert.h"

namespace paperloom_core::tasks {
class TaskCtx;
}
namespace paperloom_lib::commands::import_match {
class PaperMatchIndex;
}

namespace paperloom_lib::commands::notion_import {

using paperloom_core::Result;

struct NotionImportArgs {
  std::string export_path;
  std::string root_path;
  std::optional<std::string> dest_subpath;
  NotionImportOptions options;
};

struct NotionImportResult {
  std::uint64_t job_id = 0;
  std::uint64_t imported_notes = 0;
  std::uint64_t merged_notes = 0;
  std::uint64_t copied_attachments = 0;
  std::uint64_t skipped = 0;
  std::uint64_t skipped_csvs = 0;
  std::string dest_path;
  std::vector<ImportIssue> issues;
  // Unfinished imports of the same export (killed runs) that this one replaced.
  std::uint64_t replaced_unfinished = 0;
};

extern std::atomic<std::uint64_t> NEXT_JOB_ID;

// The whole import of the export folder `args.export_path`, blocking. `name`
// overrides the folder's own name for the import folder (an unpacked .zip), and
// `source` names what the user imports when that is not the folder (the .zip).
Result<NotionImportResult> run_import(const note_import::ProgressSink& sink, const paperloom_core::tasks::TaskCtx& task,
                                      std::uint64_t job_id, const NotionImportArgs& args,
                                      std::unordered_map<std::string, std::string> title_map,
                                      const std::optional<import_match::PaperMatchIndex>& match,
                                      std::optional<std::string> name = std::nullopt,
                                      std::optional<fs::path> source = std::nullopt);

}  // namespace paperloom_lib::commands::notion_import
