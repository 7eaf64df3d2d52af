// The NeurIPS and PMLR flows through the dispatcher, against a fake proceedings site.
#include <gtest/gtest.h>

#include <set>

#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/fetch/attachments.h"
#include "core/fetch/manual.h"
#include "core/fetch/metadata_writer.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"

namespace paperloom_core::fetch {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
namespace fs = std::filesystem;

// The page, the metadata file and the PDF share this hash and the year. The page built below names
// no PDF, so the import has to work out the other two addresses from the page's own.
const std::string kHash = "00112233445566778899aabbccddeeff";
const std::string kNeuripsPath = "/paper_files/paper/2023/hash/" + kHash + "-Abstract-Conference.html";
const std::string kNeuripsJson = "/paper_files/paper/2023/file/" + kHash + "-Metadata-Conference.json";
const std::string kNeuripsPdf = "/paper_files/paper/2023/file/" + kHash + "-Paper-Conference.pdf";
// The link names the public site, but the base override in the fixture sends the request to the
// fake server under the same path.
const std::string kNeuripsLink = "https://proceedings.neurips.cc" + kNeuripsPath;

std::string meta(std::string_view name, std::string_view content) {
  return "<meta name=\"" + std::string(name) + "\" content=\"" + std::string(content) + "\">";
}

// Each test gets its own fake site and library. The member order matters: the two base overrides
// take the address of `site` when they are built, so it must be declared before them, and it also
// outlives them.
class ProceedingsImport : public ::testing::Test {
 protected:
  FakeHttpServer site;
  net::ScopedBase pmlr_base{net::endpoints::kPmlrSite, site.base_url()};
  net::ScopedBase neurips_base{net::endpoints::kNeuripsSite, site.base_url()};
  TempDir scratch;
  TempLibrary lib;
  std::string pdf;

  void SetUp() override {
    // The PDF is kept as bytes, so that a test can compare the stored file with what the site
    // sent.
    pdf = read_file(paperloom_testing::pdf::write_pdf(scratch / "p.pdf", {{paperloom_testing::pdf::text_page({"x"})}}));
    // These are the answers of a working site. A test that calls respond again for the same path
    // replaces the answer, which is how the failure cases are made.
    site.respond("GET", "/v202/smith23a.html", {200, pmlr_page(meta("citation_pdf_url", site.base_url() + "/v202/smith23a/smith23a.pdf")), "text/html"});
    site.respond("GET", "/v202/smith23a/smith23a.pdf", {200, pdf, "application/pdf"});
    site.respond("GET", kNeuripsPath, {200, neurips_page(), "text/html; charset=utf-8"});
    site.respond("GET", kNeuripsPdf, {200, pdf, "application/pdf"});
  }

  // The extra blanks in the title and the family-first names show up normalised in the stored
  // record. Without a PDF tag in `extra_head` or a link in `body`, the page names no PDF.
  static std::string pmlr_page(std::string_view extra_head, std::string_view body = "") {
    return "<html><head>" + meta("citation_title", "Learning   to Rank") + meta("citation_author", "Smith, John") +
           meta("citation_author", "Doe, Jane") + meta("citation_firstpage", "100") + meta("citation_lastpage", "110") +
           meta("citation_publication_date", "2023/07/03") + std::string(extra_head) +
           "</head><body><div id=\"abstract\">We rank.</div>" + std::string(body) + "</body></html>";
  }
  // The page has a single author, and its abstract holds a "(cid:7)" mark. The merge test expects
  // the mark to be gone and the author list to come from the metadata file.
  static std::string neurips_page() {
    return "<html><head>" + meta("citation_title", "Deep Nets") + meta("citation_author", "Hopper, Grace") +
           meta("citation_journal_title", "Advances in Neural Information Processing Systems") +
           meta("citation_volume", "36") +
           "</head><body><section class=\"paper-section\"><h2 class=\"section-label\">Abstract</h2>"
           "<p>Nets (cid:7)are deep.</p></section></body></html>";
  }

