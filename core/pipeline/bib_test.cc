/*
 * Tests the bibliography stage from its small helpers up: title and name normalizing, the BibTeX
 * reader with its size limits, the collection of entries from a folder, and the index lookup. The
 * collection tests write files into a temporary directory, run collect_blocking on it, and check
 * both the merged entries and the report kept per file. With no .tex file beside the bibliography
 * the entries come back unfiltered, so tests that are not about citations leave it out. The limit
 * tests depend on exact byte and line arithmetic, so a change to a limit in the reader changes
 * their expected messages.
 */
#include "core/pipeline/bib.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/pipeline/bibtex.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pipeline::bib {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// Sorted, so that expectations on the result do not depend on the order in which the directory
// walk found the files.
std::vector<std::string> keys(const BibCollection& c) {
  std::vector<std::string> out;
  for (const auto& e : c.entries) out.push_back(e.citeKey);
  std::sort(out.begin(), out.end());
  return out;
}

// The pointer reaches into c.files and is valid only while the collection lives. The match is by
// path ending and the first hit wins, so the names in one test must not be endings of each other.
// It is null when nothing matches, which the tests that dereference it directly rely on not
// happening.
const BibFileReport* report_for(const BibCollection& c, const std::string& suffix) {
  for (const auto& f : c.files)
    if (f.file.ends_with(suffix)) return &f;
  return nullptr;
}

TEST(BibKeys, NormalizeStripAndPersons) {
  EXPECT_EQ(normalize_title_for_match("Attention Is All You Need!"), "attention is all you need");
  // The non-ASCII letter is dropped rather than folded to "u", and the hyphen becomes a word
  // break.
  EXPECT_EQ(normalize_title_for_match("Über-Graphs: A Survey"), "ber graphs a survey");
  EXPECT_EQ(normalize_title_for_match("  "), "");
  // One outer pair is removed when the trimmed text begins with '{' and ends with '}', even if
  // those two braces do not belong together, which gives the odd looking "A} and {B".
  EXPECT_EQ(strip_braces("  {A} and {B} "), "A} and {B");
  EXPECT_EQ(strip_braces("{ Deep Nets }"), "Deep Nets");
  // A lone brace is first and last character at once, but it is no pair and stays.
  EXPECT_EQ(strip_braces("{"), "{");
  // The initializer order is given, prefix, family, suffix, which is also the printed order; empty
  // parts leave no stray space.
  EXPECT_EQ(format_person({"Ludwig", "van", "Beethoven", "Jr."}), "Ludwig van Beethoven Jr.");
  EXPECT_EQ(format_person({"", "", "Plato", ""}), "Plato");

  // Each name list goes through persons and then format_person, so a wrong split shows up as a
  // wrong order of words. The cases cover the three-part comma form, two persons in different
  // forms, an "and" and a comma protected by braces, an upper-case AND, '~' as a word break, a
  // lower-case run in the middle of a name, and a blank list.
  struct Case {
    std::string names;
    std::vector<std::string> formatted;
  } cases[] = {
      {"van Beethoven, Jr., Ludwig", {"Ludwig van Beethoven Jr."}},
      {"Ludwig van Beethoven and Doe, John", {"Ludwig van Beethoven", "John Doe"}},
      {"{Barnes and Noble, Inc.} AND Jane~Roe", {"Barnes and Noble, Inc.", "Jane Roe"}},
      {"Charles Louis Xavier Joseph de la Vall{\\'e}e Poussin", {"Charles Louis Xavier Joseph de la Vall{\\'e}e Poussin"}},
      {"  ", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : bibtex::persons(c.names)) got.push_back(format_person(p));
    EXPECT_EQ(got, c.formatted) << c.names;
  }
  // The accent group sits inside a word whose first letter is an upper-case V, so that word starts
  // the family name and only "de la" becomes the prefix.
  auto p = bibtex::persons("de la Vall{\\'e}e Poussin, Charles");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].prefix, "de la");
  EXPECT_EQ(p[0].family, "Vall{\\'e}e Poussin");
  EXPECT_EQ(p[0].given, "Charles");
}

