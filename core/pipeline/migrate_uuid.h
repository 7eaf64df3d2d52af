// The first stage of every per-paper run: a paper whose id is not a UUID gets
// one, its folder and PDF are renamed after it, the index's rows move to the
// new id and the papers linking to it have their `links.yaml` rewritten.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::pipeline::migrate_uuid {

namespace migration_lock {
// Held while one migration runs, so two never interleave in this process.
std::mutex& LOCK();
}  // namespace migration_lock

struct Migration {
  std::string old_id;
  std::string new_id;
  std::filesystem::path new_folder;
  std::optional<std::filesystem::path> new_pdf;
  std::size_t inbound_rewrites = 0;
};

// Nothing when the id already is a UUID. The new folder sits beside the old one
// (a paper in a subfolder stays in it). A failure after the folder moved puts it
// back, so the folder and the index always agree on where the paper lives.
Result<std::optional<Migration>> maybe_migrate(const std::filesystem::path& root, std::string_view old_id,
                                               const std::filesystem::path& folder);

// Rewrites the list items of a `links.yaml` text whose value is `old_id`.
std::string rewrite_yaml_link_value(std::string_view text, std::string_view old_id, std::string_view new_id);

// The folders of the papers whose links name `old_id` (an index without such rows: empty).
Result<std::vector<std::string>> collect_inbound_link_folders(const std::filesystem::path& root,
                                                              const std::string& old_id);
// Points links and connections at the new id and removes the old id's rows, in one transaction.
Status sqlite_finalize_migration(const std::filesystem::path& root, const std::string& new_id,
                                 const std::string& old_id);
// Renames the folder's first PDF (any letter case) to `<new id>.pdf`; its new path, or nothing.
Result<std::optional<std::filesystem::path>> rename_pdf_in_folder(const std::filesystem::path& folder,
                                                                  std::string_view new_id);

}  // namespace paperloom_core::pipeline::migrate_uuid
