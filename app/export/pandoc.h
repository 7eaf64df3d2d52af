// Namespace paperloom_lib::commands::export_pandoc, the path its callers name; it lives in app/export/.
// Document export through Pandoc (and Typst for PDF), with the document-tree
// rewrite between reading and writing, in a stage folder private to this user.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/process/paths.h"
#include "core/json/read.h"

namespace paperloom_lib::commands::export_pandoc {

struct ExportOutcome {
  std::string output;
  std::vector<std::string> warnings;
  std::optional<std::string> media_dir;
};

// Why an export did not happen: its record could not be read (`bad_args`), or
// the export itself failed.
struct ExportFailure {
  bool bad_args = false;
  std::string text;
};

// One export of the record {"source", "format", "output", ...} (or its values
// in that order as an array).
std::expected<ExportOutcome, ExportFailure> export_from_record(const AppPaths& paths, const paperloom_core::json::Json& record);

// This user's stage area and a new folder in it, and the removal of one (only
// a folder inside the area, never the area itself).
std::expected<std::filesystem::path, std::string> stage_root();
std::expected<std::filesystem::path, std::string> new_stage_dir();
void remove_stage_dir(const std::filesystem::path& dir);

}  // namespace paperloom_lib::commands::export_pandoc
