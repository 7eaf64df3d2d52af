// The background update of an upgraded library's search table beside the
// list of its papers, on a library of PAPERLOOM_BENCH_PAPERS papers (default
// 10,000) whose index is that of the last release: its search table lacks the
// four-letter prefix index, so every open of it starts the update.
//
// The index file is written once per run; each measurement starts from a fresh
// copy of it in a library folder of its own:
//
// 1. list_alone: the whole list (pages of 500 along after_id, as the Library
//    page reads it through list_json) on the upgraded index once its update
//    has ended, read first on a fresh open of it: like the first read during
//    the update it is its connection's first, with nothing in its cache, so
//    list_ratio sets one cold first read against another. The warm reads
//    after it (median of 3) are printed beside it, not compared;
// 2. rebuild_alone: update_search_table on a plain connection of its own and
//    nothing else, the compaction included: the floor;
// 3. update_with_list: the open, which starts the update, and a reader that
//    reads the whole list as soon as the open answers and again every second
//    while the update runs; the time from the open until search is back
//    (the new table in place), until the whole update has ended (its space
//    given back: what rebuild_alone includes), and each whole list read meanwhile;
// 4. update_alone: the same update through the open with no list reads.
//
// Run it on two cores of its own: taskset -c 0,1 build/release/bench/search_update_bench
// Ends with one summary line:
//   search_update_bench: list_during_s=L list_alone_s=A list_ratio=R update_with_list_s=U rebuild_alone_s=F
//   update_ratio=Q update_alone_s=B search_back_s=S list_warm_s=W
// list_ratio = L / A: the first whole list read from the open during the update
// over the first whole list read on a fresh open after it (both cold); W is
// the warm reads' median, for reference. update_ratio = U / F.
// Any list short of rows, or an update that did not end with the search table
// current, prints a line that says so and exits 1.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/synthetic_library.h"
#include "core/db/fts_tokenizer.h"
#include "core/db/index.h"
#include "core/db/migrations.h"
#include "core/db/papers.h"
#include "core/db/schema.h"
#include "core/db/sqlite.h"
#include "core/fs/chosen_roots.h"
#include "core/tasks.h"

