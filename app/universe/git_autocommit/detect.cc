// Repository detection and its upkeep: the managed entries of the root's
// ".gitignore" and the rewrite of older backend remote addresses.
#include <fstream>
#include <iterator>

#include "app/universe/git_autocommit/registry.h"
#include "app/universe/git_autocommit/cycle.h"
#include "app/universe/repo_clones.h"
#include "core/fs/read.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/text/unicode.h"

namespace paperloom_lib::universe::git_autocommit {

namespace log = paperloom_core::log;
namespace uni = paperloom_core::text::unicode;
using paperloom_core::json::Json;

namespace {


// `line` is what gets appended, `also` lists other spellings that count as already present, and
// `untrack` is the pathspec handed to "git rm --cached". A user's own "/.paperloom" thus satisfies
// the ".paperloom/" entry and nothing is added for it.
struct ManagedEntry {
  std::string_view line;
  std::vector<std::string_view> also;
  std::string_view untrack;
};

// Never destroyed: the autocommit loop is a detached thread that may still be
// reading the table while the process runs its exit handlers.
const std::vector<ManagedEntry>& managed_entries() {
  // Built once, on the first call, and not changed afterwards, so pointers to its elements stay
  // valid for the callers that collect them.
  static const auto* t = new std::vector<ManagedEntry>{
      {".paperloom/", {".paperloom", "/.paperloom", "/.paperloom/"}, ".paperloom"},
      {".DS_Store", {"/.DS_Store", "**/.DS_Store"}, ":(glob)**/.DS_Store"},
      {"Thumbs.db", {"/Thumbs.db", "**/Thumbs.db"}, ":(glob)**/Thumbs.db"},
      {"desktop.ini", {"/desktop.ini", "**/desktop.ini"}, ":(glob)**/desktop.ini"},
      {"*.tmp.[0-9]*", {}, ":(glob)**/*.tmp.[0-9]*"},
  };
  return *t;
}

// Missing and Unreadable are kept apart because the caller creates the file for the first and must
// not write for the second.
enum class Read { Ok, Missing, Unreadable };

// `out` is written on Ok and left alone otherwise.
Read read_text(const fs::path& p, std::string& out) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link does not count as Missing here
  // and goes on to the read.
  const auto st = fs::symlink_status(p, ec);
  // A file that is not there may also set `ec`, so that one error code still means Missing;
  // another error, such as a denied permission on a parent folder, means Unreadable.
  if (ec || st.type() == fs::file_type::not_found) return ec && ec != std::errc::no_such_file_or_directory ? Read::Unreadable : Read::Missing;
  auto text = paperloom_core::files::read_all(p);
  if (!text) return Read::Unreadable;
  out = std::move(*text);
  return Read::Ok;
}

}  // namespace

Json to_json(const UniverseGitInfo& info) { return paperloom_core::json::write(info); }

// Decided by the folder above the root: a regular manifest file there marks the root as a node's
// clone. A failed lookup answers false, and the root is then handled like an ordinary library.
bool is_node_clone(const std::string& root) {
  std::error_code ec;
  fs::path p = fs::path(root);
  while (!p.empty() && p.filename().empty()) p = p.parent_path();
  return fs::is_regular_file(p.parent_path() / std::string(repo_clones::kManifest), ec);
}

// Repeatable: once every entry is present it returns before writing or starting git. Zero
// therefore means either nothing to add or a file that could not be read or written.
std::size_t ensure_universe_gitignore(const std::string& root) {
  const fs::path file = fs::path(root) / ".gitignore";
  std::string content;
  switch (read_text(file, content)) {
    case Read::Ok:
      break;
    case Read::Missing:
      content.clear();
      break;
    case Read::Unreadable:
      // Never replace a file we could not read by the managed entries alone.
      log::warn(kTarget, "could not read the universe .gitignore; left it alone", {{"root", root}});
      return 0;
  }
  // Content that is not UTF-8 is kept byte for byte; the entries go after it.
  std::vector<std::string_view> present;
  // Trimmed, so surrounding whitespace does not hide an entry. The comparison is otherwise exact,
  // and a commented-out or negated entry counts as absent. The views point into `content`, which
  // must stay unchanged while they are in use.
  for (auto line : lines_of(content)) present.push_back(uni::trim(line));
  std::vector<const ManagedEntry*> missing;
  for (const auto& e : managed_entries()) {
    auto has = [&](std::string_view form) { return std::find(present.begin(), present.end(), form) != present.end(); };
    bool found = has(e.line);
    for (auto a : e.also) found = found || has(a);
    if (!found) missing.push_back(&e);
  }
  if (missing.empty()) return 0;
  std::string next = content;
  // Without this newline the header would join the user's last line: "build" would become "build#
  // Kept…", a different pattern.
  if (!next.empty() && next.back() != '\n') next.push_back('\n');
  next += kIgnoreHeader;
  for (const auto* e : missing) {
    next += e->line;
    next.push_back('\n');
  }
  // On a failed write nothing is untracked either, since the files would have no ignore rule to
  // keep them out of the next commit. The entries stay missing, so a later call tries again.
  if (auto w = paperloom_core::pipeline::atomic::write_atomic_sync(file, next); !w) {
    log::warn(kTarget, "failed to write the universe .gitignore", {{"error", w.error().display()}, {"root", root}});
    return 0;
  }
  // "--cached" drops the paths from the index and leaves the files on disk. "--ignore-unmatch"
  // keeps one entry that matches nothing from failing the whole command.
  std::vector<std::string> args{"rm", "-r", "-q", "--cached", "--ignore-unmatch", "--"};
  // Just the entries added now are untracked; a file tracked on purpose under an entry that was
  // already present stays tracked.
  for (const auto* e : missing) args.emplace_back(e->untrack);
  (void)run_git_limited(root, std::move(args), milliseconds(20000));
  log::info(kTarget, "updated the universe .gitignore", {{"added", std::to_string(missing.size())}, {"root", root}});
  return missing.size();
}

