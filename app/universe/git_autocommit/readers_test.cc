/*
 * Feeds hand-written git output and user answers to the readers and compares the exact records and
 * error texts. The inputs lean towards the edges: NUL separators, tabs in names, invalid UTF-8,
 * cut-off bodies and absent sides. The last test covers text helpers for failure messages, URLs,
 * times and remotes. Most of it needs no repository; only the time check changes process state, by
 * setting TZ.
 */
#include "app/universe/git_autocommit/readers.h"

#include <gtest/gtest.h>

#include "app/universe/git_autocommit/calls.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_lib::universe::git_autocommit {
namespace {

using namespace std::string_literals;
using sync_status::FileResolution;
using sync_status::Resolved;

constexpr std::string_view kTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

TEST(MergeTreeReader, TreesAndConflictEntries) {
  // The s suffix matters: it makes a std::string that keeps the NUL byte, where a plain literal
  // would end at it.
  auto clean = parse_merge_tree(std::string(kTree) + "\0"s);
  ASSERT_THAT(clean, IsOk());
  EXPECT_EQ(clean->tree, kTree);
  EXPECT_TRUE(clean->conflicts.empty());
  EXPECT_TRUE(parse_merge_tree(kTree));  // no NUL at all

  // The stages of "a b.md" are split around another path to show that they are gathered into one
  // entry. The invalid byte after the empty field would cause an error if the messages were read.
  const std::string out = std::string(kTree) + "\0"s + "100644 aaa 1\ta b.md\0"s + "100644 bbb 2\tnotes/x\ty.md\0"s +
                          "100644 ccc 2\ta b.md\0"s + "120000 ddd 3\ta b.md\0"s + "\0"s + "\xff messages"s;
  auto m = parse_merge_tree(out);
  ASSERT_THAT(m, IsOk());
  ASSERT_EQ(m->conflicts.size(), 2u);
  EXPECT_EQ(m->conflicts[0].path, "a b.md");
  EXPECT_EQ(m->conflicts[0].base, (ConflictSide{"100644", "aaa"}));
  EXPECT_EQ(m->conflicts[0].ours, (ConflictSide{"100644", "ccc"}));
  EXPECT_EQ(m->conflicts[0].theirs, (ConflictSide{"120000", "ddd"}));
  EXPECT_EQ(m->conflicts[1].path, "notes/x\ty.md");  // tabs after the first belong to the path
  EXPECT_FALSE(m->conflicts[1].theirs);

  // Each row breaks one rule: no usable tree id, a stage outside 1 to 3, no tab, a doubled space,
  // or a name that isn't UTF-8. The expected text repeats the offending field in full.
  const struct {
    std::string out;
    std::string error;
  } bad[] = {
      {"HEAD\0"s, "git merge-tree didn't print a tree."},
      {"abcdef\0"s, "git merge-tree didn't print a tree."},
      {std::string(kTree) + "\0"s + "100644 aaa 4\tx\0"s, "Unexpected output from git merge-tree: 100644 aaa 4\tx"},
      {std::string(kTree) + "\0"s + "100644 aaa 1 x\0"s, "Unexpected output from git merge-tree: 100644 aaa 1 x"},
      {std::string(kTree) + "\0"s + "100644  aaa 1\tx\0"s, "Unexpected output from git merge-tree: 100644  aaa 1\tx"},
      {std::string(kTree) + "\0"s + "100644 aaa 1\t\xff\0"s, "A conflicted file's name isn't valid UTF-8."},
  };
  for (const auto& c : bad) {
    EXPECT_THAT(parse_merge_tree(c.out), HasError(c.error)) << c.out;
  }
  // Seven hex digits are enough and upper case is kept, while the six of "abcdef" are refused
  // above.
  EXPECT_EQ(parse_merge_tree("ABCDEF0\0"s)->tree, "ABCDEF0");
}

TEST(CatFileReader, ObjectsMissingAndCutShort) {
  // Traced: aaa takes 3 bytes, bbb has no body, ccc is empty but still followed by its newline,
  // ddd has a signed size, and eee announces 10 bytes with 5 left, which ends the reading. Three
  // objects remain.
  const std::string out = "aaa blob 3\nabc\nbbb missing\nccc blob 0\n\nddd blob +2\nxy\neee blob 10\nshort";
  const auto m = parse_cat_file_batch(out);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("aaa"), "abc");
  EXPECT_EQ(m.at("ccc"), "");
  EXPECT_EQ(m.at("ddd"), "xy");
  EXPECT_EQ(parse_cat_file_batch("aaa blob x\nabc\n").size(), 0u);
}

