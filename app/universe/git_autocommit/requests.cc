/*
 * Serves the sync actions a user starts by hand, on top of the background loop. A sync now hands
 * the work to the same cycle the loop uses and turns its report into an answer. Settling a merge
 * and resetting rewrite the branch themselves, so they hold the root's run lock from the
 * repository check to the last git step, and release it before they clear memos, send events or
 * start a cycle. Failures come back as error values whose text is meant to be shown.
 */
#include "app/universe/git_autocommit/requests.h"

#include <cctype>
#include <mutex>

#include "app/git_cli/sources.h"
#include "app/universe/git_autocommit/merge.h"
#include "app/universe/repo_clones.h"
#include "core/log.h"
#include "core/universe_settings.h"

namespace paperloom_lib::universe::git_autocommit {

namespace {

namespace log = paperloom_core::log;
using paperloom_core::Error;
using paperloom_core::universe_settings::UniverseSettings;

Error fail(std::string text) { return Error::msg(std::move(text)); }

}  // namespace

paperloom_core::Status sync_now(const SinkPtr& sink, const std::string& root) {
  const auto settings = UniverseSettings::load(root).git_autocommit;
  if (!settings.enabled) return std::unexpected(fail("autocommit is disabled"));
  // Read before the cycle starts, so whether the caller or the memo reports a pull or push failure
  // depends on the loop as it was at the request.
  const bool had_loop = has_loop(root);
  // A running loop reports a given text only once; with the memos gone, a failure the user has
  // already seen is reported again for this request.
  clear_error_memos(root);
  const auto report = run_once(sink, root, settings);
  // A sync that committed nothing it had to commit never answers success: the
  // answer is the waiting state with its reason.
  if (report.commit_error) return std::unexpected(fail(*report.commit_error));
  // Without a loop there is no memo to show the failure later: answer it.
  if (!had_loop) {
    // When both steps failed, the pull error is the one answered.
    if (report.pull_error) return std::unexpected(fail(*report.pull_error));
    if (report.push_error) return std::unexpected(fail(*report.push_error));
  }
  return {};
}

Result<UniverseGitInfo> set_remote(const std::string& root, const std::string& remote_name, const std::string& remote_url) {
  auto valid = validate_remote(remote_name, remote_url);
  if (!valid) return std::unexpected(std::move(valid.error()));
  // These are the validated forms, to be used from here on instead of the raw arguments: " backup
  // " has become "backup".
  const auto& [name, url] = *valid;
  // The sync pulls from it and pushes to it from then on.
  if (auto refused = git_cli::source_refusal(url, root)) return std::unexpected(fail(*refused));
  if (!is_git_toplevel(root)) return std::unexpected(fail("Not a git repository."));
  auto get = run_git_limited(root, {"remote", "get-url", name}, std::chrono::milliseconds(5000));
  // git refuses to add a name that exists and to set-url one that doesn't, so the exit code picks
  // the verb. If the query itself could not run, "add" is tried, which leaves an existing remote
  // unchanged.
  const bool exists = get && get->code == 0;
  auto set = run_git_limited(root, {"remote", exists ? "set-url" : "add", name, url}, std::chrono::milliseconds(5000));
  if (!set) return std::unexpected(std::move(set.error()));
  if (set->code != 0) return std::unexpected(fail(trimmed(set->err)));
  (void)run_git_limited(root, {"config", "--unset-all", "remote." + name + ".pushurl"}, std::chrono::milliseconds(5000));
  // The unset before this may fail without harm: git config exits non-zero when there was no push
  // address to remove.
  return detect(root);
}

Result<bool> settle_resolved_merge(const SinkPtr& sink, const sync_status::UniverseGitMergeResolvedArgs& args) {
  const std::string& root = args.root_path;
  Settled settled;
  {
    const auto lock = run_lock_for(root);
    std::lock_guard held(*lock);
    if (!is_git_toplevel(root)) return std::unexpected(fail("Not a git repository."));
    flush_workspace(root);
    auto s = settle_merge(root, args);
    if (!s) return std::unexpected(std::move(s.error()));
    settled = std::move(*s);
    if (!settled.busy) {
      // The caller's id may carry blanks or capitals, so " AB12 " becomes "ab12", the form git
      // prints. The cast matters because tolower is undefined for negative char values.
      std::string before = trimmed(args.head);
      for (auto& c : before) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      repo_clones::follow_pull(root, before);
      reload_workspace(root);
    }
  }
  // Leaving before the memos are cleared is what keeps the pause, since last_conflict marks it.
  if (settled.busy) {
    // The merge waits under its reference; sync stays paused while the conflict remains.
    log::info(kTarget, "autocommit: kept a settled merge until the folder's edits are committed",
              {{"root", root}, {"ref", settled.kept_as.value_or("")}});
    return false;
  }
  clear_last_conflict(root);
  clear_last_pull_error(root);
  log::info(kTarget, "autocommit: settled a conflicting merge",
            {{"root", root}, {"resolutions", std::to_string(args.resolutions.size())}});
  emit_pulled(sink, root);
  // Comes after the conflict memo is cleared, or the woken cycle could still find the root paused.
  wake_loop(root);
  return true;
}

paperloom_core::Status reset_to_remote(const SinkPtr& sink, const std::string& root, const std::string& upstream,
                                       const std::optional<std::string>& head) {
  const auto settings = UniverseSettings::load(root).git_autocommit;
  std::optional<std::string> backup;
  {
    const auto lock = run_lock_for(root);
    std::lock_guard held(*lock);
    if (!is_git_toplevel(root)) return std::unexpected(fail("Not a git repository."));
    flush_workspace(root);
    const auto old = repo_clones::head(root);
    // Without `head` there is no check; with it, an unreadable HEAD counts as moved.
    if (!head || (old && *old == *head)) {
      // A hard reset discards uncommitted edits, so they are committed first and the backup
      // reference, made from HEAD, holds them too. If that commit fails, the reset is not
      // attempted.
      auto c = commit_pending(root, settings);
      if (!c) return std::unexpected(fail("Nothing was reset. " + c.error().display()));
      auto r = reset_to_upstream(root, upstream);
      if (!r) return std::unexpected(std::move(r.error()));
      backup = *r;
      if (backup) repo_clones::follow_pull(root, old);
    }
  }
  clear_last_conflict(root);
  // No backup means no reset: HEAD had moved, or the upstream had changed or no longer diverged.
  // The cycle runs here, outside the block above, because it needs the run lock and std::mutex
  // can't be locked twice by one thread.
  if (!backup) {
    if (settings.enabled) (void)run_once(sink, root, settings);
    return {};
  }
  clear_last_pull_error(root);
  clear_last_commit_error(root);
  log::warn(kTarget, "autocommit: hard-reset to upstream (user confirmed)", {{"root", root}, {"backup", *backup}});
  reload_workspace(root);
  emit_hard_reset(sink, root, backup);
  return {};
}

}  // namespace paperloom_lib::universe::git_autocommit
