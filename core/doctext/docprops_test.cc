/*
 * Checks property reading end to end on small archives and a PDF written to a temporary directory.
 * Most cases call `read_blocking`, with the file name's extension choosing the route; the last
 * test goes through `recover`, which adds PDF titles and the hint. Expected values are the cleaned
 * ones, so each case covers both the XML capture and the filtering after it.
 */
#include "core/doctext/docprops.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"
#include "testing/zip_fixtures.h"

namespace paperloom_core::docprops {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::write_zip;

std::string core_xml(const std::string& inner) {
  return "<?xml version=\"1.0\"?><cp:coreProperties xmlns:cp=\"cp\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
         inner + "</cp:coreProperties>";
}

// The archive holds nothing but the core part, which is all that `read_blocking` opens in an
// office file. Names must differ within a test to keep the cases apart.
DocProperties office(const TempDir& dir, const std::string& name, const std::string& inner) {
  write_zip(dir / name, {{"docProps/core.xml", core_xml(inner)}});
  return read_blocking(dir / name);
}

TEST(DocProps, OfficeCreatorsAndTitles) {
  TempDir dir;
  // White space is collapsed first, then the 17-character prefix goes, leaving "Thesis chapter
  // one". Creators split at the semicolon and not at the commas.
  auto a = office(dir, "a.docx", "<dc:title>Microsoft Word - Thesis  chapter\n one</dc:title><dc:creator>Smith, J.; Doe, A.</dc:creator>");
  EXPECT_EQ(a.title, "Thesis chapter one");
  EXPECT_EQ(a.authors, (std::vector<std::string>{"Smith, J.", "Doe, A."}));

  auto b = office(dir, "b.pptx",
                  "<dc:creator>Jane Doe</dc:creator><dc:creator>JANE DOE</dc:creator><dc:creator>User</dc:creator>"
                  "<dc:title>Presentation</dc:title>");
  // "JANE DOE" repeats the first name apart from case and "User" is a placeholder, so one author
  // is left.
  EXPECT_EQ(b.authors, std::vector<std::string>{"Jane Doe"});
  EXPECT_EQ(b.title, std::nullopt);
  EXPECT_EQ(office(dir, "c.xlsx", "<dc:title>Untitled Document</dc:title>").title, std::nullopt);
  EXPECT_EQ(office(dir, "d.docx", "<dc:title>First</dc:title><dc:title>Second</dc:title>").title, "First");
  // The empty first title takes the slot and is then discarded, so "Second" is not used.
  EXPECT_EQ(office(dir, "e.docx", "<dc:title></dc:title><dc:title>Second</dc:title>").title, std::nullopt);
  EXPECT_EQ(office(dir, "f.docx", "<dc:title>Big <b>bold</b> idea</dc:title>").title, "Big bold idea");
  EXPECT_EQ(office(dir, "g.docm", "<dc:title>Microsoft PowerPoint - Deck</dc:title>").title, "Deck");

  // Only the first 4 MiB of the part are read: a title cut off there is not recorded.
  std::string pad(kMaxPartBytes, ' ');
  // The padding alone is as long as the limit, which puts the title wholly beyond it, while the
  // creator in front is still found in the cut XML.
  auto h = office(dir, "h.docx", "<dc:creator>Ann</dc:creator>" + pad + "<dc:title>Too late</dc:title>");
  EXPECT_EQ(h.title, std::nullopt);
  EXPECT_EQ(h.authors, std::vector<std::string>{"Ann"});
}

TEST(DocProps, EpubThroughItsContainer) {
  TempDir dir;
  const std::string opf =
      "<package xmlns=\"http://www.idpf.org/2007/opf\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<dc:title>A Book</dc:title><dc:creator>Smith, J.; Doe, A.</dc:creator></metadata></package>";
  write_zip(dir / "b.epub",
            {{"META-INF/container.xml",
              "<container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
              "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>"},
             {"OEBPS/content.opf", opf}});
  auto p = read_blocking(dir / "b.epub");
  EXPECT_EQ(p.title, "A Book");
  // The same creator text that an office file would split stays one author here.
  EXPECT_EQ(p.authors, std::vector<std::string>{"Smith, J.; Doe, A."});

  // The package document is present, but the blank path ends the lookup, so it is not read.
  write_zip(dir / "c.epub", {{"META-INF/container.xml", "<container><rootfiles><rootfile full-path=\" \"/></rootfiles></container>"},
                             {"OEBPS/content.opf", opf}});
  auto q = read_blocking(dir / "c.epub");
  EXPECT_EQ(q.title, std::nullopt);
  EXPECT_TRUE(q.authors.empty());
}

TEST(DocProps, ExtensionsAndOtherFiles) {
  EXPECT_EQ(extension("/x/Report.DOCX"), "docx");
  EXPECT_EQ(extension("/x/.bashrc"), "");
  EXPECT_EQ(extension("/x/noext"), "");
  EXPECT_EQ(extension("/x/.."), "");
  EXPECT_EQ(extension("a.tar.gz"), "gz");
  TempDir dir;
  // Only "a.docx" gets as far as opening the archive; the others are turned away by extension,
  // "a.pdf" included, since PDFs are handled in `recover`.
  for (auto* n : {"a.doc", "a.odt", "a.pdf", "a.docx"}) {
    auto p = read_blocking(dir / n);  // none of them exists
    EXPECT_EQ(p.title, std::nullopt) << n;
    EXPECT_TRUE(p.authors.empty()) << n;
  }
}

TEST(DocProps, RecoverReadsPdfTitlesToo) {
  TempDir dir;
  paperloom_testing::pdf::Layout layout;
  // The page text and the Info title differ, so each result shows which of them was used.
  layout.pages.push_back(paperloom_testing::pdf::text_page({"body"}));
  layout.title = "Neural Ranking Models";
  auto pdf = paperloom_testing::pdf::write_pdf(dir / "r.pdf", layout);
  auto p = recover(pdf);
  EXPECT_EQ(p.title, "Neural Ranking Models");
  EXPECT_TRUE(p.authors.empty());
  // The hint rejects the Info title, so the first page decides.
  EXPECT_EQ(recover(pdf, std::string("neural-ranking-models")).title, "body");
  write_zip(dir / "a.docx", {{"docProps/core.xml", core_xml("<dc:title>Doc title</dc:title>")}});
  EXPECT_EQ(recover(dir / "a.docx").title, "Doc title");
}

}  // namespace
}  // namespace paperloom_core::docprops
