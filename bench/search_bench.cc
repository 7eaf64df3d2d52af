// The notes search against ripgrep over the same files, and the duplicate
// finder on the synthetic library of 10,000 papers.
//
//   notes: 1,500 Markdown notes of 200 KB each; the same two words searched by
//          notes_search and by `rg -i`, alternating, median of the runs;
//   dups:  library_find_duplicates' work (query and grouping) on a library in
//          which one paper in fifty is stored twice, median of the runs.
//
// Ends with one summary line:
//   search_bench: notes_vs_rg=R dup_ms=D
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/synthetic_library.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/search/duplicates.h"
#include "core/search/notes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace db = paperloom_core::db;
namespace notes = paperloom_core::search::notes;
using Clock = std::chrono::steady_clock;
using paperloom_bench::Rng;

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::stoul(v)) : fallback;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Dir {
  fs::path path;
  explicit Dir(const char* name) {
    path = fs::temp_directory_path() / fmt::format("paperloom-search-bench-{}-{}", name, ::getpid());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
};

// Runs ripgrep with its output thrown away; false when it could not run.
bool run_rg(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;  // 1: no match
}

}  // namespace

int main() {
  const std::size_t note_count = env_or("SEARCH_BENCH_NOTES", 1500);
  const std::size_t note_bytes = env_or("SEARCH_BENCH_NOTE_BYTES", 200 * 1024);
  const std::size_t paper_count = env_or("SEARCH_BENCH_PAPERS", 10000);
  const std::size_t runs = env_or("SEARCH_BENCH_RUNS", 7);

  // ---- notes ----
  paperloom_bench::Corpus words = paperloom_bench::make_corpus(0);
  Dir root("notes");
  {
    Rng rng{42};
    fs::create_directories(root.path / "notes");
    for (std::size_t i = 0; i < note_count; ++i) {
      fs::path p = root.path / "notes" / fmt::format("topic-{:02d}", i % 40) / fmt::format("note-{:05d}.md", i);
      fs::create_directories(p.parent_path());
      std::ofstream out(p, std::ios::binary);
      out << "# " << paperloom_bench::sentence_text(words, rng, 40) << "\n\n";
      out << paperloom_bench::sentence_text(words, rng, note_bytes);
    }
  }
  const std::string w1 = words.words[400], w2 = words.words[2500];
  const std::string query = w1 + " " + w2;
  std::vector<double> ours, rg;
  bool rg_ok = true;
  for (std::size_t r = 0; r < runs + 1; ++r) {  // the first round warms the page cache
    auto t0 = Clock::now();
    auto reply = notes::notes_search({root.path.string(), query, 8, std::nullopt});
    double a = ms_since(t0);
    t0 = Clock::now();
    rg_ok = rg_ok && run_rg({"rg", "-i", "-c", "-e", w1, "-e", w2, (root.path / "notes").string()});
    double b = ms_since(t0);
    if (r == 0) {
      fmt::print("notes: {} files, scanned {}, {} hits, query \"{}\"\n", note_count, reply.scanned, reply.hits.size(), query);
      continue;
    }
    ours.push_back(a);
    rg.push_back(b);
  }
  double ours_ms = median(ours), rg_ms = median(rg);
  fmt::print("notes_search median {:.1f} ms; rg -i median {:.1f} ms{}\n", ours_ms, rg_ms, rg_ok ? "" : " (rg failed)");

  // ---- duplicates ----
  constexpr std::size_t kDuplicateEvery = 50;
  std::size_t expected_groups = 0;
  Dir lib("library");
  {
    // The finder reads only titles, years, authors and import times: the
    // papers are those of the synthetic library, without their full text, and
    // one in fifty stored a second time as a user meets it (another id, the
    // title in other case and punctuation), so the grouping has work to do.
    auto corpus = paperloom_bench::make_corpus(paper_count, false);
    const std::size_t originals = corpus.papers.size();
    for (std::size_t i = 0; i < originals; i += kDuplicateEvery) {
      auto copy = corpus.papers[i];
      copy.id = "dup-" + copy.id;
      copy.folder_path = "/library/" + copy.id;
      copy.arxiv_id.reset();
      copy.doi.reset();
      for (char& ch : *copy.title) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      *copy.title += ".";
      corpus.papers.push_back(std::move(copy));
    }
    expected_groups = corpus.papers.size() - originals;
    auto conn = db::open(lib.path);
    if (!conn) {
      fmt::print(stderr, "index: {}\n", conn.error().display());
      return 1;
    }
    for (std::size_t i = 0; i < corpus.papers.size(); i += 500) {
      std::vector<db::papers::PaperUpsert> batch(
          corpus.papers.begin() + static_cast<std::ptrdiff_t>(i),
          corpus.papers.begin() + static_cast<std::ptrdiff_t>(std::min(i + 500, corpus.papers.size())));
      if (auto r = db::papers::upsert_many(*conn, std::move(batch)); !r) {
        fmt::print(stderr, "upsert: {}\n", r.error().display());
        return 1;
      }
    }
  }
  std::vector<double> dup;
  std::size_t groups = 0;
  for (std::size_t r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto found = paperloom_core::search::find_duplicates(lib.path);
    dup.push_back(ms_since(t0));
    if (!found) {
      fmt::print(stderr, "duplicates: {}\n", found.error().display());
      return 1;
    }
    groups = found->size();
  }
  double dup_ms = median(dup);
  fmt::print("duplicates: {} papers and {} stored twice, {} groups found, median {:.1f} ms\n", paper_count,
             expected_groups, groups, dup_ms);
  if (groups != expected_groups) {
    fmt::print(stderr, "duplicates: {} groups found where {} papers were stored twice\n", groups, expected_groups);
    return 1;
  }
  fmt::print("search_bench: notes_vs_rg={:.2f} dup_ms={:.1f}\n", rg_ms > 0 ? ours_ms / rg_ms : 0.0, dup_ms);
  return 0;
}
