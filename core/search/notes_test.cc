/*
 * Pins down note ranking, snippets, path rules, the folder walk and the full search. The ranking
 * tests hand in-memory notes to rank_notes, so their expected scores can be added up by hand
 * without a disk. The scan and search tests, and half of the path test, build a temporary library,
 * because symlinks, unreadable text and scopes need real files. The rows build on each other: the
 * weights shown in Weights explain the scores expected elsewhere.
 */
#include "core/search/notes.h"

#include <gtest/gtest.h>

#include "core/graph/notes_scan.h"
#include "testing/fixtures.h"

namespace paperloom_core::search::notes {
namespace {

using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;
namespace fs = std::filesystem;

// rel is copied rather than moved because the second member still needs it; the absolute path is
// made up and names no real file.
NoteCandidate note(std::string rel, std::string text) { return NoteCandidate{rel, "/lib/notes/" + rel, std::move(text)}; }

// The 12 adds up as follows: "graph" gets 3 for the file stem and 2 for its body occurrences,
// "neural" 3 for the heading and 2 for the body (the heading line counts there too), plus a bonus
// of 2 because both terms occur.
TEST(NotesRanking, WorkedExample) {
  auto hits = rank_notes({note("graph-notes.md", "# Neural nets\n\nA graph of graph ideas about neural models.")},
                         "Graph neural", 8);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].score, 12);
  EXPECT_EQ(hits[0].title, "Neural nets");
  EXPECT_EQ(hits[0].snippet, "Neural nets A graph of graph ideas about neural models.");
}

// Scores are written as sums so that the parts stay visible. A term in the stem earns 3 and not a
// further 2 for the path that contains it. The bonus equals the number of distinct terms and needs
// all of them present.
TEST(NotesRanking, Weights) {
  struct Case {
    std::string rel, text, query;
    std::int64_t score;
  } cases[] = {
      {"a.md", "graph", "graph graph", 2},                    // a repeated word counts once
      {"topic.md", "nothing here", "topic", 3 + 1},           // stem only: a title term
      {"graphs/a.md", "nothing", "graphs", 2 + 1},            // folder only: a path term
      {"x.MD", "", "md", 2 + 1},                              // every note has the extension in its path
      {"a.md", "one two", "one three", 1},                    // one of two terms: no bonus
      {"a.md", "one three", "one three", 2 + 2},              // both: bonus of the term count
  };
  for (const auto& c : cases) {
    auto hits = rank_notes({note(c.rel, c.text)}, c.query, 8);
    ASSERT_EQ(hits.size(), 1u) << c.rel << " " << c.query;
    EXPECT_EQ(hits[0].score, c.score) << c.rel << " " << c.query;
  }
  // A note that scores nothing is left out rather than returned with 0, and a query of blanks has
  // no terms to score.
  EXPECT_TRUE(rank_notes({note("a.md", "text")}, "absent", 8).empty());
  EXPECT_TRUE(rank_notes({note("a.md", "text")}, "   ", 8).empty());
}

// Terms are counted as they occur in the lower-cased text, whether the counting
// takes the lower-cased copy or the text itself.
TEST(NotesRanking, BodyCountsAreThoseOfTheLowerCasedText) {
  // The dots match no query, so they shift the words (to offsets 37, 80 and 123 in the third row)
  // without changing the count.
  const std::string pad(37, '.');
  // In the last row, '@' and '`' differ by the same bit as an upper and lower case letter.
  // Lowering by that bit without checking for A to Z would make them equal and count 3 instead of
  // 2.
  struct Case {
    std::string text, query;
    std::int64_t score;  // occurrences in the body, plus 1 for the one term
  } cases[] = {
      {"Graph GRAPH gRaPh", "graph", 3 + 1},
      {"aaaa", "aa", 2 + 1},                                  // occurrences do not overlap
      {pad + "Needle" + pad + "nEEDLE" + pad + "needle", "needle", 3 + 1},
      {pad + pad + "NEEDLE", "needle", 1 + 1},                // at the very end
      {"x-Graph_graph", "graph", 2 + 1},
      {"caf\u00e9 CAF\u00c9 Cafe", "cafe", 1 + 1},             // an accent is not its letter
      {"\u00dcn\u00efcode \u00dcN\u00cfCODE", "\u00fcn\u00efcode", 2 + 1},
      {"\u212Aelvin and kelvin", "kelvin", 2 + 1},             // the Kelvin sign lowers to k
      {"[@`{" + pad + "@", "@", 2 + 1},                        // neighbours of the letters stay apart
  };
  // The path "z.md" contains none of the queried terms, so the whole score comes from the body and
  // the bonus.
  for (const auto& c : cases) {
    auto hits = rank_notes({note("z.md", c.text)}, c.query, 8);
    ASSERT_EQ(hits.size(), 1u) << c.text;
    EXPECT_EQ(hits[0].score, c.score) << c.text;
  }
}

