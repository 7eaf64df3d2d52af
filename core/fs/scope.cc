#include "core/fs/scope.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/guard.h"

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

stdfs::path scope_resolved(const stdfs::path& path) { return resolve_for_guard(path).value_or(path.lexically_normal()); }

std::optional<stdfs::path> scope_xdg(const char* var, const char* fallback, const std::optional<stdfs::path>& home) {
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return stdfs::path(v);
  if (!home) return std::nullopt;
  return *home / fallback;
}

struct OwnFolders {
  std::vector<stdfs::path> own;            // never written through a page
  std::optional<stdfs::path> default_library;  // inside `own`, yet a library
  std::vector<stdfs::path> floor;          // start-up, search-path and git entries
};

OwnFolders own_folders() {
  OwnFolders f;
  const auto home = home_dir();
  const auto config = scope_xdg("XDG_CONFIG_HOME", ".config", home);
  const auto data = scope_xdg("XDG_DATA_HOME", ".local/share", home);
  const auto cache = scope_xdg("XDG_CACHE_HOME", ".cache", home);
  for (const auto& base : {config, data, cache}) {
    if (!base) continue;
    for (const char* name : {"paperloom", "com.paperloom"}) f.own.push_back(scope_resolved(*base / name));
  }
  if (data) f.default_library = scope_resolved(*data / "com.paperloom" / "library");
  if (home) {
    // What runs at the next log-in or the next command typed, or decides what
    // git runs: written by the user's own tools only.
    static constexpr std::array<std::string_view, 11> kHome = {
        ".bash_aliases", ".bashrc.d", ".profile.d", ".gitconfig", ".local/bin", "bin", ".config/systemd",
        ".local/share/systemd", ".local/share/applications", ".config/git", ".local/share/dbus-1"};
    for (std::string_view rel : kHome) f.floor.push_back(scope_resolved(*home / stdfs::path(rel)));
  }
  if (config) {
    for (const char* rel : {"git", "systemd", "autostart", "environment.d"}) f.floor.push_back(scope_resolved(*config / rel));
  }
  if (data) {
    for (const char* rel : {"applications", "systemd", "dbus-1"}) f.floor.push_back(scope_resolved(*data / rel));
  }
  return f;
}

bool scope_under_one(const stdfs::path& p, const std::vector<stdfs::path>& list) {
  for (const auto& root : list) {
    if (scope_within(p, root)) return true;
  }
  return false;
}

struct Noted {
  std::mutex mu;
  std::vector<stdfs::path> files;    // exactly these
  std::vector<stdfs::path> folders;  // and everything inside
  std::vector<stdfs::path> picked;   // the folders among them the user picked
};
Noted& noted() {
  static auto* n = new Noted;
  return *n;
}

bool scope_plain_folder(const stdfs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool inside_noted(const stdfs::path& p) {
  auto& n = noted();
  std::lock_guard lock(n.mu);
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
  std::error_code ec;
  auto& n = noted();
  std::lock_guard lock(n.mu);
  const bool folder = stdfs::is_directory(p, ec);
  (folder ? n.folders : n.files).push_back(p);
  if (folder) n.picked.push_back(p);
}

void note_program_folder(const stdfs::path& path) {
  if (path.empty()) return;
  const stdfs::path p = scope_judged(path);
  auto& n = noted();
  std::lock_guard lock(n.mu);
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
}

bool may_hold_library(const stdfs::path& folder) {
  const stdfs::path p = scope_judged(folder);
  if (!p.has_relative_path()) return false;  // the root folder
  const auto home = home_dir();
  if (!home) return true;
  return !scope_within(scope_resolved(*home), p);
}

std::optional<stdfs::path> library_root(const stdfs::path& path) {
  const stdfs::path p = scope_judged(path);
  const OwnFolders own = own_folders();
  for (stdfs::path at = p; at.has_relative_path(); at = at.parent_path()) {
    if (!scope_plain_folder(at / ".paperloom")) continue;
    if (!may_hold_library(at)) return std::nullopt;
    const bool in_default = own.default_library && scope_within(at, *own.default_library);
    if (scope_under_one(at, own.own) && !in_default) return std::nullopt;
    return at;
  }
  return std::nullopt;
}

Status guard_floor(const stdfs::path& path) {
  if (auto g = guard_write(path); !g) return g;
  const stdfs::path p = scope_judged(path);
  const OwnFolders own = own_folders();
  // Both spellings: the path as named (a ".git" that is a link leads elsewhere)
  // and where it leads (a link to a ".git" from outside it).
  std::error_code ec;
  const stdfs::path named = stdfs::absolute(path, ec).lexically_normal();
  if (names_git_entry(named) || names_git_entry(p) || scope_under_one(p, own.floor)) return scope_refusal(kFloorText);
  const bool in_default = own.default_library && scope_within(p, *own.default_library);
  if (scope_under_one(p, own.own) && !in_default) return scope_refusal(kFloorText);
  return {};
}

namespace {

bool in_scope(const stdfs::path& path) {
  const stdfs::path p = scope_judged(path);
  return library_root(p).has_value() || inside_noted(p);
}

}  // namespace

Status guard_front_write(const stdfs::path& path) {
  if (auto g = guard_floor(path); !g) return g;
  if (in_scope(path)) return {};
  return scope_refusal("not allowed to write " + path.string() +
                 ": the program writes only inside a library, its own export folder, or a place picked in a file dialog");
}

Status guard_local_repository(const stdfs::path& path) {
  if (auto g = guard_path(path); !g) return g;
  const stdfs::path p = scope_judged(path);
  if (library_root(p)) return {};
  {
    auto& n = noted();
    std::lock_guard lock(n.mu);
    if (scope_under_one(p, n.picked)) return {};
  }
  return scope_refusal("not allowed to take git history from " + path.string() +
                       ": a folder on this computer can be a source only when it is a library or a folder "
                       "picked with Choose folder; otherwise give an https:// or ssh:// address");
}

Status guard_front_source(const stdfs::path& path) {
  if (auto g = guard_path(path); !g) return g;
  if (in_scope(path)) return {};
  return scope_refusal("not allowed to read " + path.string() +
                 ": only files inside a library, the program's own export folder, or picked in a file dialog are used");
}

}  // namespace paperloom_core::files
