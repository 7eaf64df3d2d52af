#include "core/fetch/manual.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/fetch/attachments.h"
#include "core/fetch/manual_json.h"
#include "core/fs/scope.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "core/fetch/metadata_writer.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"

namespace paperloom_core::fetch::manual {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
namespace fs = std::filesystem;
using paperloom_testing::write_file;

std::string mode_name(const ImportMode& m) {
  static constexpr const char* names[] = {"arxiv", "openreview", "neurips", "pmlr", "doi", "pdf", "other"};
  return names[m.index()];
}

TEST(DetectMode, FirstMatchingRecogniserDecides) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2101.00001", "arxiv"},
      {"  https://arxiv.org/pdf/2101.00001v2.pdf ", "arxiv"},
      {"10.48550/arXiv.2101.00001", "arxiv"},
      {"https://doi.org/10.48550/arXiv.2101.00001", "arxiv"},
      {"10.48550/arXiv.", "doi"},
      {"https://openreview.net/forum?id=AbCdEf123", "openreview"},
      {"https://proceedings.mlr.press/v202/smith23a.html", "pmlr"},
      {"https://papers.nips.cc/paper_files/paper/2020/hash/0123456789abcdef0123456789abcdef-Abstract.html", "neurips"},
      {"10.1145/3292500.3330701", "doi"},
      {"https://dl.acm.org/doi/pdf/10.1145/3292500.3330701", "doi"},
      {"HTTPS://EXAMPLE.ORG/PAPER.PDF?download=1", "pdf"},
      {"https://example.org/paper.pdf#page=2", "pdf"},
      {"https://example.org/paper.pdf.html", "other"},
      {"/home/me/paper.pdf", "other"},
      {"just words", "other"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(mode_name(detect_mode(text)), want) << text;
  auto a = detect_mode("https://doi.org/10.48550/arXiv.2101.00001");
  EXPECT_EQ(std::get<mode::Arxiv>(a).id, "2101.00001");
}

TEST(ManualHelpers, TextFunctions) {
  EXPECT_EQ(clean_authors({" Ada ", "Ada", "", "  ", "ada", "Alan"}), (std::vector<std::string>{"Ada", "ada", "Alan"}));
  EXPECT_EQ(first_non_empty(std::string(" \t ")), std::nullopt);
  EXPECT_EQ(first_non_empty(std::string(" x ")), "x");
  EXPECT_FALSE(looks_like_url(""));
  EXPECT_FALSE(looks_like_url(" http://x"));
  EXPECT_TRUE(looks_like_url("HTTP://x"));

  EXPECT_EQ(extract_html_title("<HTML><TITLE lang=en>  A &amp;lt; B &amp; C&#39;s </TITLE>"), "A < B & C's");
  EXPECT_EQ(extract_html_title("<title>   </title>"), std::nullopt);
  EXPECT_EQ(extract_html_title(std::string(16390, ' ') + "<title>late</title>"), std::nullopt);
  EXPECT_EQ(extract_html_title("<title>no end"), std::nullopt);

  const std::vector<std::pair<std::string, std::string>> titles = {
      {"https://example.org/papers/my_great-paper.pdf", "my great paper"},
      {"https://example.org/a/index.html?x=1", "index"},
      {"https://www.www.example.org/", "example.org"},
      {"https://www.example.org/docs/.pdf", "example.org"},
      {"https://example.org", "example"},
      {"", ""},
  };
  for (const auto& [link, want] : titles) EXPECT_EQ(derive_title_from_url(link), want) << link;
}

TEST(ManualImport, RefusalsAnswerRecords) {
  TempLibrary lib;
  TempDir outside;
  struct Case {
    std::string input;
    std::string parent;
    std::string error;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"   ", lib.root().string(), "empty input", "parse-error"},
      {"plain words", lib.root().string(), "input is not an arXiv id, DOI, or http(s) URL", "parse-error"},
      {"2101.00001", outside.path().string(), "parentDir is not inside a library: " + outside.path().string(), "parse-error"},
      {"2101.00001", "relative/dir", "parentDir must be an absolute path: relative/dir", "parse-error"},
      {"2101.00001", (lib.root() / ".." / outside.path().filename()).string(),
       "parentDir is not inside a library: " + (lib.root() / ".." / outside.path().filename()).string(), "parse-error"},
  };
  for (const auto& c : cases) {
    ManualImportArgs args;
    args.url_or_id = c.input;
    args.parent_dir = c.parent;
    auto r = import(args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error) << c.input;
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.mode, std::nullopt);
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  auto j = json::write(err("e", "parse-error"));
  EXPECT_EQ(j.dump(),
            R"({"ok":false,"mode":null,"folderPath":null,"pdfPath":null,"metadataPath":null,"error":"e","code":"parse-error","snapshotStatus":null,"snapshotDetail":null})");
}

