// The front end's own git commands in a folder of the user's choice: discovery,
// init, commit, pull, push, a committed file, a restricted free-form command,
// clones, and the status subscriptions (app/commands/git/status.h).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>

#include "app/ipc/channel.h"
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/git/runner.h"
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

template <class T>
Result<T> req(const Json& args, std::string_view command, std::string_view key) {
  return arg<T>(args, command, key);
}

#define PL_GIT_ARG(type, var, command, key)             \
  auto var##_r = req<type>(args, command, key);         \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  type var = std::move(*var##_r)

// A run against the folder's remote: the stored token or SSH key of its host goes along.
GitCommandOutput run_remote(const fs::path& cwd, std::vector<std::string> git_args, RunLimits limits) {
  auto access = creds::remote_access_for_folder(cwd);
  std::vector<std::string> full = access.config_args;
  full.insert(full.end(), git_args.begin(), git_args.end());
  return run_git_limited(cwd, std::move(full), limits, access.env);
}

Result<Json> cmd_repo_discover(CommandContext&, const Json& args) {
  PL_GIT_ARG(std::string, cwd, "git_repo_discover", "cwd");
  auto o = run_git_limited(cwd, argv({"rev-parse", "--show-prefix"}), {5s, {}});
  const bool ok = o.exit_code == 0 && !o.git_missing;
  Json j;
  j["isRepo"] = ok;
  j["prefix"] = o.exit_code == 0 ? std::string(unicode::trim(o.out)) : std::string();
  j["gitMissing"] = o.git_missing;
  return j;
}

Result<Json> cmd_init(CommandContext&, const Json& args) {
  PL_GIT_ARG(std::string, cwd, "git_init", "cwd");
  auto o = run_git_limited(cwd, argv({"init"}), {20s, {}});
  if (o.git_missing) return std::unexpected(Error::msg("git binary not found"));
  if (o.exit_code != 0) return std::unexpected(Error::msg("git init exited with code " + std::to_string(o.exit_code)));
  if (run_git_limited(cwd, argv({"rev-parse", "--verify", "--quiet", "HEAD"}), {5s, {}}).exit_code == 0) {
    return Json(nullptr);
  }
  (void)run_git_limited(cwd, argv({"symbolic-ref", "HEAD", "refs/heads/main"}), {5s, {}});
  return Json(nullptr);
}

Result<Json> cmd_commit_all(CommandContext&, const Json& args) {
  PL_GIT_ARG(std::string, cwd, "git_commit_all", "cwd");
  PL_GIT_ARG(std::string, message, "git_commit_all", "message");
  auto add = run_git_limited(cwd, argv({"add", "-A"}), {30s, {}});
  if (add.exit_code != 0 || add.git_missing) return to_json(add);
  return to_json(run_git_limited(cwd, {"commit", "-m", message}, {30s, {}}));
}

Result<Json> cmd_pull(CommandContext&, const Json& args) {
  PL_GIT_ARG(std::string, cwd, "git_pull", "cwd");
  return to_json(run_remote(cwd, argv({"pull", "--rebase", "--autostash"}), {kLong, {}}));
}

Result<Json> cmd_push(CommandContext&, const Json& args) {
  PL_GIT_ARG(std::string, cwd, "git_push", "cwd");
  return to_json(run_remote(cwd, argv({"push"}), {kLong, {}}));
}

Result<Json> cmd_show_head(CommandContext&, const Json& args) {
  PL_GIT_ARG(std::string, cwd, "git_show_head", "cwd");
  PL_GIT_ARG(std::string, path, "git_show_head", "path");
  return to_json(run_git_limited(cwd, {"show", "HEAD:" + path}, {15s, {}}));
}

