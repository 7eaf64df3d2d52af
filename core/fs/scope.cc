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
  // The same places as normal texts, for the judgements of a name that is
  // one already (a resolution, where a descriptor leads).
  std::string home_real_text;  // empty without a home
  std::optional<std::string> program_data_text, program_cache_text;
  std::vector<std::string> own_text, floor_text, tools_text;
  std::string home_real_lower;                 // in ASCII lower case
  std::optional<std::string> program_data_lower, program_cache_lower;
  bool ascii = true;  // the home and the program's data folder are ASCII text
  // What the floor refuses, for telling whether a name the kernel met no link
  // on may be judged by its text (`judged_as_text`): the floor's own entries,
  // the tools' folders and the program's own folders (its data folder, where
  // libraries are, by its entries).
  FoldedPlaces folded_floor;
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
  if (f.home_real) f.home_real_text = normal_text(*f.home_real);
  if (f.program_data) f.program_data_text = normal_text(*f.program_data);
  if (f.program_cache) f.program_cache_text = normal_text(*f.program_cache);
  f.home_real_lower = ascii_lower(f.home_real_text);
  if (f.program_data_text) f.program_data_lower = ascii_lower(*f.program_data_text);
  if (f.program_cache_text) f.program_cache_lower = ascii_lower(*f.program_cache_text);
  f.ascii = ascii_text(f.home_real_text) && (!f.program_data_text || ascii_text(*f.program_data_text)) &&
            (!f.program_cache_text || ascii_text(*f.program_cache_text));
  for (const auto& [from, to] : {std::pair{&f.own, &f.own_text}, std::pair{&f.floor, &f.floor_text}, std::pair{&f.tools, &f.tools_text}}) {
    for (const auto& place : *from) to->push_back(normal_text(place));
  }
  for (const auto* list : {&f.floor_text, &f.tools_text}) {
    for (const auto& place : *list) f.folded_floor.add(place);
  }
  for (const auto& place : f.own_text) {
    if (place != f.program_data_text) f.folded_floor.add(place);
  }
  return f;
}