TEST(ManualImport, ALinkInsideTheLibraryToOutsideIsRefused) {
  TempLibrary lib;
  TempDir outside;
  fs::create_directory_symlink(outside.path(), lib.root() / "escape");
  ManualImportArgs args;
  args.url_or_id = "2101.00001";
  args.parent_dir = (lib.root() / "escape" / "sub").string();
  auto r = import(args);
  EXPECT_EQ(r.code, "parse-error");
  EXPECT_TRUE(r.error->starts_with("parentDir is not inside a library")) << *r.error;
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(DoiImport, RecordsTheDoiAndRefusesASecondCopy) {
  TempLibrary lib;
  net::ScopedBase resolver(net::endpoints::kDoiResolver, "https://resolver.example");
  ManualImportArgs args;
  args.url_or_id = "https://doi.org/10.1145/ABC.123";
  args.parent_dir = lib.root().string();
  args.title = "   ";
  args.authors = {"Ada", " Ada "};
  auto r = import(args);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.mode, "doi");
  EXPECT_EQ(r.pdf_path, std::nullopt);
  auto meta = metadata_writer::try_parse(read_file(*r.metadata_path));
  EXPECT_EQ(meta->title, "Untitled (doi:10.1145/ABC.123)");
  EXPECT_EQ(meta->doi, "10.1145/ABC.123");
  EXPECT_EQ(meta->url, "https://resolver.example/10.1145/ABC.123");
  EXPECT_EQ(meta->authors, std::vector<std::string>{"Ada"});
  EXPECT_FALSE(fs::exists(fs::path(*r.folder_path) / "attachments.json"));
  EXPECT_EQ(canonical_doi_url(" doi:doi:10.1/x "), "https://resolver.example/10.1/x");

  auto conn = db::open(lib.root());
  db::papers::PaperUpsert p;
  p.id = "p1";
  p.folder_path = *r.folder_path;
  p.doi = "10.1145/ABC.123";
  ASSERT_TRUE(db::papers::upsert(*conn, p).has_value());
  auto again = import(args);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.mode, "doi");
  EXPECT_EQ(again.code, "already-imported");
  EXPECT_EQ(again.error, "already imported: doi:10.1145/ABC.123");
  EXPECT_EQ(again.folder_path, *r.folder_path);
  args.url_or_id = "10.1145/abc.123";  // stored in upper case: a different text
  EXPECT_TRUE(import(args).ok);
}

