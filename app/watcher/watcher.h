// Watches of library roots for the front end: each settled batch of changes on
// disk becomes at most one "workspace:changed" event that names the top-level
// entries of the root that changed, or, with an empty list, asks for a reload of
// the whole tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/events.h"
#include "core/watch/service.h"

namespace paperloom_lib::watcher {

namespace fs = std::filesystem;

using paperloom_core::watch::Batch;
using paperloom_core::watch::Change;
using paperloom_core::watch::ChangeKind;

extern std::atomic<std::uint64_t> NEXT_ID;

struct PathClass {
  enum Kind { Ignore, PaperFolder, Tree } kind = Ignore;
  std::string name;  // PaperFolder only
  bool operator==(const PathClass&) const = default;
};

// Creations, removals and renames change the tree; other kinds do not.
bool is_structural(ChangeKind kind);
// Any component of the whole path is ".git", ".trash", ".obsidian", ".paperloom" or "paperloom.json".
bool is_noise_path(const fs::path& path);
// The path lies at least two levels below a folder holding ".universe-repo.json".
bool is_inside_repo_clone(const fs::path& root, const fs::path& path, std::map<fs::path, bool>& memo);
PathClass classify_path(const fs::path& root, const fs::path& path, bool structural);

// The payload of "workspace:changed" for one batch, or nothing to send.
std::optional<paperloom_core::json::Json> batch_payload(const std::string& root_text, const Batch& batch);

// Wakes the root's README upkeep when the batch holds a path that can change an
// index (every path counts before the upkeep's first refresh).
bool nudge_readme_upkeep(const std::string& root_text, const Batch& batch);

// Starts a watch of the root; gives its id. The root text is sent back unchanged.
paperloom_core::Result<std::uint64_t> start_watch(const std::string& root_text, paperloom_core::events::SinkPtr events);
// Stops a watch; an unknown id is not an error.
void stop_watch(std::uint64_t id);

}  // namespace paperloom_lib::watcher