  // Every run passes a user title, while the tests expect the page's title in the record, so they
  // also show that the user's is not used here.
  manual::ManualImportResult run(std::string input) {
    manual::ManualImportArgs args;
    args.url_or_id = std::move(input);
    args.parent_dir = lib.root().string();
    args.title = "ignored user title";
    return manual::import(args);
  }
  // Entries whose name starts with a dot are left out, so the count is that of the visible
  // folders.
  std::size_t folders() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(lib.root()))
      if (!e.path().filename().string().starts_with(".")) ++n;
    return n;
  }
  // The caller must check that the import succeeded first, since the metadata path is dereferenced
  // without a test. A record that can't be parsed fails the test, but an empty one is returned so
  // that it can go on.
  metadata_writer::MetadataYaml metadata_of(const manual::ManualImportResult& r) {
    auto m = metadata_writer::try_parse(read_file(*r.metadata_path));
    EXPECT_TRUE(m.has_value());
    return m.value_or(metadata_writer::MetadataYaml{});
  }
};

TEST_F(ProceedingsImport, PmlrLinkAndCitationKey) {
  // Both spellings must lead to the same page, and blanks around the citation key are accepted.
  for (std::string input : {"https://proceedings.mlr.press/v202/smith23a.html", "  pmlr-v202-smith23a "}) {
    auto r = run(input);
    ASSERT_TRUE(r.ok) << input << ": " << r.error.value_or("");
    EXPECT_EQ(r.mode, "pmlr");
    EXPECT_FALSE(r.code || r.error || r.snapshot_status);
    // One UUID names the folder and the PDF and is the id in the record, so the three are checked
    // against each other.
    std::string uuid = fs::path(*r.folder_path).filename().string();
    EXPECT_EQ(fs::path(*r.pdf_path), fs::path(*r.folder_path) / (uuid + ".pdf"));
    EXPECT_EQ(read_file(*r.pdf_path), pdf);
    auto m = metadata_of(r);
    EXPECT_EQ(m.id, uuid);
    EXPECT_EQ(m.title, "Learning to Rank");
    EXPECT_EQ(m.authors, (std::vector<std::string>{"John Smith", "Jane Doe"}));
    EXPECT_EQ(m.journal_ref, "PMLR 202:100-110");
    EXPECT_EQ(m.published, "2023-07-03");
    EXPECT_EQ(m.abstract, "We rank.");
    EXPECT_EQ(m.url, site.base_url() + "/v202/smith23a.html");
    auto items = attachments::read_or_synthesize(*r.folder_path);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].url, site.base_url() + "/v202/smith23a/smith23a.pdf");
    // The folder goes away before the next input, so each round starts without this paper.
    fs::remove_all(*r.folder_path);
  }
  EXPECT_EQ(site.count("GET", "/v202/smith23a.html"), 2u);
}

TEST_F(ProceedingsImport, PmlrRelativePdfLinkIsThePagesOwn) {
  // This page has no PDF tag, so the parser takes the first PDF link that isn't a supplement.
  // Resolved against /v202/smith23a.html, "smith23a/smith23a.pdf" becomes
  // /v202/smith23a/smith23a.pdf, the path that SetUp serves.
  site.respond("GET", "/v202/smith23a.html",
               {200, pmlr_page("", "<a href=\"smith23a-supp.pdf\">Supplementary</a><a href=\"smith23a/smith23a.pdf\">Download PDF</a>"),
                "text/html"});
  auto r = run("pmlr-v202-smith23a");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(metadata_of(r).pdf_url, site.base_url() + "/v202/smith23a/smith23a.pdf");
  EXPECT_EQ(read_file(*r.pdf_path), pdf);
}