// A DOI-only catalogue row keeps what it showed, whether or not a catalogue is
// reachable afterwards to complete it.
TEST(DoiImport, KeepsTheRowsTitleAuthorsDateAndVenue) {
  TempLibrary lib;
  struct Case {
    const char* published;
    std::optional<std::string> kept;
  } cases[] = {{"2021", "2021"}, {" 2021-03 ", "2021-03"}, {"2021-03-04", "2021-03-04"}, {"21", std::nullopt},
               {"2021/03", std::nullopt}, {"2021-03-04T00:00", std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    ManualImportArgs args;
    args.url_or_id = fmt::format("10.5555/row.{}", n++);
    args.parent_dir = lib.root().string();
    args.title = "A row's title";
    args.authors = {"Ada Lovelace", "Bo Li"};
    args.published = c.published;
    args.venue = " Journal of Rows ";
    auto r = import(args);
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    auto meta = metadata_writer::try_parse(read_file(*r.metadata_path));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->title, "A row's title");
    EXPECT_EQ(meta->authors, (std::vector<std::string>{"Ada Lovelace", "Bo Li"}));
    EXPECT_EQ(meta->published, c.kept) << c.published;
    EXPECT_EQ(meta->venue, "Journal of Rows");
  }
  auto parsed = json::read_text<ManualImportArgs>(
      R"({"urlOrId":"10.1/x","parentDir":"/l","title":"T","published":"2020","venue":"V"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->published, "2020");
  EXPECT_EQ(parsed->venue, "V");
}

TEST(PdfLinkImport, DownloadsAndTitlesFromTheLink) {
  TempDir src;
  TempLibrary lib;
  paperloom_testing::FakeHttpServer server;
  std::string pdf = read_file(paperloom_testing::pdf::write_pdf(src / "p.pdf", {{paperloom_testing::pdf::text_page({"x"})}}));
  server.respond("GET", "/files/my_great-paper.pdf", {200, pdf, "application/pdf"});
  server.respond("GET", "/gone.pdf", {404, "no", "text/plain"});
  server.respond("GET", "/busy.pdf", {500, "no", "text/plain"});
  server.respond("GET", "/login.pdf", {200, "<html>sign in</html>", "text/html"});
  server.respond("GET", "/short.pdf", {200, "%PDF", "application/octet-stream"});
  ManualImportArgs args;
  args.parent_dir = lib.root().string();
  args.url_or_id = server.base_url() + "/files/my_great-paper.pdf";
  auto r = import(args);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.mode, "pdf");
  EXPECT_EQ(read_file(*r.pdf_path), pdf);
  auto meta = metadata_writer::try_parse(read_file(*r.metadata_path));
  EXPECT_EQ(meta->pdf_url, args.url_or_id);
  EXPECT_FALSE(meta->title.empty());
  auto list = attachments::read_or_synthesize(*r.folder_path);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, args.url_or_id);
  std::size_t before = entries(lib.root());
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> failures = {
      {"/gone.pdf", "not-found", "PDF download failed with HTTP 404 for "},
      {"/busy.pdf", "network", "PDF download failed with HTTP 500 for "},
  };
  for (const auto& [path, code, message] : failures) {
    args.url_or_id = server.base_url() + path;
    auto f = import(args);
    EXPECT_FALSE(f.ok) << path;
    EXPECT_EQ(f.code, code) << path;
    EXPECT_TRUE(f.error.value_or("").starts_with(message)) << path << ": " << f.error.value_or("");
  }
  EXPECT_EQ(entries(lib.root()), before) << "failed downloads leave no folder";
  // A "PDF" link that serves a page, or a body too short for a PDF, is imported as a web page.
  for (std::string path : {"/login.pdf", "/short.pdf"}) {
    args.url_or_id = server.base_url() + path;
    auto w = import(args);
    ASSERT_TRUE(w.ok) << path;
    EXPECT_EQ(w.mode, "web") << path;
    EXPECT_EQ(w.pdf_path, std::nullopt);
    auto items = attachments::read_or_synthesize(*w.folder_path);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, attachments::AttachmentKind::WebUrl);
    EXPECT_FALSE(fs::exists(fs::path(*w.folder_path) / (fs::path(*w.folder_path).filename().string() + ".pdf")));
  }
}

