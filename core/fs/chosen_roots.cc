#include "core/fs/chosen_roots.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/fs/guard.h"
#include "core/fs/places.h"
#include "core/json/output.h"
#include "core/json/read.h"
#include "core/pipeline/atomic.h"

namespace paperloom_core::files {

namespace stdfs = std::filesystem;

namespace {

// Past this many kept roots the oldest choices give way.
constexpr std::size_t kMaxChosen = 1000;
// A record or settings file larger than this is no file the program wrote.
constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

stdfs::path chosen_judged(const stdfs::path& path) {
  if (auto r = resolve_for_guard(path)) return *r;
  std::error_code ec;
  const stdfs::path abs = stdfs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal();
}

std::optional<stdfs::path> chosen_xdg(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return stdfs::path(v);
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

bool plain_folder(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a file was when it was read: a write by another process of the
// program (a second window's process, the developer's command line) is seen
// at the next check.
struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_s = 0;
  long mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const stdfs::path& file) {
  struct stat st {};
  Stamp s;
  if (::lstat(file.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_s = st.st_mtim.tv_sec;
  s.mtime_ns = st.st_mtim.tv_nsec;
  return s;
}

std::optional<std::string> read_small(const stdfs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
    return std::nullopt;
  }
  auto bytes = read_guarded(file, kMaxFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool usable_entry(const std::string& place) {
  return !place.empty() && place.front() == '/' && place.find('\0') == std::string::npos;
}

struct Chosen {
  std::mutex mu;
  std::set<std::string, std::less<>> run;       // this process only
  std::vector<std::string> kept;                // the record, oldest first
  std::set<std::string, std::less<>> kept_set;  // the same, for looking up
  std::vector<std::string> earlier;   // an earlier version's recent roots, while there is no record
  std::optional<stdfs::path> file;    // the record `kept` was read from
  Stamp stamp;
  bool loaded = false;
  // The environment `data` was found in (`places_env`), and the data folder
  // ($XDG_DATA_HOME, else in the home: $HOME, and without it the password
  // database's, which does not change while the program runs).
  std::uint64_t env = 0;
  std::optional<stdfs::path> data;
  // The state of the watched ways when the record was last looked at, while
  // its way and content are watched (core/fs/places.h): the same state means
  // nobody wrote, replaced or removed it since.
  std::optional<std::uint64_t> seen;
  // Every root above in ASCII lower case, made again when one changed, for
  // telling whether a name could be one of them in other letters.
  std::set<std::string, std::less<>> folded;
  bool folded_ascii = true;
  bool folded_stale = true;
};
Chosen& chosen() {
  static auto* c = new Chosen;
  return *c;
}

// The settings file's recent and last roots, as an earlier version kept them:
// the roots its researcher opened, in the only list it had.
std::vector<std::string> earlier_roots() {
  std::vector<std::string> out;
  const auto config = chosen_xdg("XDG_CONFIG_HOME", ".config");
  if (!config) return out;
  const auto text = read_small(*config / "paperloom" / "settings.json");
  if (!text) return out;
  auto doc = json::parse_value(*text);
  if (!doc || !doc->is_object()) return out;
  auto take = [&](const json::Json& v) {
    if (!v.is_string()) return;
    const std::string root = v.get<std::string>();
    if (usable_entry(root)) out.push_back(chosen_judged(root).native());
  };
  if (auto it = doc->find("recentRoots"); it != doc->end() && it->is_array()) {
    for (const auto& v : *it) take(v);
  }
  if (auto it = doc->find("lastRoot"); it != doc->end()) take(*it);
  return out;
}

// Reads the record of the current home when it is not the one read last, or
// changed since. The record's place is found once for each home and data
// folder; whether it changed is asked of the change queue the places are kept
// by (its way and its content watched), and only where that cannot tell, of
// the file's status (a cheap stat). The program's own writes keep what they
// wrote (`choose_root`), so only another writer makes it read again.
void load_locked(Chosen& c) {
  if (const auto env = places_env(); env != c.env) {
    c.env = env;
    if (auto data = chosen_xdg("XDG_DATA_HOME", ".local/share"); data != c.data) {
      c.data = std::move(data);
      c.seen.reset();
    }
  }
  const auto epoch = places_epoch();
  if (c.loaded && epoch && c.seen == epoch) return;
  const std::optional<stdfs::path> file = c.data ? std::optional(*c.data / "paperloom" / "chosen-roots.json") : std::nullopt;
  bool watched = false;
  if (file && epoch) {
    // Watched first, then looked at: a change from now on moves the state on.
    PlaceResolver r;
    r.watch_file(*file);
    watched = r.watched();
  }
  const Stamp stamp = file ? stamp_of(*file) : Stamp{};
  c.seen = watched ? epoch : std::nullopt;
  if (c.loaded && c.file == file && c.stamp == stamp) return;
  c.loaded = true;
  c.folded_stale = true;
  c.file = file;
  c.stamp = stamp;
  c.kept.clear();
  c.kept_set.clear();
  if (!stamp.exists) {
    // No record yet: a fresh start, or the first start after an upgrade.
    c.earlier = earlier_roots();
    return;
  }
  c.earlier.clear();
  const auto text = read_small(*file);
  if (!text) return;
  auto doc = json::parse_value(*text);
  // A damaged record keeps nothing; the next choice writes it whole again.
  if (!doc || !doc->is_object()) return;
  auto roots = doc->find("roots");
  if (roots == doc->end() || !roots->is_array()) return;
  for (const auto& v : *roots) {
    if (!v.is_string()) continue;
    std::string root = v.get<std::string>();
    if (!usable_entry(root) || c.kept_set.contains(root)) continue;
    c.kept_set.insert(root);
    c.kept.push_back(std::move(root));
  }
}

bool chosen_locked(Chosen& c, std::string_view real) {
  if (c.run.contains(real) || c.kept_set.contains(real)) return true;
  if (c.stamp.exists) return false;
  for (const auto& root : c.earlier) {
    if (root == real) return plain_folder(stdfs::path(root) / ".paperloom");
  }
  return false;
}

// Where the default library is, links resolved: resolved once for each home
// and data folder, and again when something on the way to it changes
// (core/fs/places.h). `c` is locked and loaded (its data folder current).
std::shared_ptr<const stdfs::path> default_library_locked(const Chosen& c) {
  if (!c.data) return nullptr;
  static auto* kept = new WatchedPlaces<stdfs::path>;
  const stdfs::path& data = *c.data;
  return kept->get(data.native(), [&](PlaceResolver& r) {
    const stdfs::path library = data / "com.paperloom" / "library";
    const stdfs::path real = r.resolve(library);
    return real.is_absolute() ? real : chosen_judged(library);
  });
}

bool usable_root(const stdfs::path& root) {
  return !root.empty() && root.is_absolute() && !name_refusal(root.native());
}

}  // namespace

std::optional<stdfs::path> chosen_roots_file() {
  const auto data = chosen_xdg("XDG_DATA_HOME", ".local/share");
  if (!data) return std::nullopt;
  return *data / "paperloom" / "chosen-roots.json";
}

void choose_root_for_run(const stdfs::path& root) {
  if (!usable_root(root)) return;
  const std::string real = chosen_judged(root).native();
  auto& c = chosen();
  std::lock_guard lock(c.mu);
  c.run.insert(real);
  c.folded_stale = true;
}

void choose_root(const stdfs::path& root) {
  if (!usable_root(root)) return;
  const std::string real = chosen_judged(root).native();
  auto& c = chosen();
  std::lock_guard lock(c.mu);
  // Counts for this run whether or not the record can be written.
  c.run.insert(real);
  c.folded_stale = true;
  load_locked(c);
  const auto file = chosen_roots_file();
  if (!file) return;
  std::vector<std::string> roots = c.kept;
  if (!c.stamp.exists) {
    // The first record keeps what an earlier version's list let open.
    for (const auto& earlier : c.earlier) {
      if (std::find(roots.begin(), roots.end(), earlier) == roots.end() && plain_folder(stdfs::path(earlier) / ".paperloom")) {
        roots.push_back(earlier);
      }
    }
  }
  std::erase(roots, real);
  roots.push_back(real);
  // Past the bound, the oldest folders that never became a library (a folder
  // made in a library, say) give way before any library does.
  for (auto it = roots.begin(); roots.size() > kMaxChosen && it + 1 < roots.end();) {
    if (!plain_folder(stdfs::path(*it) / ".paperloom")) it = roots.erase(it);
    else ++it;
  }
  if (roots.size() > kMaxChosen) roots.erase(roots.begin(), roots.end() - kMaxChosen);
  json::Json out = json::Json::object();
  out["version"] = 1;
  out["roots"] = roots;
  std::error_code ec;
  stdfs::create_directories(file->parent_path(), ec);
  pipeline::atomic::WriteOptions options;
  options.mode = 0600;
  // A choice that could not be kept still holds for this run; the next choice
  // writes the whole list again.
  if (!pipeline::atomic::write_atomic_sync(*file, json::dump_pretty(out) + "\n", options)) return;
  c.kept = std::move(roots);
  c.kept_set = std::set<std::string, std::less<>>(c.kept.begin(), c.kept.end());
  c.earlier.clear();
  c.folded_stale = true;
  c.file = file;
  // What was written is what is kept: its own rename, queued as a change of
  // the record, finds the same status and reads nothing again.
  c.stamp = stamp_of(*file);
}

bool is_chosen_real_root(const stdfs::path& real) {
  auto& c = chosen();
  std::lock_guard lock(c.mu);
  load_locked(c);
  if (const auto library = default_library_locked(c); library && real == *library) return true;
  return chosen_locked(c, real.native());
}

ChosenNow::ChosenNow() : lock_(chosen().mu) {
  load_locked(chosen());
  default_library_ = default_library_locked(chosen());
}

ChosenNow::~ChosenNow() = default;

bool ChosenNow::contains(std::string_view real) const {
  if (default_library_ && default_library_->native() == real) return true;
  return chosen_locked(chosen(), real);
}

bool ChosenNow::may_hold_folded(std::string_view lower) const {
  auto& c = chosen();
  if (c.folded_stale) {
    c.folded.clear();
    c.folded_ascii = true;
    for (const auto* list : {&c.kept, &c.earlier}) {
      for (const auto& root : *list) {
        c.folded_ascii = c.folded_ascii && ascii_text(root);
        c.folded.insert(ascii_lower(root));
      }
    }
    for (const auto& root : c.run) {
      c.folded_ascii = c.folded_ascii && ascii_text(root);
      c.folded.insert(ascii_lower(root));
    }
    c.folded_stale = false;
  }
  if (!c.folded_ascii || (default_library_ && !ascii_text(default_library_->native()))) return true;
  const std::string library = default_library_ ? ascii_lower(default_library_->native()) : std::string();
  // The folders the name lies in, from itself up.
  for (std::string_view at = lower; !at.empty() && at != "/";) {
    if (c.folded.contains(at) || at == library) return true;
    const auto slash = at.rfind('/');
    at = slash == std::string_view::npos ? std::string_view() : at.substr(0, std::max<std::size_t>(slash, 1));
  }
  return false;
}

bool is_chosen_root(const stdfs::path& root) {
  if (!usable_root(root)) return false;
  return is_chosen_real_root(chosen_judged(root));
}

Error not_chosen_refusal(const stdfs::path& shown) {
  return Error::msg(shown.native() + " " + std::string(kNotChosenMark) +
                    ": Orvanta opens a folder as a library only when you choose it yourself. In the library picker, "
                    "choose \"Open a folder\", then Browse… and pick the folder, or make a new library with \"New library\".");
}

Status guard_chosen_root(const stdfs::path& root) {
  if (is_chosen_root(root)) return {};
  return std::unexpected(not_chosen_refusal(root));
}

void reload_chosen_roots() {
  auto& c = chosen();
  std::lock_guard lock(c.mu);
  c.run.clear();
  c.kept.clear();
  c.kept_set.clear();
  c.earlier.clear();
  c.loaded = false;
  c.seen.reset();
  load_locked(c);
}

}  // namespace paperloom_core::files
