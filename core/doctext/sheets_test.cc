/*
 * Builds tiny workbooks by hand as zip packages, then checks the text that comes out of them and
 * the limits that stop a read. The helpers nest: cell strings go into row strings, and those into
 * a writer that adds fixed package parts around one sheet named S. The first three tests pass the
 * file to extract_blocking, while the limits test calls read_workbook and workbook_text itself, to
 * set small limits and see errors without the "open spreadsheet" prefix. Each test writes to its
 * own TempDir, so their order does not matter.
 */
#include "core/doctext/sheets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "core/doctext/doctext.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/zip_fixtures.h"

using paperloom_testing::IsOk;

namespace paperloom_core::doctext::sheets {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::write_zip;

using paperloom_testing::xlsb::rec;
using paperloom_testing::xlsb::u32;
using paperloom_testing::xlsb::wide;
// A BrtCellSt string cell at `col` of the current row.
std::string xlsb_text_cell(std::uint32_t col, const std::string& text) { return rec(8, u32(col) + u32(0) + wide(text)); }
// Must come before the cells of its row: a cell record carries only a column, so its row is the
// one last started. Rows count from 0 here, unlike the 1-based r attribute in xlsx.
std::string xlsb_row(std::uint32_t row) { return rec(0, u32(row) + std::string(8, '\0')); }

// The sheet argument is a plain run of row and cell records and becomes the whole sheet part. The
// id rId1 has to match in the workbook record and the relationships, since it leads from the sheet
// name to that part.
void write_xlsb(const std::filesystem::path& p, const std::string& sheet) {
  write_zip(p, {{"xl/workbook.bin", rec(156, u32(0) + u32(1) + wide("rId1") + wide("S"))},
                {"xl/_rels/workbook.bin.rels",
                 "<Relationships xmlns=\"x\"><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.bin\"/></Relationships>"},
                {"xl/worksheets/sheet1.bin", sheet}});
}

// The rows go in as raw XML inside sheetData, so the caller supplies complete row elements.
void write_xlsx(const std::filesystem::path& p, const std::string& rows) {
  write_zip(p, {{"xl/workbook.xml",
                 "<workbook xmlns=\"m\" xmlns:r=\"r\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
                {"xl/_rels/workbook.xml.rels",
                 "<Relationships xmlns=\"x\"><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                {"xl/worksheets/sheet1.xml", "<worksheet xmlns=\"m\"><sheetData>" + rows + "</sheetData></worksheet>"}});
}

// An inline string keeps the text in the cell itself, so the package needs no shared string table.
// The text is not escaped and must hold no XML markup characters.
std::string inline_cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

void write_ods(const std::filesystem::path& p, const std::string& table) {
  write_zip(p, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                {"content.xml",
                 "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"><office:body>"
                 "<office:spreadsheet><table:table table:name=\"S\">" +
                     table + "</table:table></office:spreadsheet></office:body></office:document-content>"}});
}

// One element stands for repeat cells side by side. Inside a repeated row the two counts multiply:
// 3 cells in a row repeated twice are 6 cells.
std::string ods_cell(const std::string& text, int repeat = 1) {
  return "<table:table-cell table:number-columns-repeated=\"" + std::to_string(repeat) +
         "\" office:value-type=\"string\"><text:p>" + text + "</text:p></table:table-cell>";
}
std::string ods_row(const std::string& cells, int repeat = 1) {
  return "<table:table-row table:number-rows-repeated=\"" + std::to_string(repeat) + "\">" + cells + "</table:table-row>";
}

// The steady clock never goes back, so a change of the system time cannot distort the limit.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(Sheets, FarApartCellsCostOnlyThemselves) {
  // Each of these once filled the whole rectangle between its two cells:
  // gigabytes from a few hundred bytes on disk.
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  // 16,777,215 is 2^24 - 1. The rows between the two cells give no lines, so the texts end up on
  // neighbouring lines.
  write_xlsb(dir / "far.xlsb", xlsb_row(0) + xlsb_text_cell(0, "top") + xlsb_row(16'777'215) + xlsb_text_cell(0, "bottom"));
  auto b = extract_blocking(dir / "far.xlsb");
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(*b, "S\ntop\nbottom\n\n");

  write_xlsx(dir / "far.xlsx", "<row r=\"1\">" + inline_cell("A1", "a") + "</row><row r=\"1048576\">" +
                                   inline_cell("XFD1048576", "z") + "</row>");
  auto x = extract_blocking(dir / "far.xlsx");
  ASSERT_THAT(x, IsOk());
  // XFD is the 16,384th column and A is the first used one, so 16,383 TABs precede the z.
  EXPECT_EQ(*x, "S\na\n" + std::string(16383, '\t') + "z\n\n");
  // Covers writing and reading both files. The bound is wide, meant to catch a filled rectangle
  // rather than to measure speed.
  EXPECT_LT(seconds_since(started), 30.0);
}

