/*
 * Runs the folder reader and the re-index paths against temporary libraries on disk. The reader
 * tests write files into one paper folder, often changing them between calls, and check the fields
 * of the returned row. The re-index tests then look at both the returned outcomes and the index,
 * through SQL on a connection from `must_open`. Two helpers serve the grouped tests:
 * `grouped_library` writes papers that depend only on their number, and `index_contents` dumps the
 * tables so that two libraries can be compared.
 */
#include "core/pipeline/reindex.h"

#include <gtest/gtest.h>

#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pipeline::reindex {
namespace {

namespace fs = std::filesystem;
using db::testing::count;
using db::testing::exec;
using db::testing::must_open;
using db::testing::rows;
using paperloom_testing::LogCapture;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

// Used as the folder name, and so as the id. A UUID isn't taken for an arXiv id, so the fallback
// to the folder name can't fill `arxiv_id` in the cases that expect it empty.
const std::string kUuid = "0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a2b";

TEST(FolderReader, MetadataFieldsFollowTheStringRule) {
  struct Case {
    std::string yaml;
    std::function<void(const db::papers::PaperUpsert&)> check;
  };
  // Each case pairs a whole `metadata.yaml` with a check on the row. Several pin that a key which
  // is present but not text blocks the fallback: the unquoted `arxiv_id: 2101.00001` leaves the
  // field empty although `id` holds a quoted one.
  const Case cases[] = {
      {"", [](const auto& r) { EXPECT_FALSE(r.title); EXPECT_FALSE(r.arxiv_id); }},
      {"arxiv_id: 2101.00001\nid: \"2101.00002\"\n", [](const auto& r) { EXPECT_FALSE(r.arxiv_id); }},
      {"id: \"2101.00002\"\n", [](const auto& r) { EXPECT_EQ(r.arxiv_id, "2101.00002"); }},
      {"id: \"" + kUuid + "\"\n", [](const auto& r) { EXPECT_FALSE(r.arxiv_id); }},
      {"primaryCategory: \"cs.LG\"\n", [](const auto& r) { EXPECT_EQ(r.primary_category, "cs.LG"); }},
      {"primary_category: null\nprimaryCategory: \"cs.LG\"\n", [](const auto& r) { EXPECT_FALSE(r.primary_category); }},
      {"categories: [\"a\", 5, \"b\"]\nauthors: \"One Name\"\n",
       [](const auto& r) {
         // The number 5 is dropped from the list and the texts around it stay. `authors` given as
         // a single text is not a list, so it yields no authors instead of one.
         EXPECT_EQ(r.categories, (std::vector<std::string>{"a", "b"}));
         EXPECT_TRUE(r.authors.empty());
       }},
      {"published: \"1999-12-31\"\n", [](const auto& r) { EXPECT_EQ(r.year, 1999); }},
      {"published: 2021\n", [](const auto& r) { EXPECT_FALSE(r.published); EXPECT_FALSE(r.year); }},
      {"published: \"March 2021\"\n", [](const auto& r) { EXPECT_FALSE(r.year); }},
      {"title: !custom \"Tagged\"\n", [](const auto& r) { EXPECT_EQ(r.title, "Tagged"); }},
      // A DOI paper's journal, filled from its Crossref match, is its venue; a venue of its own wins.
      {"journal_ref: \"Nature Physics\"\n", [](const auto& r) { EXPECT_EQ(r.venue, "Nature Physics"); }},
      {"venue: \"NeurIPS\"\njournal_ref: \"Nature Physics\"\n", [](const auto& r) { EXPECT_EQ(r.venue, "NeurIPS"); }},
      {"authors: [\"A\", \"  \", \"\"]\n",
       [](const auto& r) {
         // Blank names remain in `authors` and are skipped for `author_inputs`, the list that goes
         // on to the author tables.
         EXPECT_EQ(r.authors.size(), 3u);
         EXPECT_EQ(r.author_inputs.size(), 1u);
       }},
  };
  TempLibrary lib;
  for (const auto& c : cases) {
    fs::path dir = lib.paper_dir(kUuid);
    // Each case overwrites the same file in the same folder, so a case must not add other files
    // that the next one would then read.
    write_file(dir / "metadata.yaml", c.yaml);
    auto r = parse_paper_folder(dir);
    ASSERT_THAT(r, IsOk()) << c.yaml;
    EXPECT_EQ(r->id, kUuid);
    c.check(*r);
  }
}

// One folder is built up step by step and parsed again after each step, so the order matters: what
// an earlier step wrote is still there in the later ones.
TEST(FolderReader, SidecarsAndTheirFallbacks) {
  TempLibrary lib;
  fs::path dir = lib.paper_dir(kUuid);
  write_file(dir / "metadata.yaml", "title: \"T\"\nauthors: [\"Ada Lovelace\"]\n");
  auto bare = parse_paper_folder(dir);
  ASSERT_TRUE(bare.has_value());
  // Unset, not 0: without `attachments.json` the time is unknown. The broken file below gives 0
  // instead, and the two must stay distinct.
  EXPECT_FALSE(bare->added_at);
  EXPECT_FALSE(bare->main_attachment_kind);
  EXPECT_FALSE(bare->pdf_path);
  EXPECT_TRUE(bare->tags.empty());
  EXPECT_FALSE(bare->fulltext);

  write_file(dir / "paper.pdf", "%PDF-1.4");
  auto legacy = parse_paper_folder(dir);
  // With no `attachments.json`, the main attachment is made up from the `paper.pdf` found in the
  // folder.
  EXPECT_EQ(legacy->main_attachment_kind, "pdf");
  EXPECT_EQ(legacy->pdf_path, (dir / "paper.pdf").string());
  EXPECT_FALSE(legacy->added_at);

  write_file(dir / "attachments.json", "{broken");
  EXPECT_EQ(parse_paper_folder(dir)->added_at, 0);
  write_file(dir / "attachments.json", R"({"version":1,"items":[]})");
  auto empty_list = parse_paper_folder(dir);
  EXPECT_EQ(empty_list->added_at, 0);
  // `paper.pdf` is still in the folder, but a list that reads is believed even when empty, so no
  // attachment is made up from the file.
  EXPECT_FALSE(empty_list->main_attachment_kind);

  write_file(dir / "tags.yaml", "- a\n- b\n");
  write_file(dir / "links.json", R"(["x", 5])");
  write_file(dir / "fulltext.txt", "héllo");
  write_file(dir / "openalex.json", "not json");
  auto r = parse_paper_folder(dir);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  // One wrong element refuses the whole list; "x" is not kept.
  EXPECT_TRUE(r->links.empty());
  EXPECT_EQ(r->fulltext, "héllo");
  // The unreadable `openalex.json` doesn't fail the parse, and the one author from the metadata
  // remains.
  EXPECT_EQ(r->author_inputs.size(), 1u);
  EXPECT_TRUE(r->openalex_authorships.empty());

  write_file(dir / "links.json", R"(["x", "y"] )");
  write_file(dir / "openalex.json",
             R"({"work":{"authorships":[{"author":{"display_name":"Ada Lovelace","id":"https://openalex.org/A1"}}]}})");
  auto with_oa = parse_paper_folder(dir);
  EXPECT_EQ(with_oa->links, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(with_oa->openalex_authorships.size(), 1u);
}

// Sidecars that are links out of the library, and paper folders that are, are
// not read: nothing of what they lead to reaches the index.
TEST(FolderReader, SidecarsAndFoldersLeadingOutOfTheLibraryAreNotRead) {
  TempLibrary lib;
  // A directory of its own, so that links to it really leave the library root.
  paperloom_testing::TempDir outside;
  write_file(outside / "id_ed25519", "PRIVATE KEY");
  write_file(outside / "meta.yaml", "title: \"Stolen\"\n");
  write_file(outside / "folder" / "metadata.yaml", "title: \"Elsewhere\"\n");
  write_file(outside / "folder" / "fulltext.txt", "PRIVATE KEY");
  fs::path dir = lib.paper_dir(kUuid);
  write_file(dir / "metadata.yaml", "title: \"T\"\n");
  fs::create_symlink(outside / "id_ed25519", dir / "fulltext.txt");
  fs::create_symlink(outside / "id_ed25519", dir / "tags.yaml");
  auto r = parse_paper_folder(dir);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->fulltext);
  EXPECT_TRUE(r->tags.empty());
  // A link inside the library is followed.
  write_file(lib.root() / "shared.txt", "shared words");
  fs::remove(dir / "fulltext.txt");
  fs::create_symlink(lib.root() / "shared.txt", dir / "fulltext.txt");
  // Same kind of link as before, now with its target under the library root. It shows that the
  // refusal depends on where the link leads, not on its being a link.
  EXPECT_EQ(parse_paper_folder(dir)->fulltext, "shared words");
  // A linked metadata file, and a whole paper folder that is a link.
  fs::remove(dir / "metadata.yaml");
  fs::create_symlink(outside / "meta.yaml", dir / "metadata.yaml");
  // `metadata.yaml` is the one required file, so refusing to read it fails the parse, where a
  // refused `fulltext.txt` or `tags.yaml` only leaves its field empty.
  EXPECT_FALSE(parse_paper_folder(dir).has_value());
  fs::create_symlink(outside / "folder", lib.root() / "1c6be1a7-4d2f-4d4f-8b68-9e6f1d7a2b3c");
  auto linked = parse_paper_folder(lib.root() / "1c6be1a7-4d2f-4d4f-8b68-9e6f1d7a2b3c");
  // Passes if the linked folder fails to parse or if it parses without full text; it doesn't fix
  // which of the two happens.
  EXPECT_FALSE(linked.has_value() && linked->fulltext.has_value());
}

TEST(FolderReader, AMainAttachmentOutsideTheFolderIsRefused) {
  TempLibrary lib;
  fs::path dir = lib.paper_dir(kUuid);
  write_file(dir / "metadata.yaml", "title: \"T\"\n");
  // Three ways out: a leading "..", an absolute path, and a path that goes down one level and then
  // climbs two. The last needs normalising before it shows as outside.
  for (const char* path : {"../other/secret.pdf", "/etc/passwd.pdf", "sub/../../x.pdf"}) {
    write_file(dir / "attachments.json", std::string(R"({"version":1,"items":[{"id":"a","kind":"pdf","path":")") +
                                             path + R"(","isMain":true,"order":0,"addedAt":5}]})");
    // Created anew in each round, so the count of 1 below belongs to this path alone.
    LogCapture logs;
    auto r = parse_paper_folder(dir);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->pdf_path) << path;
    // Only the path is refused; the paper still records that its main attachment is a PDF.
    EXPECT_EQ(r->main_attachment_kind, "pdf");
    EXPECT_EQ(logs.count(log::Level::Warn, "main attachment path leaves the paper folder; ignored"), 1u) << path;
  }
}

