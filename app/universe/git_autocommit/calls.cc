/*
 * Runs git as a child process and turns its output into values for the autocommit code. Local
 * questions go through run_git_limited, commands that talk to a remote through run_git_remote,
 * which first judges the address and adds credentials, and run_git_raw hands bytes back
 * unprocessed. A non-zero exit of git is still a result at this level, so callers test both the
 * result and its code. The small query helpers fold both kinds of failure into none, false or an
 * empty list.
 */
#include "app/universe/git_autocommit/calls.h"

#include <time.h>

#include <algorithm>
#include <ctime>
#include <initializer_list>

#include "app/git/credentials.h"
#include "app/git_cli/sources.h"
#include "app/universe/sync_status.h"
#include "core/text/unicode.h"

namespace paperloom_lib::universe::git_autocommit {

namespace uni = paperloom_core::text::unicode;
namespace git_credentials = commands::git_credentials;

std::string error_text(const git_cli::Error& e) {
  switch (e.kind) {
    case git_cli::Error::Kind::Spawn:
      return "spawn git: " + e.text();
    case git_cli::Error::Kind::Wait:
      return "git wait: " + e.text();
    // Time-outs and cancellations get no prefix. The kinds are listed without a default, so a
    // compiler can warn when a new one is added.
    case git_cli::Error::Kind::TimedOut:
    case git_cli::Error::Kind::Cancelled:
      break;
  }
  return e.text();
}

namespace {

// The error branch means that git could not be run to its end; a git that ran and failed comes
// back with its exit code and its stderr.
Result<GitOut> run_git_with(const fs::path& root, std::vector<std::string> args, const std::vector<git_cli::EnvVar>& env,
                            std::optional<milliseconds> stall, milliseconds limit) {
  auto r = git_cli::run_with(root, std::move(args), env, std::nullopt, git_cli::Limits{limit, stall});
  if (!r) return std::unexpected(Error::msg(error_text(r.error())));
  GitOut o;
  o.out = git_cli::hide_push_relay(uni::sanitize(r->out));
  o.err = git_cli::hide_push_relay(std::move(r->err));
  o.code = r->code;
  return o;
}


}  // namespace

Result<GitOut> run_git_limited(const fs::path& root, std::vector<std::string> args,
                                 std::optional<milliseconds> stall, milliseconds limit) {
  return run_git_with(root, std::move(args), {}, stall, limit);
}

Result<GitOut> run_git_remote(const fs::path& root, const std::string& remote, bool push, std::vector<std::string> args,
                              std::optional<milliseconds> stall, milliseconds limit) {
  // The stored remote is judged at each use, as git will read its addresses:
  // a remote set before (or by another program) that names a folder outside
  // the libraries is never fetched from nor pushed to.
  bool configured = false;
  for (const auto& a : git_cli::remote_addresses(root)) {
    // One remote can have several addresses, for fetch and for push, and a single refused one
    // blocks the remote for both directions.
    if (a.name != remote) continue;
    configured = true;
    if (auto refused = git_cli::source_refusal(a.address, root)) {
      return std::unexpected(Error::msg("The remote " + remote + " is not used: " + *refused));
    }
  }
  // The text matches no configured remote, so it may itself be an address and is judged as one.
  if (!configured) {
    if (auto refused = git_cli::source_refusal(remote, root)) return std::unexpected(Error::msg(*refused));
  }
  std::vector<std::string> get{"remote", "get-url"};
  // A remote can push to another address than it fetches from, and the credentials must fit the
  // one in use.
  if (push) get.emplace_back("--push");
  get.push_back(remote);
  std::string url;
  // A failed lookup is not fatal: url stays empty and the command runs without added credentials.
  if (auto u = run_git_limited(root, std::move(get), milliseconds(5000)); u && u->code == 0) url = trimmed(u->out);
  auto access = url.empty() ? git_credentials::RemoteAccess{} : git_credentials::remote_access_for_url(url);
  // Must be read before the next statement moves config_args away.
  const bool had_token = !access.config_args.empty();
  std::vector<std::string> full = std::move(access.config_args);
  // The configuration arguments come first because git takes its own options only ahead of the
  // subcommand.
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto r = run_git_with(root, std::move(full), access.env, stall, limit);
  // Only the error text is replaced; the exit code stays, so callers still see a failure.
  if (r && r->code != 0) {
    if (auto said = remote_failure_text(url, had_token, r->err)) r->err = std::move(*said);
  }
  return r;
}


// Leaves out the clean-up that run_git_with does, for output whose exact bytes matter. There is no
// stall limit, only the total one, and input, when given, is handed to the process.
Result<git_cli::RawOutput> run_git_raw(const std::optional<std::string>& input, const fs::path& root,
                                         std::vector<std::string> args, const std::vector<git_cli::EnvVar>& env,
                                         milliseconds limit) {
  auto r = git_cli::run_with(root, std::move(args), env, input, git_cli::Limits{limit, std::nullopt});
  if (!r) return std::unexpected(Error::msg(error_text(r.error())));
  return std::move(*r);
}

std::string trimmed(std::string_view s) { return std::string(uni::trim(s)); }

namespace {

// Canonical paths let a root reached through a symbolic link match the resolved path that git
// prints. A path that does not exist compares as different.
bool same_folder(const fs::path& root, const std::string& top) {
  if (top.empty()) return false;
  std::error_code ec;
  const auto a = fs::canonical(top, ec);
  if (ec) return false;
  const auto b = fs::canonical(root, ec);
  if (ec) return false;
  return a == b;
}

}  // namespace

// Inside a subfolder git reports the enclosing repository: for a root /a/b in a repository at /a
// it prints /a, and the answer is false.
bool is_git_toplevel(const fs::path& root) {
  auto r = run_git_limited(root, {"rev-parse", "--show-toplevel"}, milliseconds(5000));
  if (!r || r->code != 0) return false;
  return same_folder(root, trimmed(r->out));
}

// No result means that root is not the top of a repository or that git failed. A result without
// head means that HEAD was not settled here, not that it is missing.
std::optional<RepoProbe> probe_toplevel(const fs::path& root) {
  // rev-parse answers its arguments line by line but fails whole on the first
  // it cannot resolve (an unborn HEAD, a file named HEAD): then the questions
  // are asked one by one as the steps would, and HEAD is left to those needing it.
  auto r = run_git_limited(root, {"rev-parse", "--show-toplevel", "--absolute-git-dir", "HEAD", "--abbrev-ref", "HEAD"},
                           milliseconds(5000));
  if (r && r->code == 0) {
    const auto lines = lines_of(r->out);
    // Four answers are expected: top folder, git folder, commit id and branch name. Any other
    // count, such as from a path containing a line break, leads to the separate questions below.
    if (lines.size() == 4 && same_folder(root, trimmed(lines[0]))) {
      RepoProbe p;
      p.git_dir = trimmed(lines[1]);
      std::string id = trimmed(lines[2]), name = trimmed(lines[3]);
      // On a detached HEAD the name is the word HEAD, which passes as non-empty.
      if (!p.git_dir->empty() && is_hex_id(id) && !name.empty()) {
        p.head = std::move(id);
        p.head_name = std::move(name);
        return p;
      }
    }
  }
  if (!is_git_toplevel(root)) return std::nullopt;
  RepoProbe p;
  p.git_dir = git_dir(root);
  return p;
}

std::optional<std::string> git_dir(const fs::path& root) {
  auto r = run_git_limited(root, {"rev-parse", "--absolute-git-dir"}, milliseconds(5000));
  if (!r || r->code != 0) return std::nullopt;
  std::string d = trimmed(r->out);
  if (d.empty()) return std::nullopt;
  return d;
}

// With --verify --quiet an unknown revision is a silent non-zero exit, so it gives none, just as a
// time-out does.
std::optional<std::string> rev_parse(const fs::path& root, std::string_view revision) {
  auto r = run_git_limited(root, {"rev-parse", "--verify", "--quiet", std::string(revision)}, milliseconds(5000));
  if (!r || r->code != 0) return std::nullopt;
  std::string id = trimmed(r->out);
  if (id.empty()) return std::nullopt;
  return id;
}

// False covers a failed or timed-out git as well as a real no. A commit counts as its own
// ancestor.
bool is_ancestor(const fs::path& root, std::string_view ancestor, std::string_view descendant) {
  auto r = run_git_limited(root, {"merge-base", "--is-ancestor", std::string(ancestor), std::string(descendant)},
                           milliseconds(10000));
  return r && r->code == 0;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> left_right(const fs::path& root, std::string_view left,
                                                                  std::string_view right) {
  // Three dots count from the merge base: with 2 commits only on the left and 3 only on the right,
  // git prints 2 and 3.
  auto r = run_git_limited(root, {"rev-list", "--left-right", "--count", std::string(left) + "..." + std::string(right)},
                           milliseconds(10000));
  if (!r || r->code != 0) return std::nullopt;
  return sync_status::parse_left_right(r->out);
}

// The views point into text, which must outlive them. Empty lines are kept, but a final line break
// adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Empty fields are dropped, so a closing NUL or two in a row add nothing. The views point into
// bytes.
std::vector<std::string_view> nul_fields(std::string_view bytes) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // After a closing NUL pos equals the size, which substr still accepts; the empty piece is
  // skipped and the loop ends.
  while (pos <= bytes.size()) {
    const auto end = bytes.find('\0', pos);
    const auto piece = bytes.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

std::vector<RemoteInfo> parse_remotes(std::string_view remote_v) {
  std::vector<RemoteInfo> out;
  for (auto line : lines_of(remote_v)) {
    const auto parts = uni::split_whitespace(line);
    if (parts.size() < 3) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const RemoteInfo& r) { return r.name == parts[0]; });
    // The first line of a name sets the address, normally the fetch one, and a later "(push)" line
    // overwrites it. Where the two differ, the push address is the one kept.
    if (it == out.end()) out.push_back({std::string(parts[0]), std::string(parts[1])});
    else if (parts[2] == "(push)") it->url = std::string(parts[1]);
  }
  return out;
}

std::vector<RemoteInfo> list_remotes(const fs::path& root) {
  auto r = run_git_limited(root, {"remote", "-v"}, milliseconds(5000));
  if (!r || r->code != 0) return {};
  return parse_remotes(r->out);
}

// "push" with " rejected\n" becomes "push: rejected"; a blank detail gives "push.".
std::string git_failure(std::string_view name, std::string_view detail) {
  const auto t = uni::trim(detail);
  if (t.empty()) return std::string(name) + ".";
  return std::string(name) + ": " + std::string(t);
}

std::string local_time_text(std::int64_t unix_seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text and its terminator do not fit into 64 bytes, so an overlong
  // format yields an empty string.
  const auto n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string timestamped_message() {
  return "chore: autocommit " + local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
}

// Drops the owner folder: host/git/team/notes.git splits into head "host", owner "team" and rest
// "notes.git", and becomes host/git/notes.git. That result has no slash after /git/, so a second
// call returns none.
std::optional<std::string> rewrite_legacy_git_url(std::string_view url) {
  constexpr std::string_view kGit = "/git/";
  const auto at = url.find(kGit);
  if (at == std::string_view::npos) return std::nullopt;
  const auto head = url.substr(0, at);
  const auto tail = url.substr(at + kGit.size());
  const auto slash = tail.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto owner = tail.substr(0, slash);
  const auto rest = tail.substr(slash + 1);
  // An owner part ending in .git is already the repository, with a path inside it behind the
  // slash.
  if (owner.empty() || owner.ends_with(".git")) return std::nullopt;
  if (rest.size() < 4 || !rest.ends_with(".git") || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(head) + std::string(kGit) + std::string(rest);
}

// Tests the form only, not whether the object exists. A full 40-digit SHA-1 id fits the range,
// while the word HEAD is too short.
bool is_hex_id(std::string_view s) {
  if (s.size() < 7 || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace paperloom_lib::universe::git_autocommit
