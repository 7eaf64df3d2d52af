/*
 * Checks the feed helpers on literal input and the feed commands from JSON arguments to JSON
 * answer. A command call goes through its feed function and the process-wide cache to a local fake
 * server, whose recorded requests show what was asked and whether a hit avoided asking. Scoped
 * base addresses point the services at that server for the life of a test. The cache and the arXiv
 * limiter outlive a single test, so the fixture empties the one and swaps the other's clock before
 * and after. Calls after the first need `force` or other arguments to reach the server again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "app/commands/command_test_util.h"
#include "app/feeds/cache.h"
#include "app/feeds/fetch.h"
#include "app/feeds/items.h"
#include "core/fetch/arxiv_limiter.h"
#include "core/json/read.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::feeds {
namespace {

using ::testing::StartsWith;

using paperloom_testing::FakeHttpServer;
using paperloom_testing::HasError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace ep = paperloom_core::net::endpoints;
namespace ct = paperloom_lib::commands::testing;

// Dereferences the parse result unchecked, so it is meant for literals known to be valid JSON.
Json parse(std::string_view text) { return *paperloom_core::json::parse_value(text); }

// iso_day checks the shape of the first ten characters after trimming, not the calendar:
// 9999-99-99 passes, while 2024-3-5 fails for its missing zeros.
TEST(FeedText, IsoDayAndCleanWs) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {{"2024-03-05", "2024-03-05"},       {" 2024-03-05T10:00:00Z", "2024-03-05"},
               {"2024-03-0", std::nullopt},        {"2024/03/05", std::nullopt},
               {"9999-99-99 x", "9999-99-99"},     {"2024-3-5", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(iso_day(c.in), c.out) << c.in;
  EXPECT_EQ(clean_ws("  a \n\tb  "), "a b");
  EXPECT_EQ(clean_ws(" \t "), "");
}

// Punctuation such as & and / turns into spaces while hyphens stay. Duplicates are found without
// regard to case and the first spelling is kept, and text with nothing left, such as &&&, is
// dropped.
TEST(ArxivNewQuery, PhrasesCategoriesAndGroups) {
  EXPECT_THAT(query_phrases({"R&D / CUDA", "graph-neural   nets!", "deep learning", "Deep Learning", "&&&"}),
              ElementsAre("R D CUDA", "graph-neural nets", "deep learning"));
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("k" + std::to_string(i));
  // Twelve different keywords come back as eight phrases, the cap on one query.
  EXPECT_EQ(query_phrases(many).size(), 8u);
  // Malformed categories are dropped rather than repaired, so two of the four in the second row
  // remain. A group gets brackets only when it has more than one member, and the two groups are
  // joined with AND.
  struct Case {
    std::vector<std::string> cats, kws;
    std::optional<std::string> q;
  } cases[] = {
      {{}, {}, std::nullopt},
      {{" cs.LG ", "Bad", "cs.AI;DROP", "stat.ML"}, {}, "(cat:cs.LG OR cat:stat.ML)"},
      {{"cs.CL"}, {"large language"}, "cat:cs.CL AND all:\"large language\""},
      {{}, {"a", "b"}, "(all:\"a\" OR all:\"b\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(arxiv_new_query(c.cats, c.kws), c.q);
}

// The year comes from the id's first two digits, 24 giving 2024, and an old-style id gets none.
// The canonical id is lower-cased for comparing, while `value` keeps the spelling it was given.
TEST(ArxivHit, YearAndIdentity) {
  auto h = arxiv_hit("2401.12345", "T", {}, std::nullopt, "hackernews");
  EXPECT_EQ(h.year, 2024);
  EXPECT_EQ(h.canonical_id, "arxiv:2401.12345");
  auto old = arxiv_hit("math.AG/0601001", "T", {}, std::nullopt, "x");
  EXPECT_FALSE(old.year);
  EXPECT_EQ(old.canonical_id, "arxiv:math.ag/0601001");
  EXPECT_EQ(old.value, "math.AG/0601001");
}

TEST(HnStories, FiltersHostsPathsIdsAndKeepsTheBestStory) {
  auto stories = hn_stories(parse(R"({"hits":[
    {"url":"https://www.arxiv.org/abs/2401.12345v2","objectID":"1","title":" A   story ","points":40},
    {"url":"https://arxiv.org/pdf/2401.12345v3","objectID":"2","points":90,"num_comments":7},
    {"url":"https://arxiv.org/ps/2401.99999","objectID":"3","points":100},
    {"url":"https://notarxiv.org/abs/2401.88888","objectID":"4","points":100},
    {"url":"https://arxiv.org/abs/nothing-here","objectID":"5","points":100},
    {"url":"https://arxiv.org/abs/2402.00001","objectID":6,"points":100},
    {"url":"https://arxiv.org/abs/2402.00002","objectID":"7","points":-3},
    {"url":"https://arxiv.org/abs/2402.00003","objectID":"8","points":5000000000},
    "not an object"]})"));
  // Of the nine entries three papers remain. The path /ps/, the host notarxiv.org, the link
  // without an id, the numeric objectID and the plain string are dropped, and the v2 and v3 links
  // merge into one paper.
  ASSERT_EQ(stories.size(), 3u);
  EXPECT_EQ(stories[0].arxiv_id, "2402.00003");
  // 5000000000 does not fit in 32 bits and is held at the maximum instead of wrapping. The -3
  // further down becomes 0 in the same way.
  EXPECT_EQ(stories[0].points, 4294967295u);
  EXPECT_EQ(stories[1].arxiv_id, "2401.12345");
  // The two links to 2401.12345 had 40 and 90 points. The story with 90 is kept, along with its
  // own id, 2.
  EXPECT_EQ(stories[1].points, 90u);
  EXPECT_EQ(stories[1].story_id, "2");
  EXPECT_EQ(stories[2].points, 0u);
  // `hits` of the wrong type, or a list at the top level, gives no stories rather than an error.
  EXPECT_TRUE(hn_stories(parse(R"({"hits":{}})")).empty());
  EXPECT_TRUE(hn_stories(parse("[]")).empty());
}

TEST(HnStories, TitlesStayAsSentAndItemsLinkTheDiscussion) {
  auto stories = hn_stories(parse(R"({"hits":[{"url":"https://arxiv.org/abs/2401.00001","objectID":"42",
    "title":"Fish &amp; chips &lt;b&gt;","points":10}]})"));
  ASSERT_EQ(stories.size(), 1u);
  // Outside text is shown as text by the page, so entities are not decoded here.
  EXPECT_EQ(stories[0].title, "Fish &amp; chips &lt;b&gt;");
  // With an empty lookup the item is built from the story alone, so the title is the story's and
  // there are no categories. The story had no num_comments, which counts as 0.
  auto item = hn_story_to_item(stories[0], {});
  EXPECT_EQ(item.hit.source, "hackernews");
  EXPECT_EQ(item.hit.title, "Fish &amp; chips &lt;b&gt;");
  EXPECT_EQ(item.discussion_url, paperloom_core::net::base(ep::kHackerNewsSite) + "/item?id=42");
  EXPECT_EQ(item.points, 10u);
  EXPECT_EQ(item.comments, 0u);
  EXPECT_TRUE(item.categories.empty());
}

TEST(HfItems, SpansAndEntries) {
  // ISO weeks belong to the year that holds their Thursday. Sunday 3 January 2021 is still in week
  // 53 of 2020, and Monday 30 December 2024 already opens week 1 of 2025.
  EXPECT_EQ(hf_spans(HfPeriod::Week, {2021, 1, 3}).current, "2020-W53");
  EXPECT_EQ(hf_spans(HfPeriod::Week, {2024, 12, 30}).current, "2025-W01");
  EXPECT_EQ(hf_spans(HfPeriod::Week, {2024, 12, 30}).previous, "2024-W52");
  // January steps back to December of the year before, and 1 March 2024 below steps back to 29
  // February because 2024 is a leap year.
  auto month = hf_spans(HfPeriod::Month, {2024, 1, 15});
  EXPECT_EQ(month.name, "month");
  EXPECT_EQ(month.current, "2024-01");
  EXPECT_EQ(month.previous, "2023-12");
  auto day = hf_spans(HfPeriod::Today, {2024, 3, 1});
  EXPECT_EQ(day.current, "2024-03-01");
  EXPECT_EQ(day.previous, "2024-02-29");

  auto item = hf_entry_to_item(parse(R"J({"paper":{"id":"2401.00001","title":" Big  Model ","authors":[{"name":"A"},{"name":" "},3],
    "summary":"S","publishedAt":"2024-01-02T00:00:00Z","upvotes":12,"githubStars":-1,"githubRepo":"https://github.com/x/y",
    "projectPage":"javascript:alert(1)","ai_summary":"short"},"numComments":3,
    "mediaUrls":["https://cdn/x.PNG?v=1"],"thumbnail":"https://cdn/t.jpg"})J"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->hit.title, "Big Model");
  // The blank name and the bare number 3 are skipped without rejecting the entry.
  EXPECT_THAT(item->hit.authors, ElementsAre("A"));
  EXPECT_EQ(item->published, "2024-01-02");
  EXPECT_EQ(item->upvotes, 12u);
  // A negative star count is treated as absent, not as 0.
  EXPECT_FALSE(item->github_stars);
  EXPECT_EQ(item->github_url, "https://github.com/x/y");
  // The project page used the javascript: scheme, so it is left out, while the https repository
  // link above is kept.
  EXPECT_FALSE(item->project_url);
  // The media file wins over the thumbnail. Its ending is recognised in upper case and in front of
  // a query string.
  EXPECT_EQ(item->image_url, "https://cdn/x.PNG?v=1");
  EXPECT_EQ(item->tldr, "short");
  EXPECT_EQ(item->comments, 3u);
  EXPECT_FALSE(hf_entry_to_item(parse(R"({"paper":{"id":"no id","title":"T"}})")));
  // The paper's own title is a number, and the text title beside it does not stand in for it, so
  // the entry is refused.
  EXPECT_FALSE(hf_entry_to_item(parse(R"({"paper":{"id":"2401.00001","title":5},"title":"T"})")));
}

// The feed commands against fake services, on the process-wide cache.
struct FeedCommands : ::testing::Test {
  // Declared first because the address overrides below call server.base_url() while the fixture is
  // being built. Members are destroyed in reverse order, so the overrides end before the server
  // does.
  FakeHttpServer server;
  paperloom_core::net::ScopedBase arxiv{ep::kArxivApi, server.base_url()};
  paperloom_core::net::ScopedBase hn{ep::kHackerNewsApi, server.base_url()};
  paperloom_core::net::ScopedBase hf{ep::kHuggingFaceSite, server.base_url()};
  // Fake time in nanoseconds for the arXiv limiter, read and advanced by the two callbacks set
  // below.
  std::atomic<std::int64_t> now{0};

  void SetUp() override {
    // The cache is shared by the whole process, so a report left by an earlier test could answer a
    // call that should reach the server.
    forget_cached("");
    // The second callback adds the requested wait to `now` and returns at once, so rate limiting
    // passes without real sleeping.
    paperloom_core::fetch::arxiv_limiter::LIMITER().set_clock([this] { return std::chrono::nanoseconds(now.load()); },
                                                              [this](std::chrono::nanoseconds d) { now += d.count(); });
  }
  void TearDown() override {
    // Both callbacks hold a pointer to this fixture and must be replaced before it is destroyed.
    paperloom_core::fetch::arxiv_limiter::LIMITER().set_clock({}, {});
    forget_cached("");
  }
  // Builds a feed with one entry and adds v1 to the id, as arXiv does. The tests pass and expect
  // ids without the version.
  static std::string atom(const std::string& id, const std::string& title) {
    return R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><id>http://arxiv.org/abs/)" + id +
           "v1</id><title>" + title + "</title><published>2024-01-05T00:00:00Z</published></entry></feed>";
  }
};

TEST_F(FeedCommands, ArxivNewAsksOnceThenServesFromTheCache) {
  server.respond("GET", "/api/query", {200, atom("2401.00007", "New"), "application/atom+xml"});
  // The limit of 500 is over the maximum, so the request below must carry max_results=50.
  Json args = parse(R"({"args":{"categories":["cs.LG"],"limit":500}})");
  auto r = ct::call("feed_arxiv_new", args);
  ASSERT_TRUE(r) << ct::error_text(r);
  EXPECT_EQ((*r)["items"][0]["published"], "2024-01-05");
  EXPECT_TRUE((*r)["period"].is_null());
  ASSERT_TRUE(ct::call("feed_arxiv_new", args));
  // Two equal calls made one request, so the second was answered from the cache.
  ASSERT_EQ(server.count("GET", "/api/query"), 1u);
  EXPECT_EQ(server.requests()[0].query,
            "search_query=cat%3Acs.LG&sortBy=submittedDate&sortOrder=descending&max_results=50");
  // Nothing to ask: an empty report, no request.
  auto empty = ct::call("feed_arxiv_new", parse(R"({"args":{"categories":["Bad!"]}})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)["items"].empty());
  EXPECT_EQ(server.count("GET", "/api/query"), 1u);
}

TEST_F(FeedCommands, HackerNewsCompletesStoriesFromArxivAndSurvivesAFailedLookup) {
  server.respond("GET", "/api/v1/search", FakeHttpServer::json(R"({"hits":[
    {"url":"https://arxiv.org/abs/2401.00001","objectID":"1","title":"Story","points":50,"num_comments":4}]})"));
  server.respond("GET", "/api/query", {200, atom("2401.00001", "From arXiv"), "application/atom+xml"});
  // Zero days is clamped to 1, which gives this call its own cache entry. The calls further down
  // leave `days` out and share a different one.
  auto r = ct::call("feed_hackernews", parse(R"({"args":{"days":0}})"));
  ASSERT_TRUE(r) << ct::error_text(r);
  // The arXiv title replaces the story's, while the source and the points still come from Hacker
  // News.
  EXPECT_EQ((*r)["items"][0]["hit"]["title"], "From arXiv");
  EXPECT_EQ((*r)["items"][0]["hit"]["source"], "hackernews");
  EXPECT_EQ((*r)["items"][0]["points"], 50);
  auto reqs = server.requests();
  EXPECT_THAT(reqs[0].query, HasSubstr("hitsPerPage=300"));
  EXPECT_THAT(reqs[1].query, HasSubstr("id_list=2401.00001&max_results=1"));

  // From here the metadata lookup fails. The feed must still succeed, with the title the story was
  // posted under.
  server.respond("GET", "/api/query", {503, "busy", "text/plain"});
  auto fallback = ct::call("feed_hackernews", parse(R"({"args":{"force":true}})"));
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)["items"][0]["hit"]["title"], "Story");

  // The entry stored by the fallback call is still fresh, so the calls below need `force` to meet
  // the broken answers.
  server.respond("GET", "/api/v1/search", FakeHttpServer::json("not json"));
  EXPECT_THAT(ct::call("feed_hackernews", parse(R"({"args":{"force":true}})")),
              HasError(HasSubstr("Hacker News: unexpected response (")));
  server.respond("GET", "/api/v1/search", {500, "", "text/plain"});
  EXPECT_THAT(ct::call("feed_hackernews", parse(R"({"args":{"force":true}})")), HasError("Hacker News HTTP 500"));
  // The failures left the earlier report in place.
  auto cached = ct::call("feed_hackernews", parse(R"({"args":{}})"));
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["items"][0]["hit"]["title"], "Story");
}

TEST_F(FeedCommands, ArxivLookupEncodesIdsAndSendsOnlyPlainOnes) {
  server.respond("GET", "/api/query", {200, atom("2401.00001", "X"), "application/atom+xml"});
  // Two of these six ids are plain. The others carry query characters such as & and #, or
  // full-width digits, which look like digits but are not ASCII.
  auto r = arxiv_lookup({"2401.00001", "2401.00002&max_results=9999", "hep-th/9901001v2", "２４０１.００００３",
                         "2401.00004#x", "2401.0000?"});
  ASSERT_TRUE(r);
  ASSERT_EQ(server.requests().size(), 1u);
  // max_results counts the ids that were sent, 2, not the 6 that were given.
  EXPECT_EQ(server.requests()[0].query, "id_list=2401.00001,hep-th/9901001v2&max_results=2");
  EXPECT_TRUE(r->contains("2401.00001"));
  server.clear_requests();
  // When no id is usable the lookup answers an empty map without a request, so the server's list
  // stays empty.
  EXPECT_TRUE(arxiv_lookup({"&", "?"})->empty());
  EXPECT_TRUE(server.requests().empty());
  server.respond("GET", "/api/query", {503, "", "text/plain"});
  EXPECT_THAT(arxiv_lookup({"2401.00001"}), HasError("arXiv HTTP 503"));
}

TEST_F(FeedCommands, HuggingFaceFallsBackToThePreviousSpan) {
  // One item is under the eight that settle the current month, so the feed asks for the previous
  // month and gets two. Two is more than one, so it falls back.
  std::string few = R"([{"paper":{"id":"2401.00001","title":"One"}}])";
  std::string more = R"([{"paper":{"id":"2401.00001","title":"One"}},{"paper":{"id":"2401.00002","title":"Two"}}])";
  std::atomic<int> asked{0};
  server.on("GET", "/api/daily_papers", [&](const FakeHttpServer::Request& req) {
    // A trending request has no month parameter and gets an object instead of a list. Returning
    // here also keeps it out of `asked`, which counts the month requests.
    if (req.param("month").empty()) return FakeHttpServer::json("{}");
    return FakeHttpServer::json(++asked == 1 ? few : more);
  });
  auto r = ct::call("feed_huggingface", parse(R"({"args":{"period":"month"}})"));
  ASSERT_TRUE(r) << ct::error_text(r);
  EXPECT_EQ((*r)["fellBack"], true);
  EXPECT_EQ((*r)["items"].size(), 2u);
  EXPECT_EQ(server.count("GET", "/api/daily_papers"), 2u);
  // Trending asks with sort=trending; an object answer is an empty list.
  auto t = ct::call("feed_huggingface", parse(R"({"args":{"period":"trending"}})"));
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)["items"].empty());
  // The period has no default when it comes from JSON, although the argument struct has one.
  EXPECT_THAT(ct::call("feed_huggingface", parse(R"({"args":{}})")), HasError(HasSubstr("period")));
}

TEST(EuropePmc, StripTagsAndResults) {
  // Block tags such as p and br become a space so that words don't run together, while inline tags
  // vanish. Entities are decoded once, so &amp;lt; gives &lt; and not <. An unclosed tag drops the
  // rest of the text, but a lone > stays.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"<p>One</p><p>Two</p>", " One  Two "}, {"a<i>b</i>c", "abc"}, {"x<br/>y", "x y"},
               {"&amp;lt; &lt;b&gt;", "&lt; <b>"}, {"open <tag never", "open "}, {"a > b", "a > b"}};
  for (const auto& c : cases) EXPECT_EQ(strip_tags(c.in), c.out) << c.in;
  auto item = europepmc_result_to_item(parse(R"({"id":"PPR1","title":"<i>Quokka</i>   preprint...","doi":" 10.1101/ABC ",
    "authorList":{"author":[{"firstName":"Ada","lastName":"Lovelace"},{"fullName":"Turing A"},{"lastName":"Only"}]},
    "abstractText":"<h4>Aim</h4>Words","firstPublicationDate":"2024-03-01","pubYear":"20x4","citedByCount":3,
    "bookOrReportDetails":{"publisher":" bioRxiv "}})"));
  ASSERT_TRUE(item);
  // Tags, repeated spaces and the trailing dots are all removed from the title.
  EXPECT_EQ(item->hit.title, "Quokka preprint");
  // The canonical id holds the DOI trimmed and lower-cased, while `value` below is trimmed but
  // keeps its case.
  EXPECT_EQ(item->hit.canonical_id, "doi:10.1101/abc");
  EXPECT_EQ(item->hit.value, "10.1101/ABC");
  // An author needs a full name or both name parts, so the one with just a last name is left out.
  EXPECT_THAT(item->hit.authors, ElementsAre("Ada Lovelace", "Turing A"));
  EXPECT_EQ(item->hit.abstract_, "Aim Words");
  // pubYear is the unusable text 20x4, yet the year is still found; it agrees with the first
  // publication date.
  EXPECT_EQ(item->hit.year, 2024);
  EXPECT_EQ(item->venue, "bioRxiv");
  EXPECT_EQ(item->citations, 3u);
  EXPECT_EQ(item->hit.source, "europepmc");
  auto no_doi = europepmc_result_to_item(parse(R"({"id":"PPR9","title":"T","pubYear":"2023"})"));
  ASSERT_TRUE(no_doi);
  // Without a DOI there is no canonical id, and the link goes to the article page built from the
  // record's own id.
  EXPECT_EQ(no_doi->hit.canonical_id, "");
  EXPECT_EQ(no_doi->hit.url, paperloom_core::net::base(ep::kEuropePmcSite) + "/article/PPR/PPR9");
  EXPECT_EQ(no_doi->hit.year, 2023);
  // A title of dots has nothing left after cleaning, and a record without a title is refused.
  EXPECT_FALSE(europepmc_result_to_item(parse(R"({"title":"..."})")));
}

TEST_F(FeedCommands, EuropePmcAsksPreprintsOfThePhrasesAndReportsItsError) {
  // The override includes a path, because the feed adds /search to the base address. The server
  // therefore sees /rest/search.
  paperloom_core::net::ScopedBase pmc{ep::kEuropePmcApi, server.base_url() + "/rest"};
  server.respond("GET", "/rest/search", FakeHttpServer::json(R"({"resultList":{"result":[{"id":"P1","title":"A preprint"}]}})"));
  auto r = ct::call("feed_europepmc", parse(R"({"args":{"keywords":["gut microbiome","Gut Microbiome!"],"days":0}})"));
  ASSERT_TRUE(r) << ct::error_text(r);
  EXPECT_EQ((*r)["items"].size(), 1u);
  const auto q = server.requests()[0].param("query");
  // The two spellings of the keyword collapse into one phrase, so there is no OR in the query.
  EXPECT_THAT(q, ::testing::StartsWith("(\"gut microbiome\") AND SRC:PPR AND FIRST_PDATE:["));
  EXPECT_EQ(server.requests()[0].param("pageSize"), "30");
  // This error arrives as an ordinary successful answer, so it must be recognised by its errMsg
  // field.
  server.respond("GET", "/rest/search", FakeHttpServer::json(R"({"errMsg":"bad query"})"));
  EXPECT_THAT(ct::call("feed_europepmc", parse(R"({"args":{"keywords":["x"],"force":true}})")), HasError("Europe PMC: bad query"));
  EXPECT_THAT(ct::call("feed_europepmc", parse(R"({"args":{}})")), HasError(HasSubstr("keywords")));
  // The keyword has no usable characters, which counts as nothing to ask and gives an empty report
  // instead of an error.
  auto none = ct::call("feed_europepmc", parse(R"({"args":{"keywords":["&&"]}})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["items"].empty());
}

TEST(OpenAlexRising, TopicIdsAndWorkItems) {
  // An id may come as a full address or a path; the last segment is trimmed and upper-cased, and
  // must then be T followed by digits alone.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } ids[] = {{" https://openalex.org/t10320 ", "T10320"}, {"T1", "T1"}, {"T", std::nullopt}, {"W123", std::nullopt},
             {"T12a", std::nullopt}, {"topics/ T77 ", "T77"}};
  for (const auto& c : ids) EXPECT_EQ(topic_id(c.in), c.out) << c.in;
  // Only a bracketed part at the very end of the name is removed, and only one of them: A (B) (C)
  // keeps (B), and (2021) in the middle stays.
  struct Venue {
    const char* name;
    std::optional<std::string> venue;
  } venues[] = {{"Journal of Things (JoT)", "Journal of Things"}, {"arXiv (Cornell University)", "arXiv"},
                {"A (B) (C)", "A (B)"}, {"Proceedings (2021) Workshop", "Proceedings (2021) Workshop"}, {"   ", std::nullopt}};
  for (const auto& v : venues) {
    Json work = parse(R"({"id":"https://openalex.org/W1","title":"T","doi":"https://doi.org/10.1/x"})");
    // Indexing creates the missing levels, so the record needs no primary_location in its literal.
    work["primary_location"]["source"]["display_name"] = v.name;
    auto item = openalex_work_to_item(work);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->venue, v.venue) << v.name;
  }
  auto counted = openalex_work_to_item(parse(R"({"id":"W1","title":"T","cited_by_count":5000000000,"publication_date":"2024-05-06"})"));
  ASSERT_TRUE(counted);
  // The count is held at the 32-bit maximum instead of wrapping.
  EXPECT_EQ(counted->citations, 4294967295u);
  EXPECT_EQ(counted->published, "2024-05-06");
  EXPECT_FALSE(openalex_work_to_item(parse(R"({"id":"W1"})")));
}

TEST_F(FeedCommands, OpenAlexRisingSendsTheLibrarysKeyButNeverShowsIt) {
  paperloom_core::net::ScopedBase oa{ep::kOpenAlexApi, server.base_url()};
  paperloom_testing::TempLibrary lib;
  paperloom_testing::write_file(lib.hidden() / "settings.json", R"({"openalex":{"api_key":"SECRETKEY","polite_mailto":"me@example.org"}})");
  server.respond("GET", "/works", FakeHttpServer::json(R"({"results":[{"id":"W1","title":"Rising","cited_by_count":40},{"id":"W2"}]})"));
  Json args = Json::object();
  // The ids mix case, form, a duplicate and an invalid entry, and should reduce to T1 and T2. One
  // day is below this feed's minimum of 7 and is raised to it.
  args["args"] = {{"rootPath", lib.root().string()}, {"topicIds", {"t2", "https://openalex.org/T1", "T2", "bad"}}, {"days", 1}};
  auto r = ct::call("feed_openalex_rising", args);
  ASSERT_TRUE(r) << ct::error_text(r);
  // The server sent two works, but W2 has no title and is left out.
  ASSERT_EQ((*r)["items"].size(), 1u);
  EXPECT_EQ((*r)["items"][0]["citations"], 40);
  const auto q = server.requests()[0].query;
  // The encoded form of T1|T2 followed by a comma, which shows that the ids were sorted, merged
  // and closed by the next filter.
  EXPECT_THAT(q, HasSubstr("primary_topic.id%3AT1%7CT2%2C"));
  EXPECT_EQ(server.requests()[0].param("select"),
            "id,doi,title,display_name,publication_year,publication_date,ids,authorships,cited_by_count,"
            "abstract_inverted_index,primary_location");
  // The key and the contact address follow the feed's own parameters, with the @ encoded.
  EXPECT_THAT(q, HasSubstr("%2Cprimary_location&api_key=SECRETKEY&mailto=me%40example.org"));
  {
    // The library's settings are read on a cache hit too.
    paperloom_testing::write_file(lib.hidden() / "settings.json", "{not json");
    paperloom_testing::LogCapture logs;
    args["args"]["rootPath"] = lib.root().string();
    ASSERT_TRUE(ct::call("feed_openalex_rising", args));
    // Still one request, so the call was a hit, while the warning below shows that the broken
    // settings were read anyway.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn, "universe settings parse failed; using defaults"), 1u);
    // Puts valid settings back so the remaining calls don't run on defaults.
    paperloom_testing::write_file(lib.hidden() / "settings.json",
                                  R"({"openalex":{"api_key":"SECRETKEY","polite_mailto":"me@example.org"}})");
  }
  server.respond("GET", "/works", {503, "", "text/plain"});
  // `force` stays set in `args` for the call after this one too.
  args["args"]["force"] = true;
  auto failed = ct::call("feed_openalex_rising", args);
  EXPECT_THAT(failed, HasError("OpenAlex HTTP 503"));
  args["args"]["topicIds"] = {"nothing"};
  auto none = ct::call("feed_openalex_rising", args);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["items"].empty());
  // One request from the first call and one that got the 503. The call without a valid topic added
  // none, even with `force` set.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(OpenAlexGet, KeyNeverInMessages) {
  paperloom_core::universe_settings::OpenAlexCreds creds{"SECRETKEY", "me@example.org"};
  // Nothing is expected to answer at this address, so the request fails without an HTTP status.
  // The URL itself does contain the key, which is what makes the check on the message meaningful.
  const std::string url = openalex_url("http://127.0.0.1:1/works", {{"filter", "x"}}, creds);
  EXPECT_THAT(url, HasSubstr("api_key=SECRETKEY"));
  auto r = openalex_get(url, creds);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), ::testing::StartsWith("OpenAlex: "));
  EXPECT_THAT(r.error().display(), Not(HasSubstr("SECRETKEY")));
  FakeHttpServer server;
  server.respond("GET", "/works", {500, "", "text/plain"});
  // An answer with status 500 takes the other path, where the message is exactly the service name
  // and the status.
  EXPECT_THAT(openalex_get(openalex_url(server.base_url() + "/works", {}, creds), creds), HasError("OpenAlex HTTP 500"));
  server.respond("GET", "/works", {429, "slow down", "text/plain"});
  auto limited = openalex_get(openalex_url(server.base_url() + "/works", {}, creds), creds);
  ASSERT_FALSE(limited);
  // Status 429 gets a message of its own rather than the general HTTP form.
  EXPECT_THAT(limited.error().display(), Not(HasSubstr("OpenAlex HTTP")));
}

// A list where the record belongs is refused like any argument of the wrong
// type, also by the feeds whose every field may be left out.
TEST(FeedArguments, AListForTheRecordIsRefused) {
  for (const char* name : {"feed_arxiv_new", "feed_hackernews", "feed_europepmc", "feed_huggingface"}) {
    // Inside this namespace `testing` means paperloom_lib::commands::testing, not GoogleTest,
    // which is why GoogleTest names are written with a leading `::`. An empty list is used because
    // it has no element that could be blamed instead.
    auto r = testing::call(name, Json{{"args", Json::array()}});
    // The dump runs only when the assertion fails, which is when `r` holds a value to print.
    ASSERT_FALSE(r) << name << " answered " << r->dump();
    EXPECT_THAT(r.error().display(), StartsWith("invalid args `args`")) << name;
  }
}

}  // namespace
}  // namespace paperloom_lib::commands::feeds
