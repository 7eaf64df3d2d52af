/*
 * Checks how ids, versions and years are parsed, how text and references are taken from markup,
 * and how a fetch ends. The extraction tests hand small bodies to extract_from_body through page,
 * and refs narrows the result to the bibliography items. The fetch tests point the arXiv base
 * address at a local fake server, register answers by path, then look at the result, the captured
 * log and the requests that arrived. The last test uses the port of a server that is already gone.
 */
#include "core/pipeline/arxiv_html.h"

#include <gtest/gtest.h>

#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pipeline::arxiv_html {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::LogCapture;

std::string fixture(const std::string& name) {
  return paperloom_testing::read_file(paperloom_testing::source_dir() / "core/pipeline/testdata/arxiv_html" / name);
}

std::string page(const std::string& body) { return "<!DOCTYPE html><html><head><title>t</title></head><body>" + body + "</body></html>"; }

TEST(ArxivHtmlIds, NormaliseAndVersion) {
  EXPECT_EQ(normalize_arxiv_id("  arXiv:2401.01234v2 "), "2401.01234v2");
  EXPECT_EQ(normalize_arxiv_id("arxiv:2401.01234"), "2401.01234");
  // Only the spellings "arXiv:" and "arxiv:" are removed; the all-capitals prefix stays part of
  // the id.
  EXPECT_EQ(normalize_arxiv_id("ARXIV:2401.01234"), "ARXIV:2401.01234");
  EXPECT_EQ(arxiv_version_from_url("https://arxiv.org/html/2401.01234v3"), "2401.01234v3");
  EXPECT_EQ(arxiv_version_from_url("https://arxiv.org/html/2401.01234v3?lang=en"), "2401.01234v3");
  // The last path segment is empty here, which must give nothing and not an empty version.
  EXPECT_EQ(arxiv_version_from_url("https://arxiv.org/html/"), std::nullopt);
  // A query is cut off, as above, but a fragment stays in the result.
  EXPECT_EQ(arxiv_version_from_url("x#frag"), "x#frag");
  EXPECT_EQ(year_from_text("Smith et al. (2019a)"), 2019);
  // The windows are 1234, below 1900, and 2345, above 2099, so neither counts as a year.
  EXPECT_EQ(year_from_text("12345"), std::nullopt);
  EXPECT_EQ(year_from_text("pp. 1995–2010"), 1995);
  // 3030 is out of range and is passed over; the search goes on to 2021.
  EXPECT_EQ(year_from_text("3030 and 2021"), 2021);
  EXPECT_EQ(year_from_text("[12]"), std::nullopt);
}

TEST(ArxivHtmlExtract, LatexmlPage) {
  HtmlExtract e = extract_from_body(fixture("paper.html"));
  // The text is grouped by kind and not in reading order: abstract, headings, paragraphs, caption.
  // That is why "2 Method" stands before "1.1 Background".
  EXPECT_EQ(e.fulltext,
            "We study sparse widgets. They are fast.\n\n"
            "1 Introduction\n\n2 Method\n\n"
            "1.1 Background\n\n"
            "Widgets matter [1, 2]. The cost is O\u2062(n2) in the worst case.\n\n"
            "Earlier work [3] used gadgets.\n\n"
            "Our method has two steps.\n\n"
            "Figure 1: A widget next to a gadget.");
  ASSERT_EQ(e.references.size(), 3u);
  const auto& doe = e.references[0];
  EXPECT_EQ(doe.raw, "J. Doe and R. Roe. A study of things. Journal of Things, 2019.");
  // The first block has no emphasis and is long enough, so it is taken for the title.
  EXPECT_EQ(doe.title, "J. Doe and R. Roe");
  // When the first block becomes the title, the reference carries no authors; the first item in
  // ItemRules expects the same.
  EXPECT_TRUE(doe.authors.empty());
  EXPECT_EQ(doe.year, 2019);

  const auto& gpt = e.references[1];
  EXPECT_EQ(gpt.title, "GPT-4 technical report");
  EXPECT_EQ(gpt.authors, (std::vector<std::string>{"OpenAI"}));
  EXPECT_EQ(gpt.arxiv_id, "2303.08774");
  EXPECT_EQ(gpt.year, 2023);

  const auto& roe = e.references[2];
  EXPECT_EQ(roe.doi, "10.1145/3292500.3330701");
  EXPECT_EQ(roe.year, 2021);
}

