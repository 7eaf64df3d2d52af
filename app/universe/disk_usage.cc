// Namespace paperloom_lib::commands::system_profile, the path its callers name; it lives in app/universe/.
#include "app/universe/disk_usage.h"

#include <sys/stat.h>

#include "app/universe/stats.h"

namespace paperloom_lib::commands::system_profile {

namespace walk = paperloom_lib::universe::stats;

paperloom_core::json::Json to_json(const DiskUsage& u) { return paperloom_core::json::write(u); }

DiskUsage disk_usage(const std::filesystem::path& root, std::uint64_t entry_limit, std::chrono::milliseconds time_limit,
                     const SteadyNow& now_fn) {
  // An empty function selects the real clock; a caller can pass its own to steer the time limit.
  const SteadyNow now = now_fn ? now_fn : SteadyNow([] { return std::chrono::steady_clock::now(); });
  const auto start = now();
  DiskUsage u;
  std::uint64_t seen = 0;
  walk::walk_tree(
      root,
      [&](const walk::WalkEntry& e) {
        ++seen;
        // With an entry limit of 3, three entries still count as complete and the fourth ends the
        // walk uncounted. Folders use up the limit too.
        if (seen > entry_limit || now() - start > time_limit) {
          u.complete = false;
          return false;
        }
        if (e.kind != walk::EntryKind::File) return true;
        struct stat st{};
        // A file that vanished since it was listed is passed over, and complete stays true. lstat
        // measures a link itself, not its target.
        if (::lstat(e.path.c_str(), &st) != 0) return true;
        // History adds bytes only; files counts content alone. st_size is the file's length, not
        // the disk blocks it takes.
        if (e.top == ".git") {
          u.history_bytes += static_cast<std::uint64_t>(st.st_size);
        } else {
          u.content_bytes += static_cast<std::uint64_t>(st.st_size);
          ++u.files;
        }
        return true;
      },
      [](const std::filesystem::path& dir, const std::string& top) {
        // Only the top-level one: deeper ones lie inside it and are never reached.
        return !(top == ".paperloom" && dir.filename() == ".paperloom");
      });
  return u;
}

}  // namespace paperloom_lib::commands::system_profile
