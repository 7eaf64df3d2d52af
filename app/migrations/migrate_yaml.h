// Namespace paperloom_lib::commands::migrate_yaml, the path its callers name; it lives in app/migrations/.
// The one-shot metadata.yaml migrations and their markers in schema_meta.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::db {
class IndexConnection;
}

namespace paperloom_lib::commands::migrate_yaml {

using paperloom_core::Result;

inline constexpr std::string_view kReformatMarker = "migrations.reformat_yaml_v1";
inline constexpr std::string_view kCommentMarker = "migrations.move_comment_to_notes_v1";

paperloom_core::Status set_marker_for(const paperloom_core::db::IndexConnection& conn, std::string_view key);
// False also when the statement fails; an error only when the connection is gone.
Result<bool> marker_is_set_for(const paperloom_core::db::IndexConnection& conn, std::string_view key);

// The top-level "comment" as text: a boolean or number as written, a string
// trimmed; nothing for null, a list, a mapping, a tagged value or bad YAML.
std::optional<std::string> extract_comment(std::string_view yaml_text);
// True when the file was rewritten into its canonical form.
Result<bool> reformat_one(const std::filesystem::path& metadata);
// True when the folder's comment went to its notes.md.
Result<bool> move_comment_one(const std::filesystem::path& folder, const std::filesystem::path& metadata);

// The two migrations over every paper folder, each once per index: the number of
// files they changed (0 when the marker is there already).
Result<std::uint64_t> migrate_metadata_yaml(const std::string& root_path);
Result<std::uint64_t> migrate_comment_to_notes(const std::string& root_path);

struct MigrationStatusRow {
  std::string id;
  std::string description;
  bool applied = false;
  std::optional<std::int64_t> applied_at;
};
// The index's own schema migrations and whether each was applied.
Result<std::vector<MigrationStatusRow>> migration_status(const std::string& root_path);

}  // namespace paperloom_lib::commands::migrate_yaml
