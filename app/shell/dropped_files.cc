#include "app/shell/dropped_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/shell/dialog_answers.h"
#include "core/fs/scope.h"
#include "core/text/utf8.h"

namespace paperloom_lib::shell {

namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return paperloom_core::text::to_valid_utf8(name.empty() ? path : name);
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if ((s[i] | 0x20) != prefix[i]) return false;
  }
  return true;
}

// Why a local path cannot be imported, or nothing when it can be read. The file
// is opened without waiting (a FIFO would otherwise hold the window until
// something wrote to it) and judged by what was opened.
std::optional<std::string> unreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "it is no longer there";
    if (errno == EACCES || errno == EPERM) return "this computer's permissions do not let the program read it";
    return "it could not be opened";
  }
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return "it could not be opened";
  if (S_ISDIR(st.st_mode)) return "it is a folder; drop the files in it";
  if (!S_ISREG(st.st_mode)) return "it is not a file";
  return std::nullopt;
}

}  // namespace

Json take_dropped_uris(const std::vector<std::string>& uris, const DropPoint& at) {
  Json paths = Json::array(), links = Json::array(), skipped = Json::array();
  for (const auto& raw : uris) {
    const std::string uri = trimmed(raw);
    if (uri.empty() || uri.front() == '#') continue;
    if (starts_with_ci(uri, "http://") || starts_with_ci(uri, "https://")) {
      links.push_back(paperloom_core::text::to_valid_utf8(uri));
      continue;
    }
    const auto path = commands::dialog::file_url_to_path(uri);
    if (!path || path->empty() || path->front() != '/') {
      skipped.push_back({{"name", paperloom_core::text::to_valid_utf8(uri)},
                         {"reason", starts_with_ci(uri, "file:") ? "it is a file of another computer"
                                                                 : "it is not a file of this computer"}});
      continue;
    }
    if (!paperloom_core::text::is_valid_utf8(*path)) {
      // The page would name a different file by the repaired text.
      skipped.push_back({{"name", base_name(*path)}, {"reason", "its name is not text the program can pass on"}});
      continue;
    }
    if (auto why = unreadable(*path)) {
      skipped.push_back({{"name", base_name(*path)}, {"reason", *why}});
      continue;
    }
    // Dropped on purpose by the researcher: the page may read it from now on.
    paperloom_core::files::note_picked(*path);
    paths.push_back(*path);
  }
  return Json{{"paths", paths}, {"links", links}, {"skipped", skipped}, {"x", at.x}, {"y", at.y},
              {"width", at.width}, {"height", at.height}};
}

}  // namespace paperloom_lib::shell
