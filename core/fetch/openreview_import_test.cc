/*
 * Runs OpenReview imports end to end against local fake HTTP servers, from a link through note
 * lookup and PDF download to the files written in a temporary library. Endpoint addresses are
 * redirected to the fakes, so each test scripts the replies for /notes and /pdf and then checks
 * the result code, the requests received and what is on disk. A later respond for the same method
 * and path takes over from the earlier one, so the order of steps within a test matters. The
 * second fixture covers the layer below: the fallback between API generations, sessions and checks
 * on PDF bytes.
 */
#include <gtest/gtest.h>

#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/fetch/attachments.h"
#include "core/fetch/manual.h"
#include "core/fetch/openreview.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fake_openreview.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"

namespace paperloom_core::fetch::openreview {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
namespace fs = std::filesystem;

// Generation 2 form, where each content field is wrapped in an object with a "value" key. The id
// has nine characters, which the duplicates test relies on when it swaps in another id of the same
// length.
const std::string kNote = R"({"notes":[{"id":"AbCdEf123","content":{
  "title":{"value":"Sparse Graph Transformers at Scale"},
  "authors":{"value":["Grace Hopper","Ada Lovelace"]},
  "abstract":{"value":"An abstract."},
  "venue":{"value":"ICLR 2025"},
  "venueid":{"value":"ICLR.cc/2025/Conference"},
  "keywords":{"value":["graphs","attention"]},
  "pdf":{"value":"/pdf/abc.pdf"},
  "supplementary_material":{"value":"/attachment/supp.zip"}}}]})";

// Declaration order matters: the servers come first because the address overrides read base_url()
// while being constructed, and members are destroyed in reverse, so the overrides end before the
// servers do.
class OpenReviewImport : public ::testing::Test {
 protected:
  FakeHttpServer api2, api1, site;
  net::ScopedBase b2{net::endpoints::kOpenReviewApi2, api2.base_url()};
  net::ScopedBase b1{net::endpoints::kOpenReviewApi1, api1.base_url()};
  net::ScopedBase bs{net::endpoints::kOpenReviewSite, site.base_url()};
  // Retry pauses return at once.
  paperloom_testing::OpenReviewTestClock clock;
  TempDir scratch;
  TempLibrary lib;
  std::string pdf;
  void SetUp() override {
    openreview_api::reset_for_tests();
    // A generated one-page PDF rather than a literal string, because import runs a structural
    // check that a mere %PDF- header does not pass.
    pdf = read_file(paperloom_testing::pdf::write_pdf(scratch / "p.pdf", {{paperloom_testing::pdf::text_page({"x"})}}));
    api2.respond("GET", "/notes", FakeHttpServer::json(kNote));
    api2.respond("GET", "/pdf", {200, pdf, "application/pdf"});
  }
  // Counts the direct children of the library root, files and folders alike. Tests compare it with
  // 1 after failed imports, since a paper folder left behind would raise the number.
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(lib.root())) ++n;
    return n;
  }
};

TEST_F(OpenReviewImport, ForumPdfAndAttachmentLinksImportTheNote) {
  // The three links name one note and go into the same library with no reset in between, yet each
  // must succeed. Unlike the duplicates test, nothing here adds a row to the index by hand.
  for (std::string link : {"https://openreview.net/forum?id=AbCdEf123", "https://openreview.net/pdf?id=AbCdEf123",
                           "https://openreview.net/attachment?id=AbCdEf123&name=supplementary_material"}) {
    manual::ManualImportArgs args;
    args.url_or_id = link;
    args.parent_dir = lib.root().string();
    auto r = manual::import(args);
    ASSERT_TRUE(r.ok) << link << ": " << r.error.value_or("");
    EXPECT_EQ(r.mode, "openreview");
    EXPECT_EQ(read_file(*r.pdf_path), pdf);
    auto meta = metadata_writer::try_parse(read_file(*r.metadata_path));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->openreview_id, "AbCdEf123");
    // The folder name and the id in the metadata must agree.
    EXPECT_EQ(meta->id, fs::path(*r.folder_path).filename().string());
    EXPECT_EQ(meta->title, "Sparse Graph Transformers at Scale");
    EXPECT_EQ(meta->venue, "ICLR 2025");
    EXPECT_EQ(meta->keywords, (std::vector<std::string>{"graphs", "attention"}));
    auto items = attachments::read_or_synthesize(*r.folder_path);
    // Only the PDF is listed: the note's supplementary file is not among the items after an
    // import. The address is built from the site's base and the note id, not from the note's own
    // "/pdf/abc.pdf".
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].url, site.base_url() + "/pdf?id=AbCdEf123");
  }
  EXPECT_EQ(api2.requests().back().param("id"), "AbCdEf123");
}

