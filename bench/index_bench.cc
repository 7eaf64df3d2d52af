// The library index under load: bulk upsert against a raw-SQLite floor,
// full-text query latency, and the paper list and single-paper reads, on a
// synthetic library of 10,000 papers (5 authors, 3 tags, 2 categories, an
// abstract and about 30 KB of full text each).
//
// Two more parts measure what the Library page asks, through the command table
// with its JSON arguments and answer, each against its floor in the same run:
//   search: papers_search_page as the page asks it (the first page of hits and
//           the true count) against FTS5 alone on the same table, the same
//           match, "ORDER BY rank" and the same limit, alternating, the same
//           queries for both; words, phrases as typed, and prefixes;
//   list:   the whole list as the page reads it (40 rows, then pages of 500,
//           each continuing after the last row) against one plain statement
//           that reads the same rows with their authors and tags, at 1,000,
//           10,000 and 50,000 papers.
//
// The upsert figures compare like with like: the batched upsert (`upsert_many`
// in batches of 500) against raw statements writing the same rows in one
// transaction, and per-paper jobs (a transaction each) against raw statements
// committing per paper. Per-paper jobs over the one-transaction floor mixes the
// two operations; it is printed on a line of its own, for reference only.
//
// Ends with one summary line:
//   index_bench: upsert_ratio=R upsert_job_ratio=J fts_p50_ms=A fts_p99_ms=P list_p50_ms=L
//                fts_word_p99_ms=W fts_prefix_p99_ms=X fts_floor_ratio_p99=F list_ratio_50k=K
// where upsert_ratio is the batched upsert over the one-transaction floor and
// upsert_job_ratio the per-paper jobs over the commit-per-paper floor.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command.h"
#include "core/db/authors.h"
#include "core/db/fts_tokenizer.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/db/schema.h"
#include "core/json/output.h"
#include "bench/synthetic_library.h"

