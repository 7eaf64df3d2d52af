/*
 * Runs the catalogue searches and the author works lookup against a local fake HTTP server,
 * checking both the requests sent and the hits or errors returned. The fixture points all four
 * catalogue bases at that one server and gives each test a temporary library whose settings file
 * supplies contacts and API keys. A test typically registers an answer for a path, calls a search,
 * then reads the recorded requests. Registering the same path again replaces its answer, so one
 * test can step through several cases.
 */
#include "core/search/catalogues.h"

#include <gtest/gtest.h>

#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_core::search {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::LogCapture;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;
namespace ep = net::endpoints;

// The declaration order matters: members are initialised from top to bottom, and the four base
// overrides read the server's URL, so `server` has to stand above them.
struct Catalogues : ::testing::Test {
  FakeHttpServer server;
  TempLibrary lib;
  net::ScopedBase arxiv{ep::kArxivApi, server.base_url()};
  net::ScopedBase crossref{ep::kCrossrefApi, server.base_url()};
  net::ScopedBase openalex{ep::kOpenAlexApi, server.base_url()};
  net::ScopedBase s2{ep::kSemanticScholarApi, server.base_url()};

  // Replaces the whole settings file, so keys from an earlier call in the same test are gone. A
  // search loads the settings each time it has a query to send, so the change applies to the next
  // one.
  void settings(const std::string& json) { write_file(lib.hidden() / "settings.json", json); }
  CatalogueSearchArgs args(std::string query, std::uint32_t limit = 25) {
    return CatalogueSearchArgs{std::move(query), limit, lib.root().string()};
  }
  // Every log line and error text of the test, to look for secrets in.
  static bool mentions(const LogCapture& logs, std::string_view secret) {
    // Looks for the secret as a substring of messages and of field values; field names are not
    // searched.
    for (const auto& r : logs.records()) {
      if (r.message.find(secret) != std::string::npos) return true;
      for (const auto& [k, v] : r.fields) {
        if (v.find(secret) != std::string::npos) return true;
      }
    }
    return false;
  }
};

TEST_F(Catalogues, BlankQueriesSendNothing) {
  EXPECT_TRUE(arxiv_search({"  \t", 5})->empty());
  EXPECT_TRUE(crossref_search(args(" "))->empty());
  EXPECT_TRUE(openalex_search(args(""))->empty());
  EXPECT_TRUE(semantic_scholar_search(args("\n"))->empty());
  // One check covers all four searches, since they share the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Catalogues, PageSizes) {
  struct Case {
    // The last case lies above the range of a signed 32-bit integer, so a signed conversion on the
    // way would turn it negative and miss the upper bound.
    std::uint32_t limit, asked;
  } cases[] = {{0, 1}, {50, 50}, {51, 50}, {25, 25}, {4000000000u, 50}};
  for (auto c : cases) EXPECT_EQ(page_size(c.limit), c.asked);
}

TEST_F(Catalogues, ArxivRequestFeedAndStatus) {
  server.respond("GET", "/api/query",
                 {200, R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><id>http://arxiv.org/abs/2401.1v1</id><title>T</title></entry>
                  <entry><id>http://arxiv.org/api/errors#incorrect_id</id><title>Error</title></entry></feed>)",
                  "application/atom+xml"});
  // The limit of 0 becomes max_results=1, yet the fake server still sends both entries. The single
  // hit therefore comes from dropping the error entry, not from the page size.
  auto hits = arxiv_search({"  graph neural nets:x ", 0});
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 1u);
  // The version suffix "v1" is cut from the id.
  EXPECT_EQ((*hits)[0].arxiv_id, "2401.1");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Compares the raw query, so the trimming, the '+' for spaces, the encoded ':' and the parameter
  // order are all fixed by it.
  EXPECT_EQ(reqs[0].query, "search_query=all:graph+neural+nets%3Ax&max_results=1&sortBy=relevance");

  server.respond("GET", "/api/query", {503, "busy", "text/plain"});
  EXPECT_EQ(arxiv_search({"x", 25}).error().display(), "arxiv search HTTP 503");
}

