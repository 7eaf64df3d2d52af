// Namespace paperloom_lib::commands::git, the path its callers name; it lives in app/git/.
#include "app/git/runner.h"
#include "app/git/runner_json.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::git {
namespace {

namespace unicode = paperloom_core::text::unicode;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "paperloom_lib::commands::git";

// Subcommands the free-form command may run. Aliases never run: git takes a
// built-in over an alias of the same name, and nothing else is let through.
constexpr std::string_view kPermitted[] = {"add",  "commit", "diff",  "for-each-ref", "log",    "pull",
                                           "push", "reset",  "rev-parse", "show",     "status", "switch"};

// Long options that run a program or write a file wherever git accepts them.
// git takes any unambiguous abbreviation of a long option ("--up=" for
// "--upload-pack="), so a name is refused when it is one of these or a prefix of one.
constexpr std::string_view kForbiddenLong[] = {"exec", "exec-path", "upload-pack", "receive-pack",
                                               "config-env", "output"};

// Settings that make git run a program for a connection; an argument naming
// one is refused wherever it stands, so no value can carry it into a configuration.
constexpr std::string_view kForbiddenSettings[] = {"core.sshcommand", "core.gitproxy"};

std::string trim_copy(std::string_view s) { return std::string(unicode::trim(s)); }

}  // namespace

nlohmann::ordered_json to_json(const GitCommandOutput& o) { return paperloom_core::json::write(o); }

GitCommandOutput spawn_git(const std::filesystem::path& cwd, std::vector<std::string> args, RunLimits limits,
                           const std::vector<git_cli::EnvVar>& env, bool confined) {
  GitCommandOutput o;
  struct stat st{};
  if (::stat(cwd.c_str(), &st) != 0) {
    o.err = "cwd does not exist: " + cwd.string();
    return o;
  }
  auto r = git_cli::run_with(cwd, std::move(args), env, std::nullopt, {limits.time, limits.stall}, confined);
  if (r) {
    o.out = git_cli::hide_push_relay(unicode::sanitize(r->out));
    o.err = git_cli::hide_push_relay(std::move(r->err));
    o.exit_code = r->code;
    return o;
  }
  switch (r.error().kind) {
    case git_cli::Error::Kind::Spawn:
      o.err = r.error().text();
      o.git_missing = r.error().is_not_found();
      break;
    case git_cli::Error::Kind::Wait:
      o.err = "git wait: " + r.error().text();
      break;
    case git_cli::Error::Kind::TimedOut:
    case git_cli::Error::Kind::Cancelled:
      o.err = "[" + r.error().text() + "]";
      break;
  }
  return o;
}

GitCommandOutput run_git_limited(const std::filesystem::path& cwd, std::vector<std::string> args, RunLimits limits,
                                 const std::vector<git_cli::EnvVar>& env) {
  auto o = spawn_git(cwd, std::move(args), limits, env);
  // A repository owned by someone else is reported, never made safe behind the
  // user's back: that would widen trust in the user's global configuration.
  if (o.exit_code != 0 && !o.git_missing) o.dubious_ownership = parse_dubious_ownership_path(o.err);
  return o;
}