TEST_F(OpenReviewImport, DuplicatesAreRefusedBeforeAnyRequest) {
  auto conn = db::open(lib.root());
  db::papers::PaperUpsert byid;
  byid.id = "p1";
  byid.folder_path = "/lib/p1";
  byid.openreview_id = "AbCdEf123";
  // The row alone is enough for a refusal: /lib/p1 is never created on disk, and its path is
  // handed back as stored.
  ASSERT_TRUE(db::papers::upsert(*conn, byid).has_value());
  auto dup = import("https://openreview.net/forum?id=AbCdEf123", lib.root());
  EXPECT_EQ(dup.code, "already-imported");
  EXPECT_EQ(dup.folder_path, "/lib/p1");
  // The id can be read from the link, so this refusal costs no lookup. The title case below cannot
  // work that way, because the title is known only once the note has been fetched.
  EXPECT_EQ(api2.count("GET", "/notes"), 0u);

  db::papers::PaperUpsert bytitle;
  bytitle.id = "p2";
  bytitle.folder_path = "/lib/p2";
  // Differs from the note's title in case, hyphen and final full stop, and the author is written
  // surname first, so a match shows that both are compared in a normalized form.
  bytitle.title = "sparse graph-transformers at scale.";
  bytitle.authors = {"Hopper, Grace"};
  ASSERT_TRUE(db::papers::upsert(*conn, bytitle).has_value());
  // Replaces the first occurrence of the id in a copy of the note. The new id gets past the id
  // check, leaving only title and authors to match p2.
  api2.respond("GET", "/notes", FakeHttpServer::json(std::string(kNote).replace(kNote.find("AbCdEf123"), 9, "Other9999")));
  auto title = import("https://openreview.net/forum?id=Other9999", lib.root());
  EXPECT_EQ(title.code, "duplicate-title");
  EXPECT_EQ(title.folder_path, "/lib/p2");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(OpenReviewImport, ClientFailuresAndBadPdfsLeaveNoFolder) {
  // Status 200 with an HTML body: success at the HTTP level is not enough, and the refusal is
  // reported as not-found.
  api2.respond("GET", "/pdf", {200, "<html>sign in</html>", "text/html"});
  auto html = import("https://openreview.net/forum?id=AbCdEf123", lib.root());
  EXPECT_FALSE(html.ok);
  EXPECT_EQ(html.code, "not-found");
  EXPECT_TRUE(html.error->starts_with("OpenReview sent ")) << *html.error;

  // This body has the right type and starts with %PDF-, so it passes the download checks and fails
  // only when pdfium tries to parse it.
  api2.respond("GET", "/pdf", {200, "%PDF-1.5 broken", "application/pdf"});
  auto broken = import("https://openreview.net/forum?id=AbCdEf123", lib.root());
  EXPECT_EQ(broken.code, "not-found");
  EXPECT_TRUE(broken.error->starts_with("downloaded PDF failed structural validation (pdfium could not parse) from "));

  // Both generations answer 401, so the expected code does not depend on which of them is asked.
  api2.respond("GET", "/notes", {401, "{}", "application/json"});
  api1.respond("GET", "/notes", {401, "{}", "application/json"});
  auto signin = import("https://openreview.net/forum?id=AbCdEf123", lib.root());
  EXPECT_EQ(signin.code, "signin-required");
  EXPECT_EQ(entries(), 1u);

  // The servers still answer 401 here, so parse-error shows that the link is turned down for its
  // form before a lookup could decide the result.
  auto none = import("https://example.org/nothing", lib.root());
  EXPECT_EQ(none.code, "parse-error");
  EXPECT_EQ(none.error, "could not parse OpenReview id from: https://example.org/nothing");
}

// The note as the paper's metadata: trimmed texts, cleaned lists, identifiers
// from the content or its BibTeX, addresses built from the id asked for.
TEST_F(OpenReviewImport, TheNoteParserCleansFieldsAndFindsIdentifiers) {
  // The raw string is split to splice in a long value: a slash plus 1023 letters makes 1024
  // characters. That field starts like an attachment path but must not be listed as one.
  const std::string v2 = R"({"notes":[{"id":"a b&c","content":{
    "title":{"value":"  Padded Title \n"},
    "abstract":{"value":"  "},
    "authors":{"value":["Grace Hopper","  ",7,"Ada Lovelace "]},
    "keywords":{"value":[" graphs ",""]},
    "doi":{"value":"  10.1234/x.y  "},
    "_bibtex":{"value":"@inproceedings{k,\n  title={T},\n  EPRINT={2101.00001},\n}"},
    "zeta":{"value":"/attachment/z.zip"},
    "alpha":{"value":"/attachment/a.pdf"},
    "pdf":{"value":"/pdf/x.pdf"},
    "web":{"value":"https://example.org/f"},
    "empty":{"value":""},
    "huge":{"value":"/)" + std::string(1023, 'x') + R"("}}}]})";
  auto meta = parse_v2(v2, "a b&c");
  ASSERT_TRUE(meta) << meta.error().display();
  // The result has two layers: the outer one fails when the text is not readable JSON, the inner
  // one is empty when the answer holds no note. Both must be checked before the double
  // dereference.
  ASSERT_TRUE(*meta);
  const auto& m = **meta;
  EXPECT_EQ(m.title, "Padded Title");
  // The blank entry and the number 7 are dropped, and the last name loses its trailing space.
  EXPECT_EQ(m.authors, (std::vector<std::string>{"Grace Hopper", "Ada Lovelace"}));
  EXPECT_EQ(m.keywords, (std::vector<std::string>{"graphs"}));
  EXPECT_EQ(m.doi, std::optional<std::string>("10.1234/x.y"));
  // Comes from the BibTeX entry, whose key is written EPRINT, so keys match regardless of case.
  EXPECT_EQ(m.arxiv_id, std::optional<std::string>("2101.00001"));
  // The web addresses keep the id raw, while the attachment paths below escape it: "a b&c" becomes
  // "a+b%26c", or the ampersand would start a new query parameter.
  EXPECT_EQ(m.pdf_url, site.base_url() + "/pdf?id=a b&c");
  EXPECT_EQ(m.forum_url, site.base_url() + "/forum?id=a b&c");
  // Of the fields besides "pdf", only those with a short path starting with a slash count, so
  // "web", "empty" and "huge" are left out. The list is in name order, although zeta comes first
  // in the note.
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].name, "alpha");
  EXPECT_EQ(m.attachments[0].api_path, "/attachment?id=a+b%26c&name=alpha");
  EXPECT_EQ(m.attachments[0].url, site.base_url() + "/attachment?id=a+b%26c&name=alpha");
  EXPECT_EQ(m.attachments[1].name, "zeta");
  auto y = to_metadata_yaml(m, std::nullopt);
  // An abstract of blanks only is written as absent, not as an empty string.
  EXPECT_EQ(y.abstract, std::nullopt);
  EXPECT_EQ(y.arxiv_id, m.arxiv_id);
  EXPECT_EQ(y.doi, m.doi);
  EXPECT_EQ(y.url, m.forum_url);

  // A bare string is generation 1's form: generation 2 reads no title from it.
  const std::string bare = R"({"notes":[{"id":"N","content":{"title":"Bare","arxiv":"see arXiv:1706.03762v2",
    "_bibtex":"@article{k, DOI = {10.5555/abc}}"}}]})";
  EXPECT_EQ((*parse_v2(bare, "N"))->title, "");
  auto old = parse_v1(bare, "N");
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->title, "Bare");
  // Taken out of running text, without the "arXiv:" prefix and the version suffix: "see
  // arXiv:1706.03762v2" gives "1706.03762".
  EXPECT_EQ((*old)->arxiv_id, std::optional<std::string>("1706.03762"));
  EXPECT_EQ((*old)->doi, std::optional<std::string>("10.5555/abc"));
  EXPECT_EQ((*old)->version(), openreview_api::ApiVersion::V1);

  // Valid JSON without a note, even with an array at the top level, is an empty result and not an
  // error. Only text that cannot be parsed, as below, fails the outer layer.
  EXPECT_FALSE(*parse_v2(R"({"notes":[]})", "N"));
  EXPECT_FALSE(*parse_v2(R"([1])", "N"));
  auto broken = parse_v1("{", "N");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("v1 json parse: ")) << broken.error().display();
}