namespace {

namespace fs = std::filesystem;
namespace db = paperloom_core::db;
namespace papers = paperloom_core::db::papers;
using paperloom_core::Result;
using Clock = std::chrono::steady_clock;

std::size_t paper_count() {
  if (const char* n = std::getenv("INDEX_BENCH_PAPERS")) return static_cast<std::size_t>(std::stoul(n));
  return 10000;
}

using paperloom_bench::Corpus;
using paperloom_bench::Rng;
using paperloom_bench::make_corpus;

Corpus& corpus() {
  static Corpus c = make_corpus(paper_count());
  return c;
}

struct Dir {
  fs::path path;
  explicit Dir(const char* name) {
    path = fs::temp_directory_path() / fmt::format("paperloom-index-bench-{}-{}", name, ::getpid());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() {
    if (!std::getenv("INDEX_BENCH_KEEP")) fs::remove_all(path);
  }
};

// ---- results ----

struct Figures {
  double upsert_s = 0, upsert_many_s = 0, raw_s = 0, raw_per_paper_s = 0;
  std::vector<double> fts_ms;
  std::map<std::string, std::vector<double>> fts_by_kind;
  std::size_t snippets_compared = 0, snippets_differ = 0;
  std::vector<double> builtin_prefix2_ms;
  std::vector<double> list_ms, get_ms;
  // Page search: per kind, the command's times and the floor's.
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> page_search;
  std::size_t page_total_sum = 0, page_queries = 0;
  std::vector<double> page_snippet_ms;  // the current row's snippet, asked after the page
  // Whole list: papers -> (command ms, floor ms), median of the runs.
  std::map<std::size_t, std::pair<double, double>> whole_list;
  std::map<std::size_t, double> whole_list_core;  // the index's part, without JSON
} figures;

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

Dir& library() {
  static Dir dir("library");
  return dir;
}

// ---- 1. upsert ----

void BM_Upsert(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    auto conn = db::open(library().path);
    if (!conn) {
      state.SkipWithError(conn.error().display().c_str());
      return;
    }
    auto t0 = Clock::now();
    for (const auto& p : c.papers) {
      if (auto r = papers::upsert(*conn, p); !r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
    }
    figures.upsert_s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(figures.upsert_s);
  }
  state.counters["papers"] = static_cast<double>(c.papers.size());
  state.counters["papers_per_s"] = static_cast<double>(c.papers.size()) / figures.upsert_s;
}

void BM_UpsertMany(benchmark::State& state) {
  const auto& c = corpus();
  Dir dir("many");
  for (auto _ : state) {
    auto conn = db::open(dir.path);
    if (!conn) {
      state.SkipWithError(conn.error().display().c_str());
      return;
    }
    auto t0 = Clock::now();
    constexpr std::size_t kBatch = 500;
    for (std::size_t i = 0; i < c.papers.size(); i += kBatch) {
      std::vector<papers::PaperUpsert> batch(c.papers.begin() + static_cast<std::ptrdiff_t>(i),
                                             c.papers.begin() + static_cast<std::ptrdiff_t>(std::min(i + kBatch, c.papers.size())));
      auto r = papers::upsert_many(*conn, std::move(batch));
      if (!r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
    }
    figures.upsert_many_s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(figures.upsert_many_s);
    (void)conn->close();
  }
}

// The floor: the same rows through raw prepared statements in one transaction
// (or, with range(0) = 1, one transaction per paper, as separate jobs commit).
void BM_RawBaseline(benchmark::State& state) {
  const bool per_paper = state.range(0) == 1;
  const auto& c = corpus();
  Dir dir("raw");
  for (auto _ : state) {
    sqlite3* h = nullptr;
    auto file = dir.path / "index.db";
    sqlite3_open(file.c_str(), &h);
    if (auto r = db::register_search_tokenizer(h); !r) state.SkipWithError(r.error().display().c_str());
    std::string schema(db::SCHEMA_SQL);
    sqlite3_exec(h, schema.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(h,
                 "ALTER TABLE papers ADD COLUMN main_attachment_kind TEXT; ALTER TABLE papers ADD COLUMN added_at INTEGER;"
                 // The program's own pragmas (core/db/index.cc): a floor on SQLite's
                 // defaults would checkpoint sixteen times as often and cache a
                 // sixteenth of the pages.
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 16384;"
                 "PRAGMA cache_size = -32768;",
                 nullptr, nullptr, nullptr);
    auto prep = [&](const char* sql) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(h));
      return st;
    };
    auto t0 = Clock::now();
    if (!per_paper) sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* paper = prep(
        "INSERT INTO papers (id, folder_path, pdf_path, arxiv_id, openreview_id, doi, title, year, published, "
        "primary_category, venue, venue_id, abstract, main_attachment_kind, imported_at, updated_at, added_at) "
        "VALUES (?1, ?2, NULL, ?3, NULL, ?4, ?5, ?6, ?7, ?8, NULL, NULL, ?9, ?10, ?11, ?11, ?12)");
    sqlite3_stmt* author = prep("INSERT INTO authors(paper_id, position, name, author_id, source) VALUES (?, ?, ?, ?, 'arxiv')");
    sqlite3_stmt* profile = prep(
        "INSERT INTO author_profiles (id, display_name, name_key, identity_tier, aliases_json, created_at, updated_at) "
        "VALUES (?, ?, ?, 'name', ?, 0, 0)");
    sqlite3_stmt* tag = prep("INSERT INTO tags(paper_id, tag) VALUES (?, ?)");
    sqlite3_stmt* cat = prep("INSERT INTO categories(paper_id, category) VALUES (?, ?)");
    sqlite3_stmt* full = prep("INSERT INTO fulltext(paper_id, text, extracted_at) VALUES (?, ?, 0)");
    sqlite3_stmt* fts = prep("INSERT INTO papers_fts(id, title, abstract, fulltext, authors) VALUES (?, ?, ?, ?, ?)");
    auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
      sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    auto run = [&](sqlite3_stmt* st) {
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(h));
      sqlite3_reset(st);
    };
    std::map<std::string, std::string> profiles;
    for (const auto& p : c.papers) {
      if (per_paper) sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
      text(paper, 1, p.id);
      text(paper, 2, p.folder_path);
      text(paper, 3, *p.arxiv_id);
      text(paper, 4, *p.doi);
      text(paper, 5, *p.title);
      sqlite3_bind_int(paper, 6, *p.year);
      text(paper, 7, *p.published);
      text(paper, 8, *p.primary_category);
      text(paper, 9, *p.abstract);
      text(paper, 10, *p.main_attachment_kind);
      sqlite3_bind_int64(paper, 11, 1);
      sqlite3_bind_int64(paper, 12, *p.added_at);
      run(paper);
      std::string names;
      for (std::size_t a = 0; a < p.authors.size(); ++a) {
        auto [it, fresh] = profiles.try_emplace(p.authors[a], fmt::format("au_name_{}", profiles.size()));
        if (fresh) {
          auto key = db::authors::normalize_name(p.authors[a]).key;
          auto aliases = "[\"" + p.authors[a] + "\"]";
          text(profile, 1, it->second);
          text(profile, 2, p.authors[a]);
          text(profile, 3, key);
          text(profile, 4, aliases);
          run(profile);
        }
        text(author, 1, p.id);
        sqlite3_bind_int64(author, 2, static_cast<std::int64_t>(a));
        text(author, 3, p.authors[a]);
        text(author, 4, it->second);
        run(author);
        if (a) names += ", ";
        names += p.authors[a];
      }
      for (const auto& t : p.tags) {
        text(tag, 1, p.id);
        text(tag, 2, t);
        run(tag);
      }
      for (const auto& k : p.categories) {
        text(cat, 1, p.id);
        text(cat, 2, k);
        run(cat);
      }
      text(full, 1, p.id);
      text(full, 2, *p.fulltext);
      run(full);
      text(fts, 1, p.id);
      text(fts, 2, *p.title);
      text(fts, 3, *p.abstract);
      text(fts, 4, *p.fulltext);
      text(fts, 5, names);
      run(fts);
      if (per_paper) sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (!per_paper) sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    (per_paper ? figures.raw_per_paper_s : figures.raw_s) = s;
    state.SetIterationTime(s);
    for (sqlite3_stmt* st : {paper, author, profile, tag, cat, full, fts}) sqlite3_finalize(st);
    sqlite3_close(h);
  }
}

// ---- 2. full-text queries ----

struct Query {
  std::string kind;
  std::string text;  // what the user typed, or an FTS5 match expression for "phrase"
};

// What the search box sends: whole words, and the last word as it stands
// while being typed, two or three letters long.
std::vector<Query> make_queries() {
  const auto& c = corpus();
  Rng rng{12345};
  std::vector<Query> q;
  auto mid_word = [&] { return c.words[200 + rng.below(4000)]; };
  for (int i = 0; i < 100; ++i) {
    q.push_back({"one_word", mid_word()});
    q.push_back({"two_words", mid_word() + " " + mid_word()});
    auto w = mid_word();
    q.push_back({"prefix", w.substr(0, std::max<std::size_t>(3, w.size() / 2))});
    q.push_back({"prefix2", mid_word().substr(0, 2)});
    q.push_back({"prefix3", mid_word().substr(0, 3)});
    // A phrase: two words that stand next to each other in some paper.
    std::vector<std::string> words;
    std::string cur;
    for (char ch : *c.papers[rng.below(c.papers.size())].abstract) {
      if (ch == ' ' || ch == '.') {
        if (!cur.empty()) words.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(ch);
      }
    }
    std::size_t k = rng.below(words.size() - 1);
    std::string phrase = words[k] + " " + words[k + 1];
    q.push_back({"phrase", "\"" + phrase + "\""});
  }
  return q;
}

constexpr std::uint32_t kPageHits = 100;     // the Library page's SEARCH_PAGE
constexpr std::uint32_t kPageSnippets = 0;  // and its SNIPPETS_SHOWN

// What the Library page asks: the first page of hits and the true count, no snippets.
Result<papers::SearchPage> run_query(const db::IndexConnection& conn, const Query& q) {
  if (q.kind == "phrase") return papers::run_fts_page(conn, q.text, std::nullopt, 0, kPageHits, {}, kPageSnippets);
  return papers::search_fts_page(conn, q.text, std::nullopt, false, 0, kPageHits, {}, kPageSnippets);
}

void BM_FtsQueries(benchmark::State& state) {
  auto conn = db::open(library().path);
  if (!conn) {
    state.SkipWithError(conn.error().display().c_str());
    return;
  }
  static const auto queries = make_queries();
  // One untimed pass over other words first: steady-state latency, not the
  // first touch of each page after the bulk write.
  {
    Rng rng{777};
    for (int k = 0; k < 50; ++k) {
      (void)papers::search_fts(*conn, corpus().words[100 + rng.below(8000)], std::nullopt, 20);
    }
  }
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const auto& q = queries[i++ % queries.size()];
    auto t0 = Clock::now();
    auto r = run_query(*conn, q);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    hits += r->hits.size();
    figures.fts_ms.push_back(ms);
    figures.fts_by_kind[q.kind].push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(std::max<std::size_t>(i, 1));
}

// Our snippet function against SQLite's own, on every row that each
// benchmark query matches (up to 200 a query): the answers must be the same.
// Also times SQLite's own snippets over the same pages, for comparison.
void BM_SnippetCheck(benchmark::State& state) {
  auto conn = db::open(library().path);
  if (!conn) {
    state.SkipWithError(conn.error().display().c_str());
    return;
  }
  static const auto queries = make_queries();
  for (auto _ : state) {
    std::size_t compared = 0, differ = 0;
    for (std::size_t k = 0; k < queries.size(); k += 5) {
      const auto& q = queries[k];
      auto expr = q.kind == "phrase" ? std::optional<std::string>(q.text) : papers::fts_match_expr(q.text, " ");
      if (!expr) continue;
      auto r = conn->call([&](db::Db& d) -> Result<std::pair<std::size_t, std::size_t>> {
        auto st = d.prepare(
            "SELECT snippet(papers_fts, -1, '<mark>', '</mark>', '\xE2\x80\xA6', 16), "
            "pl_snippet(papers_fts, -1, '<mark>', '</mark>', '\xE2\x80\xA6', 16) "
            "FROM papers_fts WHERE papers_fts MATCH ? LIMIT 200");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(*expr); !b) return std::unexpected(b.error());
        std::size_t n = 0, bad = 0;
        for (;;) {
          auto row = st->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) break;
          auto a = st->text(0), b = st->text(1);
          ++n;
          if (!a || !b || *a != *b) ++bad;
        }
        return std::pair{n, bad};
      });
      if (!r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
      compared += r->first;
      differ += r->second;
    }
    figures.snippets_compared = compared;
    figures.snippets_differ = differ;
  }
  // SQLite's own snippet function over the pages the search returns.
  std::vector<double> builtin;
  for (const auto& q : queries) {
    if (q.kind != "prefix2") continue;
    auto expr = papers::fts_match_expr(q.text, " ");
    auto t0 = Clock::now();
    auto r = conn->call([&](db::Db& d) -> Result<std::size_t> {
      auto st = d.prepare(
          "SELECT snippet(papers_fts, -1, '<mark>', '</mark>', '\xE2\x80\xA6', 16) FROM papers_fts "
          "WHERE papers_fts MATCH ? ORDER BY bm25(papers_fts, 0.0, 10.0, 5.0, 1.0, 10.0) LIMIT 50");
      if (!st) return std::unexpected(st.error());
      if (auto b = st->bind_all(*expr); !b) return std::unexpected(b.error());
      std::size_t n = 0;
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        ++n;
      }
      return n;
    });
    builtin.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) break;
  }
  figures.builtin_prefix2_ms = builtin;
}

