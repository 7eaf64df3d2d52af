// The merge preview and the file-by-file merge of a conflicting pull.
#include "app/universe/git_autocommit/merge.h"

#include "app/universe/git_autocommit/cycle.h"
#include "core/text/unicode.h"

namespace paperloom_lib::universe::git_autocommit {

namespace uni = paperloom_core::text::unicode;
using sync_status::ConflictedFile;
using sync_status::MergePreview;
using sync_status::Resolved;

namespace {

// 8 * 1024 * 1024 bytes; a blob of exactly this size still passes.
constexpr std::uint64_t kMaxBlob = 8388608;
constexpr std::string_view kTooOld = "This version of git is too old to merge automatically. Git 2.38 or later is needed.";

// Changes ASCII letters alone, whatever the locale. settle_merge needs it because ids are compared
// as text with the lowercase ones git prints.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One id per line, the form "cat-file --batch" and "--batch-check" read from standard input.
std::string ids_input(const std::vector<std::string>& ids) {
  std::string in;
  for (const auto& id : ids) in += id + "\n";
  return in;
}

// Parses a decimal size without throwing: "8388608" passes, while "8388609", an empty text and a
// lone "+" do not.
bool small_size(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Nineteen digits are at most 9999999999999999999, which fits in 64 unsigned bits, so the sum
  // below cannot overflow.
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v <= kMaxBlob;
}

// Blobs of regular files up to 8 MiB, each asked for once.
Result<BlobMap> read_small_blobs(const std::string& root, const std::vector<ConflictEntry>& conflicts) {
  std::vector<std::string> ids;
  for (const auto& c : conflicts) {
    for (const auto* side : {&c.base, &c.ours, &c.theirs}) {
      // A side is absent when the path does not exist there. The same content often appears on
      // several sides, hence the check for ids already collected.
      if (*side && is_readable_mode((*side)->mode) && std::find(ids.begin(), ids.end(), (*side)->oid) == ids.end()) {
        ids.push_back((*side)->oid);
      }
    }
  }
  if (ids.empty()) return BlobMap{};
  // Two passes: this one prints only type and size, so large blobs are ruled out before the second
  // pass loads any content into memory.
  auto check = run_git_raw(ids_input(ids), root, {"cat-file", "--batch-check"}, {}, milliseconds(30000));
  if (!check) return std::unexpected(check.error());
  if (check->code != 0) return std::unexpected(Error::msg(git_failure("git cat-file failed", check->err)));
  std::vector<std::string> keep;
  for (auto line : lines_of(check->out)) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (;;) {
      const auto sp = line.find(' ', pos);
      parts.push_back(line.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
      if (sp == std::string_view::npos) break;
      pos = sp + 1;
    }
    // "<id> blob 1234" splits into three parts and is kept if small enough; "<id> missing" gives
    // two and is dropped. A dropped blob is no error, it is simply absent from the map.
    if (parts.size() == 3 && parts[1] == "blob" && small_size(parts[2])) keep.emplace_back(parts[0]);
  }
  if (keep.empty()) return BlobMap{};
  auto batch = run_git_raw(ids_input(keep), root, {"cat-file", "--batch"}, {}, milliseconds(60000));
  if (!batch) return std::unexpected(batch.error());
  if (batch->code != 0) return std::unexpected(Error::msg(git_failure("git cat-file failed", batch->err)));
  return parse_cat_file_batch(batch->out);
}

// merge-tree of the two heads, read; the common failure texts.
Result<ComputedMerge> compute_merge(const std::string& root, const std::string& head, const std::string& upstream) {
  // Writes the merged tree to the object store and leaves the index, the work tree and the
  // branches alone. With "-z" paths arrive unquoted, ended by NUL.
  auto r = run_git_raw(std::nullopt, root, {"merge-tree", "--write-tree", "--no-messages", "-z", head, upstream}, {},
                       milliseconds(60000));
  if (!r) return std::unexpected(r.error());
  // 129 is git's exit code for wrong usage, which a git without "--write-tree" gives here.
  if (r->code == 129) return std::unexpected(Error::msg(std::string(kTooOld)));
  // 0 is a clean merge and 1 a merge with conflicts; both print a tree that can be read.
  if (r->code != 0 && r->code != 1) return std::unexpected(Error::msg(git_failure("git merge-tree failed", r->err)));
  return parse_merge_tree(r->out);
}

}  // namespace

// An empty answer means there is nothing to settle: no commit yet, no upstream, or one side
// already contains the other. Errors are kept for git calls that failed and for a root that is no
// repository.
Result<std::optional<MergePreview>> merge_preview(const std::string& root) {
  using Answer = std::optional<MergePreview>;
  if (!is_git_toplevel(root)) return std::unexpected(Error::msg("Not a git repository."));
  const auto head = rev_parse(root, "HEAD");
  if (!head) return Answer{};
  const auto upstream = rev_parse(root, "@{upstream}");
  if (!upstream) return Answer{};
  if (is_ancestor(root, *head, *upstream) || is_ancestor(root, *upstream, *head)) return Answer{};
  MergePreview p;
  // settle_merge takes these two ids back and refuses to merge if either has moved since.
  p.head = *head;
  p.upstream = *upstream;
  auto base = run_git_limited(root, {"merge-base", *head, *upstream}, milliseconds(10000));
  if (!base) return std::unexpected(base.error());
  // Exit code 1 means no common ancestor. The preview then carries no files, as settle_merge
  // refuses such histories.
  if (base->code == 1) {
    p.unrelated = true;
    return Answer(std::move(p));
  }
  if (base->code != 0) return std::unexpected(Error::msg(git_failure("git merge-base failed", base->err)));
  auto merge = compute_merge(root, *head, *upstream);
  if (!merge) return std::unexpected(merge.error());
  auto blobs = read_small_blobs(root, merge->conflicts);
  if (!blobs) return std::unexpected(blobs.error());
  for (const auto& c : merge->conflicts) p.files.push_back(conflicted_file(c, *blobs));
  return Answer(std::move(p));
}

// Tells whether going from `from` to `to` would change a path that also has local, uncommitted
// changes.
Result<bool> folder_busy(const std::string& root, const std::string& from, const std::string& to) {
  // "--no-renames" lists a moved file under both its old and its new path, so local work at either
  // end is noticed.
  auto diff = run_git_raw(std::nullopt, root, {"diff", "--name-only", "--no-renames", "-z", from, to}, {}, milliseconds(30000));
  if (!diff) return std::unexpected(diff.error());
  if (diff->code != 0) return std::unexpected(Error::msg(git_failure("git diff failed", diff->err)));
  // "--no-optional-locks" keeps status from taking the index lock just to refresh it.
  // "--untracked-files=all" names each new file rather than only its folder, which the path
  // comparison needs.
  auto status = run_git_raw(std::nullopt, root,
                            {"--no-optional-locks", "status", "--porcelain", "-z", "--untracked-files=all"}, {},
                            milliseconds(30000));
  if (!status) return std::unexpected(status.error());
  if (status->code != 0) return std::unexpected(Error::msg(git_failure("git status failed", status->err)));
  const auto local = porcelain_paths(status->out);
  for (auto changed : nul_fields(diff->out)) {
    const std::string c = uni::sanitize(changed);
    for (const auto& l : local) {
      if (paths_touch(c, l)) return true;
    }
  }
  return false;
}

// Recomputes the merge, builds the settled tree in a temporary index, commits it with both heads
// as parents, then fast-forwards the branch or keeps the commit under a reference. Before that
// last step the branch, the real index and the work tree are untouched, so an early return leaves
// at most unreferenced objects behind.
Result<Settled> settle_merge(const std::string& root, const sync_status::UniverseGitMergeResolvedArgs& args) {
  const std::string head = lower_ascii(trimmed(args.head));
  const std::string upstream = lower_ascii(trimmed(args.upstream));
  if (!is_hex_id(head) || !is_hex_id(upstream)) return std::unexpected(Error::msg("Not a commit id."));
  if (auto waiting = operation_in_progress(root)) return std::unexpected(Error::msg(*waiting));
  // The choices were made against one exact pair of commits. A HEAD that cannot be resolved also
  // differs from `head` and is refused.
  if (rev_parse(root, "HEAD") != head) {
    return std::unexpected(Error::msg("This device committed again since the conflict was read. Nothing was merged."));
  }
  if (rev_parse(root, "@{upstream}") != upstream) {
    return std::unexpected(Error::msg("The remote changed since the conflict was read. Nothing was merged."));
  }
  auto base = run_git_limited(root, {"merge-base", head, upstream}, milliseconds(10000));
  if (!base) return std::unexpected(base.error());
  if (base->code == 1) {
    return std::unexpected(Error::msg("The local and remote histories are unrelated, so they can't be merged file by file."));
  }
  if (base->code != 0) return std::unexpected(Error::msg(git_failure("git merge-base failed", base->err)));
  // Computed again from the two checked ids, so the conflicts come from the repository and not
  // from the caller.
  auto merge = compute_merge(root, head, upstream);
  if (!merge) return std::unexpected(merge.error());
  auto pairing = check_resolutions(merge->conflicts, args.resolutions);
  if (!pairing) return std::unexpected(pairing.error());

  auto files = run_git_raw(std::nullopt, root, {"ls-tree", "-r", "-z", "--name-only", merge->tree}, {}, milliseconds(30000));
  if (!files) return std::unexpected(files.error());
  if (files->code != 0) return std::unexpected(Error::msg(git_failure("git ls-tree failed", files->err)));
  std::vector<std::string> tree_files;
  for (auto f : nul_fields(files->out)) tree_files.push_back(uni::sanitize(f));

  std::vector<std::string> copies;
  // A copy must not overwrite anything, so its path is compared with the merged files, the
  // conflicted paths and the copies accepted so far. Conflicted paths need their own check, since
  // one may be absent from the merged tree and still gain a file through its resolution.
  auto check_copy = [&](const std::string& copy) -> Result<void> {
    const std::string taken = copy + " already exists. Nothing was merged.";
    for (const auto& f : tree_files) {
      if (paths_touch(copy, f)) return std::unexpected(Error::msg(taken));
    }
    for (const auto& c : merge->conflicts) {
      if (paths_touch(copy, c.path)) return std::unexpected(Error::msg(taken));
    }
    for (const auto& c : copies) {
      if (paths_touch(copy, c)) return std::unexpected(Error::msg(copy + " is the path of two copies. Nothing was merged."));
    }
    copies.push_back(copy);
    return {};
  };
  // All copy paths are checked in a pass of their own, before the next loop writes any blob.
  for (const auto& [entry, res] : *pairing) {
    if (res.copy_ours_to) {
      if (auto c = check_copy(*res.copy_ours_to); !c) return std::unexpected(c.error());
    }
    if (res.copy_theirs_to) {
      if (auto c = check_copy(*res.copy_theirs_to); !c) return std::unexpected(c.error());
    }
  }

  // Mode 0 tells "update-index --index-info" to remove the path. The zeros take the length of the
  // head's id, 40 digits for SHA-1 and 64 for SHA-256.
  const std::string removal = "0 " + std::string(head.size(), '0');
  std::string records;
  // Builds "<mode> <id>", a tab, the path and a NUL. The NUL is pushed as a character because
  // appending the literal "\0" would add nothing.
  auto add_record = [&](const std::string& text, const std::string& path) {
    records += text + "\t" + path;
    records.push_back('\0');
  };
  auto entry_text = [](const ConflictSide& s) { return s.mode + " " + s.oid; };
  std::vector<std::string> summary;
  for (const auto& [entry, res] : *pairing) {
    switch (res.resolved.kind) {
      case Resolved::Kind::Ours:
        // A side without an entry has no file at this path, so choosing that side removes it.
        add_record(entry.ours ? entry_text(*entry.ours) : removal, entry.path);
        break;
      case Resolved::Kind::Theirs:
        add_record(entry.theirs ? entry_text(*entry.theirs) : removal, entry.path);
        break;
      case Resolved::Kind::Deleted:
        add_record(removal, entry.path);
        break;
      case Resolved::Kind::Text: {
        // Stores the settled text as a blob. No path is given, so git applies no line-ending or
        // other filters to it.
        auto h = run_git_raw(res.resolved.text, root, {"hash-object", "-w", "--stdin"}, {}, milliseconds(30000));
        if (!h) return std::unexpected(h.error());
        const std::string id = trimmed(uni::sanitize(h->out));
        if (h->code != 0 || !is_hex_id(id)) return std::unexpected(Error::msg(git_failure("git hash-object failed", h->err)));
        // This device's mode wins, then the remote's; the plain file mode remains when neither
        // side has a readable one.
        std::string mode = "100644";
        if (entry.ours && is_readable_mode(entry.ours->mode)) mode = entry.ours->mode;
        else if (entry.theirs && is_readable_mode(entry.theirs->mode)) mode = entry.theirs->mode;
        add_record(mode + " " + id, entry.path);
        break;
      }
    }
    summary.push_back("Settled " + entry.path);
    // A copy comes on top of the resolution: the path may take the remote's version while this
    // device's lands beside it. The record reuses the existing blob, so no content is written
    // again.
    if (res.copy_ours_to) {
      if (!entry.ours) {
        return std::unexpected(Error::msg("There's no this device's version of " + entry.path + " to keep a copy of. Nothing was merged."));
      }
      add_record(entry_text(*entry.ours), *res.copy_ours_to);
      summary.push_back("Kept this device's version of " + entry.path + " as " + *res.copy_ours_to);
    }
    if (res.copy_theirs_to) {
      if (!entry.theirs) {
        return std::unexpected(Error::msg("There's no the remote version of " + entry.path + " to keep a copy of. Nothing was merged."));
      }
      add_record(entry_text(*entry.theirs), *res.copy_theirs_to);
      summary.push_back("Kept the remote version of " + entry.path + " as " + *res.copy_theirs_to);
    }
  }

  std::string tree = merge->tree;
  // Each settled conflict adds at least one record, so without records there was nothing to settle
  // and the merged tree is committed as it is.
  if (!records.empty()) {
    const auto dir = git_dir(root);
    if (!dir) return std::unexpected(Error::msg("Could not find the repository's .git folder."));
    TempIndex index(TempIndex::name_in(*dir));
    // This variable points the three commands below at the temporary index; dropping it from one
    // of them would make that command use the user's real index.
    const std::vector<git_cli::EnvVar> env{{"GIT_INDEX_FILE", index.path().string()}};
    // The order matters: the index is filled with the merged tree, the records then replace or
    // remove the conflicted paths, and "write-tree" turns the result into a tree.
    auto rt = run_git_raw(std::nullopt, root, {"read-tree", merge->tree}, env, milliseconds(30000));
    if (!rt) return std::unexpected(rt.error());
    if (rt->code != 0) return std::unexpected(Error::msg(git_failure("git read-tree failed", rt->err)));
    auto ui = run_git_raw(records, root, {"update-index", "-z", "--index-info"}, env, milliseconds(30000));
    if (!ui) return std::unexpected(ui.error());
    if (ui->code != 0) return std::unexpected(Error::msg(git_failure("git update-index failed", ui->err)));
    auto wt = run_git_raw(std::nullopt, root, {"write-tree"}, env, milliseconds(30000));
    if (!wt) return std::unexpected(wt.error());
    tree = trimmed(uni::sanitize(wt->out));
    if (wt->code != 0 || !is_hex_id(tree)) return std::unexpected(Error::msg(git_failure("git write-tree failed", wt->err)));
  }

  // Used in the commit message alone, so a failed lookup just leaves the commit id in its place.
  std::string name = upstream;
  if (auto n = run_git_limited(root, {"rev-parse", "--abbrev-ref", "@{upstream}"}, milliseconds(5000)); n && n->code == 0) {
    name = trimmed(n->out);
  }
  std::string message = "Merge remote-tracking branch '" + name + "', settling a conflict\n\n";
  // With 53 summary lines, the first 50 are written, followed by "…and 3 more".
  for (std::size_t i = 0; i < summary.size() && i < 50; ++i) message += summary[i] + "\n";
  if (summary.size() > 50) message += "\u2026and " + std::to_string(summary.size() - 50) + " more\n";

  // "-c" settings must stand before the subcommand to count as git's own options.
  std::vector<std::string> commit_args;
  for (auto& p : fallback_identity(root)) {
    commit_args.emplace_back("-c");
    commit_args.push_back(std::move(p));
  }
  // `head` is the first parent, so the local branch can fast-forward to this commit. "commit-tree"
  // itself moves no branch.
  commit_args.insert(commit_args.end(), {"commit-tree", tree, "-p", head, "-p", upstream, "-m", message});
  auto ct = run_git_limited(root, std::move(commit_args), milliseconds(30000));
  if (!ct) return std::unexpected(ct.error());
  if (ct->code != 0) return std::unexpected(Error::msg(git_failure("git commit-tree failed", ct->err)));
  Settled out;
  out.commit = trimmed(ct->out);

  // Until it is applied, a reference keeps the merge (and the user's text in it).
  auto keep = [&]() -> Result<Settled> {
    // Named after the upstream commit, so settling again against the same upstream replaces the
    // merge kept before.
    const std::string ref = std::string(kDeferredRefs) + "/" + upstream;
    auto u = run_git_limited(root, {"update-ref", "-m", "merge kept until the folder is free", ref, out.commit},
                             milliseconds(10000));
    if (!u) return std::unexpected(u.error());
    if (u->code != 0) return std::unexpected(Error::msg(git_failure("Could not keep the merge", u->err)));
    // A kept merge is returned as a success; `busy` and `kept_as` tell the caller that the folder
    // does not have it yet.
    out.busy = true;
    out.kept_as = ref;
    return out;
  };
  // Asked before the merge, so that local edits on the same paths lead to a kept commit and not to
  // a failed git call.
  auto busy = folder_busy(root, head, out.commit);
  if (!busy) return std::unexpected(busy.error());
  if (*busy) return keep();
  // "--ff-only" makes git refuse if HEAD has meanwhile gained another commit, where a plain merge
  // would create a second merge commit.
  auto ff = run_git_limited(root, {"merge", "--ff-only", "--quiet", out.commit}, milliseconds(60000));
  if (ff && ff->code == 0) {
    (void)run_git_limited(root, {"update-ref", "-d", std::string(kDeferredRefs) + "/" + upstream}, milliseconds(10000));
    return out;
  }
  // A file may have been edited between the first check and the merge. Asking again tells that
  // case, where the merge is kept, from a real failure, which is reported.
  auto again = folder_busy(root, head, out.commit);
  if (!again) return std::unexpected(again.error());
  if (*again) return keep();
  // `ff` holds a value when git ran and returned a failure code, and an error when the call itself
  // failed.
  return std::unexpected(ff ? Error::msg(git_failure("git merge failed", ff->err)) : ff.error());
}

}  // namespace paperloom_lib::universe::git_autocommit
