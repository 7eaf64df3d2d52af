/*
 * Runs git as a child process whose configuration, environment and file access are settled before
 * it starts. run_with is the main path: it registers the working folder, splits off leading "-c"
 * pairs, lets find_repository refuse the repository, adds the backend's and the program's own
 * pairs, and passes the built command with its reach to the child runner. The version probe and
 * the reading of configuration files call spawn_and_wait directly, because run_with itself depends
 * on them. Threads share the backend hooks, the set of folders with runs in flight and a cache of
 * checked configuration files, each behind its own mutex. The text functions at the end work on
 * output already captured.
 */
#include "app/git_cli/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "app/git_cli/sources.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/text/unicode.h"

namespace paperloom_lib::git_cli {
namespace {

using std::chrono::milliseconds;

// Leaving `confine` out gives an engaged, empty Confinement, not the absence of one; a caller has
// to pass nullopt on purpose to run without. A null `cwd` leaves the spec's default folder.
Result spawn_and_wait(const std::vector<std::string>& argv, const std::vector<EnvVar>& env,
                      const std::filesystem::path* cwd, const std::optional<std::string>& input, Limits limits,
                      std::optional<child::Confinement> confine = child::Confinement{}) {
  child::Spec spec;
  spec.confine = std::move(confine);
  spec.argv = argv;
  if (cwd != nullptr) spec.cwd = *cwd;
  spec.env = env;
  spec.input = input;
  spec.limits = limits;
  spec.label = "git";
  return child::run(spec);
}

// Both functions are replaced together under the exclusive lock. Readers copy one under the shared
// lock and call the copy after letting go, so a slow hook holds up nobody and a hook may itself
// come back to these functions.
struct Hooks {
  std::shared_mutex mu;
  ConfigForFn config_for;
  OutputFilterFn hide_relay;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

// Spelled out in place of std::isspace, which depends on the locale and is undefined for negative
// char values.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_end_ascii(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Takes the first two numbers: "git version 2.31.1\n" gives {2, 31}. "git version 2" gives
// nothing, since the second number has no digits.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  text = trim_end_ascii(text);
  constexpr std::string_view kPrefix = "git version ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  std::uint32_t parts[2];
  for (auto& part : parts) {
    std::size_t len = 0;
    while (len < text.size() && text[len] >= '0' && text[len] <= '9') ++len;
    if (len == 0) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + len, part);
    // Reached with digits only, so what fails here is a number too large for 32 bits.
    if (ec != std::errc() || ptr != text.data() + len) return std::nullopt;
    text.remove_prefix(len);
    if (!text.empty()) text.remove_prefix(1);  // the separator
  }
  return std::pair{parts[0], parts[1]};
}

bool config_env_supported() {
  // The first caller probes while others wait, and the answer, a failed probe included, holds
  // until the process ends. The probe must not go through run_with, which calls this function and
  // would re-enter the static's initialisation.
  static const bool supported = [] {
    auto r = spawn_and_wait({"git", "--version"}, {}, nullptr, std::nullopt, Limits{std::chrono::seconds(10), {}});
    if (!r) return false;
    const auto v = parse_version(paperloom_core::text::unicode::sanitize(r->out));
    // So 2.30 is refused, while 2.31 and 3.0 are accepted.
    return v && (v->first > 2 || (v->first == 2 && v->second >= 31));
  }();
  return supported;
}

// Stops at the first argument that is not "-c" or whose operand has no "=", and leaves that and
// all after it in `rest`. The first "=" divides: {"-c", "a.b=c=d", "status"} gives key "a.b",
// value "c=d" and rest {"status"}.
SplitArgs split_leading_config(std::vector<std::string> args) {
  SplitArgs out;
  std::size_t i = 0;
  while (i + 1 < args.size() && args[i] == "-c") {
    const auto eq = args[i + 1].find('=');
    if (eq == std::string::npos) break;
    out.pairs.push_back({args[i + 1].substr(0, eq), args[i + 1].substr(eq + 1)});
    i += 2;
  }
  out.rest.assign(std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(i)),
                  std::make_move_iterator(args.end()));
  return out;
}

