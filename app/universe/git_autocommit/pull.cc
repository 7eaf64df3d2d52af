// Pulling a library root: fetch, adopt the remote's branch when there is no
// upstream, then fast-forward, or merge diverged histories with merge-tree so
// the work tree only ever moves in one fast-forward to the finished merge.
#include "app/universe/git_autocommit/registry.h"
#include "app/universe/git_autocommit/cycle.h"
#include "core/log.h"

namespace paperloom_lib::universe::git_autocommit {

namespace log = paperloom_core::log;

namespace {


// The kind starts as Failed, so a return that sets only the message reports a failure. A Conflict
// can carry no paths, as it does for histories without a common ancestor.
struct MergeOutcome {
  enum class Kind { Merged, Conflict, Failed } kind = Kind::Failed;
  std::string upstream;
  std::vector<std::string> paths;
  std::string message;
};

// Git takes "-c" settings only before the subcommand, so each entry goes in front of the
// arguments: two entries p and q turn "merge X" into "-c p -c q merge X".
std::vector<std::string> with_identity(const std::string& root, std::vector<std::string> args) {
  std::vector<std::string> out;
  for (auto& p : fallback_identity(root)) {
    out.emplace_back("-c");
    out.push_back(std::move(p));
  }
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

// A result that holds a value means git ran, whatever its exit code, so the reason is in stderr;
// otherwise the call's own error is the reason.
std::string detail_of(const Result<GitOut>& r) { return r ? trimmed(r->err) : r.error().display(); }

// Fallback for when merge-tree gives no usable answer. This merge writes to the work tree, so a
// failed attempt is aborted before returning.
MergeOutcome merge_in_worktree(const std::string& root, const std::string& message, const std::string& upstream) {
  MergeOutcome m;
  m.upstream = upstream;
  auto r = run_git_limited(root, with_identity(root, {"merge", "--no-edit", "-m", message, upstream}), milliseconds(60000));
  if (r && r->code == 0) {
    m.kind = MergeOutcome::Kind::Merged;
    return m;
  }
  const std::string failure = detail_of(r);
  std::vector<std::string> unmerged;
  // The unmerged paths must be read before the abort below, which restores the index and with it
  // loses the list.
  if (auto d = run_git_limited(root, {"diff", "--name-only", "-z", "--diff-filter=U"}, milliseconds(20000)); d && d->code == 0) {
    for (auto f : nul_fields(d->out)) unmerged.emplace_back(f);
  }
  (void)run_git_limited(root, {"merge", "--abort"}, milliseconds(30000));
  // Unmerged paths tell a conflict from other failures, such as a merge git refused to start;
  // those have none and keep git's own text.
  if (!unmerged.empty()) {
    m.kind = MergeOutcome::Kind::Conflict;
    m.paths = std::move(unmerged);
  } else {
    m.kind = MergeOutcome::Kind::Failed;
    m.message = failure;
  }
  return m;
}

// Builds the merge in the object database first: merged tree, then a commit with two parents, then
// a fast-forward to it. HEAD and upstream are resolved to ids once, so the tree and the parents
// describe the same two commits even if a reference moves meanwhile.
MergeOutcome merge_upstream(const std::string& root) {
  MergeOutcome m;
  const auto head = rev_parse(root, "HEAD");
  const auto upstream = rev_parse(root, "@{upstream}");
  if (!head || !upstream) {
    m.message = "could not resolve HEAD or its upstream";
    return m;
  }
  m.upstream = *upstream;
  auto base = run_git_limited(root, {"merge-base", *head, *upstream}, milliseconds(5000));
  if (!base) {
    m.message = base.error().display();
    return m;
  }
  // Exit code 1 from merge-base means the histories share no commit. That is reported as a
  // conflict with an empty path list, not as a failure.
  if (base->code == 1) {
    m.kind = MergeOutcome::Kind::Conflict;
    return m;
  }
  if (base->code != 0) {
    m.message = trimmed(base->err);
    return m;
  }
  // The name only serves the commit message; the commit id stands in when git can't give a branch
  // name.
  std::string name = *upstream;
  if (auto n = run_git_limited(root, {"rev-parse", "--abbrev-ref", "@{upstream}"}, milliseconds(5000)); n && n->code == 0) {
    name = trimmed(n->out);
  }
  const std::string message = "Merge remote-tracking branch '" + name + "'";
  auto tree = run_git_limited(root, {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", *head, *upstream},
                              milliseconds(60000));
  // Exit code 1 means the merge has conflicts. The first field is then the tree id, so the paths
  // start at index 1: fields T, a.md, b.md give a.md and b.md.
  if (tree && tree->code == 1) {
    const auto fields = nul_fields(tree->out);
    m.kind = MergeOutcome::Kind::Conflict;
    for (std::size_t i = 1; i < fields.size(); ++i) m.paths.emplace_back(fields[i]);
    return m;
  }
  // Neither clean nor conflicting, for example a git without --write-tree or a call that ran out
  // of time.
  if (!tree || tree->code != 0) return merge_in_worktree(root, message, *upstream);
  const auto fields = nul_fields(tree->out);
  const std::string tree_id = fields.empty() ? std::string() : trimmed(fields.front());
  auto commit = run_git_limited(
      root, with_identity(root, {"commit-tree", tree_id, "-p", *head, "-p", *upstream, "-m", message}), milliseconds(30000));
  if (!commit || commit->code != 0) {
    m.message = detail_of(commit);
    return m;
  }
  const std::string id = trimmed(commit->out);
  // HEAD is the first parent of the new commit, so a fast-forward reaches it unless HEAD has
  // moved. Git also refuses when local edits would be overwritten; the branch then stays where it
  // was.
  auto ff = run_git_limited(root, {"merge", "--ff-only", id}, milliseconds(30000));
  if (!ff || ff->code != 0) {
    m.message = detail_of(ff);
    return m;
  }
  m.kind = MergeOutcome::Kind::Merged;
  return m;
}

}  // namespace

bool upstream_resolves(const std::string& root) {
  auto r = run_git_limited(root, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, milliseconds(5000));
  return r && r->code == 0;
}

// The result is a sum cast to the enum: 1 when the upstream has commits HEAD lacks, 2 when HEAD
// has commits the upstream lacks. Counts {2, 0} give 2, {0, 3} give 1 and {2, 3} give 3, so the
// enumerators' order must match.
UpstreamState upstream_state(const std::string& root) {
  // One walk answers both questions: the commits on each side that the other
  // lacks. A side with none is an ancestor of the other.
  if (auto counts = left_right(root, "HEAD", "@{upstream}")) {
    const bool head_in_up = counts->first == 0;
    const bool up_in_head = counts->second == 0;
    return static_cast<UpstreamState>((up_in_head ? 0 : 1) + (head_in_up ? 0 : 2));
  }
  // Without counts, two ancestor checks give the same two answers. A check that can't run counts
  // as "not an ancestor".
  auto a = run_git_limited(root, {"merge-base", "--is-ancestor", "HEAD", "@{upstream}"}, milliseconds(5000));
  auto b = run_git_limited(root, {"merge-base", "--is-ancestor", "@{upstream}", "HEAD"}, milliseconds(5000));
  const bool head_in_up = a && a->code == 0;
  const bool up_in_head = b && b->code == 0;
  return static_cast<UpstreamState>((up_in_head ? 0 : 1) + (head_in_up ? 0 : 2));
}

bool rename_branch(const std::string& root, const std::string& from, const std::string& to) {
  if (rev_parse(root, "refs/heads/" + to)) return false;
  auto r = run_git_limited(root, {"branch", "-m", from, to}, milliseconds(5000));
  if (!r || r->code != 0) return false;
  log::info(kTarget, "autocommit: renamed the branch to match the remote", {{"from", from}, {"to", to}});
  return true;
}

// Returns true only when an upstream is set and resolves. A detached HEAD has no branch name, so
// symbolic-ref fails and nothing is changed.
bool adopt_remote_branch(const std::string& root, const std::string& remote) {
  auto s = run_git_limited(root, {"symbolic-ref", "-q", "--short", "HEAD"}, milliseconds(5000));
  if (!s || s->code != 0) return false;
  std::string branch = trimmed(s->out);
  if (branch.empty()) return false;
  // Only main and master stand in for each other. With a local main and a remote that has just
  // master, the local branch is renamed to master; any other name missing on the remote returns
  // false.
  if (!rev_parse(root, "refs/remotes/" + remote + "/" + branch)) {
    std::string other;
    if (branch == "main") other = "master";
    else if (branch == "master") other = "main";
    else return false;
    if (!rev_parse(root, "refs/remotes/" + remote + "/" + other)) return false;
    if (!rename_branch(root, branch, other)) return false;
    branch = other;
  }
  const std::string upstream = remote + "/" + branch;
  // No branch is named here, so git applies this to the current one. The rename above must
  // therefore already be done.
  auto u = run_git_limited(root, {"branch", "--set-upstream-to", upstream}, milliseconds(5000));
  if (!u || u->code != 0) return false;
  log::info(kTarget, "autocommit: tracking the remote's existing branch", {{"upstream", upstream}});
  return upstream_resolves(root);
}

// The out pointers may be null. The flags are only ever set to true, so the caller initializes
// them; the quick in-sync return sets in_step but leaves upstream untouched.
PullOutcome try_pull(const SinkPtr& sink, const std::string& root, const std::string& remote, std::string* failure,
                     bool* in_step, bool* upstream, bool* ahead) {
  auto fail = [&](const std::string& text) {
    if (failure) *failure = text;
    surface_pull_error(sink, root, text);
    return PullOutcome::Failed;
  };
  auto fetch = run_git_remote(root, remote, false, {"fetch", "--quiet", "--progress", remote}, milliseconds(120000),
                              milliseconds(3600 * 1000));
  if (!fetch) return fail(fetch.error().display());
  if (fetch->code != 0) return fail(trimmed(git_cli::strip_progress(fetch->err)));
  // Recorded as soon as the fetch succeeds, so the pull time advances even if the merge below
  // conflicts or fails.
  record_pull(root);
  // The usual outcome of a background pull, nothing new, in one git process:
  // an upstream that resolves to HEAD's own commit is in sync.
  bool resolves = false;
  if (auto both = run_git_limited(root, {"rev-parse", "HEAD", "@{upstream}"}, milliseconds(5000)); both && both->code == 0) {
    const auto ids = lines_of(both->out);
    if (ids.size() == 2 && is_hex_id(ids[0]) && ids[0] == ids[1]) {
      if (in_step) *in_step = true;
      clear_last_pull_error(root);
      return PullOutcome::Nothing;
    }
    // Two different ids still prove that the upstream resolves, which spares another git call
    // below.
    resolves = ids.size() == 2 && is_hex_id(ids[0]) && is_hex_id(ids[1]);
  }
  // Adoption is tried only when no upstream resolves. If that fails too there is nothing to merge
  // with, which counts as no work and not as an error.
  if (!resolves && !upstream_resolves(root) && !adopt_remote_branch(root, remote)) {
    clear_last_pull_error(root);
    return PullOutcome::Nothing;
  }
  if (upstream) *upstream = true;
  switch (upstream_state(root)) {
    case UpstreamState::InSync:
      if (in_step) *in_step = true;
      clear_last_pull_error(root);
      return PullOutcome::Nothing;
    case UpstreamState::Ahead:
      if (ahead) *ahead = true;
      clear_last_pull_error(root);
      return PullOutcome::Nothing;
    case UpstreamState::Behind: {
      auto ff = run_git_limited(root, {"merge", "--ff-only", "@{upstream}"}, milliseconds(30000));
      if (!ff || ff->code != 0) return fail(detail_of(ff));
      clear_last_pull_error(root);
      emit_pulled(sink, root);
      return PullOutcome::FastForwarded;
    }
    case UpstreamState::Diverged:
      break;
  }
  auto m = merge_upstream(root);
  switch (m.kind) {
    case MergeOutcome::Kind::Merged:
      clear_last_pull_error(root);
      emit_pulled(sink, root);
      return PullOutcome::Merged;
    // A conflict isn't a pull error: the error memo is cleared and the upstream id goes into the
    // conflict memo, which marks the loop as paused.
    case MergeOutcome::Kind::Conflict:
      clear_last_pull_error(root);
      surface_conflict(sink, root, m.upstream, m.paths);
      return PullOutcome::Conflict;
    case MergeOutcome::Kind::Failed:
      break;
  }
  return fail(m.message);
}

}  // namespace paperloom_lib::universe::git_autocommit
