// The background synchronisation on a library of 10,000 small files under git,
// laid out as the program lays a library out (one folder per paper):
// (1) an idle cycle (nothing changed, nothing new on the remote) beside the git
// work such a cycle cannot do without, `git status --porcelain` and a fetch
// that brings nothing, in the same run and in turns with it; (2) a cycle with one changed file,
// committed and pushed to a local bare remote, beside the floor
// `git add -A && git commit -q && git push -q`. Medians of several runs.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/git_cli/run.h"
#include "app/universe/git_autocommit/cycle.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace ga = paperloom_lib::universe::git_autocommit;
namespace git_cli = paperloom_lib::git_cli;
using Clock = std::chrono::steady_clock;

constexpr int kPapers = 2500;
// What a paper folder holds besides its PDF, four files a paper.
constexpr const char* kPaperFiles[] = {"metadata.yaml", "tags.yaml", "attachments.json", "note.md"};
constexpr int kRuns = 15;

// Through the program's own git runner, as the cycle starts git.
void sh(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = git_cli::run_with(dir, args, {}, std::nullopt, git_cli::Limits{std::chrono::seconds(600), std::nullopt});
  if (!r || r->code != 0) {
    std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), r ? r->err.c_str() : r.error().text().c_str());
    std::exit(1);
  }
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double ms_of(const std::function<void()>& f) {
  const auto t = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The medians of a measurement and its floor, taken in turns so that a load
// that comes and goes on a shared machine weighs on both alike.
template <class F, class G>
std::pair<double, double> paired_median_ms(F&& floor, G&& measured) {
  std::vector<double> a, b;
  for (int i = 0; i < kRuns; ++i) {
    a.push_back(ms_of([&] { floor(i); }));
    b.push_back(ms_of([&] { measured(i); }));
  }
  return {median(a), median(b)};
}

// A folder named like the program's (a UUID), one per paper.
std::string paper_folder(int i) {
  return fmt::format("papers/{:08x}-{:04x}-4{:03x}", 0x9e3779b9u * static_cast<unsigned>(i + 1), i, i % 4096);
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
    for (int i = 0; i < kPapers; ++i) {
      const fs::path folder = work / paper_folder(i);
      for (const char* f : kPaperFiles) paperloom_testing::write_file(folder / f, fmt::format("# {} of paper {}\n", f, i));
    }
    sh(dir.path(), {"init", "-q", "--bare", bare.string()});
    // A remote on this computer is one the user picked with Choose folder.
    paperloom_core::files::note_picked(bare);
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

  double status_ms = 0;
  const git_cli::Limits limits{std::chrono::milliseconds(120000), std::nullopt};
  const auto [idle_floor_ms, idle_ms] = paired_median_ms(
      [&](int) {
        const auto t = Clock::now();
        // Through the program's own git runner, so the floor pays the same process start.
        auto r = git_cli::run_with(lib, {"status", "--porcelain"}, {}, std::nullopt, limits);
        status_ms += std::chrono::duration<double, std::milli>(Clock::now() - t).count() / kRuns;
        auto f = git_cli::run_with(lib, {"fetch", "--quiet", "--progress", "origin"}, {}, std::nullopt, limits);
        if (!r || !f || r->code != 0 || f->code != 0) std::fprintf(stderr, "the idle floor's git failed\n");
      },
      [&](int) { (void)ga::run_once(sink, lib.string(), s); });
  const auto [floor_ms, change_ms] = paired_median_ms(
      [&](int i) {
        paperloom_testing::write_file(floor / paper_folder(0) / "note.md", fmt::format("# changed {}\n", i));
        sh(floor, {"add", "-A"});
        sh(floor, {"commit", "-q", "-m", "change"});
        sh(floor, {"push", "-q"});
      },
      [&](int i) {
        paperloom_testing::write_file(lib / paper_folder(0) / "note.md", fmt::format("# changed {}\n", i));
        auto rep = ga::run_once(sink, lib.string(), s);
        if (!rep.pushed) std::fprintf(stderr, "cycle did not push\n");
      });
  std::printf("git status --porcelain (mean): %.1f ms\nstatus + fetch (idle floor): %.1f ms\nidle cycle: %.1f ms\n"
              "add+commit+push: %.1f ms\nchanged cycle: %.1f ms\n",
              status_ms, idle_floor_ms, idle_ms, floor_ms, change_ms);
  std::printf("sync_bench: idle_ratio=%.2f change_ratio=%.2f\n", idle_ms / idle_floor_ms, change_ms / floor_ms);
  return 0;
}
