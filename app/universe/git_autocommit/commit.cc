// Committing the local changes of a library root: refused while the user has
// a git operation unfinished, nested repositories offered to their nodes first,
// a stale index lock cleared once.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/universe/git_autocommit/registry.h"
#include "app/universe/git_autocommit/cycle.h"
#include "app/universe/repo_clones.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace paperloom_lib::universe::git_autocommit {

namespace log = paperloom_core::log;
namespace uni = paperloom_core::text::unicode;

namespace {


bool exists_in(const fs::path& dir, std::string_view name) {
  struct stat st{};
  return ::lstat((dir / std::string(name)).c_str(), &st) == 0;
}

std::vector<std::string> settle_nested_repos(const std::string& root) {
  std::vector<std::string> excluded;
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(root) / "paperloom.json", ec)) return excluded;
  auto others = run_git_limited(root, {"ls-files", "-z", "--others", "--exclude-standard"}, milliseconds(20000));
  if (!others || others->code != 0) return excluded;
  std::vector<std::string> candidates;
  for (auto f : nul_fields(others->out)) {
    if (f.size() > 1 && f.back() == '/') candidates.emplace_back(f.substr(0, f.size() - 1));
  }
  if (candidates.empty()) return excluded;
  std::vector<repo_clones::Listed> nodes;
  auto manifests = run_git_limited(root,
                                   {"ls-files", "-z", "--cached", "--others", "--exclude-standard", "--",
                                    ":(glob)**/" + std::string(repo_clones::kManifest)},
                                   milliseconds(20000));
  if (manifests && manifests->code == 0) {
    for (auto m : nul_fields(manifests->out)) {
      if (auto n = repo_clones::read_manifest(root, std::string(m))) nodes.push_back(std::move(*n));
    }
  }
  for (const auto& c : candidates) {
    std::optional<std::string> origin;
    auto o = run_git_limited(fs::path(root) / c, {"config", "--get", "remote.origin.url"}, milliseconds(5000));
    if (o && o->code == 0) origin = trimmed(o->out);
    if (!repo_clones::rehome_nested_repo(root, c, origin, nodes)) {
      log::info(kTarget, "left a git repository nested in the universe out of the autocommit", {{"path", c}});
      excluded.push_back(c);
    }
  }
  return excluded;
}

// The reason a commit waits on somebody else's index lock.
constexpr std::string_view kLockWait =
    "Sync is waiting: another git process holds .git/index.lock in this folder. It tries again once that process is done.";

// Past this many changed paths a whole-tree "add -A" costs about what naming them does.
constexpr std::size_t kNamedPathsMax = 2000;

// Stages only the paths the cycle's status listed (raw, NUL-separated): in a
// large library that spares git the walk and the stat of every other file. A
// path gone since the status makes git refuse the list; false then, and the
// whole tree is staged instead.
bool stage_named(const std::string& root, const std::vector<std::string_view>& paths) {
  std::string input;
  for (auto p : paths) {
    input.append(p);
    input.push_back('\0');
  }
  auto r = run_git_raw(input, root, {"--literal-pathspecs", "add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul"},
                       {}, milliseconds(60000));
  return r && r->code == 0;
}

Result<void> stage_once(const std::string& root, bool first, const std::vector<std::string_view>* paths) {
  const auto excluded = settle_nested_repos(root);
  if (first && paths != nullptr && excluded.empty() && !paths->empty() && paths->size() <= kNamedPathsMax &&
      stage_named(root, *paths)) {
    return {};
  }
  std::vector<std::string> args{"add", "-A"};
  if (!excluded.empty()) {
    args.emplace_back("--");
    args.emplace_back(".");
    for (const auto& e : excluded) args.push_back(":(exclude,literal)" + e);
  }
  auto r = run_git_limited(root, std::move(args), milliseconds(60000));
  if (!r) return std::unexpected(Error::msg(git_failure("git add failed", r.error())));
  if (r->code == 0) return {};
  if (r->err.find("index.lock") != std::string::npos) {
    if (first && locks_let_go(root)) return stage_once(root, false, nullptr);
    log::warn(kTarget, "git add failed", {{"error", r->err}, {"root", root}});
    return std::unexpected(Error::msg(std::string(kLockWait)));
  }
  log::warn(kTarget, "git add failed", {{"error", r->err}, {"root", root}});
  return std::unexpected(Error::msg(git_failure("git add failed", r->err)));
}

}  // namespace