TEST(ConflictRecords, TextBinaryAndAbsentSides) {
  // The bytes under "t" aren't valid UTF-8, so any side that points to it can't be shown as text.
  const BlobMap blobs{{"b", "base\n"}, {"o", "ours\n"}, {"t", "\xff\xfe"}};
  // A side that is absent doesn't make the file binary; the other two texts are kept.
  ConflictEntry deleted_by_them{"n.md", ConflictSide{"100644", "b"}, ConflictSide{"100755", "o"}, std::nullopt};
  auto f = conflicted_file(deleted_by_them, blobs);
  EXPECT_FALSE(f.binary);
  EXPECT_EQ(f.ours, "ours\n");
  EXPECT_FALSE(f.theirs);
  EXPECT_FALSE(f.theirs_exists);
  EXPECT_TRUE(f.base_exists);

  // Only their side is unreadable, yet the texts of base and ours are dropped as well.
  ConflictEntry image{"i.png", ConflictSide{"100644", "b"}, ConflictSide{"100644", "o"}, ConflictSide{"100644", "t"}};
  f = conflicted_file(image, blobs);
  EXPECT_TRUE(f.binary);
  EXPECT_FALSE(f.base);
  EXPECT_FALSE(f.ours);
  EXPECT_TRUE(f.theirs_exists);

  // The content of "o" is readable text, so it is the mode of a symbolic link alone that makes
  // this file binary.
  ConflictEntry link{"l", std::nullopt, ConflictSide{"120000", "o"}, ConflictSide{"100644", "b"}};
  f = conflicted_file(link, blobs);
  EXPECT_TRUE(f.binary);
  EXPECT_TRUE(f.ours_exists);
  EXPECT_FALSE(f.base_exists);

  // "zzz" isn't in the map, as happens when an object couldn't be read.
  ConflictEntry unread{"big", std::nullopt, ConflictSide{"100644", "zzz"}, std::nullopt};
  EXPECT_TRUE(conflicted_file(unread, blobs).binary);
}

TEST(ResolutionCheck, PairsInConflictOrderAndRefusesBadAnswers) {
  const std::vector<ConflictEntry> conflicts{{"a.md", {}, {}, {}}, {"b.md", {}, {}, {}}};
  // The choice itself is left at its default because check_resolutions looks only at the path and
  // the two copy targets.
  auto res = [](std::string p, std::optional<std::string> ours = {}, std::optional<std::string> theirs = {}) {
    return FileResolution{std::move(p), Resolved{}, std::move(ours), std::move(theirs)};
  };
  // The answers come in reverse order to show that the pairs follow the conflicts.
  auto ok = check_resolutions(conflicts, {res("b.md"), res("a.md")});
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ((*ok)[0].first.path, "a.md");
  EXPECT_EQ((*ok)[1].second.path, "b.md");
  EXPECT_TRUE(check_resolutions({}, {}));

  // The first four rows answer both conflicts, so only the unsafe copy target can be the cause.
  // "A.md" shows that paths are matched with their case, and the empty list that the first
  // unanswered conflict is the one reported.
  const struct {
    std::vector<FileResolution> given;
    std::string error;
  } cases[] = {
      {{res("a.md", "../outside.md"), res("b.md")}, "\u201c../outside.md\u201d isn't a path inside the universe. Nothing was merged."},
      {{res("a.md"), res("b.md", {}, "/abs.md")}, "\u201c/abs.md\u201d isn't a path inside the universe. Nothing was merged."},
      {{res("a.md", "a//b.md"), res("b.md")}, "\u201ca//b.md\u201d isn't a path inside the universe. Nothing was merged."},
      {{res("a.md", ".Paperloom/x"), res("b.md")}, "\u201c.Paperloom/x\u201d isn't a path inside the universe. Nothing was merged."},
      {{res("a.md")}, "No resolution was given for b.md. Nothing was merged."},
      {{res("A.md"), res("b.md")}, "No resolution was given for a.md. Nothing was merged."},
      {{res("a.md"), res("b.md"), res("a.md")}, "a.md was resolved twice. Nothing was merged."},
      {{res("a.md"), res("b.md"), res("c.md")}, "c.md isn't one of the conflicting files. Nothing was merged."},
      {{}, "No resolution was given for a.md. Nothing was merged."},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(check_resolutions(conflicts, c.given), HasError(c.error));
  }
  // Without conflicts the pairing loop does nothing, so this reaches the final check for unknown
  // paths.
  EXPECT_THAT(check_resolutions({}, {res("x.md")}),
              HasError("x.md isn't one of the conflicting files. Nothing was merged."));
}

