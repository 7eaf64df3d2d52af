// Namespace paperloom_lib::commands::git, the path its callers name; it lives in app/git/.
// The layer under the front end's git commands and status polls: one git run in
// a folder the user chose, every outcome (missing folder, missing git, time-out,
// git's own failure) folded into one record that never is an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/git_cli/run.h"

namespace paperloom_lib::commands::git {

struct GitCommandOutput {
  std::string out;
  std::string err;
  int exit_code = -1;
  bool git_missing = false;
  // The repository git refused for "dubious ownership", when it did. Only the
  // user's explicit approval (git_safe_directory_add) registers it as safe.
  std::optional<std::string> dubious_ownership;
};

// {stdout, stderr, exitCode, gitMissing} and, when git refused the folder's
// owner, dubiousOwnership.
nlohmann::ordered_json to_json(const GitCommandOutput& o);

struct RunLimits {
  std::chrono::milliseconds time;
  std::optional<std::chrono::milliseconds> stall;
};

// One run; extra environment (the SSH settings of a remote) is optional.
// `confined` as for git_cli::run_with.
GitCommandOutput spawn_git(const std::filesystem::path& cwd, std::vector<std::string> args, RunLimits limits,
                           const std::vector<git_cli::EnvVar>& env = {}, bool confined = true);
GitCommandOutput run_git_limited(const std::filesystem::path& cwd, std::vector<std::string> args, RunLimits limits,
                                 const std::vector<git_cli::EnvVar>& env = {});

// Nothing when `args` may run through git_exec, else the refusal text.
std::optional<std::string> validate_git_args(const std::vector<std::string>& args);
// The arguments that name files (the message and template files of a commit,
// path lists and order files, the operands of `diff --no-index`, absolute or
// existing paths among the operands) must resolve inside the repository that
// holds `cwd` and pass the credential guard; `--git-dir`, `--work-tree` and
// `-C` pointing elsewhere are refused with them. The refusal text, if any.
std::optional<std::string> validate_git_paths(const std::string& cwd, const std::vector<std::string>& args);

std::optional<std::string> derive_folder_name(std::string_view url);
std::optional<std::string> parse_dubious_ownership_path(std::string_view err);
std::vector<std::string> argv(std::initializer_list<std::string_view> items);

// Gives a fresh clone whose remote HEAD names a missing branch a local branch
// that tracks main, master or the first remote branch.
void checkout_when_remote_head_dangles(const std::filesystem::path& dir);

// Registers `path` as a safe directory in the user's global git configuration,
// once; only on the user's explicit request. Answers an error text on failure.
std::optional<std::string> add_safe_directory(const std::string& path);

}  // namespace paperloom_lib::commands::git
