/*
 * Runs the full rebuild and the reconciliation as commands against temporary libraries on disk,
 * then checks the returned report, the emitted events and the rows in the index. Most tests follow
 * one path: build folders, rebuild, change files or rows, reconcile, and read the index back with
 * SQL. What decides the outcome is a file's modification time against the row's `updated_at`, both
 * in milliseconds, so the tests set file times explicitly instead of relying on the clock. The
 * fixtures supply an ordinary library with entries a walk must skip, a library moved to another
 * place, and a library whose folders are all newer than their rows.
 */
#include "app/migrations/migrate_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "app/commands/command_test_util.h"
#include "core/db/authors.h"
#include "core/db/connections.h"
#include "core/db/test_util.h"
#include "core/pipeline/paper_walk.h"
#include "core/tasks.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::migrate_index {
namespace {

namespace fs = std::filesystem;
namespace db = paperloom_core::db;
using paperloom_testing::HasError;
using paperloom_testing::IsOk;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;
using ::testing::HasSubstr;
using Json = paperloom_core::json::Json;

// `title` goes between double quotes without escaping, so it must hold no quote or backslash.
// `extra` is appended as it is and has to be whole YAML lines. The paper's id in the index is
// later the name of `dir`, as the queries by 'p102' or 'nested' show.
void paper(const fs::path& dir, const std::string& title, const std::string& extra = "") {
  fs::create_directories(dir);
  write_file(dir / "metadata.yaml", "title: \"" + title + "\"\nauthors: [\"Ada Lovelace\"]\n" + extra);
}

// Moves a file's modification time `ms` milliseconds away from now.
void touch_at(const fs::path& p, std::int64_t epoch_ms) {
  // `epoch_ms` is an absolute time since the epoch, split into seconds and nanoseconds:
  // 1700000000123 becomes 1700000000 s and 123000000 ns. Both the access and the modification time
  // are set. A failed assertion here leaves only this helper; the calling test goes on.
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = epoch_ms / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (epoch_ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Sorted by id, so a result can be compared with a literal list.
std::vector<std::string> ids(const db::IndexConnection& conn) {
  std::vector<std::string> out;
  for (auto& r : db::testing::rows(conn, "SELECT id FROM papers ORDER BY id")) out.push_back(r[0]);
  return out;
}

// `extra` is merged over the default arguments when it is an object; left out, it is a null value
// and `clean` keeps its default. This command takes its arguments nested under "args", while
// `reconcile_index` takes "rootPath" at the top level. A failed call is recorded and yields a null
// value, so the test's later comparisons fail too instead of crashing.
Json rebuild(const TempLibrary& lib, const std::shared_ptr<paperloom_testing::RecordingSink>& sink, Json extra = {}) {
  Json args = {{"rootPath", lib.root().string()}};
  if (extra.is_object()) args.update(extra);
  auto r = testing::call("migrate_sidecars_to_index", {{"args", args}}, sink);
  EXPECT_THAT(r, IsOk());
  return r ? *r : Json();
}

// Without a sink the run is silent; pass one only where the task events are checked.
Json reconcile(const TempLibrary& lib, std::shared_ptr<paperloom_core::events::EventSink> sink = nullptr) {
  auto r = testing::call("reconcile_index", {{"rootPath", lib.root().string()}}, sink);
  EXPECT_THAT(r, IsOk());
  return r ? *r : Json();
}

// A library of 25 papers at the root, one in a folder of the user's, and the
// entries no walk may take for papers.
struct Library : ::testing::Test {
  TempLibrary lib;
  TempDir outside;
  void SetUp() override {
    // p100 to p123 make 24 papers; with the nested one below the walk must find 25.
    for (int i = 0; i < 24; ++i) paper(lib.root() / ("p" + std::to_string(100 + i)), "Paper " + std::to_string(i));
    paper(lib.root() / "Reading" / "Deep" / "nested", "Nested paper");
    paper(lib.root() / ".hidden", "Hidden");
    fs::create_directories(lib.root() / "no-metadata");
    // The target is a complete paper, so only the fact that it is reached through a symlinked
    // folder keeps it out.
    paper(outside.path() / "linked", "Linked from outside");
    fs::create_directory_symlink(outside.path() / "linked", lib.root() / "linked");
    fs::create_directories(lib.root() / "dangling");
    // A `metadata.yaml` entry exists here but leads nowhere, so finding the name in a listing is
    // not enough to count the folder as a paper.
    fs::create_symlink(outside.path() / "gone.yaml", lib.root() / "dangling" / "metadata.yaml");
  }
};

// Progress is sent at 10 and 20 folders and once more at the end, so 25 papers give three events.
// With a round number such as 20 the last step and the final event would be harder to tell apart.
TEST_F(Library, RebuildWalksUserFoldersAndEmitsEveryTenthFolder) {
  auto sink = paperloom_testing::recording_sink();
  Json final = rebuild(lib, sink);
  EXPECT_EQ(final["scanned"], 25);
  EXPECT_EQ(final["imported"], 25);
  EXPECT_EQ(final["errors"], 0);
  EXPECT_EQ(final["done"], true);
  auto events = sink->payloads("migration:progress");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["scanned"], 10);
  EXPECT_EQ(events[0]["done"], false);
  EXPECT_EQ(events[1]["scanned"], 20);
  // The last event carries the same payload as the command's return value, `done` included.
  EXPECT_EQ(events[2], final);
  // Key order is part of the payload: the fields come out in the order of the record declaration.
  EXPECT_EQ(final.begin().key(), "rootPath");

  auto conn = db::testing::must_open(lib.root());
  auto all = ids(conn);
  EXPECT_EQ(all.size(), 25u);
  EXPECT_THAT(all, ::testing::Contains("nested"));
  EXPECT_THAT(all, ::testing::Not(::testing::Contains("linked")));
  EXPECT_THAT(all, ::testing::Not(::testing::Contains(".hidden")));
  EXPECT_THAT(all, ::testing::Not(::testing::Contains("dangling")));
  auto folder = db::testing::rows(conn, "SELECT folder_path FROM papers WHERE id = 'nested'");
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(folder[0][0], (lib.root() / "Reading" / "Deep" / "nested").string());
}

// p100 loses its folder and p101 gets YAML that does not parse. Without `clean`, 24 folders are
// scanned, p101 counts as the one error, and the row of the vanished p100 stays. The default run
// starts from an empty index, so neither has a row afterwards.
TEST_F(Library, CleanIsTheDefaultAndWithoutItRowsOnlyGrow) {
  auto sink = paperloom_testing::recording_sink();
  rebuild(lib, sink);
  fs::remove_all(lib.root() / "p100");
  write_file(lib.root() / "p101" / "metadata.yaml", "title: [unclosed");
  Json kept = rebuild(lib, sink, {{"clean", false}});
  EXPECT_EQ(kept["scanned"], 24);
  EXPECT_EQ(kept["errors"], 1);
  auto conn = db::testing::must_open(lib.root());
  EXPECT_THAT(ids(conn), ::testing::Contains("p100"));
  (void)conn.close();
  rebuild(lib, sink);
  auto fresh = db::testing::must_open(lib.root());
  EXPECT_THAT(ids(fresh), ::testing::Not(::testing::Contains("p100")));
  EXPECT_THAT(ids(fresh), ::testing::Not(::testing::Contains("p101")));
}

TEST_F(Library, ReconcileAfterRebuildChangesNothingAndNeverUndoesIt) {
  auto sink = paperloom_testing::recording_sink();
  rebuild(lib, sink);
  // Drops the rebuild's events so that the count below covers the reconciliation alone: a run with
  // nothing to do must not show a task.
  sink->clear();
  Json r = reconcile(lib, sink);
  EXPECT_EQ(r["scanned"], 25);
  EXPECT_EQ(r["reindexed"], 0);
  EXPECT_EQ(r["deleted"], 0);  // the paper in the user's folder stays, and the linked folder never came in
  EXPECT_EQ(r["connectionsRebuilt"], false);
  EXPECT_EQ(r["complete"], true);
  EXPECT_EQ(sink->count("task:update"), 0u);
  auto conn = db::testing::must_open(lib.root());
  EXPECT_EQ(ids(conn).size(), 25u);
}

TEST_F(Library, ReconcileFollowsChangesByTheirFiles) {
  auto sink = paperloom_testing::recording_sink();
  rebuild(lib, sink);
  auto conn = db::testing::must_open(lib.root());
  // The row's own timestamp is the reference for the file times set below, which keeps the test
  // exact to the millisecond.
  const auto updated = std::stoll(db::testing::rows(conn, "SELECT updated_at FROM papers WHERE id = 'p102'")[0][0]);
  // Same millisecond as the row: unchanged. A notes.md change never counts.
  write_file(lib.root() / "p102" / "fulltext.txt", "new text");
  // Writing the text gave the file the current time; setting it back to the row's time makes the
  // two equal, and equal counts as unchanged even though the content differs.
  touch_at(lib.root() / "p102" / "fulltext.txt", updated);
  write_file(lib.root() / "p103" / "notes.md", "mine");
  touch_at(lib.root() / "p103" / "notes.md", updated + 100000);
  EXPECT_EQ(reconcile(lib)["reindexed"], 0);

  // One millisecond past the row is enough, so the comparison is strictly "newer than".
  touch_at(lib.root() / "p102" / "fulltext.txt", updated + 1);
  fs::remove_all(lib.root() / "p104");
  paper(lib.root() / "Reading" / "fresh", "A new paper");
  sink->clear();
  Json r = reconcile(lib, sink);
  EXPECT_EQ(r["reindexed"], 2);
  EXPECT_EQ(r["deleted"], 1);
  EXPECT_EQ(r["connectionsRebuilt"], true);  // a new paper can be cited by the others
  auto tasks = sink->payloads("task:update");
  ASSERT_FALSE(tasks.empty());
  EXPECT_EQ(tasks.front()["kind"], "index.reconcile");
  // The three are p102 and `fresh`, which are read, and p104, which is deleted: the label counts
  // both kinds of work.
  EXPECT_EQ(tasks.front()["label"], "Reconciling index (3 papers)");
  EXPECT_EQ(tasks.back()["status"], "done");
  EXPECT_EQ(db::testing::rows(conn, "SELECT fulltext.text FROM fulltext WHERE paper_id = 'p102'")[0][0], "new text");
  EXPECT_THAT(ids(conn), ::testing::Contains("fresh"));
  EXPECT_THAT(ids(conn), ::testing::Not(::testing::Contains("p104")));
}

// Changes made while the program was closed, each judged by the times of the
// files on disk against the index as it was left.
TEST_F(Library, ReconcileTellsEachEditOfAFolderFromItsUntouchedNeighbours) {
  auto sink = paperloom_testing::recording_sink();
  rebuild(lib, sink);
  auto conn = db::testing::must_open(lib.root());
  // p106's time stands in for the other rows as well. The cases below therefore need the rebuild
  // to have stamped those rows close together: p107 and `nested` less than 5 ms after p106, and
  // p108 not before it.
  const auto updated = std::stoll(db::testing::rows(conn, "SELECT updated_at FROM papers WHERE id = 'p106'")[0][0]);
  struct Case {
    const char* folder;
    const char* file;
    const char* text;
  };
  // metadata.yaml is timed by the walk itself; the others by the folder's own look-ups.
  const Case edits[] = {
      {"p106", "metadata.yaml", "title: \"Rewritten in place\"\nauthors: [\"Ada Lovelace\"]\n"},
      {"p107", "fulltext.txt", "the body, extracted again"},
      {"Reading/Deep/nested", "metadata.yaml", "title: \"Nested, renamed\"\n"},
  };
  for (const auto& e : edits) {
    const fs::path file = lib.root() / e.folder / e.file;
    // Written over the old file itself, as an editor that saves in place does.
    {
      // The inner block closes the stream before the time is set. Were it still open, the buffered
      // text would be written afterwards and move the modification time to now.
      std::ofstream out(file, std::ios::trunc);
      out << e.text;
    }
    touch_at(file, updated + 5);
  }
  // A file as old as the row, and an entry that feeds no row, change nothing.
  touch_at(lib.root() / "p108" / "metadata.yaml", updated);
  // This file keeps its current write time, which is newer than the row, and still must not cause
  // a re-read.
  write_file(lib.root() / "p109" / "notes.md", "mine");
  Json r = reconcile(lib, sink);
  // The three edited folders; p108 and p109 are the neighbours that must not be counted.
  EXPECT_EQ(r["reindexed"], 3);
  EXPECT_EQ(r["deleted"], 0);
  EXPECT_EQ(db::testing::rows(conn, "SELECT title FROM papers WHERE id = 'p106'")[0][0], "Rewritten in place");
  EXPECT_EQ(db::testing::rows(conn, "SELECT title FROM papers WHERE id = 'nested'")[0][0], "Nested, renamed");
  EXPECT_EQ(db::testing::rows(conn, "SELECT fulltext.text FROM fulltext WHERE paper_id = 'p107'")[0][0],
            "the body, extracted again");
  // The next opening finds the index in step.
  EXPECT_EQ(reconcile(lib)["reindexed"], 0);
}

TEST_F(Library, APaperMovedIntoAFolderKeepsItsRowAndGetsItsNewPlace) {
  auto sink = paperloom_testing::recording_sink();
  rebuild(lib, sink);
  fs::create_directories(lib.root() / "Archive");
  // A rename keeps the times of the files inside, so the row is still current and only its path is
  // wrong. The folder keeps its name, and with it the paper's id, which is how the old row and the
  // new place are matched instead of giving one deletion and one new paper.
  fs::rename(lib.root() / "p105", lib.root() / "Archive" / "p105");
  Json r = reconcile(lib);
  EXPECT_EQ(r["deleted"], 0);
  EXPECT_EQ(r["reindexed"], 0);
  EXPECT_EQ(r["relocated"], 1);
  auto conn = db::testing::must_open(lib.root());
  EXPECT_EQ(db::testing::rows(conn, "SELECT folder_path FROM papers WHERE id = 'p105'")[0][0],
            (lib.root() / "Archive" / "p105").string());
}

// A whole library in another place, as a move or `cp -a` leaves it: every row
// names its old folder, every file is as it was.
struct MovedLibrary : ::testing::Test {
  // Members are initialised in order of declaration, and both paths are built from `place`, so it
  // has to stay first.
  TempDir place;
  fs::path before = place.path() / "before";
  fs::path after = place.path() / "after";
  // More than `kRebuildBatch`, so the rebuild in `SetUp` needs two transactions: 256 folders, then
  // 44.
  static constexpr int kPapers = 300;

  void SetUp() override {
    // The `.paperloom` folder is what makes this a library; without it the rebuild below would be
    // refused.
    fs::create_directories(before / ".paperloom");
    for (int i = 0; i < kPapers; ++i) {
      // Every third paper (m0, m3, m6 and so on, 100 in all) sits one level down in `Shelf`. For
      // the others the empty path adds nothing, so they lie directly in the root.
      const fs::path dir = before / (i % 3 == 0 ? fs::path("Shelf") : fs::path()) / ("m" + std::to_string(i));
      paper(dir, "Moved " + std::to_string(i));
      // No `paper.pdf` is written: the row's `pdf_path` is derived from this main attachment,
      // which gives the tests a second path that must follow a move.
      write_file(dir / "attachments.json",
                 R"({"version":1,"items":[{"id":"a","kind":"pdf","path":"paper.pdf","isMain":true,"order":0,"addedAt":1700000000}]})");
      write_file(dir / "fulltext.txt", "words of paper " + std::to_string(i));
    }
    auto r = testing::call("migrate_sidecars_to_index", {{"args", {{"rootPath", before.string()}}}});
    ASSERT_THAT(r, IsOk());
    // The old place's worker lets go of the file before it moves.
    auto conn = db::open(before);
    ASSERT_THAT(conn, IsOk());
    ASSERT_THAT(conn->close(), IsOk());
  }

  Json reconcile_after() {
    auto r = testing::call("reconcile_index", {{"rootPath", after.string()}});
    EXPECT_THAT(r, IsOk());
    return r ? *r : Json();
  }

  // Rows that still name a folder or file of the old place.
  std::string old_paths(const db::IndexConnection& conn) {
    // Counts a row if either of its two paths is stale, so rewriting the folder but forgetting the
    // PDF still shows.
    return db::testing::rows(conn, "SELECT count(*) FROM papers WHERE folder_path LIKE '" + before.string() +
                                       "%' OR pdf_path LIKE '" + before.string() + "%'")[0][0];
  }

  void TearDown() override {
    // Runs before `place` is destroyed, so the connections to both roots are closed while the
    // directory holding them is still there.
    for (const auto& root : {before, after}) {
      if (auto conn = db::open(root); conn && fs::exists(root)) (void)conn->close();
    }
  }
};

TEST_F(MovedLibrary, AMovedLibraryRewritesItsPathsWithoutReadingAFolderAgain) {
  // A paper's title changed on disk under its old time: only a re-read would see it.
  const fs::path quiet = before / "m1" / "metadata.yaml";
  // The original time is cut to whole milliseconds and put back after the write. The file then
  // looks no newer than before, and the changed title acts as a probe: if it turns up in the
  // index, the folder was read again.
  struct stat st {};
  ASSERT_EQ(::stat(quiet.c_str(), &st), 0);
  const std::int64_t old_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  write_file(quiet, "title: \"Changed unseen\"\nauthors: [\"Ada Lovelace\"]\n");
  touch_at(quiet, old_ms);
  // Renaming the top directory touches no file inside it, so the only difference left to find is
  // the location.
  fs::rename(before, after);

  Json r = reconcile_after();
  EXPECT_EQ(r["relocated"], kPapers);
  EXPECT_EQ(r["reindexed"], 0);
  EXPECT_EQ(r["deleted"], 0);
  auto conn = db::testing::must_open(after);
  EXPECT_EQ(old_paths(conn), "0");
  // m3 is in `Shelf` because 3 is divisible by 3, so this row also checks that the part of the
  // path below the root is kept.
  EXPECT_EQ(db::testing::rows(conn, "SELECT folder_path, pdf_path, title FROM papers WHERE id = 'm3'")[0],
            (std::vector<std::string>{(after / "Shelf" / "m3").string(), (after / "Shelf" / "m3" / "paper.pdf").string(),
                                      "Moved 3"}));
  // The old title proves that the paths were rewritten without reading the folder.
  EXPECT_EQ(db::testing::rows(conn, "SELECT title FROM papers WHERE id = 'm1'")[0][0], "Moved 1");
  // Search still finds the papers, and the next opening has nothing left to do.
  EXPECT_EQ(db::testing::rows(conn, "SELECT count(*) FROM papers_fts WHERE papers_fts MATCH 'words'")[0][0],
            std::to_string(kPapers));
  Json again = reconcile_after();
  EXPECT_EQ(again["relocated"], 0);
  EXPECT_EQ(again["reindexed"], 0);
}

TEST_F(MovedLibrary, ACopyWithNewFileTimesIsReadAgainInFull) {
  // The index is copied along with the papers, so its rows still name folders under `before`,
  // which also still exist.
  fs::copy(before, after, fs::copy_options::recursive);
  // Files newer than every row, as a plain copy makes them.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The pause puts this time after every `updated_at` the rebuild wrote; without it a fast run
  // could give both the same millisecond, which counts as unchanged.
  const std::int64_t later = paperloom_core::db::authors::now_ms();
  for (const auto& e : fs::recursive_directory_iterator(after)) {
    if (e.is_regular_file() && e.path().filename() != "index.db") touch_at(e.path(), later);
  }
  Json r = reconcile_after();
  // These folders are both moved and newer. The re-read takes precedence and fixes the paths on
  // the way, so none is counted as relocated as well.
  EXPECT_EQ(r["reindexed"], kPapers);
  EXPECT_EQ(r["relocated"], 0);
  EXPECT_TRUE(r["unindexed"].empty()) << r.dump();
  auto conn = db::testing::must_open(after);
  EXPECT_EQ(old_paths(conn), "0");
  EXPECT_EQ(db::testing::rows(conn, "SELECT count(*) FROM papers")[0][0], std::to_string(kPapers));
  EXPECT_EQ(reconcile_after()["reindexed"], 0);
}

// Every folder newer than its row, as a plain copy or a fresh checkout leaves a
// library: every folder is read again, and the index ends as a fresh rebuild of
// the same folders would leave it.
struct ReadAgain : ::testing::Test {
  TempLibrary lib;

  // `authors` and `tags` are pasted between brackets, so callers pass quoted items separated by
  // commas, or an empty string for an empty list. `i` also gives the arXiv id, 2401.10007 for 7,
  // which is how `cites` refers to a folder. Static, so that the test outside this fixture can use
  // it.
  static void folder(const fs::path& dir, int i, const std::string& title, const std::string& authors,
                     const std::string& body, const std::string& tags) {
    fs::create_directories(dir);
    write_file(dir / "metadata.yaml", "title: \"" + title + "\"\nauthors: [" + authors + "]\narxiv_id: \"2401." +
                                          std::to_string(10000 + i) + "\"\nabstract: \"About paper " +
                                          std::to_string(i) + "\"\ncategories: [\"cs.LG\"]\n");
    write_file(dir / "fulltext.txt", body);
    write_file(dir / "tags.yaml", "tags: [" + tags + "]\n");
  }
  // Takes the numbers given to `folder`, not folder names: {7, 9} writes references to 2401.10007
  // and 2401.10009, which the index resolves to r7 and r9.
  static void cites(const fs::path& dir, const std::vector<int>& cited) {
    std::string refs = R"({"version":2,"references":[)";
    for (std::size_t k = 0; k < cited.size(); ++k) {
      refs += (k ? "," : "") + std::string(R"({"raw":"r","arxivId":"2401.)") + std::to_string(10000 + cited[k]) + "\"}";
    }
    write_file(dir / "references.json", refs + "]}");
  }

  void SetUp() override {
    for (int i = 0; i < 12; ++i) {
      // r0, r4 and r8 go into `Shelf`. Any later change to them must use that path, or it creates
      // a second folder instead.
      folder(lib.root() / (i % 4 == 0 ? fs::path("Shelf") : fs::path()) / ("r" + std::to_string(i)), i,
             "Paper " + std::to_string(i), "\"Ada Lovelace\", \"Grace Hopper " + std::to_string(i) + "\"",
             "a body about zeppelin number " + std::to_string(i), "\"t" + std::to_string(i) + "\"");
    }
    cites(lib.root() / "r6", {7, 9});
    cites(lib.root() / "r9", {1});
    auto sink = paperloom_testing::recording_sink();
    rebuild(lib, sink);
  }

  // Everything a reader of the index sees, times left out.
  std::vector<std::vector<std::string>> snapshot() {
    auto conn = db::testing::must_open(lib.root());
    std::vector<std::vector<std::string>> all;
    // The MATCH queries test the search index itself; the stored columns of `papers_fts` could be
    // right while the terms behind them are stale.
    for (const char* sql : {
             "SELECT id, folder_path, pdf_path, arxiv_id, doi, title, year, abstract, main_attachment_kind FROM papers",
             "SELECT paper_id, position, name, source FROM authors",
             "SELECT display_name, name_key FROM author_profiles",
             "SELECT paper_id, tag FROM tags",
             "SELECT paper_id, category FROM categories",
             "SELECT paper_id, text FROM fulltext",
             "SELECT id, title, abstract, fulltext, authors FROM papers_fts",
             "SELECT 'zeppelin', id FROM papers_fts WHERE papers_fts MATCH 'zeppelin'",
             "SELECT 'quokka', id FROM papers_fts WHERE papers_fts MATCH 'quokka'",
             "SELECT 'hopper', id FROM papers_fts WHERE papers_fts MATCH 'authors:hopper'",
             "SELECT 'renamed', id FROM papers_fts WHERE papers_fts MATCH 'title:renamed'",
             "SELECT src_paper_id, dst_canon, COALESCE(dst_paper_id, ''), source FROM connections",
         }) {
      // The query is kept as the first line, so a mismatch says which table it came from.
      std::vector<std::string> lines{sql};
      for (auto& r : db::testing::rows(conn, sql)) {
        std::string line;
        for (auto& c : r) line += c + " | ";
        lines.push_back(std::move(line));
      }
      // Rows are sorted because a re-read and a rebuild may store them in different orders.
      // Starting at the second line keeps the query on top, and is valid for an empty result since
      // that line is always there.
      std::sort(lines.begin() + 1, lines.end());
      all.push_back(std::move(lines));
    }
    return all;
  }

  // Every file of the library newer than every row.
  void touch_everything() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::int64_t later = paperloom_core::db::authors::now_ms();
    for (const auto& e : fs::recursive_directory_iterator(lib.root())) {
      // Files directly in `.paperloom` keep their times; only the papers' files should look
      // edited.
      if (e.is_regular_file() && e.path().parent_path().filename() != ".paperloom") touch_at(e.path(), later);
    }
  }
};

TEST_F(ReadAgain, AWholeLibraryReadAgainEndsAsAFreshRebuildOfItsFolders) {
  // Each kind of change a re-read must carry into its rows, beside folders whose
  // texts are as they were.
  folder(lib.root() / "r1", 1, "Paper 1 renamed", "\"Ada Lovelace\", \"Grace Hopper 1\"", "a body about zeppelin number 1",
         "\"t1\"");
  folder(lib.root() / "r2", 2, "Paper 2", "\"Ada Lovelace\", \"Barbara Liskov\"", "a body about zeppelin number 2",
         "\"t2\"");
  folder(lib.root() / "r3", 3, "Paper 3", "\"Ada Lovelace\", \"Grace Hopper 3\"", "a body about quokka number 3",
         "\"t3\"");
  folder(lib.root() / "r5", 5, "Paper 5", "\"Ada Lovelace\", \"Grace Hopper 5\"", "a body about zeppelin number 5",
         "\"t5\", \"new tag\"");
  write_file(lib.root() / "r7" / "metadata.yaml", "title: \"Paper 7\"\n");  // its authors and arXiv id gone
  // r6 drops its reference to r7, which has just lost its arXiv id, and gains one to r2, so one
  // connection must vanish and another appear.
  cites(lib.root() / "r6", {2, 9});
  fs::remove_all(lib.root() / "Shelf" / "r8");
  folder(lib.root() / "Shelf" / "r12", 12, "Paper 12", "\"Ada Lovelace\"", "a new zeppelin", "");
  touch_everything();

  Json r = reconcile(lib);
  // r0 to r11 without the removed r8 are 11 folders, and the new r12 makes 12.
  EXPECT_EQ(r["reindexed"], 12);
  EXPECT_EQ(r["deleted"], 1);
  EXPECT_EQ(r["connectionsRebuilt"], true);
  EXPECT_TRUE(r["unindexed"].empty()) << r.dump();
  // Has to be taken before the rebuild, which empties the index and would wipe out the state being
  // judged.
  const auto reread = snapshot();

  auto sink = paperloom_testing::recording_sink();
  rebuild(lib, sink);
  const auto fresh = snapshot();
  ASSERT_EQ(reread.size(), fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(reread[i], fresh[i]);
  // The fixture's changes did reach the index (a snapshot equal to a stale one proves nothing).
  auto conn = db::testing::must_open(lib.root());
  EXPECT_EQ(db::testing::rows(conn, "SELECT id FROM papers_fts WHERE papers_fts MATCH 'quokka'"),
            (std::vector<std::vector<std::string>>{{"r3"}}));
  // One hit is r2 through its new author, the other r1 through its new title.
  EXPECT_EQ(db::testing::rows(conn, "SELECT count(*) FROM papers_fts WHERE papers_fts MATCH 'liskov OR renamed'")[0][0],
            "2");
  // r2 was the only paper naming this author, so the profile must go once the paper no longer
  // does.
  EXPECT_EQ(db::testing::rows(conn, "SELECT count(*) FROM author_profiles WHERE display_name = 'Grace Hopper 2'")[0][0],
            "0");
  EXPECT_EQ(db::testing::rows(conn, "SELECT count(*) FROM authors WHERE paper_id = 'r7'")[0][0], "0");
  EXPECT_EQ(db::testing::rows(conn, "SELECT dst_paper_id FROM connections WHERE src_paper_id = 'r6' ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{"r2"}, {"r9"}}));
}

// The work of reading a folder again is the same in a small library and in a
// large one: a look-up per paper that reads the whole search table makes it
// grow with the library, and a whole library's re-read with its square.
TEST(ReadAgainWork, ReadingEveryFolderAgainCostsEachPaperTheSameAtAnySize) {
  auto steps_per_paper = [](int papers) -> double {
    TempLibrary lib;
    for (int i = 0; i < papers; ++i) {
      ReadAgain::folder(lib.root() / ("w" + std::to_string(i)), i, "Work " + std::to_string(i), "\"Ada Lovelace\"",
                        "the body of work " + std::to_string(i), "");
    }
    auto sink = paperloom_testing::recording_sink();
    rebuild(lib, sink);
    auto conn = db::testing::must_open(lib.root());
    // Makes every row older than its files, which forces a full re-read without touching the
    // files.
    db::testing::exec(conn, "UPDATE papers SET updated_at = 0");
    // Every statement's virtual-machine steps, those the search table runs for itself among them.
    struct Count {
      std::int64_t steps = 0;
    } count;
    auto tally = [](unsigned, void* ctx, void* stmt, void*) -> int {
      // SQLite calls this as a statement finishes. The last argument, 1, resets the statement's
      // counter after reading it, so a prepared statement that runs many times is not counted
      // again from its beginning.
      static_cast<Count*>(ctx)->steps +=
          sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 1);
      return 0;
    };
    auto hook = [&](bool on) {
      return conn.call([&](db::Db& d) -> paperloom_core::Status {
        // The trace is set on the connection behind `conn`, so the work is counted only if the
        // reconciliation runs on that same one. The unary plus turns the lambda into a plain
        // function pointer, which the conditional needs to combine it with `nullptr`.
        sqlite3_trace_v2(d.raw(), on ? SQLITE_TRACE_PROFILE : 0, on ? +tally : nullptr, on ? &count : nullptr);
        return {};
      });
    };
    EXPECT_THAT(hook(true), IsOk());
    Json r = reconcile(lib);
    // The trace holds a pointer to the local `count`, so it must be off before this lambda
    // returns.
    EXPECT_THAT(hook(false), IsOk());
    EXPECT_EQ(r["reindexed"], papers);
    return static_cast<double>(count.steps) / papers;
  };
  const double small = steps_per_paper(25);
  const double large = steps_per_paper(200);
  // Guards the comparison below: had the trace caught nothing, both numbers would be 0.
  EXPECT_GT(small, 0);
  // The second library is eight times the first, so a look-up that scans a whole table would make
  // its share of the cost per paper grow about eightfold, far past 1.3. Work done once per run is
  // spread over more papers and only lowers the larger figure.
  EXPECT_LT(large, small * 1.3) << "steps per paper: " << small << " at 25 papers, " << large << " at 200";
}

TEST_F(Library, AnIncompleteListingDeletesNothingAndSaysSo) {
  auto sink = paperloom_testing::recording_sink();
  rebuild(lib, sink);
  const fs::path reading = lib.root() / "Reading";
  // The hook outlives this call and its lambda refers to the local `reading`, so it is cleared
  // right after the run, before any assertion could leave the test.
  paperloom_core::pipeline::paper_walk::set_list_failure_for_tests([&](const fs::path& p) { return p == reading; });
  Json r = reconcile(lib);
  paperloom_core::pipeline::paper_walk::set_list_failure_for_tests({});
  EXPECT_EQ(r["complete"], false);
  EXPECT_THAT(r["problem"].get<std::string>(), HasSubstr("Reading"));
  EXPECT_EQ(r["deleted"], 0);
  auto conn = db::testing::must_open(lib.root());
  // `nested` lies below the folder that could not be listed, so the walk did not see it. Being
  // unseen in an incomplete walk must not cost it its row.
  EXPECT_THAT(ids(conn), ::testing::Contains("nested"));
}

TEST_F(Library, ARowWhoseFolderStillHoldsMetadataIsNeverDeleted) {
  auto sink = paperloom_testing::recording_sink();
  rebuild(lib, sink);
  auto conn = db::testing::must_open(lib.root());
  // A row written by another path for a folder the walk does not reach (beyond its depth).
  fs::path deep = lib.root();
  // One level more than the walk descends, so the paper below has its metadata on disk but is
  // missing from the walk's result.
  for (std::size_t i = 0; i < paperloom_core::pipeline::paper_walk::kMaxDepth + 1; ++i) deep /= "d";
  paper(deep / "far", "Far away");
  db::testing::exec(conn, "INSERT INTO papers(id, folder_path, title) VALUES ('far', '" + (deep / "far").string() +
                              "', 'Far away')");
  db::testing::exec(conn, "INSERT INTO papers(id, folder_path, title) VALUES ('ghost', '" +
                              (lib.root() / "ghost").string() + "', 'Ghost')");
  Json r = reconcile(lib);
  // Only `ghost` goes. Both rows are absent from the walk, so what separates them is whether the
  // folder named by the row still holds metadata.
  EXPECT_EQ(r["deleted"], 1);
  EXPECT_THAT(ids(conn), ::testing::Contains("far"));
  EXPECT_THAT(ids(conn), ::testing::Not(::testing::Contains("ghost")));
}

TEST_F(Library, BackfillDatesUndatedPapersFromTheirAttachments) {
  auto sink = paperloom_testing::recording_sink();
  write_file(lib.root() / "p110" / "attachments.json",
             R"({"version":1,"items":[{"id":"a","kind":"pdf","path":"x.pdf","isMain":true,"order":0,"addedAt":1700000000}]})");
  write_file(lib.root() / "p111" / "attachments.json", R"({"version":1,"items":[]})");
  rebuild(lib, sink);
  auto conn = db::testing::must_open(lib.root());
  // Clears the dates the rebuild may have set, so that every paper counts as undated.
  db::testing::exec(conn, "UPDATE papers SET added_at = NULL");
  Json r = reconcile(lib);
  // p110 and p111 have an attachments file, p112 has none. The date is stored in milliseconds, so
  // 1700000000 seconds becomes 1700000000000. An empty item list still gives a date, 0, and counts
  // as backfilled, while a paper without the file stays NULL.
  EXPECT_EQ(r["backfilled"], 2);
  EXPECT_EQ(db::testing::rows(conn, "SELECT added_at FROM papers WHERE id = 'p110'")[0][0], "1700000000000");
  EXPECT_EQ(db::testing::rows(conn, "SELECT added_at FROM papers WHERE id = 'p111'")[0][0], "0");
  EXPECT_EQ(db::testing::rows(conn, "SELECT added_at FROM papers WHERE id = 'p112'")[0][0], "NULL");
}

TEST_F(Library, UnbuiltConnectionsAreRebuiltUnderTheirOwnLabel) {
  auto sink = paperloom_testing::recording_sink();
  rebuild(lib, sink);
  // No paper has changed here, so the stale mark alone must bring about the rebuild, and the task
  // gets a different label from the one for changed papers.
  ASSERT_THAT(db::connections::mark_stale(lib.root()), IsOk());
  sink->clear();
  Json r = reconcile(lib, sink);
  EXPECT_EQ(r["connectionsRebuilt"], true);
  auto tasks = sink->payloads("task:update");
  ASSERT_FALSE(tasks.empty());
  EXPECT_EQ(tasks.front()["label"], "Rebuilding citation connections");
}

TEST(RootClaim, OneRunPerLibraryWhateverItsSpelling) {
  TempLibrary lib;
  auto first = RootClaim::take(lib.root());
  ASSERT_THAT(first, IsOk());
  // The same directory spelled with a trailing "./", which must lead to the same key.
  EXPECT_THAT(RootClaim::take(lib.root() / "." / ""), HasError(HasSubstr("already being rebuilt")));
  // Both commands take the same claim, so either one is refused while `first` is held, whichever
  // kind of run holds it.
  auto r = testing::call("reconcile_index", {{"rootPath", lib.root().string()}});
  EXPECT_THAT(r, HasError(HasSubstr("already being rebuilt")));
  auto m = testing::call("migrate_sidecars_to_index", {{"args", {{"rootPath", lib.root().string()}}}});
  EXPECT_THAT(m, HasError(HasSubstr("already being rebuilt")));
  { auto gone = std::move(*first); }
  // The claim ended with `gone`. `first` is still alive, but the move emptied its key, so the
  // library is free to be claimed again.
  EXPECT_THAT(RootClaim::take(lib.root()), IsOk());
}

TEST(MigrateIndexArgs, AFolderThatIsNoLibraryIsRefusedAndLeftAlone) {
  TempDir plain;
  for (const char* name : {"reconcile_index", "migrate_sidecars_to_index"}) {
    // The two commands expect differently shaped arguments; with the wrong shape the error would
    // be about a missing field and not about the folder.
    Json args = std::string(name) == "reconcile_index" ? Json{{"rootPath", plain.path().string()}}
                                                       : Json{{"args", {{"rootPath", plain.path().string()}}}};
    EXPECT_THAT(testing::call(name, args), HasError(HasSubstr("Not a library"))) << name;
  }
  // A refused call must not turn the folder into a library by creating the marker it was looking
  // for.
  EXPECT_FALSE(fs::exists(plain.path() / ".paperloom"));
  EXPECT_THAT(testing::call("migrate_sidecars_to_index", {{"args", {{"clean", true}}}}), HasError(HasSubstr("rootPath")));
}


// A paper whose metadata.yaml cannot be taken (too repetitive, too deep, too
// large) is named in the report with its file and the reason, and the others
// are indexed.
TEST(Reconcile, ReportsThePapersItCouldNotIndex) {
  TempLibrary lib;
  // The library's index is there before its papers are (a library with none
  // and no index would have its first open build the index from the folders).
  reconcile(lib);
  paper(lib.root() / "good", "Fine");
  std::string laughs = "l0: &l0 \"lol\"\n";
  // Each level is a list of nine aliases to the level before, so a few hundred bytes of text stand
  // for 9 to the power of 7, or 4782969, copies of "lol" at `l7`. The file passes any size check
  // and can only be refused by counting the repeats.
  for (int i = 1; i <= 7; ++i) {
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) laughs += (k ? ", *l" : "*l") + std::to_string(i - 1);
    laughs += "]\n";
  }
  laughs += "title: *l7\nauthors: *l7\n";
  // The other two cases are 5000 brackets that are never closed, and a title of 5 MiB (5242880
  // characters). `reason` is a part of the expected message, not the whole of it.
  struct Case {
    const char* folder;
    std::string text;
    const char* reason;
  } cases[] = {
      {"aliased", laughs, "its YAML aliases repeat more than"},
      {"deep", "title: " + std::string(5000, '['), "parse metadata.yaml: "},
      {"large", "title: \"" + std::string(5u << 20, 'x') + "\"\n", "file too large"},
  };
  for (const auto& c : cases) {
    fs::create_directories(lib.root() / c.folder);
    write_file(lib.root() / c.folder / "metadata.yaml", c.text);
  }
  Json r = reconcile(lib);
  // The refused folders still count as scanned; only `good` counts as reindexed.
  EXPECT_EQ(r["scanned"], 4);
  EXPECT_EQ(r["reindexed"], 1);
  ASSERT_TRUE(r.contains("unindexed") && r["unindexed"].is_array()) << r.dump();
  std::map<std::string, std::string> reasons;
  // Keyed by folder so that the checks don't depend on the order of the report.
  for (const auto& u : r["unindexed"]) reasons[u["folder"].get<std::string>()] = u["reason"].get<std::string>();
  EXPECT_EQ(reasons.size(), 3u) << r.dump();
  for (const auto& c : cases) {
    const fs::path folder = lib.root() / c.folder;
    ASSERT_TRUE(reasons.contains(folder.string())) << c.folder << " in " << r.dump();
    // The reason must name the file itself, since the user sees this text and needs to know what
    // to repair.
    EXPECT_THAT(reasons[folder.string()], HasSubstr((folder / "metadata.yaml").string())) << c.folder;
    EXPECT_THAT(reasons[folder.string()], HasSubstr(c.reason)) << c.folder;
  }
  auto conn = db::open(lib.root());
  ASSERT_THAT(conn, IsOk());
  EXPECT_EQ(ids(*conn), std::vector<std::string>{"good"});
  // Still left out on the next run, and still said.
  EXPECT_EQ(reconcile(lib)["unindexed"].size(), 3u);
}

}  // namespace
}  // namespace paperloom_lib::commands::migrate_index