TEST(BibtexReader, EntriesMacrosAndErrors) {
  // Covers in one text: free text before the first '@', a nested entry hidden in @comment, a
  // preamble that is read and dropped, an entry with a trailing comma, and one in parentheses. The
  // space inside { Letters} must survive the '#' join, jun is a predefined abbreviation, and a
  // quote inside braces does not end a quoted value.
  auto parsed = bibtex::parse(R"(
    Some text before is a comment.
    @string{ jot = "Journal of Things" }
    @comment{ ignored @article{nope, title={x}} }
    @preamble{ "\newcommand{\x}{y}" }
    @Article{a1,
      Title = {{Deep} Nets},
      journal = jot # { Letters},
      year = 2020,
      month = jun,
      note = "See {"}quoted{"} text",
    }
    @misc(b2, title = "Paren form")
  )");
  ASSERT_THAT(parsed, IsOk());
  ASSERT_EQ(parsed->size(), 2u);
  const auto& a = (*parsed)[0];
  EXPECT_EQ(a.type, "article");
  EXPECT_EQ(a.key, "a1");
  EXPECT_EQ(*a.field("title"), "{Deep} Nets");
  EXPECT_EQ(*a.field("journal"), "Journal of Things Letters");
  EXPECT_EQ(*a.field("year"), "2020");
  EXPECT_EQ(*a.field("month"), "June");
  EXPECT_EQ(*a.field("note"), "See {\"}quoted{\"} text");
  EXPECT_EQ((*parsed)[1].key, "b2");

  // In order: a brace never closed, a quote never closed, no comma after the key, an empty key,
  // and an empty field name.
  for (const char* bad : {"@article{k, title = {open", "@article{k, title = \"open}", "@article{k title = {x}}",
                          "@article{, title={x}}", "@article{k, = {x}}"}) {
    auto r = bibtex::parse(bad);
    EXPECT_FALSE(r) << bad;
  }
}

TEST(BibtexReader, AbbreviationsCannotGrowWithoutBound) {
  // Each abbreviation doubles the one before, so a few dozen lines would ask for
  // more memory than any machine has; 24 of them already make a 16 MiB value.
  std::string text = "@string{a0 = \"x\"}\n";
  // The doubled braces are fmt escapes, so the first round writes @string{a1 = a0 # a0}.
  for (int k = 1; k <= 24; ++k) text += fmt::format("@string{{a{} = a{} # a{}}}\n", k, k - 1, k - 1);
  text += "@misc{k, note = a24}\n";
  auto r = bibtex::parse(text);
  ASSERT_FALSE(r);
  // Value ak has 2^k bytes. With a bound of 1 MiB per value, a20 just fits with 1048576 bytes and
  // reading stops while a21 is being joined, long before a24 is used.
  EXPECT_NE(r.error().display().find("longer than"), std::string::npos) << r.error().display();

  // Values of ordinary length are untouched.
  std::string fine = "@string{a0 = \"x\"}\n";
  for (int k = 1; k <= 16; ++k) fine += fmt::format("@string{{a{} = a{} # a{}}}\n", k, k - 1, k - 1);
  fine += "@misc{k, note = a16}\n";
  auto ok = bibtex::parse(fine);
  ASSERT_THAT(ok, IsOk());
  // Sixteen doublings of one byte give 2^16 = 65536.
  EXPECT_EQ(ok->at(0).field("note")->size(), 65536u);
}

