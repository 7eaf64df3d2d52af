#include "core/fs/scope.h"

#include <fcntl.h>
#include <pwd.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/chosen_roots.h"
#include "core/fs/guard.h"
#include "core/fs/places.h"
#include "core/json/output.h"
#include "core/json/read.h"
#include "core/pipeline/atomic.h"

namespace paperloom_core::files {

namespace stdfs = std::filesystem;

namespace {

bool scope_within(const stdfs::path& path, const stdfs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == prefix.end()) break;  // a trailing separator
    if (p == path.end() || p->native() != q->native()) return false;
  }
  return true;
}

// Where the path leads, links resolved as far as it exists.
stdfs::path scope_judged(const stdfs::path& path) {
  if (auto r = resolve_for_guard(path)) return *r;
  std::error_code ec;
  const stdfs::path abs = stdfs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal();
}

std::optional<stdfs::path> scope_xdg(const char* var, const char* fallback, const std::optional<stdfs::path>& home) {
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return stdfs::path(v);
  if (!home) return std::nullopt;
  return *home / fallback;
}

struct OwnFolders {
  std::optional<stdfs::path> home;          // as the user names it, for messages
  std::optional<stdfs::path> home_real;     // links resolved
  std::vector<stdfs::path> own;             // never written through a page
  std::optional<stdfs::path> program_data;  // inside `own`, yet where libraries live
  std::optional<stdfs::path> program_cache; // the program's cache folder, which a page may read
  std::vector<stdfs::path> xdg;             // the configuration, state, cache and data homes
  std::vector<stdfs::path> floor;           // start-up, search-path and git entries
  std::vector<stdfs::path> tools;           // where the researcher's own tools look for programs and TeX files
  // The same tools' folders and the home's start-up entries by their names in
  // the real home (not where a link there leads): what a folder holds.
  std::vector<stdfs::path> named_in_home;
};

OwnFolders resolve_own_folders(const std::optional<stdfs::path>& home, PlaceResolver& r) {
  OwnFolders f;
  const auto resolved = [&](const stdfs::path& p) { return r.resolve(p); };
  f.home = home;
  if (home) f.home_real = resolved(*home);
  const auto config = scope_xdg("XDG_CONFIG_HOME", ".config", home);
  const auto data = scope_xdg("XDG_DATA_HOME", ".local/share", home);
  const auto cache = scope_xdg("XDG_CACHE_HOME", ".cache", home);
  const auto state = scope_xdg("XDG_STATE_HOME", ".local/state", home);
  for (const auto& base : {config, data, cache}) {
    if (!base) continue;
    for (const char* name : {"paperloom", "com.paperloom"}) f.own.push_back(resolved(*base / name));
  }
  for (const auto& base : {config, state, cache, data}) {
    if (base) f.xdg.push_back(resolved(*base));
  }
  if (data) f.program_data = resolved(*data / "com.paperloom");
  if (cache) f.program_cache = resolved(*cache / "com.paperloom");
  if (home) {
    // What runs at the next log-in or the next command typed, or decides what
    // git runs: written by the user's own tools only.
    static constexpr std::array<std::string_view, 11> kHome = {
        ".bash_aliases", ".bashrc.d", ".profile.d", ".gitconfig", ".local/bin", "bin", ".config/systemd",
        ".local/share/systemd", ".local/share/applications", ".config/git", ".local/share/dbus-1"};
    for (std::string_view rel : kHome) f.floor.push_back(resolved(*home / stdfs::path(rel)));
    if (f.home_real) {
      for (std::string_view rel : kHome) f.named_in_home.push_back(*f.home_real / stdfs::path(rel));
    }
  }
  if (home) {
    // Searched by the researcher's own tools: a file put there runs as a
    // command typed later, or is read by TeX in place of its own.
    static constexpr std::array<std::string_view, 9> kTools = {
        "go/bin", ".cargo/bin", ".deno/bin", ".bun/bin", ".npm-global/bin", "texmf", ".texmf", ".texmf-var", ".texmf-config"};
    for (std::string_view rel : kTools) f.tools.push_back(resolved(*home / stdfs::path(rel)));
    if (f.home_real) {
      for (std::string_view rel : kTools) f.named_in_home.push_back(*f.home_real / stdfs::path(rel));
    }
  }
  if (config) {
    for (const char* rel : {"git", "systemd", "autostart", "environment.d"}) f.floor.push_back(resolved(*config / rel));
  }
  if (data) {
    for (const char* rel : {"applications", "systemd", "dbus-1"}) f.floor.push_back(resolved(*data / rel));
  }
  return f;
}

// The program's own folders of the current home and environment, resolved
// once and again when the home, an XDG variable or something on the way to
// one of the folders changes (core/fs/places.h).
std::shared_ptr<const OwnFolders> own_folders() {
  static auto* kept = new WatchedPlaces<OwnFolders>;
  // The home as `home_dir` finds it: $HOME, else the password database, which
  // does not change while the program runs.
  std::string key;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    key = h;
  } else if (const auto home = home_dir()) {
    key = home->native();
  }
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    key.push_back('\0');
    if (const char* v = std::getenv(var)) key += v;
  }
  return kept->get(key, [&](PlaceResolver& r) { return resolve_own_folders(home_dir(), r); });
}

