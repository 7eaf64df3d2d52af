#include "core/graph/notes_scan.h"

#include <system_error>

namespace paperloom_core::graph::notes_scan {

namespace fs = std::filesystem;

namespace {

bool is_markdown(const fs::path& p) {
  std::string ext = p.extension().string();  // ".md", or empty for ".md" itself
  return ext.size() == 3 && ext[0] == '.' && (ext[1] == 'm' || ext[1] == 'M') && (ext[2] == 'd' || ext[2] == 'D');
}

bool hidden_or_modules(const fs::path& p) {
  std::string name = p.filename().string();
  return !name.empty() && (name.front() == '.' || name == "node_modules");
}

}  // namespace

std::vector<fs::path> walk_notes_dir(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::directory_entry& entry = *it;
    const fs::path& p = entry.path();
    std::error_code tec;
    bool is_dir = entry.is_directory(tec) && !entry.is_symlink(tec);
    if (hidden_or_modules(p)) {
      if (is_dir) it.disable_recursion_pending();
      continue;
    }
    if (is_dir) {
      if (fs::is_regular_file(p.parent_path() / ".universe-repo.json", tec)) it.disable_recursion_pending();
      continue;
    }
    if (entry.is_regular_file(tec) && !entry.is_symlink(tec) && is_markdown(p)) out.push_back(p);
  }
  return out;
}

}  // namespace paperloom_core::graph::notes_scan
