// The front end's own git commands in a library's folders: discovery,
// init, commit, pull, push, a committed file, a restricted free-form command,
// clones (app/git/repo.h), and the status subscriptions (app/git/status.h).
#include <nlohmann/json.hpp>
#include <span>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/confirm.h"
#include "app/git/repo.h"
#include "app/git/runner_json.h"
#include "app/git/status.h"
#include "app/ipc/channel.h"

namespace paperloom_lib::commands::git {
namespace {

// Member names in these argument records are local to C++. The keys a caller sends are bound to
// them by the PL_ARGS_RECORD lines below the namespace, so a new or renamed member has to be
// changed there as well.
struct GitRepoDiscoverArgs {
  std::string cwd;
};

Result<RepoDiscovery> cmd_repo_discover(CommandContext&, const GitRepoDiscoverArgs& args) {
  return discover_repo(args.cwd);
}

struct GitInitArgs {
  std::string cwd;
};

// Success has no data to hand back, so the handler answers with nullptr, which becomes a JSON
// null. The other handlers of this result type do the same.
Result<std::nullptr_t> cmd_init(CommandContext& ctx, const GitInitArgs& args) {
  PL_TRY(init_repo(args.cwd, ctx.paths.app_data_dir));
  return nullptr;
}

struct GitCommitAllArgs {
  std::string cwd;
  std::string message;
};

Result<GitCommandOutput> cmd_commit_all(CommandContext&, const GitCommitAllArgs& args) {
  return commit_all(args.cwd, args.message);
}

struct GitPullArgs {
  std::string cwd;
};

Result<GitCommandOutput> cmd_pull(CommandContext&, const GitPullArgs& args) { return pull(args.cwd); }

struct GitPushArgs {
  std::string cwd;
};

Result<GitCommandOutput> cmd_push(CommandContext&, const GitPushArgs& args) { return push(args.cwd); }

struct GitShowHeadArgs {
  std::string cwd;
  std::string path;
};

Result<GitCommandOutput> cmd_show_head(CommandContext&, const GitShowHeadArgs& args) {
  return show_head(args.cwd, args.path);
}

// What `opts` may hold; it is read by hand below, for its own error texts.
struct GitExecOpts {
  std::optional<std::uint64_t> timeout_ms;
};

struct GitExecArgs {
  std::string cwd;
  std::vector<std::string> list;
  // Kept as raw JSON, so cmd_exec can tell three cases apart: no `opts` at all, `opts` of the
  // wrong type, and an object with or without a timeout.
  std::optional<paperloom_core::json::ReadByHand<GitExecOpts>> opts;
};

// Without `opts` the timeout stays empty and exec is called with no value. With {"timeoutMs":
// 5000} it is called with 5000. An array or a string as `opts` is refused before exec runs.
Result<GitCommandOutput> cmd_exec(CommandContext& ctx, const GitExecArgs& args) {
  std::optional<std::uint64_t> timeout;
  if (args.opts) {
    // The object check comes before the key lookup, so a wrong type is reported against `opts`
    // itself and not against `timeoutMs`.
    const Json& opts = args.opts->value;
    if (!opts.is_object()) return std::unexpected(bad_arg(ctx.command, "opts", "invalid type: expected an object"));
    auto t = opt_arg<std::uint64_t>(opts, ctx.command, "timeoutMs");
    // Two layers are unwrapped here: the outer one carries a read error and ends the command, the
    // inner one is the optional timeout that is passed on.
    if (!t) return std::unexpected(t.error());
    timeout = *t;
  }
  return exec(args.cwd, args.list, timeout);
}

struct GitCloneArgs {
  std::string dest;
  std::string raw_url;
  std::optional<std::string> folder;
  std::optional<bool> shallow;
  ChannelArg progress;
};

// A place the native side did not see chosen is asked about in the calling window.
AskPlace ask_in_window(const CommandContext& ctx) {
  // The context is captured by reference, so the returned callable must not outlive the command
  // that made it. Both clone handlers pass it as a temporary argument of their own call.
  return [&ctx](const std::string& question) { return confirm_in_window(ctx, "Clone from git", question, "C_lone"); };
}

// An omitted `shallow` counts as false, so a caller has to ask for a shallow clone explicitly.
Result<CloneAnswer> cmd_clone(CommandContext& ctx, const GitCloneArgs& args) {
  return clone(args.dest, args.raw_url, args.folder, args.shallow.value_or(false), ctx.paths.app_data_dir,
               ask_in_window(ctx));
}

struct GitCloneNoHistoryArgs {
  std::string dest;
  std::string raw_url;
  std::optional<std::string> folder;
};

Result<GitCommandOutput> cmd_clone_no_history(CommandContext& ctx, const GitCloneNoHistoryArgs& args) {
  return clone_no_history(args.dest, args.raw_url, args.folder, ask_in_window(ctx));
}

// The user's explicit approval of a repository that git refused for its owner.
struct GitSafeDirectoryAddArgs {
  std::string path;
};

Result<std::nullptr_t> cmd_safe_directory_add(CommandContext&, const GitSafeDirectoryAddArgs& args) {
  // The sense is reversed from the other calls here: a value in the result is the error text, and
  // an empty result means success.
  if (auto err = add_safe_directory(args.path)) return std::unexpected(Error::msg(*err));
  return nullptr;
}

struct GitStatusSubscribeArgs {
  std::string cwd;
  ChannelArg channel;
};

// The library check runs first, so a refused folder opens no channel and leaves no subscription
// behind. The id returned is the one that git_status_unsubscribe takes as `subId`.
Result<std::uint64_t> cmd_status_subscribe(CommandContext& ctx, const GitStatusSubscribeArgs& args) {
  PL_TRY(library_repository("git_status_subscribe", args.cwd));
  // Shared ownership ties the channel to the callback: it stays open for sending after this
  // handler returns, for as long as some copy of the callback exists.
  auto sink = std::make_shared<Channel>(Channel::open(ctx, args.channel));
  const auto id = status::subscribe(args.cwd, ctx.webview_label, [sink](const Json& snapshot) {
    // Tells the status side whether the snapshot could be sent; a failed send yields false, and
    // its error text is dropped here.
    return sink->send(snapshot).has_value();
  });
  return id;
}

struct GitStatusUnsubscribeArgs {
  std::uint64_t id;
};

// The answer is null whatever the id was, so a caller learns nothing about whether a subscription
// was removed.
Result<std::nullptr_t> cmd_status_unsubscribe(CommandContext&, const GitStatusUnsubscribeArgs& args) {
  status::remove_subscription(args.id);
  return nullptr;
}

struct GitStatusRefreshArgs {
  std::string cwd;
};

// Passes the same library check as subscribing, under its own command name for the error. The
// answer itself carries no status.
Result<std::nullptr_t> cmd_status_refresh(CommandContext&, const GitStatusRefreshArgs& args) {
  PL_TRY(library_repository("git_status_refresh", args.cwd));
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
// The key is also spelled out in cmd_exec, which reads it by hand, so both places must change
// together.
PL_ARGS_RECORD(paperloom_lib::commands::git::GitExecOpts, field("timeoutMs", &T::timeout_ms));
// The `list` member is filled from the key `args`.
PL_ARGS_RECORD(paperloom_lib::commands::git::GitExecArgs, field("cwd", &T::cwd), field("args", &T::list), field("opts", &T::opts));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitCloneArgs, field("destDir", &T::dest), field("repoUrl", &T::raw_url), field("folderName", &T::folder), field("shallow", &T::shallow), field("progress", &T::progress));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitCloneNoHistoryArgs, field("destDir", &T::dest), field("repoUrl", &T::raw_url), field("folderName", &T::folder));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitSafeDirectoryAddArgs, field("path", &T::path));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitStatusSubscribeArgs, field("cwd", &T::cwd), field("channel", &T::channel));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitStatusUnsubscribeArgs, field("subId", &T::id));
PL_ARGS_RECORD(paperloom_lib::commands::git::GitStatusRefreshArgs, field("cwd", &T::cwd));
// Answer records work in the other direction: they name the keys under which a handler's result
// members reach the caller.
PL_ANSWER_RECORD(paperloom_lib::commands::git::RepoDiscovery, field("isRepo", &T::is_repo), field("prefix", &T::prefix),
                 field("gitMissing", &T::git_missing));
PL_ANSWER_RECORD(paperloom_lib::commands::git::CloneAnswer, field("stdout", &T::out), field("stderr", &T::err),
                 field("exitCode", &T::exit_code), field("targetPath", &T::target_path));

namespace paperloom_lib::commands::git {

// The span only refers to the array, so the array must be static; a local one would be gone when
// the caller reads it.
std::span<const CommandSpec> table() {
  // A new command needs a row here besides its handler and argument record. The handlers sit in an
  // unnamed namespace, so this table is their way out of the file. Rows are in alphabetical order
  // of the command name.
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
