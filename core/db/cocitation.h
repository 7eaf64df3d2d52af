// The library index's side of the co-citation recommendations: the outside
// works the seed papers cite, folded into one row per work, and the folders of
// papers by id. Each runs one closure on the index's worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/db/index.h"
#include "core/error.h"

namespace paperloom_core::db::papers {

// One outside work and the seeds that cite it.
struct AggRow {
  std::string canon;
  std::string kind;
  std::optional<std::string> label;
  std::optional<std::int32_t> year;
  std::unordered_set<std::string> citing;
};

// Ids are bound at most 900 to a statement, below SQLite's parameter limit.
inline constexpr std::size_t kIdChunk = 900;

// One row per distinct cited work outside the library (connections whose
// source is a seed and whose target is no library paper); the first label and
// year met win. No particular order.
Result<std::vector<AggRow>> cocited_outside_works(const IndexConnection& conn, std::vector<std::string> seed_ids);
// The stored folder of each id that names a paper.
Result<std::unordered_map<std::string, std::string>> lookup_folders(const IndexConnection& conn,
                                                                     std::vector<std::string> ids);

}  // namespace paperloom_core::db::papers