TEST_F(Catalogues, CrossrefContactMappingAndErrors) {
  server.respond("GET", "/works", FakeHttpServer::json(R"({"message":{"items":[
    {"DOI":"10.1/a","title":["A"]},{"DOI":"","title":["dropped"]},{"DOI":"10.1/c","title":["C"]}]}})"));
  // The limit of 60 is cut to rows=50. Of the three items the one with an empty DOI is dropped,
  // which moves "C" to index 1.
  auto hits = crossref_search(args("deep learning", 60));
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[1].title, "C");
  auto r = server.requests().back();
  EXPECT_EQ(r.query, "query=deep+learning&rows=50");
  EXPECT_EQ(r.header("user-agent").find("mailto"), std::string::npos);

  // A contact of spaces is not empty, so it still reaches the query as "+++", but the user agent
  // must not name it.
  settings(R"({"openalex":{"polite_mailto":"   "}})");
  ASSERT_TRUE(crossref_search(args("x")));
  r = server.requests().back();
  EXPECT_EQ(r.query, "query=x&rows=25&mailto=+++");
  EXPECT_EQ(r.header("user-agent").find("mailto"), std::string::npos);
  settings(R"({"openalex":{"polite_mailto":"me@lab.org"}})");
  ASSERT_TRUE(crossref_search(args("x")));
  EXPECT_NE(server.requests().back().header("user-agent").find("mailto:me@lab.org"), std::string::npos);

  // Three answers of an unexpected kind: an object without "items" and a top-level array both
  // count as no hits, while broken JSON is an error that gives the position.
  server.respond("GET", "/works", FakeHttpServer::json(R"({"message":{}})"));
  EXPECT_TRUE(crossref_search(args("x"))->empty());
  server.respond("GET", "/works", FakeHttpServer::json("[1,2]"));
  EXPECT_TRUE(crossref_search(args("x"))->empty());
  server.respond("GET", "/works", FakeHttpServer::json("{\n  oops", 200));
  auto bad = crossref_search(args("x"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find(" at line 2 column "), std::string::npos) << bad.error().display();
  // Crossref has no rate limit wording of its own: 429 reads like any other status.
  server.respond("GET", "/works", FakeHttpServer::json("{}", 429));
  EXPECT_EQ(crossref_search(args("x")).error().display(), "crossref search HTTP 429");
}

TEST_F(Catalogues, OpenAlexKeysOrderRateLimitAndNoKeyInTexts) {
  settings(R"({"openalex":{"api_key":"SECRETKEY","polite_mailto":"me@lab.org"}})");
  // The second result has a null title and gives no hit.
  server.respond("GET", "/works", FakeHttpServer::json(R"({"results":[{"title":"A","doi":"https://doi.org/10.1/A"},{"title":null}]})"));
  auto hits = openalex_search(args("q"));
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].source, "openalex");
  EXPECT_EQ(server.requests().back().query, "search=q&per-page=25&api_key=SECRETKEY&mailto=me%40lab.org");

  FakeHttpServer::Response limited = FakeHttpServer::json(R"({"error":"x"})", 429);
  // 7200 seconds is the "about 2 h" in the expected message, which also speaks of "your API key"
  // because the settings hold one.
  limited.headers = {{"x-ratelimit-reset", "7200"}};
  server.respond("GET", "/works", limited);
  EXPECT_EQ(openalex_search(args("q")).error().display(),
            "OpenAlex daily budget for your API key used up; try again after midnight UTC (in about 2 h)");
  server.respond("GET", "/works", FakeHttpServer::json("{}", 500));
  EXPECT_EQ(openalex_search(args("q")).error().display(), "openalex search HTTP 500");

  LogCapture logs;
  {
    // Nothing is expected to answer at this base, so the request fails in transport. The key is
    // part of the URL that failed, which makes this the case where an error text or a log line
    // could repeat it.
    net::ScopedBase gone{ep::kOpenAlexApi, "http://127.0.0.1:1"};
    auto failed = openalex_search(args("q"));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed, HasError(::testing::StartsWith("openalex search failed: ")));
    EXPECT_EQ(failed.error().display().find("SECRETKEY"), std::string::npos);
  }
  EXPECT_FALSE(mentions(logs, "SECRETKEY"));
}