// With the site's address set to a mirror, the links of the submissions page name it.
TEST_F(OpenReviewImport, LinksOfTheSiteAsSetImportAndAMissingPdfIsNamed) {
  auto r = import(site.base_url() + "/forum?id=AbCdEf123", lib.root());
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  // Neither the order of the parameters nor a trailing fragment affects the id that is found.
  EXPECT_EQ(note_id_of(site.base_url() + "/attachment?name=x&id=AbCdEf123#top"), std::optional<std::string>("AbCdEf123"));
  EXPECT_EQ(note_id_of(site.base_url() + "/forum?id=bad"), std::nullopt);
  // The path and id are well formed, but the host is not the site as set, so no id is taken from
  // it.
  EXPECT_EQ(note_id_of("https://mirror.example/forum?id=AbCdEf123"), std::nullopt);

  // A new id and an unrelated title keep the paper imported above from being reported as a
  // duplicate before the PDF is requested.
  api2.respond("GET", "/notes", FakeHttpServer::json(R"({"notes":[{"id":"Other9999","content":{"title":{"value":"Another One Entirely"}}}]})"));
  api2.respond("GET", "/pdf", {404, R"({"name":"NotFoundError","message":"Not found"})", "application/json"});
  auto missing = import(site.base_url() + "/forum?id=Other9999", lib.root());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.code, "not-found");
  EXPECT_EQ(missing.error, "OpenReview has no PDF for this submission (id=Other9999).");
}