TEST(BibtexReader, WholeFileIsBounded) {
  // One 1 MiB abbreviation used in 3,000 fields: a 1 MiB file asking for 3 GB.
  std::string text = "@string{big = \"" + std::string(1 << 20, 'x') + "\"}\n";
  for (int i = 0; i < 3000; ++i) text += fmt::format("@misc{{k{}, note = big}}\n", i);
  auto r = bibtex::parse(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "field values longer than 134217728 bytes in all (line 129)");

  // The limits count every value and every entry of the file.
  struct Case {
    std::string text;
    bibtex::Limits limits;
    std::string display;  // empty: parses
  };
  // The limits are inclusive: 5 + 5 bytes pass a limit of 10 and 5 + 6 do not. An abbreviation
  // counts once where it is defined and again where it is used (7 + 7), and a preamble counts
  // although its text is thrown away (7 + 4). Three entries pass a limit of 3 and the fourth
  // fails.
  const Case cases[] = {
      {"@misc{a, t={12345}}\n@misc{b, t={12345}}", {10, 10}, ""},
      {"@misc{a, t={12345}}\n@misc{b, t={123456}}", {10, 10}, "field values longer than 10 bytes in all (line 2)"},
      {"@string{s={1234567}}\n@misc{a, t=s}", {10, 10}, "field values longer than 10 bytes in all (line 2)"},
      {"@preamble{{1234567}}\n@misc{a, t={1234}}", {10, 10}, "field values longer than 10 bytes in all (line 2)"},
      {"@misc{a}\n@misc{b}\n@misc{c}", {100, 3}, ""},
      {"@misc{a}\n@misc{b}\n@misc{c}\n@misc{d}", {100, 3}, "more than 3 entries (line 4)"},
  };
  for (const auto& c : cases) {
    auto p = bibtex::parse(c.text, c.limits);
    EXPECT_EQ(p ? std::string() : p.error().display(), c.display) << c.text;
  }
}

TEST(BibCollectLimits, FileOverALimitIsReportedAndTheOthersRead) {
  TempDir dir;
  std::string many;
  // The loop includes its upper bound and writes 200001 entries, one more than the default limit,
  // each on its own line.
  for (int i = 0; i <= 200000; ++i) many += fmt::format("@misc{{k{}}}\n", i);
  write_file(dir / "many.bib", many);
  write_file(dir / "fine.bib", "@misc{ok, title = {Still read}}");
  auto c = collect_blocking(dir.path());
  auto over = std::find_if(c.files.begin(), c.files.end(), [](const auto& f) { return f.file.ends_with("many.bib"); });
  ASSERT_NE(over, c.files.end());
  ASSERT_TRUE(over->error);
  EXPECT_EQ(*over->error, "BibTeX parse failed: more than 200000 entries (line 200001)");
  // The 200000 entries read before the limit are not kept: a file either parses as a whole or
  // contributes nothing.
  EXPECT_EQ(over->parsed, 0u);
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].citeKey, "ok");
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and refs is written only by the tests that want it.
class BibCollect : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string refs = R"(
@article{a, author = {Doe, John and Roe, Jane}, title = {{Alpha} Study}, journal = {J}, year = {2020a}, date = {2019-05-01}, doi = {10.1000/ABC}}
@inproceedings{b, author = {Ann Lee}, title = {Beta}, booktitle = {Proc}, year = 2021, eprint = {arXiv:2101.00001}}
@misc{c, title = {Gamma}, doi = {}, url = {}, howpublished = {\url{https://arxiv.org/abs/2202.00002}}}
)";
};

// With no bibliography to filter, the .tex file is not even counted.
TEST_F(BibCollect, NoBibliographyGivesEmptyCollection) {
  write_file(dir / "main.tex", "\\cite{a}");
  auto c = collect_blocking(dir.path());
  EXPECT_TRUE(c.entries.empty());
  EXPECT_TRUE(c.files.empty());
  EXPECT_EQ(c.tex_files, 0u);
  EXPECT_FALSE(c.cite_all);
}

TEST_F(BibCollect, WalkRules) {
  fs::create_directories(dir / ".git");
  fs::create_directories(dir / ".cache");
  fs::create_directories(dir / "node_modules/pkg");
  fs::create_directories(dir / "sub/deeper");
  write_file(dir / ".git/x.bib", "@misc{g, title={G}}");
  write_file(dir / "node_modules/pkg/y.bib", "@misc{n, title={N}}");
  // A leading dot hides a directory from the walk but not a file: this one is read, while the one
  // under .git is not.
  write_file(dir / "sub/deeper/.refs.bib", "@misc{hidden, title={H}}");
  // To std::filesystem a name that is just ".bib" is a stem without an extension, so the file does
  // not qualify.
  write_file(dir / ".bib", "@misc{noext, title={X}}");
  write_file(dir / "REFS.BIB", "@misc{upper, title={U}}");
  write_file(dir / "notes.txt", "@misc{txt, title={T}}");
  // Following the link would find .refs.bib a second time. The check on the number of files
  // catches that even where duplicate keys are dropped.
  fs::create_directory_symlink(dir / "sub", dir / "link");
  auto c = collect_blocking(dir.path());
  EXPECT_EQ(keys(c), (std::vector<std::string>{"hidden", "upper"}));
  EXPECT_EQ(c.files.size(), 2u);
}

TEST_F(BibCollect, BibtexFieldsAndJsonForm) {
  write_file(dir / "refs.bib", refs);
  auto c = collect_blocking(dir.path());
  ASSERT_EQ(c.entries.size(), 3u);
  const auto& a = c.entries[0];
  EXPECT_EQ(a.title, "{Alpha} Study");  // raw values keep their inner braces
  EXPECT_EQ(a.authors, (std::vector<std::string>{"John Doe", "Jane Roe"}));
  // The year comes from date, since "2020a" is not a number.
  EXPECT_EQ(a.year, 2019);
  EXPECT_EQ(a.doi, "10.1000/ABC");
  const auto& b = c.entries[1];
  EXPECT_EQ(b.arxivId, "2101.00001");
  EXPECT_EQ(b.year, 2021);
  const auto& g = c.entries[2];
  // An empty doi counts as absent, while an empty url stays an empty string and so still appears
  // in the JSON below.
  EXPECT_FALSE(g.doi);
  EXPECT_EQ(g.url, "");
  EXPECT_EQ(g.arxivId, "2202.00002");
  EXPECT_TRUE(g.authors.empty());
  // Absent members and an empty author list are left out instead of being written as null or [].
  EXPECT_EQ(to_json(g).dump(), R"({"citeKey":"c","entryType":"misc","title":"Gamma","url":"","arxivId":"2202.00002"})");
  EXPECT_EQ(to_json(b).dump(),
            R"({"citeKey":"b","entryType":"inproceedings","title":"Beta","authors":["Ann Lee"],"year":2021,"booktitle":"Proc","arxivId":"2101.00001"})");
  auto r = report_for(c, "refs.bib");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, BibFileFormat::Bibtex);
  EXPECT_EQ(r->seen, 3u);
  // Without a .tex file no citation filter ran, so there is no count of kept entries to report.
  EXPECT_FALSE(r->kept);
}

