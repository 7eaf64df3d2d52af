/*
 * Pins down how a title is cleaned, refused or guessed. sanitize_title runs through a table of
 * inputs, while the guessing functions read small PDFs written to a temporary folder. The fixture
 * builds a one-page file from text lines and an optional Info title, so a test controls both
 * sources a guess can draw on. The PDF tests compare the final string and so check finding,
 * joining and cleaning together.
 */
#include "core/pdf/title.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"

namespace paperloom_core::pdf::title {
namespace {

namespace tpdf = paperloom_testing::pdf;
using paperloom_testing::TempDir;

TEST(SanitizeTitle, CleansOrRejects) {
  struct Case {
    std::string in;
    std::optional<std::string> hint;
    std::optional<std::string> want;
  };
  // Several cases sit on either side of a limit: 3 letters are refused and 4 pass, 300 characters
  // pass and 301 are refused.
  const std::vector<Case> cases = {
      {"Microsoft Word - Neural Ranking Models.docx", {}, "Neural Ranking Models"},
      {"  Spaced \n  out\ttitle  ", {}, "Spaced out title"},
      {"paper.pdf", {}, {}},
      {"Untitled", {}, {}},
      {"NO TITLE", {}, {}},
      {"Manuscript", {}, {}},
      {"New Document", {}, {}},
      {"Deep Nets V2", "deep_nets_v2", {}},
      {"abc", {}, {}},
      {"abcd", {}, "abcd"},
      {std::string(300, 'a'), {}, std::string(300, 'a')},
      {std::string(301, 'a'), {}, {}},
      {"a b c d e", {}, {}},                // no two letters in a row
      {"2019 2020 ab", {}, {}},             // fewer letters than half
      {"ab 1 2 3 cde", {}, {}},             // 5 letters of 12 characters
      {"ab-12-cde!", {}, "ab-12-cde!"},     // 10 characters, exactly 5 letters
      {"Report.TEX", {}, "Report"},
  };
  for (const auto& c : cases) {
    auto got = sanitize_title(c.in, c.hint, {});
    EXPECT_EQ(got, c.want) << "input: " << c.in;
  }
  // The Producer and Creator entries are texts to differ from.
  EXPECT_FALSE(sanitize_title("Acme PDF-Writer 3", {}, {std::string("acme pdf writer 3"), std::nullopt}));
  EXPECT_TRUE(sanitize_title("Acme PDF-Writer 3", {}, {std::string(""), std::nullopt}));
}

class TitleGuess : public ::testing::Test {
 protected:
  TempDir dir;
  // Leaving out info gives a PDF without an Info title, so the guess has to come from the page
  // text.
  std::filesystem::path make(const std::string& name, std::vector<tpdf::TextLine> lines,
                             std::optional<std::string> info = {}) {
    tpdf::Layout layout;
    tpdf::Page page;
    page.lines = std::move(lines);
    layout.pages.push_back(page);
    layout.title = std::move(info);
    return tpdf::write_pdf(dir / name, layout);
  }
};

TEST_F(TitleGuess, InfoTitleWhenItLooksReal) {
  auto pdf = make("a.pdf", {{"Body text only", 10, 72, 300}}, "Microsoft Word - Neural Ranking Models.docx");
  EXPECT_EQ(guess_title_blocking(pdf.string(), {}), "Neural Ranking Models");
  EXPECT_EQ(guess_title(pdf.string(), {}), "Neural Ranking Models");
}

TEST_F(TitleGuess, LargestTypeInTheUpperBand) {
  // The Info title is one the table above refuses, so the page decides: the two 24-point lines are
  // joined with a space, and the 12 and 10-point lines stay out.
  auto pdf = make("b.pdf",
                  {{"Learning to Rank", 24, 72, 100},
                   {"with Sparse Models", 24, 72, 130},
                   {"Ada Lovelace and Alan Turing", 12, 72, 170},
                   {"Abstract body text", 10, 72, 220}},
                  "paper.pdf");
  EXPECT_EQ(guess_title_blocking(pdf.string(), {}), "Learning to Rank with Sparse Models");
  // The hint is what the caller has already; an equal guess is no guess.
  EXPECT_EQ(guess_title_blocking(pdf.string(), "learning-to-rank-with-sparse-models"), std::nullopt);
}

// With 24 as the largest size the limit is 24 * 0.92 = 22.08, so a line at 22.5 joins the title
// and one at 22 does not.
TEST_F(TitleGuess, SizeThresholdIsNinetyTwoPercent) {
  auto taken = make("c.pdf", {{"Sparse Models", 24, 72, 100}, {"for Retrieval", 22.5, 72, 130}});
  EXPECT_EQ(guess_title_blocking(taken.string(), {}), "Sparse Models for Retrieval");
  auto left = make("d.pdf", {{"Sparse Models", 24, 72, 100}, {"for Retrieval", 22, 72, 130}});
  EXPECT_EQ(guess_title_blocking(left.string(), {}), "Sparse Models");
}

// The 30-point line is the largest on the page, yet the 12-point one wins: position has to be
// applied before sizes are compared.
TEST_F(TitleGuess, LowerHalfNeverCounts) {
  auto pdf = make("e.pdf", {{"Header line here", 12, 72, 100}, {"Huge Lower Heading", 30, 72, 600}});
  EXPECT_EQ(guess_title_blocking(pdf.string(), {}), "Header line here");
}

TEST_F(TitleGuess, NothingFromEmptyOrUnreadable) {
  // An empty line list still makes one page, so this covers a readable PDF with no text, and g.pdf
  // below covers a file that cannot be opened as a PDF.
  auto pdf = make("f.pdf", {});
  EXPECT_EQ(guess_title_blocking(pdf.string(), {}), std::nullopt);
  paperloom_testing::write_file(dir / "g.pdf", "not a pdf");
  EXPECT_EQ(guess_title_blocking((dir / "g.pdf").string(), {}), std::nullopt);
}

}  // namespace
}  // namespace paperloom_core::pdf::title
