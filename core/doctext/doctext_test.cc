/*
 * Builds small documents in a temporary directory and compares the extracted text with exact
 * strings, so that separators, order and skipped content are pinned down along with the words. The
 * ZIP formats are put together entry by entry, with just the parts the readers look at or an
 * outside tool needs. Most cases go through extract_blocking, so the choice by extension is
 * covered too; the last one goes through main_attachment_text.
 */
#include "core/doctext/doctext.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/pdf_fixtures.h"
#include "testing/zip_fixtures.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_core::doctext {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using paperloom_testing::write_zip;

// The reader matches the literal name "w:t", so it depends on the prefix w and not on this
// address.
const char* kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// The body is inserted as it stands, so callers must pass finished markup with characters such as
// & already escaped.
std::string word_doc(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document ") + kW +
         "><w:body>" + body + "</w:body></w:document>";
}

std::string para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

// The reader opens word/document.xml directly and never looks at the content types or
// relationships. They make the archive a complete package, which matters where pandoc opens the
// same file.
void make_docx(const std::filesystem::path& p, const std::string& body) {
  write_zip(p, {{"[Content_Types].xml",
                 "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                 "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                 "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                 "<Override PartName=\"/word/document.xml\" "
                 "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                 "</Types>"},
                {"_rels/.rels",
                 "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                 "<Relationship Id=\"rId1\" "
                 "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                 "Target=\"word/document.xml\"/></Relationships>"},
                {"word/document.xml", word_doc(body)}});
}

TEST(DocText, WordParagraphsAndLineFeedRuns) {
  TempDir dir;
  auto p = dir / "a.docx";
  std::string empties;
  for (int i = 0; i < 5; ++i) empties += "<w:p></w:p>";
  // B's closing tag and the five empty paragraphs give six line feeds in a row, which are cut to
  // two before C.
  make_docx(p, para("A") + para("B") + empties + para("C"));
  auto t = extract_blocking(p);
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(*t, "A\nB\n\nC\n");

  // Tabs and breaks written as empty elements give nothing; so does an empty paragraph element.
  auto q = dir / "b.docx";
  // <w:p/> arrives as a single Empty event without an End event, so it adds no line feed, whereas
  // <w:p></w:p> in the case above does. The two w:t texts join directly because the tab between
  // them gives nothing.
  make_docx(q, "<w:p><w:r><w:t>left</w:t><w:tab/><w:t>right</w:t></w:r></w:p><w:p/>" + para("end &amp; more"));
  auto u = extract_blocking(q);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "leftright\nend & more\n");
  // pandoc reads the same words.
  auto pandoc = paperloom_testing::run_tool({"pandoc", "-t", "plain", q.string()});
  // Only the words are looked for, since pandoc lays out its plain output in its own way. This
  // test needs pandoc on the machine.
  EXPECT_EQ(pandoc.status, 0);
  EXPECT_NE(pandoc.out.find("end & more"), std::string::npos) << pandoc.out;
}

TEST(DocText, WordErrors) {
  TempDir dir;
  // The file opens but is no archive, so the failure comes from the second step and starts with
  // "read zip".
  write_file(dir / "x.docx", "not a zip");
  auto t = extract_blocking(dir / "x.docx");
  ASSERT_FALSE(t);
  EXPECT_THAT(t, HasError(::testing::StartsWith("read zip " + (dir / "x.docx").string() + ": ")));
  // A valid archive without the main part: the error names the entry that was looked for.
  write_zip(dir / "y.docx", {{"other.xml", "<a/>"}});
  auto u = extract_blocking(dir / "y.docx");
  ASSERT_FALSE(u);
  EXPECT_THAT(u, HasError(::testing::StartsWith("zip entry word/document.xml: ")));
  auto v = extract_blocking(dir / "missing.docx");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().display().starts_with("open " + (dir / "missing.docx").string() + ": "));
}

TEST(DocText, SlidesInNumberOrder) {
  TempDir dir;
  // Two shapes with one text each; the second is empty unless given.
  auto slide = [](const std::string& a, const std::string& b = "") {
    return "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:sp><a:p><a:r><a:t>" + a + "</a:t></a:r></a:p></p:sp><p:sp><a:p><a:r><a:t>" +
           b + "</a:t></a:r></a:p></p:sp></p:sld>";
  };
  // The archive order differs from the slide order on purpose. Slide 2 holds just spaces and must
  // vanish, and the _rels entry must not be taken for a slide.
  write_zip(dir / "s.pptx", {{"ppt/slides/slide10.xml", slide("Ten")},
                            {"ppt/slides/slideX.xml", slide("Unnumbered")},
                            {"ppt/slides/slide2.xml", slide("   ")},
                            {"ppt/slides/slide1.xml", slide("Title", "Body")},
                            {"ppt/slides/_rels/slide1.xml.rels", "<r/>"}});
  auto t = extract_blocking(dir / "s.pptx");
  ASSERT_THAT(t, IsOk());
  // "Title" and "Body" touch because nothing is put between the texts of one slide. slideX has no
  // number and therefore comes last.
  EXPECT_EQ(*t, "TitleBody\n\nTen\n\nUnnumbered\n\n");
  EXPECT_EQ(slide_index("ppt/slides/slide+7.xml"), 7u);
  // Without digits the name gets the highest index; the next line gets the same because its number
  // does not fit in 32 bits.
  EXPECT_EQ(slide_index("ppt/slides/slide.xml"), 4294967295u);
  EXPECT_EQ(slide_index("ppt/slides/slide99999999999.xml"), 4294967295u);
}

