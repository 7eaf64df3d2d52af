// From a paper folder to the library index: the reader that turns the folder's
// files into the index row, and the re-index of one paper that writes it and
// checks what was stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/papers.h"
#include "core/error.h"

namespace paperloom_core::pipeline::reindex {

// Reads `metadata.yaml` (required), the attachment list, `tags.yaml`,
// `links.json`, `fulltext.txt` and `openalex.json`; writes nothing. A main
// attachment whose path leaves the folder (absolute, or through "..") is
// refused and logged, and gives no PDF path.
Result<db::papers::PaperUpsert> parse_paper_folder(const std::filesystem::path& folder);

struct ReindexOutcome {
  std::string paper_id;
  std::optional<std::string> title;
  std::uint64_t authors = 0;
  std::uint64_t tags = 0;
  std::uint64_t categories = 0;
  std::uint64_t links = 0;
  std::uint64_t fulltext_chars = 0;
  bool fts_indexed = false;
};

// Re-indexes the paper in `folder`, a folder of the library at `root` (at the
// root or in a subfolder); the folder's name is the paper's id.
Result<ReindexOutcome> reindex_folder(const std::filesystem::path& root, const std::filesystem::path& folder);
// Many papers' folders written in one transaction of the index (each paper
// under a savepoint of its own, as upsert_many does), then read back as
// reindex_folder does. One result per folder, in order; a paper is only ever
// given as written once the transaction has committed. The outer error is a
// transaction that did not commit: no paper of the group was written.
Result<std::vector<Result<ReindexOutcome>>> reindex_group(const std::filesystem::path& root,
                                                          const std::vector<std::filesystem::path>& folders);
// The paper whose folder is `<root>/<paper>`.
Result<ReindexOutcome> reindex_paper_inner(const std::filesystem::path& root, std::string_view paper);

struct BulkReindex {
  std::size_t indexed = 0;
  std::vector<std::pair<std::string, std::string>> failed;  // folder, error text
};
// Many folders at once: read on `threads` threads, written in one job of the
// index worker with one savepoint per paper (a paper that fails is left out alone).
Result<BulkReindex> reindex_folders(const std::filesystem::path& root, const std::vector<std::filesystem::path>& folders,
                                    unsigned threads = 4);

// Whether `path` names something inside `folder` (after resolving "." and "..";
// absolute paths are judged by where they point).
bool inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace paperloom_core::pipeline::reindex