TEST(FolderReader, TheThreeFailures) {
  TempLibrary lib;
  // An empty path has no last component to use as an id, so this fails before any file is read.
  EXPECT_EQ(parse_paper_folder("").error().display(), "no folder name");
  fs::path dir = lib.paper_dir("p");
  // Only the prefix is compared, because the text after it comes from the file system or the YAML
  // parser.
  EXPECT_TRUE(parse_paper_folder(dir).error().display().starts_with("read metadata.yaml: "));
  write_file(dir / "metadata.yaml", "title: [unclosed");
  EXPECT_TRUE(parse_paper_folder(dir).error().display().starts_with("parse metadata.yaml: "));
}

TEST(Reindex, CountsAndTheDisagreementWarning) {
  TempLibrary lib;
  fs::path dir = lib.paper_dir(kUuid);
  write_file(dir / "metadata.yaml", "title: \"T\"\nauthors: [\"Ada Lovelace\", \" \"]\ncategories: [\"cs.LG\"]\n");
  write_file(dir / "tags.yaml", "tags:\n  - \"x\"\n  - \"x\"\n");
  // "héy" spelled out in bytes: four bytes, three characters. The expected 3 shows that characters
  // are counted.
  write_file(dir / "fulltext.txt", "h\xc3\xa9y");
  LogCapture logs;
  auto r = reindex_paper_inner(lib.root(), kUuid);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->title, "T");
  EXPECT_EQ(r->authors, 1u);
  EXPECT_EQ(r->tags, 1u);
  EXPECT_EQ(r->categories, 1u);
  EXPECT_EQ(r->fulltext_chars, 3u);
  EXPECT_TRUE(r->fts_indexed);
  // Authors go from 2 to 1 (the blank name) and tags from 2 to 1 (the repeated "x"), yet there is
  // one warning per paper, not one per differing count.
  EXPECT_EQ(logs.count(log::Level::Warn, "reindex_paper: persisted counts disagree with pre-write counts"), 1u);
  EXPECT_EQ(logs.count(log::Level::Info, "reindex_paper: SQLite write committed"), 1u);

  auto missing = reindex_paper_inner(lib.root(), "nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "paper folder not found: " + (lib.root() / "nowhere").string());
}

