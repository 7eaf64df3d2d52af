// Replays files through the fuzz targets, without a fuzzer: for CI (every seed
// and regression input under the sanitizers) and for reproducing a finding.
//
//   paperloom_fuzz TARGET FILE_OR_FOLDER...   feed each file to one target
//   paperloom_fuzz --all ROOT                 every target over ROOT/corpus/TARGET
//                                             and ROOT/regressions/TARGET
//   paperloom_fuzz --list                     the target names
//
// An input that takes longer than --max-seconds (default 30) fails the replay:
// the faults these targets guard against include unbounded time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define PL_FUZZ_TARGET(name) extern "C" int paperloom_fuzz_##name(const std::uint8_t*, std::size_t);
#include "fuzz_targets.inc"
#undef PL_FUZZ_TARGET

#if defined(__SANITIZE_ADDRESS__)
// An input that makes a parser ask for gigabytes fails here with a report
// instead of taking the machine's memory; ASAN_OPTIONS can still override it.
extern "C" const char* __asan_default_options() { return "hard_rss_limit_mb=3072:max_allocation_size_mb=2048"; }
#endif

namespace {

namespace fs = std::filesystem;

struct Target {
  std::string_view name;
  int (*run)(const std::uint8_t*, std::size_t);
};

const Target kTargets[] = {
#define PL_FUZZ_TARGET(name) {#name, &paperloom_fuzz_##name},
#include "fuzz_targets.inc"
#undef PL_FUZZ_TARGET
};

const Target* find_target(std::string_view name) {
  for (const auto& t : kTargets) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::vector<fs::path> inputs_in(const fs::path& p) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().filename().string()[0] != '.') out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
  } else if (fs::is_regular_file(p, ec)) {
    out.push_back(p);
  }
  return out;
}

// False when the input could not be read or took too long.
bool replay(const Target& t, const fs::path& file, double max_seconds) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", std::string(t.name).c_str(), file.c_str());
    return false;
  }
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto started = std::chrono::steady_clock::now();
  t.run(data.data(), data.size());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (seconds > max_seconds) {
    std::fprintf(stderr, "%s: %s took %.1f s (limit %.1f s)\n", std::string(t.name).c_str(), file.c_str(), seconds,
                 max_seconds);
    return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: paperloom_fuzz [--max-seconds N] TARGET FILE_OR_FOLDER...\n"
               "       paperloom_fuzz [--max-seconds N] --all ROOT\n"
               "       paperloom_fuzz --list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  double max_seconds = 30;
  if (args.size() >= 2 && args[0] == "--max-seconds") {
    max_seconds = std::atof(std::string(args[1]).c_str());
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() == 1 && args[0] == "--list") {
    for (const auto& t : kTargets) std::printf("%s\n", std::string(t.name).c_str());
    return 0;
  }
  if (args.size() == 2 && args[0] == "--all") {
    const fs::path root(args[1]);
    std::size_t count = 0, failed = 0;
    for (const auto& t : kTargets) {
      const auto seeds = inputs_in(root / "corpus" / t.name);
      if (seeds.empty()) {
        std::fprintf(stderr, "%s: no seed inputs in %s\n", std::string(t.name).c_str(), (root / "corpus" / t.name).c_str());
        ++failed;
      }
      auto files = seeds;
      const auto regressions = inputs_in(root / "regressions" / t.name);
      files.insert(files.end(), regressions.begin(), regressions.end());
      for (const auto& f : files) {
        ++count;
        if (!replay(t, f, max_seconds)) ++failed;
      }
    }
    std::printf("replayed %zu inputs through %zu targets, %zu failed\n", count, std::size(kTargets), failed);
    return failed ? 1 : 0;
  }
  if (args.size() < 2) return usage();
  const Target* t = find_target(args[0]);
  if (!t) {
    std::fprintf(stderr, "unknown target %s (see --list)\n", std::string(args[0]).c_str());
    return 2;
  }
  std::size_t count = 0, failed = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto files = inputs_in(fs::path(args[i]));
    if (files.empty()) {
      std::fprintf(stderr, "no input at %s\n", std::string(args[i]).c_str());
      ++failed;
    }
    for (const auto& f : files) {
      ++count;
      if (!replay(*t, f, max_seconds)) ++failed;
    }
  }
  std::printf("replayed %zu inputs through %s, %zu failed\n", count, std::string(t->name).c_str(), failed);
  return failed ? 1 : 0;
}
