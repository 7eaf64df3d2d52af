/*
 * Drives the arXiv reading, import and attach code against canned feeds, pages and PDFs. The
 * parsing tests hand text straight to the classifier or the page reader and need no server. Tests
 * that fetch build a FakeArxiv, which redirects both endpoints to one local server and replaces
 * the clock of the process-wide limiter, so its spacing costs no real time. The import and attach
 * tests then compare the returned answer with what is on disk afterwards, including folders that
 * must not appear.
 */
#include "core/fetch/arxiv.h"

#include <gtest/gtest.h>

#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/fetch/arxiv_limiter.h"
#include "core/fetch/attachments.h"
#include "core/fetch/manual.h"
#include "core/net/endpoints.h"
#include "core/text/xml_events.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/pdf_fixtures.h"

using paperloom_testing::IsOk;

namespace paperloom_core::fetch::arxiv {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
namespace fs = std::filesystem;

// Wraps an entry in a feed that has an id, a title and a doi of its own ahead of it, so a reader
// that took the first matching tag anywhere would pick up the feed's values instead of the
// paper's.
std::string feed(std::string_view entry) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <id>http://arxiv.org/api/feedid</id><title>ArXiv Query</title>
  <arxiv:doi>10.9/outside</arxiv:doi>
)") + std::string(entry) + "</feed>\n";
}

// The title has a run of spaces, a line break and an escaped ampersand, the summary has blanks at
// its ends, and one author has an affiliation beside the name. The tests expect inner spacing
// kept, ends trimmed, the ampersand decoded and only the name read.
const std::string kEntry = R"(<entry>
    <id>http://arxiv.org/abs/2101.00001v2</id>
    <updated>2021-02-01T00:00:00Z</updated>
    <published>2021-01-01T00:00:00Z</published>
    <title>Deep   Nets
  Rule &amp; Win</title>
    <summary>  An abstract
with lines.  </summary>
    <author><name>Ada Lovelace</name></author>
    <author><name>Alan Turing</name><arxiv:affiliation>Bletchley</arxiv:affiliation></author>
    <arxiv:doi>10.1/journal</arxiv:doi>
    <arxiv:journal_ref>J. Tests 3 (2021)</arxiv:journal_ref>
    <arxiv:primary_category term="cs.LG" scheme="http://arxiv.org/schemas/atom"/>
    <category term="cs.LG" scheme="http://arxiv.org/schemas/atom"/>
    <category term="stat.ML" scheme="http://arxiv.org/schemas/atom"/>
  </entry>
)";

// An error that arrives as an ordinary entry: it is sent with status 200 below, so only its
// content tells it from a paper.
const std::string kErrorEntry = R"(<entry><id>http://arxiv.org/api/errors#incorrect_id_format_for_9999</id>
  <title>Error</title><summary>incorrect id format for 9999</summary></entry>)";

// Points both arXiv endpoints at one fake server and lets the limiter run on a fake clock.
struct FakeArxiv {
  // Members are built in this order and destroyed in reverse, so the server exists before its
  // address is taken for the two endpoints and outlives both redirections.
  FakeHttpServer server;
  net::ScopedBase site{net::endpoints::kArxivSite, server.base_url()};
  net::ScopedBase api{net::endpoints::kArxivApi, server.base_url()};
  // Fake time in nanoseconds, moved only by the fake sleep, so the difference of two readings is
  // how long the limiter made its callers wait.
  std::atomic<std::int64_t> now{0};
  FakeArxiv() {
    // The limiter outlives every test. Setting its clock also restarts its schedule, so no wait
    // owed to an earlier test carries over and the first request passes at fake time 0.
    arxiv_limiter::LIMITER().set_clock([this] { return std::chrono::nanoseconds(now.load()); },
                                       [this](std::chrono::nanoseconds d) { now += d.count(); });
  }
  // Both functions capture this object, so they have to leave the limiter before it dies; empty
  // ones bring back the real clock and sleep.
  ~FakeArxiv() { arxiv_limiter::LIMITER().set_clock({}, {}); }
  std::string pdf_bytes;
  // Answers the API query with kEntry whatever id is asked for, but the PDF only under the given
  // id. The bytes are kept so a test can compare the stored file with what was sent.
  void serve_paper(std::string id, const TempDir& dir) {
    server.respond("GET", "/api/query", FakeHttpServer::Response{200, feed(kEntry), "application/atom+xml"});
    pdf_bytes = read_file(paperloom_testing::pdf::write_pdf(dir / "p.pdf", {{paperloom_testing::pdf::text_page({"x"})}}));
    server.respond("GET", "/pdf/" + id + ".pdf", FakeHttpServer::Response{200, pdf_bytes, "application/pdf"});
  }
};

