// The index rebuild and the reconciliation on a library of 10,000 paper folders
// written from the synthetic library, each against its floor measured in the
// same run:
//
// 1. migrate_sidecars_to_index with "clean" (a new index, every folder read and
//    written, the connections rebuilt) against reading every folder's sidecar
//    files once and one upsert_many of the same records into a fresh index;
// 2. reconcile_index on the unchanged library, as every library open runs it,
//    against the same file examinations (the walk and the stamps of every
//    folder) plus one read of the index rows;
// 3. reconcile_index on the same library moved to another folder (every row
//    names its old place, no file changed), against the fresh rebuild of 1;
// 4. reconcile_index when every folder is newer than its row (a real re-index
//    of the whole library), against the fresh rebuild of 1;
// 5. the same when every paper's text changed too (each search row is taken
//    out of the search index and written anew), once, against the same;
// 6. the open of a library whose index file is damaged (its whole index
//    rebuilt from the folders before the open answers), against the fresh
//    rebuild of 1.
//
// Run it on two cores of its own: taskset -c 0,1 build/release/bench/migrate_bench
// Ends with one summary line:
//   migrate_bench: rebuild_ratio=R reconcile_ratio=Q moved_ratio=M reindex_ratio=X changed_ratio=C damaged_ratio=D
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/migrations/migrate_index.h"
#include "app/migrations/recover_index.h"
#include "bench/synthetic_library.h"
#include "core/fs/chosen_roots.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/events.h"
#include "core/pipeline/paper_walk.h"
#include "core/pipeline/reindex.h"

