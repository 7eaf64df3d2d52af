// Namespace paperloom_lib::commands::git, the path its callers name; it lives in app/git/.
#include "app/git/repo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "app/git/credentials.h"
#include "app/git_cli/sources.h"
#include "core/fs/beneath.h"
#include "core/fs/chosen_roots.h"
#include "core/fs/scope.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::git {
namespace {

namespace fs = std::filesystem;
namespace creds = git_credentials;
namespace unicode = paperloom_core::text::unicode;
using paperloom_core::Error;
using namespace std::chrono_literals;

constexpr auto kLong = std::chrono::milliseconds(1'800'000);
constexpr auto kCloneTime = std::chrono::milliseconds(14'400'000);
constexpr auto kCloneStall = std::chrono::milliseconds(300'000);

// A run against the folder's remote: the stored token or SSH key of its host goes along.
GitCommandOutput run_remote(const fs::path& cwd, std::vector<std::string> git_args, RunLimits limits) {
  auto access = creds::remote_access_for_folder(cwd);
  std::vector<std::string> full = access.config_args;
  full.insert(full.end(), git_args.begin(), git_args.end());
  return run_git_limited(cwd, std::move(full), limits, access.env);
}

// Checks shared by both clones; answers the target folder or the error text.
std::expected<fs::path, std::string> clone_target(const std::string& dest, const std::string& name,
                                                  std::string_view exists_text) {
  // A name or address with a leading "-" would read as an option of git clone.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
      name == ".." || name.starts_with('-')) {
    return std::unexpected("invalid folder name: " + name);
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dest, ec))) return std::unexpected("destination does not exist: " + dest);
  const fs::path target = fs::path(dest) / name;
  ec.clear();
  if (fs::exists(fs::symlink_status(target, ec))) return std::unexpected("'" + name + "'" + std::string(exists_text));
  return target;
}

std::optional<std::string> check_url(const std::string& url, const std::string& dest) {
  if (url.empty()) return "repo URL is empty";
  if (url.starts_with('-')) return "invalid repo URL: " + url;
  return git_cli::source_refusal(url, dest);
}

// A page's git in a folder of its choice works in a library's repository, never
// in one around it (a home folder that is a dotfiles repository): the folder
// lies in a library and the repository git finds from it does too.
std::optional<std::string> outside_library(const std::string& command, const std::string& cwd) {
  const auto root = paperloom_core::files::library_root(cwd);
  const std::string refused = command + ": " + cwd + " is not inside an open library; git runs here only in a library's folders";
  if (!root) return refused;
  const auto repo = git_cli::find_repository(cwd);
  if (repo.top && !repo.top->lexically_relative(*root).empty() && *repo.top->lexically_relative(*root).begin() == "..") {
    return refused;
  }
  return std::nullopt;
}

// The operands and option values of a free-form pull or push that name a
// repository pass the same check as a clone's address, read as git reads
// them: a remote's name stands for its addresses, a path for every place git
// may open for it ("~" expanded, ".git" added).
std::optional<std::string> refused_source(const std::string& cwd, const std::vector<std::string>& args) {
  std::optional<std::vector<git_cli::RemoteAddress>> remotes;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string t(unicode::trim(args[i]));
    if (t.starts_with("-")) {
      const auto eq = t.find('=');
      if (eq == std::string::npos) continue;
      t = t.substr(eq + 1);
    }
    if (t.empty()) continue;
    if (!remotes) remotes = git_cli::remote_addresses(cwd);
    bool named_remote = false;
    for (const auto& remote : *remotes) {
      if (remote.name != t) continue;
      named_remote = true;
      if (auto r = git_cli::source_refusal(remote.address, cwd)) return "git_exec: the remote " + t + ": " + *r;
    }
    if (named_remote) continue;
    const auto local = git_cli::local_candidates(t, cwd);
    if (!local.local) {
      if (auto r = git_cli::source_refusal(t, cwd)) return "git_exec: " + *r;
      continue;
    }
    // A refspec or a branch's name is no folder: what names no place that is
    // there copies nothing, unless git would read it from a home folder.
    bool there = local.tilde || local.unresolved || t.find("://") != std::string::npos;
    for (const auto& place : local.places) {
      std::error_code ec;
      there = there || fs::exists(fs::symlink_status(place, ec));
    }
    if (!there) continue;
    if (auto r = git_cli::source_refusal(t, cwd)) return "git_exec: " + *r;
  }
  return std::nullopt;
}

