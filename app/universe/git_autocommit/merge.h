// Conflicts the user settles: the preview of a conflicting merge, the merge
// built from the user's choices without touching the work tree, the sync
// status, and the confirmed reset to the remote with its backup reference.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/universe/git_autocommit/calls.h"
#include "app/universe/git_autocommit/readers.h"
#include "app/universe/sync_status.h"
#include "core/json/record.h"

namespace paperloom_lib::universe::git_autocommit {

// Where a merge that could not be applied yet is kept until the user settles
// it, so git's garbage collection never drops the user's merged text.
inline constexpr std::string_view kDeferredRefs = "refs/orvanta/deferred-merge";
inline constexpr std::string_view kBackupRefs = "refs/orvanta/before-reset";

Result<std::optional<sync_status::MergePreview>> merge_preview(const std::string& root);

struct Settled {
  bool busy = false;           // built but not applied: local edits touch merged files
  std::string commit;          // the merge commit
  std::optional<std::string> kept_as;  // busy: the reference that keeps it
};
Result<Settled> settle_merge(const std::string& root, const sync_status::UniverseGitMergeResolvedArgs& args);
Result<bool> folder_busy(const std::string& root, const std::string& from, const std::string& to);

sync_status::GitSyncStatus sync_status_of(const std::string& root, const std::vector<std::string>& peer_heads);
sync_status::PeerHeadRelation peer_relation(const std::string& root, const std::optional<std::string>& head,
                                            const std::string& peer);

struct ResetPreview {
  std::optional<std::string> head;
  std::uint32_t commits = 0;
  std::uint32_t files = 0;
  std::optional<std::int64_t> oldest_at;
};
paperloom_core::json::Json to_json(const ResetPreview& p);
Result<ResetPreview> reset_preview(const std::string& root, const std::string& upstream);
// Nothing when it did not reset; the backup reference after a reset.
Result<std::optional<std::string>> reset_to_upstream(const std::string& root, const std::string& upstream);
// A reference name under `prefix` for the UTC time `unix_seconds` that no
// reference holds yet ("-2", "-3" … appended when needed).
std::string fresh_ref_name(const std::string& root, std::string_view prefix, std::int64_t unix_seconds);

}  // namespace paperloom_lib::universe::git_autocommit

PL_JSON_RECORD(paperloom_lib::universe::git_autocommit::ResetPreview, field("head", &T::head),
               field("commits", &T::commits), field("files", &T::files), field("oldestAt", &T::oldest_at));