// A paper's page names it in its scholarly tags: alphaXiv's pages carry no
// <title>, and a site's <title> may be only the site's name.
TEST(WebImport, ThePagesCitationTagsNameThePaper) {
  TempLibrary lib;
  paperloom_testing::FakeHttpServer server;
  const std::string tags =
      R"(<meta name="citation_title" content="Neural  Scaling Laws"><meta name="citation_author" content="Ada Lovelace">)"
      R"(<meta name="citation_author" content="Alan Turing"><meta name="description" content="About scaling.">)"
      R"(<meta name="citation_publication_date" content="2023/07/09">)";
  server.respond("GET", "/abs/neural-scaling", {200, "<!doctype html><html><head>" + tags + "</head><body></body></html>", "text/html"});
  server.respond("GET", "/site/neural-scaling",
                 {200, "<html><head><title>A Site</title>" + tags + "</head><body></body></html>", "text/html"});
  server.respond("GET", "/plain/some-page", {200, "<html><head><title>Only a title</title></head></html>", "text/html"});
  server.respond("GET", "/gone/a-slug", {404, "no", "text/plain"});
  struct Case {
    std::string path;
    std::string title;
    std::vector<std::string> authors;
    std::optional<std::string> abstract;
    std::optional<std::string> published;
  };
  const std::vector<std::string> both = {"Ada Lovelace", "Alan Turing"};
  const std::vector<Case> cases = {
      {"/abs/neural-scaling", "Neural Scaling Laws", both, "About scaling.", "2023-07-09"},
      {"/site/neural-scaling", "Neural Scaling Laws", both, "About scaling.", "2023-07-09"},
      {"/plain/some-page", "Only a title", {}, std::nullopt, std::nullopt},
      {"/gone/a-slug", "a slug", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ManualImportArgs args;
    args.parent_dir = lib.root().string();
    args.url_or_id = server.base_url() + c.path;
    auto r = import(args);
    ASSERT_TRUE(r.ok) << c.path << ": " << r.error.value_or("");
    EXPECT_EQ(r.mode, "web") << c.path;
    auto meta = metadata_writer::try_parse(read_file(*r.metadata_path));
    ASSERT_TRUE(meta) << c.path;
    EXPECT_EQ(meta->title, c.title) << c.path;
    EXPECT_EQ(meta->authors, c.authors) << c.path;
    EXPECT_EQ(meta->abstract, c.abstract) << c.path;
    EXPECT_EQ(meta->published, c.published) << c.path;
  }
  // What the user typed wins over the page.
  ManualImportArgs args;
  args.parent_dir = lib.root().string();
  args.url_or_id = server.base_url() + "/abs/neural-scaling";
  args.title = "My own title";
  args.authors = {"Grace Hopper"};
  auto r = import(args);
  ASSERT_TRUE(r.ok);
  auto meta = metadata_writer::try_parse(read_file(*r.metadata_path));
  EXPECT_EQ(meta->title, "My own title");
  EXPECT_EQ(meta->authors, std::vector<std::string>{"Grace Hopper"});
  EXPECT_EQ(meta->abstract, "About scaling.");
}

// A page is read in the charset it declares, by its answer's header or its own head.
TEST(WebImport, ThePageIsDecodedByTheCharsetItDeclares) {
  TempLibrary lib;
  paperloom_testing::FakeHttpServer server;
  const std::string latin1_title = "Caf\xe9 na\xefve r\xe9sum\xe9";
  const std::string want = "Caf\u00e9 na\u00efve r\u00e9sum\u00e9";
  struct Case {
    std::string path;
    std::string content_type;
    std::string body;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"/header/latin1", "text/html; charset=ISO-8859-1", "<html><head><title>" + latin1_title + "</title></head></html>",
       want},
      {"/meta/charset", "text/html", "<html><head><meta charset=\"iso-8859-1\"><title>" + latin1_title + "</title></head></html>",
       want},
      {"/meta/http-equiv", "text/html",
       "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\"><title>" + latin1_title +
           " \x80</title></head></html>",
       want + " \u20ac"},
      // The header wins over the head.
      {"/both/utf8", "text/html; charset=utf-8",
       "<html><head><meta charset=\"iso-8859-1\"><title>" + want + "</title></head></html>", want},
      {"/none/utf8", "text/html", "<html><head><title>" + want + "</title></head></html>", want},
  };
  for (const auto& c : cases) {
    server.respond("GET", c.path, {200, c.body, c.content_type});
    ManualImportArgs args;
    args.parent_dir = lib.root().string();
    args.url_or_id = server.base_url() + c.path;
    auto r = import(args);
    ASSERT_TRUE(r.ok) << c.path << ": " << r.error.value_or("");
    auto meta = metadata_writer::try_parse(read_file(*r.metadata_path));
    ASSERT_TRUE(meta) << c.path;
    EXPECT_EQ(meta->title, c.title) << c.path;
  }
}

