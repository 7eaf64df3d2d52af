// In app/note_import/ with the import it serves; its namespace keeps the module path paperloom_lib::commands::import_match.
// Matching an imported note to a paper of the library by DOI, arXiv identifier
// or title, and merging the note into that paper's notes.md.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/papers.h"
#include "core/error.h"

namespace paperloom_lib::commands::obsidian_import {
// Alphanumerics lower-cased, every other run one blank, trimmed: the key of every
// title match of the note imports.
std::string normalize_paper_title(std::string_view title);
}  // namespace paperloom_lib::commands::obsidian_import

namespace paperloom_lib::commands::import_match {

using paperloom_core::Result;

struct PaperRef {
  std::string id;
  std::string folder_path;
};

std::optional<std::string> normalize_doi(std::string_view text);
std::optional<std::string> normalize_arxiv(std::string_view text);

class PaperMatchIndex {
 public:
  static PaperMatchIndex from_rows(std::vector<paperloom_core::db::papers::MatchKeys> rows);
  // The paper a note's flat "key: value" metadata lines name, if any.
  std::optional<PaperRef> match_metadata(std::string_view metadata) const;

 private:
  std::unordered_map<std::string, PaperRef> by_doi_, by_arxiv_;
  std::unordered_map<std::string, std::optional<PaperRef>> by_title_;  // empty: ambiguous
};

// The index of the library at `root` (opened, all match keys read).
Result<PaperMatchIndex> build_index(const std::filesystem::path& root);

// Appends `text` to the folder's notes.md (a blank line after what is there).
// `root` is the library: a folder outside it, or one that is no paper folder, is
// refused, so a stored folder_path never leads the merge out of the library.
paperloom_core::Status merge_into_paper_notes(const std::filesystem::path& root, const std::filesystem::path& folder,
                                              std::string_view text);

// normalize_paper_title(title) → paper id, the first paper of a title winning.
std::unordered_map<std::string, std::string> title_map(const std::filesystem::path& root, std::string_view log_target,
                                                       std::string_view warning);

}  // namespace paperloom_lib::commands::import_match
