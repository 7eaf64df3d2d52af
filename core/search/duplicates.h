// Groups of library papers that are likely one paper stored twice: the same
// title key, first authors that do not disagree. Reads the index only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json/record.h"

namespace paperloom_core::db {
class Db;
}

namespace paperloom_core::search {

struct FindDuplicatesArgs {
  std::string root_path;
};

struct DuplicatePaper {
  std::string id;
  std::string title;
  std::string folder_path;
  std::optional<std::int32_t> year;
  std::optional<std::string> first_author;
  std::int64_t imported_at = 0;  // orders a group; not sent
};

struct DuplicateGroup {
  std::vector<DuplicatePaper> papers;
};

// The rows the finder reads, in the order the database gives them.
inline constexpr std::string_view kDuplicateQuery =
    "SELECT p.id, p.title, p.folder_path, p.year,\n"
    "(SELECT a.name FROM authors a\n"
    "WHERE a.paper_id = p.id\n"
    "ORDER BY a.position ASC LIMIT 1),\n"
    "COALESCE(p.imported_at, 0)\n"
    "FROM papers p\n"
    "WHERE p.title IS NOT NULL";

Result<std::vector<DuplicatePaper>> read_candidates(db::Db& db);
// Groups papers read in that order; pure.
std::vector<DuplicateGroup> group_duplicates(std::vector<DuplicatePaper> papers);
// Orders papers inside each group, then the groups (both stable).
void sort_groups(std::vector<DuplicateGroup>& groups);

// Blocking: waits for the index worker.
Result<std::vector<DuplicateGroup>> find_duplicates(const std::filesystem::path& root);

}  // namespace paperloom_core::search

namespace paperloom_core::json {
template <>
struct Record<search::FindDuplicatesArgs> {
  using T = search::FindDuplicatesArgs;
  static constexpr std::string_view name = "FindDuplicatesArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path));
};
}  // namespace paperloom_core::json

// The import time orders a group and is not sent.
PL_JSON_RECORD(paperloom_core::search::DuplicatePaper, field("id", &T::id), field("title", &T::title),
               field("folderPath", &T::folder_path), field("year", &T::year), field("firstAuthor", &T::first_author));
PL_JSON_RECORD(paperloom_core::search::DuplicateGroup, field("papers", &T::papers));
