#include "app/ipc/library_gate.h"

#include <linux/limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command.h"
#include "core/fs/chosen_roots.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"

namespace paperloom_lib::ipc::library_gate {

namespace fs = std::filesystem;
using paperloom_core::json::Json;

namespace {

// One step towards a root: a record's member, by its key in an object or by
// its position in the list form of the record.
struct Step {
  std::string key;
  std::size_t index;
};
using Place = std::vector<Step>;

// Where the record of `shape` (and its "args" record) holds "rootPath".
void root_places(const Json& shape, Place& at, std::vector<Place>& out, int depth) {
  if (!shape.is_object() || shape.value("type", "") != "record") return;
  const auto fields = shape.find("fields");
  if (fields == shape.end() || !fields->is_array()) return;
  for (std::size_t i = 0; i < fields->size(); ++i) {
    const Json& f = (*fields)[i];
    const std::string key = f.value("key", "");
    at.push_back({key, i});
    if (key == "rootPath") out.push_back(at);
    else if (key == "args" && depth < 2 && f.contains("type")) root_places(f["type"], at, out, depth + 1);
    at.pop_back();
  }
}

const std::vector<Place>& places_of(const commands::CommandSpec& command) {
  static std::mutex mutex;
  static std::unordered_map<std::string_view, std::vector<Place>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(command.name); it != cache.end()) return it->second;
  std::vector<Place> out;
  if (command.shape != nullptr) {
    Place at;
    const Json shape = command.shape();
    if (auto a = shape.find("args"); a != shape.end()) root_places(*a, at, out, 0);
  } else {
    out = {{{"rootPath", 0}}, {{"args", 0}, {"rootPath", 0}}};
  }
  return cache.emplace(command.name, std::move(out)).first->second;
}

const Json* member(const Json& v, const Step& s, bool by_position) {
  if (v.is_object()) {
    auto it = v.find(s.key);
    return it == v.end() ? nullptr : &*it;
  }
  if (by_position && v.is_array() && s.index < v.size()) return &v[s.index];
  return nullptr;
}

// The roots the call names at `places`: those given as text.
std::vector<std::string> roots_at(const std::vector<Place>& places, const Json& args, bool by_position) {
  std::vector<std::string> out;
  for (const auto& place : places) {
    const Json* v = &args;
    for (const auto& step : place) {
      if (v != nullptr) v = member(*v, step, by_position);
    }
    if (v != nullptr && v->is_string()) out.push_back(v->get<std::string>());
  }
  return out;
}

bool is_plain_folder(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool opens_library(std::string_view command) {
  return command == "universe_lock_acquire" || command == "workspace_subscribe";
}

namespace {
// Letting go of a root touches nothing on the disk and must work for a library
// whose folder vanished meanwhile.
bool releases_library(std::string_view command) {
  return command == "universe_close" || command == "universe_lock_release" || command == "workspace_unsubscribe";
}
}  // namespace

namespace {

std::optional<std::string> check_root(std::string_view command, const std::string& root) {
  if (root.empty()) return "rootPath is empty";
  if (root.size() >= PATH_MAX) return "rootPath is too long";
  if (root.front() != '/') return "rootPath must be an absolute path: " + root;
  const fs::path path(root);
  if (releases_library(command)) return std::nullopt;
  const fs::path data = path / ".paperloom";
  if (!opens_library(command) && !is_plain_folder(data)) {
    return "not a library: " + root + " (open the folder as a library first)";
  }
  // A data folder planted where no library may be makes none: every root is judged.
  if (auto g = paperloom_core::files::guard_library_root(path); !g) return g.error().display();
  // Judged once by where it leads; the data folder is made there.
  const fs::path real = paperloom_core::files::resolve_for_guard(path).value_or(path.lexically_normal());
  std::error_code ec;
  if (opens_library(command) && !fs::is_directory(real, ec)) return "no such folder: " + root;
  // A folder becomes a library only where the researcher chose it; naming one,
  // or planting a data folder in it, is not a choice.
  if (!paperloom_core::files::is_chosen_real_root(real)) return paperloom_core::files::not_chosen_refusal(path).display();
  if (!opens_library(command)) return std::nullopt;
  const fs::path made = real / ".paperloom";
  if (is_plain_folder(made)) return std::nullopt;
  // The one place that makes a library: a failure here is the answer, never a
  // library that opens with nothing saved.
  if (::mkdir(made.c_str(), 0777) != 0 && !(errno == EEXIST && is_plain_folder(made))) {
    return "cannot make the library's data folder in " + root + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

bool exempt(std::string_view command) {
  return command.starts_with("app_") || command.starts_with("fs_") || command.starts_with("menu_");
}

std::optional<std::string> check_roots(std::string_view command, const std::vector<std::string>& roots) {
  // A missing or mistyped root is the argument reader's to report.
  for (const auto& root : roots) {
    if (auto refused = check_root(command, root)) return refused;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check(const commands::CommandSpec& command, const Json& args) {
  if (exempt(command.name)) return std::nullopt;
  return check_roots(command.name, roots_at(places_of(command), args, command.shape != nullptr));
}

}  // namespace paperloom_lib::ipc::library_gate