// `first` is the number of pairs already in the inherited environment, which stay in force because
// the count includes them. With first 2 and two pairs it sets the indices 2 and 3 and a count of
// 4.
void set_config_env(std::vector<EnvVar>& env, const std::vector<ConfigPair>& pairs, std::size_t first) {
  if (pairs.empty()) return;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(first + i), pairs[i].key);
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(first + i), pairs[i].value);
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(first + pairs.size()));
}

// Blanks around the number are allowed, so " 2 " gives 2. "2x", "-1" and a number too large for
// size_t all give 0, and numbering then starts at 0.
std::size_t inherited_config_count() {
  const char* raw = std::getenv("GIT_CONFIG_COUNT");
  if (raw == nullptr) return 0;
  std::string_view v(raw);
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  v = trim_end_ascii(v);
  std::size_t n = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return 0;
  return n;
}

Invocation build_invocation(const std::vector<ConfigPair>& pairs, const std::vector<std::string>& rest,
                            const std::vector<EnvVar>& caller_env, bool env_config, std::size_t inherited) {
  Invocation inv;
  inv.argv.emplace_back("git");
  if (env_config) {
    set_config_env(inv.env, pairs, inherited);
  } else {
    // Without support for the variables, the pairs go on the command line, ahead of the
    // subcommand, where git accepts "-c".
    for (const auto& p : pairs) {
      inv.argv.emplace_back("-c");
      inv.argv.push_back(p.key + "=" + p.value);
    }
  }
  inv.env.insert(inv.env.end(), caller_env.begin(), caller_env.end());
  inv.argv.insert(inv.argv.end(), rest.begin(), rest.end());
  // Added last, so it wins over a value in the caller's variables.
  inv.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  return inv;
}