TEST_F(OpenReviewImport, ImportAndAttachCarryTheArxivIdAndDoi) {
  api2.respond("GET", "/notes", FakeHttpServer::json(R"({"notes":[{"id":"AbCdEf123","content":{
    "title":{"value":"Sparse Graph Transformers at Scale"},"doi":{"value":"10.1234/sgt"},
    "_bibtex":{"value":"@inproceedings{k, eprint={2101.00001}}"}}}]})"));
  auto r = import("https://openreview.net/forum?id=AbCdEf123", lib.root());
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  auto meta = metadata_writer::try_parse(read_file(fs::path(*r.folder_path) / "metadata.yaml"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->arxiv_id, std::optional<std::string>("2101.00001"));
  EXPECT_EQ(meta->doi, std::optional<std::string>("10.1234/sgt"));

  // Attaching fills what the paper lacks and keeps what it has.
  for (auto [paper, yaml, arxiv, doi] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"p1", "title: \"Mine\"\n", "2101.00001", "10.1234/sgt"},
           {"p2", "title: \"Mine\"\narxiv_id: \"1999.00002\"\ndoi: \"10.9/own\"\n", "1999.00002", "10.9/own"}}) {
    paperloom_testing::write_file(lib.paper_dir(paper) / "metadata.yaml", yaml);
    paperloom_testing::write_file(lib.paper_dir(paper) / (paper + ".pdf"), pdf);
    auto a = attach(lib.root().string(), paper, "https://openreview.net/forum?id=AbCdEf123");
    ASSERT_TRUE(a.ok) << a.error.value_or("");
    auto m = metadata_writer::try_parse(read_file(lib.paper_dir(paper) / "metadata.yaml"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->arxiv_id, std::optional<std::string>(arxiv)) << paper;
    EXPECT_EQ(m->doi, std::optional<std::string>(doi)) << paper;
  }
}

