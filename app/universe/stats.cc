#include "app/universe/stats.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace paperloom_lib::universe::stats {

paperloom_core::json::Json to_json(const UniverseStats& s) { return paperloom_core::json::write(s); }

namespace {

EntryKind kind_of(const fs::path& path, unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return EntryKind::Dir;
    case DT_REG: return EntryKind::File;
    case DT_UNKNOWN: {
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) return EntryKind::Other;
      if (S_ISDIR(st.st_mode)) return EntryKind::Dir;
      if (S_ISREG(st.st_mode)) return EntryKind::File;
      return EntryKind::Other;
    }
    default: return EntryKind::Other;
  }
}

}  // namespace

void walk_tree(const fs::path& root, const std::function<bool(const WalkEntry&)>& visit,
               const std::function<bool(const fs::path& dir, const std::string& top)>& enter) {
  struct Pending {
    fs::path dir;
    std::string top;
  };
  const std::string none;
  if (!visit(WalkEntry{root, EntryKind::Dir, none})) return;
  std::vector<Pending> stack{{root, {}}};
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(cur.dir.c_str());
    if (d == nullptr) continue;  // unreadable: left out
    std::vector<Pending> subdirs;
    bool go_on = true;
    while (go_on) {
      dirent* e = ::readdir(d);
      if (e == nullptr) break;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      fs::path p = cur.dir / e->d_name;
      const std::string top = cur.top.empty() ? std::string(e->d_name) : cur.top;
      const EntryKind k = kind_of(p, e->d_type);
      if (k == EntryKind::Dir && enter && !enter(p, top)) continue;
      if (!visit(WalkEntry{p, k, top})) go_on = false;
      else if (k == EntryKind::Dir) subdirs.push_back({std::move(p), top});
    }
    ::closedir(d);
    if (!go_on) return;
    // Reversed so the first listed folder is walked next.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
}

UniverseStats walk_size(const fs::path& root, std::uint64_t entry_limit) {
  UniverseStats s;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return s;
  std::uint64_t processed = 0;
  walk_tree(root, [&](const WalkEntry& e) {
    if (processed >= entry_limit) {
      s.truncated = true;
      return false;
    }
    if (e.kind == EntryKind::Dir) {
      ++s.dir_count;
    } else if (e.kind == EntryKind::File) {
      struct stat st{};
      if (::lstat(e.path.c_str(), &st) == 0) {
        s.total_bytes += static_cast<std::uint64_t>(st.st_size);
        ++s.file_count;
      }
    }
    ++processed;
    return true;
  });
  return s;
}

}  // namespace paperloom_lib::universe::stats