TEST(DocText, SpreadsheetsRowByRow) {
  TempDir dir;
  const std::string wb =
      "<workbook xmlns=\"m\" xmlns:r=\"r\"><sheets><sheet name=\"S1\" sheetId=\"1\" r:id=\"rId1\"/>"
      "<sheet name=\"S2\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>";
  // The second sheet points to a part that is not in the archive. It must be dropped, name
  // included, without failing the workbook.
  const std::string rels =
      "<Relationships xmlns=\"x\"><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Target=\"worksheets/missing.xml\"/></Relationships>";
  // Cells refer to these by position: 0 is "a", 1 is "c" inside a formatted run, 2 is "x".
  const std::string ss = "<sst xmlns=\"m\"><si><t>a</t></si><si><r><t>c</t></r></si><si><t>x</t></si></sst>";
  const std::string sheet =
      "<worksheet xmlns=\"m\"><sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"/><c r=\"B2\"/></row>"
      "<row r=\"3\"><c r=\"C3\" t=\"s\"><v>2</v></c></row>"
      "<row r=\"4\"><c r=\"A4\"><v>3.5</v></c><c r=\"B4\"><v>2</v></c><c r=\"C4\" t=\"b\"><v>1</v></c></row>"
      "</sheetData></worksheet>";
  write_zip(dir / "w.xlsx", {{"xl/workbook.xml", wb},
                             {"xl/_rels/workbook.xml.rels", rels},
                             {"xl/sharedStrings.xml", ss},
                             {"xl/worksheets/sheet1.xml", sheet}});
  auto t = extract_blocking(dir / "w.xlsx");
  ASSERT_THAT(t, IsOk());
  // Row 1 has cells in A and C, hence two tabs. Row 2 holds nothing and leaves no line. Row 3
  // keeps its leading tabs so that "x" stays under column C.
  EXPECT_EQ(*t, "S1\na\t\tc\n\t\tx\n3.5\t2\ttrue\n\n");

  // The two repeated blank cells put 42 in the fourth column, three tabs after "name". Its text
  // comes from the value attribute, not from the displayed "42.0". The thousand repeated blank
  // rows must add nothing.
  const std::string ods =
      "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"><office:body><office:spreadsheet>"
      "<table:table table:name=\"Data\"><table:table-row><table:table-cell office:value-type=\"string\"><text:p>name</text:p>"
      "</table:table-cell><table:table-cell table:number-columns-repeated=\"2\"/><table:table-cell office:value-type=\"float\" "
      "office:value=\"42\"><text:p>42.0</text:p></table:table-cell></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1000\"><table:table-cell table:number-columns-repeated=\"1024\"/>"
      "</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>";
  write_zip(dir / "d.ods", {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", ods}});
  auto u = extract_blocking(dir / "d.ods");
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(*u, "Data\nname\t\t\t42\n\n");

  write_file(dir / "bad.xlsx", "nope");
  auto v = extract_blocking(dir / "bad.xlsx");
  ASSERT_FALSE(v);
  EXPECT_THAT(v, HasError(::testing::StartsWith("open spreadsheet: ")));
}

using paperloom_testing::xlsb::rec;
using paperloom_testing::xlsb::u32;
using paperloom_testing::xlsb::wide;

TEST(DocText, BinaryWorkbook) {
  TempDir dir;
  // A sheet record: two 32-bit fields that the reader skips, then the relationship id, then the
  // name, in that order.
  const std::string wb = rec(156, u32(0) + u32(1) + wide("rId1") + wide("Sheet A"));
  const std::string rels =
      "<Relationships xmlns=\"x\"><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.bin\"/></Relationships>";
  // One flag byte comes before the string.
  const std::string sst = rec(19, std::string(1, '\0') + wide("hello"));
  double v = 3.5;
  std::string real(8, '\0');
  std::memcpy(real.data(), &v, 8);
  const std::string cell_head = std::string(4, '\0');  // style and flags
  // Row 0 holds shared string 0 in column 0 and the real 3.5 in column 2. Row 2 holds a packed
  // number in column 1 and a true value in column 2. The packed value (7 << 2) | 2 is 30: bit 1
  // marks an integer, and 30 >> 2 gives 7.
  const std::string sheet = rec(0, u32(0) + std::string(8, '\0')) + rec(7, u32(0) + cell_head + u32(0)) +
                            rec(5, u32(2) + cell_head + real) + rec(0, u32(2) + std::string(8, '\0')) +
                            rec(2, u32(1) + cell_head + u32((7u << 2) | 2)) + rec(4, u32(2) + cell_head + std::string(1, '\1'));
  paperloom_testing::write_zip(dir / "b.xlsb", {{"xl/workbook.bin", wb},
                                                {"xl/_rels/workbook.bin.rels", rels},
                                                {"xl/sharedStrings.bin", sst},
                                                {"xl/worksheets/sheet1.bin", sheet}});
  auto t = extract_blocking(dir / "b.xlsb");
  ASSERT_THAT(t, IsOk());
  // Row 1 does not occur in the data, so no blank line stands for it.
  EXPECT_EQ(*t, "Sheet A\nhello\t\t3.5\n\t7\ttrue\n\n");
}

TEST(DocText, EbookFilesInByteOrder) {
  TempDir dir;
  // The style text in the head must not reach the output.
  auto page = [](const std::string& body) {
    return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><style>p{}</style></head><body>" + body + "</body></html>";
  };
  // The entries are stored as nav, chapter2, chapter10, but the output follows the byte order of
  // the names: chapter10, chapter2, nav.
  write_zip(dir / "b.epub", {{"mimetype", "application/epub+zip"},
                             {"OEBPS/nav.xhtml", page("<p>Contents</p>")},
                             {"OEBPS/chapter2.xhtml", page("<p>Hello <b>world</b>!</p><script>var x;</script>")},
                             {"OEBPS/chapter10.xhtml", page("<p>Ten&nbsp;here</p><p>broken</i></p><p>lost</p>")}});
  auto t = extract_blocking(dir / "b.epub");
  ASSERT_THAT(t, IsOk());
  // The unknown entity &nbsp; gives nothing, so "Ten" and "here" meet. The stray </i> ends the
  // scan of that page: "broken" before it is kept, "lost" after it is not.
  EXPECT_EQ(*t, "Tenhere broken\n\nHello world !\n\nContents\n\n");
}

TEST(DocText, PlainTextEncodings) {
  TempDir dir;
  // The length is passed because the text contains zero bytes, at which a plain C string would
  // end.
  write_file(dir / "u16.txt", std::string("\xFF\xFEh\0i\0", 6));
  EXPECT_EQ(*extract_blocking(dir / "u16.txt"), "hi");
  write_file(dir / "bom.md", "\xEF\xBB\xBFtitle");
  EXPECT_EQ(*extract_blocking(dir / "bom.md"), "title");
  // The literal is split after \xE9 and \xE7 because the letters that follow are hex digits and
  // would be read as part of the escape.
  write_file(dir / "latin.txt",
             "Le caf\xE9 est tr\xE8s bon et la cr\xE8me br\xFBl\xE9" "e aussi, d\xE9j\xE0 vu \xE0 la fran\xE7" "aise.\n");
  auto latin = extract_blocking(dir / "latin.txt");
  ASSERT_TRUE(latin);
  EXPECT_NE(latin->find("caf\xC3\xA9"), std::string::npos) << *latin;
  // 0xC3 starts a two-byte sequence that "(" cannot finish. Just the beginning is checked, since
  // the rest depends on how the bytes are decoded.
  write_file(dir / "bad.tex", "ok \xC3( end");
  auto bad = extract_blocking(dir / "bad.tex");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with("ok ")) << *bad;
  // This file was never created; the result is empty text because the extension is turned down
  // before anything is opened.
  EXPECT_EQ(*extract_blocking(dir / "noext"), "");
  write_file(dir / "x.odt", "whatever");
  EXPECT_EQ(*extract_blocking(dir / "x.odt"), "");
  auto missing = extract_blocking(dir / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("read " + (dir / "none.txt").string() + ": "));
}

TEST(DocText, MainAttachmentText) {
  TempDir dir;
  make_docx(dir / "paper.docx", para("Main text"));
  write_file(dir / "notes.md", "notes");
  // The first entry is not main and is passed over. Of the two main entries the earlier one wins.
  auto t = main_attachment_text(dir.path(), {{false, "markdown", "notes.md"}, {true, "docx", "paper.docx"},
                                             {true, "markdown", "notes.md"}});
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(*t, std::optional<std::string>("Main text\n"));
  // Neither the PDF nor gone.docx below exists. The first is turned down by its kind, the second
  // by the check for the file, and both give nothing, not an error.
  EXPECT_EQ(*main_attachment_text(dir.path(), {{true, "pdf", "paper.pdf"}}), std::nullopt);
  EXPECT_EQ(*main_attachment_text(dir.path(), {{true, "docx", std::nullopt}}), std::nullopt);
  EXPECT_EQ(*main_attachment_text(dir.path(), {{true, "docx", "gone.docx"}}), std::nullopt);
  // A name that leaves the folder is never followed.
  EXPECT_EQ(*main_attachment_text(dir / "sub", {{true, "text", "../notes.md"}}), std::nullopt);
  // A file that exists but cannot be read is an error, in contrast to the missing one above.
  write_file(dir / "broken.docx", "x");
  EXPECT_FALSE(main_attachment_text(dir.path(), {{true, "docx", "broken.docx"}}));
}

}  // namespace
}  // namespace paperloom_core::doctext
