// The sync cycle of a library root and the boot of its loop.
#include "app/universe/git_autocommit/cycle.h"

#include "core/account/session.h"
#include "app/universe/readme_index.h"
#include "app/universe/repo_clones.h"
#include "app/workspace/state.h"
#include "core/universe_settings.h"

namespace paperloom_lib::universe::git_autocommit {

void flush_workspace(const std::string& root) {
  if (auto h = workspace::state::try_handle_for_root(root)) (void)h->flush();
}

void reload_workspace(const std::string& root) {
  if (auto h = workspace::state::try_handle_for_root(root)) (void)h->reload();
}

namespace {

std::string chosen_remote(const std::string& root, const UniverseGitInfo& info) {
  if (!info.branch.empty()) {
    auto r = run_git_limited(root, {"config", "--get", "branch." + info.branch + ".remote"}, milliseconds(5000));
    if (r && r->code == 0) {
      const std::string name = trimmed(r->out);
      for (const auto& rem : info.remotes) {
        if (rem.name == name) return name;
      }
    }
  }
  return info.remote_name;
}

// Pushes; the failure text, or nothing after a successful push.
// `has_upstream`: the pull already found the branch's upstream.
std::optional<std::string> push(const std::string& root, const UniverseGitInfo& info, const std::string& remote,
                                bool has_upstream) {
  std::vector<std::string> args{"push"};
  if (!has_upstream && !upstream_resolves(root)) {
    if (info.branch == "master") {
      auto it = std::find_if(info.remotes.begin(), info.remotes.end(), [&](const RemoteInfo& r) { return r.name == remote; });
      if (it != info.remotes.end() && paperloom_core::account::session::is_backend_url(it->url) &&
          !rev_parse(root, "refs/remotes/" + remote + "/master")) {
        (void)rename_branch(root, "master", "main");
      }
    }
    args = {"push", "-u", remote, "HEAD"};
  }
  auto r = run_git_remote(root, remote, true, std::move(args), std::nullopt, milliseconds(1800 * 1000));
  if (!r) return r.error().display();
  if (r->code != 0) return trimmed(r->err);
  return std::nullopt;
}

// HEAD is its upstream: there is nothing to push.
bool in_step_with_upstream(const std::string& root) {
  auto r = run_git_limited(root, {"rev-parse", "HEAD", "@{upstream}"}, milliseconds(5000));
  if (!r || r->code != 0) return false;
  const auto lines = lines_of(r->out);
  return lines.size() >= 2 && !lines[0].empty() && lines[0] == lines[1];
}

}  // namespace

CycleReport run_once(const SinkPtr& sink, const std::string& root, const Settings& settings) {
  CycleReport rep;
  const auto lock = run_lock_for(root);
  std::lock_guard held(*lock);
  const auto probe = probe_toplevel(root);
  if (!probe) return rep;
  rep.ran = true;
  // A program killed mid-sync leaves its git's ref and index locks behind, and
  // every later fetch, commit or push would fail on them: no git is at work
  // here now, so those left by a dead one go first.
  (void)remove_stale_git_locks(root);
  flush_workspace(root);
  if (auto entry = readme_index::entry_for(root); entry && entry->enabled.load()) readme_index::refresh(*entry);

  auto committed = commit_pending(root, settings, &*probe);
  if (!committed) {
    rep.commit_error = committed.error().display();
    surface_commit_error(sink, root, committed.error().display());
    return rep;
  }
  clear_last_commit_error(root);
  rep.committed = *committed;

  const auto info = detect_for_cycle(root, *probe);
  const bool can_sync = info.has_remote && !info.branch.empty();
  const std::string remote = chosen_remote(root, info);
  // A commit of this cycle moved HEAD on from what the probe saw. Only a
  // library holding repository nodes follows a pull with the head before it.
  const bool made_commit = committed->has_value();
  std::error_code ec;
  const bool follows = std::filesystem::is_regular_file(std::filesystem::path(root) / "paperloom.json", ec);
  const auto before = probe->head && !made_commit ? probe->head : follows ? repo_clones::head(root) : std::nullopt;

  PullOutcome outcome = PullOutcome::Nothing;
  bool in_step = false;       // known equal to its upstream, nothing to push
  bool has_upstream = false;  // the pull found the upstream
  bool ahead = false;         // known ahead of its upstream, a push is due
  if (settings.pull && can_sync) {
    std::string failure;
    outcome = try_pull(sink, root, remote, &failure, &in_step, &has_upstream, &ahead);
    if (outcome == PullOutcome::Failed) rep.pull_error = failure;
    if (outcome == PullOutcome::Conflict) rep.conflict = true;
  }
  const bool clean = outcome != PullOutcome::Conflict && outcome != PullOutcome::Failed;
  if (clean) clear_last_conflict(root);
  if (outcome == PullOutcome::FastForwarded || outcome == PullOutcome::Merged) {
    repo_clones::follow_pull(root, before);
    reload_workspace(root);
  }

  if (settings.push && clean && can_sync && (in_step || (!ahead && in_step_with_upstream(root)))) {
    clear_last_push_error(root);  // nothing is waiting to go out
  } else if (settings.push && clean && can_sync) {
    // A fast-forward or a merge leaves the upstream as the pull found it.
    if (auto failure = push(root, info, remote, has_upstream)) {
      rep.push_error = *failure;
      surface_push_error(sink, root, *failure);
    } else {
      rep.pushed = true;
      clear_last_push_error(root);
      record_push(root);
    }
  }
  if (rep.committed && *rep.committed) {
    emit_committed(sink, root, (*rep.committed)->message, rep.pushed, (*rep.committed)->files_changed);
  }
  return rep;
}

void boot(const SinkPtr& sink, const std::string& root) {
  const auto settings = paperloom_core::universe_settings::UniverseSettings::load(root);
  if (!settings.git_autocommit.enabled) return;
  reconcile(sink, root, settings.git_autocommit);
}

}  // namespace paperloom_lib::universe::git_autocommit