TEST(ArxivApi, ReadsTheFirstEntry) {
  net::ScopedBase site(net::endpoints::kArxivSite, "https://arxiv.example");
  auto m = classify_api_response("2101.00001", 200, feed(kEntry));
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->title, "Deep   Nets\n  Rule & Win");
  EXPECT_EQ(m->abstract, "An abstract\nwith lines.");
  EXPECT_EQ(m->authors, (std::vector<std::string>{"Ada Lovelace", "Alan Turing"}));
  EXPECT_EQ(m->categories, (std::vector<std::string>{"cs.LG", "stat.ML"}));
  EXPECT_EQ(m->primary_category, "cs.LG");
  EXPECT_EQ(m->doi, "10.1/journal");  // the feed-level doi is ignored
  EXPECT_EQ(m->journal_ref, "J. Tests 3 (2021)");
  // The v2 stays in entry_id only: the PDF and source addresses are built from the id that was
  // asked for and the configured site.
  EXPECT_EQ(m->entry_id, "http://arxiv.org/abs/2101.00001v2");
  EXPECT_EQ(m->pdf_url, "https://arxiv.example/pdf/2101.00001.pdf");
  EXPECT_EQ(m->source_url, "https://arxiv.example/src/2101.00001");
}

TEST(ArxivApi, ClassifiesFailures) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  // The status is judged before the entry is read: the 503 case carries a complete entry and still
  // fails. The last case has an ordinary id and an upper-case title, so the title alone, in either
  // case, is enough to mark an error entry.
  const std::vector<Case> cases = {
      {429, "x", "rate-limited", "arxiv API rate-limited (status 429); please wait a minute and retry"},
      {200, " Rate Exceeded.", "rate-limited", "arxiv API rate-limited (status 200); please wait a minute and retry"},
      {200, "Rate exceeded.\n", "network",
       "arxiv API returned a non-XML response (status 200); the API may be down or rate-limiting - retry shortly"},
      {503, feed(kEntry), "network", "arxiv API returned HTTP 503 (try again in a minute - the API is sometimes flaky)"},
      {200, feed(""), "not-found", "arxiv id not found: 2101.00001"},
      {200, feed(kErrorEntry), "not-found", "arxiv id not found: 2101.00001"},
      {200, feed("<entry><id>x</id><title>ERROR</title></entry>"), "not-found", "arxiv id not found: 2101.00001"},
  };
  for (const auto& c : cases) {
    auto m = classify_api_response("2101.00001", c.status, c.body);
    ASSERT_FALSE(m.has_value()) << c.body;
    EXPECT_EQ(m.error().code, c.code) << c.body;
    EXPECT_EQ(m.error().message, c.message) << c.body;
  }
}

TEST(ArxivApi, UnreadableXmlIsAParseErrorWithTheReadersMessage) {
  // Cut before the entry's title, and a feed whose tags do not match: the reader's
  // fault is the answer, not a missing paper.
  for (const std::string& body : {feed(kEntry).substr(0, 300), feed("<entry><id>x</id><title>T</entry>")}) {
    // The reader runs on its own first to learn its fault text, so the expected message follows
    // the reader and not a copy of its wording. An empty text would mean that the body was
    // readable and the case proved nothing.
    auto reader = text::xml::scan(body, [](const text::xml::Event&) { return true; });
    ASSERT_TRUE(reader.has_value()) << body;
    ASSERT_FALSE(reader->empty()) << body;
    auto m = classify_api_response("2101.00001", 200, body);
    ASSERT_FALSE(m.has_value()) << body;
    EXPECT_EQ(m.error().code, "parse-error") << body;
    EXPECT_EQ(m.error().message, "xml parse error: " + *reader) << body;
  }
  // Whatever follows the entry is never read, so a fault there costs nothing.
  auto m = classify_api_response("2101.00001", 200, feed(kEntry) + "<broken");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->title, "Deep   Nets\n  Rule & Win");
}

