/*
 * Checks the metadata.yaml migrations against real files in a temporary library. One table test
 * calls extract_comment directly; the others share a fixture that writes paper folders, runs
 * commands by name and reads the files back. Folders that must change sit beside ones that must
 * not, so the returned count tells them apart. Folders have to be written before the first run,
 * because its marker makes a second run return 0 without visiting them.
 */
#include "app/migrations/migrate_yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "core/db/test_util.h"
#include "core/fetch/metadata_writer.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::migrate_yaml {
namespace {

namespace fs = std::filesystem;
namespace db = paperloom_core::db;
using paperloom_testing::HasError;
using paperloom_testing::IsOk;
using paperloom_testing::read_file;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;
using ::testing::HasSubstr;
using Json = paperloom_core::json::Json;

// A quoted blank yields an empty string rather than nothing, because only plain scalars are tested
// for null; move_comment_one then drops it. Quoted and plain true both give "true", the first as
// trimmed text, the second through the boolean check.
TEST(ExtractComment, TakesScalarsAsWrittenAndNothingElse) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"comment: \"  Read again  \"\n", "Read again"},
      {"comment: 42\n", "42"},
      {"comment: 1.5\n", "1.5"},
      {"comment: true\n", "true"},
      {"comment: \"true\"\n", "true"},
      {"comment: \"   \"\n", ""},
      {"comment: null\n", std::nullopt},
      {"comment:\n", std::nullopt},
      {"comment: [a, b]\n", std::nullopt},
      {"comment: {a: b}\n", std::nullopt},
      {"comment: !x tagged\n", std::nullopt},
      {"title: T\n", std::nullopt},
      {"- a\n- b\n", std::nullopt},
      {"comment: [unclosed\n", std::nullopt},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(extract_comment(yaml), want) << yaml;
}

struct Migrations : ::testing::Test {
  TempLibrary lib;
  Json root() const { return {{"rootPath", lib.root().string()}}; }
  // A failed call is recorded as a test failure besides returning 0, so a test that expects 0
  // cannot pass on an error.
  std::uint64_t run(std::string_view name) {
    auto r = testing::call(name, root());
    EXPECT_THAT(r, IsOk()) << name;
    return r ? r->get<std::uint64_t>() : 0;
  }
  fs::path folder(const std::string& rel, const std::string& yaml) {
    fs::path d = lib.root() / rel;
    fs::create_directories(d);
    write_file(d / "metadata.yaml", yaml);
    return d;
  }
};

TEST_F(Migrations, ReformatRewritesOnlyWhatDiffersAndOnlyOnce) {
  paperloom_core::fetch::metadata_writer::MetadataYaml m;
  m.title = "Canonical";
  const fs::path canonical = folder("a", m.render());
  // An equal timestamp afterwards shows that the file was not even rewritten with the same text.
  const auto before = fs::last_write_time(canonical / "metadata.yaml");
  const fs::path loose = folder("Reading/b", "title: Loose\nauthors:\n  - Ada\nnote_key: kept\n");
  // Unclosed YAML makes this folder fail: it is logged and not counted, yet the run goes on and
  // still sets the marker.
  folder("c", "title: [unclosed");
  folder(".d", "title: Hidden\n");
  paperloom_testing::LogCapture logs;
  EXPECT_EQ(run("migrate_metadata_yaml_v1"), 1u);
  EXPECT_EQ(fs::last_write_time(canonical / "metadata.yaml"), before);
  const std::string rewritten = read_file(loose / "metadata.yaml");
  EXPECT_THAT(rewritten, HasSubstr("title: \"Loose\""));
  EXPECT_THAT(rewritten, HasSubstr("note_key"));
  EXPECT_EQ(read_file(lib.root() / ".d" / "metadata.yaml"), "title: Hidden\n");
  bool warned = false;
  for (const auto& r : logs.records()) warned |= r.message == "reformat metadata.yaml failed";
  EXPECT_TRUE(warned);

  // No longer canonical, so only the marker can explain the 0 and the unchanged text.
  write_file(loose / "metadata.yaml", "title: Loose again\n");
  EXPECT_EQ(run("migrate_metadata_yaml_v1"), 0u);
  EXPECT_EQ(read_file(loose / "metadata.yaml"), "title: Loose again\n");
  auto conn = db::testing::must_open(lib.root());
  EXPECT_EQ(db::testing::rows(conn, "SELECT value FROM schema_meta WHERE key = 'migrations.reformat_yaml_v1'")[0][0], "1");
}