struct CloneRun {
  GitCommandOutput out;
  paperloom_core::files::MadeFolder made;  // the target, made here, empty, for this clone
};

// The clone's target judged once, where it leads, as a new library's folder;
// a place the native side did not see chosen is asked about in the window.
paperloom_core::Result<paperloom_core::files::NewFolder> judge_target(const fs::path& target, const std::string& url,
                                                                      const AskPlace& ask) {
  namespace pf = paperloom_core::files;
  auto fresh = pf::judge_new_library_folder(target);
  if (!fresh) {
    if (fresh.error().kind() == paperloom_core::error::Kind::Io) {
      return std::unexpected(Error::msg("cannot clone into " + target.string() + ": " + fresh.error().display()));
    }
    return std::unexpected(fresh.error());
  }
  if (fresh->seen) return fresh;
  const std::string place = fresh->made().native();
  auto yes = ask ? ask("Clone " + url + " into " + place + "?") : paperloom_core::Result<bool>(false);
  if (!yes) return std::unexpected(yes.error());
  if (!*yes) {
    return std::unexpected(Error::msg(
        "Nothing was cloned into " + place +
        ": you did not confirm that place. To clone into a folder of your choice, pick it with Browse… beside "
        "Into, or confirm the place when Orvanta asks."));
  }
  return fresh;
}

// Makes the target folder from its held parent before git runs, so that a
// failed clone removes only a folder of its own: a folder that appeared
// meanwhile is never claimed, and git refuses to clone into a folder that is
// not empty.
paperloom_core::Result<CloneRun> run_clone(const paperloom_core::files::NewFolder& fresh, const std::string& url,
                                           bool shallow, std::string_view exists_text) {
  CloneRun run;
  PL_ASSIGN_OR_RETURN(run.made, paperloom_core::files::make_new_folder(fresh));
  if (!run.made.made) return std::unexpected(Error::msg("'" + run.made.name + "'" + std::string(exists_text)));
  auto access = creds::remote_access_for_url(url);
  std::vector<std::string> full = access.config_args;
  full.insert(full.end(), {"clone", "--progress"});
  if (shallow) full.insert(full.end(), {"--depth", "1"});
  // "--" ends the options: neither the address nor the name can be taken as one.
  full.insert(full.end(), {"--", url, run.made.name});
  run.out = run_git_limited(fresh.made().parent_path(), std::move(full), {kCloneTime, kCloneStall}, access.env);
  run.out.err = git_cli::strip_progress(run.out.err);
  if (run.out.exit_code != 0) {
    // A host that cannot be reached, a refused sign-in, no repository there:
    // said in the program's words rather than git's "fatal: …".
    if (auto said = creds::remote_failure_text(url, !access.config_args.empty(), run.out.err)) run.out.err = *said;
    (void)paperloom_core::files::remove_made_folder(run.made);
  }
  return run;
}

// A folder that becomes a library (a new one, a clone) may be made in a
// library or a place the user picked, or straight in the program's own data
// folder, where the program offers to keep libraries.
bool may_become_library(const fs::path& folder, const fs::path& program_data) {
  if (paperloom_core::files::library_root(folder) || paperloom_core::files::guard_front_write(folder)) return true;
  if (program_data.empty()) return false;
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(fs::absolute(folder, ec).parent_path(), ec);
  std::error_code ec2;
  return !ec && parent == fs::weakly_canonical(program_data, ec2) && !ec2;
}

}  // namespace

paperloom_core::Status library_repository(const std::string& command, const std::string& cwd) {
  if (auto refusal = outside_library(command, cwd)) return std::unexpected(Error::msg(*refusal));
  return {};
}

