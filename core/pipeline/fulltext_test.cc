/*
 * Tests the joining of words cut at line ends on three levels: a table of short strings, a page
 * set by pdflatex, and a drawn page whose extracted text is reindexed and then searched. The PDF
 * tests compare what the engine or the extractor returns with the words that went into the page.
 * They skip themselves when pdflatex fails or the error names the PDF engine, so on such a machine
 * the table alone does the checking.
 */
#include "core/pipeline/fulltext.h"

#include <gtest/gtest.h>

#include "core/db/papers.h"
#include "core/db/test_util.h"
#include "core/pdf/pdf.h"
#include "core/pdf/text.h"
#include "core/pipeline/reindex.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/pdf_fixtures.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pipeline {
namespace {

namespace fs = std::filesystem;

TEST(LineEndHyphens, JoinedOnlyWhenTheWordGoesOnInLowerCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each row is joined by itself, so the evidence for a compound comes from that row's own text.
  // "self-supervised" written later in a row keeps the hyphen at the cut, while "parameter"
  // written later drops it. Where a row has both "param-eter" and "parameter", the plain spelling
  // wins. The moved line break replaces the blank after the joined word, and none is added when
  // the text ends there.
  const Case cases[] = {
      {"multibibliog-\nraphy is here", "multibibliography\nis here"},
      {"multibibliog-\nraphy\nnext", "multibibliography\nnext"},
      {"end of a line-\n  continued, then more", "end of a linecontinued,\nthen more"},
      {"Graph-\nBased", "Graph-\nBased"},          // an upper-case start: a real compound
      {"range 1-\n2", "range 1-\n2"},              // no letter before the hyphen
      {"dash -\nword", "dash -\nword"},            // a lone dash
      {"trailing-   \nspace", "trailingspace"},    // blanks after the hyphen
      {"no break-here", "no break-here"},
      {"page one-\n\nnext page", "page one-\n\nnext page"},  // a page break is no line end
      {"\u00e9t\u00e9-\n\u00e9t\u00e9 fin", "\u00e9t\u00e9\u00e9t\u00e9\nfin"},
      {"last-", "last-"},
      {"soft\u00ad\nhyphen", "softhyphen"},
      {"uni\u2010\ncode", "unicode"},
      {"", ""},
      // The document's own spelling decides a lower-case compound.
      {"a state-of-the-art method beats the state-\nof-the-art one", "a state-of-the-art method beats the state-of-the-art\none"},
      {"self-\nsupervised, as self-supervised learning", "self-supervised,\nas self-supervised learning"},
      {"param-\neter and parameter", "parameter\nand parameter"},
      {"param-\neter and param-eter and parameter", "parameter\nand param-eter and parameter"},
  };
  // The input is printed with a failure because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(join_line_end_hyphens(c.in), c.out) << c.in;
}

// A typeset page whose justified lines end in hyphenated words, made by pdflatex.
TEST(LineEndHyphens, TypesetPdfFromPdflatex) {
  paperloom_testing::TempDir d;
  // The 3cm column is too narrow for the long word to fit on most lines, and \hyphenation names
  // the places where it may be cut. The word is written four times, which is the count the checks
  // below expect.
  const char* tex =
      "\\documentclass{article}\n\\usepackage[T1]{fontenc}\n\\textwidth=3cm\n\\begin{document}\n"
      "\\hyphenation{multi-bib-lio-graphy}\n"
      "Every reader of this text wants a multibibliography and a multibibliography again "
      "because multibibliography support is what a multibibliography user needs.\n"
      "\\end{document}\n";
  paperloom_testing::write_file(d / "paper.tex", tex);
  // These two switches keep pdflatex from stopping at a prompt when the document has an error.
  auto run = paperloom_testing::run_tool(
      {"pdflatex", "-interaction=nonstopmode", "-halt-on-error", "-output-directory", d.path().string(),
       (d / "paper.tex").string()},
      120);
  if (run.status != 0) GTEST_SKIP() << "pdflatex is not usable here";
  const std::string path = (d / "paper.pdf").string();
  // The page's text as the engine lays it out, and as the program reads it.
  auto raw = pdf::with_pdfium([&](pdf::PdfEngine& e) -> Result<std::string> {
    auto doc = e.load_pdf_from_file(path);
    // Failures leave the lambda as errors because a gtest ASSERT returns no value and cannot stand
    // in a function that returns a Result.
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto page = e.load_page(*doc, 0);
    if (!page) return std::unexpected(Error::msg("no page"));
    auto layer = e.load_text(*page);
    if (!layer) return std::unexpected(Error::msg("no text"));
    return layer->bounded_text(0, 0, page->width(), page->height());
  });
  // The skip goes by the message text and must come before the assert. The lambda's own "no page"
  // and "no text" do not match it, so they fail the test.
  if (!raw && raw.error().display().find("PDF engine") != std::string::npos) GTEST_SKIP() << raw.error().display();
  ASSERT_THAT(raw, IsOk());
  auto occurrences = [](const std::string& s) {
    std::size_t n = 0;
    // A word still cut by a hyphen and a line break is not counted.
    for (std::size_t at = s.find("multibibliography"); at != std::string::npos; at = s.find("multibibliography", at + 1)) ++n;
    return n;
  };
  // Without this check the next one could pass with nothing joined, if the raw text already had
  // all four words whole.
  ASSERT_LT(occurrences(*raw), 4u) << "the narrow page should hyphenate the word: " << *raw;
  EXPECT_EQ(occurrences(join_line_end_hyphens(*raw)), 4u) << join_line_end_hyphens(*raw);
  // No join is called on this text: the extractor has to return the words whole by itself.
  auto text = pdf::text::extract_text_blocking(path);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(occurrences(*text), 4u) << *text;
}

// A drawn page whose lines end in cut words: the engine's text has them whole,
// keeps a compound the page writes with its hyphen and an upper-case one, and
// full-text search finds the whole word.
TEST(LineEndHyphens, PdfTextHasCutWordsWholeAndSearchFindsThem) {
  paperloom_testing::TempLibrary lib;
  const fs::path folder = lib.root() / "p1";
  fs::create_directories(folder);
  paperloom_testing::pdf::write_pdf(
      folder / "paper.pdf",
      {.pages = {paperloom_testing::pdf::text_page(
           {"Each estimated param-", "eter of the Graph-", "Based model is state-", "of-the-art, as a state-of-the-art fit"})}});
  auto text = pdf::text::extract_text_blocking((folder / "paper.pdf").string());
  if (!text && text.error().display().find("PDF engine") != std::string::npos) GTEST_SKIP() << text.error().display();
  ASSERT_THAT(text, IsOk());
  EXPECT_NE(text->find("parameter"), std::string::npos) << *text;
  EXPECT_EQ(text->find("param-"), std::string::npos) << *text;
  EXPECT_NE(text->find("Graph-"), std::string::npos) << *text;
  // Only the joined compound can match, since the one written in full on the last line is followed
  // by " fit" and not by a comma.
  EXPECT_NE(text->find("is state-of-the-art,"), std::string::npos) << *text;

  // The title does not contain "parameter", so the search hit below has to come from the paper's
  // text.
  paperloom_testing::write_file(folder / "metadata.yaml", "title: \"Cut words\"\n");
  paperloom_testing::write_file(folder / "fulltext.txt", *text);
  ASSERT_THAT(reindex::reindex_folder(lib.root(), folder), IsOk());
  auto conn = db::testing::must_open(lib.root());
  auto hits = db::papers::search_fts(conn, "parameter", std::nullopt, 10);
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().id, "p1");
  (void)conn.close();
}

}  // namespace
}  // namespace paperloom_core::pipeline