TEST_F(Migrations, CommentMovesIntoNotesWithoutLosingThem) {
  const fs::path with_notes = folder("a", "title: A\ncomment: \"  Read again  \"\n");
  write_file(with_notes / "notes.md", "My notes\n\n");
  const fs::path without = folder("Reading/b", "title: B\ncomment: 42\n");
  const fs::path blank = folder("c", "title: C\ncomment: Only\n");
  // Whitespace alone counts as no notes, so the comment replaces it without a separator.
  write_file(blank / "notes.md", "  \n\n");
  const fs::path listy = folder("d", "title: D\ncomment: [x]\n");
  // notes.md that is not text must survive: the folder fails instead.
  const fs::path binary = folder("e", "title: E\ncomment: Keep me\n");
  write_file(binary / "notes.md", std::string("\xff\xfe binary", 9));

  // a, Reading/b and c change; d has no scalar comment and e fails on its notes.md, so neither
  // counts.
  EXPECT_EQ(run("migrate_comment_to_notes_v1"), 3u);
  EXPECT_EQ(read_file(with_notes / "notes.md"), "My notes\n\n---\n\nRead again");
  EXPECT_EQ(read_file(without / "notes.md"), "42");
  EXPECT_EQ(read_file(blank / "notes.md"), "Only");
  EXPECT_THAT(read_file(with_notes / "metadata.yaml"), ::testing::Not(HasSubstr("comment")));
  EXPECT_EQ(read_file(listy / "metadata.yaml"), "title: D\ncomment: [x]\n");
  EXPECT_FALSE(fs::exists(listy / "notes.md"));
  EXPECT_EQ(read_file(binary / "notes.md"), std::string("\xff\xfe binary", 9));
  EXPECT_THAT(read_file(binary / "metadata.yaml"), HasSubstr("Keep me"));
  EXPECT_EQ(run("migrate_comment_to_notes_v1"), 0u);
}

TEST_F(Migrations, ARepeatedRunDoesNotAppendTheSameCommentTwice) {
  // What a run leaves when notes.md was written and metadata.yaml could not be.
  const fs::path d = folder("a", "title: A\ncomment: Read again\n");
  // The final newline exercises the trimming before the comparison: untrimmed, the text would not
  // end in the comment and a second copy would be appended.
  write_file(d / "notes.md", "My notes\n\n---\n\nRead again\n");
  // Called directly, so no marker plays a part; true comes from the metadata rewrite, although the
  // notes stay as they are.
  EXPECT_TRUE(*move_comment_one(d, d / "metadata.yaml"));
  EXPECT_EQ(read_file(d / "notes.md"), "My notes\n\n---\n\nRead again\n");
  EXPECT_THAT(read_file(d / "metadata.yaml"), ::testing::Not(HasSubstr("comment")));
}

TEST_F(Migrations, StatusListsEverySchemaMigrationApplied) {
  auto r = testing::call("db_migration_status", root());
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->size(), 11u);
  EXPECT_EQ((*r)[0]["id"], "0001_authors_author_id");
  for (const auto& s : *r) {
    EXPECT_EQ(s["applied"], true);
    EXPECT_TRUE(s["appliedAt"].is_number());
  }
  // Alphabetical order would put "applied" first, so this holds the object to its own field order.
  EXPECT_EQ((*r)[0].begin().key(), "id");
}

TEST_F(Migrations, AMissingOrForeignRootIsRefused) {
  EXPECT_THAT(testing::call("migrate_metadata_yaml_v1", Json::object()), HasError(HasSubstr("rootPath")));
  paperloom_testing::TempDir plain;
  // An existing directory is not enough: library_root refuses it before an index is opened.
  EXPECT_THAT(testing::call("migrate_comment_to_notes_v1", {{"rootPath", plain.path().string()}}),
              HasError(HasSubstr("Not a library")));
}

}  // namespace
}  // namespace paperloom_lib::commands::migrate_yaml
