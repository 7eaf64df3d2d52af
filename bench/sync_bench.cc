// The background synchronisation on a library of 10,000 small files under git:
// (1) an idle cycle (nothing changed, nothing new on the remote) beside a bare
// `git status --porcelain` in the same run; (2) a cycle with one changed file,
// committed and pushed to a local bare remote, beside the floor
// `git add -A && git commit -q && git push -q`. Medians of several runs.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/universe/git_autocommit/cycle.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace {

namespace fs = std::filesystem;
namespace ga = paperloom_lib::universe::git_autocommit;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
constexpr int kRuns = 15;

void sh(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = paperloom_testing::run_process(argv, {}, std::chrono::seconds(600));
  if (r.exit_code != 0) {
    std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), r.err.c_str());
    std::exit(1);
  }
}

template <class F>
double median_ms(F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto t = Clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  paperloom_testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  paperloom_testing::write_file(home / ".gitconfig", "[user]\n\tname = Bench\n\temail = bench@example.invalid\n[init]\n\tdefaultBranch = main\n");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", (home / ".gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

  const fs::path lib = dir.path() / "library";
  const fs::path floor = dir.path() / "floor";
  const fs::path remote = dir.path() / "remote.git";
  const fs::path floor_remote = dir.path() / "floor.git";
  for (const auto& [work, bare] : {std::pair{lib, remote}, std::pair{floor, floor_remote}}) {
    for (int i = 0; i < kFiles; ++i) {
      paperloom_testing::write_file(work / fmt::format("papers/{:03}/note-{:05}.md", i / 100, i), fmt::format("# note {}\n", i));
    }
    sh(dir.path(), {"init", "-q", "--bare", bare.string()});
    sh(work, {"init", "-q", "-b", "main"});
    sh(work, {"remote", "add", "origin", bare.string()});
    sh(work, {"add", "-A"});
    sh(work, {"commit", "-q", "-m", "library"});
    sh(work, {"push", "-q", "-u", "origin", "main"});
  }
  ga::Settings s;
  s.enabled = true;
  auto sink = paperloom_core::events::null_sink();
  (void)ga::run_once(sink, lib.string(), s);  // writes and pushes the managed ignore file once

  const double status_ms = median_ms([&](int) {
    auto r = paperloom_testing::run_process({"git", "-C", lib.string(), "status", "--porcelain"});
    (void)r;
  });
  const double idle_ms = median_ms([&](int) { (void)ga::run_once(sink, lib.string(), s); });
  const double floor_ms = median_ms([&](int i) {
    paperloom_testing::write_file(floor / "papers/000/note-00000.md", fmt::format("# changed {}\n", i));
    sh(floor, {"add", "-A"});
    sh(floor, {"commit", "-q", "-m", "change"});
    sh(floor, {"push", "-q"});
  });
  const double change_ms = median_ms([&](int i) {
    paperloom_testing::write_file(lib / "papers/000/note-00000.md", fmt::format("# changed {}\n", i));
    auto rep = ga::run_once(sink, lib.string(), s);
    if (!rep.pushed) std::fprintf(stderr, "cycle did not push\n");
  });
  std::printf("git status --porcelain: %.1f ms\nidle cycle: %.1f ms\nadd+commit+push: %.1f ms\nchanged cycle: %.1f ms\n",
              status_ms, idle_ms, floor_ms, change_ms);
  std::printf("sync_bench: idle_ratio=%.2f change_ratio=%.2f\n", idle_ms / status_ms, change_ms / floor_ms);
  return 0;
}
