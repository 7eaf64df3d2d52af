// Namespace paperloom_lib::commands::fs, the path its callers name; it lives in app/files/.
// Folder listings for the front end: a flat listing and a bounded, filtered tree.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

using paperloom_core::files::GuardedFile;

// A folder's entries as they are: names and their own types, links not followed.
struct Listed {
  std::string name;
  struct stat own {};
};

// Reads the folder open at `dir` (a descriptor of its own is used up); false when it cannot be read.
bool read_folder(int dir, std::vector<Listed>& out) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Listed item{std::string(name), {}};
    if (::fstatat(::dirfd(d), e->d_name, &item.own, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    out.push_back(std::move(item));
  }
  ::closedir(d);
  return true;
}

// Where a link in a listed folder leads, opened, when that place is one the
// page may read: judged by the descriptor, so what is listed below it is what
// was judged. Nothing for a link that leads nowhere or elsewhere.
struct Followed {
  GuardedFile fd;  // O_PATH
  struct stat st {};
};
std::optional<Followed> follow_link(int dir, const std::string& name) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  Followed f;
  f.fd = GuardedFile(static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how)));
  if (f.fd.fd() < 0 && errno == ENOSYS) f.fd = GuardedFile(::openat(dir, name.c_str(), O_PATH | O_CLOEXEC));
  if (f.fd.fd() < 0 || ::fstat(f.fd.fd(), &f.st) != 0) return std::nullopt;
  std::error_code ec;
  const stdfs::path real = stdfs::read_symlink("/proc/self/fd/" + std::to_string(f.fd.fd()), ec);
  if (ec || !real.is_absolute() || !paperloom_core::files::guard_front_read(real)) return std::nullopt;
  return f;
}

// The children of the folder open at `dir` (O_PATH or read), walked the same way.
void walk_children(int dir, DirTreeNode& node, std::uint64_t depth, const WalkLimits& limits, std::uint64_t& counter,
                   bool& readable) {
  std::vector<Listed> listed;
  readable = read_folder(dir, listed);
  if (!readable) return;
  struct Item {
    std::string name;
    bool is_dir;  // the entry's own type, links not followed
    bool is_link;
    std::optional<Followed> followed;
  };
  std::vector<Item> items;
  bool repo_node = false;
  for (auto& l : listed) {
    if (l.name == ".universe-repo.json") repo_node = true;
    items.push_back({std::move(l.name), S_ISDIR(l.own.st_mode), S_ISLNK(l.own.st_mode), std::nullopt});
  }
  for (auto& item : items) {
    if (item.is_link) item.followed = follow_link(dir, item.name);
  }
  std::erase_if(items, [&](const Item& item) {
    const std::string shown = lossy(item.name);
    if (limits.ignored->contains(shown)) return true;
    if (repo_node && (item.is_dir || (item.followed && S_ISDIR(item.followed->st.st_mode)))) return true;  // links followed
    return !limits.include_hidden && !shown.empty() && shown.front() == '.';
  });
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;  // raw bytes, shorter first on a common prefix
  });
  node.children.emplace();
  for (auto& item : items) {
    if (counter >= limits.max_entries) break;
    ++counter;
    DirTreeNode child;
    child.name = lossy(item.name);
    child.path = lossy(stdfs::path(node.path) / item.name);
    GuardedFile sub;
    if (item.is_link) {
      // A link that leads nowhere is left out, as a missing entry is, and so
      // is one that leads out of the allowed places: whether its target is
      // there is not told either.
      if (!item.followed) continue;
      child.is_directory = S_ISDIR(item.followed->st.st_mode);
      if (child.is_directory) sub = std::move(item.followed->fd);
    } else if (item.is_dir) {
      child.is_directory = true;
      sub = GuardedFile(::openat(dir, item.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd() < 0) continue;
    }
    if (child.is_directory && depth + 1 < limits.max_depth) {
      bool ok = true;
      walk_children(sub.fd(), child, depth + 1, limits, counter, ok);
      if (!ok) continue;
    }
    node.children->push_back(std::move(child));
  }
}

}  // namespace

paperloom_core::Result<std::vector<DirEntry>> list_dir(const paperloom_core::files::Beneath& at, const std::string& dir_path) {
  std::vector<DirEntry> out;
  auto dir = paperloom_core::files::open_entry(at, O_PATH | O_DIRECTORY);
  if (!dir) {
    // A folder that is not there lists nothing; a changed way is refused.
    if (dir.error().kind() == paperloom_core::error::Kind::Io) return out;
    return std::unexpected(dir.error());
  }
  std::vector<Listed> listed;
  if (!read_folder(dir->fd(), listed)) return out;
  for (const auto& l : listed) {
    out.push_back({lossy(l.name), S_ISDIR(l.own.st_mode), lossy(stdfs::path(dir_path) / l.name)});
  }
  return out;
}

paperloom_core::Result<std::optional<DirTreeNode>> list_dir_tree(const paperloom_core::files::Beneath& at,
                                                                  const std::string& root_path,
                                                                  const ListDirTreeOptions& opts) {
  std::set<std::string, std::less<>> ignored(kIgnoredByDefault.begin(), kIgnoredByDefault.end());
  if (opts.ignore_dirs) ignored.insert(opts.ignore_dirs->begin(), opts.ignore_dirs->end());
  const WalkLimits limits{opts.max_depth.value_or(8), opts.max_entries.value_or(5000), &ignored,
                          opts.include_hidden.value_or(false)};
  auto root = paperloom_core::files::open_entry(at, O_PATH);
  if (!root) {
    if (root.error().kind() == paperloom_core::error::Kind::Io) return std::optional<DirTreeNode>();
    return std::unexpected(root.error());
  }
  struct stat st {};
  if (::fstat(root->fd(), &st) != 0) return std::optional<DirTreeNode>();
  DirTreeNode node;
  const stdfs::path path(root_path);
  const stdfs::path name = path.filename();
  const bool normal_name = !name.empty() && name != "." && name != "..";
  node.name = normal_name ? lossy(name) : lossy(path);
  node.path = root_path;
  node.is_directory = S_ISDIR(st.st_mode);
  if (!node.is_directory || limits.max_depth == 0) return std::optional<DirTreeNode>(std::move(node));
  std::uint64_t counter = 0;
  bool readable = true;
  walk_children(root->fd(), node, 0, limits, counter, readable);
  if (!readable) return std::optional<DirTreeNode>();
  return std::optional<DirTreeNode>(std::move(node));
}

}  // namespace paperloom_lib::commands::fs