paperloom_core::Result<RepoDiscovery> discover_repo(const std::string& cwd) {
  if (auto refusal = outside_library("git_repo_discover", cwd)) return std::unexpected(Error::msg(*refusal));
  auto o = run_git_limited(cwd, argv({"rev-parse", "--show-prefix"}), {5s, {}});
  const bool ok = o.exit_code == 0 && !o.git_missing;
  return RepoDiscovery{ok, o.exit_code == 0 ? std::string(unicode::trim(o.out)) : std::string(), o.git_missing};
}

paperloom_core::Status init_repo(const std::string& cwd, const fs::path& program_data) {
  // A repository is made for a library, or for a folder that becomes one in a
  // place the user picked (a new library): never in a folder a page names.
  if (!paperloom_core::files::library_root(cwd)) {
    if (!may_become_library(cwd, program_data)) {
      return std::unexpected(Error::msg("git_init: " + cwd + " is neither in an open library nor in a folder picked for one"));
    }
    if (auto g = paperloom_core::files::guard_library_root(cwd); !g) return std::unexpected(g.error());
  }
  auto o = run_git_limited(cwd, argv({"init"}), {20s, {}});
  if (o.git_missing) return std::unexpected(Error::msg("git binary not found"));
  if (o.exit_code != 0) return std::unexpected(Error::msg("git init exited with code " + std::to_string(o.exit_code)));
  if (run_git_limited(cwd, argv({"rev-parse", "--verify", "--quiet", "HEAD"}), {5s, {}}).exit_code == 0) return {};
  (void)run_git_limited(cwd, argv({"symbolic-ref", "HEAD", "refs/heads/main"}), {5s, {}});
  return {};
}

paperloom_core::Result<GitCommandOutput> commit_all(const std::string& cwd, const std::string& message) {
  if (auto refusal = outside_library("git_commit_all", cwd)) return std::unexpected(Error::msg(*refusal));
  auto add = run_git_limited(cwd, argv({"add", "-A"}), {30s, {}});
  if (add.exit_code != 0 || add.git_missing) return add;
  return run_git_limited(cwd, {"commit", "-m", message}, {30s, {}});
}

paperloom_core::Result<GitCommandOutput> pull(const std::string& cwd) {
  if (auto refusal = outside_library("git_pull", cwd)) return std::unexpected(Error::msg(*refusal));
  if (auto refusal = git_cli::remotes_refusal(cwd, std::nullopt)) return std::unexpected(Error::msg("git_pull: " + *refusal));
  return run_remote(cwd, argv({"pull", "--rebase", "--autostash"}), {kLong, {}});
}

paperloom_core::Result<GitCommandOutput> push(const std::string& cwd) {
  if (auto refusal = outside_library("git_push", cwd)) return std::unexpected(Error::msg(*refusal));
  if (auto refusal = git_cli::remotes_refusal(cwd, std::nullopt)) return std::unexpected(Error::msg("git_push: " + *refusal));
  return run_remote(cwd, argv({"push"}), {kLong, {}});
}

paperloom_core::Result<GitCommandOutput> show_head(const std::string& cwd, const std::string& path) {
  if (auto refusal = outside_library("git_show_head", cwd)) return std::unexpected(Error::msg(*refusal));
  return run_git_limited(cwd, {"show", "HEAD:" + path}, {15s, {}});
}

