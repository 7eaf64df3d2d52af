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
// changed since.
void load_locked(Chosen& c) {
  const auto file = chosen_roots_file();
  const Stamp stamp = file ? stamp_of(*file) : Stamp{};
  if (c.loaded && c.file == file && c.stamp == stamp) return;
  c.loaded = true;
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
// (core/fs/places.h).
std::shared_ptr<const stdfs::path> default_library() {
  const auto data = chosen_xdg("XDG_DATA_HOME", ".local/share");
  if (!data) return nullptr;
  static auto* kept = new WatchedPlaces<stdfs::path>;
  return kept->get(data->native(), [&](PlaceResolver& r) {
    const stdfs::path library = *data / "com.paperloom" / "library";
    const stdfs::path real = r.resolve(library);
    return real.is_absolute() ? real : chosen_judged(library);
  });
}

bool is_default_library(const stdfs::path& real) {
  const auto library = default_library();
  return library && real == *library;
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
}

void choose_root(const stdfs::path& root) {
  if (!usable_root(root)) return;
  const std::string real = chosen_judged(root).native();
  auto& c = chosen();
  std::lock_guard lock(c.mu);
  // Counts for this run whether or not the record can be written.
  c.run.insert(real);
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
  c.file = file;
  c.stamp = stamp_of(*file);
}

bool is_chosen_real_root(const stdfs::path& real) {
  if (is_default_library(real)) return true;
  auto& c = chosen();
  std::lock_guard lock(c.mu);
  load_locked(c);
  return chosen_locked(c, real.native());
}

ChosenNow::ChosenNow() : default_library_(default_library()), lock_(chosen().mu) { load_locked(chosen()); }

ChosenNow::~ChosenNow() = default;

bool ChosenNow::contains(std::string_view real) const {
  if (default_library_ && default_library_->native() == real) return true;
  return chosen_locked(chosen(), real);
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
  load_locked(c);
}

}  // namespace paperloom_core::files