TEST_F(Catalogues, SemanticScholarKeyHeader) {
  server.respond("GET", "/graph/v1/paper/search",
                 FakeHttpServer::json(R"({"data":[{"paperId":"p1","title":"T"},{"title":"no id"}]})"));
  // A blank key must send no header, rather than an empty one.
  settings(R"({"semantic_scholar":{"api_key":"   "}})");
  auto hits = semantic_scholar_search(args("q", 3));
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 1u);
  auto r = server.requests().back();
  EXPECT_EQ(r.headers.count("x-api-key"), 0u);
  EXPECT_EQ(r.query, "query=q&limit=3&fields=title%2Cauthors%2Cyear%2Cabstract%2CexternalIds%2CopenAccessPdf");

  // The spaces around the key are trimmed before it goes into the header.
  settings(R"({"semantic_scholar":{"api_key":" S2KEY "}})");
  ASSERT_TRUE(semantic_scholar_search(args("q")));
  EXPECT_EQ(server.requests().back().header("x-api-key"), "S2KEY");
  server.respond("GET", "/graph/v1/paper/search", FakeHttpServer::json("{}", 429));
  auto failed = semantic_scholar_search(args("q"));
  EXPECT_EQ(failed.error().display(), "semantic scholar search HTTP 429");
  EXPECT_EQ(failed.error().display().find("S2KEY"), std::string::npos);
}