// ---- 3. list and get ----

void BM_ListPage(benchmark::State& state) {
  auto conn = db::open(library().path);
  if (!conn) {
    state.SkipWithError(conn.error().display().c_str());
    return;
  }
  for (int k = 0; k < 40; ++k) {
    papers::PaperFilter warm;
    warm.tag = fmt::format("tag{:02d}", k);
    (void)papers::list(*conn, warm, 0, 100);
  }
  std::size_t i = 0, rows = 0;
  for (auto _ : state) {
    papers::PaperFilter f;
    f.tag = fmt::format("tag{:02d}", i % 40);
    auto t0 = Clock::now();
    auto r = papers::list(*conn, f, static_cast<std::uint32_t>(i % 3), 100);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    rows += r->size();
    ++i;
    figures.list_ms.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["rows_per_page"] = static_cast<double>(rows) / static_cast<double>(std::max<std::size_t>(i, 1));
}

void BM_Get(benchmark::State& state) {
  auto conn = db::open(library().path);
  if (!conn) {
    state.SkipWithError(conn.error().display().c_str());
    return;
  }
  const auto& c = corpus();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& id = c.papers[(i++ * 7919) % c.papers.size()].id;
    auto t0 = Clock::now();
    auto r = papers::get(*conn, id);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || !*r) {
      state.SkipWithError("get failed");
      return;
    }
    figures.get_ms.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

// ---- 4. what the Library page asks ----

namespace commands = paperloom_lib::commands;
using Json = nlohmann::ordered_json;


// The command as the shell runs it: arguments read from JSON, the answer
// written back to the text the page receives.
std::string run_command(const char* name, const Json& args, std::string* error) {
  static commands::CommandContext ctx;
  const auto* spec = commands::find_command(name);
  if (!spec) {
    *error = std::string("no command ") + name;
    return {};
  }
  auto r = spec->call(ctx, args);
  if (!r) {
    *error = r.error().display();
    return {};
  }
  return paperloom_core::json::dump_compact(*r);
}

// SQLite on its own, on a connection of its own to the same file.
struct RawDb {
  sqlite3* h = nullptr;
  explicit RawDb(const fs::path& file) {
    sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    // The search table's tokenizer, as every connection of the program has it.
    (void)db::register_search_tokenizer(h);
    // The page cache the program's connection has (core/db/index.cc).
    sqlite3_exec(h, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr);
  }
  ~RawDb() { sqlite3_close(h); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(h, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) return nullptr;
    return st;
  }
};

// What a user types: words, two words, two words that stand side by side in
// some abstract (a phrase as typed: the command reads it as both words), and
// the last word while it is being typed.
std::vector<Query> make_page_queries() {
  const auto& c = corpus();
  Rng rng{424242};
  std::vector<Query> q;
  auto mid_word = [&] { return c.words[200 + rng.below(4000)]; };
  for (int i = 0; i < 60; ++i) {
    q.push_back({"one_word", mid_word()});
    q.push_back({"two_words", mid_word() + " " + mid_word()});
    std::vector<std::string> words;
    std::string cur;
    for (char ch : *c.papers[rng.below(c.papers.size())].abstract) {
      if (ch == ' ' || ch == '.') {
        if (!cur.empty()) words.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(ch);
      }
    }
    std::size_t k = rng.below(words.size() - 1);
    q.push_back({"phrase", words[k] + " " + words[k + 1]});
    q.push_back({"prefix2", mid_word().substr(0, 2)});
    q.push_back({"prefix3", mid_word().substr(0, 3)});
  }
  return q;
}

void BM_PageSearch(benchmark::State& state) {
  RawDb raw(db::index_path(library().path));
  sqlite3_stmt* floor_st =
      raw.prepare("SELECT rowid FROM papers_fts WHERE papers_fts MATCH ?1 ORDER BY rank LIMIT ?2");
  if (!floor_st) {
    state.SkipWithError(sqlite3_errmsg(raw.h));
    return;
  }
  static const auto queries = make_page_queries();
  auto floor_once = [&](const std::string& expr) {
    sqlite3_bind_text(floor_st, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_STATIC);
    sqlite3_bind_int(floor_st, 2, kPageHits);
    std::size_t n = 0;
    while (sqlite3_step(floor_st) == SQLITE_ROW) n += static_cast<std::size_t>(sqlite3_column_int64(floor_st, 0) > 0);
    sqlite3_reset(floor_st);
    return n;
  };
  auto command_once = [&](const Query& q, std::string* error, bool snippet = false) {
    Json args = {{"args",
                  {{"rootPath", library().path.string()}, {"query", q.text}, {"tag", nullptr}, {"offset", 0},
                   {"limit", snippet ? 1 : kPageHits}, {"searchKey", "index-bench"},
                   {"snippets", snippet ? 1 : kPageSnippets}}}};
    return run_command("papers_search_page", args, error);
  };
  // One untimed pass of both over every query: each sees a warm cache.
  std::string error;
  for (const auto& q : queries) {
    (void)command_once(q, &error);
    if (auto e = papers::fts_match_expr(q.text, " ")) floor_once(*e);
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& q = queries[i % queries.size()];
    auto expr = papers::fts_match_expr(q.text, " ");
    double cmd_ms = 0, floor_ms = 0;
    std::string answer;
    // Which of the two goes first alternates from one query to the next.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (i % 2 == 0)) {
        auto t0 = Clock::now();
        answer = command_once(q, &error);
        cmd_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      } else {
        auto t0 = Clock::now();
        floor_once(*expr);
        floor_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    // Then what the details pane asks next: the current row's snippet.
    auto t_snippet = Clock::now();
    (void)command_once(q, &error, true);
    figures.page_snippet_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t_snippet).count());
    auto total = Json::parse(answer)["total"].get<std::size_t>();
    figures.page_total_sum += total;
    ++figures.page_queries;
    auto& [cmd, flr] = figures.page_search[q.kind];
    cmd.push_back(cmd_ms);
    flr.push_back(floor_ms);
    state.SetIterationTime(cmd_ms / 1000.0);
    ++i;
  }
  sqlite3_finalize(floor_st);
}