namespace {

namespace fs = std::filesystem;
namespace db = paperloom_core::db;
namespace migrations = paperloom_core::db::migrations;
namespace tasks = paperloom_core::tasks;
using paperloom_core::Result;
using paperloom_core::Status;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPage = 500;
constexpr int kListRuns = 3;
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kListPause = std::chrono::seconds(1);
// Words of full text a paper: about what the update copies of a short paper.
constexpr std::size_t kFulltextWords = 400;

std::size_t env_or(const char* name, std::size_t fallback) {
  if (const char* v = std::getenv(name); v && *v) return static_cast<std::size_t>(std::stoul(v));
  return fallback;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string joined(const std::vector<double>& v) {
  std::string out;
  for (double t : v) out += fmt::format("{}{:.3f}", out.empty() ? "" : ", ", t);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// What went wrong, printed before the exit; the run goes on to clean up.
std::vector<std::string> failures;
void fail(std::string what) {
  fmt::print("search_update_bench: FAILED: {}\n", what);
  std::fflush(stdout);
  failures.push_back(std::move(what));
}

// The run's folder: a HOME of its own (with its XDG folders), the index file
// written once, and a library folder per measurement. Removed at the end.
struct RunFolder {
  fs::path path;
  RunFolder() {
    std::string tmpl = (fs::temp_directory_path() / "paperloom-search-update-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      fmt::print("search_update_bench: FAILED: no temporary folder could be made\n");
      std::exit(1);
    }
    path = tmpl;
    const fs::path home = path / "home";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    fs::create_directories(home / ".config");
  }
  ~RunFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The index of the last release: today's schema with the search table as that
// release made it (two- and three-letter prefixes), every migration before the
// four-letter prefix index recorded, and the rows of `n` papers (their list
// columns, authors, tags, categories, full text and search rows).
Status write_last_release(const fs::path& file, const paperloom_bench::Corpus& corpus, std::size_t n) {
  auto d = db::Db::open(file);
  if (!d) return std::unexpected(std::move(d.error()));
  PL_TRY(db::register_search_tokenizer(d->raw()));
  PL_TRY(d->exec("PRAGMA journal_mode = WAL"));
  PL_TRY(d->exec(db::SCHEMA_SQL));
  PL_TRY(d->exec(R"sql(
    DROP TABLE papers_fts;
    CREATE VIRTUAL TABLE papers_fts USING fts5(id UNINDEXED, title, abstract, fulltext, authors,
      tokenize = 'pl_prefix porter unicode61', prefix = '2 3');
    CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);
  )sql"));
  // The columns and indexes the earlier migrations added; the search-table
  // rebuilds are recorded with the old table standing as they left it.
  for (const auto& m : migrations::MIGRATIONS) {
    if (m.id == "0011_papers_fts_prefix_four") break;
    if (!m.rebuilds_search_table) PL_TRY(m.run(*d));
    if (auto r = d->execute("INSERT INTO schema_migrations(id, applied_at) VALUES (?, ?)", m.id,
                            std::int64_t{1700000000000});
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  paperloom_bench::Rng rng{0x5EA4C4ULL};
  PL_TRY(d->exec("BEGIN"));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = corpus.papers[i];
    const std::int64_t imported = 1700000000000 + static_cast<std::int64_t>(i) * 1000;
    if (auto r = d->execute(
            "INSERT INTO papers(id, folder_path, pdf_path, arxiv_id, doi, title, year, published, primary_category, "
            "abstract, imported_at, updated_at, main_attachment_kind, added_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            p.id, p.folder_path, p.folder_path + "/paper.pdf", p.arxiv_id, p.doi, p.title, p.year, p.published,
            p.primary_category, p.abstract, imported, imported, p.main_attachment_kind, p.added_at);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    std::string names;
    for (std::size_t a = 0; a < p.authors.size(); ++a) {
      if (auto r = d->execute("INSERT INTO authors(paper_id, position, name) VALUES (?, ?, ?)", p.id,
                              static_cast<std::int64_t>(a), p.authors[a]);
          !r) {
        return std::unexpected(std::move(r.error()));
      }
      names += (a ? ", " : "") + p.authors[a];
    }
    for (const auto& t : p.tags) {
      if (auto r = d->execute("INSERT INTO tags(paper_id, tag) VALUES (?, ?)", p.id, t); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    for (const auto& c : p.categories) {
      if (auto r = d->execute("INSERT INTO categories(paper_id, category) VALUES (?, ?)", p.id, c); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    std::string text;
    for (std::size_t w = 0; w < kFulltextWords; ++w) {
      text += paperloom_bench::pick(corpus, rng);
      text += (w % 14 == 13) ? ". " : " ";
    }
    if (auto r = d->execute("INSERT INTO fulltext(paper_id, text, extracted_at) VALUES (?, ?, ?)", p.id, text, imported);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = d->execute("INSERT INTO papers_fts(id, title, abstract, fulltext, authors) VALUES (?, ?, ?, ?, ?)",
                            p.id, p.title.value_or(""), p.abstract.value_or(""), text, names);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  PL_TRY(d->exec("COMMIT"));
  PL_TRY(d->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  return d->close();
}

// A library folder holding a fresh copy of the written index, chosen as the
// researcher chooses one.
fs::path fresh_library(const fs::path& run, const fs::path& written, const std::string& name) {
  const fs::path root = run / name;
  fs::create_directories(root / ".paperloom");
  fs::copy_file(written, db::index_path(root), fs::copy_options::overwrite_existing);
  paperloom_core::files::choose_root_for_run(root);
  return root;
}

// Each measurement's copy goes once it is measured: the copies and their
// update's scratch tables would otherwise add up on the disk.
void remove_library(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
}

struct ListRead {
  double seconds = 0;
  std::size_t rows = 0;
  std::string error;
};

// The whole list as the Library page reads it: pages of 500 through the list
// command's own call, each after the last id of the page before, each on the
// library's connection as the command gets it.
ListRead whole_list(const fs::path& root) {
  ListRead out;
  const auto t0 = Clock::now();
  std::optional<std::string> after;
  for (;;) {
    auto conn = db::open(root);
    if (!conn) {
      out.error = conn.error().display();
      break;
    }
    auto text = db::papers::list_json(*conn, {}, 0, kPage, after);
    if (!text) {
      out.error = text.error().display();
      break;
    }
    // What the page takes of the answer: the rows and the last id (each row's
    // first key).
    std::size_t got = 0;
    for (std::size_t at = text->find("{\"id\":\""); at != std::string::npos; at = text->find("{\"id\":\"", at + 1)) {
      ++got;
      after = text->substr(at + 7, text->find('"', at + 7) - (at + 7));
    }
    out.rows += got;
    if (got < kPage) break;
  }
  out.seconds = seconds_since(t0);
  return out;
}

bool check_list(const ListRead& r, std::size_t n, const std::string& what) {
  if (!r.error.empty()) {
    fail(fmt::format("{}: the list failed after {} rows: {}", what, r.rows, r.error));
    return false;
  }
  if (r.rows != n) {
    fail(fmt::format("{}: the list gave {} rows of {}", what, r.rows, n));
    return false;
  }
  return true;
}

// The search table's state on `d`: current, and holding a row for each paper.
void check_search_table(db::Db& d, std::size_t n, const std::string& what) {
  auto current = migrations::search_table_current(d);
  if (!current) {
    fail(fmt::format("{}: the search table could not be read: {}", what, current.error().display()));
    return;
  }
  if (!*current) fail(fmt::format("{}: the search table is not current after the update", what));
  auto rows = d.query_value<std::int64_t>("SELECT COUNT(*) FROM papers_fts_docsize");
  if (!rows || rows->value_or(-1) != static_cast<std::int64_t>(n)) {
    fail(fmt::format("{}: the search table holds {} rows of {}", what,
                     rows ? std::to_string(rows->value_or(-1)) : rows.error().display(), n));
  }
}

// The update task of the library, newest first.
std::optional<tasks::TaskSnapshot> update_task(const fs::path& root) {
  std::error_code ec;
  const auto canon = fs::weakly_canonical(root, ec).string();
  for (auto& t : tasks::snapshots()) {
    if (t.kind == db::kSearchIndexUpdateKind && t.root_path == canon) return t;
  }
  return std::nullopt;
}

// After the update of `root` turned search back on: its task ended Done and
// the search table is current on the library's connection.
void check_update_ended(const fs::path& root, const db::IndexConnection& conn, std::size_t n, const std::string& what) {
  db::wait_for_search_index(root);
  auto task = update_task(root);
  if (!task) {
    fail(fmt::format("{}: the open started no update of the search table", what));
  } else if (task->status != tasks::TaskStatus::Done) {
    fail(fmt::format("{}: the update ended {}: {}", what, task->status == tasks::TaskStatus::Error ? "in an error" : "unfinished",
                     task->error.value_or("(no error given)")));
  }
  auto checked = conn.call([&](db::Db& d) -> Status {
    check_search_table(d, n, what);
    return {};
  });
  if (!checked) fail(fmt::format("{}: the index could not be read: {}", what, checked.error().display()));
}

// Polls until search is back on `root`: the time from `t0`.
double until_search_back(const fs::path& root, Clock::time_point t0) {
  while (db::search_index_updating(root)) std::this_thread::sleep_for(kPoll);
  return seconds_since(t0);
}

double rebuild_alone(const fs::path& run, const fs::path& written, std::size_t n) {
  const fs::path root = fresh_library(run, written, "rebuild-alone");
  auto d = db::Db::open_existing(db::index_path(root));
  if (!d) {
    fail("rebuild_alone: the copy could not be opened: " + d.error().display());
    return 0;
  }
  // The settings of the library's own connection, so the floor writes as it does.
  if (auto r = db::register_search_tokenizer(d->raw()); !r) fail("rebuild_alone: " + r.error().display());
  if (auto r = d->exec("PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 16384; PRAGMA cache_size = -32768");
      !r) {
    fail("rebuild_alone: " + r.error().display());
  }
  const auto t0 = Clock::now();
  auto r = migrations::update_search_table(*d, migrations::SearchUpdate{});
  const double s = seconds_since(t0);
  if (!r) fail("rebuild_alone: the rebuild failed: " + r.error().display());
  check_search_table(*d, n, "rebuild_alone");
  (void)d->close();
  remove_library(root);
  fmt::print("rebuild_alone: update_search_table on a connection of its own, compaction included, {:.2f} s\n", s);
  return s;
}

struct Alone {
  double update = 0;
  double first_list = 0;   // the first read on a fresh open: cold, as the first read during the update
  double warm_list = 0;    // median of the reads after it
};

// update_alone, then list_alone on the index it upgraded, opened afresh.
Alone update_alone_then_list(const fs::path& run, const fs::path& written, std::size_t n) {
  const fs::path root = fresh_library(run, written, "update-alone");
  Alone out;
  const auto t0 = Clock::now();
  auto conn = db::open(root);
  const double opened = seconds_since(t0);
  if (!conn) {
    fail("update_alone: the library did not open: " + conn.error().display());
    return out;
  }
  const double back = until_search_back(root, t0);
  db::wait_for_search_index(root);
  out.update = seconds_since(t0);
  check_update_ended(root, *conn, n, "update_alone");
  fmt::print("update_alone: open answered after {:.3f} s, search back after {:.2f} s, update ended after {:.2f} s, "
             "no list reads\n",
             opened, back, out.update);

  // Closed and opened again, so that the first read below, like the first one
  // during the update, is its connection's first.
  if (auto r = conn->close(); !r) fail("list_alone: the upgraded index did not close: " + r.error().display());
  auto again = db::open(root);
  if (!again) {
    fail("list_alone: the upgraded library did not open again: " + again.error().display());
    remove_library(root);
    return out;
  }
  if (db::search_index_updating(root)) fail("list_alone: opening the upgraded library started another update");
  auto first = whole_list(root);
  if (check_list(first, n, "list_alone")) out.first_list = first.seconds;
  std::vector<double> times;
  for (int i = 0; i < kListRuns; ++i) {
    auto r = whole_list(root);
    if (!check_list(r, n, "list_alone (warm)")) break;
    times.push_back(r.seconds);
  }
  out.warm_list = median(times);
  fmt::print("list_alone: whole list of {} rows in pages of {} on the upgraded index: first read on a fresh open "
             "{:.3f} s; warm reads after it, median of {} = {:.3f} s ({})\n",
             n, kPage, out.first_list, times.size(), out.warm_list, joined(times));
  (void)again->close();
  remove_library(root);
  return out;
}

struct WithList {
  double search_back = 0;
  double update = 0;
  double first_list = 0;
  double median_list = 0;
};

WithList update_with_list(const fs::path& run, const fs::path& written, std::size_t n) {
  const fs::path root = fresh_library(run, written, "update-with-list");
  WithList out;
  const auto t0 = Clock::now();
  auto conn = db::open(root);
  const double opened = seconds_since(t0);
  if (!conn) {
    fail("update_with_list: the library did not open: " + conn.error().display());
    return out;
  }
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  std::vector<ListRead> during;
  std::thread reader([&] {
    for (;;) {
      auto r = whole_list(root);
      std::unique_lock lock(m);
      during.push_back(std::move(r));
      if (ended || cv.wait_for(lock, kListPause, [&] { return ended; })) return;
    }
  });
  out.search_back = until_search_back(root, t0);
  db::wait_for_search_index(root);
  out.update = seconds_since(t0);
  {
    std::lock_guard lock(m);
    ended = true;
  }
  cv.notify_all();
  reader.join();
  check_update_ended(root, *conn, n, "update_with_list");

  std::vector<double> times, all;
  for (std::size_t i = 0; i < during.size(); ++i) {
    all.push_back(during[i].seconds);
    if (check_list(during[i], n, fmt::format("update_with_list: read {}", i + 1))) times.push_back(during[i].seconds);
  }
  if (!during.empty()) out.first_list = during.front().seconds;
  out.median_list = median(times);
  fmt::print("update_with_list: open answered after {:.3f} s, search back after {:.2f} s, update ended after {:.2f} s; "
             "{} whole lists read from the open on: first {:.3f} s, median {:.3f} s ({})\n",
             opened, out.search_back, out.update, during.size(), out.first_list, out.median_list, joined(all));
  (void)conn->close();
  remove_library(root);
  return out;
}

}  // namespace

int main() {
  const std::size_t n = env_or("PAPERLOOM_BENCH_PAPERS", 10000);
  if (n == 0) {
    fmt::print("search_update_bench: FAILED: PAPERLOOM_BENCH_PAPERS must be at least 1\n");
    return 1;
  }
  RunFolder run;
  const fs::path written = run.path / "written" / "index.db";
  fs::create_directories(written.parent_path());
  {
    const auto t0 = Clock::now();
    const auto corpus = paperloom_bench::make_corpus(n, false);
    if (auto r = write_last_release(written, corpus, n); !r) {
      fmt::print("search_update_bench: FAILED: the last release's index could not be written: {}\n", r.error().display());
      return 1;
    }
    fmt::print("library: {} papers (5 authors, 3 tags, an abstract and {} words of full text each), index of the last "
               "release {:.1f} MB, written in {:.1f} s\n",
               n, kFulltextWords, static_cast<double>(fs::file_size(written)) / 1e6, seconds_since(t0));
  }

  const double rebuild = rebuild_alone(run.path, written, n);
  const Alone alone = update_alone_then_list(run.path, written, n);
  const WithList with = update_with_list(run.path, written, n);

  if (!failures.empty()) {
    fmt::print("search_update_bench: FAILED: {} check(s) failed, first: {}\n", failures.size(), failures.front());
    return 1;
  }
  fmt::print(
      "search_update_bench: list_during_s={:.3f} list_alone_s={:.3f} list_ratio={:.2f} update_with_list_s={:.2f} "
      "rebuild_alone_s={:.2f} update_ratio={:.2f} update_alone_s={:.2f} search_back_s={:.2f} list_warm_s={:.3f}\n",
      with.first_list, alone.first_list, alone.first_list > 0 ? with.first_list / alone.first_list : 0.0, with.update,
      rebuild, rebuild > 0 ? with.update / rebuild : 0.0, alone.update, with.search_back, alone.warm_list);
  return 0;
}