TEST(ArxivHtmlExtract, TextAssemblyRules) {
  // The cases fix these rules: whitespace runs, line breaks included, shrink to one space; a tag
  // boundary adds no space ("ab c"); a blank paragraph still takes its place in the join, hence
  // four newlines between One and Two; headings come before paragraphs even when they follow them
  // in the markup; bibliography text and comments stay out.
  struct Case {
    std::string body, fulltext;
  } cases[] = {
      {R"(<div class="ltx_abstract"><p class="ltx_p">A  <b>bold</b>
 claim.</p></div>)",
       "A bold claim."},
      {R"(<div class="ltx_abstract"><p class="ltx_p">a<b>b</b> c</p></div>)", "ab c"},
      {R"(<div class="ltx_abstract"><p class="ltx_p">First.</p><p class="ltx_p">Second.</p></div>)", "First.\n\nSecond."},
      {R"(<p class="ltx_p">One</p><p class="ltx_p">  </p><p class="ltx_p">Two</p>)", "One\n\n\n\nTwo"},
      {R"(<p class="ltx_p">Intro text.</p><h2 class="ltx_title">1 Introduction</h2>)", "1 Introduction\n\nIntro text."},
      {R"(<section class="ltx_bibliography"><h2 class="ltx_title">References</h2><p class="ltx_p">bib para</p></section>)", ""},
      {R"(<div>nothing selected <!-- note --></div>)", ""},
      {R"(<p class="ltx_p">x&nbsp;&nbsp;y<!-- hidden --></p>)", "x y"},
  };
  for (const auto& c : cases) {
    auto e = extract_from_body(page(c.body));
    EXPECT_EQ(e.fulltext, c.fulltext) << c.body;
  }
  // Not even HTML: still a document, with nothing in it.
  EXPECT_EQ(extract_from_body("").fulltext, "");
  EXPECT_EQ(extract_from_body("\x01\xff<<<").fulltext, "");
}

// Wraps the items in a bibliography list, so that a test states only the items it is about.
std::vector<HtmlReference> refs(const std::string& items) {
  return extract_from_body(page(R"(<ul class="ltx_biblist">)" + items + "</ul>")).references;
}

TEST(ArxivHtmlReferences, ItemRules) {
  // An item yields no reference when its block holds only whitespace or when it has no block at
  // all.
  EXPECT_TRUE(refs(R"(<li class="ltx_bibitem"><span class="ltx_bibblock">  </span></li><li class="ltx_bibitem">x</li>)").empty());

  // The tag "[3]" stays out of the raw text, and the three blocks are joined with single spaces.
  // The title loses its final period.
  auto a = refs(R"(<li class="ltx_bibitem"><span class="ltx_tag">[3]</span><span class="ltx_bibblock">J. Doe, R. Roe.</span>
    <span class="ltx_bibblock">A study of things.</span><span class="ltx_bibblock"><em>Journal</em>, 2019.</span></li>)");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].raw, "J. Doe, R. Roe. A study of things. Journal, 2019.");
  EXPECT_EQ(a[0].title, "J. Doe, R. Roe");
  EXPECT_TRUE(a[0].authors.empty());
  EXPECT_EQ(a[0].year, 2019);

  // Emphasis in the first block rules it out as the title, so the second block is taken and the
  // first is split into authors at "and".
  auto b = refs(R"(<li class="ltx_bibitem"><span class="ltx_bibblock"><em>J. Doe</em> and R. Roe</span>
    <span class="ltx_bibblock">A study of things.</span></li>)");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].title, "A study of things");
  EXPECT_EQ(b[0].authors, (std::vector<std::string>{"J. Doe", "R. Roe"}));

  // The first block reads as five comma-separated pieces, of which only "Y. LeCun" is kept. The
  // piece beginning "xDeep", "et al.", the name starting with Ł and the run of 80 letters are all
  // dropped.
  std::string long_name(80, 'A');
  auto c = refs(R"(<li class="ltx_bibitem"><span class="ltx_bibblock"><em>x</em>Deep learning, Y. LeCun, et al., Łukasz Kaiser, )" +
                long_name + R"(</span><span class="ltx_bibblock"><em>Deep Learning Methods</em></span></li>)");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].title, "Deep Learning Methods");
  EXPECT_EQ(c[0].authors, (std::vector<std::string>{"Y. LeCun"}));

  // Two items citing one work stay two references.
  auto twice = refs(R"(<li class="ltx_bibitem"><span class="ltx_bibblock">Same.</span></li><li class="ltx_bibitem"><span class="ltx_bibblock">Same.</span></li>)");
  EXPECT_EQ(twice.size(), 2u);
}