// The page gives its facts in another form than the API: dates with slashes, names with the
// surname first, subjects as codes in brackets. cs.CL stands twice in the subject cell and again
// in the primary span, yet the expected categories hold it once.
const std::string kAbsPage = R"(<html><head>
<meta name="citation_title" content="Page Title"/>
<meta name="citation_author" content="Lovelace, Ada"/>
<meta name="citation_author" content="Turing, Alan"/>
<meta name="citation_date" content="2017/06/12"/>
<meta name="citation_online_date" content="2017/12/06"/>
<meta name="citation_doi" content="10.48550/arXiv.2101.00001"/>
<meta name="citation_abstract" content="Page abstract."/>
</head><body>
<span class="primary-subject">Computation and Language (cs.CL)</span>
<table><tr><td class="tablecell subjects">Computation and Language (cs.CL); Machine Learning (cs.LG); Other (cs.CL)</td></tr></table>
<a class="download-eprint" href="/src/2101.00001">source</a>
</body></html>)";

TEST(ArxivPage, ReadsMetaTagsAndSubjects) {
  // The base ends in a slash here and does not in the API test; the expected addresses have a
  // single slash there in both.
  net::ScopedBase site(net::endpoints::kArxivSite, "https://arxiv.example/");
  auto m = parse_abs_html(kAbsPage, "2101.00001");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->title, "Page Title");
  EXPECT_EQ(m->authors, (std::vector<std::string>{"Lovelace, Ada", "Turing, Alan"}));
  EXPECT_EQ(m->categories, (std::vector<std::string>{"cs.CL", "cs.LG"}));
  EXPECT_EQ(m->primary_category, "cs.CL");
  // A doi under 10.48550 is the one arXiv itself registers for a paper, so it is not reported as
  // the doi of a journal version.
  EXPECT_EQ(m->doi, std::nullopt);
  EXPECT_EQ(m->published, "2017-06-12");
  EXPECT_EQ(m->updated, "2017-12-06");
  EXPECT_EQ(m->source_url, "https://arxiv.example/src/2101.00001");
  EXPECT_EQ(m->pdf_url, "https://arxiv.example/pdf/2101.00001.pdf");
  auto none = parse_abs_html("<html><meta name='citation_title' content=''></html>", "1234.5678");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "abs page for 1234.5678 had no citation_title meta tag");
  // The bracketed phrase yields nothing, while a bracket left open counts up to the end of the
  // text, which is how "(x" gives x.
  EXPECT_EQ(extract_paren_codes("A (cs.LG); B (cs.AI) (not a code) (x"), (std::vector<std::string>{"cs.LG", "cs.AI", "x"}));
}

TEST(ArxivFetch, FallsBackToThePageAndPacesEveryRequest) {
  FakeArxiv fake;
  fake.server.respond("GET", "/api/query", FakeHttpServer::Response{200, "Rate exceeded.", "text/plain"});
  fake.server.respond("GET", "/abs/2101.00001", FakeHttpServer::Response{200, kAbsPage, "text/html"});
  // The API request takes the slot at fake time 0, so the page request cannot start before 5 s,
  // the 5,000,000,000 ns checked below.
  auto start = fake.now.load();
  auto m = fetch_meta("2101.00001");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->title, "Page Title");
  EXPECT_EQ(fake.server.requests()[0].param("id_list"), "2101.00001");
  EXPECT_GE(fake.now.load() - start, 5'000'000'000) << "the page request waited for the limiter";

  // A later answer for a path replaces the earlier one, so the same server plays all three rounds.
  // This round has both ways fail alike, and the message joins the two texts.
  fake.server.respond("GET", "/abs/2101.00001", FakeHttpServer::Response{404, "no", "text/plain"});
  fake.server.respond("GET", "/api/query", FakeHttpServer::Response{200, feed(""), "application/atom+xml"});
  auto nf = fetch_meta("2101.00001");
  ASSERT_FALSE(nf.has_value());
  EXPECT_EQ(nf.error().code, "not-found");
  EXPECT_EQ(nf.error().message,
            "arxiv id not found: 2101.00001 (HTML fallback also failed: arxiv id not found: 2101.00001)");
  // Now the two ways fail differently, the API with 503 and the page with 429. The answer keeps
  // the API's code, network, and mentions the page's rate limit only in its message.
  fake.server.respond("GET", "/abs/2101.00001", FakeHttpServer::Response{429, "slow down", "text/plain"});
  fake.server.respond("GET", "/api/query", FakeHttpServer::Response{503, "", "text/plain"});
  auto rl = fetch_meta("2101.00001");
  ASSERT_FALSE(rl.has_value());
  EXPECT_EQ(rl.error().code, "network");
  EXPECT_NE(rl.error().message.find("arxiv abs page rate-limited for 2101.00001"), std::string::npos);
}