// The entries below `base` that lead to `p` (which lies within it).
std::vector<std::string> scope_below(const stdfs::path& p, const stdfs::path& base) {
  std::vector<std::string> out;
  auto it = p.begin();
  for (auto q = base.begin(); q != base.end() && it != p.end(); ++q, ++it) {
    if (q->empty()) break;
  }
  for (; it != p.end(); ++it) {
    if (!it->empty()) out.push_back(it->native());
  }
  return out;
}

// Inside the program's data folder, in an entry that is not its own: where
// libraries are made (the default library among them).
bool in_library_area(const stdfs::path& p, const OwnFolders& own) {
  if (!own.program_data || !scope_within(p, *own.program_data)) return false;
  const auto below = scope_below(p, *own.program_data);
  if (below.empty() || below.front().starts_with('.')) return false;
  for (std::string_view entry : kProgramDataEntries) {
    if (below.front() == entry) return false;
  }
  return true;
}

bool scope_under_one(const stdfs::path& p, const std::vector<stdfs::path>& list) {
  for (const auto& root : list) {
    if (scope_within(p, root)) return true;
  }
  return false;
}

// A folder the researcher's own tools search (above), or TeX Live's own
// trees of the user (~/.texlive2024 and the like), by their name in the home.
bool in_tool_folder(const stdfs::path& p, const OwnFolders& own) {
  if (scope_under_one(p, own.tools)) return true;
  if (!own.home_real || !scope_within(p, *own.home_real)) return false;
  const auto below = scope_below(p, *own.home_real);
  return !below.empty() && below.front().starts_with(".texlive");
}

// The home folders of the account database's other accounts, links
// resolved, read once (the database does not change under a running program):
// the whole system's folders ("/") and the homes of this process's own
// account excepted.
std::mutex& homes_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<std::vector<stdfs::path>>& homes_override() {
  static auto* o = new std::optional<std::vector<stdfs::path>>;
  return *o;
}
std::vector<stdfs::path> account_homes() {
  std::lock_guard lock(homes_mu());
  if (homes_override()) return *homes_override();
  static std::optional<std::vector<stdfs::path>> read;
  if (!read) {
    read.emplace();
    const uid_t me = ::geteuid();
    ::setpwent();
    while (const struct passwd* pw = ::getpwent()) {
      if (pw->pw_uid == me || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') continue;
      const stdfs::path home = stdfs::path(pw->pw_dir).lexically_normal();
      if (!home.has_relative_path()) continue;
      read->push_back(home);
    }
    ::endpwent();
    for (auto& h : *read) h = scope_judged(h);
  }
  return *read;
}

// The other account's home that holds `p` or that `p` holds (`holds` tells
// which), never one at or above this home.
std::optional<stdfs::path> other_home_of(const stdfs::path& p, const OwnFolders& own, bool* holds = nullptr) {
  for (const auto& h : account_homes()) {
    if (own.home_real && scope_within(*own.home_real, h)) continue;
    if (scope_within(p, h)) {
      if (holds) *holds = false;
      return h;
    }
    if (holds && scope_within(h, p)) {
      *holds = true;
      return h;
    }
  }
  return std::nullopt;
}

// The folder an entry is (or would be) made in belongs to another account:
// the nearest folder that exists at or above `p`'s folder, unless it is a shared
// folder like /tmp (world-writable with the sticky bit), where each keeps
// their own. An existing folder counts as itself.
bool owned_by_another(const stdfs::path& p) {
  struct stat st {};
  stdfs::path at = p;
  if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    for (at = p.parent_path();; at = at.parent_path()) {
      if (::lstat(at.c_str(), &st) == 0) break;
      if (!at.has_relative_path()) return false;
    }
  }
  if (st.st_uid == ::geteuid()) return false;
  return !(at != p && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0);
}

struct Noted {
  std::mutex mu;
  std::vector<stdfs::path> files;    // exactly these
  std::vector<stdfs::path> folders;  // and everything inside
  std::vector<stdfs::path> picked;   // the folders among them the user picked
  std::vector<std::string> kept;     // the grants file's places, oldest first
  std::vector<stdfs::path> sources;  // repositories picked as a source of git history
  std::vector<std::string> kept_sources;  // the grants file's repositories, oldest first
  std::optional<stdfs::path> loaded; // the grants file read into the above
  std::optional<std::string> loaded_for;  // the environment `loaded` was found in (`grants_key`)
};
Noted& noted() {
  static auto* n = new Noted;
  return *n;
}

// The grants file holds the places in the order granted; past this many the
// oldest give way.
constexpr std::size_t kMaxKept = 512;