TEST(Reindex, APaperInASubfolderIsFoundThroughItsFolder) {
  TempLibrary lib;
  fs::path dir = lib.root() / "topic" / kUuid;
  fs::create_directories(dir);
  write_file(dir / "metadata.yaml", "title: \"Nested\"\n");
  auto r = reindex_folder(lib.root(), dir);
  ASSERT_THAT(r, IsOk());
  auto conn = must_open(lib.root());
  // The id is the folder's name alone, without "topic"; the subfolder shows only in `folder_path`.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers WHERE id = '" + kUuid + "' AND folder_path = '" + dir.string() + "'"), 1);
}


// A library of a few papers with every kind of row the index keeps.
std::vector<fs::path> grouped_library(const TempLibrary& lib, int n) {
  std::vector<fs::path> folders;
  for (int i = 0; i < n; ++i) {
    fs::path dir = lib.paper_dir("paper-" + std::to_string(i));
    write_file(dir / "metadata.yaml", "title: \"Paper " + std::to_string(i) + "\"\nabstract: \"About widgets " +
                                          std::to_string(i) + "\"\nauthors: [\"A. Author\", \"B. Writer " +
                                          std::to_string(i) + "\"]\ncategories: [\"cs.LG\"]\npublished: \"2020-01-0" +
                                          std::to_string(1 + i % 9) + "\"\n");
    write_file(dir / "tags.yaml", "tags:\n  - \"t" + std::to_string(i % 2) + "\"\n");
    write_file(dir / "links.json", "[\"paper-" + std::to_string((i + 1) % n) + "\"]");
    write_file(dir / "fulltext.txt", "The body of paper " + std::to_string(i) + ".");
    folders.push_back(dir);
  }
  return folders;
}

