// The git calls of a library root's background synchronisation: two runners
// over the program's one git runner (app/git_cli), the fixed repository queries
// built on them, and the small texts every step shares. Nothing here takes a
// lock; the callers hold the root's run lock where they change the repository.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/git/credentials.h"
#include "app/git_cli/run.h"
#include "core/error.h"

namespace paperloom_lib::universe::git_autocommit {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A value or the failure the user sees.
using paperloom_core::Error;
using paperloom_core::Result;

struct GitOut {
  std::string out;  // invalid UTF-8 replaced, the push relay's address hidden
  std::string err;
  int code = 0;
};

struct RemoteInfo {
  std::string name;
  std::string url;
  bool operator==(const RemoteInfo&) const = default;
};

// The runner's own failure as one text ("spawn git: …", "git wait: …", time-outs).
std::string error_text(const git_cli::Error& e);

Result<GitOut> run_git_limited(const fs::path& root, std::vector<std::string> args,
                                 std::optional<milliseconds> stall, milliseconds limit);
inline Result<GitOut> run_git_limited(const fs::path& root, std::vector<std::string> args, milliseconds limit) {
  return run_git_limited(root, std::move(args), std::nullopt, limit);
}
// A run that talks to the remote `remote` (a fetch or a push): the stored token
// or SSH key of the remote's host goes along, as it does for a clone, through
// git's environment only, never into the stored address. A refused or missing
// sign-in, an unreachable host or an untrusted certificate comes back in `err`
// in the program's own words.
Result<GitOut> run_git_remote(const fs::path& root, const std::string& remote, bool push, std::vector<std::string> args,
                              std::optional<milliseconds> stall, milliseconds limit);
using commands::git_credentials::remote_failure_text;

Result<git_cli::RawOutput> run_git_raw(const std::optional<std::string>& input, const fs::path& root,
                                         std::vector<std::string> args, const std::vector<git_cli::EnvVar>& env,
                                         milliseconds limit);

bool is_git_toplevel(const fs::path& root);

// What a sync cycle learns of its root from one git process at its start: the
// work tree's top level, the git folder, and (when HEAD names a commit) HEAD's
// id and short name, "HEAD" when detached. An idle cycle pays mostly for the
// git processes it starts, so the steps take these instead of asking again.
struct RepoProbe {
  std::optional<std::string> git_dir;    // nothing: git would not name it
  std::optional<std::string> head;       // nothing: unborn, or git would not say in one call
  std::optional<std::string> head_name;  // as "rev-parse --abbrev-ref HEAD" prints it
};
// Nothing when the root is not a repository's top level (as is_git_toplevel).
std::optional<RepoProbe> probe_toplevel(const fs::path& root);
std::optional<std::string> git_dir(const fs::path& root);
std::optional<std::string> rev_parse(const fs::path& root, std::string_view revision);
bool is_ancestor(const fs::path& root, std::string_view ancestor, std::string_view descendant);
std::optional<std::pair<std::uint32_t, std::uint32_t>> left_right(const fs::path& root, std::string_view left,
                                                                  std::string_view right);
std::vector<RemoteInfo> list_remotes(const fs::path& root);
std::vector<RemoteInfo> parse_remotes(std::string_view remote_v);

// "{name}: {trimmed detail}", or "{name}." when the detail is blank.
std::string git_failure(std::string_view name, std::string_view detail);
inline std::string git_failure(std::string_view name, const Error& detail) { return git_failure(name, detail.display()); }
// "chore: autocommit " and the local time "%Y-%m-%d %H:%M:%S".
std::string timestamped_message();
std::string local_time_text(std::int64_t unix_seconds, const char* format);
std::optional<std::string> rewrite_legacy_git_url(std::string_view url);

// 7 to 64 ASCII hexadecimal digits.
bool is_hex_id(std::string_view s);
std::string trimmed(std::string_view s);
// Lines split at "\n", a "\r" before it dropped.
std::vector<std::string_view> lines_of(std::string_view text);
// NUL-separated fields, empty ones skipped.
std::vector<std::string_view> nul_fields(std::string_view bytes);

}  // namespace paperloom_lib::universe::git_autocommit