std::optional<std::string> validate_git_args(const std::vector<std::string>& args) {
  if (args.empty()) return "git_exec: empty argument list";
  if (std::find(std::begin(kPermitted), std::end(kPermitted), args.front()) == std::end(kPermitted)) {
    return "git_exec: subcommand '" + args.front() + "' is not permitted";
  }
  for (const auto& arg : args) {
    const std::string t = trim_copy(arg);
    const std::string refused = "git_exec: option '" + t + "' is not permitted";
    if (t == "-c") return refused;
    if (t.size() > 2 && t.starts_with("--")) {
      const std::string_view name = std::string_view(t).substr(2, t.find('=') == std::string::npos ? std::string::npos
                                                                                                  : t.find('=') - 2);
      for (auto forbidden : kForbiddenLong) {
        if (!name.empty() && forbidden.starts_with(name)) return refused;
      }
      if (name.starts_with("config-env") || name.starts_with("exec-path") || name.starts_with("upload-pack") ||
          name.starts_with("receive-pack")) {
        return refused;
      }
    }
    const std::string lower = unicode::ascii_lower(t);
    if (lower.find("ext::") != std::string::npos || lower.find("fd::") != std::string::npos) {
      return "git_exec: ext::/fd:: transports are not permitted";
    }
    for (auto setting : kForbiddenSettings) {
      if (lower.find(setting) != std::string::npos) return refused;
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_git_paths(const std::string& cwd, const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  if (auto g = paperloom_core::files::guard_path(cwd); !g) return "git_exec: " + g.error().display();
  const auto here = paperloom_core::files::resolve_for_guard(cwd);
  if (!here) return "git_exec: the folder cannot be resolved: " + cwd;
  // The repository: the nearest folder at or above `cwd` that holds ".git".
  fs::path repo = *here;
  for (fs::path d = *here;; d = d.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(d / ".git", ec))) {
      repo = d;
      break;
    }
    if (d == d.parent_path()) break;
  }
  auto inside = [&](const std::string& named) -> std::optional<std::string> {
    if (named == "-") return std::nullopt;  // standard input, which is empty
    const fs::path p = fs::path(named).is_absolute() ? fs::path(named) : *here / named;
    const std::string refused = "git_exec: path '" + named + "' is outside the repository";
    if (auto g = paperloom_core::files::guard_path(p); !g) return "git_exec: " + g.error().display();
    const auto at = paperloom_core::files::resolve_for_guard(p);
    if (!at) return refused;
    const auto rel = at->lexically_relative(repo);
    if (rel.empty() || *rel.begin() == "..") return refused;
    return std::nullopt;
  };
  auto exists = [&](const std::string& named) {
    struct stat st{};
    const fs::path p = fs::path(named).is_absolute() ? fs::path(named) : *here / named;
    return ::lstat(p.c_str(), &st) == 0;
  };
  // Long options whose value is a file git reads, by full name (an
  // unambiguous abbreviation counts too).
  constexpr std::string_view kFileLong[] = {"file", "template", "pathspec-from-file", "orderfile", "git-dir",
                                            "work-tree", "reference", "separate-git-dir"};
  // Short options whose value is a file: -F (message), -t (template), -O (order), -C (folder).
  constexpr std::string_view kFileShort = "FtOC";
  bool no_index = false;
  for (const auto& a : args) {
    const std::string t = trim_copy(a);
    if (t == "--") break;
    if (t.size() > 4 && std::string_view("--no-index").starts_with(t)) no_index = true;
  }
  bool operands = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string t = trim_copy(args[i]);
    if (!operands && t == "--") {
      operands = true;
      continue;
    }
    if (!operands && t.size() > 2 && t.starts_with("--")) {
      const auto eq = t.find('=');
      const std::string_view name = std::string_view(t).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      for (auto file_opt : kFileLong) {
        // git takes any unambiguous abbreviation, two letters too ("--te=" is
        // commit's --template): every prefix counts, and an option of another
        // meaning that shares it only has its value checked as a path.
        if (name.empty() || !file_opt.starts_with(name)) continue;
        std::string value;
        if (eq != std::string::npos) value = t.substr(eq + 1);
        else if (i + 1 < args.size()) value = args[++i];
        if (auto r = inside(value)) return r;
        break;
      }
      continue;
    }
    if (!operands && t.size() > 1 && t[0] == '-') {
      // A cluster of short options: the first that takes a file takes the rest
      // of the cluster, or the next argument, as its value.
      for (std::size_t k = 1; k < t.size(); ++k) {
        if (kFileShort.find(t[k]) == std::string_view::npos) continue;
        std::string value = t.substr(k + 1);
        if (value.empty() && i + 1 < args.size()) value = args[++i];
        if (auto r = inside(value)) return r;
        break;
      }
      continue;
    }
    // An operand: a revision, or a path. Pathspec magic stays in the
    // repository by git's own rule; a path that exists, an absolute one, and
    // every operand of --no-index must lie inside.
    if (t.starts_with(':') && !no_index) continue;
    if (no_index || fs::path(t).is_absolute() || exists(t)) {
      if (auto r = inside(t)) return r;
    }
  }
  return std::nullopt;
}