// Whether a live git process, of this program or any other, works in the
// repository: its working folder is at or below the root or the git folder.
// Only such a process can still hold the index lock; when none does, the lock
// is what a killed git left.
bool live_git_inside(const fs::path& root, const fs::path& git_folder) {
  auto canon = [](const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
  };
  const fs::path r = canon(root), g = canon(git_folder);
  auto under = [](const fs::path& p, const fs::path& base) {
    auto rel = p.lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
  };
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;  // cannot tell: treat the lock as held
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    const char* name = e->d_name;
    if (*name < '0' || *name > '9') continue;
    const std::string base = std::string("/proc/") + name;
    char comm[64] = {};
    if (FILE* f = std::fopen((base + "/comm").c_str(), "r")) {
      if (std::fgets(comm, sizeof comm, f) == nullptr) comm[0] = '\0';
      std::fclose(f);
    }
    std::string_view c(comm);
    while (!c.empty() && (c.back() == '\n' || c.back() == ' ')) c.remove_suffix(1);
    if (c != "git" && !c.starts_with("git-")) continue;
    char cwd[4096];
    const ssize_t n = ::readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n <= 0) continue;
    const fs::path where(std::string(cwd, static_cast<std::size_t>(n)));
    if (under(where, r) || under(where, g)) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// Whether some process has `file` open: a program that writes the index
// through a library of its own (no "git" process) holds its lock so while it
// writes.
bool held_open(const fs::path& file) {
  std::error_code ec;
  const fs::path target = fs::canonical(file, ec);
  if (ec) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;  // cannot tell: treat the lock as held
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + e->d_name + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr) continue;
    while (dirent* f = ::readdir(d)) {
      if (f->d_name[0] == '.') continue;
      char where[4096];
      const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), where, sizeof where - 1);
      if (n > 0 && std::string_view(where, static_cast<std::size_t>(n)) == target.native()) {
        found = true;
        break;
      }
    }
    ::closedir(d);
  }
  ::closedir(proc);
  return found;
}

namespace {

constexpr std::string_view kUnresolved =
    "Sync is waiting: files in this folder have unresolved conflicts. Resolve them in git.";
constexpr std::string_view kDetached =
    "Sync is waiting: this folder isn't on a branch (detached HEAD). Switch to a branch in git.";

std::optional<std::string> marker_in_progress(const fs::path& dir) {
  static const std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"MERGE_HEAD", "a merge"},           {"rebase-merge", "a rebase"}, {"rebase-apply", "a rebase"},
      {"CHERRY_PICK_HEAD", "a cherry-pick"}, {"REVERT_HEAD", "a revert"},
  };
  for (const auto& [marker, op] : kMarkers) {
    if (exists_in(dir, marker)) {
      return "Sync is waiting: " + std::string(op) + " is in progress in this folder. Finish or abort it in git.";
    }
  }
  return std::nullopt;
}

bool unmerged_entries(const std::string& root) {
  auto u = run_git_limited(root, {"ls-files", "--unmerged"}, milliseconds(20000));
  return u && u->code == 0 && !uni::trim(u->out).empty();
}

bool detached_head(const std::string& root) {
  auto h = run_git_limited(root, {"symbolic-ref", "-q", "HEAD"}, milliseconds(5000));
  return !h || h->code != 0;
}

// NUL-separated, so the paths come as git has them (no quoting) for staging.
Result<git_cli::RawOutput> porcelain_status(const std::string& root) {
  return run_git_raw(std::nullopt, root, {"status", "--porcelain", "-z"}, {}, milliseconds(20000));
}

struct StatusEntry {
  std::string_view xy;
  std::string_view path;
};

// The entries of "status --porcelain -z": "XY path", a rename or copy followed
// by the field of its former path, which is no entry of its own.
std::vector<StatusEntry> status_entries(std::string_view z) {
  std::vector<StatusEntry> out;
  const auto fields = nul_fields(z);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto f = fields[i];
    if (f.size() < 4 || f[2] != ' ') continue;
    out.push_back({f.substr(0, 2), f.substr(3)});
    if (f[0] == 'R' || f[0] == 'C' || f[1] == 'R' || f[1] == 'C') ++i;
  }
  return out;
}

