// The research graph and the README index on a synthetic library: 10,000 papers
// with 30,000 citation connections (a third to other library papers, the rest to
// outside works shared by several papers) and 2,000 notes holding 10,000 links.
//
// The library is followed, as the program follows the library it has open: a
// watch of its folder vouches for the stamps of its notes and papers' notes.
//
//   cold:    build_research_graph's build with an empty cache (index reads, notes
//            scan, assembly, fingerprint with every stamp taken afresh);
//   cached:  the same request again, four times, answered from the cache as the
//            command answers it (the fingerprint, and the stored graph shared, not
//            copied); a cached call that assembled again is counted and printed;
//   answer:  a cached call as the page gets it: the cached build, the command's
//            answer made of it, and that answer written as the reply's JSON text;
//   readme:  a whole README pass of a fresh indexer over the library.
//
// The floor, measured in the same run: what every cached answer of a followed
// library has to do, by plain loops on one thread: the look-ups of the library
// folder and of the index's three files, one hash of the request's texts (the
// fingerprint is made of them), and one copy of the written answer. Beside it,
// for comparison, a full fingerprint and the look-ups it makes (one stat per
// note file and per paper's note, the index's three files and the walk of the
// notes folder).
//
// Each is the median of several runs; the same figures at half the size show
// how they grow. Ends with one summary line, the floor last:
//   graph_bench: cold_ms=C cached_ms=H answer_ms=A readme_ms=R answer_floor_ms=F
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs/chosen_roots.h"
#include "core/db/connections.h"
#include "core/db/index.h"
#include "core/db/sqlite.h"
#include "core/graph/cache.h"
#include "core/graph/follow.h"
#include "core/graph/siphash.h"
#include "core/graph/stamps.h"
#include "core/graph/notes_scan.h"
#include "core/json/output.h"
#include "core/readme_index/readme_index.h"
#include "bench/synthetic_library.h"