std::optional<std::string> derive_folder_name(std::string_view url) {
  std::string_view s = unicode::trim(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  const auto cut = s.find_last_of("/:");
  std::string_view last = cut == std::string_view::npos ? s : s.substr(cut + 1);
  if (last.size() >= 4 && last.ends_with(".git")) last.remove_suffix(4);
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

std::optional<std::string> parse_dubious_ownership_path(std::string_view err) {
  if (unicode::ascii_lower(err).find("dubious ownership") == std::string::npos) return std::nullopt;
  const auto first = err.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = err.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string path = trim_copy(err.substr(first + 1, second - first - 1));
  if (path.empty()) return std::nullopt;
  return path;
}

std::vector<std::string> argv(std::initializer_list<std::string_view> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto i : items) out.emplace_back(i);
  return out;
}

void checkout_when_remote_head_dangles(const std::filesystem::path& dir) {
  if (run_git_limited(dir, argv({"rev-parse", "--verify", "--quiet", "HEAD"}), {5s, {}}).exit_code == 0) return;
  auto refs = run_git_limited(dir, argv({"for-each-ref", "--format=%(refname:strip=3)", "refs/remotes/origin"}),
                              {5s, {}});
  if (refs.exit_code != 0) return;
  std::vector<std::string> branches;
  std::size_t pos = 0;
  while (pos <= refs.out.size()) {
    const auto nl = refs.out.find('\n', pos);
    const std::string line =
        trim_copy(std::string_view(refs.out).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (!line.empty() && line != "HEAD") branches.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (branches.empty()) return;
  std::string branch = branches.front();
  for (const char* preferred : {"main", "master"}) {
    if (std::find(branches.begin(), branches.end(), preferred) != branches.end()) {
      branch = preferred;
      break;
    }
  }
  const std::string upstream = "origin/" + branch;
  auto r = run_git_limited(dir, {"checkout", "-q", "-B", branch, "--track", upstream}, {120s, {}});
  if (r.exit_code != 0) {
    paperloom_core::log::warn(kTarget, "clone: could not check out " + upstream, {{"stderr", trim_copy(r.err)}});
  }
}

std::optional<std::string> add_safe_directory(const std::string& path) {
  const std::filesystem::path p(path);
  std::error_code ec;
  if (path.empty() || !p.is_absolute() || !std::filesystem::is_directory(p, ec)) {
    return "not an existing absolute folder: " + path;
  }
  // Trust widens what git runs for every program of the user: it is given
  // only to a library's repository, or a folder picked in a folder dialog.
  if (auto g = paperloom_core::files::guard_local_repository(p); !g) {
    return "git_safe_directory_add: " + path +
           " is neither in an open library nor a folder picked with Choose folder; only those can be trusted";
  }
  // Run outside the refused repository: the global configuration is all it touches.
  const std::filesystem::path cwd = "/";
  auto existing = spawn_git(cwd, argv({"config", "--global", "--get-all", "safe.directory"}), {5s, {}});
  std::size_t pos = 0;
  while (pos < existing.out.size()) {
    const auto nl = existing.out.find('\n', pos);
    if (existing.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos) == path) return std::nullopt;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // git writes the global configuration through a lock file beside it, in the
  // home folder: this one fixed command of the program's own runs unconfined.
  auto r = spawn_git(cwd, {"config", "--global", "--add", "safe.directory", path}, {5s, {}}, {}, false);
  if (r.exit_code != 0) return "could not register the folder as safe: " + trim_copy(r.err);
  return std::nullopt;
}

}  // namespace paperloom_lib::commands::git