TEST(PathReaders, TouchAndPorcelain) {
  EXPECT_TRUE(paths_touch("Papers/A", "papers/a/notes.md"));
  EXPECT_TRUE(paths_touch("Notes.md", "notes.md"));
  EXPECT_FALSE(paths_touch("a/b", "a/bc"));
  EXPECT_FALSE(paths_touch("notes", "notes2"));
  // The rename takes "old.md" as its second path, and "ab" is too short to hold a status and a
  // path, so it is skipped.
  const auto p = porcelain_paths("R  new.md\0old.md\0?? a b.md\0 M x\0ab\0"s);
  EXPECT_EQ(p, (std::vector<std::string>{"new.md", "old.md", "a b.md", "x"}));
}

TEST(SyncTexts, FailureMessageAndLegacyUrls) {
  // Details that are only whitespace count as none, so the message ends in a full stop and not a
  // colon.
  EXPECT_EQ(git_failure("git add failed", " \n "), "git add failed.");
  EXPECT_EQ(git_failure("git add failed", "\nfatal: nope\n"), "git add failed: fatal: nope");
  EXPECT_EQ(rewrite_legacy_git_url("https://u:p@host:8443/git/team/notes.git"), "https://u:p@host:8443/git/notes.git");
  EXPECT_EQ(rewrite_legacy_git_url("https://h/git/team/git/x.git"), std::nullopt);  // split at the first "/git/"
  // These stay as they are: the segment to drop is absent, there is one too many, the ".git"
  // ending is missing or sits on the wrong segment, "/git/" is absent, or a segment is empty.
  for (const char* keep : {"https://h/git/notes.git", "https://h/git/team/x/notes.git", "https://h/git/team/notes",
                           "https://h/git/team.git/notes.git", "https://h/repo/team/notes.git", "https://h/git//n.git"}) {
    EXPECT_EQ(rewrite_legacy_git_url(keep), std::nullopt) << keep;
  }
  // The text holds the current time, so only its prefix and length can be compared.
  const auto msg = timestamped_message();
  EXPECT_TRUE(msg.starts_with("chore: autocommit ")) << msg;
  EXPECT_EQ(msg.size(), std::string("chore: autocommit 2025-02-03 09:05:07").size());
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ is fixed to UTC above, since the result depends on the local time zone.
  EXPECT_EQ(local_time_text(1738573507, "%Y-%m-%d %H:%M:%S"), "2025-02-03 09:05:07");
  ::unsetenv("TZ");
  ::tzset();
  // A push address replaces the fetch address of the same remote, and a line without a tab is
  // dropped.
  EXPECT_EQ(parse_remotes("origin\tA (fetch)\norigin\tB (push)\nbackup\tC (fetch)\nlonely\n"),
            (std::vector<RemoteInfo>{{"origin", "B"}, {"backup", "C"}}));
}

}  // namespace
}  // namespace paperloom_lib::universe::git_autocommit