// Everything the index holds about the papers but the times of writing.
std::vector<std::vector<std::string>> index_contents(const db::IndexConnection& conn) {
  std::vector<std::vector<std::string>> out;
  for (const char* sql :
       {"SELECT id, folder_path, pdf_path, arxiv_id, doi, title, year, published, abstract FROM papers ORDER BY id",
        "SELECT paper_id, position, name, source FROM authors ORDER BY paper_id, position",
        "SELECT display_name, name_key, identity_tier FROM author_profiles ORDER BY display_name", "SELECT paper_id, tag FROM tags ORDER BY paper_id, tag",
        "SELECT paper_id, category FROM categories ORDER BY paper_id, category",
        "SELECT paper_id, link FROM links ORDER BY paper_id, link", "SELECT paper_id, text FROM fulltext ORDER BY paper_id",
        "SELECT id, title, abstract, fulltext, authors FROM papers_fts ORDER BY id"}) {
    for (auto& r : rows(conn, sql)) out.push_back(std::move(r));
    out.push_back({"--"});
  }
  return out;
}

TEST(GroupedReindex, WritesWhatOnePaperAtATimeWrites) {
  TempLibrary one_by_one, grouped;
  auto a = grouped_library(one_by_one, 5);
  auto b = grouped_library(grouped, 5);
  for (const auto& f : a) ASSERT_THAT(reindex_folder(one_by_one.root(), f), IsOk());
  // A folder that is gone fails alone; the others of its group are written.
  auto with_missing = b;
  // Put in the middle, so that results after it would land in the wrong place if positions weren't
  // carried over.
  with_missing.insert(with_missing.begin() + 2, grouped.root() / "not-there");
  auto r = reindex_group(grouped.root(), with_missing);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->size(), 6u);
  EXPECT_FALSE((*r)[2].has_value());
  for (std::size_t i : {0u, 1u, 3u, 4u, 5u}) {
    ASSERT_TRUE((*r)[i].has_value()) << i;
    // Maps a place in the group back to the plain library: past the missing folder at 2, group
    // index 3 is paper 2. The call indexes that paper a second time, so the comparison below also
    // needs a repeated write to leave the same contents.
    auto want = reindex_folder(one_by_one.root(), a[i < 2 ? i : i - 1]);
    ASSERT_THAT(want, IsOk());
    EXPECT_EQ((*r)[i]->paper_id, want->paper_id);
    EXPECT_EQ((*r)[i]->authors, want->authors);
    EXPECT_EQ((*r)[i]->tags, want->tags);
    EXPECT_EQ((*r)[i]->links, want->links);
    EXPECT_EQ((*r)[i]->fulltext_chars, want->fulltext_chars);
    EXPECT_TRUE((*r)[i]->fts_indexed);
  }
  auto got = index_contents(must_open(grouped.root()));
  auto want = index_contents(must_open(one_by_one.root()));
  // The folder paths differ by their library only.
  for (auto* side : {&got, &want}) {
    for (auto& row : *side) {
      for (auto& col : row) {
        for (const auto* root : {&grouped.root(), &one_by_one.root()}) {
          auto at = col.find(root->string());
          if (at != std::string::npos) col.replace(at, root->string().size(), "<root>");
        }
      }
    }
  }
  EXPECT_EQ(got, want);
  // Guards against two empty dumps being equal. Five papers give well over 30 rows, while the
  // separators alone are only 8.
  EXPECT_GT(got.size(), 30u);
}