struct KeptPlaces {
  int version = 1;
  std::vector<std::string> places;
  std::vector<std::string> sources;
};

}  // namespace
}  // namespace paperloom_core::files

template <>
struct paperloom_core::json::Record<paperloom_core::files::KeptPlaces> {
  using T = paperloom_core::files::KeptPlaces;
  static constexpr std::string_view name = "KeptPlaces";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(opt_field("version", &T::version), opt_field("places", &T::places),
                                                 opt_field("sources", &T::sources));
};

namespace paperloom_core::files {
namespace {

void add_noted_locked(Noted& n, const stdfs::path& p) {
  std::error_code ec;
  const bool folder = stdfs::is_directory(p, ec);
  auto& list = folder ? n.folders : n.files;
  for (const auto& have : list) {
    if (have == p) return;
  }
  list.push_back(p);
  if (folder) n.picked.push_back(p);
}

// What the grants file's place depends on, cheap to take at every judgement.
std::string grants_key() {
  std::string key;
  if (const char* h = std::getenv("HOME")) key = h;
  key.push_back('\0');
  if (const char* d = std::getenv("XDG_DATA_HOME")) key += d;
  return key;
}

// Reads the grants file of the current home into the noted places once, and
// again when the home or data folder changed since (a test's own home).
void load_kept_locked(Noted& n) {
  std::string key = grants_key();
  if (n.loaded_for == key) return;
  n.loaded_for = std::move(key);
  const auto file = granted_places_file();
  if (n.loaded == file) return;
  n.loaded = file;
  n.kept.clear();
  n.kept_sources.clear();
  if (!file) return;
  struct stat st {};
  if (::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return;
  std::string text;
  {
    auto bytes = read_guarded(*file, 1 << 20);
    if (!bytes) return;
    text = std::move(*bytes);
  }
  auto kept = json::read_text<KeptPlaces>(text);
  if (!kept) return;  // a damaged file grants nothing; the next grant rewrites it whole
  for (auto& place : kept->places) {
    if (place.empty() || place.front() != '/' || place.find('\0') != std::string::npos) continue;
    add_noted_locked(n, scope_judged(place));
    n.kept.push_back(std::move(place));
  }
  for (auto& place : kept->sources) {
    if (place.empty() || place.front() != '/' || place.find('\0') != std::string::npos) continue;
    n.sources.push_back(scope_judged(place));
    n.kept_sources.push_back(std::move(place));
  }
}

// Writes the grants file whole from what is kept; a grant that could not be
// kept still holds for this run, and the next grant tries to write it all again.
void write_kept_locked(const Noted& n) {
  const auto file = granted_places_file();
  if (!file) return;
  json::Json out = json::Json::object();
  out["version"] = 1;
  out["places"] = n.kept;
  if (!n.kept_sources.empty()) out["sources"] = n.kept_sources;
  std::error_code ec;
  stdfs::create_directories(file->parent_path(), ec);
  (void)pipeline::atomic::write_atomic_sync(*file, json::dump_pretty(out) + "\n");
}

bool scope_plain_folder(const char* p) {
  struct stat st{};
  return ::lstat(p, &st) == 0 && S_ISDIR(st.st_mode);
}
bool scope_plain_folder(const std::string& p) { return scope_plain_folder(p.c_str()); }
bool scope_plain_folder(const stdfs::path& p) { return scope_plain_folder(p.c_str()); }

bool inside_noted(const stdfs::path& p) {
  auto& n = noted();
  std::lock_guard lock(n.mu);
  load_kept_locked(n);
  for (const auto& f : n.files) {
    if (p == f) return true;
  }
  return scope_under_one(p, n.folders);
}

Status scope_refusal(std::string_view text) { return std::unexpected(Error::msg(std::string(text))); }

}  // namespace

bool names_git_entry(const stdfs::path& p) {
  for (const auto& part : p) {
    const std::string& name = part.native();
    if (name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
        (name[3] | 0x20) == 't') {
      return true;
    }
  }
  return false;
}

void note_picked(const stdfs::path& path) {
  if (path.empty() || path.native().find('\0') != std::string::npos) return;
  const stdfs::path p = scope_judged(path);
  auto& n = noted();
  std::lock_guard lock(n.mu);
  load_kept_locked(n);
  add_noted_locked(n, p);
}

void note_program_folder(const stdfs::path& path) {
  if (path.empty()) return;
  const stdfs::path p = scope_judged(path);
  auto& n = noted();
  std::lock_guard lock(n.mu);
  load_kept_locked(n);
  for (const auto& f : n.folders) {
    if (f == p) return;
  }
  n.folders.push_back(p);
}

void forget_noted_places() {
  auto& n = noted();
  std::lock_guard lock(n.mu);
  n.files.clear();
  n.folders.clear();
  n.picked.clear();
  n.kept.clear();
  n.sources.clear();
  n.kept_sources.clear();
  n.loaded = granted_places_file();
  n.loaded_for = grants_key();
}

void reload_granted_places() {
  auto& n = noted();
  std::lock_guard lock(n.mu);
  n.files.clear();
  n.folders.clear();
  n.picked.clear();
  n.kept.clear();
  n.sources.clear();
  n.kept_sources.clear();
  n.loaded.reset();
  n.loaded_for.reset();
  load_kept_locked(n);
}

std::optional<stdfs::path> granted_places_file() {
  const auto data = scope_xdg("XDG_DATA_HOME", ".local/share", home_dir());
  if (!data) return std::nullopt;
  return *data / "paperloom" / "granted-places.json";
}

void grant_place(const stdfs::path& path) {
  if (path.empty() || !path.is_absolute() || path.native().find('\0') != std::string::npos) return;
  const stdfs::path p = scope_judged(path);
  auto& n = noted();
  std::lock_guard lock(n.mu);
  load_kept_locked(n);
  add_noted_locked(n, p);
  // Kept as where it leads: a link changed later does not move the grant.
  std::erase(n.kept, p.native());
  n.kept.push_back(p.native());
  if (n.kept.size() > kMaxKept) n.kept.erase(n.kept.begin(), n.kept.end() - kMaxKept);
  write_kept_locked(n);
}

namespace {

Status root_refusal(const stdfs::path& folder, const OwnFolders& own, const std::string& why) {
  std::string text = folder.native() + " " + std::string(kRootRefusalMark) + ": " + why + ". Choose a folder of your own";
  if (own.home) text += ", such as " + (*own.home / "Papers").native();
  if (own.program_data) text += ", or a new folder in " + own.program_data->native();
  return scope_refusal(text + ".");
}

}  // namespace

namespace {

// The name judgement of `guard_path` for `path` resolved to `p`, and its file
// (when there is one) by what it is.
Status scope_guard_judged(const stdfs::path& path, const stdfs::path& p, const std::optional<stdfs::path>& home) {
  if (auto g = guard_resolved_name(p, home); !g) return g;
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) return guard_inode(st, home);
  return {};
}

// The floor's own entries for `path` resolved to `p` (`guard_floor` without `guard_write`).
Status floor_entries(const stdfs::path& path, const stdfs::path& p, const OwnFolders& own) {
  // Both spellings: the path as named (a ".git" that is a link leads elsewhere)
  // and where it leads (a link to a ".git" from outside it).
  std::error_code ec;
  const bool as_resolved = path.native() == p.native();  // no link or ".." in the name: one spelling
  if ((!as_resolved && names_git_entry(stdfs::absolute(path, ec).lexically_normal())) || names_git_entry(p) ||
      scope_under_one(p, own.floor)) {
    return scope_refusal(kFloorText);
  }
  if (in_tool_folder(p, own)) return scope_refusal(kToolFolderText);
  if (other_home_of(p, own)) return scope_refusal(kOtherHomeText);
  // In the program's data folder, what lies inside a library's folder there;
  // an entry of that folder itself only when it is a library.
  const bool in_library = in_library_area(p, own) && (scope_below(p, *own.program_data).size() > 1 || scope_plain_folder(p / ".paperloom"));
  if (scope_under_one(p, own.own) && !in_library) return scope_refusal(kFloorText);
  return {};
}

// `guard_floor` of `path` resolved to `p`.
Status floor_judged(const stdfs::path& path, const stdfs::path& p) {
  const auto kept = own_folders();
  if (auto g = scope_guard_judged(path, p, kept->home); !g) return g;
  if (auto g = guard_resolved_write_name(p, kept->home); !g) return g;
  return floor_entries(path, p, *kept);
}

// `guard_library_root` of `folder` resolved to `p`; `data_plain` when its
// data folder was just seen to be a plain folder.
Status judge_library_root(const stdfs::path& folder, const stdfs::path& p, const OwnFolders& own, bool data_plain) {
  if (!p.has_relative_path()) return root_refusal(folder, own, "it is the top folder of the whole computer");
  if (own.home_real && scope_within(*own.home_real, p)) {
    return root_refusal(folder, own, p == *own.home_real ? "it is your home folder" : "it holds your home folder");
  }
  if (names_git_entry(p)) return root_refusal(folder, own, "it lies in the program's or git's own records");
  for (const auto& part : p) {
    if (part == ".paperloom") return root_refusal(folder, own, "it lies in the program's or git's own records");
  }
  {
    bool holds = false;
    if (other_home_of(p, own, &holds)) {
      return root_refusal(folder, own, holds ? "it holds another account's home folder" : "it lies in another account's home folder");
    }
  }
  if (in_tool_folder(p, own)) {
    return root_refusal(folder, own, "your own tools look for programs or TeX files there");
  }
  if (!in_library_area(p, own)) {
    if (own.program_data && scope_within(p, *own.program_data)) {
      return root_refusal(folder, own, "Orvanta keeps its own files there");
    }
    if (own.home_real && scope_within(p, *own.home_real)) {
      const auto below = scope_below(p, *own.home_real);
      if (!below.empty() && below.front().starts_with('.')) {
        return root_refusal(folder, own, "your programs keep their settings and start-up files in " + (*own.home / below.front()).native());
      }
    }
    for (const auto& base : own.xdg) {
      if (scope_within(p, base) || scope_within(base, p)) {
        return root_refusal(folder, own, "your programs keep their settings, caches and data there");
      }
    }
  }
  for (const auto& t : own.named_in_home) {
    if (t != p && scope_within(t, p)) {
      return root_refusal(folder, own, "it holds " + t.native() + ", where your own tools look for programs or start-up files");
    }
  }
  // Whatever the place, a library's data folder is where the page writes: the
  // credential, start-up and git entries stay out of its reach. A plain folder
  // in a resolved folder is where it is named; anything else is resolved.
  const stdfs::path data = p / ".paperloom";
  data_plain = data_plain || scope_plain_folder(data);
  // A folder of another account (or, for one not made yet, the folder it
  // would be made in, unless that is a shared folder like /tmp where each
  // keeps their own) is theirs, not the researcher's to make a library of. A
  // library that is one already stays one (git asks for its owner's approval).
  if (!data_plain && owned_by_another(p)) {
    struct stat st {};
    return root_refusal(folder, own, ::lstat(p.c_str(), &st) == 0 ? "it belongs to another account"
                                                                  : "the folder it would be made in belongs to another account");
  }
  const stdfs::path data_real = data_plain ? data : scope_judged(data);
  // A folder is judged by its name alone (it cannot have other names).
  if (auto g = data_plain ? guard_resolved_name(data_real, own.home) : scope_guard_judged(data, data_real, own.home); !g) {
    return root_refusal(folder, own, "it holds your keys and passwords or the system's own files");
  }
  if (auto g = guard_resolved_write_name(data_real, own.home); !g) {
    return root_refusal(folder, own, "it holds start-up, configuration or program files");
  }
  if (auto g = floor_entries(data, data_real, own); !g) {
    return root_refusal(folder, own, "it holds start-up, configuration or program files");
  }
  return {};
}

Status judge_library_root(const stdfs::path& folder, const stdfs::path& p, bool data_plain = false) {
  const auto kept = own_folders();
  return judge_library_root(folder, p, *kept, data_plain);
}

// Whether a folder whose links are resolved, and whose data folder was just
// seen to be a plain folder, may be a library (`guard_library_root`). That
// judgement rests on its name and the places it is compared with alone, so it
// is kept while those stay resolved as they are (the same kept sets,
// core/fs/places.h).
bool library_root_allowed(const stdfs::path& root) {
  const auto own = own_folders();
  const auto places = own->home ? home_places_now(*own->home) : nullptr;
  struct Verdict {
    std::string root;
    std::shared_ptr<const OwnFolders> own;
    std::shared_ptr<const void> places;
    bool allowed;
  };
  static auto* mu = new std::mutex;
  static auto* verdicts = new std::vector<Verdict>;
  {
    std::lock_guard lock(*mu);
    for (const auto& v : *verdicts) {
      if (v.own == own && v.places == places && v.root == root.native()) return v.allowed;
    }
  }
  const bool allowed = judge_library_root(root, root, *own, true).has_value();
  std::lock_guard lock(*mu);
  // Verdicts against places resolved since go; a few libraries are kept.
  std::erase_if(*verdicts, [&](const Verdict& v) { return v.own != own || v.places != places; });
  if (verdicts->size() >= 16) verdicts->erase(verdicts->begin());
  verdicts->push_back(Verdict{root.native(), own, places, allowed});
  return allowed;
}

// `library_root` of a path whose links are resolved already; `file` when it
// is known to be a file (which holds no data folder).
std::optional<stdfs::path> library_root_of(const stdfs::path& p, bool file = false) {
  const auto kept = own_folders();
  // The home folder and the folders above it are never a library, and a data
  // folder there makes no library below it either: the walk ends there.
  const std::string home = kept->home_real ? normal_text(*kept->home_real) : std::string();
  // Walked as text, each folder's data folder looked at once.
  std::string at = normal_text(p);
  const auto up = [&at] {
    const auto slash = at.rfind('/');
    if (slash == std::string::npos) at.clear();
    else at.resize(std::max<std::size_t>(slash, 1));
  };
  if (file) up();
  std::optional<std::string> found;
  {
    // Only a folder the researcher chose is a library: a data folder planted
    // anywhere else makes none, and what lies under it belongs to the library
    // around it, if any. So only the chosen folders on the way are looked at.
    const ChosenNow chosen;
    std::string data;
    while (!at.empty() && at != "/") {
      if (!home.empty() && within_resolved(home, at)) return std::nullopt;
      if (chosen.contains(at)) {
        data.assign(at).append("/.paperloom");
        if (scope_plain_folder(data)) {
          found = at;
          break;
        }
      }
      up();
    }
  }
  if (!found) return std::nullopt;
  const stdfs::path root(std::move(*found));
  if (!library_root_allowed(root)) return std::nullopt;
  return root;
}

// Past this many folders a path's data folders are looked for from the top
// down, through descriptors, rather than by name from the bottom up (each
// name a walk from the top of its own).
constexpr std::size_t kWalkDownDepth = 32;

// The nearest folder at or above `resolved` (absolute, normal text, no link
// on the way but maybe its last entry) holding a plain data folder
// ".paperloom"; the entry itself only when it is a plain folder.
std::optional<std::string> nearest_data_folder(const std::string& resolved) {
  if (static_cast<std::size_t>(std::count(resolved.begin(), resolved.end(), '/')) <= kWalkDownDepth) {
    std::string at = resolved, data;
    for (bool first = true; at.size() > 1; first = false) {
      // The last entry may be a link: only a real folder there is looked into.
      if (!first || scope_plain_folder(at)) {
        data.assign(at).append("/.paperloom");
        if (scope_plain_folder(data)) return at;
      }
      at.resize(std::max<std::size_t>(at.rfind('/'), 1));
    }
    return std::nullopt;
  }
  const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return std::nullopt;
  GuardedFile dir(top);
  std::optional<std::size_t> deepest;  // the end of the deepest such folder in the text
  for (std::size_t at = 1; at < resolved.size();) {
    const std::size_t end = std::min(resolved.find('/', at), resolved.size());
    const std::string name = resolved.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    // A missing folder, or a link, holds no data folder, nor anything below it.
    GuardedFile next(::openat(dir.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd() < 0) break;
    struct stat st {};
    if (::fstatat(next.fd(), ".paperloom", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) deepest = end;
    dir = std::move(next);
  }
  if (!deepest) return std::nullopt;
  return resolved.substr(0, *deepest);
}

}  // namespace

Status guard_library_root(const stdfs::path& folder) {
  if (auto bad = name_refusal(folder.native())) return scope_refusal(*bad);
  PlacesMoment moment;
  return judge_library_root(folder, scope_judged(folder));
}

std::optional<stdfs::path> library_root(const stdfs::path& path) {
  if (name_refusal(path.native())) return std::nullopt;
  PlacesMoment moment;
  return library_root_of(scope_judged(path));
}

Status guard_floor(const stdfs::path& path) {
  if (auto bad = name_refusal(path.native())) return scope_refusal(*bad);
  PlacesMoment moment;
  return floor_judged(path, scope_judged(path));
}

Status guard_front_write(const stdfs::path& path) {
  if (auto bad = name_refusal(path.native())) return scope_refusal(*bad);
  PlacesMoment moment;
  // Resolved once, for the floor and the place.
  const stdfs::path p = scope_judged(path);
  if (auto g = floor_judged(path, p); !g) return g;
  if (library_root_of(p)) return {};
  if (inside_noted(p)) {
    // A picked place of another account's is theirs to write.
    if (owned_by_another(p)) return scope_refusal(kOtherOwnerText);
    return {};
  }
  return scope_refusal("not allowed to write " + path.string() +
                 ": the program writes only inside a library, its own export folder, or a place picked in a file dialog");
}

Status guard_local_repository(const stdfs::path& path) {
  if (auto bad = name_refusal(path.native())) return scope_refusal(*bad);
  PlacesMoment moment;
  const stdfs::path p = scope_judged(path);
  if (auto g = scope_guard_judged(path, p, home_dir()); !g) return g;
  if (library_root_of(p)) return {};
  {
    auto& n = noted();
    std::lock_guard lock(n.mu);
    load_kept_locked(n);
    if (scope_under_one(p, n.picked) || scope_under_one(p, n.sources)) return {};
  }
  return scope_refusal("The folder " + path.string() + " on this computer is used as a repository only once it is picked with " +
                       std::string(kRepositoryButton) + " or is a library; otherwise give an https:// or ssh:// address.");
}

namespace {

// A folder git opens as a repository: a work tree with its ".git" (a folder,
// or a file naming one), or a repository's own folder (bare, or a ".git")
// holding HEAD, objects and refs.
bool repository_folder(const stdfs::path& p) {
  struct stat st {};
  if (::lstat((p / ".git").c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return true;
  return ::lstat((p / "HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode) && scope_plain_folder(p / "objects") &&
         scope_plain_folder(p / "refs");
}

}  // namespace

Status grant_repository_source(const stdfs::path& path) {
  if (path.native().find('\0') != std::string::npos) return scope_refusal(nul_refusal(path.native()));
  if (!path.is_absolute()) {
    return scope_refusal("Choose a folder on this computer: " + path.string() + " is not one.");
  }
  PlacesMoment moment;
  const stdfs::path p = scope_judged(path);
  if (auto g = scope_guard_judged(path, p, home_dir()); !g) return g;
  if (!scope_plain_folder(p) || !repository_folder(p)) {
    return scope_refusal("The folder " + path.string() +
                         " is not a git repository. Choose the repository itself: a bare repository, or the folder "
                         "that holds its .git folder.");
  }
  auto& n = noted();
  std::lock_guard lock(n.mu);
  load_kept_locked(n);
  if (std::find(n.sources.begin(), n.sources.end(), p) == n.sources.end()) n.sources.push_back(p);
  // Kept as where it leads, past a restart: the library's remote is fetched
  // and sent to by the background sync of later runs too.
  std::erase(n.kept_sources, p.native());
  n.kept_sources.push_back(p.native());
  if (n.kept_sources.size() > kMaxKept) n.kept_sources.erase(n.kept_sources.begin(), n.kept_sources.end() - kMaxKept);
  write_kept_locked(n);
  return {};
}

Status guard_front_source(const stdfs::path& path) {
  if (auto bad = name_refusal(path.native())) return scope_refusal(*bad);
  PlacesMoment moment;
  const stdfs::path p = scope_judged(path);
  if (auto g = scope_guard_judged(path, p, home_dir()); !g) return g;
  if (inside_noted(p) || library_root_of(p)) return {};
  return scope_refusal("not allowed to read " + path.string() +
                 ": only files inside a library, the program's own export folder, or picked in a file dialog are used");
}

namespace {

// The program's own folder a page's call may read from besides those noted
// (the export stage, the download folders): its cache, and the part of its
// data folder where libraries are made. The rest of its data folder holds the
// web view's cookies and storage, its settings folder the accounts: not read.
bool in_program_readable(const stdfs::path& p) {
  const auto own = own_folders();
  if (own->program_cache && scope_within(p, *own->program_cache)) return true;
  // Where the program makes libraries (the default one among them), before
  // their data folder is there.
  return in_library_area(p, *own);
}

Status read_refusal(const stdfs::path& path) {
  return scope_refusal("not allowed to read " + path.string() +
                       ": only files inside a library, the program's own folders, or a place picked in a file dialog "
                       "or dropped on the window are used");
}

// The judgement of a resolved path (where a descriptor really leads), and of
// its file (`st`, when there is one), once: nothing here resolves it again.
Status judge_read(const stdfs::path& shown, const stdfs::path& real, const struct stat* st) {
  const auto home = home_dir();
  if (auto g = guard_resolved_name(real, home); !g) return g;
  if (st) {
    if (auto g = guard_inode(*st, home); !g) return g;
  }
  if (names_git_entry(real)) return read_refusal(shown);
  // Any of the places allows it: the folder walk of the library last.
  if (inside_noted(real) || in_program_readable(real) || library_root_of(real, st && S_ISREG(st->st_mode))) return {};
  return read_refusal(shown);
}

Error io_error(int err, std::string text = {}) {
  return Error::io(text.empty() ? error::IoError::from_errno(err) : error::IoError::from_errno(err, std::move(text)));
}

// The name resolved once by the kernel into a descriptor that opens nothing
// (no pipe is waited on, no device is started); "/proc/<pid>/fd" and its kind
// of links, which lead past every folder, are refused on the way.
Result<GuardedFile> open_path_only(const stdfs::path& path) {
  if (auto bad = name_refusal(path.native())) return std::unexpected(Error::msg(*bad));
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) {
    // An older kernel: the plain walk, judged all the same by where it led.
    fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && stdfs::path(path).is_absolute()) return std::unexpected(read_refusal(path).error());
    return std::unexpected(io_error(err));
  }
  return GuardedFile(static_cast<int>(fd));
}

// Where an open descriptor really leads.
Result<stdfs::path> descriptor_path(int fd, const stdfs::path& shown) {
  // One read of the link (a path is at most PATH_MAX long).
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  // Unlinked meanwhile, or no process files to ask: nothing to judge it by.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return std::unexpected(read_refusal(shown).error());
  std::string real(buf, static_cast<std::size_t>(n));
  if (real.ends_with(" (deleted)")) return std::unexpected(read_refusal(shown).error());
  return stdfs::path(std::move(real));
}

enum class Want { File, Folder, Either };

struct Resolved {
  GuardedFile fd;  // O_PATH
  stdfs::path real;
  struct stat st {};
};

// The name judged by where it leads.
Status judge_name(const stdfs::path& path) {
  if (auto bad = name_refusal(path.native())) return scope_refusal(*bad);
  PlacesMoment moment;
  // What exists is asked of the kernel once: where it leads and what it is.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  if (const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how); fd >= 0) {
    GuardedFile opened(static_cast<int>(fd));
    struct stat st {};
    if (::fstat(opened.fd(), &st) == 0) {
      if (auto real = descriptor_path(opened.fd(), path)) return judge_read(path, *real, &st);
    }
  }
  // Missing (or a link of the kernel's own on the way): judged by where the name leads.
  const stdfs::path real = scope_judged(path);
  struct stat st {};
  return judge_read(path, real, ::stat(real.c_str(), &st) == 0 ? &st : nullptr);
}

// The path opened once and judged once, by where its descriptor leads and
// what it is.
Result<Resolved> resolve_front(const stdfs::path& path, Want want) {
  PlacesMoment moment;
  Resolved r;
  PL_ASSIGN_OR_RETURN(r.fd, open_path_only(path));
  if (::fstat(r.fd.fd(), &r.st) != 0) return std::unexpected(io_error(errno));
  PL_ASSIGN_OR_RETURN(r.real, descriptor_path(r.fd.fd(), path));
  if (auto g = judge_read(path, r.real, &r.st); !g) return std::unexpected(g.error());
  const bool file = S_ISREG(r.st.st_mode);
  const bool folder = S_ISDIR(r.st.st_mode);
  // A pipe would be waited on and a device started: neither is read for a page.
  if (!file && !folder) return std::unexpected(Error::msg("refused: " + path.string() + " is not a regular file or folder"));
  if (want == Want::File && folder) return std::unexpected(io_error(EISDIR));
  if (want == Want::Folder && file) return std::unexpected(io_error(ENOTDIR));
  return r;
}

}  // namespace

Status guard_front_read(const stdfs::path& path) { return judge_name(path); }

std::optional<stdfs::path> allowed_place(const stdfs::path& resolved, bool reading) {
  PlacesMoment moment;
  if (resolved.is_absolute()) {
    // A data folder planted where no library may be makes none.
    if (auto at = nearest_data_folder(normal_text(resolved)); at && library_root_allowed(stdfs::path(*at))) {
      return stdfs::path(*at);
    }
  }
  {
    auto& n = noted();
    std::lock_guard lock(n.mu);
    load_kept_locked(n);
    for (const auto& f : n.files) {
      if (resolved == f) return f.parent_path();
    }
    for (const auto& d : n.folders) {
      if (scope_within(resolved, d)) return d;
    }
  }
  if (!reading) return std::nullopt;
  const auto own = own_folders();
  if (own->program_cache && scope_within(resolved, *own->program_cache)) return *own->program_cache;
  if (in_library_area(resolved, *own)) return *own->program_data / scope_below(resolved, *own->program_data).front();
  return std::nullopt;
}

bool in_chosen_place(const stdfs::path& resolved) {
  PlacesMoment moment;
  if (in_library_area(resolved, *own_folders())) return true;
  {
    auto& n = noted();
    std::lock_guard lock(n.mu);
    load_kept_locked(n);
    for (const auto& d : n.picked) {
      if (resolved != d && scope_within(resolved, d)) return true;
    }
  }
  return library_root_of(resolved).has_value();
}

Result<GuardedFile> open_front_file(const stdfs::path& path) {
  PL_ASSIGN_OR_RETURN(Resolved r, resolve_front(path, Want::File));
  // Opened again through the descriptor itself: the same file, whatever the
  // name now leads to.
  GuardedFile file(::open(("/proc/self/fd/" + std::to_string(r.fd.fd())).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd() < 0) return std::unexpected(io_error(errno));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(io_error(errno));
  if (st.st_dev != r.st.st_dev || st.st_ino != r.st.st_ino || !S_ISREG(st.st_mode)) {
    return std::unexpected(read_refusal(path).error());
  }
  return file;
}

Result<stdfs::path> opened_path(const GuardedFile& file) { return descriptor_path(file.fd(), stdfs::path("the file")); }

Result<std::string> read_opened(const GuardedFile& file, std::uintmax_t max_bytes) {
  std::string data;
  struct stat st {};
  if (::fstat(file.fd(), &st) == 0 && st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) <= max_bytes) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(io_error(EFBIG));
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<std::string> read_front_file(const stdfs::path& path, std::uintmax_t max_bytes) {
  PL_ASSIGN_OR_RETURN(GuardedFile file, open_front_file(path));
  return read_opened(file, max_bytes);
}

Status copy_front_file(const stdfs::path& source, const stdfs::path& target) {
  if (auto g = guard_front_write(target); !g) return g;
  PL_ASSIGN_OR_RETURN(GuardedFile in, open_front_file(source));
  // Copied from the open descriptor: the file judged, whole at the target or not at all.
  auto copied = pipeline::atomic::copy_atomic_sync("/proc/self/fd/" + std::to_string(in.fd()), target);
  if (!copied) return std::unexpected(Error::io(copied.error()));
  return {};
}

Result<stdfs::path> resolve_front_folder(const stdfs::path& path) {
  PL_ASSIGN_OR_RETURN(Resolved r, resolve_front(path, Want::Folder));
  return r.real;
}

Result<stdfs::path> resolve_front_entry(const stdfs::path& path) {
  PL_ASSIGN_OR_RETURN(Resolved r, resolve_front(path, Want::Either));
  return r.real;
}

}  // namespace paperloom_core::files

namespace paperloom_core::files {

void set_account_homes_for_tests(std::optional<std::vector<std::filesystem::path>> homes) {
  std::lock_guard lock(homes_mu());
  if (homes) {
    for (auto& h : *homes) h = scope_judged(h);
  }
  homes_override() = std::move(homes);
}

}  // namespace paperloom_core::files