namespace {

// Rewrites the older backend addresses in a "remote -v" listing; true when one was.
bool rewrite_remotes(const std::string& root, std::string_view listing) {
  bool changed = false;
  // "remote -v" prints a fetch and a push line for a remote, so a name is handled at its first
  // line and skipped after that.
  std::vector<std::string> seen;
  for (auto line : lines_of(listing)) {
    const auto parts = uni::split_whitespace(line);
    if (parts.size() < 2) continue;
    const std::string name(parts[0]);
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    if (auto next = rewrite_legacy_git_url(parts[1])) {
      (void)run_git_limited(root, {"remote", "set-url", name, *next}, milliseconds(5000));
      // Set even if "set-url" failed, as its result is dropped; detect_with then lists the remotes
      // again and reports what git really holds.
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// The remote rewrite on its own, without the rest of detection. If the listing fails, the remotes
// are left as they are.
void normalize_backend_remotes(const std::string& root) {
  auto r = run_git_limited(root, {"remote", "-v"}, milliseconds(5000));
  if (!r || r->code != 0) return;
  (void)rewrite_remotes(root, r->out);
}

UniverseGitInfo detect(const std::string& root) { return detect(root, false); }

namespace {

// Shared by the detect forms. An early return leaves the default answer, with `is_git_repo` false;
// `known_toplevel` skips those checks, so the caller must have made them.
UniverseGitInfo detect_with(const std::string& root, bool known_toplevel, const RepoProbe* probe, bool want_upstream) {
  UniverseGitInfo info;
  if (!known_toplevel) {
    std::error_code ec;
    if (!fs::exists(root, ec) || ec) return info;
    if (!is_git_toplevel(root)) return info;
  }
  info.is_git_repo = true;
  // A node's clone keeps its ".gitignore" as it is, but its remotes still go through the rewrite
  // below.
  if (!is_node_clone(root)) (void)ensure_universe_gitignore(root);
  // One listing serves the rewrite and the answer unless the rewrite changed it.
  auto listing = run_git_limited(root, {"remote", "-v"}, milliseconds(5000));
  if (listing && listing->code == 0) {
    // After a rewrite the listing in hand still shows the old addresses, so git is asked again.
    if (rewrite_remotes(root, listing->out)) info.remotes = list_remotes(root);
    else info.remotes = parse_remotes(listing->out);
  }
  if (probe != nullptr && probe->head_name) {
    // Neither a commit nor the upkeep above moves HEAD to another branch.
    if (*probe->head_name != "HEAD") info.branch = *probe->head_name;
  } else if (auto b = run_git_limited(root, {"rev-parse", "--abbrev-ref", "HEAD"}, milliseconds(5000)); b && b->code == 0) {
    std::string name = trimmed(b->out);
    // git answers "HEAD" when no branch is checked out. The branch then stays empty, which makes
    // run_once skip both pull and push.
    if (name != "HEAD") info.branch = std::move(name);
  }
  // The first listed remote is the default; chosen_remote in the cycle prefers the one configured
  // for the branch and falls back to this.
  if (!info.remotes.empty()) {
    info.remote_name = info.remotes.front().name;
    info.remote_url = info.remotes.front().url;
    info.has_remote = true;
  }
  if (want_upstream && !info.branch.empty()) info.has_upstream = upstream_resolves(root);
  return info;
}

}  // namespace

UniverseGitInfo detect(const std::string& root, bool known_toplevel) {
  return detect_with(root, known_toplevel, nullptr, true);
}

UniverseGitInfo detect_for_cycle(const std::string& root, const RepoProbe& probe) {
  return detect_with(root, true, &probe, false);
}

}  // namespace paperloom_lib::universe::git_autocommit