TEST(NotesRanking, TruncationCountsCharactersNotBytes) {
  const std::string e = "\u00e9";  // two bytes
  // Last row: 3 letters and 5 accented characters make 8 characters in 13 bytes; the limit of 17
  // leaves room for 9 more, hence 22 bytes.
  struct Case {
    std::string text;
    std::size_t n, bytes;
  } cases[] = {
      {std::string(100, 'a'), 40, 40},
      {std::string(100, 'a'), 200, 100},
      {std::string(9, 'a') + e + std::string(20, 'b'), 10, 11},   // the character at the limit is whole
      {std::string(9, 'a') + e + std::string(20, 'b'), 9, 9},
      {std::string(3, 'a') + e + e + e + e + e + std::string(30, 'c'), 17, 3 + 10 + 9},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n).size(), c.bytes) << c.n;
}

TEST(NotesRanking, Titles) {
  struct Case {
    std::string text, title;
  } cases[] = {
      {"---\ntitle: x\n---\nbody", "---"},
      {"#Heading\nx", "#Heading"},
      {"####### Seven\nx", "####### Seven"},
      {"\n  \n## Two  \n", "Two"},
      {"   \n\t\n", "empty-stem"},
      {std::string(130, 'a'), std::string(120, 'a')},
  };
  for (const auto& c : cases) {
    // The query matches the stem, so every row is a hit whatever its text. The title is the first
    // non-blank line, trimmed and cut at 120 characters. Heading marks go when a space follows
    // them, but seven marks stay. Blank text falls back to the stem.
    auto hits = rank_notes({note("empty-stem.md", c.text)}, "stem", 8);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].title, c.title) << c.text;
  }
}

TEST(NotesRanking, SnippetsAndMarkdown) {
  auto snippet = [](std::string text, std::string query = "needle") {
    auto hits = rank_notes({note("n.md", std::move(text))}, query, 8);
    return hits.empty() ? std::string("<none>") : hits[0].snippet;
  };
  // The word stands in the front matter alone: that is enough for a hit, but the snippet skips the
  // block and starts with the body.
  EXPECT_EQ(snippet("---\nneedle: front\n---\nBody text"), "Body text");
  EXPECT_EQ(snippet("> > **bold** `code` snake_case _x_ ~~gone~~ a~b \\*lit needle"),
            "bold code snake_case x gone a~b *lit needle");
  EXPECT_EQ(snippet("- [x] [[Page|alias]] [[Other]] [text](http://t) ![alt](i.png) <b>tag</b> <https://a.b> needle"),
            "alias Other text alt tag https://a.b needle");
  // The table's divider row, the rule and the fence line vanish, while text after the unclosed
  // fence is still shown.
  EXPECT_EQ(snippet("| a | b |\n|---|:-:|\n***\n```js\n1. needle) x\n"), "a b needle) x");
  EXPECT_EQ(snippet("[unclosed needle <notag"), "[unclosed needle <notag");
  std::string at120 = std::string(120, 'x') + " needle";
  EXPECT_EQ(snippet(std::string(120, 'y') + "needle").substr(0, 3), "yyy");
  // With 120 characters before the match nothing is cut in front; with 121 one is, so an ellipsis
  // leads. That character takes three bytes in UTF-8, which is why substr(0, 3) holds exactly it.
  EXPECT_EQ(snippet(std::string(121, 'y') + "needle").substr(0, 3), "\u2026");
  EXPECT_TRUE(snippet(std::string(121, 'y') + "needle" + std::string(200, 'z')).ends_with("\u2026"));
  // Matches only in the path: the first 240 characters, no ellipsis.
  auto hits = rank_notes({note("needle.md", std::string(300, 'q'))}, "needle", 8);
  EXPECT_EQ(hits[0].snippet, std::string(240, 'q'));
}

