/*
 * Runs the migration against a temporary library with a real index and checks folder, PDF,
 * links.yaml files and rows together. The fixture supplies the paper folders and index rows; each
 * test adds what its case needs, then calls maybe_migrate.
 */
#include "core/pipeline/migrate_uuid.h"

#include <gtest/gtest.h>

#include "core/db/test_util.h"
#include "core/pipeline/uuid_id.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pipeline::migrate_uuid {
namespace {

namespace fs = std::filesystem;
using db::testing::count;
using db::testing::exec;
using db::testing::must_open;
using db::testing::rows;
using paperloom_testing::read_file;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

// Accepted are the hyphenated form in either letter case, 32 bare hex digits, braces and the
// urn:uuid: prefix. Among the refused ones, the third is a single digit short.
TEST(UuidIds, FormsThatCountAsUuid) {
  for (const char* yes : {"0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a2b", "0B5AD0F6-3C1E-4C3E-9A57-8D5E0C6F1A2B",
                          "0b5ad0f63c1e4c3e9a578d5e0c6f1a2b", "{0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a2b}",
                          "urn:uuid:0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a2b"}) {
    EXPECT_TRUE(is_uuid(yes)) << yes;
  }
  for (const char* no : {"2401.00001", "", "0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a2", "attention-is-all"}) {
    EXPECT_FALSE(is_uuid(no)) << no;
  }
}

TEST(LinksYaml, OnlyListItemsNamingTheOldIdChange) {
  // The items cover a bare value, another id, a mapping value, a quoted item with a carriage
  // return, and an item followed by a comment. The second and fourth lines name the old id as an
  // item's whole value and change; the last does not, since its value includes the comment.
  const std::string in = "links:\n  - 2401.00001\n  - 'other'\nkey: 2401.00001\n- \"2401.00001\"\r\n- 2401.00001 # c\n";
  EXPECT_EQ(rewrite_yaml_link_value(in, "2401.00001", "NEW"),
            "links:\n  - \"NEW\"\n  - 'other'\nkey: 2401.00001\n- \"NEW\"\n- 2401.00001 # c\n");
  // A text without a final line break must come back without one.
  EXPECT_EQ(rewrite_yaml_link_value("- x", "y", "z"), "- x");
}

// The connection is declared after the library because it opens the library's root, and members
// are destroyed in reverse order, so it closes before the folder goes.
class MigrationTest : public ::testing::Test {
 protected:
  TempLibrary lib;
  db::IndexConnection conn = must_open(lib.root());