TEST(Sheets, RowsAndColumnsAsInTheUsedRange) {
  // TABs count from the sheet's first used column; trailing empty cells and
  // rows with nothing (or only blanks) give nothing.
  TempDir dir;
  write_xlsx(dir / "w.xlsx", "<row r=\"2\">" + inline_cell("C2", "c") + inline_cell("E2", "e") + "</row><row r=\"3\">" +
                                 inline_cell("B3", " ") + "</row><row r=\"5\">" + inline_cell("B5", "b") +
                                 inline_cell("D5", "d ") + "</row>");
  auto t = extract_blocking(dir / "w.xlsx");
  ASSERT_THAT(t, IsOk());
  // Column B is the first used one, so C2 gets one TAB before it and the empty D2 leaves two TABs
  // between c and e. Row 3 holds only a blank and gives no line, and the space after d is dropped.
  EXPECT_EQ(*t, "S\n\tc\t\te\nb\t\td\n\n");
}

TEST(Sheets, OdsRepeatsExpandOnlyWhatHoldsText) {
  TempDir dir;
  // Content repeated within a repeated row; empty repeats (as every sheet
  // written by an office suite ends with) cost nothing.
  write_ods(dir / "r.ods", ods_row(ods_cell("x", 3) + "<table:table-cell table:number-columns-repeated=\"16000\"/>", 2) +
                               ods_row("<table:table-cell table:number-columns-repeated=\"16384\"/>", 1048000) +
                               ods_row(ods_cell("end")));
  auto r = extract_blocking(dir / "r.ods");
  ASSERT_THAT(r, IsOk());
  // The first row gives three fields and appears twice; its 16,000 empty cells add no TABs, and
  // the 1,048,000 empty rows add no lines before "end".
  EXPECT_EQ(*r, "S\nx\tx\tx\nx\tx\tx\nend\n\n");

  // One cell repeated 10,000 times in a row repeated 10,000 times: 10^8 cells
  // from half a kilobyte. It fails at once, before any of them is placed.
  const auto started = std::chrono::steady_clock::now();
  write_ods(dir / "bomb.ods", ods_row(ods_cell("x", 10000), 10000));
  auto bomb = extract_blocking(dir / "bomb.ods");
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().display(), "open spreadsheet: workbook holds more than 1000000 cells");
  EXPECT_LT(seconds_since(started), 30.0);
}

TEST(Sheets, LimitsPerWorkbook) {
  TempDir dir;
  // Two sheets share one budget.
  write_zip(dir / "two.ods", {{"content.xml",
                               "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"><office:body>"
                               "<office:spreadsheet><table:table table:name=\"A\">" +
                                   ods_row(ods_cell("1", 2)) + "</table:table><table:table table:name=\"B\">" +
                                   ods_row(ods_cell("2", 2)) +
                                   "</table:table></office:spreadsheet></office:body></office:document-content>"}});
  write_xlsx(dir / "w.xlsx", "<row r=\"1\">" + inline_cell("A1", "a") + inline_cell("B1", "b") + inline_cell("C1", "c") +
                                 inline_cell("D1", "d") + "</row>");
  write_xlsb(dir / "b.xlsb", xlsb_row(0) + xlsb_text_cell(0, "a") + xlsb_text_cell(1, "b") + xlsb_text_cell(2, "c") +
                                 xlsb_text_cell(3, "d"));
  // Each file holds exactly four cells, two.ods as two per sheet. A limit of 4 passes and 3 fails,
  // so the limit itself is still allowed, in every format.
  for (const char* name : {"two.ods", "w.xlsx", "b.xlsb"}) {
    const auto path = dir / name;
    // The extension is passed without its dot.
    const std::string ext = path.extension().string().substr(1);
    auto all = read_workbook(path, ext, {.max_cells = 4});
    ASSERT_THAT(all, IsOk()) << name;
    auto over = read_workbook(path, ext, {.max_cells = 3});
    ASSERT_FALSE(over) << name;
    EXPECT_EQ(over.error().display(), "workbook holds more than 3 cells") << name;
  }

  // Read with the default limits, so that only the text limit below can fail.
  auto book = read_workbook(dir / "w.xlsx", "xlsx");
  ASSERT_TRUE(book);
  // Up to the d there are 9 bytes: the name and its line break are 2, four letters and three TABs
  // are 7. The two closing line breaks bring the result to 11 bytes, and it is still accepted.
  auto text = workbook_text(*book, {.max_text_bytes = 9});
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, "S\na\tb\tc\td\n\n");
  auto long_text = workbook_text(*book, {.max_text_bytes = 8});
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error().display(), "workbook text is longer than 8 bytes");
  // The TABs before a far cell count before they are written.
  auto far = workbook_text({Sheet{"S", std::vector<Cell>{{0, 0, "a"}, {1, 1'000'000, "b"}}}}, {.max_text_bytes = 1000});
  ASSERT_FALSE(far);
}

}  // namespace
}  // namespace paperloom_core::doctext::sheets
