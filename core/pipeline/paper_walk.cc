/*
 * Walks a library tree and collects the folders that hold a metadata.yaml, noting in the result
 * when a folder cannot be listed. Each visit reads one directory to its end, records the paper
 * folders it meets, closes the handle and then descends into the remaining folders. The result and
 * the set of ids already met are shared by the whole recursion.
 */
#include "core/pipeline/paper_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "core/fetch/paper_folder.h"

namespace paperloom_core::pipeline::paper_walk {

namespace fs = std::filesystem;

bool holds_metadata(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / "metadata.yaml").c_str(), &st) == 0;
}

namespace {

std::function<bool(const fs::path&)>& list_failure() {
  static std::function<bool(const fs::path&)> f;
  return f;
}

struct Walker {
  Walk out;
  std::unordered_set<std::string> seen;

  void note(const fs::path& dir, int err) {
    out.complete = false;
    if (!out.problem) out.problem = fetch::paper_folder::path_text(dir) + ": " + std::strerror(err);
  }

  void visit(const fs::path& dir, std::size_t depth) {
    if (list_failure() && list_failure()(dir)) {
      note(dir, EIO);
      return;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      note(dir, errno);
      return;
    }
    std::vector<fs::path> below;  // visited after this listing closes, to hold one handle at a time
    for (;;) {
      // readdir returns null both at the end and on failure; only errno tells them apart, so it
      // must be cleared before each call.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) note(dir, errno);
        break;
      }
      const char* name = e->d_name;
      if (name[0] == '.') continue;  // ".", "..", and every hidden folder (.paperloom, .git)
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems report no entry type, so the entry itself is looked up, without
      // following a link.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      fs::path child = dir / name;
      struct stat meta {};
      const std::string meta_rel = std::string(name) + "/metadata.yaml";
      if (::fstatat(::dirfd(d), meta_rel.c_str(), &meta, 0) == 0) {
        std::string id = fetch::paper_folder::path_text(fs::path(name));
        if (seen.insert(id).second) {
          // Whole milliseconds: 5 s and 7900000 ns give 5007.
          const std::int64_t ms = static_cast<std::int64_t>(meta.st_mtim.tv_sec) * 1000 + meta.st_mtim.tv_nsec / 1000000;
          out.folders.push_back(PaperFolder{std::move(id), std::move(child), ms < 0 ? 0 : ms});
        }
        continue;  // a paper folder's own sub-folders (source/, figures) hold no papers
      }
      // The root is visited at depth 1, so a folder 12 levels down is still tested for
      // metadata.yaml, but is not opened.
      if (depth < kMaxDepth) below.push_back(std::move(child));
    }
    ::closedir(d);
    for (const auto& sub : below) visit(sub, depth + 1);
  }
};

}  // namespace

void set_list_failure_for_tests(std::function<bool(const fs::path&)> fails) { list_failure() = std::move(fails); }

Walk walk(const fs::path& root) {
  Walker w;
  w.visit(root, 1);
  // A member of a local is not moved implicitly; without std::move the list would be copied.
  return std::move(w.out);
}

}  // namespace paperloom_core::pipeline::paper_walk
