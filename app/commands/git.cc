// The front end's own git commands in a folder of the user's choice: discovery,
// init, commit, pull, push, a committed file, a restricted free-form command,
// clones, and the status subscriptions (app/commands/git/status.h).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>

#include "app/ipc/channel.h"
#include "app/commands/args.h"
#include "core/fs/scope.h"
#include "app/commands/blocking.h"
#include "app/commands/git/runner.h"
#include "app/commands/git/runner_json.h"
#include "app/commands/git/status.h"
#include "app/commands/git_credentials/credentials.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::git {
namespace {

namespace fs = std::filesystem;
namespace creds = git_credentials;
namespace unicode = paperloom_core::text::unicode;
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

struct GitRepoDiscoverArgs {
  std::string cwd;
};

struct RepoDiscovery {
  bool is_repo = false;
  std::string prefix;  // the folder's path below the work tree's top, "" at the top
  bool git_missing = false;
};

Result<RepoDiscovery> cmd_repo_discover(CommandContext&, const GitRepoDiscoverArgs& args) {
  auto o = run_git_limited(args.cwd, argv({"rev-parse", "--show-prefix"}), {5s, {}});
  const bool ok = o.exit_code == 0 && !o.git_missing;
  return RepoDiscovery{ok, o.exit_code == 0 ? std::string(unicode::trim(o.out)) : std::string(), o.git_missing};
}

struct GitInitArgs {
  std::string cwd;
};

Result<std::nullptr_t> cmd_init(CommandContext&, const GitInitArgs& args) {
  auto o = run_git_limited(args.cwd, argv({"init"}), {20s, {}});
  if (o.git_missing) return std::unexpected(Error::msg("git binary not found"));
  if (o.exit_code != 0) return std::unexpected(Error::msg("git init exited with code " + std::to_string(o.exit_code)));
  if (run_git_limited(args.cwd, argv({"rev-parse", "--verify", "--quiet", "HEAD"}), {5s, {}}).exit_code == 0) {
    return nullptr;
  }
  (void)run_git_limited(args.cwd, argv({"symbolic-ref", "HEAD", "refs/heads/main"}), {5s, {}});
  return nullptr;
}

struct GitCommitAllArgs {
  std::string cwd;
  std::string message;
};

Result<GitCommandOutput> cmd_commit_all(CommandContext&, const GitCommitAllArgs& args) {
  auto add = run_git_limited(args.cwd, argv({"add", "-A"}), {30s, {}});
  if (add.exit_code != 0 || add.git_missing) return add;
  return run_git_limited(args.cwd, {"commit", "-m", args.message}, {30s, {}});
}

struct GitPullArgs {
  std::string cwd;
};

Result<GitCommandOutput> cmd_pull(CommandContext&, const GitPullArgs& args) {
  return run_remote(args.cwd, argv({"pull", "--rebase", "--autostash"}), {kLong, {}});
}

struct GitPushArgs {
  std::string cwd;
};

Result<GitCommandOutput> cmd_push(CommandContext&, const GitPushArgs& args) {
  return run_remote(args.cwd, argv({"push"}), {kLong, {}});
}

struct GitShowHeadArgs {
  std::string cwd;
  std::string path;
};

Result<GitCommandOutput> cmd_show_head(CommandContext&, const GitShowHeadArgs& args) {
  return run_git_limited(args.cwd, {"show", "HEAD:" + args.path}, {15s, {}});
}

// What `opts` may hold; it is read by hand below, for its own error texts.
struct GitExecOpts {
  std::optional<std::uint64_t> timeout_ms;
};

struct GitExecArgs {
  std::string cwd;
  std::vector<std::string> list;
  std::optional<paperloom_core::json::ReadByHand<GitExecOpts>> opts;
};

Result<GitCommandOutput> cmd_exec(CommandContext& ctx, const GitExecArgs& args) {
  std::optional<std::uint64_t> timeout;
  if (args.opts) {
    const Json& opts = args.opts->value;
    if (!opts.is_object()) return std::unexpected(bad_arg(ctx.command, "opts", "invalid type: expected an object"));
    auto t = opt_arg<std::uint64_t>(opts, ctx.command, "timeoutMs");
    if (!t) return std::unexpected(t.error());
    timeout = *t;
  }
  if (auto refusal = validate_git_args(args.list)) return std::unexpected(Error::msg(*refusal));
  if (auto refusal = validate_git_paths(args.cwd, args.list)) return std::unexpected(Error::msg(*refusal));
  auto limit = std::chrono::milliseconds(timeout.value_or(20'000));
  const bool remote = args.list.front() == "push" || args.list.front() == "pull";
  if (remote) limit = std::max(limit, kLong);
  return remote ? run_remote(args.cwd, args.list, {limit, {}}) : run_git_limited(args.cwd, args.list, {limit, {}});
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

std::optional<std::string> check_url(const std::string& url) {
  if (url.empty()) return "repo URL is empty";
  if (url.starts_with('-')) return "invalid repo URL: " + url;
  return std::nullopt;
}

struct CloneRun {
  GitCommandOutput out;
  bool claimed = false;  // the target folder was made here, empty, for this clone
};

// Makes the target folder before git runs, so that a failed clone removes only
// a folder of its own: a folder that appeared meanwhile is never claimed, and git
// refuses to clone into it.
CloneRun run_clone(const std::string& dest, const std::string& url, const std::string& name, bool shallow,
                   const fs::path& target) {
  CloneRun run;
  std::error_code ec;
  run.claimed = fs::create_directory(target, ec);
  auto access = creds::remote_access_for_url(url);
  std::vector<std::string> full = access.config_args;
  full.insert(full.end(), {"clone", "--progress"});
  if (shallow) full.insert(full.end(), {"--depth", "1"});
  // "--" ends the options: neither the address nor the name can be taken as one.
  full.insert(full.end(), {"--", url, name});
  run.out = run_git_limited(dest, std::move(full), {kCloneTime, kCloneStall}, access.env);
  run.out.err = git_cli::strip_progress(run.out.err);
  if (run.out.exit_code != 0 && run.claimed) fs::remove_all(target, ec);
  return run;
}

struct GitCloneArgs {
  std::string dest;
  std::string raw_url;
  std::optional<std::string> folder;
  std::optional<bool> shallow;
  ChannelArg progress;
};

struct CloneAnswer {
  std::string out;
  std::string err;
  int exit_code = -1;
  std::string target_path;
};

Result<CloneAnswer> cmd_clone(CommandContext&, const GitCloneArgs& args) {
  const std::string url(unicode::trim(args.raw_url));
  if (url.empty()) return std::unexpected(Error::msg("repo URL is empty"));
  std::string name = args.folder.has_value() ? std::string(unicode::trim(*args.folder)) : std::string();
  if (name.empty()) {
    auto derived = derive_folder_name(url);
    if (!derived) return std::unexpected(Error::msg("could not derive folder name from URL"));
    name = *derived;
  }
  auto target = clone_target(args.dest, name, " already exists in the chosen folder");
  if (!target) return std::unexpected(Error::msg(target.error()));
  if (auto g = paperloom_core::files::guard_floor(*target); !g) return std::unexpected(g.error());
  if (auto bad = check_url(url)) return std::unexpected(Error::msg(*bad));

  auto run = run_clone(args.dest, url, name, args.shallow.value_or(false), *target);
  if (run.out.exit_code == 0) checkout_when_remote_head_dangles(*target);
  return CloneAnswer{std::move(run.out.out), std::move(run.out.err), run.out.exit_code,
                     unicode::sanitize(target->string())};
}

struct GitCloneNoHistoryArgs {
  std::string dest;
  std::string raw_url;
  std::optional<std::string> folder;
};

Result<GitCommandOutput> cmd_clone_no_history(CommandContext&, const GitCloneNoHistoryArgs& args) {
  const std::string name = args.folder.value_or("repository");
  auto target = clone_target(args.dest, name, " already exists in this paper folder");
  if (!target) return std::unexpected(Error::msg(target.error()));
  if (auto g = paperloom_core::files::guard_floor(*target); !g) return std::unexpected(g.error());
  const std::string url(unicode::trim(args.raw_url));
  if (auto bad = check_url(url)) return std::unexpected(Error::msg(*bad));

  auto run = run_clone(args.dest, url, name, true, *target);
  std::error_code ec;
  if (run.out.exit_code == 0) {
    const fs::path dot_git = *target / ".git";
    if (fs::exists(fs::symlink_status(dot_git, ec))) {
      fs::remove_all(dot_git, ec);
      if (ec) {
        return std::unexpected(Error::msg("clone succeeded but failed to remove .git from " + target->string() + ": " +
                                          ec.message()));
      }
    }
  }
  return std::move(run.out);
}

// The user's explicit approval of a repository that git refused for its owner.
struct GitSafeDirectoryAddArgs {
  std::string path;
};

Result<std::nullptr_t> cmd_safe_directory_add(CommandContext&, const GitSafeDirectoryAddArgs& args) {
  if (auto err = add_safe_directory(args.path)) return std::unexpected(Error::msg(*err));
  return nullptr;
}

struct GitStatusSubscribeArgs {
  std::string cwd;
  ChannelArg channel;
};

Result<std::uint64_t> cmd_status_subscribe(CommandContext& ctx, const GitStatusSubscribeArgs& args) {
  auto sink = std::make_shared<Channel>(Channel::open(ctx, args.channel));
  const auto id = status::subscribe(args.cwd, ctx.webview_label, [sink](const Json& snapshot) {
    return sink->send(snapshot).has_value();
  });
  return id;
}

struct GitStatusUnsubscribeArgs {
  std::uint64_t id;
};

Result<std::nullptr_t> cmd_status_unsubscribe(CommandContext&, const GitStatusUnsubscribeArgs& args) {
  status::remove_subscription(args.id);
  return nullptr;
}

struct GitStatusRefreshArgs {
  std::string cwd;
};

Result<std::nullptr_t> cmd_status_refresh(CommandContext&, const GitStatusRefreshArgs& args) {
  status::refresh(args.cwd);
  return nullptr;
}


}  // namespace

}  // namespace paperloom_lib::commands::git

PL_ARGS_RECORD(paperloom_lib::commands::git::GitRepoDiscoverArgs, field("cwd", &T::cwd));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitInitArgs, field("cwd", &T::cwd));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitCommitAllArgs, field("cwd", &T::cwd), field("message", &T::message));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitPullArgs, field("cwd", &T::cwd));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitPushArgs, field("cwd", &T::cwd));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitShowHeadArgs, field("cwd", &T::cwd), field("path", &T::path));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitExecOpts, field("timeoutMs", &T::timeout_ms));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitExecArgs, field("cwd", &T::cwd), field("args", &T::list), field("opts", &T::opts));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitCloneArgs, field("destDir", &T::dest), field("repoUrl", &T::raw_url), field("folderName", &T::folder), field("shallow", &T::shallow), field("progress", &T::progress));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitCloneNoHistoryArgs, field("destDir", &T::dest), field("repoUrl", &T::raw_url), field("folderName", &T::folder));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitSafeDirectoryAddArgs, field("path", &T::path));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitStatusSubscribeArgs, field("cwd", &T::cwd), field("channel", &T::channel));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitStatusUnsubscribeArgs, field("subId", &T::id));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitStatusRefreshArgs, field("cwd", &T::cwd));
PL_ANSWER_RECORD(paperloom_lib::commands::git::RepoDiscovery, field("isRepo", &T::is_repo), field("prefix", &T::prefix),
                 field("gitMissing", &T::git_missing));
