// In app/note_import/ with the import it serves; its namespace keeps the module path paperloom_lib::commands::notion_import.
// One page of a Notion Markdown export into a library note: the title heading and
// property lines, links to other pages pointed at their new notes, attachments to
// copies in the note's _assets folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/note_import/core.h"

namespace paperloom_lib::commands::notion_import {

namespace fs = std::filesystem;
using note_import::ImportIssue;

struct NotionImportOptions {
  bool strip_title_h1 = false, parse_properties = false;
  bool copy_attachments = false, merge_into_papers = false;
};

struct ExportTables {
  fs::path export_folder;            // E, as walked
  fs::path export_canonical;         // links resolved: what attachments must lie in
  std::unordered_map<std::string, fs::path> ids;          // page id → page path
  std::unordered_map<std::string, fs::path> pages;        // page path (native) → note path
  std::unordered_map<std::string, std::string> title_map;  // normalised paper title → paper id
};

struct PageResult {
  std::string text;
  std::vector<std::pair<fs::path, fs::path>> copies;
  std::vector<ImportIssue> issues;
  std::optional<std::string> properties;
};

PageResult transform_body(std::string_view text, const NotionImportOptions& opts, const fs::path& page,
                          const fs::path& note, const ExportTables& tables);

// "Title <32 hex digits>" → the title and the id in lower case; else the name and nothing.
std::pair<std::string, std::optional<std::string>> strip_notion_id_from_stem(std::string_view name);

}  // namespace paperloom_lib::commands::notion_import