namespace {
// The working folders of the git runs in flight, so that a lock file left in a
// repository is only ever cleared when no git of this process may hold it.
std::mutex active_mu;
// A multiset, because two runs may share a folder and the end of one must not hide the other. It
// is never destroyed, so a run that ends during process exit still finds it.
std::multiset<std::string>& active_dirs() {
  static auto* s = new std::multiset<std::string>;
  return *s;
}
// Links are resolved so that two spellings of one folder give one key; when that fails, the path
// as given is used. The trailing slash goes because runs_inside expects the separator right after
// the shorter key.
std::string dir_key(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  std::string s = (ec ? p : c).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
struct ActiveRun {
  explicit ActiveRun(std::string k) : key(std::move(k)) {
    std::lock_guard g(active_mu);
    active_dirs().insert(key);
  }
  ~ActiveRun() {
    std::lock_guard g(active_mu);
    // Erasing by iterator takes out one entry; erasing by key would drop those of parallel runs in
    // the same folder too.
    if (auto it = active_dirs().find(key); it != active_dirs().end()) active_dirs().erase(it);
  }
  std::string key;
};
}  // namespace

bool runs_inside(const std::filesystem::path& dir) {
  const std::string key = dir_key(dir);
  std::lock_guard g(active_mu);
  for (const auto& d : active_dirs()) {
    // The character after the common prefix must be a slash. With a run in /w/repo, both
    // /w/repo/docs and /w match, but /w/repo2 does not.
    if (d == key || (d.size() > key.size() && d.compare(0, key.size(), key) == 0 && d[key.size()] == '/') ||
        (key.size() > d.size() && key.compare(0, d.size(), d) == 0 && key[d.size()] == '/'))
      return true;
  }
  return false;
}

// Git hands the editor setting to a shell, where ":" does nothing and succeeds, so a command that
// would open an editor goes on with the text already prepared.
std::vector<ConfigPair> own_config() {
  // A hook, a file-system monitor, an editor or a pager is a program: the git
  // the program runs itself (its commits, merges, pulls and pushes, in the
  // background or for the page) runs none, whatever a configuration file says;
  // nor a remote helper of the "ext::" kind, nor a bare repository git would
  // find by itself in a folder a page wrote.
  return {{"core.hooksPath", "/dev/null"}, {"core.fsmonitor", "false"},     {"core.editor", ":"},
          {"sequence.editor", ":"},        {"core.pager", "cat"},           {"protocol.ext.allow", "never"},
          {"safe.bareRepository", "explicit"}};
}

namespace {

namespace fs = std::filesystem;

// Does not follow links, so a ".git" that is a link shows up as a link and not as the folder
// behind it.
bool lstat_ok(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A key of a repository's own configuration that names a program git would
// start (or a file or address that decides one); lower-cased, as git lists it.
bool names_a_program(const std::string& key) {
  // Whole keys, including those without a middle part such as "credential.helper", which the
  // section rules below never reach. Keys that own_config overrides, such as core.editor, are not
  // listed.
  static constexpr std::string_view kExact[] = {
      "core.sshcommand", "core.gitproxy", "core.askpass", "core.alternaterefscommand", "diff.external",
      "credential.helper", "gpg.program", "gpg.ssh.defaultkeycommand", "include.path", "interactive.difffilter",
      "uploadpack.packobjectshook", "core.worktree"};
  for (auto k : kExact) {
    if (key == k) return true;
  }
  // The middle part of a key may contain dots itself, so the section ends at the first dot and the
  // name starts after the last: "filter.a.b.clean" is section "filter", name "clean".
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string::npos || first == last) return false;
  const std::string_view section = std::string_view(key).substr(0, first);
  const std::string_view name = std::string_view(key).substr(last + 1);
  if (section == "diff") return name == "command" || name == "textconv";
  if (section == "filter") return name == "clean" || name == "smudge" || name == "process";
  if (section == "merge") return name == "driver";
  if (section == "credential") return name == "helper";
  if (section == "gpg") return name == "program";
  if (section == "remote") return name == "uploadpack" || name == "receivepack";
  if (section == "url") return name == "insteadof" || name == "pushinsteadof";
  if (section == "includeif") return name == "path";
  return false;
}

// The first such key of one configuration file, cached by the file's identity.
std::optional<std::string> program_key_of(const fs::path& file) {
  // A missing file gives no key, which is the usual case for config.worktree.
  struct stat st{};
  if (!lstat_ok(file, st)) return std::nullopt;
  // An edit or a replacement changes the inode, the size or the modification time, and the cached
  // answer no longer matches. Taken before the file is read, so a change during the read leaves
  // the older stamp in the cache and the next call reads again.
  const std::string stamp = std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::pair<std::string, std::optional<std::string>>>;
  {
    // Held just for the lookup, not while git reads the file. Two threads may therefore read the
    // same file at once, and the later one overwrites the entry.
    std::lock_guard g(mu);
    if (auto it = cache->find(file.string()); it != cache->end() && it->second.first == stamp) return it->second.second;
  }
  std::optional<std::string> found;
  if (!S_ISREG(st.st_mode)) {
    found = "(not a plain file)";
  } else {
    // Read by git itself, outside any repository, with the file named: nothing runs.
    const std::filesystem::path root = "/";
    // A name can hold a newline in its middle part, so the names are separated by NUL. With --file
    // git does not follow includes, but include.path is listed like any key and is itself refused.
    // The child may read this one file beyond the runner's defaults.
    auto r = spawn_and_wait({"git", "config", "--file", file.string(), "--null", "--name-only", "--list"}, {}, &root,
                            std::nullopt, Limits{std::chrono::seconds(10), {}}, child::Confinement{{file}, {}});
    if (!r && r.error().is_not_found()) {
      // Without git nothing can run here either: the run itself then fails as
      // git missing, which is what the researcher needs to hear. Not kept, so
      // the file is read once git is installed.
      return std::nullopt;
    }
    // A file that git cannot parse or list in time counts as a finding, so find_repository refuses
    // the repository instead of letting it through unchecked.
    if (!r || r->code != 0) {
      found = "(unreadable)";
    } else {
      std::size_t pos = 0;
      while (pos < r->out.size() && !found) {
        const auto end = r->out.find('\0', pos);
        // Without a closing NUL, `end` is npos and the substring runs to the end of the output.
        const std::string key = lower_ascii(std::string_view(r->out).substr(pos, end - pos));
        if (names_a_program(key)) found = key;
        if (end == std::string::npos) break;
        pos = end + 1;
      }
    }
  }
  std::lock_guard g(mu);
  (*cache)[file.string()] = {stamp, found};
  return found;
}

}  // namespace

// From /w/repo/docs, with a .git in /w/repo, `top` becomes /w/repo. The path is made canonical
// first, so the walk climbs the real parents and not those of a link.
Repository find_repository(const std::filesystem::path& cwd) {
  Repository repo;
  std::error_code ec;
  const fs::path start = fs::canonical(cwd, ec);
  if (ec) return repo;  // git reports the missing folder itself
  for (fs::path d = start;; d = d.parent_path()) {
    const fs::path dot_git = d / ".git";
    struct stat st{};
    // The nearest .git decides, whatever it is: a refused one ends the search and no repository
    // further up is tried.
    if (lstat_ok(dot_git, st)) {
      repo.top = d;
      if (!S_ISDIR(st.st_mode)) {
        repo.refusal = "git is not run in " + d.string() +
                       ": its .git is a file or a link that points at another folder, not the repository folder "
                       "itself. Open a library whose .git is a plain folder.";
      } else if (struct stat c{}; lstat_ok(dot_git / "commondir", c)) {
        repo.refusal = "git is not run in " + d.string() +
                       ": its .git folder takes its settings from another folder (.git/commondir).";
      } else {
        // Both files are checked whether or not the repository has switched on its per-worktree
        // configuration.
        for (const char* name : {"config", "config.worktree"}) {
          if (auto key = program_key_of(dot_git / name)) {
            repo.refusal = "git is not run in " + d.string() + ": the repository's own settings (.git/" + name +
                           ") name a program to run (" + *key + "). Remove that setting to use git here.";
            break;
          }
        }
      }
      return repo;
    }
    // The root is its own parent, which ends the walk with neither `top` nor `refusal` set.
    if (d == d.parent_path()) return repo;
  }
}

namespace {

// Uses stat and not lstat, so a .gitconfig that is a link to an existing file is kept.
void add_existing(std::vector<fs::path>& to, const fs::path& p) {
  struct stat st{};
  if (!p.empty() && ::stat(p.c_str(), &st) == 0) to.push_back(p);
}

// A relative value is passed over, since its meaning would depend on the folder of the run.
void add_env_place(std::vector<fs::path>& to, const char* name) {
  if (const char* v = std::getenv(name); v != nullptr && *v == '/') add_existing(to, v);
}

bool talks_to_remotes(const std::string& sub) {
  static constexpr std::string_view kRemote[] = {"fetch", "pull", "push", "clone", "ls-remote", "submodule"};
  for (auto r : kRemote) {
    if (sub == r) return true;
  }
  return false;
}

}  // namespace

// `rest` must come without its leading "-c" pairs, because its first element is taken as the
// subcommand. What may be reached grows in steps: the repository, git's configuration, the run's
// own files and, for commands that deal with remotes, local repositories.
child::Confinement git_reach(const fs::path& cwd, const std::optional<fs::path>& top,
                             const std::vector<std::string>& rest, const std::vector<EnvVar>& env) {
  child::Confinement c;
  std::error_code ec;
  const fs::path here = fs::weakly_canonical(fs::absolute(cwd, ec), ec);
  c.write.push_back(top ? *top : here);
  // git's own configuration, as the user keeps it.
  if (const auto home = paperloom_core::files::home_dir()) add_existing(c.read, *home / ".gitconfig");
  // A relative value counts as unset. An absolute one replaces ~/.config even when it holds no git
  // folder.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
    add_existing(c.read, fs::path(x) / "git");
  } else if (const auto home = paperloom_core::files::home_dir()) {
    add_existing(c.read, *home / ".config" / "git");
  }
  for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "SSL_CERT_FILE",
                           "SSL_CERT_DIR"}) {
    add_env_place(c.read, name);
  }
  // These come from the list given to this run, which getenv does not see.
  for (const auto& [name, value] : env) {
    if (name == kRunFilesVariable || name == "GIT_SSL_CAINFO" || name == "GIT_CONFIG_GLOBAL") add_existing(c.read, value);
  }
  if (rest.empty() || !talks_to_remotes(rest.front())) return c;
  // The repositories of this computer the run may take history from (or, for
  // a push, write to): each one judged again here, whatever was checked before.
  const bool pushes = rest.front() == "push";
  // Addresses that are not local add nothing. A local one may stand for several places, and those
  // that do not exist or that the guard turns down are left out.
  auto take = [&](std::string_view address) {
    const auto local = local_candidates(address, here);
    if (!local.local) return;
    for (const auto& place : local.places) {
      struct stat st{};
      if (::lstat(place.c_str(), &st) != 0) continue;
      if (!paperloom_core::files::guard_local_repository(place)) continue;
      (pushes ? c.write : c.read).push_back(place);
    }
  };
  // Each later argument is tried, branch names included, and local_candidates tells which are
  // addresses. "--reference=/w/other" is tried as "/w/other", while "--depth" without "=" is
  // skipped.
  for (std::size_t i = 1; i < rest.size(); ++i) {
    std::string_view t = rest[i];
    if (t.starts_with('-')) {
      const auto eq = t.find('=');
      if (eq == std::string_view::npos) continue;
      t = t.substr(eq + 1);
    }
    if (!t.empty()) take(t);
  }
  // "fetch origin" names a remote but not its address, so the addresses of the configured remotes
  // are tried too.
  if (top) {
    for (const auto& remote : remote_addresses(cwd)) take(remote.address);
  }
  return c;
}