TEST_F(OpenReviewImport, PdfShorterThanAnnouncedIsRefused) {
  FakeHttpServer::Response cut{200, pdf, "application/pdf"};
  // The server announces the full length but sends half of it. The half still begins with a valid
  // header, so the comparison with Content-Length is what reveals the loss: a 801-byte file would
  // read "got 400 bytes, expected 801".
  cut.truncate_at = pdf.size() / 2;
  api2.respond("GET", "/pdf", cut);
  auto meta = fetch_meta_from_api("AbCdEf123");
  ASSERT_TRUE(meta.has_value());
  auto bytes = fetch_pdf_bytes(*meta);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().code, openreview_api::ApiErrorCode::NotFound);
  EXPECT_EQ(bytes.error().message, "PDF download truncated: got " + std::to_string(pdf.size() / 2) + " bytes, expected " +
                                       std::to_string(pdf.size()) + " (per Content-Length) (id=AbCdEf123)");
  auto r = import("https://openreview.net/forum?id=AbCdEf123", lib.root());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "not-found");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace paperloom_core::fetch::openreview

namespace paperloom_core::fetch::openreview {
namespace {

using paperloom_testing::FakeOpenReview;
using paperloom_testing::OpenReviewTestClock;

// Works below the import step, so it needs no library. The session is set through a free function
// and outlives the fixture object, hence the reset both before and after each test.
class OpenReviewNoteMetadata : public ::testing::Test {
 protected:
  OpenReviewTestClock clock;
  FakeOpenReview fake;
  paperloom_testing::LogCapture logs;
  void SetUp() override { openreview_api::reset_for_tests(); }
  void TearDown() override { openreview_api::reset_for_tests(); }
};

TEST_F(OpenReviewNoteMetadata, TheSecondGenerationFirstThenTheFirstAsTheFailureAllows) {
  const std::string v1 = R"({"id":"N 1","content":{"title":"Old Style","authors":["A"]}})";
  // The note exists only in generation 1, so a successful lookup proves the fallback.
  fake.add_note(openreview_api::ApiVersion::V1, "N 1", v1);
  // Not found in generation 2: generation 1 answers, and the PDF comes from there too.
  auto meta = fetch_meta_from_api("N 1");
  ASSERT_TRUE(meta.has_value()) << meta.error().message;
  EXPECT_EQ(meta->title, "Old Style");
  EXPECT_EQ(meta->version(), openreview_api::ApiVersion::V1);
  // Generation 2 did receive the request, with the space in the id sent as a plus sign.
  EXPECT_EQ(fake.api2.requests().back().query, "id=N+1");
  EXPECT_EQ(meta->api_pdf_path(), "/pdf?id=N+1");
  // The web addresses name the id as it was asked for, unescaped.
  EXPECT_EQ(to_metadata_yaml(*meta, std::nullopt).url, fake.site.base_url() + "/forum?id=N 1");

  // A server fault of generation 2 is logged and generation 1 asked.
  fake.api2.respond("GET", "/notes", FakeOpenReview::error(500, "", ""));
  ASSERT_TRUE(fetch_meta_from_api("N 1").has_value());
  // The capture spans the whole test, so a count of one also shows that the plain not-found above
  // logged no such warning.
  EXPECT_EQ(logs.count(log::Level::Warn, "openreview v2 failed; trying v1"), 1u);

  // Rate limits and sign-in trouble end the lookup without generation 1.
  fake.api1.clear_requests();
  fake.api2.respond("GET", "/notes", FakeOpenReview::error(429, "", ""));
  auto limited = fetch_meta_from_api("N 1");
  EXPECT_EQ(limited.error().code, "rate-limited");
  EXPECT_EQ(fake.api1.count("GET", "/notes"), 0u);

  // An answer without the note goes on to generation 1; one that is no note list is a parse error.
  fake.api2.respond("GET", "/notes", paperloom_testing::FakeHttpServer::json(R"({"notes":[]})"));
  // The two messages tell the cases apart: here generation 1 itself reports the id as not found,
  // while below it answers with an empty list.
  EXPECT_EQ(fetch_meta_from_api("missing").error().message, "openreview id not found in v1 or v2: missing");
  fake.api1.respond("GET", "/notes", paperloom_testing::FakeHttpServer::json(R"({"notes":[]})"));
  EXPECT_EQ(fetch_meta_from_api("missing").error().message, "openreview id not found: missing");
  // A "notes" value that is not a list is treated like an empty one, and generation 1 still
  // decides the outcome.
  fake.api2.respond("GET", "/notes", paperloom_testing::FakeHttpServer::json(R"({"notes":5})"));
  EXPECT_EQ(fetch_meta_from_api("missing").error().message, "openreview id not found: missing");
  fake.api1.clear_requests();
  // A body that is not JSON at all ends the lookup with a parse error, and generation 1 is not
  // asked.
  fake.api2.respond("GET", "/notes", paperloom_testing::FakeHttpServer::json("<html>no</html>"));
  auto unreadable = fetch_meta_from_api("missing");
  EXPECT_EQ(unreadable.error().code, "parse-error");
  EXPECT_TRUE(unreadable.error().message.starts_with("v2 json parse: ")) << unreadable.error().message;
  EXPECT_EQ(fake.api1.count("GET", "/notes"), 0u);
}

TEST_F(OpenReviewNoteMetadata, SignedInDownloadsCarryTheTokenAndPdfsAreChecked) {
  fake.add_note(openreview_api::ApiVersion::V2, "N2", R"({"id":"N2","content":{"title":{"value":"T"}}})");
  // The expiry is given in milliseconds, 48 hours ahead, so the session is current during the
  // test. Its first field is what goes out as the bearer token.
  openreview_api::set_session(openreview_api::Session{"tok", "~A1", {"~A1"}, "A", "", openreview_api::now_ms() + 48 * 3'600'000});
  auto meta = fetch_meta_from_api("N2");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(fake.api2.requests().back().header("authorization"), "Bearer tok");
  // The body starts like a PDF, yet the declared type alone is enough to refuse it.
  fake.api2.respond("GET", "/pdf", {200, "%PDF-1.4 whatever", "application/octet-stream"});
  EXPECT_EQ(fetch_pdf_bytes(*meta).error().message, "OpenReview sent application/octet-stream instead of a PDF for N2");
  // With an empty content type the decision falls to the bytes. Four characters are one short of
  // the five in the %PDF- header.
  fake.api2.respond("GET", "/pdf", {200, "%PDF", ""});
  EXPECT_EQ(fetch_pdf_bytes(*meta).error().code, openreview_api::ApiErrorCode::NotFound);
  EXPECT_EQ(fetch_pdf_bytes(*meta).error().message, "downloaded body is not a PDF (missing %PDF- header) (id=N2)");
  // The header is enough at this level: the body is no complete PDF but is returned unchanged,
  // since parsing the structure is left to import.
  fake.api2.respond("GET", "/pdf", {200, "%PDF-1.4 body", ""});
  EXPECT_EQ(*fetch_pdf_bytes(*meta), "%PDF-1.4 body");
}

}  // namespace
}  // namespace paperloom_core::fetch::openreview