// The program's own folders of the current home and environment, resolved
// once and again when the home, an XDG variable or something on the way to
// one of the folders changes (core/fs/places.h).
std::shared_ptr<const OwnFolders> own_folders() {
  // Looked up once for each judgement, and found again only when the
  // environment or something on the way to one of the folders changed.
  struct Memo {
    std::uint64_t moment = 0;
    std::uint64_t env = 0;
    std::optional<std::uint64_t> epoch;
    std::shared_ptr<const OwnFolders> value;
  };
  thread_local Memo memo;
  const std::uint64_t now = places_moment();
  if (now != 0 && memo.moment == now && memo.value) return memo.value;
  const auto env = places_env();
  const auto epoch = places_epoch();
  if (memo.value && epoch && memo.epoch == epoch && memo.env == env) {
    memo.moment = now;
    return memo.value;
  }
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
  bool stands = false;
  auto value = kept->get(key, [&](PlaceResolver& r) { return resolve_own_folders(home_dir(), r); }, &stands);
  // A set not kept (its ways not watched) is resolved afresh by the next
  // judgement, as by this one.
  memo = Memo{now, env, stands ? epoch : std::nullopt, value};
  return value;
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
// The homes, and the same as normal texts.
struct AccountHomes {
  std::vector<stdfs::path> homes;
  std::vector<std::string> texts;
  std::vector<std::string> lower;  // the same in ASCII lower case
  bool ascii = true;               // every one of them ASCII text
  explicit AccountHomes(std::vector<stdfs::path> h) : homes(std::move(h)) {
    for (const auto& home : homes) {
      texts.push_back(normal_text(home));
      lower.push_back(ascii_lower(texts.back()));
      if (!ascii_text(texts.back())) ascii = false;
    }
  }
};
std::shared_ptr<const AccountHomes>& homes_override() {
  static auto* o = new std::shared_ptr<const AccountHomes>;
  return *o;
}
std::shared_ptr<const AccountHomes> account_homes() {
  std::lock_guard lock(homes_mu());
  if (homes_override()) return homes_override();
  static auto* read = new std::shared_ptr<const AccountHomes>;
  if (!*read) {
    std::vector<stdfs::path> found;
    const uid_t me = ::geteuid();
    ::setpwent();
    while (const struct passwd* pw = ::getpwent()) {
      if (pw->pw_uid == me || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') continue;
      const stdfs::path home = stdfs::path(pw->pw_dir).lexically_normal();
      if (!home.has_relative_path()) continue;
      found.push_back(home);
    }
    ::endpwent();
    for (auto& h : found) h = scope_judged(h);
    *read = std::make_shared<const AccountHomes>(std::move(found));
  }
  return *read;
}

// The other account's home that holds `p` or that `p` holds (`holds` tells
// which), never one at or above this home.
std::optional<stdfs::path> other_home_of(const stdfs::path& p, const OwnFolders& own, bool* holds = nullptr) {
  const auto homes = account_homes();
  for (const auto& h : homes->homes) {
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
  std::uint64_t loaded_for = 0;      // the environment `loaded` was found in (`places_env`), 0 for none
  // `files` and `folders` as normal texts, for judging a resolution's text,
  // and the same in ASCII lower case (`ascii`: all of them ASCII text).
  std::vector<std::string> file_texts, folder_texts;
  std::vector<std::string> file_lower, folder_lower;
  bool ascii = true;
  void add_text(bool folder, const stdfs::path& p) {
    auto text = normal_text(p);
    ascii = ascii && ascii_text(text);
    (folder ? folder_lower : file_lower).push_back(ascii_lower(text));
    (folder ? folder_texts : file_texts).push_back(std::move(text));
  }
  void clear_texts() {
    file_texts.clear();
    folder_texts.clear();
    file_lower.clear();
    folder_lower.clear();
    ascii = true;
  }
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
  n.add_text(folder, p);
  if (folder) n.picked.push_back(p);
}

// Reads the grants file of the current home into the noted places once, and
// again when the home or data folder changed since (a test's own home).
void load_kept_locked(Noted& n) {
  const std::uint64_t env = places_env();
  if (n.loaded_for == env) return;
  n.loaded_for = env;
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

// The same for a resolution's normal text.
bool inside_noted_text(std::string_view p) {
  auto& n = noted();
  std::lock_guard lock(n.mu);
  load_kept_locked(n);
  for (const auto& f : n.file_texts) {
    if (p == f) return true;
  }
  for (const auto& d : n.folder_texts) {
    if (within_resolved(p, d)) return true;
  }
  return false;
}

Status scope_refusal(std::string_view text) { return std::unexpected(Error::msg(std::string(text))); }

}  // namespace

namespace {

bool git_name(std::string_view name) {
  return name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' && (name[3] | 0x20) == 't';
}

// `names_git_entry` of a text, name by name.
bool names_git_text(std::string_view p) {
  for (std::size_t at = 0; at <= p.size();) {
    std::size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    if (git_name(p.substr(at, end - at))) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

bool names_git_entry(const stdfs::path& p) {
  for (const auto& part : p) {
    if (git_name(part.native())) return true;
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
  n.add_text(true, p);
}

void forget_noted_places() {
  auto& n = noted();
  std::lock_guard lock(n.mu);
  n.files.clear();
  n.folders.clear();
  n.clear_texts();
  n.picked.clear();
  n.kept.clear();
  n.sources.clear();
  n.kept_sources.clear();
  n.loaded = granted_places_file();
  n.loaded_for = places_env();
}

void reload_granted_places() {
  auto& n = noted();
  std::lock_guard lock(n.mu);
  n.files.clear();
  n.folders.clear();
  n.clear_texts();
  n.picked.clear();
  n.kept.clear();
  n.sources.clear();
  n.kept_sources.clear();
  n.loaded.reset();
  n.loaded_for = 0;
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
bool library_root_allowed(std::string_view root, const std::shared_ptr<const OwnFolders>& own) {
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
      if (v.own == own && v.places == places && v.root == root) return v.allowed;
    }
  }
  const stdfs::path folder{std::string(root)};
  const bool allowed = judge_library_root(folder, folder, *own, true).has_value();
  std::lock_guard lock(*mu);
  // Verdicts against places resolved since go; a few libraries are kept.
  std::erase_if(*verdicts, [&](const Verdict& v) { return v.own != own || v.places != places; });
  if (verdicts->size() >= 16) verdicts->erase(verdicts->begin());
  verdicts->push_back(Verdict{std::string(root), own, places, allowed});
  return allowed;
}

// Whether a chosen root's data folder ".paperloom" is a plain folder: looked
// at once and kept while nothing on the way to it changes (an entry made,
// removed or replaced by a link there is such a change, core/fs/places.h).
bool plain_data_folder(const std::string& root) {
  static auto* kept = new WatchedPlaces<bool>;
  return *kept->get(root, [&](PlaceResolver& r) {
    const std::string data = root + "/.paperloom";
    // Watched first, then looked at.
    r.watch(stdfs::path(data));
    return scope_plain_folder(data);
  });
}

// `library_root` of a resolution's normal text; `file` when it is known to be
// a file (which holds no data folder), or not to be a plain folder.
std::optional<std::string> library_root_text(std::string_view p, const std::shared_ptr<const OwnFolders>& own,
                                             bool file = false) {
  // The home folder and the folders above it are never a library, and a data
  // folder there makes no library below it either: the walk ends there.
  const std::string& home = own->home_real_text;
  // Walked as text, each chosen folder's data folder looked at once.
  std::string_view at = p;
  const auto up = [&at] {
    const auto slash = at.rfind('/');
    if (slash == std::string_view::npos) at = {};
    else at = at.substr(0, std::max<std::size_t>(slash, 1));
  };
  if (file) up();
  std::optional<std::string> found;
  {
    // Only a folder the researcher chose is a library: a data folder planted
    // anywhere else makes none, and what lies under it belongs to the library
    // around it, if any. So only the chosen folders on the way are looked at.
    const ChosenNow chosen;
    while (!at.empty() && at != "/") {
      if (!home.empty() && within_resolved(home, at)) return std::nullopt;
      if (chosen.contains(at)) {
        std::string root(at);
        if (plain_data_folder(root)) {
          found = std::move(root);
          break;
        }
      }
      up();
    }
  }
  if (!found || !library_root_allowed(*found, own)) return std::nullopt;
  return found;
}

// `library_root` of a path whose links are resolved already; `file` when it
// is known to be a file (which holds no data folder).
std::optional<stdfs::path> library_root_of(const stdfs::path& p, bool file = false) {
  auto root = library_root_text(normal_text(p), own_folders(), file);
  if (!root) return std::nullopt;
  return stdfs::path(std::move(*root));
}

// The names of `p` below `base` (which holds it, both normal texts): the
// rest of the text after the separator, "" for `base` itself.
std::string_view text_below(std::string_view p, std::string_view base) {
  if (p.size() <= base.size()) return {};
  return p.substr(base == "/" ? 1 : base.size() + 1);
}

// Inside the program's data folder, in an entry that is not its own: where
// libraries are made (the default library among them). Normal texts.
bool in_library_area_text(std::string_view p, const OwnFolders& own) {
  if (!own.program_data_text || !within_resolved(p, *own.program_data_text)) return false;
  const std::string_view below = text_below(p, *own.program_data_text);
  const std::string_view first = below.substr(0, below.find('/'));
  if (first.empty() || first.front() == '.') return false;
  for (std::string_view entry : kProgramDataEntries) {
    if (first == entry) return false;
  }
  return true;
}

// Whether a name the kernel met no link on may be judged by its normal text
// for writing: besides the places of `judged_as_text`, no entry of the floor,
// tools' folder, other account's home or folder of the program's own may be
// the same name in other letters (core/fs/places.h, `FoldedPlaces`).
bool floor_judged_as_text(std::string_view p, const OwnFolders& own) {
  if (!own.ascii || !ascii_text(p)) return false;
  const std::string lower = ascii_lower(p);
  if (!judged_as_text(p, own.home, true, lower) || own.folded_floor.may_hold_lower(lower)) return false;
  // A TeX tree of the home, by the start of its name.
  if (!own.home_real_text.empty() && within_resolved(lower, own.home_real_lower) &&
      text_below(lower, own.home_real_lower).starts_with(".texlive")) {
    return false;
  }
  {
    const auto homes = account_homes();
    if (!homes->ascii) return false;
    for (std::size_t i = 0; i < homes->texts.size(); ++i) {
      // Most homes differ from the name in their first letter already.
      if (homes->lower[i].size() > 1 && lower.size() > 1 && homes->lower[i][1] != lower[1]) continue;
      if (!own.home_real_text.empty() && within_resolved(own.home_real_text, homes->texts[i])) continue;
      if (within_resolved(lower, homes->lower[i])) return false;
    }
  }
  if (own.program_data_text && within_resolved(lower, *own.program_data_lower)) {
    // Inside a library there by its exact name only, two names down at
    // least, and never in one of the folder's own entries in other letters.
    if (!within_resolved(p, *own.program_data_text)) return false;
    const std::string_view below = text_below(lower, *own.program_data_lower);
    const auto slash = below.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view first = below.substr(0, slash);
    if (first.empty() || first.front() == '.') return false;
    for (std::string_view entry : kProgramDataEntries) {
      if (first == entry) return false;
    }
  }
  return true;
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
bool in_program_readable_text(std::string_view p, const OwnFolders& own) {
  if (own.program_cache_text && within_resolved(p, *own.program_cache_text)) return true;
  // Where the program makes libraries (the default one among them), before
  // their data folder is there.
  return in_library_area_text(p, own);
}

Status read_refusal(const stdfs::path& path) {
  return scope_refusal("not allowed to read " + path.string() +
                       ": only files inside a library, the program's own folders, or a place picked in a file dialog "
                       "or dropped on the window are used");
}

// The judgement of a resolution's normal text (where a descriptor really
// leads), and of its file (`st`, when there is one), once: nothing here
// resolves it again.
// `clear` when `judged_as_text` found the name in no other letters of the
// guarded places (which holds it in none of them as it is written either).
Status judge_read(const stdfs::path& shown, std::string_view real, const struct stat* st,
                  const std::shared_ptr<const OwnFolders>& own, bool clear = false) {
  if (!clear) {
    if (auto g = guard_resolved_text(real, own->home, false); !g) return g;
  }
  if (st) {
    if (auto g = guard_inode(*st, own->home); !g) return g;
  }
  if (names_git_text(real)) return read_refusal(shown);
  // Any of the places allows it: the folder walk of the library last.
  if (inside_noted_text(real) || in_program_readable_text(real, *own) ||
      library_root_text(real, own, st && S_ISREG(st->st_mode))) {
    return {};
  }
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

// The same, refusing any link on the way (RESOLVE_NO_SYMLINKS): -1 with the
// kernel's error when it cannot. Most names a page gives have none; for them
// where the name leads is its own normal text.
long open_without_links(const stdfs::path& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
}

// Whether opening with no link on the way failed as any way of opening the
// name fails (nothing there, not searchable, a file on the way): the kernel
// refuses a link where it meets the first, so up to there the walks agree.
// A link on the way (ELOOP), or a kernel without openat2, tells nothing.
bool fails_any_way(int err) { return err == ENOENT || err == ENOTDIR || err == EACCES || err == ENAMETOOLONG; }

// Where an open descriptor really leads, as the kernel tells it.
Result<std::string> descriptor_text(int fd, const stdfs::path& shown) {
  // One read of the link (a path is at most PATH_MAX long).
  char buf[PATH_MAX + 1];
  const ssize_t n = read_descriptor_link(fd, buf, sizeof buf);
  // Unlinked meanwhile, or no process files to ask: nothing to judge it by.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return std::unexpected(read_refusal(shown).error());
  std::string real(buf, static_cast<std::size_t>(n));
  if (real.ends_with(" (deleted)")) return std::unexpected(read_refusal(shown).error());
  return real;
}

enum class Want { File, Folder, Either };

struct Resolved {
  GuardedFile fd;  // O_PATH
  std::string real;
  struct stat st {};
};

// Whether a name (absolute, normal, ASCII) could lie, in other letters, in
// one of the places a page's call may read: only there can a file system that
// takes names regardless of case call it by a name that is allowed.
bool may_fold_into_allowed(std::string_view text, const OwnFolders& own) {
  const std::string lower = ascii_lower(text);
  if (!own.ascii) return true;
  for (const auto* place : {&own.program_cache_lower, &own.program_data_lower}) {
    if (*place && within_resolved(lower, **place)) return true;
  }
  {
    auto& n = noted();
    std::lock_guard lock(n.mu);
    load_kept_locked(n);
    if (!n.ascii) return true;
    for (const auto& f : n.file_lower) {
      if (lower == f) return true;
    }
    for (const auto& d : n.folder_lower) {
      if (within_resolved(lower, d)) return true;
    }
  }
  const ChosenNow chosen;
  return chosen.may_hold_folded(lower);
}

// The judgement of what `fd` holds (`path` opened, `st` its status), once: by
// the name's own normal text when the kernel met no link on its way
// (`no_links`) and that text may stand for where it leads (`judged_as_text`);
// else by where the kernel says the descriptor leads. A refusal by the text
// stands unless the text, in other letters, could lie in an allowed place:
// then the kernel's own name for it decides, as for any name.
Status judge_opened(const stdfs::path& path, int fd, const struct stat& st, bool no_links,
                    const std::shared_ptr<const OwnFolders>& own, std::string* real_out) {
  if (no_links) {
    // Most names are written as the normal text already.
    std::string normal;
    const std::string_view text = normal_absolute(path.native()) ? std::string_view(path.native())
                                                                 : std::string_view(normal = normal_text(path.native()));
    if (judged_as_text(text, own->home, false)) {
      auto g = judge_read(path, text, &st, own, true);
      if (g || !may_fold_into_allowed(text, *own)) {
        if (g && real_out) *real_out = std::string(text);
        return g;
      }
    }
  }
  PL_ASSIGN_OR_RETURN(std::string real, descriptor_text(fd, path));
  if (auto g = judge_read(path, real, &st, own); !g) return g;
  if (real_out) *real_out = std::move(real);
  return {};
}

// The name judged by where it leads.
Status judge_name(const stdfs::path& path) {
  if (auto bad = name_refusal(path.native())) return scope_refusal(*bad);
  PlacesMoment moment;
  const auto own = own_folders();
  // What exists is asked of the kernel once: where it leads and what it is.
  bool no_links = true;
  long fd = open_without_links(path);
  if (fd < 0 && !fails_any_way(errno)) {
    no_links = false;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  }
  if (fd >= 0) {
    GuardedFile opened(static_cast<int>(fd));
    struct stat st {};
    if (::fstat(opened.fd(), &st) == 0) {
      if (no_links) {
        std::string normal;
        const std::string_view text = normal_absolute(path.native())
                                          ? std::string_view(path.native())
                                          : std::string_view(normal = normal_text(path.native()));
        if (judged_as_text(text, own->home, false)) {
          auto g = judge_read(path, text, &st, own, true);
          if (g || !may_fold_into_allowed(text, *own)) return g;
        }
      }
      // Unlinked meanwhile, or no process files to ask: judged by its name below.
      if (auto real = descriptor_text(opened.fd(), path)) return judge_read(path, *real, &st, own);
    }
  }
  // Missing (or a link of the kernel's own on the way): judged by where the name leads.
  const stdfs::path real = scope_judged(path);
  struct stat st {};
  return judge_read(path, normal_text(real), ::stat(real.c_str(), &st) == 0 ? &st : nullptr, own);
}

// The path opened once and judged once, by where its descriptor leads and
// what it is.
Result<Resolved> resolve_front(const stdfs::path& path, Want want, bool keep_real = true) {
  if (auto bad = name_refusal(path.native())) return std::unexpected(Error::msg(*bad));
  PlacesMoment moment;
  const auto own = own_folders();
  Resolved r;
  bool no_links = true;
  if (const long fd = open_without_links(path); fd >= 0) {
    r.fd = GuardedFile(static_cast<int>(fd));
  } else if (fails_any_way(errno)) {
    return std::unexpected(io_error(errno));
  } else {
    no_links = false;
    PL_ASSIGN_OR_RETURN(r.fd, open_path_only(path));
  }
  if (::fstat(r.fd.fd(), &r.st) != 0) return std::unexpected(io_error(errno));
  if (auto g = judge_opened(path, r.fd.fd(), r.st, no_links, own, keep_real ? &r.real : nullptr); !g) {
    return std::unexpected(g.error());
  }
  const bool file = S_ISREG(r.st.st_mode);
  const bool folder = S_ISDIR(r.st.st_mode);
  // A pipe would be waited on and a device started: neither is read for a page.
  if (!file && !folder) return std::unexpected(Error::msg("refused: " + path.string() + " is not a regular file or folder"));
  if (want == Want::File && folder) return std::unexpected(io_error(EISDIR));
  if (want == Want::Folder && file) return std::unexpected(io_error(ENOTDIR));
  return r;
}

// The allowed place that holds a resolution's normal text `p` (`allowed_place`);
// `folder` when the entry itself is known to be a plain folder.
std::optional<std::string> place_of_text(std::string_view p, bool folder, bool reading,
                                         const std::shared_ptr<const OwnFolders>& own) {
  if (!p.empty() && p.front() == '/') {
    // The library the guards found it in: a data folder planted below a
    // library makes no place of its own (it is no library), and none is one
    // where no library may be.
    if (auto root = library_root_text(p, own, !folder)) return root;
  }
  {
    auto& n = noted();
    std::lock_guard lock(n.mu);
    load_kept_locked(n);
    for (const auto& f : n.file_texts) {
      if (p == f) {
        const auto slash = f.rfind('/');
        return slash == 0 || slash == std::string::npos ? std::string("/") : f.substr(0, slash);
      }
    }
    for (const auto& d : n.folder_texts) {
      if (within_resolved(p, d)) return d;
    }
  }
  if (!reading) return std::nullopt;
  if (own->program_cache_text && within_resolved(p, *own->program_cache_text)) return *own->program_cache_text;
  if (in_library_area_text(p, *own)) {
    const std::string_view below = text_below(p, *own->program_data_text);
    return *own->program_data_text + "/" + std::string(below.substr(0, below.find('/')));
  }
  return std::nullopt;
}

// `open_front_file`, and the size the file had when it was judged.
Result<GuardedFile> open_judged_file(const stdfs::path& path, off_t* size) {
  PL_ASSIGN_OR_RETURN(Resolved r, resolve_front(path, Want::File, false));
  // Opened again through the descriptor itself: the same file (the link of a
  // descriptor leads to nothing else), whatever the name now leads to, so
  // what its status told when judged still holds.
  GuardedFile file(reopen_descriptor(r.fd.fd(), O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (file.fd() < 0) return std::unexpected(io_error(errno));
  if (size) *size = r.st.st_size;
  return file;
}

// The rest of an open file, `size` (its size as last seen) a hint only: a file
// that grows or shrinks meanwhile is read to its end all the same.
Result<std::string> read_rest(int fd, std::uintmax_t max_bytes, off_t size) {
  std::string data;
  if (size > 0 && static_cast<std::uintmax_t>(size) <= max_bytes) data.reserve(static_cast<std::size_t>(size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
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

}  // namespace

Status guard_front_read(const stdfs::path& path) { return judge_name(path); }

std::optional<stdfs::path> allowed_place(const stdfs::path& resolved, bool reading) {
  PlacesMoment moment;
  auto place = place_of_text(normal_text(resolved), scope_plain_folder(resolved), reading, own_folders());
  if (!place) return std::nullopt;
  return stdfs::path(std::move(*place));
}

std::optional<std::string> place_by_text(std::string_view real, const struct stat* st, bool writing) {
  PlacesMoment moment;
  const auto own = own_folders();
  const bool folder = st && S_ISDIR(st->st_mode);
  if (!writing) {
    // `guard_front_read` of the name, it being where it leads.
    if (!judged_as_text(real, own->home, false) || !judge_read(stdfs::path(), real, st, own, true)) return std::nullopt;
    return place_of_text(real, folder, true, own);
  }
  // `guard_front_write` of the name, it being where it leads. In no other
  // letters is it a place of the floor (so not as written either): what is
  // left of the floor is its ".git" names and its file by what it is.
  if (!floor_judged_as_text(real, *own) || names_git_text(real)) return std::nullopt;
  if (st && !guard_inode(*st, own->home)) return std::nullopt;
  if (auto root = library_root_text(real, own, !folder)) return root;
  // A picked place of another account's is theirs to write.
  if (!inside_noted_text(real) || owned_by_another(stdfs::path(std::string(real)))) return std::nullopt;
  return place_of_text(real, folder, false, own);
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

Result<GuardedFile> open_front_file(const stdfs::path& path) { return open_judged_file(path, nullptr); }

Result<stdfs::path> opened_path(const GuardedFile& file) {
  PL_ASSIGN_OR_RETURN(std::string real, descriptor_text(file.fd(), stdfs::path("the file")));
  return stdfs::path(std::move(real));
}

Result<std::string> read_opened(const GuardedFile& file, std::uintmax_t max_bytes) {
  struct stat st {};
  return read_rest(file.fd(), max_bytes, ::fstat(file.fd(), &st) == 0 ? st.st_size : 0);
}

Result<std::string> read_front_file(const stdfs::path& path, std::uintmax_t max_bytes) {
  off_t size = 0;
  PL_ASSIGN_OR_RETURN(GuardedFile file, open_judged_file(path, &size));
  return read_rest(file.fd(), max_bytes, size);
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
  return stdfs::path(std::move(r.real));
}

Result<stdfs::path> resolve_front_entry(const stdfs::path& path) {
  PL_ASSIGN_OR_RETURN(Resolved r, resolve_front(path, Want::Either));
  return stdfs::path(std::move(r.real));
}

}  // namespace paperloom_core::files

namespace paperloom_core::files {

void set_account_homes_for_tests(std::optional<std::vector<std::filesystem::path>> homes) {
  std::lock_guard lock(homes_mu());
  if (homes) {
    for (auto& h : *homes) h = scope_judged(h);
    homes_override() = std::make_shared<const AccountHomes>(std::move(*homes));
  } else {
    homes_override().reset();
  }
}

}  // namespace paperloom_core::files
