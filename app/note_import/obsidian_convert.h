// In app/note_import/ with the import it serves; its namespace keeps the module path paperloom_lib::commands::obsidian_import.
// One Obsidian note into the library's plain Markdown (or, in keep mode, left as
// written), and how its links and embeds find their notes and files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/note_import/core.h"

namespace paperloom_lib::commands::obsidian_import {

namespace fs = std::filesystem;
using note_import::ImportIssue;

struct ImportOptions {
  bool convert_wikilinks = false;
  bool copy_attachments = false;
  bool convert_callouts_and_math = false;
  bool strip_comments = false;
  bool merge_into_papers = false;
  bool keep_obsidian_syntax = false;
};

using PathLists = std::unordered_map<std::string, std::vector<fs::path>>;

// The tables of one run; only read while notes are converted.
struct VaultTables {
  fs::path vault;            // as given
  fs::path vault_canonical;  // links resolved: what attachments must lie in
  fs::path import_folder;
  PathLists notes_by_stem;      // lower-cased name without every trailing ".md"
  PathLists attachments_by_name;  // lower-cased file name
  std::unordered_map<std::string, fs::path> output_paths;  // note path (native) → output path
  std::unordered_map<std::string, std::string> title_map;   // normalised paper title → paper id
};

struct NoteContext {
  fs::path note;     // in the vault
  fs::path output;   // its file in the import folder
  fs::path attachment_folder;
  std::string link_prefix;
};

// The note's attachment folder and link prefix for its output path.
NoteContext note_context(const fs::path& note, const fs::path& output);

using CopyList = std::vector<std::pair<fs::path, fs::path>>;

struct Converted {
  std::string text;
  CopyList copies;
  std::vector<ImportIssue> issues;
};

Converted transform_body(std::string_view text, const ImportOptions& opts, const NoteContext& note,
                         const VaultTables& tables);
Converted keep_body(std::string_view text, const ImportOptions& opts, const NoteContext& note,
                    const VaultTables& tables);
// The front matter as a fenced YAML block at the top (for merging a kept note).
std::string frontmatter_as_fence(std::string_view text);
// The front matter's inner text (line breaks trimmed); nothing when absent or blank.
std::optional<std::string> front_matter(std::string_view text);

// ---- resolution ----
std::pair<std::string, std::optional<std::string>> split_pipe(std::string_view inner);
std::optional<fs::path> resolve_note_link(std::string_view target, const fs::path& current, const PathLists& notes);
std::optional<fs::path> resolve_attachment(std::string_view target, const fs::path& current, const PathLists& files);
std::string markdown_relative_link(const fs::path& from_output, const fs::path& to_output);
std::string slug_heading(std::string_view heading);
std::optional<std::string> detect_fence_open(std::string_view line);

}  // namespace paperloom_lib::commands::obsidian_import