paperloom_core::Result<GitCommandOutput> exec(const std::string& cwd, const std::vector<std::string>& args,
                                              std::optional<std::uint64_t> timeout_ms) {
  if (auto refusal = validate_git_args(args)) return std::unexpected(Error::msg(*refusal));
  if (auto refusal = outside_library("git_exec", cwd)) return std::unexpected(Error::msg(*refusal));
  const bool remote = args.front() == "push" || args.front() == "pull";
  if (remote) {
    if (auto refusal = refused_source(cwd, args)) return std::unexpected(Error::msg(*refusal));
  }
  if (auto refusal = validate_git_paths(cwd, args)) return std::unexpected(Error::msg(*refusal));
  auto limit = std::chrono::milliseconds(timeout_ms.value_or(20'000));
  if (remote) limit = std::max(limit, kLong);
  return remote ? run_remote(cwd, args, {limit, {}}) : run_git_limited(cwd, args, {limit, {}});
}

paperloom_core::Result<CloneAnswer> clone(const std::string& dest, const std::string& raw_url,
                                          const std::optional<std::string>& folder, bool shallow,
                                          const fs::path& /*program_data: a clone is judged as a new library folder*/,
                                          const AskPlace& ask) {
  const std::string url(unicode::trim(raw_url));
  if (url.empty()) return std::unexpected(Error::msg("repo URL is empty"));
  std::string name = folder.has_value() ? std::string(unicode::trim(*folder)) : std::string();
  if (name.empty()) {
    auto derived = derive_folder_name(url);
    if (!derived) return std::unexpected(Error::msg("could not derive folder name from URL"));
    name = *derived;
  }
  auto target = clone_target(dest, name, " already exists in the chosen folder");
  if (!target) return std::unexpected(Error::msg(target.error()));
  if (auto bad = check_url(url, dest)) return std::unexpected(Error::msg(*bad));
  // The clone becomes a new library in a folder that does not exist yet: it
  // goes where a library may be made, as the picker's new library does (never
  // through a ".git" entry, nor where the floor keeps a page out). No folder
  // that already holds the researcher's files becomes a repository this way.
  PL_ASSIGN_OR_RETURN(auto fresh, judge_target(*target, url, ask));
  PL_ASSIGN_OR_RETURN(auto run, run_clone(fresh, url, shallow, " already exists in the chosen folder"));
  const fs::path made = fresh.made();
  if (run.out.exit_code == 0) checkout_when_remote_head_dangles(made);
  // The folder this clone made is the new library the researcher asked for.
  if (run.out.exit_code == 0) paperloom_core::files::choose_root(made);
  return CloneAnswer{std::move(run.out.out), std::move(run.out.err), run.out.exit_code,
                     unicode::sanitize(target->string())};
}

paperloom_core::Result<GitCommandOutput> clone_no_history(const std::string& dest, const std::string& raw_url,
                                                          const std::optional<std::string>& folder, const AskPlace& ask) {
  const std::string name = folder.value_or("repository");
  auto target = clone_target(dest, name, " already exists in this paper folder");
  if (!target) return std::unexpected(Error::msg(target.error()));
  // A paper's folder is the page's to write: the floor's own words first.
  if (auto g = paperloom_core::files::guard_floor(*target); !g) return std::unexpected(g.error());
  const std::string url(unicode::trim(raw_url));
  if (auto bad = check_url(url, dest)) return std::unexpected(Error::msg(*bad));
  PL_ASSIGN_OR_RETURN(auto fresh, judge_target(*target, url, ask));
  PL_ASSIGN_OR_RETURN(auto run, run_clone(fresh, url, true, " already exists in this paper folder"));
  if (run.out.exit_code == 0) {
    // The history goes from the folder this clone made, through its held
    // descriptor: a link put in its place meanwhile leads nowhere.
    paperloom_core::files::MadeFolder history;
    history.parent = paperloom_core::files::GuardedFile(::fcntl(run.made.folder.fd(), F_DUPFD_CLOEXEC, 0));
    history.name = ".git";
    history.folder = paperloom_core::files::GuardedFile(
        ::openat(run.made.folder.fd(), ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    history.made = true;
    paperloom_core::Status removed;
    if (history.folder.fd() >= 0) {
      removed = paperloom_core::files::remove_made_folder(history);
    } else if (errno == ENOTDIR || errno == ELOOP) {
      // A ".git" file (or link) naming the repository elsewhere: only the entry goes.
      if (::unlinkat(run.made.folder.fd(), ".git", 0) != 0) {
        removed = std::unexpected(Error::io(paperloom_core::error::IoError::from_errno(errno)));
      }
    } else if (errno != ENOENT) {
      // Not opened for another reason (no right, no descriptor left): the
      // history is still there, so the copy without it did not succeed.
      removed = std::unexpected(Error::io(paperloom_core::error::IoError::from_errno(errno)));
    }
    if (!removed) {
      return std::unexpected(Error::msg("clone succeeded but failed to remove .git from " + target->string() + ": " +
                                        removed.error().display()));
    }
  }
  return std::move(run.out);
}

}  // namespace paperloom_lib::commands::git
