/*
 * The tests pin down the `.bbl` heuristics at three levels. Small inline strings fix the text
 * helpers and the item scanner, committed fixtures compare whole parses with the `.bib` source
 * they came from, and a live run of the bibtex program checks that those fixtures are still
 * current. The fixture tests share refs.bib, whose four entries are why `seen` is expected to be
 * 4. The live test skips itself where bibtex or a style cannot be run.
 */
#include "core/pipeline/bbl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <thread>

#include "core/pipeline/bibtex.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pipeline::bbl {
namespace {

// The path starts at the source tree, so the result does not depend on the directory the test is
// run from.
std::string fixture(const std::string& name) {
  return paperloom_testing::read_file(paperloom_testing::source_dir() / "core/pipeline/testdata/bbl" / name);
}

// The pointer leads into `p.entries` and is valid only while that parse result lives unchanged. An
// absent key gives nullptr, so test the result before using it when the key may be missing.
const bib::BibEntry* by_key(const BblParse& p, const std::string& key) {
  for (const auto& e : p.entries)
    if (e.citeKey == key) return &e;
  return nullptr;
}

TEST(BblText, LatexToText) {
  EXPECT_EQ(latex_to_text(R"(\textbf{Deep} \emph{Nets}~--~A \& B)"), "Deep Nets \u2013 A & B");
  EXPECT_EQ(latex_to_text(R"(\href{https://x.org}{the site} and \url{https://y.org})"), "the site and https://y.org");
  // The line break `\\` leaves no text of its own, and the blanks around it merge into one.
  EXPECT_EQ(latex_to_text(R"(\bibinfo{title}{Nets} ``quoted'' \\ \textemdash)"), "Nets \"quoted\" \u2014");
  // An unknown command loses its name but keeps its argument, while one without an argument
  // vanishes along with the blank it would leave at the end.
  EXPECT_EQ(latex_to_text(R"({\em Proc.} of \unknown{arg} and \relax)"), "Proc. of arg and");
  EXPECT_EQ(latex_to_text(R"(Caf\'e)"), R"(Caf\'e)");
  EXPECT_EQ(latex_to_text(R"(\href{broken)"), "broken");
  // Four cases in one string: a braced argument is kept, a command without braces is removed and
  // leaves both neighbouring blanks, a longer name such as `\emphasis` is not a match, and a
  // command at the very end stays.
  EXPECT_EQ(strip_command_keep_arg(R"(\emph{a} \emph b \emphasis{c} \emph)", "emph"), R"(a  b \emphasis{c} \emph)");
  EXPECT_EQ(strip_trailing_punct("Journal of Things.,; :"), "Journal of Things");
  EXPECT_EQ(find_url(R"(see \url{https://x.org/a}.)"), "https://x.org/a");
  EXPECT_EQ(find_url("no link"), std::nullopt);
  // A letter directly after the digits means the number is not taken as a year.
  EXPECT_EQ(year_from_text("in 2019a"), std::nullopt);
  EXPECT_EQ(year_from_text("(1999) and 2004"), 1999);
  // Digits of other scripts match the pattern's \d but are no year.
  EXPECT_EQ(year_from_text("19٢٠"), std::nullopt);
  EXPECT_EQ(snippet(std::string(200, 'x')).size(), 120u);
  EXPECT_EQ(snippet("a\n\n  b\tc "), "a b c");
}

TEST(BblParse, ItemsKeysAndWarnings) {
  // `\bibitemsep` is no item although it begins like one, so four items are seen and its text
  // stays in the snippet of the item before it. Each of the four ends up either as an entry or as
  // a warning, and the warning index counts items from zero: the duplicate is the second item,
  // index 1.
  auto p = parse("\\bibitem{a} A.\n\\bibitem{a} B.\n\\bibitemsep\n\\bibitem{} x\n\\bibitem{abc");
  EXPECT_EQ(p.seen, 4u);
  ASSERT_EQ(p.entries.size(), 1u);
  ASSERT_EQ(p.warnings.size(), 3u);
  EXPECT_EQ(p.warnings[0].reason, "duplicate cite key `a`");
  EXPECT_EQ(p.warnings[0].index, 1u);
  EXPECT_EQ(p.warnings[0].snippet, "\\bibitem{a} B. \\bibitemsep");
  EXPECT_EQ(p.warnings[1].reason, "empty cite key");
  EXPECT_EQ(p.warnings[2].reason, "unbalanced braces in cite key");

  // Braces do not protect a `]` in a label. The second label ends inside `{]}`, which leaves
  // `}]{x}`, where no key starts, so it gets the same warning as `\bibitem abc`.
  auto labels = parse("\\bibitem[Smith et al.(2020)]{smith20} X.\n\\bibitem[Smith{]}]{x} Y.\n\\bibitem abc\n\\bibitem[open");
  ASSERT_EQ(labels.entries.size(), 1u);
  EXPECT_EQ(labels.entries[0].citeKey, "smith20");
  ASSERT_EQ(labels.warnings.size(), 3u);
  EXPECT_EQ(labels.warnings[0].reason, "missing cite key after \\bibitem");
  EXPECT_EQ(labels.warnings[1].reason, "missing cite key after \\bibitem");
  EXPECT_EQ(labels.warnings[2].reason, "unbalanced `[` in \\bibitem label");

  // When the environment is present, only the items between its begin and end count. Those outside
  // are not even part of `seen`. The inputs above have no environment and are scanned whole.
  auto fenced = parse("junk \\bibitem{no}\n\\begin{thebibliography}{99}\n\\bibitem{in} A.\n\\end{thebibliography}\n\\bibitem{after}");
  ASSERT_EQ(fenced.entries.size(), 1u);
  EXPECT_EQ(fenced.entries[0].citeKey, "in");
  EXPECT_EQ(fenced.seen, 1u);

  auto empty = parse("");
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_TRUE(empty.warnings.empty());
}

TEST(BblParse, FieldHeuristics) {
  // Each item isolates one rule. `\newblock` divides an item into blocks: authors first, then the
  // title, then the venue details.
  auto p = parse(R"(\begin{thebibliography}{9}
\bibitem{a} Doe, J., Smith, K. (2020).
\newblock A title.
\bibitem{b} Doe, John and Roe, Jane
\newblock T.
\bibitem{c} Doe, Jr., John
\bibitem{d} Only one block 1999.
\bibitem{e} X.
\newblock Y.
\newblock In {\em Proc. of the Conference}, pages 1--10, 2019.
\bibitem{f} X.
\newblock Y.
\newblock {\em Journal of Things}, 12(3):45--67, 2020.
\bibitem{g} X.
\newblock Y.
\newblock Springer, 2019.
\bibitem{h} X.
\newblock Y.
\newblock Online at \url{https://example.org/paper}. doi:10.1000/xyz, arXiv:2101.00001.
\bibitem{i} J.~Smith and K.~Doe.
\newblock Title.
\end{thebibliography})");
  auto a = by_key(p, "a");
  ASSERT_TRUE(a);
  // Commas separate both names and name parts here, so the pieces are taken in pairs of family and
  // given name. The year in parentheses does not become part of an author.
  EXPECT_EQ(a->authors, (std::vector<std::string>{"J. Doe", "K. Smith"}));
  EXPECT_EQ(a->year, 2020);
  EXPECT_EQ(a->title, "A title");
  EXPECT_EQ(by_key(p, "b")->authors, (std::vector<std::string>{"John Doe", "Jane Roe"}));
  // Three comma pieces cannot be paired up, so the text is kept whole as one author.
  EXPECT_EQ(by_key(p, "c")->authors, (std::vector<std::string>{"Doe, Jr., John"}));
  auto d = by_key(p, "d");
  // With a single block there is no title to take, but the year is still found in it.
  EXPECT_FALSE(d->title);
  EXPECT_EQ(d->entryType, "misc");
  EXPECT_EQ(d->year, 1999);
  auto e = by_key(p, "e");
  EXPECT_EQ(e->entryType, "inproceedings");
  EXPECT_EQ(e->booktitle, "Proc. of the Conference");
  EXPECT_EQ(e->pages, "1-10");
  EXPECT_EQ(e->volume, "10");
  EXPECT_EQ(e->year, 2019);
  auto f = by_key(p, "f");
  EXPECT_EQ(f->entryType, "article");
  EXPECT_EQ(f->journal, "Journal of Things");
  EXPECT_EQ(f->volume, "12");
  EXPECT_EQ(f->number, "3");
  EXPECT_EQ(f->pages, "45-67");
  EXPECT_EQ(by_key(p, "g")->volume, "2019");
  auto h = by_key(p, "h");
  EXPECT_EQ(h->url, "https://example.org/paper");
  // Only the start of the DOI is compared, because the source text goes on with a comma right
  // after it. `value_or` turns a missing DOI into a failed check.
  EXPECT_EQ(h->doi.value_or("").rfind("10.1000/xyz", 0), 0u);
  EXPECT_EQ(h->arxivId, "2101.00001");
  // Initials do not end the author list.
  EXPECT_EQ(by_key(p, "i")->authors, (std::vector<std::string>{"J. Smith", "K. Doe"}));
}

// The .bbl files were made by bibtex from refs.bib under three styles; the
// heuristics must give back what the .bib says.
class BblFromBibtex : public ::testing::TestWithParam<std::string> {};

// The expected authors come from refs.bib by way of the BibTeX parser and `format_person`, so both
// readers have to agree on one spelling of a name.
TEST_P(BblFromBibtex, AgreesWithTheSource) {
  auto bib_entries = bibtex::parse(fixture("refs.bib"));
  ASSERT_THAT(bib_entries, IsOk());
  std::map<std::string, std::vector<std::string>> bib_authors;
  for (const auto& e : *bib_entries) {
    // The author field is dereferenced without a test, so every entry in refs.bib must have one.
    for (const auto& person : bibtex::persons(*e.field("author"))) bib_authors[e.key].push_back(bib::format_person(person));
  }

  auto p = parse(fixture(GetParam() + ".bbl"));
  EXPECT_TRUE(p.warnings.empty());
  EXPECT_EQ(p.seen, 4u);
  ASSERT_EQ(p.entries.size(), 4u);
  // abbrvnat cuts given names down to initials, so its authors are compared with literals instead
  // of the names in refs.bib.
  bool initials = GetParam() == "abbrvnat";

  auto doe = by_key(p, "doe2020things");
  ASSERT_TRUE(doe);
  EXPECT_EQ(doe->title, "A study of things");
  EXPECT_EQ(doe->entryType, "article");
  EXPECT_EQ(doe->journal, "Journal of Things");
  EXPECT_EQ(doe->volume, "12");
  EXPECT_EQ(doe->number, "3");
  EXPECT_EQ(doe->pages, "45-67");
  EXPECT_EQ(doe->year, 2020);
  if (initials) {
    EXPECT_EQ(doe->authors, (std::vector<std::string>{"J. Doe", "J. Roe"}));
    EXPECT_EQ(doe->doi, "10.1000/things.2020");
  } else {
    EXPECT_EQ(doe->authors, bib_authors["doe2020things"]);
  }

  auto smith = by_key(p, "smith2019widgets");
  ASSERT_TRUE(smith);
  EXPECT_EQ(smith->entryType, "inproceedings");
  EXPECT_EQ(smith->booktitle, "Proceedings of the Conference on Widgets");
  EXPECT_EQ(smith->pages, "1-10");
  EXPECT_EQ(smith->year, 2019);
  // Comparing match keys ignores case, braces and punctuation, which a style may change in a
  // title.
  EXPECT_EQ(bib::normalize_title_for_match(smith->title.value_or("")), "sparse widgets for dense gadgets");
  if (initials) {
    EXPECT_EQ(smith->authors, (std::vector<std::string>{"K. Smith", "L. Wu", "A. Lee"}));
  } else {
    EXPECT_EQ(smith->authors, bib_authors["smith2019widgets"]);
  }

  auto chen = by_key(p, "chen2021scaling");
  ASSERT_TRUE(chen);
  EXPECT_EQ(chen->arxivId, "2101.00001");
  EXPECT_EQ(chen->entryType, "misc");
  // Only the beginning is checked, so further text after the title in the same block is accepted.
  EXPECT_TRUE(bib::normalize_title_for_match(chen->title.value_or("")).starts_with("scaling gadgets to the moon"));
  EXPECT_EQ(chen->authors, (std::vector<std::string>{initials ? "B. Chen" : "Bo Chen"}));

  auto knuth = by_key(p, "knuth1984");
  ASSERT_TRUE(knuth);
  EXPECT_EQ(knuth->year, 1984);
  EXPECT_EQ(knuth->authors, (std::vector<std::string>{initials ? "D. E. Knuth" : "Donald E. Knuth"}));
}

// Each value serves as the stem of a fixture name: `plain` reads plain.bbl.
INSTANTIATE_TEST_SUITE_P(Styles, BblFromBibtex, ::testing::Values("plain", "unsrt", "abbrvnat"));

// The C linkage makes this declaration name the C library's own variable even though it stands
// inside a namespace.
extern "C" char** environ;

// Runs a program with an argument vector in `cwd`, output discarded; its exit
// status, or nothing when it cannot start or overruns `limit` (then it is killed).
std::optional<int> run(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       std::chrono::seconds limit) {
  // The pointers borrow the strings in `args`, which therefore must outlive the spawn call. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. On failure there is no child to wait for.
  if (rc != 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG, waitpid returns 0 as long as the child is still running.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The second wait blocks until the killed child is reaped, so no zombie process stays
      // behind.
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal has no exit status and also gives nothing.
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

// The committed .bbl files are what bibtex makes of refs.bib today.
TEST(BblFromBibtexLive, CommittedFixturesMatchAFreshRun) {
  for (std::string style : {"plain", "unsrt", "abbrvnat"}) {
    paperloom_testing::TempDir dir;
    paperloom_testing::write_file(dir / "refs.bib", fixture("refs.bib"));
    // This hand-written .aux file stands in for a LaTeX run. The order of the citations matters,
    // because unsrt lists entries in citation order and the entry lists are compared in order.
    paperloom_testing::write_file(dir / "paper.aux",
                                  "\\relax\n\\citation{doe2020things}\n\\citation{smith2019widgets}\n"
                                  "\\citation{chen2021scaling}\n\\citation{knuth1984}\n\\bibstyle{" +
                                      style + "}\n\\bibdata{refs}\n");
    auto status = run({"bibtex", "-terse", "paper"}, dir.path(), std::chrono::seconds(60));
    if (!status || *status != 0 || !std::filesystem::exists(dir / "paper.bbl")) {
      // GTEST_SKIP returns from the test body, so one unavailable style also ends the checks of
      // the styles after it.
      GTEST_SKIP() << "bibtex with the " << style << " style is not available here";
    }
    std::string fresh = paperloom_testing::read_file(dir / "paper.bbl");
    auto a = parse(fresh);
    auto b = parse(fixture(style + ".bbl"));
    // Parsed entries are compared instead of file bytes, so differences in layout alone do not
    // fail the test.
    EXPECT_EQ(a.entries, b.entries) << style;
    EXPECT_EQ(a.seen, 4u) << style;
  }
}

}  // namespace
}  // namespace paperloom_core::pipeline::bbl