PL_ANSWER_RECORD(paperloom_lib::commands::git::CloneAnswer, field("stdout", &T::out), field("stderr", &T::err),
                 field("exitCode", &T::exit_code), field("targetPath", &T::target_path));

namespace paperloom_lib::commands::git {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"git_clone", Mode::Async, blocking_command<&cmd_clone>},
      {"git_clone_no_history", Mode::Async, blocking_command<&cmd_clone_no_history>},
      {"git_commit_all", Mode::Async, blocking_command<&cmd_commit_all>},
      {"git_exec", Mode::Async, blocking_command<&cmd_exec>},
      {"git_init", Mode::Async, blocking_command<&cmd_init>},
      {"git_pull", Mode::Async, blocking_command<&cmd_pull>},
      {"git_push", Mode::Async, blocking_command<&cmd_push>},
      {"git_repo_discover", Mode::Async, blocking_command<&cmd_repo_discover>},
      {"git_safe_directory_add", Mode::Async, blocking_command<&cmd_safe_directory_add>},
      {"git_show_head", Mode::Async, blocking_command<&cmd_show_head>},
      {"git_status_refresh", Mode::Async, blocking_command<&cmd_status_refresh>},
      {"git_status_subscribe", Mode::Async, blocking_command<&cmd_status_subscribe>},
      {"git_status_unsubscribe", Mode::Async, blocking_command<&cmd_status_unsubscribe>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::git