TEST_F(ProceedingsImport, PmlrSecondImportIsADuplicate) {
  auto first = run("pmlr-v202-smith23a");
  ASSERT_TRUE(first.ok) << first.error.value_or("");
  // The pipeline indexes the new folder.
  auto conn = db::open(lib.root());
  // The row is written by hand because the import leaves indexing to the pipeline, and the second
  // import is expected to find the paper through this row.
  db::papers::PaperUpsert p;
  p.id = fs::path(*first.folder_path).filename().string();
  p.folder_path = *first.folder_path;
  p.title = "Learning to Rank";
  p.authors = {"John Smith", "Jane Doe"};
  ASSERT_TRUE(db::papers::upsert(*conn, p).has_value());
  // The second import uses a link ending in .pdf, yet it names the same paper. The answer must
  // point to the folder that is already there.
  auto again = run("https://proceedings.mlr.press/v202/smith23a.pdf");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.mode, "pmlr");
  EXPECT_EQ(again.code, "duplicate-title");
  EXPECT_EQ(again.error, "a paper with this title is already in the library: Learning to Rank");
  EXPECT_EQ(again.folder_path, *first.folder_path);
  EXPECT_FALSE(again.pdf_path || again.metadata_path);
  EXPECT_EQ(folders(), 1u);
  // One PDF request in all: the second import stopped before the download.
  EXPECT_EQ(site.count("GET", "/v202/smith23a/smith23a.pdf"), 1u);
}

TEST_F(ProceedingsImport, PageFailuresLeaveNoFolder) {
  struct Case {
    std::string input, path;
    FakeHttpServer::Response page;
    std::string code, error;
  };
  // The expected texts name the fake site even where the input names the public one, because the
  // messages quote the address that was really requested.
  const std::string pmlr_url = site.base_url() + "/v202/smith23a.html";
  const std::string neurips_url = site.base_url() + kNeuripsPath;
  // Both sites get the same three failures: a 404 is "not-found", another error status is
  // "network", and a page that arrives but has no title is "parse-error".
  const std::vector<Case> cases = {
      {"pmlr-v202-smith23a", "/v202/smith23a.html", {404, "gone", "text/html"}, "not-found", "PMLR page not found: " + pmlr_url},
      {"pmlr-v202-smith23a", "/v202/smith23a.html", {503, "busy", "text/html"}, "network",
       "PMLR page returned HTTP 503 for " + pmlr_url},
      {"pmlr-v202-smith23a", "/v202/smith23a.html", {200, "<html><p>moved</p></html>", "text/html"}, "parse-error",
       "PMLR landing page had no citation_title meta tag (" + pmlr_url + ")"},
      {kNeuripsLink, kNeuripsPath, {404, "gone", "text/html"}, "not-found", "NeurIPS page not found: " + neurips_url},
      {kNeuripsLink, kNeuripsPath, {503, "busy", "text/html"}, "network", "NeurIPS page returned HTTP 503 for " + neurips_url},
      {kNeuripsLink, kNeuripsPath, {200, "<html>" + meta("citation_author", "A") + "</html>", "text/html"}, "parse-error",
       "NeurIPS landing page had no citation_title meta tag (" + neurips_url + ")"},
  };
  for (const auto& c : cases) {
    site.respond("GET", c.path, c.page);
    auto r = run(c.input);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.mode, c.input == kNeuripsLink ? "neurips" : "pmlr");
    EXPECT_EQ(r.code, c.code) << c.error;
    EXPECT_EQ(r.error, c.error);
    // A failure at the page comes before a folder is made, so there is no path to report.
    EXPECT_FALSE(r.folder_path || r.pdf_path || r.metadata_path);
  }
  EXPECT_EQ(folders(), 0u);
  // No PDF may have been requested either, in any of the six cases.
  EXPECT_EQ(site.count("GET", "/v202/smith23a/smith23a.pdf") + site.count("GET", kNeuripsPdf), 0u);
}