// An ASCII note's snippet is cut from as much of the note as its window needs;
// it is the one the whole note gives. The same note with one character beyond
// ASCII in its front matter (which the snippet never shows) takes the general road.
TEST(NotesRanking, LongNotesSnippetAsTheWholeNoteGivesIt) {
  auto lines = [](std::size_t from, std::size_t to) {
    std::string t;
    for (std::size_t i = from; i < to; ++i) t += "Line " + std::to_string(i) + " of **plain** words, [linked](x) too.\n";
    return t;
  };
  struct Case {
    std::string body, query;
  };
  std::vector<Case> cases = {
      {"needle first\n" + lines(0, 400), "needle"},
      {lines(0, 300) + "the **nee**dle here\n" + lines(300, 600), "needle"},
      {lines(0, 300) + "a needle at the end", "needle"},
      {lines(0, 5) + "haystack\n" + lines(5, 200) + "needle\n" + lines(200, 300), "needle haystack"},
      {lines(0, 3), "needle"},  // only the path matches
  };
  // One long paragraph, which the ASCII road reads only in part: a term found
  // wherever that part ends, a longer term beginning before it, links and
  // emphasis across the ends, a term only far into the paragraph.
  std::string para;
  // Each round adds 44 characters and no newline, giving one paragraph of 13200.
  for (int i = 0; i < 300; ++i) para += "plain *words* [a link](x) and [[wiki|page]] ";
  for (std::size_t pad = 990; pad < 1070; pad += 3) {
    // The long term contains "needle" two characters after its own start. Where a partial read
    // ends inside it, the short term may be complete while the long one, which begins earlier, is
    // not; stopping there would shift the window.
    cases.push_back({std::string(pad, 'y') + " abneedlecdefghijklmnopqrstuvwxyz " + para,
                     "needle abneedlecdefghijklmnopqrstuvwxyz"});
    // The emphasis marks split the word in the raw text, and the cut at pad may fall inside a
    // link.
    cases.push_back({para.substr(0, pad) + "[nee**dle](x)" + para, "needle"});
  }
  cases.push_back({para + "needle" + para, "needle"});
  for (const auto& c : cases) {
    // Both fronts are one character long, so the two notes differ in bytes but not in character
    // positions.
    auto snippet = [&](std::string_view front) {
      auto hits = rank_notes({note("needle.md", "---\nk: " + std::string(front) + "\n---\n" + c.body)}, c.query, 8);
      return hits.empty() ? std::string("<none>") : hits[0].snippet;
    };
    const std::string ascii = snippet("e"), general = snippet("\xC3\xA9");
    EXPECT_EQ(ascii, general) << c.body.substr(0, 40);
    // Two missing hits would compare equal above, so this check keeps the comparison meaningful.
    // The path "needle.md" makes each case a hit.
    EXPECT_NE(ascii, "<none>");
  }
}

TEST(NotesRanking, OrderCutAndTextBeyondTheCap) {
  // The four words in d.md lie past kMaxChars and are not counted; otherwise it would score 5 and
  // lead. b.md scores 3, and a.md and c.md tie at 2 in input order.
  std::vector<NoteCandidate> notes = {note("a.md", "w"), note("b.md", "w w"), note("c.md", "w"),
                                      note("d.md", std::string(kMaxChars, 'x') + " w w w w")};
  auto hits = rank_notes(notes, "w", 8);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].path, "b.md");
  EXPECT_EQ(hits[1].path, "a.md");
  EXPECT_EQ(hits[2].path, "c.md");
  EXPECT_EQ(rank_notes(notes, "w", 1).size(), 1u);
}

TEST(NotesPaths, RelativeAndWithin) {
  EXPECT_EQ(relative_to("/lib/notes", "/lib/notes/a/b.md"), "a/b.md");
  // "notes2" begins with the same letters but is another folder, so the path comes back unchanged.
  // The next check shows that ".." is not resolved here.
  EXPECT_EQ(relative_to("/lib/notes", "/lib/notes2/b.md"), "/lib/notes2/b.md");
  EXPECT_EQ(relative_to("/lib/notes", "/lib/notes2/../notes/b.md"), "/lib/notes2/../notes/b.md");
  TempLibrary lib;
  fs::create_directories(lib.root() / "notes" / "sub");
  fs::create_directories(lib.root() / "notes2");
  EXPECT_TRUE(path_is_within(lib.root() / "notes" / "sub", lib.root() / "notes"));
  EXPECT_TRUE(path_is_within(lib.root() / "notes", lib.root() / "notes"));
  // Unlike relative_to, this test resolves "..", so a detour through a sibling folder still counts
  // as within.
  EXPECT_TRUE(path_is_within(lib.root() / "notes2" / ".." / "notes" / "sub", lib.root() / "notes"));
  EXPECT_FALSE(path_is_within(lib.root() / "notes2", lib.root() / "notes"));
  EXPECT_FALSE(path_is_within("", lib.root() / "notes"));
}

