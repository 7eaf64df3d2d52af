// Text of pages laid out as tables, forms and columns, against pdftotext. The
// PDFs are made by testdata/layouts/make_layouts.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/pdf/pdf.h"
#include "core/pdf/text.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/pdf_fixtures.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pdf {
namespace {

namespace fs = std::filesystem;

const char* const kLayouts[] = {"glyph-table.pdf", "settings-sheet.pdf", "two-columns.pdf", "typeset-prose.pdf"};

fs::path layout(const std::string& name) { return paperloom_testing::source_dir() / "core/pdf/testdata/layouts" / name; }

// Words as a search index sees them: runs of letters and digits (every byte of a
// multi-byte character counts as a letter), each counted as often as it occurs.
std::map<std::string, int> words(const std::string& text) {
  std::map<std::string, int> out;
  std::string w;
  auto flush = [&] {
    if (!w.empty()) ++out[w];
    w.clear();
  };
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80 || c == '_') w += static_cast<char>(c);
    else flush();
  }
  flush();
  return out;
}

// Twice the words the texts share over all the words of both: 1 when they hold
// the same words, whatever their order and spacing.
double word_agreement(const std::string& a, const std::string& b) {
  const auto wa = words(a), wb = words(b);
  long shared = 0, total = 0;
  for (const auto& [w, n] : wa) {
    total += n;
    if (auto it = wb.find(w); it != wb.end()) shared += std::min(n, it->second);
  }
  for (const auto& [w, n] : wb) total += n;
  return total == 0 ? 1.0 : 2.0 * static_cast<double>(shared) / static_cast<double>(total);
}

std::string ours(const std::string& name) {
  auto text = text::extract_text_blocking(layout(name).string());
  EXPECT_THAT(text, IsOk()) << name;
  return text ? *text : std::string();
}

TEST(PdfTextLayout, WordsAgreeWithPdftotextOnTablesFormsAndColumns) {
  double sum = 0;
  for (const char* name : kLayouts) {
    auto ref = paperloom_testing::run_tool({"pdftotext", "-enc", "UTF-8", layout(name).string(), "-"});
    ASSERT_EQ(ref.status, 0) << name;
    const double a = word_agreement(ours(name), ref.out);
    std::printf("# %s: word agreement with pdftotext %.3f\n", name, a);
    EXPECT_GE(a, 0.98) << name;
    sum += a;
  }
  const double mean = sum / static_cast<double>(std::size(kLayouts));
  std::printf("# word agreement with pdftotext: mean %.3f over %zu files\n", mean, std::size(kLayouts));
  EXPECT_GE(mean, 0.99);
}

// Cells placed apart on one row come out as separate words, and nothing glued.
TEST(PdfTextLayout, RunsApartOnThePageStayApart) {
  struct Case {
    const char* file;
    std::vector<std::string> present;  // whole words
    std::vector<std::string> glued;    // never in the text
  };
  const Case cases[] = {
      {"glyph-table.pdf", {"0020", "space", "0030", "zero", "0038", "eight", "exclam"}, {"0020space", "space0030", "zero0021"}},
      {"settings-sheet.pdf", {"118dpi", "100", "thru", "120", "laserjet", "12", "Letter", "Legal"},
       {"118dpi100", "laserjet118dpi", "A4Letter", "draftlaserjet", "ModeDevice"}},
      {"typeset-prose.pdf", {"Monday", "Tuesday", "seminar", "lab", "reading", "09"}, {"MondayTuesday", "00seminar"}},
  };
  for (const auto& c : cases) {
    const std::string text = ours(c.file);
    const auto w = words(text);
    for (const auto& p : c.present) EXPECT_TRUE(w.contains(p)) << c.file << ": " << p << " in\n" << text;
    for (const auto& g : c.glued) EXPECT_EQ(text.find(g), std::string::npos) << c.file << ": " << g << " in\n" << text;
  }
}

// What the index and the pipeline rely on: a blank line only between pages, and
// words set with pen moves and kerning instead of blanks kept whole.
TEST(PdfTextLayout, PagesStayPartedByOneBlankLineAndKernedWordsWhole) {
  const std::string text = ours("typeset-prose.pdf");
  const auto first = text.find("\n\n");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("\n\n", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("Timetable", first), std::string::npos) << text;
  const auto w = words(text);
  for (const char* whole : {"Reference", "managers", "Typeset", "together", "Footnote", "retyping"}) {
    EXPECT_TRUE(w.contains(whole)) << whole << " in\n" << text;
  }
  for (const char* name : {"glyph-table.pdf", "settings-sheet.pdf", "two-columns.pdf"}) {
    EXPECT_EQ(ours(name).find("\n\n"), std::string::npos) << name;
  }
  // A run turned upwards reads as one line.
  EXPECT_NE(ours("two-columns.pdf").find("Preprint under review"), std::string::npos);
}

// The same separation holds for the text of part of a page.
TEST(PdfTextLayout, TextOfARectangleSeparatesItsCells) {
  auto got = with_pdfium([&](PdfEngine& e) -> Result<std::string> {
    auto doc = e.load_pdf_from_file(layout("settings-sheet.pdf").string());
    if (!doc) return fail(std::move(doc.error()));
    auto page = e.load_page(*doc, 0);
    auto layer = page ? e.load_text(*page) : std::nullopt;
    if (!layer) return fail(Error::msg("no text layer"));
    // The first data row ("draft laserjet 118dpi 100% thru 120% 12"), 108 pt below the top.
    const double top = page->height() - 100, bottom = page->height() - 112;
    return layer->bounded_text(60, top, 540, bottom);
  });
  ASSERT_THAT(got, IsOk());
  const auto w = words(*got);
  for (const char* cell : {"draft", "laserjet", "118dpi", "100", "thru", "120", "12"}) EXPECT_TRUE(w.contains(cell)) << cell << " in " << *got;
  EXPECT_FALSE(w.contains("normal")) << *got;
}

}  // namespace
}  // namespace paperloom_core::pdf