TEST_F(ProceedingsImport, PdfFailuresLeaveNoFolder) {
  const std::string pdf_url = site.base_url() + kNeuripsPdf;
  struct Case {
    FakeHttpServer::Response answer;
    std::string code, error_start;
  };
  FakeHttpServer::Response truncated{200, pdf, "application/pdf"};
  // Half a PDF still starts like a PDF, so the check of the first bytes can't catch it; the
  // truncation has to be noticed by itself.
  truncated.truncate_at = pdf.size() / 2;
  // A status of 200 isn't enough: the content type and the first bytes count too. "%PDF" falls one
  // byte short of the header "%PDF-".
  const std::vector<Case> cases = {
      {{404, "no", "text/html"}, "not-found", "HTTP 404 from " + pdf_url},
      {{500, "oops", "text/html"}, "network", "HTTP 500 from " + pdf_url},
      {{200, "<html>login</html>", "text/html"}, "network", "expected pdf, got Content-Type 'text/html'"},
      {{200, "%PDF", "application/pdf"}, "network", "downloaded body is not a PDF (missing %PDF- header)"},
      {truncated, "network", "PDF download truncated: got "},
  };
  for (const auto& c : cases) {
    site.respond("GET", kNeuripsPdf, c.answer);
    auto r = run(kNeuripsLink);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.mode, "neurips");
    EXPECT_EQ(r.code, c.code) << c.error_start;
    ASSERT_TRUE(r.error);
    // Only the start is compared, as the truncation message goes on after "got ". The address at
    // the end is added by store_paper to the download error.
    EXPECT_TRUE(r.error->starts_with(c.error_start)) << *r.error;
    EXPECT_TRUE(r.error->ends_with(" (url=" + pdf_url + ")")) << *r.error;
    EXPECT_FALSE(r.folder_path);
    // By this point the folder had been made and its metadata.yaml written, so this shows that a
    // failed download removes both.
    EXPECT_EQ(folders(), 0u) << c.error_start;
  }
}

TEST_F(ProceedingsImport, NeuripsMergesTheMetadataFile) {
  // The file and the page differ, which shows who wins: the title and abstract stay the page's,
  // while the authors come from the file, which lists two against the page's one. Its pages 1 and
  // 12 give "pp. 1-12".
  site.respond("GET", kNeuripsJson,
               FakeHttpServer::json(R"({"title":"File Title","abstract":"File abstract.",
                 "authors":[{"given_name":"Grace","family_name":"Hopper"},{"given_name":"Ada","family_name":"Lovelace"}],
                 "page_first":1,"page_last":12})"));
  auto r = run(kNeuripsLink);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.mode, "neurips");
  EXPECT_EQ(read_file(*r.pdf_path), pdf);
  auto m = metadata_of(r);
  EXPECT_EQ(m.title, "Deep Nets");
  EXPECT_EQ(m.authors, (std::vector<std::string>{"Grace Hopper", "Ada Lovelace"}));
  EXPECT_EQ(m.abstract, "Nets are deep.");
  EXPECT_EQ(m.journal_ref, "pp. 1-12");
  // The venue joins the journal title and the volume from the page's tags.
  EXPECT_EQ(m.venue, "Advances in Neural Information Processing Systems 36");
  EXPECT_EQ(m.pdf_url, site.base_url() + kNeuripsPdf);
  EXPECT_EQ(m.url, site.base_url() + kNeuripsPath);
  EXPECT_EQ(site.count("GET", kNeuripsJson), 1u);
}

TEST_F(ProceedingsImport, NeuripsWithoutAUsableMetadataFileAndTwice) {
  // None of these answers can be used: two error statuses, an author list of the wrong type, a
  // repeated key and a body that isn't JSON. The import must succeed all the same, with the page's
  // single author and no journal reference.
  const std::vector<FakeHttpServer::Response> files = {
      {404, "missing", "text/html"},
      {503, "busy", "text/html"},
      FakeHttpServer::json(R"({"authors":"not a list"})"),
      FakeHttpServer::json(R"({"title":"a","title":"b"})"),
      {200, "<html>not json</html>", "text/html"},
  };
  std::set<std::string> made;
  for (const auto& f : files) {
    site.respond("GET", kNeuripsJson, f);
    auto r = run(kNeuripsLink);
    ASSERT_TRUE(r.ok) << f.body << ": " << r.error.value_or("");
    auto m = metadata_of(r);
    EXPECT_EQ(m.authors, (std::vector<std::string>{"Grace Hopper"}));
    EXPECT_EQ(m.journal_ref, std::nullopt);
    // A path returned twice would be held once, so comparing the sizes below shows that the
    // folders differ.
    made.insert(*r.folder_path);
  }
  // No duplicate check: every import is a folder of its own.
  EXPECT_EQ(made.size(), files.size());
  EXPECT_EQ(folders(), files.size());
}

}  // namespace
}  // namespace paperloom_core::fetch