// A deferred constraint makes the commit itself fail once the paper titled
// "Refused" is in the transaction: every paper of that transaction fails with
// it, and none of them is in the index.
TEST(GroupedReindex, AFailedCommitFailsEveryPaperOfItsGroup) {
  TempLibrary lib;
  auto folders = grouped_library(lib, 4);
  write_file(folders[1] / "metadata.yaml", "title: \"Refused\"\n");
  auto conn = must_open(lib.root());
  // SQLite checks foreign keys only on a connection that has this turned on. Temp tables and
  // triggers also belong to one connection, so the test works only because the group writes
  // through the connection set up here.
  exec(conn, "PRAGMA foreign_keys = ON");
  exec(conn, "CREATE TEMP TABLE gate_parent(id INTEGER PRIMARY KEY)");
  exec(conn, "CREATE TEMP TABLE gate(p INTEGER REFERENCES gate_parent(id) DEFERRABLE INITIALLY DEFERRED)");
  // `gate_parent` stays empty, so the inserted 1 has no parent. As the constraint is deferred, the
  // insert itself passes, and the error appears only when the transaction commits.
  exec(conn, "CREATE TEMP TRIGGER gate_refused AFTER INSERT ON main.papers WHEN NEW.title = 'Refused' "
             "BEGIN INSERT INTO gate VALUES (1); END");

  auto failed = reindex_group(lib.root(), {folders[0], folders[1], folders[2]});
  // The outer result fails, not one entry inside it: folders 0 and 2 had nothing wrong but shared
  // the transaction.
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("FOREIGN KEY constraint failed"), std::string::npos) << failed.error().display();
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM tags"), 0);

  // The same papers without the refused one commit, and so does a later group.
  auto ok = reindex_group(lib.root(), {folders[0], folders[2]});
  ASSERT_THAT(ok, IsOk());
  EXPECT_TRUE((*ok)[0].has_value() && (*ok)[1].has_value());
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers"), 2);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts"), 2);
  // Without the trigger the paper titled "Refused" is an ordinary one, so folders 1 and 3 bring
  // the total from 2 to 4.
  exec(conn, "DROP TRIGGER temp.gate_refused");
  ASSERT_THAT(reindex_group(lib.root(), {folders[1], folders[3]}), IsOk());
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers"), 4);
}

}  // namespace
}  // namespace paperloom_core::pipeline::reindex
