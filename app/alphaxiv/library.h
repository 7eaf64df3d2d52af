// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
// The user's alphaXiv folders: listing them, saving papers to one or removing
// them, and one paper's folders and notes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json/read.h"
#include "core/json/record.h"

namespace paperloom_lib::commands::alphaxiv {

using paperloom_core::Result;
using paperloom_core::json::Json;

// Plain records for folders, folder changes and one paper's details, with the calls that fill or
// consume them. Answers from the service pass through folders_of into AlphaxivFolder, and the
// record declarations at the end give each struct its JSON form under camelCase names. Those names
// differ from the snake_case keys folders_of reads, so the two sets must not be mixed.
struct AlphaxivFolder {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> parent_id;
  std::uint32_t paper_count = 0;
  bool operator==(const AlphaxivFolder&) const = default;
};

struct AlphaxivFolderChange {
  std::vector<std::string> paper_ids;
  // Optional when saving; remove_papers returns an error without it.
  std::optional<std::string> folder_id;
};

struct AlphaxivPaperDetails {
  std::string paper_id;
  std::string url;
  // The folders listed in the library answer, whether or not they hold this paper.
  std::vector<AlphaxivFolder> folders;
  // Folder ids, to be matched against the id of entries in folders.
  std::vector<std::string> saved_in;
  // Empty both when there are no notes and when fetching them failed.
  std::optional<std::string> notes;
};

std::vector<AlphaxivFolder> folders_of(const Json& answer);
Result<std::vector<AlphaxivFolder>> folders();
Result<std::string> save_papers(const AlphaxivFolderChange& change);
Result<std::string> remove_papers(const AlphaxivFolderChange& change);
Result<AlphaxivPaperDetails> paper(std::string_view paper_id);

}  // namespace paperloom_lib::commands::alphaxiv

PL_JSON_RECORD(paperloom_lib::commands::alphaxiv::AlphaxivFolder, field("id", &T::id), field("name", &T::name),
               field("kind", &T::kind), field("parentId", &T::parent_id), field("paperCount", &T::paper_count));
PL_JSON_RECORD(paperloom_lib::commands::alphaxiv::AlphaxivFolderChange, field("paperIds", &T::paper_ids),
               field("folderId", &T::folder_id));
PL_JSON_RECORD(paperloom_lib::commands::alphaxiv::AlphaxivPaperDetails, field("paperId", &T::paper_id),
               field("url", &T::url), field("folders", &T::folders), field("savedIn", &T::saved_in),
               field("notes", &T::notes));