TEST(ArxivMetadata, RecordForTheFile) {
  ArxivMeta m;
  m.arxiv_id = "2401.10000";
  m.title = "T";
  // An abstract made of blanks has to become an absent one in the record.
  m.abstract = "   ";
  m.pdf_url = "p";
  m.source_url = "s";
  auto y = to_metadata_yaml(m, std::string("uuid"));
  EXPECT_EQ(y.id, "uuid");
  EXPECT_EQ(y.abstract, std::nullopt);
  EXPECT_TRUE(y.url->ends_with("abs/2401.10000"));
  auto back = metadata_writer::try_parse(render_metadata_yaml(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->arxiv_id, "2401.10000");  // stays text, not the number 2401.1
}

// Counts direct children, hidden ones included, which is why a library without papers gives 1 and
// not 0.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(ArxivImport, WritesTheThreeFiles) {
  TempDir scratch;
  TempLibrary lib;
  FakeArxiv fake;
  fake.serve_paper("2101.00001", scratch);
  auto parent = lib.root() / "inbox";
  // The version is dropped from the id: 2101.00001 is stored, and the fake server has the PDF only
  // under that unversioned name.
  auto r = import("https://arxiv.org/abs/2101.00001v3", parent);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  fs::path folder = *r.folder_path;
  EXPECT_EQ(folder.parent_path(), parent);
  std::string uuid = folder.filename().string();
  // A UUID as text is 32 hex digits and 4 hyphens, 36 characters. The same text names the folder
  // and the PDF and is the id in the record.
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(*r.pdf_path, (folder / (uuid + ".pdf")).string());
  EXPECT_EQ(read_file(*r.pdf_path), fake.pdf_bytes);
  auto meta = metadata_writer::try_parse(read_file(*r.metadata_path));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->arxiv_id, "2101.00001");
  EXPECT_EQ(meta->id, uuid);
  EXPECT_EQ(meta->title, "Deep   Nets\n  Rule & Win");  // line break kept on the round trip
  auto list = attachments::read(folder);
  // Reading has three outcomes, an error, no stored list or a list, so both levels are checked
  // before the items are used.
  ASSERT_TRUE(list.has_value() && list->has_value());
  ASSERT_EQ((*list)->items.size(), 1u);
  EXPECT_EQ((*list)->items[0].path, uuid + ".pdf");
  EXPECT_TRUE((*list)->items[0].url->ends_with("/pdf/2101.00001.pdf"));
  EXPECT_FALSE(fs::exists(parent / ".paperloom")) << "no index of its own in the subfolder";
}

