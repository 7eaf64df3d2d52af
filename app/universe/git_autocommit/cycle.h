// One synchronisation cycle of a library root and its steps: the repository
// detection with the managed ignore file, the commit of local changes, the
// pull (fast-forward or a merge computed without touching the work tree) and
// the push. Everything blocks until git ends; run it off the toolkit's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/universe/git_autocommit/calls.h"
#include "app/universe/git_autocommit/registry.h"
#include "core/json/record.h"

namespace paperloom_lib::universe::git_autocommit {

struct UniverseGitInfo {
  bool is_git_repo = false;
  bool has_remote = false;
  bool has_upstream = false;
  std::string branch;
  std::string remote_name;
  std::string remote_url;
  std::vector<RemoteInfo> remotes;
};
paperloom_core::json::Json to_json(const UniverseGitInfo& info);

// The managed entries of a root's ".gitignore".
inline constexpr std::string_view kIgnoreHeader =
    "# Kept out of sync by Orvanta: the local index, file-browser files, temp files.\n";

UniverseGitInfo detect(const std::string& root);
// The same for a root already known to be a repository's top level.
UniverseGitInfo detect(const std::string& root, bool known_toplevel);
// The cycle's detection of a root it probed: the branch comes from the probe,
// and `has_upstream` is left false, as the cycle asks `upstream_resolves`
// itself where it matters (after the pull).
UniverseGitInfo detect_for_cycle(const std::string& root, const RepoProbe& probe);
// Appends the managed entries that are missing and untracks what they cover;
// the number of entries appended.
std::size_t ensure_universe_gitignore(const std::string& root);
void normalize_backend_remotes(const std::string& root);
// The root is the clone inside a repository node of another library.
bool is_node_clone(const std::string& root);

struct Committed {
  std::string message;
  std::uint64_t files_changed = 0;
};
// Nothing committed, a commit, or the failure text.
Result<std::optional<Committed>> commit_pending(const std::string& root, const Settings& settings);
// The same within a cycle that probed its root (probe_toplevel): the outcome is
// that of the form above, with fewer git processes.
Result<std::optional<Committed>> commit_pending(const std::string& root, const Settings& settings,
                                                const RepoProbe* probe);
// Whether "status --porcelain" output lists an unmerged path.
bool porcelain_has_unmerged(std::string_view porcelain);
std::optional<std::string> operation_in_progress(const std::string& root);
std::vector<std::string> fallback_identity(const std::string& root);
inline constexpr std::string_view kFallbackEmail = "sync@orvanta.invalid";
Result<void> stage_all(const std::string& root);
bool remove_stale_git_locks(const std::string& root);
// Whether the repository's git locks are all gone within `within`: true at once
// when there are none.
bool locks_let_go(const std::string& root, std::chrono::milliseconds within = std::chrono::milliseconds(1500));
// Whether a live git process (of any program) works at or below the root or
// its git folder; only such a process can still hold the index lock.
bool live_git_inside(const fs::path& root, const fs::path& git_folder);
// Whether any process has the file open (a writer of the index that is no git).
bool held_open(const fs::path& file);

enum class PullOutcome { Nothing, FastForwarded, Merged, Conflict, Failed };
enum class UpstreamState { InSync = 0, Behind = 1, Ahead = 2, Diverged = 3 };

// `failure`, when given, receives the text of a Failed pull.
// `in_step`, when given, is set once the pull found HEAD equal to its upstream
// (nothing to pull and nothing to push), and left alone otherwise.
// `upstream`, when given, is set once the pull found that the branch has an
// upstream; `ahead` once it found HEAD ahead of it (only a push is due).
PullOutcome try_pull(const SinkPtr& sink, const std::string& root, const std::string& remote,
                     std::string* failure = nullptr, bool* in_step = nullptr, bool* upstream = nullptr,
                     bool* ahead = nullptr);
bool upstream_resolves(const std::string& root);
UpstreamState upstream_state(const std::string& root);
bool adopt_remote_branch(const std::string& root, const std::string& remote);
bool rename_branch(const std::string& root, const std::string& from, const std::string& to);

// What a cycle ran into, for callers that answer for it (a run on demand).
struct CycleReport {
  bool ran = false;  // the root was a repository top level
  std::optional<std::string> commit_error, pull_error, push_error;
  bool conflict = false;
  bool pushed = false;
  std::optional<std::optional<Committed>> committed;  // set once the commit step succeeded
};
CycleReport run_once(const SinkPtr& sink, const std::string& root, const Settings& settings);

// The root's open workspace, if a window holds it: written out before git
// touches the root's files, read back after git changed them.
void flush_workspace(const std::string& root);
void reload_workspace(const std::string& root);

// Loads the root's settings and starts (or wakes) its loop when autocommit is on.
void boot(const SinkPtr& sink, const std::string& root);

}  // namespace paperloom_lib::universe::git_autocommit

PL_JSON_RECORD(paperloom_lib::universe::git_autocommit::RemoteInfo, field("name", &T::name), field("url", &T::url));
PL_JSON_RECORD(paperloom_lib::universe::git_autocommit::UniverseGitInfo, field("isGitRepo", &T::is_git_repo),
               field("hasRemote", &T::has_remote), field("hasUpstream", &T::has_upstream),
               field("branch", &T::branch), field("remoteName", &T::remote_name), field("remoteUrl", &T::remote_url),
               field("remotes", &T::remotes));