bool has_unmerged(const std::vector<StatusEntry>& entries) {
  static constexpr std::string_view kCodes[] = {"DD", "AU", "UD", "UA", "DU", "AA", "UU"};
  return std::any_of(entries.begin(), entries.end(), [](const StatusEntry& e) {
    return std::find(std::begin(kCodes), std::end(kCodes), e.xy) != std::end(kCodes);
  });
}

}  // namespace

// The status lines of unmerged paths are exactly these seven codes; any such
// line means the index holds unmerged entries, as "ls-files --unmerged" would say.
bool porcelain_has_unmerged(std::string_view porcelain) {
  static constexpr std::string_view kCodes[] = {"DD", "AU", "UD", "UA", "DU", "AA", "UU"};
  for (auto line : lines_of(porcelain)) {
    if (line.size() < 3 || line[2] != ' ') continue;
    const auto xy = line.substr(0, 2);
    for (auto c : kCodes) {
      if (xy == c) return true;
    }
  }
  return false;
}

std::optional<std::string> operation_in_progress(const std::string& root) {
  const auto dir = git_dir(root);
  if (!dir) return std::nullopt;
  if (auto m = marker_in_progress(*dir)) return m;
  if (unmerged_entries(root)) return std::string(kUnresolved);
  if (detached_head(root)) return std::string(kDetached);
  return std::nullopt;
}

std::vector<std::string> fallback_identity(const std::string& root) {
  auto r = run_git_limited(root, {"var", "GIT_COMMITTER_IDENT"}, milliseconds(5000));
  if (r && r->code == 0) return {};
  return {"user.name=Orvanta", "user.email=" + std::string(kFallbackEmail)};
}

namespace {

// The lock files a git killed mid-commit can leave: the index's, and those of
// the refs a commit moves (HEAD, the branch, ORIG_HEAD, packed refs). Each is
// made with O_EXCL, so one left behind fails every later commit for good.
std::vector<fs::path> lock_files(const fs::path& git_folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const char* name : {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "packed-refs.lock", "config.lock"}) {
    if (fs::is_regular_file(git_folder / name, ec)) found.push_back(git_folder / name);
  }
  const fs::path refs = git_folder / "refs";
  for (fs::recursive_directory_iterator it(refs, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".lock" && it->is_regular_file(ec)) found.push_back(it->path());
  }
  return found;
}

}  // namespace

bool remove_stale_git_locks(const std::string& root) {
  const auto dir = git_dir(root);
  if (!dir) return false;
  const auto locks = lock_files(*dir);
  if (locks.empty()) return false;
  // A git of this process may still be writing: only a lock no run of ours can
  // hold is stale.
  if (git_cli::runs_inside(root) || git_cli::runs_inside(*dir)) return false;
  // With no git at work in the repository at all and no program holding a lock
  // open, the locks are a killed writer's and go at once; otherwise only those
  // that have not changed for ten minutes (a writer that hangs).
  const bool live = live_git_inside(root, *dir);
  bool removed = false;
  for (const auto& lock : locks) {
    struct stat st{};
    if (::stat(lock.c_str(), &st) != 0) continue;
    if (live || held_open(lock)) {
      const auto now = clock()->wall_ms() / 1000;
      const auto mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
      if (now < mtime || now - mtime <= 599) continue;
    }
    std::error_code ec;
    if (!fs::remove(lock, ec) || ec) continue;
    log::warn(kTarget, "removed a stale git lock", {{"root", root}, {"lock", lock.filename().string()}});
    removed = true;
  }
  return removed;
}