TEST_F(BibCollect, CitationFilter) {
  write_file(dir / "refs.bib", refs);
  // The first line is a TeX comment, so c stays uncited, while the escaped \% does not hide what
  // follows it. The rest checks optional arguments, a starred command, a space before the brace,
  // and that \bibitemsep is not taken for a citation.
  write_file(dir / "main.tex",
             "% \\cite{c}\n\\cite{a, b}\n\\% \\citep[see][p.~3]{x}\n\\citeauthor*{y}\n\\bibitemsep \\parencite {z}\n");
  auto c = collect_blocking(dir.path());
  EXPECT_EQ(keys(c), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.tex_files, 1u);
  EXPECT_EQ(c.distinct_keys, 5u);  // a, b, x, y, z
  EXPECT_EQ(c.cite_all, false);
  EXPECT_EQ(report_for(c, "refs.bib")->kept, 2u);

  // A \nocite{*} in any .tex file switches the filter off for the whole folder: entry c comes
  // back, and neither a key count nor a kept count is reported.
  write_file(dir / "more.tex", "\\nocite{*}");
  auto all = collect_blocking(dir.path());
  EXPECT_EQ(all.entries.size(), 3u);
  EXPECT_EQ(all.cite_all, true);
  EXPECT_EQ(all.distinct_keys, 0u);
  EXPECT_FALSE(report_for(all, "refs.bib")->kept);
}