namespace {

namespace fs = std::filesystem;
namespace conn = paperloom_core::db::connections;
namespace gt = paperloom_core::graph::types;
using Clock = std::chrono::steady_clock;

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::stoul(v)) : fallback;
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Library {
  fs::path root;
  std::vector<gt::PaperBrief> papers;
  ~Library() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void make_library(Library& lib, std::size_t papers, std::size_t connections, std::size_t notes, std::size_t links) {
  paperloom_bench::Rng rng{0x9e3779b97f4a7c15ULL};
  lib.root = fs::temp_directory_path() / fmt::format("paperloom-graph-bench-{}-{}", ::getpid(), papers);
  fs::remove_all(lib.root);
  fs::create_directories(lib.root / ".paperloom");
  // A library the researcher chose, as the folder dialog keeps one.
  paperloom_core::files::choose_root_for_run(lib.root);
  put(lib.root / "paperloom.json", R"({"lists":[{"name":"Reading","items":[{"paperId":"p1"},{"paperId":"p2"}]}]})");
  conn::LibraryIndex index;
  for (std::size_t i = 0; i < papers; ++i) {
    const std::string id = fmt::format("p{}", i);
    const fs::path folder = lib.root / id;
    put(folder / "metadata.yaml", fmt::format("title: \"Paper number {} on graphs\"\nauthors:\n  - \"Doe, Jane\"\n  - \"John "
                                              "Smith\"\npublished: \"{}-01-01\"\narxiv_id: \"2101.{:05}\"\n",
                                              i, 1990 + i % 35, i));
    if (i % 5 == 0) put(folder / "notes.md", fmt::format("Notes of [another](../p{}/notes.md)\n", rng.below(papers)));
    lib.papers.push_back({id, folder.string(), fmt::format("Paper number {} on graphs", i), fmt::format("{}-01-01", 1990 + i % 35)});
    index.by_canon[fmt::format("arxiv:2101.{:05}", i)] = id;
  }
  // Connections: a third to library papers, the rest to outside works that several papers cite.
  auto db = paperloom_core::db::open(lib.root);
  if (!db) {
    std::fprintf(stderr, "graph_bench: %s\n", db.error().display().c_str());
    std::exit(1);
  }
  const auto drawn = paperloom_bench::draw_refs(
      rng, {papers, connections / papers, std::max<std::size_t>(1, connections / 10)});
  std::vector<std::vector<conn::ConnectionEdge>> edges;
  edges.reserve(papers);
  for (std::size_t i = 0; i < papers; ++i) {
    std::vector<conn::RefRow> refs;
    for (const auto& d : drawn[i]) {
      if (d.library) refs.push_back({fmt::format("2101.{:05}", *d.library), {}, {}, {}});
      else refs.push_back({{}, fmt::format("10.5555/out.{}", d.outside), fmt::format("Outside work {}", d.slot), {}});
    }
    edges.push_back(conn::refs_to_edges(fmt::format("p{}", i), refs, index, conn::kSourceRefs));
  }
  auto st = paperloom_bench::write_connections(*db, edges);
  if (!st) {
    std::fprintf(stderr, "graph_bench: %s\n", st.error().display().c_str());
    std::exit(1);
  }
  const std::size_t per_note = links / notes;
  for (std::size_t n = 0; n < notes; ++n) {
    std::string text = fmt::format("# Note {}\n\nSome words about the topic.\n", n);
    for (std::size_t k = 0; k < per_note; ++k) {
      if (k % 2 == 0) {
        const std::size_t other = rng.below(notes);
        text += fmt::format("See ![[../topic{}/n{}.md]].\n", other % 20, other);
      }
      else text += fmt::format("Cites [paper](pl://paper/p{}).\n", rng.below(papers));
    }
    put(lib.root / "notes" / fmt::format("topic{}", n % 20) / fmt::format("n{}.md", n), text);
  }
}

// One stat per file a fingerprint stamps, in a plain loop; answers how many exist.
std::size_t stat_floor(const Library& lib) {
  std::size_t seen = 0;
  struct stat st {};
  const std::string db = (lib.root / ".paperloom" / "index.db").string();
  for (const std::string& p : {db, db + "-wal", db + "-shm"}) seen += ::stat(p.c_str(), &st) == 0;
  for (const auto& n : paperloom_core::graph::notes_scan::walk_notes_dir(lib.root / "notes")) {
    seen += ::stat(n.c_str(), &st) == 0;
  }
  for (const auto& p : lib.papers) seen += ::stat((p.folder_path + "/notes.md").c_str(), &st) == 0;
  return seen;
}

// What a cached answer of a followed library cannot do without: the library
// folder's and the index's look-ups, and one pass of the hash over the request.
std::size_t answer_floor(const Library& lib) {
  std::size_t seen = 0;
  struct stat st {};
  seen += ::stat(lib.root.c_str(), &st) == 0;
  const std::string db = (lib.root / ".paperloom" / "index.db").string();
  for (const std::string& p : {db, db + "-wal", db + "-shm"}) seen += ::stat(p.c_str(), &st) == 0;
  paperloom_core::graph::SipHasher13 h;
  for (const auto& p : lib.papers) {
    h.write(p.id);
    h.write(p.folder_path);
    if (p.title) h.write(*p.title);
    if (p.published) h.write(*p.published);
  }
  return seen + (h.finish() & 1);
}

struct Figures {
  double cold = 0, cached = 0, answer = 0, floor = 0, readme = 0, fingerprint = 0, full_fingerprint = 0, stats = 0,
         afresh = 0;
  std::size_t nodes = 0, edges = 0, cached_calls = 0, rebuilt = 0, answer_bytes = 0, lookups = 0;
};

Figures measure(const Library& lib, std::size_t runs) {
  Figures f;
  std::vector<double> cold, cached, answer, floor, readme, fingerprint, full_fingerprint, stats, afresh;
  const gt::GraphRoot root;
  for (std::size_t r = 0; r < runs; ++r) {
    paperloom_core::graph::cache::reset_for_tests();
    auto t0 = Clock::now();
    // As the command asks: the graph shared with the cache, not a copy of it.
    auto g = paperloom_core::graph::cache::build_shared(lib.root.string(), lib.papers, root, {});
    cold.push_back(ms_since(t0));
    f.nodes = g.graph->nodes.size();
    f.edges = g.graph->edges.size();
    // Several cached calls a run, as the page makes them; each one that assembled
    // again is counted (a cache keyed on stamps that reads move would).
    for (int c = 0; c < 4; ++c) {
      const std::size_t before = paperloom_core::graph::cache::assemblies_for_tests();
      t0 = Clock::now();
      auto h = paperloom_core::graph::cache::build_shared(lib.root.string(), lib.papers, root, {});
      cached.push_back(ms_since(t0));
      if (paperloom_core::graph::cache::assemblies_for_tests() != before) ++f.rebuilt;
      ++f.cached_calls;
      if (h.graph->nodes.size() != g.graph->nodes.size() || h.graph->edges.size() != g.graph->edges.size()) {
        std::fprintf(stderr, "graph_bench: cached graph differs\n");
      }
      // Where a cached answer's time goes: the fingerprint of the inputs alone.
      const std::size_t lookups = paperloom_core::graph::stamps::lookups_for_tests();
      t0 = Clock::now();
      auto fp = paperloom_core::graph::cache::input_fingerprint(lib.root.string(), lib.papers, root, {});
      fingerprint.push_back(ms_since(t0));
      f.lookups = paperloom_core::graph::stamps::lookups_for_tests() - lookups;
      if (fp != h.fingerprint) std::fprintf(stderr, "graph_bench: fingerprint differs\n");
      // The same with every stamp looked up, as without a watch: it must agree.
      t0 = Clock::now();
      auto full = paperloom_core::graph::cache::full_input_fingerprint(lib.root.string(), lib.papers, root, {});
      full_fingerprint.push_back(ms_since(t0));
      if (full != fp) std::fprintf(stderr, "graph_bench: the followed fingerprint differs from the full one\n");
      t0 = Clock::now();
      if (stat_floor(lib) == 0) std::fprintf(stderr, "graph_bench: the stats saw nothing\n");
      stats.push_back(ms_since(t0));
      if (c == 0) {
        // The first fingerprint once followed, which takes every stamp afresh.
        paperloom_core::graph::follow::forget_for_tests();
        t0 = Clock::now();
        auto again = paperloom_core::graph::cache::input_fingerprint(lib.root.string(), lib.papers, root, {});
        afresh.push_back(ms_since(t0));
        if (again != fp) std::fprintf(stderr, "graph_bench: the fingerprint taken afresh differs\n");
      }
      // As the page gets it: the command's answer, written as the reply's text.
      const std::size_t before_answer = paperloom_core::graph::cache::assemblies_for_tests();
      t0 = Clock::now();
      auto a = paperloom_core::graph::cache::build_shared(lib.root.string(), lib.papers, root, {});
      const std::string text = paperloom_core::json::dump_compact(paperloom_core::graph::cache::answer(a));
      answer.push_back(ms_since(t0));
      if (paperloom_core::graph::cache::assemblies_for_tests() != before_answer) ++f.rebuilt;
      ++f.cached_calls;
      f.answer_bytes = text.size();
      // The floor: what every cached answer does, and one copy of the text.
      t0 = Clock::now();
      std::size_t seen = answer_floor(lib);
      const std::string copy = text;
      floor.push_back(ms_since(t0));
      if (seen == 0 || copy.size() != text.size()) std::fprintf(stderr, "graph_bench: floor saw nothing\n");
    }
  }
  for (std::size_t r = 0; r < runs; ++r) {
    fs::remove(lib.root / "README.md");
    paperloom_core::readme_index::ReadmeIndexer ix;
    auto t0 = Clock::now();
    auto out = ix.refresh(lib.root);
    readme.push_back(ms_since(t0));
    if (!out) std::fprintf(stderr, "graph_bench: README pass failed: %s\n", out.error().display().c_str());
  }
  f.cold = median(cold);
  f.cached = median(cached);
  f.fingerprint = median(fingerprint);
  f.full_fingerprint = median(full_fingerprint);
  f.stats = median(stats);
  f.afresh = median(afresh);
  f.answer = median(answer);
  f.floor = median(floor);
  f.readme = median(readme);
  return f;
}

}  // namespace

