#include "app/ipc/library_gate.h"

#include <linux/limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/fs/guard.h"

namespace paperloom_lib::ipc::library_gate {

namespace fs = std::filesystem;
using paperloom_core::json::Json;

namespace {

const Json* root_member(const Json& args) {
  if (!args.is_object()) return nullptr;
  if (auto it = args.find("rootPath"); it != args.end()) return &*it;
  if (auto in = args.find("args"); in != args.end() && in->is_object()) {
    if (auto it = in->find("rootPath"); it != in->end()) return &*it;
  }
  return nullptr;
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

std::optional<std::string> check(std::string_view command, const Json& args) {
  if (command.starts_with("app_") || command.starts_with("fs_") || command.starts_with("menu_")) return std::nullopt;
  const Json* member = root_member(args);
  // A missing or mistyped root is the argument reader's to report.
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const std::string root = member->get<std::string>();
  if (root.empty()) return "rootPath is empty";
  if (root.size() >= PATH_MAX) return "rootPath is too long";
  if (root.front() != '/') return "rootPath must be an absolute path: " + root;
  const fs::path path(root);
  if (releases_library(command)) return std::nullopt;
  if (!opens_library(command)) {
    if (is_plain_folder(path / ".paperloom")) return std::nullopt;
    return "not a library: " + root + " (open the folder as a library first)";
  }
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return "no such folder: " + root;
  if (auto g = paperloom_core::files::guard_write(path / ".paperloom"); !g) return g.error().display();
  const fs::path data = path / ".paperloom";
  if (is_plain_folder(data)) return std::nullopt;
  // The one place that makes a library: a failure here is the answer, never a
  // library that opens with nothing saved.
  if (::mkdir(data.c_str(), 0777) != 0 && !(errno == EEXIST && is_plain_folder(data))) {
    return "cannot make the library's data folder in " + root + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace paperloom_lib::ipc::library_gate