TEST(ArxivImport, FailuresLeaveNoFolder) {
  struct Case {
    std::string name;
    FakeHttpServer::Response pdf;
    std::string code;
    std::string message_start;
  };
  // The metadata is served correctly in each case and only the PDF goes wrong. A 503 sent as
  // text/plain gives the HTTP message, so the status is judged before the content type. The 503
  // counts as network, the other three as not-found.
  const std::vector<Case> cases = {
      {"html", {200, "<html>captcha</html>", "text/html; charset=utf-8"}, "not-found",
       "expected PDF but got Content-Type 'text/html; charset=utf-8' for "},
      {"503", {503, "busy", "text/plain"}, "network", "PDF download failed with HTTP 503 for "},
      {"404", {404, "gone", "text/plain"}, "not-found", "PDF download failed with HTTP 404 for "},
      {"not pdf", {200, "GIF89a....", ""}, "not-found", "downloaded file is not a PDF (missing %PDF- header) from "},
  };
  for (const auto& c : cases) {
    TempDir scratch;
    TempLibrary lib;
    FakeArxiv fake;
    fake.serve_paper("2101.00001", scratch);
    // Replaces the good PDF that serve_paper has just registered, so it has to come after that
    // call.
    fake.server.respond("GET", "/pdf/2101.00001.pdf", c.pdf);
    auto r = import("2101.00001", lib.root());
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_TRUE(r.error.value_or("").starts_with(c.message_start)) << c.name << ": " << r.error.value_or("");
    EXPECT_EQ(r.folder_path, std::nullopt);
    // Only the library's own hidden folder remains.
    EXPECT_EQ(entries(lib.root()), 1u) << c.name;
  }
  TempLibrary lib;
  // No fake server is set up for this input, since text without an identifier is expected to fail
  // at parsing.
  auto bad = import("no identifier here", lib.root());
  EXPECT_EQ(bad.code, "parse-error");
  EXPECT_EQ(bad.error, "could not parse arXiv id from: no identifier here");
}

TEST(ArxivImport, DuplicatesAreFoundInTheRootIndexFromASubfolder) {
  TempDir scratch;
  TempLibrary lib;
  auto conn = db::open(lib.root());
  ASSERT_TRUE(conn.has_value());
  // The known papers are index rows only; their folders are never created here, so a match can
  // come from nothing but the root index.
  db::papers::PaperUpsert byid;
  byid.id = "old-1";
  byid.folder_path = (lib.root() / "old-1").string();
  byid.arxiv_id = "2101.00001";
  byid.title = "Something else entirely";
  ASSERT_TRUE(db::papers::upsert(*conn, byid).has_value());
  db::papers::PaperUpsert bytitle;
  bytitle.id = "old-2";
  bytitle.folder_path = (lib.root() / "old-2").string();
  // Differs from the served title in letter case, spacing and punctuation, and the author is
  // written surname first; the match has to hold in spite of that.
  bytitle.title = "deep nets rule & WIN!";
  bytitle.authors = {"Lovelace, Ada"};
  ASSERT_TRUE(db::papers::upsert(*conn, bytitle).has_value());

  FakeArxiv fake;
  fake.serve_paper("2101.00001", scratch);
  fs::path sub = lib.root() / "topic" / "sub";
  auto dup = import("arXiv:2101.00001", sub);
  EXPECT_EQ(dup.code, "already-imported");
  EXPECT_EQ(dup.error, "already imported: 2101.00001");
  EXPECT_EQ(dup.folder_path, byid.folder_path);
  EXPECT_EQ(fake.server.count("GET", "/api/query"), 0u) << "arXiv is not asked about a known paper";

  // This id is not in the index, so the API is asked. It answers with kEntry for any id, and that
  // title then matches old-2.
  auto title = import("2101.00002", sub);
  EXPECT_EQ(title.code, "duplicate-title");
  EXPECT_EQ(title.folder_path, bytitle.folder_path);
  EXPECT_FALSE(fs::exists(sub / ".paperloom"));
  // The parent path named folders that did not exist, and a refused import must leave none of them
  // behind.
  EXPECT_FALSE(fs::exists(lib.root() / "topic"));
}

