// Namespace paperloom_lib::commands::fs, the path its callers name; it lives in app/files/.
// Folder listings for the front end: a flat listing and a bounded, filtered tree.
#include <algorithm>
#include <set>

#include "app/files/fs.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::fs {
namespace {

constexpr std::array<std::string_view, 7> kIgnoredByDefault = {
    "node_modules", ".git", ".svn", ".hg", "dist", "build", ".cache"};

std::string lossy(const stdfs::path& p) { return paperloom_core::text::to_valid_utf8(p.native()); }

struct WalkLimits {
  std::uint64_t max_depth;
  std::uint64_t max_entries;
  const std::set<std::string, std::less<>>* ignored;
  bool include_hidden;
};

std::optional<DirTreeNode> walk(const stdfs::path& path, const std::string& shown_path,
                                std::uint64_t depth, const WalkLimits& limits,
                                std::uint64_t& counter) {
  std::error_code ec;
  const auto status = stdfs::status(path, ec);
  if (ec || !stdfs::exists(status)) return std::nullopt;
  DirTreeNode node;
  const stdfs::path name = path.filename();
  const bool normal_name = !name.empty() && name != "." && name != "..";
  node.name = normal_name ? lossy(name) : lossy(path);
  node.path = shown_path;
  node.is_directory = stdfs::is_directory(status);
  if (!node.is_directory || depth >= limits.max_depth) return node;

  struct Item {
    stdfs::path name;
    bool is_dir;  // the entry's own type, links not followed
  };
  std::vector<Item> items;
  bool repo_node = false;
  {
    stdfs::directory_iterator it(path, ec);
    if (ec) return std::nullopt;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      const stdfs::path entry_name = entry.path().filename();
      if (entry_name == ".universe-repo.json") repo_node = true;
      std::error_code type_ec;
      const bool own_dir = entry.is_directory(type_ec) && !entry.is_symlink(type_ec);
      items.push_back({entry_name, !type_ec && own_dir});
    }
    if (ec) return std::nullopt;
  }
  std::erase_if(items, [&](const Item& item) {
    const std::string shown = lossy(item.name);
    if (limits.ignored->contains(shown)) return true;
    if (repo_node) {
      std::error_code dir_ec;
      if (stdfs::is_directory(path / item.name, dir_ec)) return true;  // links followed
    }
    return !limits.include_hidden && !shown.empty() && shown.front() == '.';
  });
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name.native() < b.name.native();  // raw bytes, shorter first on a common prefix
  });
  node.children.emplace();
  for (const auto& item : items) {
    if (counter >= limits.max_entries) break;
    ++counter;
    const stdfs::path child_shown = stdfs::path(shown_path) / item.name;
    if (auto child = walk(path / item.name, lossy(child_shown), depth + 1, limits, counter)) {
      node.children->push_back(std::move(*child));
    }
  }
  return node;
}

}  // namespace

std::vector<DirEntry> list_dir(const std::string& dir_path) {
  std::vector<DirEntry> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir_path, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::path name = it->path().filename();
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    out.push_back({lossy(name), !type_ec && is_dir, lossy(stdfs::path(dir_path) / name)});
  }
  return out;
}

std::optional<DirTreeNode> list_dir_tree(const std::string& root_path,
                                         const ListDirTreeOptions& opts) {
  std::set<std::string, std::less<>> ignored(kIgnoredByDefault.begin(), kIgnoredByDefault.end());
  if (opts.ignore_dirs) ignored.insert(opts.ignore_dirs->begin(), opts.ignore_dirs->end());
  const WalkLimits limits{opts.max_depth.value_or(8), opts.max_entries.value_or(5000), &ignored,
                          opts.include_hidden.value_or(false)};
  std::uint64_t counter = 0;
  return walk(stdfs::path(root_path), root_path, 0, limits, counter);
}

}  // namespace paperloom_lib::commands::fs