Corpus& list_corpus() {
  static Corpus c = make_corpus(50000, false);
  return c;
}

void BM_WholeList(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const int runs = n >= 50000 ? 3 : 5;
  Dir dir(n >= 50000 ? "list50k" : n >= 10000 ? "list10k" : "list1k");
  {
    auto conn = db::open(dir.path);
    if (!conn) {
      state.SkipWithError(conn.error().display().c_str());
      return;
    }
    const auto& c = list_corpus();
    for (std::size_t i = 0; i < n; i += 1000) {
      std::vector<papers::PaperUpsert> batch(c.papers.begin() + static_cast<std::ptrdiff_t>(i),
                                             c.papers.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1000, n)));
      if (auto r = papers::upsert_many(*conn, std::move(batch)); !r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
    }
  }
  RawDb raw(db::index_path(dir.path));
  sqlite3_stmt* floor_st = raw.prepare(
      "SELECT p.id, p.folder_path, p.pdf_path, p.arxiv_id, p.openreview_id, p.doi, p.title, p.year, "
      "p.primary_category, p.venue, p.venue_id, p.main_attachment_kind, p.published, p.added_at, "
      "(SELECT json_group_array(name) FROM (SELECT name FROM authors a WHERE a.paper_id = p.id ORDER BY position)), "
      "(SELECT json_group_array(tag) FROM tags t WHERE t.paper_id = p.id) "
      "FROM papers p ORDER BY COALESCE(p.imported_at, 0) DESC, p.id DESC");
  if (!floor_st) {
    state.SkipWithError(sqlite3_errmsg(raw.h));
    return;
  }
  auto floor_once = [&] {
    std::size_t rows = 0, bytes = 0;
    while (sqlite3_step(floor_st) == SQLITE_ROW) {
      ++rows;
      for (int k = 0; k < 16; ++k) {
        sqlite3_column_text(floor_st, k);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(floor_st, k));
      }
    }
    sqlite3_reset(floor_st);
    return rows + bytes * 0;
  };
  std::string error;
  auto command_once = [&] {
    std::size_t rows = 0;
    std::optional<std::string> after;
    for (std::uint32_t size = 40;; size = 500) {
      Json args = {{"rootPath", dir.path.string()}, {"page", 0}, {"pageSize", size}};
      if (after) args["afterId"] = *after;
      auto text = run_command("papers_list", Json{{"args", args}}, &error);
      if (!error.empty()) return rows;
      // What the page reads of the answer to ask for the next one: the rows and
      // the last id (each row's first key), without parsing the whole text.
      std::size_t got = 0;
      for (std::size_t at = text.find("{\"id\":\""); at != std::string::npos; at = text.find("{\"id\":\"", at + 1)) {
        ++got;
        after = text.substr(at + 7, text.find('"', at + 7) - (at + 7));
      }
      rows += got;
      if (got < size) return rows;
    }
  };
  // The same pages read from the index alone, without the command's JSON: where
  // the command's time goes.
  auto conn = db::open(dir.path);
  auto core_once = [&] {
    std::size_t rows = 0;
    std::optional<std::string> after;
    for (std::uint32_t size = 40;; size = 500) {
      auto page = papers::list(*conn, {}, 0, size, after);
      if (!page) return rows;
      rows += page->size();
      if (page->size() < size) return rows;
      after = page->back().id;
    }
  };
  // Warm both once.
  if (!conn || command_once() != n || floor_once() != n || core_once() != n || !error.empty()) {
    state.SkipWithError(error.empty() ? "a list read the wrong number of rows" : error.c_str());
    return;
  }
  std::vector<double> cmd, flr, core;
  for (auto _ : state) {
    for (int r = 0; r < runs; ++r) {
      auto t_core = Clock::now();
      core_once();
      core.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t_core).count());
      for (int turn = 0; turn < 2; ++turn) {
        auto t0 = Clock::now();
        if ((turn == 0) == (r % 2 == 0)) {
          command_once();
          cmd.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else {
          floor_once();
          flr.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      }
    }
    state.SetIterationTime(percentile(cmd, 0.5) / 1000.0);
  }
  sqlite3_finalize(floor_st);
  figures.whole_list[n] = {percentile(cmd, 0.5), percentile(flr, 0.5)};
  figures.whole_list_core[n] = percentile(core, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto t0 = Clock::now();
  std::size_t n = corpus().papers.size();
  fmt::print(stderr, "generated {} papers in {:.1f} s\n", n, std::chrono::duration<double>(Clock::now() - t0).count());

  benchmark::RegisterBenchmark("upsert/per_paper_jobs", BM_Upsert)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("upsert/batches_of_500", BM_UpsertMany)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("upsert/raw_sqlite_floor", BM_RawBaseline)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("upsert/raw_sqlite_commit_per_paper", BM_RawBaseline)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("fts/mixed_queries", BM_FtsQueries)->Iterations(400)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fts/snippets_against_sqlite", BM_SnippetCheck)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("list/page_100_tag_filter", BM_ListPage)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("get/one_paper", BM_Get)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("page/search_against_fts5", BM_PageSearch)->Iterations(600)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (int n : {1000, 10000, 50000}) {
    benchmark::RegisterBenchmark("page/whole_list", BM_WholeList)->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const auto& [kind, v] : figures.fts_by_kind) {
    fmt::print("fts {:<9} p50_ms={:.3f} p99_ms={:.3f}\n", kind, percentile(v, 0.5), percentile(v, 0.99));
  }
  fmt::print("upsert per-paper jobs {:.2f} s, batches {:.2f} s, raw floor {:.2f} s, raw with a commit per paper {:.2f} s; "
             "batch_ratio={:.2f} get_p50_ms={:.3f}\n",
             figures.upsert_s, figures.upsert_many_s, figures.raw_s, figures.raw_per_paper_s,
             figures.raw_s > 0 ? figures.upsert_many_s / figures.raw_s : 0.0, percentile(figures.get_ms, 0.5));
  fmt::print("snippets compared with sqlite's own: {} rows, {} differ; sqlite's own snippets on two-letter prefix "
             "pages p50_ms={:.3f} p99_ms={:.3f}\n",
             figures.snippets_compared, figures.snippets_differ, percentile(figures.builtin_prefix2_ms, 0.5),
             percentile(figures.builtin_prefix2_ms, 0.99));
  std::vector<double> words, prefixes;
  for (const auto& [kind, v] : figures.fts_by_kind) {
    auto& into = kind.starts_with("prefix") ? prefixes : words;
    into.insert(into.end(), v.begin(), v.end());
  }
  // The page's search: the worst group's p99, command over floor.
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> groups;
  for (const auto& [kind, v] : figures.page_search) {
    const std::string group = kind.starts_with("prefix") ? "prefixes" : kind == "phrase" ? "phrases" : "words";
    auto& g = groups[group];
    g.first.insert(g.first.end(), v.first.begin(), v.first.end());
    g.second.insert(g.second.end(), v.second.begin(), v.second.end());
    fmt::print("page search {:<9} command p50_ms={:.3f} p99_ms={:.3f}; fts5 floor p50_ms={:.3f} p99_ms={:.3f}\n", kind,
               percentile(v.first, 0.5), percentile(v.first, 0.99), percentile(v.second, 0.5),
               percentile(v.second, 0.99));
  }
  double floor_ratio = 0;
  for (const auto& [group, g] : groups) {
    const double r = percentile(g.second, 0.99) > 0 ? percentile(g.first, 0.99) / percentile(g.second, 0.99) : 0;
    fmt::print("page search {:<9} p99 ratio={:.2f}\n", group, r);
    floor_ratio = std::max(floor_ratio, r);
  }
  if (figures.page_queries) {
    fmt::print("page search: {} queries, {:.0f} matches a query on average, {} hits a page; then the current row's "
               "snippet p50_ms={:.3f} p99_ms={:.3f}\n",
               figures.page_queries, static_cast<double>(figures.page_total_sum) / static_cast<double>(figures.page_queries),
               kPageHits, percentile(figures.page_snippet_ms, 0.5), percentile(figures.page_snippet_ms, 0.99));
  }
  double list_50k = 0;
  for (const auto& [n, v] : figures.whole_list) {
    const double r = v.second > 0 ? v.first / v.second : 0;
    fmt::print("whole list papers={} command_ms={:.1f} (of which the index {:.1f}) one_statement_ms={:.1f} ratio={:.2f}\n", n,
               v.first, figures.whole_list_core[n], v.second, r);
    if (n == 50000) list_50k = r;
  }
  // Like with like: the batched upsert over raw SQLite writing the same rows in
  // one transaction, and per-paper jobs over raw statements committing per paper.
  double ratio = figures.raw_s > 0 ? figures.upsert_many_s / figures.raw_s : 0.0;
  double job = figures.raw_per_paper_s > 0 ? figures.upsert_s / figures.raw_per_paper_s : 0.0;
  fmt::print("upsert per-paper jobs over the one-transaction floor (a commit per paper against one commit): {:.2f}\n",
             figures.raw_s > 0 ? figures.upsert_s / figures.raw_s : 0.0);
  fmt::print("upsert raw commit per paper over raw one transaction: {:.2f}\n",
             figures.raw_s > 0 ? figures.raw_per_paper_s / figures.raw_s : 0.0);
  fmt::print("index_bench: upsert_ratio={:.2f} upsert_job_ratio={:.2f} fts_p50_ms={:.3f} "
             "fts_p99_ms={:.3f} list_p50_ms={:.3f} fts_word_p99_ms={:.3f} fts_prefix_p99_ms={:.3f} "
             "fts_floor_ratio_p99={:.2f} list_ratio_50k={:.2f}\n",
             ratio, job, percentile(figures.fts_ms, 0.5), percentile(figures.fts_ms, 0.99),
             percentile(figures.list_ms, 0.5), percentile(words, 0.99), percentile(prefixes, 0.99), floor_ratio, list_50k);
  return figures.snippets_differ == 0 ? 0 : 1;
}
