// In app/note_import/ on the one note import; its namespace keeps the module path paperloom_lib::commands::notion_import.
// The Notion export import: a Markdown export, as a folder or as the .zip Notion
// delivers, read through the note import into the library's notes folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/note_import/notion_convert.h"

namespace paperloom_lib::commands::notion_import {

using paperloom_core::Result;

extern std::atomic<std::uint64_t> NEXT_JOB_ID;

// The import's answer; CSV files are never imported, and counted.
struct NotionImportResult : note_import::ImportReport {
  std::uint64_t skipped_csvs = 0;
};

struct NotionImportArgs {
  std::string export_path;
  std::string root_path;
  std::optional<std::string> dest_subpath;
  NotionImportOptions options;
};

// The checks before anything is written or the index opened: the export is a
// folder, the root a library.
Result<void> check_paths(const NotionImportArgs& args);

// The export a run reads: the folder as given, or the .zip unpacked into a
// private temporary folder, which goes again with this.
class OpenedExport {
 public:
  // `args.export_path` pointed at the folder to read when it names a .zip.
  static Result<OpenedExport> open(NotionImportArgs& args);
  OpenedExport(OpenedExport&&) noexcept;
  OpenedExport& operator=(OpenedExport&&) = delete;
  ~OpenedExport();
  // The import folder's name when it is not the folder's (the archive's stem).
  const std::optional<std::string>& name() const { return name_; }
  // What the user imports when that is not the folder (the archive).
  const std::optional<fs::path>& source() const { return source_; }

 private:
  OpenedExport() = default;
  fs::path temp_;
  std::optional<std::string> name_;
  std::optional<fs::path> source_;
};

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
