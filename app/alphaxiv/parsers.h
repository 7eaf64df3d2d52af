// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
// Reading alphaXiv's tool answers into paper rows: the numbered list of
// "discover_papers", the per-researcher sections of "get_researcher_papers" and
// the JSON of "list_library". What cannot be read is skipped, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/read.h"

namespace paperloom_lib::commands::alphaxiv {

using paperloom_core::json::Json;

struct Paper {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> published;  // YYYY-MM-DD
  std::optional<std::string> summary;
  std::optional<std::string> authors;
  std::optional<std::string> researcher;
  std::optional<std::uint32_t> votes;
  std::optional<std::uint32_t> views;
  bool operator==(const Paper&) const = default;
};

std::vector<Paper> parse_discover_list(std::string_view text);
std::vector<Paper> parse_researcher_papers(std::string_view text);
// Nothing when the answer has no folder with that id.
std::optional<std::vector<Paper>> parse_folder_papers(const Json& answer, std::string_view folder_id);
// Stable: newest day first, rows without a day last.
void newest_first(std::vector<Paper>& rows);

// A whole arXiv identifier (2401.01234, 2401.01234v2), ASCII digits only.
bool is_arxiv_id(std::string_view id);

struct PageMeta {
  std::vector<std::string> authors;
  std::optional<std::string> title;
  std::optional<std::string> published;
  std::optional<std::string> description;
  bool operator==(const PageMeta&) const = default;
};
PageMeta parse_page_meta(std::string_view head);

// The query's terms for "discover_papers": quoted phrases, else the pieces
// between separators; one to four of them.
std::vector<std::string> keyword_terms(std::string_view query);

// The text of a "get_paper_notes" answer without its heading; nothing without notes.
std::optional<std::string> notes_body(std::string_view text);

}  // namespace paperloom_lib::commands::alphaxiv
