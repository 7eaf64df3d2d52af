// This device's clones of the repository nodes of a library root. A node is a
// folder holding ".universe-repo.json" (the repository's URL and the name of its
// clone folder) and a ".gitignore" that keeps the clone out of the library's own
// repository. Because git ignores the clone, a pull that moves or removes a node
// leaves the clone behind; this module moves it after its node or clears it
// away, and moves a clone that was carried out of its node back home.
//
// Every path here comes from a pull or from the tree, so before anything is
// moved, parked or trashed it is checked on disk: each folder between the root
// and the target must be a real folder, never a link, so a committed symlink
// cannot point a move or a trash at anything outside the root. A test whose
// answer is unknown (an error other than "no such file") never counts as
// "absent": it stops the step instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::universe::repo_clones {

namespace fs = std::filesystem;

inline constexpr std::string_view kManifest = ".universe-repo.json";
inline constexpr std::string_view kNodeGitignore =
    "# Orvanta: subfolders here are this device's clone of the repository in\n"
    "# .universe-repo.json. Each device clones its own on first open, so they\n"
    "# are never committed to the universe.\n"
    "/*/\n";

struct RepoManifest {
  std::string url;
  std::string dir;
  bool operator==(const RepoManifest&) const = default;
};

struct NodeChange {
  std::string node;
  std::string dir;
  std::optional<std::string> to;
  bool operator==(const NodeChange&) const = default;
};

enum class MoveOutcome { Moved, NotANode, Occupied, Failed };

using Listed = std::pair<std::string, RepoManifest>;  // (path relative to the root, manifest)
// Clears one clone folder away; the error text on failure.
using ClearFn = std::function<paperloom_core::Status(const fs::path& clone)>;

bool is_valid_dir_name(std::string_view dir);
std::optional<RepoManifest> parse_manifest(std::string_view bytes);
// (node path, manifest) for a manifest path as git lists it.
std::optional<Listed> read_manifest(const fs::path& root, const std::string& manifest_path);
std::vector<NodeChange> pair_changes(const std::vector<Listed>& deleted, const std::vector<Listed>& added);

std::optional<std::string> head(const fs::path& root);
void follow_pull(const fs::path& root, const std::optional<std::string>& before);
std::size_t follow_node_changes(const fs::path& root, const std::vector<NodeChange>& changes, const ClearFn& clear);
MoveOutcome move_into_node(const fs::path& clone, const fs::path& node, const std::string& dir);
paperloom_core::Status ensure_node_gitignore(const fs::path& node);
paperloom_core::Status park(const fs::path& root, const fs::path& clone);
void prune_empty_dirs(const fs::path& root, const fs::path& start);
bool rehome_nested_repo(const fs::path& root, const std::string& nested, const std::optional<std::string>& origin_url,
                        const std::vector<Listed>& nodes);

// The clearing of follow_pull: the desktop trash, else the parking folder.
paperloom_core::Status clear_to_trash_or_park(const fs::path& root, const fs::path& clone);
// Through GIO; replaceable so tests can stand in for a desktop without a trash.
void set_trash(std::function<paperloom_core::Status(const fs::path&)> trash);

// The name a parked clone gets: folder name, "-removed-", milliseconds.
std::string parked_name(const fs::path& clone, std::int64_t now_ms);
// A path of plain folder names only (no root, no ".", no "..", nothing empty).
bool is_plain_relative(std::string_view rel);
enum class OnDisk { Ok, Absent, Unsafe };
// Ok: every component of `rel` below the root exists as a real folder (no link).
// Absent: one is missing (ENOENT). Unsafe: a link, a non-folder or an unknown answer.
OnDisk check_folders(const fs::path& root, std::string_view rel);

}  // namespace paperloom_lib::universe::repo_clones
