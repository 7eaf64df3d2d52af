#include "core/pipeline/fulltext.h"

#include <gtest/gtest.h>

#include "core/pdf/text.h"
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
  };
  for (const auto& c : cases) EXPECT_EQ(join_line_end_hyphens(c.in), c.out) << c.in;
}

// A typeset page whose justified lines end in hyphenated words, made by pdflatex.
TEST(LineEndHyphens, TypesetPdfFromPdflatex) {
  paperloom_testing::TempDir d;
  const char* tex =
      "\\documentclass{article}\n\\usepackage[T1]{fontenc}\n\\textwidth=3cm\n\\begin{document}\n"
      "\\hyphenation{multi-bib-lio-graphy}\n"
      "Every reader of this text wants a multibibliography and a multibibliography again "
      "because multibibliography support is what a multibibliography user needs.\n"
      "\\end{document}\n";
  paperloom_testing::write_file(d / "paper.tex", tex);
  auto run = paperloom_testing::run_tool(
      {"pdflatex", "-interaction=nonstopmode", "-halt-on-error", "-output-directory", d.path().string(),
       (d / "paper.tex").string()},
      120);
  if (run.status != 0) GTEST_SKIP() << "pdflatex is not usable here";
  auto text = pdf::text::extract_text_blocking((d / "paper.pdf").string());
  if (!text && text.error().display().find("PDF engine") != std::string::npos) GTEST_SKIP() << text.error().display();
  ASSERT_THAT(text, IsOk());
  auto occurrences = [](const std::string& s) {
    std::size_t n = 0;
    for (std::size_t at = s.find("multibibliography"); at != std::string::npos; at = s.find("multibibliography", at + 1)) ++n;
    return n;
  };
  ASSERT_LT(occurrences(*text), 4u) << "the narrow page should hyphenate the word: " << *text;
  std::string joined = join_line_end_hyphens(*text);
  EXPECT_EQ(occurrences(joined), 4u) << joined;
}

}  // namespace
}  // namespace paperloom_core::pipeline
