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
  struct Listed {
    fs::path path;
    EntryKind kind;
  };
  // One listed folder on the way down, and how far its entries are visited.
  struct Frame {
    std::vector<Listed> entries;
    std::size_t next = 0;
    std::string top;
  };
  // A folder is listed whole and closed at once, so a deep tree holds no
  // descriptors open; an unreadable one lists nothing and is left out.
  auto list = [](const fs::path& dir) {
    std::vector<Listed> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      fs::path p = dir / e->d_name;
      const EntryKind k = kind_of(p, e->d_type);
      out.push_back({std::move(p), k});
    }
    ::closedir(d);
    return out;
  };
  const std::string none;
  if (!visit(WalkEntry{root, EntryKind::Dir, none})) return;
  // Depth-first: a folder's contents come right after the folder itself,
  // before its next sibling, as a recursive walk would give them.
  std::vector<Frame> stack;
  stack.push_back({list(root), 0, {}});
  while (!stack.empty()) {
    Frame& cur = stack.back();
    if (cur.next == cur.entries.size()) {
      stack.pop_back();
      continue;
    }
    Listed e = std::move(cur.entries[cur.next++]);
    const std::string top = cur.top.empty() ? e.path.filename().string() : cur.top;
    if (e.kind == EntryKind::Dir && enter && !enter(e.path, top)) continue;
    if (!visit(WalkEntry{e.path, e.kind, top})) return;
    if (e.kind == EntryKind::Dir) stack.push_back({list(e.path), 0, top});  // `cur` is not used after this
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