// Adds canned OpenAlex answers for the author lookup. The DOI route leads to author A77 and the
// name search to A9, so the id in a reply or request shows which route was taken.
struct AuthorWorks : Catalogues {
  OpenAlexAuthorWorksArgs works_args(std::vector<std::string> dois = {}) {
    // The spaces around the name are deliberate input: requests and name matching must use the
    // trimmed form.
    return OpenAlexAuthorWorksArgs{lib.root().string(), " Ada Lovelace ", std::move(dois), std::nullopt, std::nullopt};
  }
  void SetUp() override {
    // The path "/works" serves two stages, told apart by the filter: "doi:" asks who wrote the
    // given papers, anything else asks for an author's works. The null title in the second answer
    // is an item that must be dropped.
    server.on("GET", "/works", [](const FakeHttpServer::Request& r) {
      std::string filter = r.param("filter");
      if (filter.starts_with("doi:")) {
        return FakeHttpServer::json(R"({"results":[{"id":"W1","doi":"https://doi.org/10.1/a","authorships":[
          {"author":{"id":"https://openalex.org/A77","display_name":"Ada Lovelace"}}]}]})");
      }
      return FakeHttpServer::json(R"({"results":[{"title":"Work","cited_by_count":3},{"title":null}]})");
    });
    server.respond("GET", "/authors/A77", FakeHttpServer::json(R"({"id":"https://openalex.org/A77","display_name":"Ada Lovelace"})"));
    server.respond("GET", "/authors", FakeHttpServer::json(R"({"results":[{"id":"https://openalex.org/A9","display_name":"Ada Lovelace"}]})"));
  }
};

TEST_F(AuthorWorks, ThroughDoisAndTheirFilter) {
  // Of these five, the blank one and those holding '|' or ',' are discarded, leaving 10.1/a
  // without its URL prefix and 10.4/d. With the 60 added below, 62 usable DOIs remain, more than
  // the 50 asked for per page.
  std::vector<std::string> dois = {" https://doi.org/10.1/a ", "", "10.2/b|x", "10.3/c,filter:oops", "10.4/d"};
  for (int i = 0; i < 60; ++i) dois.push_back("10.9/" + std::to_string(i));
  settings(R"({"openalex":{"api_key":"OAKEY"}})");
  LogCapture logs;
  auto reply = openalex_author_works(works_args(dois));
  EXPECT_FALSE(mentions(logs, "OAKEY"));
  ASSERT_THAT(reply, IsOk());
  ASSERT_TRUE(reply->author);
  EXPECT_EQ(reply->author->matched_by, "work");
  EXPECT_EQ(reply->author->id, "A77");
  ASSERT_EQ(reply->works.size(), 1u);
  EXPECT_EQ(reply->works[0].cited_by_count, 3u);
  auto reqs = server.requests();
  // The stages in order: works by DOI, the author by id, then that author's works.
  ASSERT_EQ(reqs.size(), 3u);
  std::string filter = reqs[0].param("filter");
  EXPECT_TRUE(filter.starts_with("doi:10.1/a|10.4/d|10.9/0|")) << filter;
  // A ',' would start a second filter clause: such a DOI never reaches the request.
  EXPECT_EQ(filter.find(','), std::string::npos);
  EXPECT_EQ(reqs[0].param("per-page"), "50");
  EXPECT_EQ(reqs[2].param("filter"), "author.id:A77");
  EXPECT_EQ(reqs[2].param("sort"), "cited_by_count:desc");
  EXPECT_EQ(reqs[2].param("per-page"), "8");
  // The count is for the exact path, so the request for "/authors/A77" does not add to it; the
  // name search was not used.
  EXPECT_EQ(server.count("GET", "/authors"), 0u);
}

TEST_F(AuthorWorks, ByNameSortLimitAndBlankName) {
  // No DOIs, so the first stage sends nothing and two requests remain: the name search and the
  // works.
  auto a = works_args();
  a.sort = "recent";
  a.limit = 100;
  auto reply = openalex_author_works(a);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->author->matched_by, "name");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].param("search"), "Ada Lovelace");
  EXPECT_EQ(reqs[0].param("per-page"), "10");
  EXPECT_EQ(reqs[1].param("sort"), "publication_date:desc");
  EXPECT_EQ(reqs[1].param("per-page"), "25");
  // The sort value is case-sensitive, so this falls back to the citation order, and the limit of 0
  // is raised to 1.
  a.sort = "Recent";
  a.limit = 0;
  server.clear_requests();
  ASSERT_TRUE(openalex_author_works(a));
  EXPECT_EQ(server.requests().back().param("sort"), "cited_by_count:desc");
  EXPECT_EQ(server.requests().back().param("per-page"), "1");

  server.clear_requests();
  a.name = "   ";
  auto none = openalex_author_works(a);
  EXPECT_EQ(json::write(*none).dump(), R"({"author":null,"works":[]})");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthorWorks, AnAuthorIdCannotAddFilterClauses) {
  // The last segment of this id is "A9,type:book|A1", which filter_safe refuses. The author is
  // still returned, but no works request is sent.
  server.respond("GET", "/authors",
                 FakeHttpServer::json(R"({"results":[{"id":"https://openalex.org/A9,type:book|A1","display_name":"Ada Lovelace"}]})"));
  auto reply = openalex_author_works(works_args());
  ASSERT_THAT(reply, IsOk());
  ASSERT_TRUE(reply->author);
  EXPECT_TRUE(reply->works.empty());
  EXPECT_EQ(server.count("GET", "/works"), 0u);
}

TEST_F(AuthorWorks, RateLimitFailsAndNotFoundAnswersNobody) {
  // A 404 means nobody was found and is a success with an empty reply; a 429 is a failure. With no
  // key in the settings, the message speaks of the free budget.
  server.respond("GET", "/authors", FakeHttpServer::json("{}", 404));
  EXPECT_EQ(json::write(*openalex_author_works(works_args())).dump(), R"({"author":null,"works":[]})");
  server.respond("GET", "/authors", FakeHttpServer::json("{}", 429));
  auto failed = openalex_author_works(works_args());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed, HasError(::testing::StartsWith("OpenAlex daily free budget used up")));
}

}  // namespace
}  // namespace paperloom_core::search
