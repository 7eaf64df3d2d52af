#include "core/graph/stamps.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace paperloom_core::graph::stamps {

namespace {
std::atomic<std::size_t> g_lookups{0};
}  // namespace

namespace {
FileStamp from_stat(const struct stat& st) {
  return {true, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}
}  // namespace

FileStamp stamp_of(const char* path, int dir) {
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  struct stat st {};
  if (::fstatat(dir, path, &st, 0) != 0) return {};
  return from_stat(st);
}

namespace {
OwnStamp own_stamp_at(const char* path, int dir) {
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  struct stat st {};
  if (::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return {{}, errno == ENOENT || errno == ENOTDIR};
  if (S_ISREG(st.st_mode)) return {from_stat(st), true};
  return {stamp_of(path, dir), false};
}
}  // namespace

OwnStamp own_stamp_of(const char* path) { return own_stamp_at(path, AT_FDCWD); }

bool identity_of(const char* path, std::uint64_t& dev, std::uint64_t& ino) {
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  struct stat st {};
  if (::stat(path, &st) != 0) return false;
  dev = static_cast<std::uint64_t>(st.st_dev);
  ino = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

namespace {

// One look-up per path, ten thousand and more in a large library, each waiting
// on the kernel, not on the others: past a few thousand they are shared with a
// second thread when this process may run on two cores. Paths inside the
// library are looked up from the library's folder, which the kernel then
// resolves once.
template <class Stamp, class One>
std::vector<Stamp> shared_out(const std::string& root_path, const std::vector<std::string>& paths, One one_at) {
  std::vector<Stamp> out(paths.size());
  std::string prefix = root_path;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  const int dir = prefix.size() > 1 ? ::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  auto one = [&](const std::string& p) -> Stamp {
    if (dir < 0 || p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) return one_at(p.c_str(), AT_FDCWD);
    return one_at(p.c_str() + prefix.size(), dir);
  };
  auto range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) out[i] = one(paths[i]);
  };
  std::size_t cores = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
  if (paths.size() < 4096 || cores < 2) {
    range(0, paths.size());
  } else {
    const std::size_t half = paths.size() / 2;
    std::thread second;
    try {
      second = std::thread(range, half, paths.size());
    } catch (const std::system_error&) {
      // no thread to be had: all on this one
    }
    range(0, second.joinable() ? half : paths.size());
    if (second.joinable()) second.join();
  }
  if (dir >= 0) ::close(dir);
  return out;
}

}  // namespace

std::vector<FileStamp> stamps_of(const std::string& root_path, const std::vector<std::string>& paths) {
  return shared_out<FileStamp>(root_path, paths, [](const char* p, int dir) { return stamp_of(p, dir); });
}

std::vector<OwnStamp> own_stamps_of(const std::string& root_path, const std::vector<std::string>& paths) {
  return shared_out<OwnStamp>(root_path, paths, [](const char* p, int dir) { return own_stamp_at(p, dir); });
}

std::size_t lookups_for_tests() { return g_lookups.load(); }

}  // namespace paperloom_core::graph::stamps