LocalPdfImportArgs local(const fs::path& file, const fs::path& parent) {
  LocalPdfImportArgs a;
  a.local_path = "  " + file.string() + " ";
  a.parent_dir = parent.string();
  return a;
}

TEST(LocalImport, PdfIsCopiedWithItsMetadataAndList) {
  TempDir src;
  paperloom_core::files::note_picked(src.path());  // the files the researcher picked
  TempLibrary lib;
  auto pdf = paperloom_testing::pdf::write_pdf(src / "Deep_Learning-notes.PDF", {{paperloom_testing::pdf::text_page({"body"})}});
  auto args = local(pdf, lib.root());
  args.authors = {" Ada ", "Ada"};
  args.abstract = "  An abstract  ";
  auto r = import_local_pdf(args);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.mode, "local");
  fs::path folder = *r.folder_path;
  std::string uuid = folder.filename().string();
  EXPECT_EQ(*r.pdf_path, (folder / (uuid + ".pdf")).string());
  EXPECT_TRUE(fs::exists(*r.pdf_path));
  auto meta = metadata_writer::try_parse(read_file(*r.metadata_path));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->id, uuid);
  EXPECT_EQ(meta->authors, std::vector<std::string>{"Ada"});
  EXPECT_EQ(meta->abstract, "An abstract");
  EXPECT_EQ(meta->url, "file://" + pdf.string());
  EXPECT_FALSE(meta->title.empty());
  auto list = attachments::read_or_synthesize(folder);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, attachments::AttachmentKind::Pdf);
  EXPECT_EQ(list[0].path, uuid + ".pdf");
  EXPECT_FALSE(fs::exists(folder / "fulltext.txt"));
}

TEST(LocalImport, TheSameFileTakenInTwiceIsOnePaperIndexedOrNot) {
  TempDir src;
  TempLibrary lib;
  paperloom_core::files::note_picked(src.path());  // the files the researcher picked
  auto pdf = paperloom_testing::pdf::write_pdf(src / "Quokka Drop.pdf", {{paperloom_testing::pdf::text_page({"body"})}});
  auto other = paperloom_testing::pdf::write_pdf(src / "Quokka Drop 2.pdf", {{paperloom_testing::pdf::text_page({"body"})}});
  auto first = import_local_pdf(local(pdf, lib.root()));
  ASSERT_TRUE(first.ok) << first.error.value_or("");
  // Not indexed yet: found among the library's folders.
  auto again = import_local_pdf(local(pdf, lib.root()));
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.code, "already-imported");
  EXPECT_EQ(again.mode, "local");
  EXPECT_EQ(again.folder_path, first.folder_path);
  EXPECT_EQ(again.error, "already imported: " + pdf.string());
  // Indexed, in a folder below the import's parent: found through the index.
  fs::path moved = lib.root() / "collection" / fs::path(*first.folder_path).filename();
  fs::create_directories(moved.parent_path());
  fs::rename(*first.folder_path, moved);
  auto conn = db::open(lib.root());
  db::papers::PaperUpsert p;
  p.id = "p1";
  p.folder_path = moved.string();
  ASSERT_TRUE(db::papers::upsert(*conn, p).has_value());
  again = import_local_pdf(local(pdf, lib.root()));
  EXPECT_EQ(again.code, "already-imported");
  EXPECT_EQ(again.folder_path, moved.string());
  // Another file, even of the same bytes, is a paper of its own.
  EXPECT_TRUE(import_local_pdf(local(other, lib.root())).ok);
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(lib.root())) folders += e.is_directory() && e.path().filename() != ".paperloom";
  EXPECT_EQ(folders, 2u);  // the collection and the other file's paper
}