int main() {
  const std::size_t papers = env_or("GRAPH_BENCH_PAPERS", 10000);
  const std::size_t runs = env_or("GRAPH_BENCH_RUNS", 5);
  Figures half, full;
  {
    Library lib;
    make_library(lib, papers / 2, papers * 3 / 2, papers / 10, papers / 2);
    const auto followed = paperloom_core::graph::follow::follow(lib.root.string());
    if (!followed) std::fprintf(stderr, "graph_bench: the library could not be followed\n");
    half = measure(lib, runs);
  }
  {
    Library lib;
    make_library(lib, papers, papers * 3, papers / 5, papers);
    const auto followed = paperloom_core::graph::follow::follow(lib.root.string());
    if (!followed) std::fprintf(stderr, "graph_bench: the library could not be followed\n");
    full = measure(lib, runs);
  }
  std::printf("half size (%zu papers): cold %.1f ms, cached %.1f ms, cached answer with its JSON %.1f ms, README %.1f ms\n",
              papers / 2, half.cold, half.cached, half.answer, half.readme);
  std::printf("full size (%zu papers, %zu nodes, %zu edges): cold %.1f ms, cached %.1f ms, cached answer with its JSON "
              "%.1f ms (%.1f MB), README %.1f ms\n",
              papers, full.nodes, full.edges, full.cold, full.cached, full.answer, full.answer_bytes / 1e6, full.readme);
  std::printf("of a cached answer at full size, the fingerprint of the inputs alone: %.1f ms (without the watch: %.1f "
              "ms, of which its stats alone %.1f ms)\n",
              full.fingerprint, full.full_fingerprint, full.stats);
  std::printf("the first fingerprint once followed, every stamp taken afresh: %.1f ms\n", full.afresh);
  std::printf("file look-ups of a fingerprint while the watch vouches: %zu (half size), %zu (full size)\n", half.lookups,
              full.lookups);
  std::printf("cached calls that assembled again: %zu of %zu (half size), %zu of %zu (full size)\n", half.rebuilt,
              half.cached_calls, full.rebuilt, full.cached_calls);
  std::printf("growth from half to full size: cold x%.2f, cached x%.2f, cached answer x%.2f, README x%.2f\n",
              full.cold / half.cold, full.cached / half.cached, full.answer / half.answer, full.readme / half.readme);
  std::printf("graph_bench: cold_ms=%.1f cached_ms=%.1f answer_ms=%.1f readme_ms=%.1f answer_floor_ms=%.1f\n", full.cold,
              full.cached, full.answer, full.readme, full.floor);
  return 0;
}