namespace {

namespace fs = std::filesystem;
namespace db = paperloom_core::db;
namespace mi = paperloom_lib::commands::migrate_index;
using Clock = std::chrono::steady_clock;

std::size_t env_or(const char* name, std::size_t fallback) {
  if (const char* v = std::getenv(name)) return static_cast<std::size_t>(std::stoul(v));
  return fallback;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Dir {
  fs::path path;
  explicit Dir(const std::string& name) {
    path = fs::temp_directory_path() / fmt::format("paperloom-migrate-bench-{}-{}", name, ::getpid());
    fs::remove_all(path);
    fs::create_directories(path / ".paperloom");
    // A library the researcher chose, as the folder dialog keeps one.
    paperloom_core::files::choose_root_for_run(path);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class CountingSink final : public paperloom_core::events::EventSink {
 public:
  std::size_t events = 0;
  void emit_json(std::string, paperloom_core::json::Json) override { ++events; }
};

// The floor of the rebuild: every folder's sidecars read once, the records written
// in one upsert_many.
double rebuild_floor(const fs::path& library) {
  Dir fresh("floor");
  auto conn = db::open(fresh.path);
  if (!conn) return 0;
  const auto t0 = Clock::now();
  std::vector<db::papers::PaperUpsert> rows;
  for (const auto& f : paperloom_core::pipeline::paper_walk::walk(library).folders) {
    auto row = paperloom_core::pipeline::reindex::parse_paper_folder(f.path);
    if (row) rows.push_back(std::move(*row));
  }
  auto written = db::papers::upsert_many(*conn, std::move(rows));
  const double s = seconds_since(t0);
  (void)written;
  (void)conn->close();
  return s;
}

std::int64_t stat_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The floor of the reconciliation: the walk, the seven examinations per folder,
// one read of the rows.
double reconcile_floor(const fs::path& library) {
  auto conn = db::open(library);
  if (!conn) return 0;
  const auto t0 = Clock::now();
  std::int64_t sink = 0;
  for (const auto& f : paperloom_core::pipeline::paper_walk::walk(library).folders) {
    for (const char* name : {"metadata.yaml", "tags.yaml", "links.json", "attachments.json", "openalex.json",
                             "fulltext.txt", "references.json"}) {
      sink += stat_ms(f.path / name);
    }
  }
  auto rows = conn->call([](db::Db& d) -> paperloom_core::Result<std::size_t> {
    auto st = d.prepare("SELECT id, COALESCE(updated_at, 0), arxiv_id, doi, title, folder_path FROM papers");
    if (!st) return std::unexpected(st.error());
    std::size_t n = 0;
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto id = st->text(0);
      auto at = st->i64(1);
      auto a = st->opt_text(2);
      auto b = st->opt_text(3);
      auto c = st->opt_text(4);
      auto e = st->text(5);
      n += id && at && a && b && c && e;
    }
    return n;
  });
  const double s = seconds_since(t0);
  if (sink == 42 && rows) fmt::print(" ");
  return s;
}

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main() {
  const std::size_t n = env_or("MIGRATE_BENCH_FOLDERS", 10000);
  const int runs = static_cast<int>(env_or("MIGRATE_BENCH_RUNS", 3));
  auto corpus = paperloom_bench::make_corpus(n);
  Dir library("library");
  paperloom_bench::write_folders(library.path, corpus, n);
  auto sink = std::make_shared<CountingSink>();

  double rebuild = 0, floor = 0;
  std::size_t events = 0;
  rebuild = best_of(runs, [&] {
    sink->events = 0;
    const auto t0 = Clock::now();
    auto r = mi::migrate_sidecars_to_index_inner(sink, {library.path.string(), true});
    const double s = seconds_since(t0);
    if (!r || r->imported != n) fmt::print("rebuild: {} of {} indexed\n", r ? r->imported : 0, n);
    events = sink->events;
    return s;
  });
  floor = best_of(runs, [&] { return rebuild_floor(library.path); });
  fmt::print("rebuild: {} folders in {:.2f} s ({} progress events), floor (read once + one upsert_many) {:.2f} s, ratio {:.2f}\n",
             n, rebuild, events, floor, rebuild / floor);

  // The index file is overwritten with bytes that are no database, its worker
  // gone: the next open sets it aside and rebuilds the whole index.
  db::set_damaged_index_rebuild([](const db::DamagedIndex& d, const db::IndexConnection& fresh) {
    mi::rebuild_damaged_index(d, fresh);
  });
  std::size_t recovered = 0;
  double damaged = best_of(runs, [&] {
    if (auto c = db::open(library.path)) (void)c->close();
    db::wait_for_index_checks();
    const fs::path index = db::index_path(library.path);
    for (const char* extra : {"-wal", "-shm"}) fs::remove(index.string() + extra);
    std::ofstream(index, std::ios::trunc | std::ios::binary) << std::string(8192, 'x');
    const auto t0 = Clock::now();
    auto conn = db::open(library.path);
    const double s = seconds_since(t0);
    recovered = 0;
    if (conn) {
      auto counted = conn->call([](db::Db& d) -> paperloom_core::Result<std::int64_t> {
        auto v = d.query_value<std::int64_t>("SELECT COUNT(*) FROM papers");
        if (!v) return std::unexpected(v.error());
        return v->value_or(0);
      });
      recovered = counted ? static_cast<std::size_t>(*counted) : 0;
    }
    if (recovered != n) fmt::print("damaged: {} of {} listed after the rebuild\n", recovered, n);
    for (const auto& e : fs::directory_iterator(library.path / ".paperloom")) {
      if (e.path().filename().string().starts_with("index.db.damaged-")) fs::remove(e.path());
    }
    return s;
  });
  fmt::print("damaged: {} of {} folders listed after the open rebuilt a damaged index in {:.2f} s, fresh rebuild {:.2f} s, ratio {:.2f}\n",
             recovered, n, damaged, rebuild, damaged / rebuild);

  double reconcile = best_of(runs, [&] {
    const auto t0 = Clock::now();
    auto r = mi::reconcile_index_inner(sink, library.path.string());
    const double s = seconds_since(t0);
    if (!r || r->reindexed != 0 || r->deleted != 0 || r->scanned != n) {
      fmt::print("reconcile: not a clean run ({} scanned, {} re-indexed, {} deleted)\n", r ? r->scanned : 0,
                 r ? r->reindexed : 0, r ? r->deleted : 0);
    }
    return s;
  });
  double rfloor = best_of(runs, [&] { return reconcile_floor(library.path); });
  fmt::print("reconcile: {} folders unchanged in {:.3f} s, floor (same examinations + one row read) {:.3f} s, ratio {:.2f}\n",
             n, reconcile, rfloor, reconcile / rfloor);

  // The library moves to a folder beside it and back, a reconciliation at each
  // new place; the index's worker lets go of the file before each move.
  const fs::path away = library.path.string() + "-moved";
  fs::path here = library.path;
  std::size_t relocated = 0;
  double moved = best_of(runs, [&] {
    if (auto c = db::open(here)) (void)c->close();
    const fs::path there = here == library.path ? away : library.path;
    fs::rename(here, there);
    here = there;
    const auto t0 = Clock::now();
    auto r = mi::reconcile_index_inner(sink, here.string());
    const double s = seconds_since(t0);
    relocated = r ? r->relocated : 0;
    if (!r || r->relocated != n || r->reindexed != 0) {
      fmt::print("moved: not a path update ({} relocated, {} re-indexed)\n", relocated, r ? r->reindexed : 0);
    }
    return s;
  });
  if (here != library.path) {
    if (auto c = db::open(here)) (void)c->close();
    fs::rename(here, library.path);
    (void)mi::reconcile_index_inner(sink, library.path.string());
  }
  fmt::print("moved: {} of {} folders found in another place in {:.3f} s, fresh rebuild {:.2f} s, ratio {:.3f}\n",
             relocated, n, moved, rebuild, moved / rebuild);

  // Every row older than its folder: the whole library is read again.
  std::size_t reindexed = 0;
  double reindex = best_of(runs, [&] {
    auto conn = db::open(library.path);
    if (!conn) return 0.0;
    (void)conn->call([](db::Db& d) { return d.exec("UPDATE papers SET updated_at = 0"); });
    const auto t0 = Clock::now();
    auto r = mi::reconcile_index_inner(sink, library.path.string());
    const double s = seconds_since(t0);
    reindexed = r ? r->reindexed : 0;
    return s;
  });
  fmt::print("reindex: {} of {} folders read again in {:.2f} s, fresh rebuild {:.2f} s, ratio {:.2f}\n", reindexed, n,
             reindex, rebuild, reindex / rebuild);

  // Every paper's full text gets a new last line: its search row must change.
  std::size_t changed_n = 0;
  double changed = 0;
  {
    for (const auto& f : paperloom_core::pipeline::paper_walk::walk(library.path).folders) {
      std::ofstream(f.path / "fulltext.txt", std::ios::app) << "\nrevised once more\n";
    }
    const auto t0 = Clock::now();
    auto r = mi::reconcile_index_inner(sink, library.path.string());
    changed = seconds_since(t0);
    changed_n = r ? r->reindexed : 0;
  }
  fmt::print("changed: {} of {} folders with new text read again in {:.2f} s, fresh rebuild {:.2f} s, ratio {:.2f}\n",
             changed_n, n, changed, rebuild, changed / rebuild);

  if (auto c = db::open(library.path)) (void)c->close();
  fmt::print(
      "migrate_bench: rebuild_ratio={:.2f} reconcile_ratio={:.2f} moved_ratio={:.3f} reindex_ratio={:.2f} "
      "changed_ratio={:.2f} damaged_ratio={:.2f}\n",
      rebuild / floor, reconcile / rfloor, moved / rebuild, reindex / rebuild, changed / rebuild, damaged / rebuild);
  return 0;
}