bool locks_let_go(const std::string& root, std::chrono::milliseconds within) {
  const auto dir = git_dir(root);
  if (!dir) return false;
  // A git at work takes its locks for moments (a status refreshes the index
  // under one): a sync that meets one waits a little before it says it waits.
  const auto until = std::chrono::steady_clock::now() + within;
  // A lock a killed git left goes once the git that kept it from being judged
  // stale is done.
  while (!lock_files(*dir).empty()) {
    if (remove_stale_git_locks(root) && lock_files(*dir).empty()) break;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

Result<void> stage_all(const std::string& root) { return stage_once(root, true, nullptr); }

Result<std::optional<Committed>> commit_pending(const std::string& root, const Settings& settings) {
  return commit_pending(root, settings, nullptr);
}

Result<std::optional<Committed>> commit_pending(const std::string& root, const Settings& settings,
                                                const RepoProbe* probe) {
  // With the cycle's probe the checks come out the same with two git processes
  // fewer: the git folder and HEAD's name are known, and the status the change
  // count needs anyway lists unmerged paths too. The status is taken before the
  // ignore-file upkeep and taken again only when that upkeep changed something.
  std::optional<Result<git_cli::RawOutput>> early;
  if (probe == nullptr) {
    if (auto waiting = operation_in_progress(root)) return std::unexpected(Error::msg(*waiting));
  } else if (probe->git_dir) {
    if (auto m = marker_in_progress(*probe->git_dir)) return std::unexpected(Error::msg(*m));
    auto st = porcelain_status(root);
    if (st && st->code == 0) {
      if (has_unmerged(status_entries(st->out))) return std::unexpected(Error::msg(std::string(kUnresolved)));
      early = std::move(st);
    } else if (unmerged_entries(root)) {
      return std::unexpected(Error::msg(std::string(kUnresolved)));
    }
    const bool detached = probe->head_name ? *probe->head_name == "HEAD" : detached_head(root);
    if (detached) return std::unexpected(Error::msg(std::string(kDetached)));
  }
  // The managed ignore entries go in before anything is staged, so the library's
  // own settings and index can never reach the remote.
  const bool ignore_changed = !is_node_clone(root) && ensure_universe_gitignore(root) > 0;
  auto status = early && !ignore_changed ? std::move(*early) : porcelain_status(root);
  if (!status) return std::unexpected(Error::msg(git_failure("git status failed", status.error())));
  if (status->code != 0) return std::unexpected(Error::msg(git_failure("git status failed", status->err)));
  const auto entries = status_entries(status->out);
  const std::uint64_t changes = entries.size();
  if (changes == 0) return std::optional<Committed>{};
  std::vector<std::string_view> paths;
  paths.reserve(entries.size());
  for (const auto& e : entries) paths.push_back(e.path);
  if (auto s = stage_once(root, true, &paths); !s) return std::unexpected(s.error());
  auto staged = run_git_limited(root, {"diff", "--cached", "--quiet"}, milliseconds(20000));
  if (!staged) return std::unexpected(Error::msg(git_failure("git diff failed", staged.error())));
  if (staged->code == 0) return std::optional<Committed>{};
  if (staged->code != 1) return std::unexpected(Error::msg(git_failure("git diff failed", staged->err)));
  std::string message = trimmed(settings.commit_message);
  if (message.empty()) message = timestamped_message();
  // The user's own identity as a rule; whether git has one is asked only once
  // a commit failed (its words depend on the locale), which spares every usual
  // cycle a process asking first.
  std::vector<std::string> args{"commit", "-m", message};
  bool with_fallback = false;
  auto commit = [&]() -> Result<GitOut> {
    auto c = run_git_limited(root, args, milliseconds(60000));
    if (c && c->code != 0 && !with_fallback && c->err.find(".lock") == std::string::npos) {
      with_fallback = true;
      std::vector<std::string> with;
      for (auto& p : fallback_identity(root)) {
        with.emplace_back("-c");
        with.push_back(std::move(p));
      }
      if (!with.empty()) {
        args.insert(args.begin(), std::make_move_iterator(with.begin()), std::make_move_iterator(with.end()));
        c = run_git_limited(root, args, milliseconds(60000));
      }
    }
    return c;
  };
  auto c = commit();
  if (!c) return std::unexpected(Error::msg(git_failure("git commit failed", c.error())));
  if (c->code != 0 && c->err.find(".lock") != std::string::npos) {
    if (!locks_let_go(root)) return std::unexpected(Error::msg(std::string(kLockWait)));
    c = commit();
    if (!c) return std::unexpected(Error::msg(git_failure("git commit failed", c.error())));
  }
  if (c->code != 0) return std::unexpected(Error::msg(git_failure("git commit failed", c->err)));
  return std::optional<Committed>(Committed{std::move(message), changes});
}

}  // namespace paperloom_lib::universe::git_autocommit