Result run_with(const std::filesystem::path& cwd, std::vector<std::string> args, const std::vector<EnvVar>& env,
                const std::optional<std::string>& input, Limits limits, bool confined) {
  // Registered before the checks and kept until the function returns, so runs_inside sees the
  // folder for the whole life of the child. It has to be a named variable: a temporary would
  // unregister at once.
  const ActiveRun active(dir_key(cwd));
  auto split = split_leading_config(std::move(args));
  const Repository repo = find_repository(cwd);
  // Returned as a finished run and not as an Error, with the "fatal: " prefix and exit code 128
  // that git uses for its own fatal errors, so callers handle it like any failed git command.
  if (repo.refusal) return RawOutput{"", "fatal: " + *repo.refusal + "\n", 128};
  auto backend = backend_config_for(split.rest);
  split.pairs.insert(split.pairs.end(), backend.begin(), backend.end());
  auto own = own_config();
  // For a setting with a single value git keeps the last one, so this order matters: a caller's
  // "-c core.hooksPath=x" loses to the program's own pair.
  split.pairs.insert(split.pairs.end(), own.begin(), own.end());
  const bool env_config = config_env_supported();
  std::vector<EnvVar> all_env = env;
  // git's own search ends at the repository checked above: it takes no other
  // above it. (Its ownership check stays, which an explicit GIT_DIR would skip.)
  if (repo.top) all_env.emplace_back("GIT_CEILING_DIRECTORIES", repo.top->parent_path().string());
  const auto inv =
      build_invocation(split.pairs, split.rest, all_env, env_config, env_config ? inherited_config_count() : 0);
  // Stays nullopt for an unconfined run and is passed explicitly, which keeps the default of
  // spawn_and_wait from applying.
  std::optional<child::Confinement> reach;
  if (confined) reach = git_reach(cwd, repo.top, split.rest, all_env);
  return spawn_and_wait(inv.argv, inv.env, &cwd, input, limits, std::move(reach));
}

