// Which files of a library are its Markdown notes: the one definition shared
// by everything that lists notes.
#pragma once

#include <filesystem>
#include <vector>

namespace paperloom_core::graph::notes_scan {

// The regular files with the extension "md" (any case) found by walking
// `folder` and its subfolders, in the walk's order. Entries whose name starts
// with "." or is "node_modules" are left out, the subfolders of a folder that
// holds ".universe-repo.json" (another repository's clone) are not entered,
// links below the folder are not followed, unreadable entries are skipped.
// Not a folder: an empty list. Never fails.
std::vector<std::filesystem::path> walk_notes_dir(const std::filesystem::path& folder);

}  // namespace paperloom_core::graph::notes_scan