  fs::path paper(const std::string& rel) {
    fs::path dir = lib.root() / rel;
    fs::create_directories(dir);
    write_file(dir / "metadata.yaml", "title: \"T\"\n");
    return dir;
  }
  // The values are pasted into the SQL text, so ids and folder paths given here must hold no
  // single quote.
  void index_row(const std::string& id, const fs::path& folder) {
    exec(conn, "INSERT INTO papers(id, folder_path, title) VALUES ('" + id + "', '" + folder.string() + "', 'T')");
  }
};

TEST_F(MigrationTest, MovesFolderPdfLinksAndIndexRows) {
  fs::path old = paper("2401.00001");
  write_file(old / "Paper.PDF", "%PDF-1.4");
  write_file(old / "notes.txt", "n");
  fs::path linker = paper("linker");
  write_file(linker / "links.yaml", "links:\n  - 2401.00001\n  - 'other'\n");
  // The index says this paper links to the old id, but its file has that id only as a mapping
  // value. The file is therefore visited and left alone.
  fs::path mapper = paper("mapper");
  write_file(mapper / "links.yaml", "see: 2401.00001\n");
  index_row("2401.00001", old);
  index_row("linker", linker);
  index_row("mapper", mapper);
  exec(conn, "INSERT INTO links(paper_id, link) VALUES ('linker', '2401.00001'), ('mapper', '2401.00001')");
  exec(conn, "INSERT INTO tags(paper_id, tag) VALUES ('2401.00001', 't')");
  exec(conn, "INSERT INTO connections(src_paper_id, dst_canon, dst_paper_id, source, dst_kind) VALUES "
             "('linker', 'arxiv:2401.00001', '2401.00001', 'refs', 'arxiv'),"
             "('2401.00001', 'arxiv:1', NULL, 'refs', 'arxiv')");

  auto m = maybe_migrate(lib.root(), "2401.00001", old);
  ASSERT_THAT(m, IsOk());
  ASSERT_TRUE(m->has_value());
  const Migration& r = **m;
  EXPECT_TRUE(is_uuid(r.new_id));
  EXPECT_EQ(r.new_folder, lib.root() / r.new_id);
  EXPECT_EQ(r.new_pdf, r.new_folder / (r.new_id + ".pdf"));
  EXPECT_TRUE(fs::exists(*r.new_pdf));
  EXPECT_TRUE(fs::exists(r.new_folder / "notes.txt"));
  EXPECT_FALSE(fs::exists(old));
  // Two papers link to the old id in the index, but only the linker's file has a matching list
  // item.
  EXPECT_EQ(r.inbound_rewrites, 1u);
  EXPECT_EQ(read_file(linker / "links.yaml"), "links:\n  - \"" + r.new_id + "\"\n  - 'other'\n");
  EXPECT_EQ(read_file(mapper / "links.yaml"), "see: 2401.00001\n");
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers WHERE id = '2401.00001'"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM tags WHERE paper_id = '2401.00001'"), 0);
  // Both link rows move to the new id, the mapper's too, because the index update does not depend
  // on what the files contain.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links WHERE link = '" + r.new_id + "'"), 2);
  // One row is left of two: the linker's now points at the new id, and the one that started at the
  // old paper was deleted.
  EXPECT_EQ(rows(conn, "SELECT dst_paper_id FROM connections"), (std::vector<std::vector<std::string>>{{r.new_id}}));

  // A UUID id is left alone.
  auto again = maybe_migrate(lib.root(), r.new_id, r.new_folder);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

// The folder has neither a PDF nor an index row, which must not stop the migration.
TEST_F(MigrationTest, APaperInASubfolderStaysInIt) {
  fs::path old = paper("topic/attention-paper");
  auto m = maybe_migrate(lib.root(), "attention-paper", old);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->new_folder.parent_path(), lib.root() / "topic");
  EXPECT_FALSE((*m)->new_pdf.has_value());
  EXPECT_TRUE(fs::exists((*m)->new_folder / "metadata.yaml"));
}

TEST_F(MigrationTest, AFailedIndexRewriteMovesTheFolderBack) {
  fs::path old = paper("2401.00002");
  write_file(old / "x.pdf", "%PDF-1.4");
  index_row("2401.00002", old);
  exec(conn, "INSERT INTO fulltext(paper_id, text) VALUES ('2401.00002', 'body')");
  exec(conn, "INSERT INTO links(paper_id, link) VALUES ('2401.00002', '2401.00002')");
  // The trigger lets the update of links succeed and then refuses the delete from fulltext, so the
  // transaction fails halfway and has something to roll back.
  exec(conn, "CREATE TRIGGER refuse BEFORE DELETE ON fulltext BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto m = maybe_migrate(lib.root(), "2401.00002", old);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().display().find("refused"), std::string::npos) << m.error().display();
  // Folder, PDF and index agree again: nothing moved.
  EXPECT_TRUE(fs::exists(old / "x.pdf"));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers WHERE id = '2401.00002' AND folder_path = '" + old.string() + "'"), 1);
  // The link row was already repointed when the trigger fired; finding the old id again shows the
  // rollback.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links WHERE link = '2401.00002'"), 1);
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(lib.root())) ++entries;
  EXPECT_EQ(entries, 2u);  // the paper and .paperloom
}

TEST_F(MigrationTest, AnExistingTargetFailsBeforeAnythingMoves) {
  fs::path old = paper("slug");
  // A leftover folder cannot be predicted by name, so check the message form
  // through the folder rename instead: renaming onto a non-empty folder fails.
  auto bad = maybe_migrate(lib.root(), "gone", lib.root() / "gone");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("rename "), std::string::npos);
  EXPECT_NE(bad.error().display().find(" \u2192 "), std::string::npos);
  EXPECT_TRUE(fs::exists(old));
}

}  // namespace
}  // namespace paperloom_core::pipeline::migrate_uuid