// Skips the repository check and the list of active folders, so runs_inside does not know of these
// runs. The default, empty Confinement applies.
Result run_program(const std::vector<std::string>& argv, Limits limits) {
  return spawn_and_wait(argv, {}, nullptr, std::nullopt, limits);
}

// "Receiving objects: 50%\rReceiving objects: 100%\nerror: x\n" becomes "error: x". Blank lines
// are dropped as well, and the result has no final newline.
std::string strip_progress(std::string_view text) {
  static constexpr std::string_view kProgress[] = {
      "Enumerating objects", "Counting objects",  "Compressing objects",   "Writing objects",
      "Receiving objects",   "Resolving deltas",  "Unpacking objects",     "Updating files",
      "Checking out files",  "Checking connectivity", "Finding sources", "Delta compression using up to"};
  std::string out;
  bool first = true;
  std::size_t pos = 0;
  for (;;) {
    const auto nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The last non-blank carriage-return piece is what the terminal would show.
    std::string_view candidate;
    bool found = false;
    std::size_t end = line.size();
    for (;;) {
      // Searches backwards for the piece that ends at `end`. The test for 0 keeps end - 1 from
      // wrapping around on an empty line or one that starts with a carriage return.
      const auto cr = end == 0 ? std::string_view::npos : line.rfind('\r', end - 1);
      const std::size_t begin = cr == std::string_view::npos ? 0 : cr + 1;
      const auto piece = trim_end_ascii(line.substr(begin, end - begin));
      if (!piece.empty()) {
        candidate = piece;
        found = true;
        break;
      }
      if (cr == std::string_view::npos) break;
      end = cr;
    }
    if (found) {
      // The prefix and the indentation are removed from this view alone; a line that is kept goes
      // out with its "remote: ".
      std::string_view test = candidate;
      if (test.starts_with("remote: ")) test.remove_prefix(8);
      while (!test.empty() && is_blank(test.front())) test.remove_prefix(1);
      bool progress = std::any_of(std::begin(kProgress), std::end(kProgress),
                                  [&](std::string_view p) { return test.starts_with(p); });
      // "Total " could begin an ordinary message, so the delta count must be there too, as in
      // "Total 3 (delta 0)".
      if (!progress && test.starts_with("Total ") && test.find("(delta ") != std::string_view::npos) progress = true;
      if (!progress) {
        if (!first) out.push_back('\n');
        out.append(candidate);
        first = false;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Calls already running finish with the copies they took; later calls use the new functions.
void set_backend_hooks(ConfigForFn config_for, OutputFilterFn hide_relay) {
  auto& h = hooks();
  std::unique_lock lock(h.mu);
  h.config_for = std::move(config_for);
  h.hide_relay = std::move(hide_relay);
}

// `args` is just a view, so the hook has to copy what it keeps beyond the call.
std::vector<ConfigPair> backend_config_for(std::span<const std::string> args) {
  auto& h = hooks();
  ConfigForFn f;
  {
    std::shared_lock lock(h.mu);
    f = h.config_for;
  }
  return f ? f(args) : std::vector<ConfigPair>{};
}

std::string hide_push_relay(std::string text) {
  auto& h = hooks();
  OutputFilterFn f;
  {
    std::shared_lock lock(h.mu);
    f = h.hide_relay;
  }
  // The local copy `f` decides, so a hook replaced after the lock was released cannot turn empty
  // between the test and the call.
  return f ? f(std::move(text)) : text;
}

}  // namespace paperloom_lib::git_cli