// A paper's metadata reached through a link counts only where the link leads
// inside the library, however the link is written.
TEST(LocalImport, AnEarlierImportsMetadataBehindALinkCountsOnlyInsideTheLibrary) {
  struct Case {
    const char* name;
    bool inside;    // the real file lies inside the library
    bool absolute;  // the link names it by an absolute path
  };
  const Case cases[] = {
      {"absolute link inside", true, true},
      {"relative link inside", true, false},
      {"absolute link outside", false, true},
      {"relative link outside", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src;
    TempLibrary lib;
    paperloom_core::files::note_picked(src.path());
    auto pdf = paperloom_testing::pdf::write_pdf(src / "Wombat.pdf", {{paperloom_testing::pdf::text_page({"body"})}});
    auto first = import_local_pdf(local(pdf, lib.root()));
    ASSERT_TRUE(first.ok) << first.error.value_or("");
    const fs::path folder = *first.folder_path;
    const fs::path real = c.inside ? lib.root() / ".kept" / "metadata.yaml" : src / "kept" / "metadata.yaml";
    fs::create_directories(real.parent_path());
    fs::rename(folder / "metadata.yaml", real);
    fs::create_symlink(c.absolute ? real : real.lexically_relative(folder), folder / "metadata.yaml");
    auto again = import_local_pdf(local(pdf, lib.root()));
    if (c.inside) {
      EXPECT_EQ(again.code, "already-imported");
      EXPECT_EQ(again.folder_path, folder.string());
    } else {
      EXPECT_TRUE(again.ok) << again.error.value_or("");
      EXPECT_NE(again.folder_path, folder.string());
    }
  }
}

// A crafted PDF whose page tree is 50,000 levels deep is imported as it is:
// nothing on the way walks the tree by recursion.
TEST(LocalImport, APdfWithAPageTreeFiftyThousandDeepIsImportedUnchanged) {
  TempDir src;
  TempLibrary lib;
  paperloom_core::files::note_picked(src.path());  // the file the researcher picked
  const std::string deep = paperloom_testing::pdf::deep_page_tree_pdf(50'000);
  write_file(src / "deep.pdf", deep);
  auto r = import_local_pdf(local(src / "deep.pdf", lib.root()));
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(read_file(*r.pdf_path), deep);
  EXPECT_TRUE(fs::exists(*r.metadata_path));
}

TEST(LocalImport, TextDocumentsGetTheirFullText) {
  TempDir src;
  paperloom_core::files::note_picked(src.path());  // the files the researcher picked
  TempLibrary lib;
  write_file(src / "deep_learning-notes.md", "# Notes\n\nSome words.\n");
  auto r = import_local_pdf(local(src / "deep_learning-notes.md", lib.root()));
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.pdf_path, std::nullopt);
  fs::path folder = *r.folder_path;
  EXPECT_EQ(read_file(folder / "fulltext.txt"), "# Notes\n\nSome words.\n");
  EXPECT_EQ(metadata_writer::try_parse(read_file(*r.metadata_path))->title, "deep learning notes");
  EXPECT_TRUE(fs::exists(folder / (folder.filename().string() + ".md")));

  write_file(src / "blank.txt", "\n\n  \n");
  auto blank = import_local_pdf(local(src / "blank.txt", lib.root()));
  ASSERT_TRUE(blank.ok);
  EXPECT_FALSE(fs::exists(fs::path(*blank.folder_path) / "fulltext.txt"));

  // A name that is only ".pdf" has no extension by the name rules: the copy is ".bin".
  paperloom_testing::pdf::write_pdf(src / ".pdf", {{paperloom_testing::pdf::text_page({"x"})}});
  auto dot = import_local_pdf(local(src / ".pdf", lib.root()));
  ASSERT_TRUE(dot.ok) << dot.error.value_or("");
  EXPECT_TRUE(dot.pdf_path->ends_with(".bin"));
}

TEST(LocalImport, RefusalsCreateNothing) {
  TempDir src;
  paperloom_core::files::note_picked(src.path());  // the files the researcher picked
  TempLibrary lib;
  write_file(src / "fake.pdf", "<html>not a pdf</html>");
  write_file(src / "four.pdf", "%PDF");
  write_file(src / "movie.mp4", "....");
  struct Case {
    std::string path;
    std::string error;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"  ", "local_path is empty", "parse-error"},
      {"paper.pdf", "local_path must be an absolute path", "parse-error"},
      {(src / "missing.pdf").string(), "file not found: " + (src / "missing.pdf").string(), "not-found"},
      {(src / "movie.mp4").string(), "unsupported file type (supported: pdf, docx, xlsx/xls, pptx, epub, txt/md)", "parse-error"},
      {(src / "fake.pdf").string(), "selected file is not a PDF (missing %PDF- header)", "parse-error"},
      {(src / "four.pdf").string(), "selected file is not a PDF (missing %PDF- header)", "parse-error"},
  };
  for (const auto& c : cases) {
    LocalPdfImportArgs a;
    a.local_path = c.path;
    a.parent_dir = lib.root().string();
    auto r = import_local_pdf(a);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error) << c.path;
    EXPECT_EQ(r.code, c.code) << c.path;
  }
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(lib.root())) ++n;
  EXPECT_EQ(n, 1u);  // only .paperloom
}

