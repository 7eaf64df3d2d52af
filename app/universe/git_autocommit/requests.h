// What the user asks of a library root's git synchronisation beyond the loop:
// a sync now, a remote set, a conflicting merge settled with the user's
// resolutions, and a hard reset to the upstream the user confirmed. Each
// blocks until git ends; run it off the toolkit's thread.
#pragma once

#include <optional>
#include <string>

#include "app/universe/git_autocommit/cycle.h"
#include "app/universe/sync_status.h"

namespace paperloom_lib::universe::git_autocommit {

// One cycle now, its memos cleared first. A commit that failed is always the
// answer; a failed pull or push only when no loop runs to show it later.
paperloom_core::Status sync_now(const SinkPtr& sink, const std::string& root);

// Adds the remote or points it at `url` (dropping any push address); answers
// the root's git as detect sees it afterwards.
Result<UniverseGitInfo> set_remote(const std::string& root, const std::string& name, const std::string& url);

// Settles the conflicting merge with the user's resolutions. False when local
// edits touch merged files: the merge then waits under its reference and sync
// stays paused.
Result<bool> settle_resolved_merge(const SinkPtr& sink, const sync_status::UniverseGitMergeResolvedArgs& args);

// Commits what is pending, then resets to `upstream`, keeping a backup
// reference; nothing is reset when HEAD moved away from `head` meanwhile (a
// cycle then runs when sync is on).
paperloom_core::Status reset_to_remote(const SinkPtr& sink, const std::string& root, const std::string& upstream,
                                       const std::optional<std::string>& head);

}  // namespace paperloom_lib::universe::git_autocommit