TEST_F(BibCollect, FormatsByContentAndFileProblems) {
  // The content decides the format, not the extension: this .bib holds \bibitem commands and the
  // .bbl below holds BibTeX. The repeated k1 is seen twice, parsed once and listed as skipped.
  write_file(dir / "a.bib", "\\bibitem{k1} A. B.\n\\newblock Title.\n\\bibitem{k1} again");
  write_file(dir / "b.bbl", "@misc{k2, title={From a bbl file}}");
  write_file(dir / "c.bib", "@article{broken, title = {never closed");
  write_file(dir / "d.bib", "  \n ");
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text. The file is reported as a failed read,
  // with the format Empty because nothing was there to judge.
  write_file(dir / "e.bib", std::string("@misc{bad, title={\xff\xfe}}"));
  write_file(dir / "f.bib", "@misc{k1, title={Duplicate of the bbl key}}");
  auto c = collect_blocking(dir.path());
  auto a = report_for(c, "a.bib");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->format, BibFileFormat::Thebibliography);
  EXPECT_EQ(a->seen, 2u);
  EXPECT_EQ(a->parsed, 1u);
  ASSERT_EQ(a->skipped.size(), 1u);
  EXPECT_EQ(a->skipped[0].reason, "duplicate cite key `k1`");
  EXPECT_EQ(report_for(c, "b.bbl")->format, BibFileFormat::Bibtex);
  auto broken = report_for(c, "c.bib");
  EXPECT_EQ(broken->format, BibFileFormat::Bibtex);
  EXPECT_EQ(broken->parsed, 0u);
  ASSERT_TRUE(broken->error);
  EXPECT_TRUE(broken->error->starts_with("BibTeX parse failed: "));
  EXPECT_EQ(report_for(c, "d.bib")->format, BibFileFormat::Empty);
  auto invalid = report_for(c, "e.bib");
  EXPECT_EQ(invalid->format, BibFileFormat::Empty);
  ASSERT_TRUE(invalid->error);
  EXPECT_TRUE(invalid->error->starts_with("read failed: "));
  // k1 from whichever of a.bib and f.bib was walked first; the other is dropped.
  EXPECT_EQ(std::count_if(c.entries.begin(), c.entries.end(), [](const BibEntry& e) { return e.citeKey == "k1"; }), 1);
  // Files that failed or were empty keep their report, so all six are listed.
  EXPECT_EQ(report_json(c)["files"].size(), 6u);
}

TEST_F(BibCollect, AsyncFormMatches) {
  write_file(dir / "refs.bib", refs);
  auto c = collect_bib_entries(dir.path());
  EXPECT_EQ(c.entries.size(), 3u);
}

TEST(BibIndexTest, LookupOrder) {
  // The four filled entries stand at scattered positions, so a lookup that returned a wrong or
  // default index would not pass by luck.
  std::vector<BibEntry> entries(6);
  entries[3].doi = "10.1000/abc";
  entries[5].title = "Attention Is All You Need";
  entries[4].arxivId = "2101.00001";
  entries[2].title = "!!!";
  auto index = build_index(entries);
  // The title belongs to entry 5, but the DOI is tried first and wins; its letter case does not
  // matter.
  EXPECT_EQ(index.lookup(std::string("10.1000/ABC"), std::nullopt, std::string("attention is all you need")), 3u);
  EXPECT_EQ(index.lookup(std::nullopt, std::string("2101.00001"), std::nullopt), 4u);
  // A DOI found nowhere does not end the lookup, which goes on to the title.
  EXPECT_EQ(index.lookup(std::string("10.9/none"), std::nullopt, std::string("Attention is all you need.")), 5u);
  // "!!!" normalizes to nothing. Such a title is neither indexed nor looked up; otherwise titles
  // made of punctuation would match each other.
  EXPECT_EQ(index.lookup(std::nullopt, std::nullopt, std::string("!!!")), std::nullopt);
  EXPECT_TRUE(index.by_title.size() == 1);
}

}  // namespace
}  // namespace paperloom_core::pipeline::bib