TEST(NotesScan, WhichFilesAreNotes) {
  TempLibrary lib;
  fs::path n = lib.root() / "notes";
  // The marker file in "repo" keeps out the folders below it, but not the notes directly beside
  // it: inside.md is found, clone/deep.md is not.
  for (const char* f : {"a.md", "B.MD", "c.txt", ".hidden.md", "x/.md", "node_modules/m.md", ".git/g.md", "d/e.md",
                        "repo/inside.md", "repo/clone/deep.md", "repo/.universe-repo.json"}) {
    write_file(n / f, "x");
  }
  fs::create_symlink(n / "a.md", n / "link.md");
  std::vector<std::string> found;
  for (const auto& p : graph::notes_scan::walk_notes_dir(n)) found.push_back(fs::relative(p, n).string());
  // Sorting frees the check from the walk's order; upper case sorts before lower case, so B.MD
  // comes first.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"B.MD", "a.md", "d/e.md", "repo/inside.md"}));
  EXPECT_TRUE(graph::notes_scan::walk_notes_dir(n / "a.md").empty());
}

TEST(NotesSearch, Job) {
  TempLibrary lib;
  fs::path n = lib.root() / "notes";
  write_file(n / "a/b.md", "alpha");
  write_file(n / "a-b.md", "alpha");
  // The byte 0xFF cannot occur in UTF-8; this file is neither counted as scanned nor returned.
  write_file(n / "bad.md", std::string("alpha \xff"));
  write_file(n / "sub/c.md", "alpha beta");
  fs::create_directories(lib.root() / "elsewhere");
  fs::create_directory_symlink(n / "sub", lib.root() / "elsewhere" / "link");

  // The limit 0 is raised to 1. All three readable notes are still scanned, and hits cut by the
  // limit do not set truncated.
  auto reply = notes_search({lib.root().string(), " alpha ", 0, std::nullopt});
  EXPECT_EQ(reply.scanned, 3u);
  EXPECT_FALSE(reply.truncated);
  ASSERT_EQ(reply.hits.size(), 1u);
  // Paths compare part by part, "a" before "a-b.md". As plain strings the order would be reversed,
  // since '-' sorts before '/'.
  EXPECT_EQ(reply.hits[0].path, "a/b.md");  // equal scores keep path order: "a/b.md" before "a-b.md"

  auto all = notes_search({lib.root().string(), "alpha", 100, std::nullopt});
  ASSERT_EQ(all.hits.size(), 3u);
  EXPECT_EQ(all.hits[1].path, "a-b.md");
  EXPECT_EQ(json::write(all)["hits"][0].dump(),
            R"({"path":"a/b.md","absPath":")" + (n / "a/b.md").string() + R"(","title":"alpha","snippet":"alpha","score":2})");

  auto scoped = notes_search({lib.root().string(), "alpha", 8, (n / "sub").string()});
  ASSERT_EQ(scoped.hits.size(), 1u);
  EXPECT_EQ(scoped.hits[0].path, "sub/c.md");
  // The scope is accepted because the link leads into the notes folder, but the hit keeps the path
  // as walked. That spelling does not start with the notes folder, so it stays absolute.
  auto linked = notes_search({lib.root().string(), "alpha", 8, (lib.root() / "elsewhere" / "link").string()});
  ASSERT_EQ(linked.hits.size(), 1u);
  EXPECT_EQ(linked.hits[0].path, (lib.root() / "elsewhere" / "link" / "c.md").string());
  auto outside = notes_search({lib.root().string(), "alpha", 8, (lib.root() / "elsewhere").string()});
  EXPECT_TRUE(outside.hits.empty());
  EXPECT_EQ(outside.scanned, 0u);

  // A blank query is answered before the root matters, so a missing folder gives the same empty
  // reply.
  auto blank = notes_search({"/no/such/root", "   ", 8, std::nullopt});
  EXPECT_EQ(json::write(blank).dump(), R"({"hits":[],"scanned":0,"truncated":false})");
}

TEST(NotesSearch, CapsTheFilesExamined) {
  TempLibrary lib;
  // One file more than the cap is the smallest number that must set truncated. The requested 100
  // hits come down to 30.
  for (std::size_t i = 0; i < kMaxFiles + 1; ++i) write_file(lib.root() / "notes" / (std::to_string(i) + ".md"), "w");
  auto reply = notes_search({lib.root().string(), "w", 100, std::nullopt});
  EXPECT_EQ(reply.scanned, 1500u);
  EXPECT_TRUE(reply.truncated);
  EXPECT_EQ(reply.hits.size(), 30u);
}

}  // namespace
}  // namespace paperloom_core::search::notes
