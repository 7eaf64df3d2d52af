// Namespace paperloom_lib::commands::git, the path its callers name; it lives in app/git/.
// The front end's own git in a folder of the user's choice: discovery, init,
// commit, pull, push, a committed file, a restricted free-form command and
// clones. Runs against a remote take the stored token or SSH key of its host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/git/runner.h"
#include "core/error.h"

namespace paperloom_lib::commands::git {

struct RepoDiscovery {
  bool is_repo = false;
  std::string prefix;  // the folder's path below the work tree's top, "" at the top
  bool git_missing = false;
};

struct CloneAnswer {
  std::string out;
  std::string err;
  int exit_code = -1;
  std::string target_path;
};

// Nothing when `cwd` lies in a library and the repository git finds from it
// does too; else the refusal, named after `command`.
paperloom_core::Status library_repository(const std::string& command, const std::string& cwd);

paperloom_core::Result<RepoDiscovery> discover_repo(const std::string& cwd);
// In a library's folder only (or in a place picked for a new library).
// A fresh repository's HEAD names main; an existing one is left as it is.
paperloom_core::Status init_repo(const std::string& cwd, const std::filesystem::path& program_data);
// Stages everything and commits; a failed add is answered without committing.
// It, show_head and exec work only in a library's folders (and its repository).
paperloom_core::Result<GitCommandOutput> commit_all(const std::string& cwd, const std::string& message);
// Pull and push work in a library's repository, with remotes whose addresses
// pass git_cli::source_refusal.
paperloom_core::Result<GitCommandOutput> pull(const std::string& cwd);
paperloom_core::Result<GitCommandOutput> push(const std::string& cwd);
paperloom_core::Result<GitCommandOutput> show_head(const std::string& cwd, const std::string& path);
// A free-form command that passed validate_git_args and validate_git_paths;
// pull and push get at least the long limit of remote runs, and a folder of
// this computer among their operands must be a library or a picked folder.
paperloom_core::Result<GitCommandOutput> exec(const std::string& cwd, const std::vector<std::string>& args,
                                              std::optional<std::uint64_t> timeout_ms);

// Asks the researcher, in the window, the question given (naming the whole
// target); true when they said yes.
using AskPlace = std::function<paperloom_core::Result<bool>(const std::string& question)>;

// A clone into `dest`/`folder` (else the name the address gives). The target is
// a new folder where a library may be (core/fs/scope.h), made from its held
// parent: inside a folder picked in a folder dialog, a library or the program's
// area for libraries, or, typed, once `ask` had the researcher confirm it. A
// failed clone removes, through the held folders, only what it made. The
// address is a host's (git_cli::source_refusal), or a library or a folder
// picked this run.
paperloom_core::Result<CloneAnswer> clone(const std::string& dest, const std::string& raw_url,
                                          const std::optional<std::string>& folder, bool shallow,
                                          const std::filesystem::path& program_data, const AskPlace& ask);
// A shallow clone into `dest`/`folder` (else "repository") whose .git then
// goes; its target judged and made the same way.
paperloom_core::Result<GitCommandOutput> clone_no_history(const std::string& dest, const std::string& raw_url,
                                                          const std::optional<std::string>& folder, const AskPlace& ask);

}  // namespace paperloom_lib::commands::git