TEST(AttachArxiv, RebuildsTheRecordKeepingLocalFields) {
  TempDir scratch;
  TempLibrary lib;
  FakeArxiv fake;
  fake.serve_paper("2101.00001", scratch);
  fs::path paper = lib.paper_dir("p1");
  // The venue, the keywords, the openreview_id and the unknown key custom have no counterpart in
  // the served entry and must survive. Title, abstract and doi have one and are replaced.
  paperloom_testing::write_file(paper / "metadata.yaml",
                                "title: Old\nvenue: NeurIPS\nkeywords: [k1]\nabstract: kept?\ndoi: 10.9/old\n"
                                "openreview_id: or1\ncustom: {a: 1}\n");
  paperloom_testing::write_file(paper / "notes.md", "n");
  attachments::AttachmentFile list;
  // The list already has an entry before the PDF arrives; afterwards the PDF has to stand first
  // and be the only main one.
  list.items.push_back(attachments::single_file_attachment(paper / "notes.md", paper, attachments::AttachmentKind::Markdown,
                                                            std::nullopt));
  ASSERT_TRUE(attachments::write(paper, list).has_value());

  auto r = manual::attach_arxiv(lib.root().string(), "p1", "see https://arxiv.org/abs/2101.00001v1");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.arxiv_id, "2101.00001");
  EXPECT_TRUE(r.downloaded_pdf);
  auto meta = metadata_writer::try_parse(read_file(paper / "metadata.yaml"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->title, "Deep   Nets\n  Rule & Win");
  EXPECT_EQ(meta->abstract, "An abstract\nwith lines.");  // arXiv's wins when it has one
  EXPECT_EQ(meta->doi, "10.1/journal");
  EXPECT_EQ(meta->venue, "NeurIPS");
  EXPECT_EQ(meta->keywords, std::vector<std::string>{"k1"});
  EXPECT_EQ(meta->openreview_id, "or1");
  // The old record names no id, so the expected one is the folder's name.
  EXPECT_EQ(meta->id, "p1");
  ASSERT_EQ(meta->extra.size(), 1u);
  EXPECT_EQ(read_file(paper / "p1.pdf"), fake.pdf_bytes);
  auto items = attachments::read_or_synthesize(paper);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, "p1.pdf");
  EXPECT_TRUE(items[0].is_main);
  EXPECT_FALSE(items[1].is_main);

  // A second run finds the PDF and downloads nothing.
  auto again = manual::attach_arxiv(lib.root().string(), "p1", "2101.00001");
  EXPECT_TRUE(again.ok);
  EXPECT_FALSE(again.downloaded_pdf);
}

TEST(AttachArxiv, RefusesPapersOutsideTheLibrary) {
  TempLibrary lib;
  TempDir outside;
  paperloom_testing::write_file(outside / "metadata.yaml", "title: x\n");
  // By its name the link lies inside the library, but it leads out of it, so a check of the path's
  // text alone would accept it.
  fs::create_directory_symlink(outside.path(), lib.root() / "link");
  struct Case {
    std::string root, paper, input, code, error_start;
  };
  // The outside folder has a metadata.yaml of its own, so the refusals of "link" and of the ".."
  // path cannot be explained by a missing record; the expected message names the place as the
  // reason.
  const std::vector<Case> cases = {
      {lib.root().string(), "p", "  ", "parse-error", "empty input"},
      {lib.root().string(), "p", "no id", "parse-error", "could not parse arxiv id from input"},
      {lib.root().string(), "../" + outside.path().filename().string(), "2101.00001", "parse-error", "paper is not inside the library"},
      {lib.root().string(), "link", "2101.00001", "parse-error", "paper is not inside the library"},
      {outside.path().string(), ".", "2101.00001", "parse-error", "rootPath is not a library"},
      {lib.root().string(), "missing", "2101.00001", "not-found", "paper folder not found: "},
  };
  for (const auto& c : cases) {
    auto r = manual::attach_arxiv(c.root, c.paper, c.input);
    EXPECT_FALSE(r.ok) << c.paper;
    EXPECT_EQ(r.code, c.code) << c.paper;
    EXPECT_TRUE(r.error.value_or("").starts_with(c.error_start)) << c.paper << ": " << r.error.value_or("");
  }
  EXPECT_EQ(read_file(outside / "metadata.yaml"), "title: x\n");
  // Inside the library but without a record, so there is nothing to rebuild and the refusal has
  // its own message.
  lib.paper_dir("nometa");
  auto r = manual::attach_arxiv(lib.root().string(), "nometa", "2101.00001");
  EXPECT_EQ(r.error, "metadata.yaml missing in paper folder");
}

}  // namespace
}  // namespace paperloom_core::fetch::arxiv