// What may never be copied in, and where no paper may be made.
TEST(LocalImport, CredentialsHugeFilesAndTheHiddenFolderAreRefused) {
  TempDir src;
  paperloom_core::files::note_picked(src.path());  // the files the researcher picked
  TempLibrary lib;
  const fs::path home = src / "home";
  write_file(home / ".ssh" / "id_ed25519.pdf", "%PDF-1.4 not really");
  write_file(home / ".ssh" / "notes.md", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  std::optional<std::string> old_home;
  if (const char* h = std::getenv("HOME")) old_home = h;
  ::setenv("HOME", home.c_str(), 1);
  struct Restore {
    std::optional<std::string> v;
    ~Restore() { v ? (void)::setenv("HOME", v->c_str(), 1) : (void)::unsetenv("HOME"); }
  } restore{old_home};
  // A sparse file past the download limit: refused before anything is copied.
  const fs::path huge = src / "huge.pdf";
  write_file(huge, "%PDF-1.4\n");
  fs::resize_file(huge, 513ull * 1024 * 1024);
  write_file(src / "ok.md", "words\n");
  struct Case {
    fs::path file;
    fs::path parent;
    std::string error;
  };
  const Case cases[] = {
      {home / ".ssh" / "id_ed25519.pdf", lib.root(), "access denied: path is a protected credential location"},
      {home / ".ssh" / "notes.md", lib.root(), "access denied: path is a protected credential location"},
      {huge, lib.root(), "file is larger than 536870912 bytes: " + huge.string()},
      {src / "ok.md", lib.hidden(), "parentDir is inside the library's hidden folder: " + lib.hidden().string()},
      {src / "ok.md", lib.hidden() / "partial", "parentDir is inside the library's hidden folder: " + (lib.hidden() / "partial").string()},
  };
  for (const auto& c : cases) {
    auto r = import_local_pdf(local(c.file, c.parent));
    EXPECT_FALSE(r.ok) << c.file;
    EXPECT_EQ(r.error, c.error) << c.file;
    EXPECT_EQ(r.code, "parse-error") << c.file;
  }
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(lib.root())) found.push_back(e.path().string());
  EXPECT_EQ(found, std::vector<std::string>{lib.hidden().string()}) << "the library stays empty";
}

}  // namespace
}  // namespace paperloom_core::fetch::manual