TEST(ArxivHtmlReferences, IdentifiersFromLinks) {
  // Host and path match in any letter case, but only a lower-case v starts a version suffix that
  // is removed, so "V2" stays. An old-style id such as hep-th/9901001 keeps its inner slash.
  struct Case {
    std::string href;
    std::optional<std::string> arxiv, doi;
  } cases[] = {
      {"https://arxiv.org/abs/2106.09685v2", "2106.09685", std::nullopt},
      {"https://arxiv.org/pdf/2106.09685v1.pdf", "2106.09685", std::nullopt},
      {"HTTPS://ARXIV.ORG/ABS/2106.09685v2", "2106.09685", std::nullopt},
      {"https://arxiv.org/abs/2106.09685V2", "2106.09685V2", std::nullopt},
      {"https://arxiv.org/abs/2106.09685/", "2106.09685", std::nullopt},
      {"https://arxiv.org/html/2106.09685v4#S2", "2106.09685", std::nullopt},
      {"https://arxiv.org/abs/hep-th/9901001v2", "hep-th/9901001", std::nullopt},
      {"https://doi.org/10.1145/3292500.3330701#ref", std::nullopt, "10.1145/3292500.3330701"},
  };
  for (const auto& c : cases) {
    auto r = refs(R"(<li class="ltx_bibitem"><span class="ltx_bibblock">Some reference text.</span><a class="ltx_ref" href=")" +
                  c.href + R"(">link</a></li>)");
    ASSERT_EQ(r.size(), 1u) << c.href;
    EXPECT_EQ(r[0].arxiv_id, c.arxiv) << c.href;
    EXPECT_EQ(r[0].doi, c.doi) << c.href;
  }
  // Each identifier is looked up on its own: the link supplies the DOI, and the arXiv id, which no
  // link gives, comes from the item's text.
  auto fallback = refs(R"(<li class="ltx_bibitem"><span class="ltx_bibblock">See arXiv:2106.09685 for details.</span>
    <a class="ltx_ref" href="https://doi.org/10.1/x">d</a></li>)");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].doi, "10.1/x");
  EXPECT_EQ(fallback[0].arxiv_id, "2106.09685");
}

class ArxivHtmlFetch : public ::testing::Test {
 protected:
  // The server must be declared before the base override, which reads its address; destruction
  // runs in reverse, so the override ends while the server still exists.
  FakeHttpServer site;
  net::ScopedBase base{net::endpoints::kArxivSite, site.base_url()};
};

TEST_F(ArxivHtmlFetch, FollowsRedirectToVersionedPage) {
  site.respond("GET", "/html/2401.01234", FakeHttpServer::redirect("/html/2401.01234v3"));
  site.respond("GET", "/html/2401.01234v3", {200, fixture("paper.html"), "text/html"});
  // The id is requested without a version; "v3" in the result can only come from the address the
  // redirect led to.
  auto r = fetch_and_extract("  arXiv:2401.01234 ", std::nullopt);
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "2401.01234v3");
  EXPECT_EQ((*r)->references.size(), 3u);
  EXPECT_TRUE((*r)->fulltext.starts_with("We study sparse widgets."));
}

TEST_F(ArxivHtmlFetch, NoHtmlVersionOutcomes) {
  LogCapture logs;
  // A blank id is answered before any request is sent, which the empty request list confirms.
  EXPECT_FALSE(*fetch_and_extract("   ", std::nullopt));
  EXPECT_TRUE(site.requests().empty());

  site.respond("GET", "/html/1111.11111", {404, "nope", "text/html"});
  EXPECT_FALSE(*fetch_and_extract("1111.11111", std::nullopt));
  // A 404 is an ordinary outcome and leaves no log record, while the 503 below must leave one
  // warning.
  EXPECT_EQ(logs.records().size(), 0u);

  site.respond("GET", "/html/2222.22222", {503, "busy", "text/html"});
  EXPECT_FALSE(*fetch_and_extract("2222.22222", std::nullopt));
  EXPECT_EQ(logs.count(log::Level::Warn, "arxiv-html non-2xx"), 1u);

  // A page without content still counts as an HTML version. With no redirect, the version is the
  // id as requested.
  site.respond("GET", "/html/3333.33333", {200, "<html><body></body></html>", "text/html"});
  auto empty = fetch_and_extract("3333.33333", std::nullopt);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->fulltext, "");
  EXPECT_EQ((*empty)->version, "3333.33333");

  // The status is 200 but the body of 20000 bytes breaks off early, so the caller gets an error
  // and not "no version".
  FakeHttpServer::Response cut{200, std::string(20000, 'x'), "text/html"};
  cut.truncate_at = 10;
  site.respond("GET", "/html/4444.44444", cut);
  auto failed = fetch_and_extract("4444.44444", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), error::Kind::Http);

  // An identifier cannot smuggle a query or fragment into the request.
  site.respond("GET", "/html/*", {404, "", "text/html"});
  EXPECT_FALSE(*fetch_and_extract("2401.0?x=1#y", std::nullopt));
  auto last = site.requests().back();
  // Both characters arrive inside the path and the query is empty, so they were escaped when the
  // request was built.
  EXPECT_EQ(last.path, "/html/2401.0?x=1#y");
  EXPECT_EQ(last.query, "");
}

TEST(ArxivHtmlFetchOffline, RefusedConnectionIsNoVersion) {
  // The inner scope destroys the server before the fetch, which leaves a port number where a
  // connection is refused.
  int port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  net::ScopedBase base{net::endpoints::kArxivSite, "http://127.0.0.1:" + std::to_string(port)};
  LogCapture logs;
  auto r = fetch_and_extract("2401.01234", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(logs.count(log::Level::Warn, "arxiv-html network error"), 1u);
}

}  // namespace
}  // namespace paperloom_core::pipeline::arxiv_html
