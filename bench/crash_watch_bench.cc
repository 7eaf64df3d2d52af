// The crash watch's start step after a crash, which every start of the program
// runs before its first window: begin_session reads the previous session's
// sentinel, a 512 KiB crash.log, a 128 KiB panic.log and three 1 MiB daily
// logs, decides how the session ended and arms the watch. Its floor is reading
// the same files whole in the same run. Each figure is the median of 31 runs.
// Ends with one summary line:
//   crash_watch_bench: begin_ms=B ratio=R
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/crash_watch/crash_watch.h"

namespace {

namespace fs = std::filesystem;
namespace cw = paperloom_lib::crash_watch;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Lines of about 100 bytes up to `size` bytes in all.
std::string filled(std::size_t size, const std::function<std::string(std::size_t)>& line) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += line(i);
  out.resize(size);
  out.back() = '\n';
  return out;
}

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("crash-watch-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::int64_t heartbeat = 1772409600 + 12 * 3600;  // noon, 2026-03-02
  const std::uint32_t dead_pid = 4194000;                 // beyond any live pid here
  cw::Sentinel previous{dead_pid, "1.1.116", heartbeat - 3600, heartbeat, std::nullopt, "wayland", "GNOME"};
  // Records of many earlier sessions, then the crash of the previous one.
  std::string crash = filled(524288 - 400, [](std::size_t i) {
    return fmt::format("\n=== signal pid={} sig=11 name=SIGSEGV code=1 addr=0x0 thread=main unix={} ===\n"
                       "/usr/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0) [0x7f0000000000]\n=== end ===\n",
                       1000 + i, 1700000000 + i);
  });
  std::string tail = fmt::format("\n=== signal pid={} sig=11 name=SIGSEGV code=1 addr=0x0 thread=main unix={} ===\n"
                                 "/opt/paperloom(main+0x10) [0x1]\n=== end ===\n", dead_pid, heartbeat + 10);
  crash.resize(524288 - tail.size());
  crash.back() = '\n';
  crash += tail;
  put(dir / "crash.log", crash);
  put(dir / "panic.log", filled(131072, [](std::size_t i) {
        return fmt::format("\n=== panic @ unix={} thread=worker loc=app/x.cc:{}:1 ===\nsomething failed\n", 1700000000 + i, i);
      }));
  for (const char* day : {"2026-03-01", "2026-03-02", "2026-03-03"}) {
    put(dir / fmt::format("paperloom.log.{}", day), filled(1048576, [&](std::size_t i) {
          return fmt::format("{}T{:02}:{:02}:{:02}.000Z info paperloom_lib: a line of the daily log number {}\n", day,
                             (i / 3600) % 24, (i / 60) % 60, i % 60, i);
        }));
  }

  std::vector<double> begin_ms, floor_ms;
  std::size_t kept = 0;
  for (int run = 0; run < 31; ++run) {
    cw::write_sentinel(dir, previous);
    const auto t0 = Clock::now();
    cw::begin_session_in(dir, "1.1.117", {.install_hooks = false, .heartbeat = false});
    begin_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (auto p = cw::take_pending()) kept += p->signal ? 1 : 0;

    const auto t1 = Clock::now();
    std::size_t bytes = read_whole(dir / "session-running.json").size() + read_whole(dir / "crash.log").size() +
                        read_whole(dir / "panic.log").size();
    for (const char* day : {"2026-03-01", "2026-03-02", "2026-03-03"}) bytes += read_whole(dir / fmt::format("paperloom.log.{}", day)).size();
    floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    if (bytes < 3u << 20) std::fprintf(stderr, "the fixture is short: %zu bytes\n", bytes);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (kept != 31) {
    std::fprintf(stderr, "the crash was not found in %zu of 31 runs\n", 31 - kept);
    return 1;
  }
  const double b = median(begin_ms), f = median(floor_ms);
  std::printf("reading the same files (floor): %.2f ms\n", f);
  std::printf("begin_session after a crash:    %.2f ms\n", b);
  std::printf("crash_watch_bench: begin_ms=%.2f ratio=%.2f\n", b, f > 0 ? b / f : 0.0);
  return 0;
}