Result<Json> cmd_exec(CommandContext&, const Json& args) {
  PL_GIT_ARG(std::string, cwd, "git_exec", "cwd");
  PL_GIT_ARG(std::vector<std::string>, list, "git_exec", "args");
  std::optional<std::uint64_t> timeout;
  if (args.is_object() && args.contains("opts") && !args["opts"].is_null()) {
    const Json& opts = args["opts"];
    if (!opts.is_object()) return std::unexpected(bad_arg("git_exec", "opts", "invalid type: expected an object"));
    auto t = opt_arg<std::uint64_t>(opts, "git_exec", "timeoutMs");
    if (!t) return std::unexpected(t.error());
    timeout = *t;
  }
  if (auto refusal = validate_git_args(list)) return std::unexpected(Error::msg(*refusal));
  auto limit = std::chrono::milliseconds(timeout.value_or(20'000));
  const bool remote = list.front() == "push" || list.front() == "pull";
  if (remote) limit = std::max(limit, kLong);
  return to_json(remote ? run_remote(cwd, std::move(list), {limit, {}})
                        : run_git_limited(cwd, std::move(list), {limit, {}}));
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

Result<Json> cmd_clone(CommandContext& ctx, const Json& args) {
  PL_GIT_ARG(std::string, dest, "git_clone", "destDir");
  PL_GIT_ARG(std::string, raw_url, "git_clone", "repoUrl");
  auto folder = opt_arg<std::string>(args, "git_clone", "folderName");
  if (!folder) return std::unexpected(folder.error());
  auto shallow = opt_arg<bool>(args, "git_clone", "shallow");
  if (!shallow) return std::unexpected(shallow.error());
  auto progress = Channel::from_arg(ctx, args, "git_clone", "progress");
  if (!progress) return std::unexpected(progress.error());

  const std::string url(unicode::trim(raw_url));
  if (url.empty()) return std::unexpected(Error::msg("repo URL is empty"));
  std::string name = folder->has_value() ? std::string(unicode::trim(**folder)) : std::string();
  if (name.empty()) {
    auto derived = derive_folder_name(url);
    if (!derived) return std::unexpected(Error::msg("could not derive folder name from URL"));
    name = *derived;
  }
  auto target = clone_target(dest, name, " already exists in the chosen folder");
  if (!target) return std::unexpected(Error::msg(target.error()));
  if (auto bad = check_url(url)) return std::unexpected(Error::msg(*bad));

  auto run = run_clone(dest, url, name, shallow->value_or(false), *target);
  if (run.out.exit_code == 0) checkout_when_remote_head_dangles(*target);
  Json j;
  j["stdout"] = run.out.out;
  j["stderr"] = run.out.err;
  j["exitCode"] = run.out.exit_code;
  j["targetPath"] = unicode::sanitize(target->string());
  return j;
}

Result<Json> cmd_clone_no_history(CommandContext&, const Json& args) {
  PL_GIT_ARG(std::string, dest, "git_clone_no_history", "destDir");
  PL_GIT_ARG(std::string, raw_url, "git_clone_no_history", "repoUrl");
  auto folder = opt_arg<std::string>(args, "git_clone_no_history", "folderName");
  if (!folder) return std::unexpected(folder.error());
  const std::string name = folder->value_or("repository");
  auto target = clone_target(dest, name, " already exists in this paper folder");
  if (!target) return std::unexpected(Error::msg(target.error()));
  const std::string url(unicode::trim(raw_url));
  if (auto bad = check_url(url)) return std::unexpected(Error::msg(*bad));

  auto run = run_clone(dest, url, name, true, *target);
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
  return to_json(run.out);
}

// The user's explicit approval of a repository that git refused for its owner.
Result<Json> cmd_safe_directory_add(CommandContext&, const Json& args) {
  PL_GIT_ARG(std::string, path, "git_safe_directory_add", "path");
  if (auto err = add_safe_directory(path)) return std::unexpected(Error::msg(*err));
  return Json(nullptr);
}

Result<Json> cmd_status_subscribe(CommandContext& ctx, const Json& args) {
  PL_GIT_ARG(std::string, cwd, "git_status_subscribe", "cwd");
  auto channel = Channel::from_arg(ctx, args, "git_status_subscribe", "channel");
  if (!channel) return std::unexpected(channel.error());
  auto sink = std::make_shared<Channel>(std::move(*channel));
  const auto id = status::subscribe(cwd, ctx.webview_label, [sink](const Json& snapshot) {
    return sink->send(snapshot).has_value();
  });
  return Json(id);
}

Result<Json> cmd_status_unsubscribe(CommandContext&, const Json& args) {
  PL_GIT_ARG(std::uint64_t, id, "git_status_unsubscribe", "subId");
  status::remove_subscription(id);
  return Json(nullptr);
}

Result<Json> cmd_status_refresh(CommandContext&, const Json& args) {
  PL_GIT_ARG(std::string, cwd, "git_status_refresh", "cwd");
  status::refresh(cwd);
  return Json(nullptr);
}

#undef PL_GIT_ARG

}  // namespace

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
