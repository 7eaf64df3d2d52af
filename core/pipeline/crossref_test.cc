/*
 * Checks the Crossref stage from its pure matching keys up to whole runs of fetch_and_save. The
 * key, metadata and CSL tests call functions directly on literals. The CrossrefStage tests write a
 * metadata.yaml into a temporary folder, point the Crossref API and the DOI resolver at two local
 * fake servers, run the stage, and then look at the requests received, the warnings logged and the
 * crossref.json left behind. Answers have to be registered before the stage runs, since it makes
 * its requests inside the call.
 */
#include "core/pipeline/crossref.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_core::pipeline::crossref {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::LogCapture;
using paperloom_testing::TempDir;
using paperloom_testing::read_file;
using paperloom_testing::write_file;

// Any character outside ASCII letters and digits ends a run, accented letters included: in
// "Café-Über" the é, the hyphen and the Ü collapse into one blank, giving "caf ber". Only curly
// quotes join their neighbours, so the curly and the straight apostrophe in "Don't" lead to
// different keys.
TEST(CrossrefKeys, NormalizeTitle) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"“Deep Learning” – A Survey!", "deep learning a survey"},
      {"Don’t Stop Pretraining", "dont stop pretraining"},
      {"Don't Stop Pretraining", "don t stop pretraining"},
      {"  Café-Über 2.0  ", "caf ber 2 0"},
      {"!!!", ""},
      {"", ""},
      {"ATTENTION", "attention"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_title(c.in), c.out) << c.in;
}

// Without a comma only the last blank-separated word counts, so particles are dropped ("van der
// Berg" gives "berg") while a hyphenated name stays whole. Unlike in title keys, letters such as ü
// survive.
TEST(CrossrefKeys, Surname) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Smith, John", "smith"}, {" John  Smith ", "smith"}, {"", ""},          {"   ", ""},
      {"Plato", "plato"},       {"van der Berg", "berg"},   {"Ada Lovelace-King", "lovelace-king"},
      {"Jörg Müller", "müller"},
  };
  for (const auto& c : cases) EXPECT_EQ(surname(c.in), c.out) << c.in;
}

TEST(CrossrefKeys, TitleSimilarity) {
  // Four bigrams on each side with only "ht" in common: 2*1/(4+4) = 0.25.
  EXPECT_DOUBLE_EQ(title_similarity("night", "nacht"), 0.25);
  EXPECT_DOUBLE_EQ(title_similarity("Attention Is All You Need", "Attention is all you need."), 1.0);
  // The keys have 25 and 36 characters, so 24 and 35 bigrams, and all 24 are shared: 2*24/(24+35)
  // = 48/59. The figure holds only if blanks are part of bigrams and repeats count, because "ee"
  // occurs in both "need" and "speech".
  EXPECT_NEAR(title_similarity("Attention Is All You Need", "Attention Is All You Need for Speech"), 0.8135593, 1e-6);
  EXPECT_DOUBLE_EQ(title_similarity("", "anything"), 0.0);
  // A one-letter key has no bigrams. It scores 0 against a different key, but equal keys score 1
  // even then, as the next check shows.
  EXPECT_DOUBLE_EQ(title_similarity("A", "ab"), 0.0);
  EXPECT_DOUBLE_EQ(title_similarity("A", "a!"), 1.0);
}

TEST(CrossrefKeys, AuthorOverlapAndYears) {
  // The family name carries blanks and capitals, so it has to pass through the same trimming and
  // lower-casing as the paper's surnames. An entry with only a `name` never matches, even when the
  // paper lists the identical string.
  auto work = json::Json::parse(R"({"author":[{"name":"ACME Consortium"},{"family":" SMITH "}]})");
  EXPECT_TRUE(author_overlap({"John Smith"}, work));
  EXPECT_FALSE(author_overlap({}, work));
  EXPECT_FALSE(author_overlap({"ACME Consortium"}, json::Json::parse(R"({"author":[{"name":"ACME Consortium"}]})")));
  EXPECT_FALSE(author_overlap({"John Smith"}, json::Json::parse("[1]")));

  EXPECT_EQ(arxiv_year(std::string("2017-06-12"), std::string("2019-01-01")), 2017);
  EXPECT_EQ(arxiv_year(std::nullopt, std::string("2019-01-01")), 2019);
  // The fallback to `updated` depends on `published` being absent, not on it being unusable:
  // "n.d." ends the search although "2019" would parse.
  EXPECT_EQ(arxiv_year(std::string("n.d."), std::string("2019")), std::nullopt);
  EXPECT_EQ(arxiv_year(std::string("+2023"), std::nullopt), 2023);
  EXPECT_EQ(arxiv_year(std::string("May 2023"), std::nullopt), std::nullopt);
  // The digits before the first hyphen overflow 32 bits, which gives no year instead of a wrapped
  // one.
  EXPECT_EQ(arxiv_year(std::string("99999999999-01"), std::nullopt), std::nullopt);

  // A year that is too early does not end the search: 1066 is passed over and `issued` supplies
  // 2004. The checks below treat a float (2021.0), a boolean and 1799 as unusable too, and an
  // empty inner list moves on to `created`.
  EXPECT_EQ(crossref_year(json::Json::parse(
                R"({"published-print":{"date-parts":[[1066]]},"issued":{"date-parts":[[2004,3]]}})")),
            2004);
  EXPECT_EQ(crossref_year(json::Json::parse(R"({"created":{"date-parts":[[2021.0]]}})")), std::nullopt);
  EXPECT_EQ(crossref_year(json::Json::parse(R"({"issued":{"date-parts":[[]]},"created":{"date-parts":[[2020]]}})")),
            2020);
  EXPECT_EQ(crossref_year(json::Json::parse("3")), std::nullopt);
  // Members of another shape are passed over, the first entry of `date-parts` is
  // the one that counts, and a work given as an array is no work.
  EXPECT_EQ(crossref_year(json::Json::parse(R"({"published-print":"2001","published-online":{"date-parts":"2002"},)"
                                            R"("issued":{"date-parts":[2003,[2004]]},"created":{"date-parts":[[2005,1],[2006]]}})")),
            2005);
  EXPECT_EQ(crossref_year(json::Json::parse(R"({"issued":{"date-parts":[[true]]},"created":{"date-parts":[[1799]]}})")),
            std::nullopt);
  EXPECT_EQ(crossref_year(json::Json::parse(R"([{"date-parts":[[2001]]}])")), std::nullopt);

  // Ten characters of date, the T at index 10, eight of time and the Z make 20, so fractional
  // seconds or a numeric offset would fail here.
  std::string now = now_iso8601();
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

TEST(CrossrefMeta, ParsesOrGivesTheEmptyRecord) {
  // The blanks inside the quoted DOI are kept at this point; trimming happens later, when the
  // stage builds its lookup. The unquoted date has to arrive as text, and unknown keys such as
  // `extra` do no harm.
  auto m = parse_paper_meta("title: A Study\ndoi: ' 10.1/x '\nauthors:\n  - Ann Lee\n  - Bo Chen\npublished: 2019-05-01\nextra: [1, 2]\n");
  EXPECT_EQ(m.title, "A Study");
  EXPECT_EQ(m.doi, " 10.1/x ");
  EXPECT_EQ(m.authors, (std::vector<std::string>{"Ann Lee", "Bo Chen"}));
  EXPECT_EQ(m.published, "2019-05-01");
  EXPECT_FALSE(m.updated);

  // One bad member empties the whole record: a plain string for `authors` or a repeated `title`
  // leaves nothing half filled.
  for (const char* bad : {"title: [unclosed", "title: A\ntitle: B\n", "authors: Ann Lee\n", "- a\n- b\n"}) {
    auto e = parse_paper_meta(bad);
    EXPECT_FALSE(e.title) << bad;
    EXPECT_TRUE(e.authors.empty()) << bad;
  }
  // A key with no value is YAML null and counts as an absent title, not as an empty one.
  EXPECT_FALSE(parse_paper_meta("title:\ndoi: 10.1/x\n").title);
}

TEST(CrossrefMessage, CslTitlesBecomeArrays) {
  // Covers both shapes: a plain string is wrapped in a one-element array, while a value that is
  // already an array must not be wrapped again. Other members pass through, and so does a value
  // that is not an object.
  auto m = csl_to_crossref_message(json::Json::parse(R"({"title":"T","container-title":["C"],"short-container-title":"S","x":"y"})"));
  EXPECT_EQ(m["title"], json::Json::parse(R"(["T"])"));
  EXPECT_EQ(m["container-title"], json::Json::parse(R"(["C"])"));
  EXPECT_EQ(m["short-container-title"], json::Json::parse(R"(["S"])"));
  EXPECT_EQ(m["x"], "y");
  EXPECT_EQ(csl_to_crossref_message(json::Json("plain")), json::Json("plain"));
}

// Gives each test its own pair of servers and its own folder. Members are built in the order
// declared, so the servers must stand before the two base overrides that take their URLs;
// destruction runs the other way, which drops the overrides while the servers still exist.
class CrossrefStage : public ::testing::Test {
 protected:
  FakeHttpServer api;
  FakeHttpServer resolver;
  net::ScopedBase api_base{net::endpoints::kCrossrefApi, api.base_url()};
  net::ScopedBase doi_base{net::endpoints::kDoiResolver, resolver.base_url()};
  TempDir dir;

  // Replaces metadata.yaml in the shared folder and returns that folder, so a test can run the
  // stage again with other metadata while an earlier crossref.json stays in place.
  std::filesystem::path paper(const std::string& yaml) {
    write_file(dir / "metadata.yaml", yaml);
    return dir.path();
  }
  // Parses the file directly instead of through read_sidecar, so a mistake made alike in writer
  // and reader cannot hide.
  json::Json sidecar() { return json::Json::parse(read_file(dir / "crossref.json")); }
};

// The DOI is trimmed before the request, and the sidecar records the spelling in Crossref's answer
// ("10.1000/XYZ"), not the one in the metadata.
TEST_F(CrossrefStage, DoiLookupWritesSortedSidecar) {
  api.respond("GET", "/works/*",
              FakeHttpServer::json(R"({"status":"ok","message":{"title":["A Study"],"DOI":"10.1000/XYZ","author":[{"given":"Ann","family":"Lee"}]}})"));
  auto r = fetch_and_save(paper("doi: '  10.1000/xyz  '\ntitle: A Study\n"), std::string_view("me@example.org"));
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(*r);
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The DOI travels as one encoded path segment.
  EXPECT_EQ(reqs[0].path, "/works/10.1000/xyz");
  EXPECT_EQ(resolver.requests().size(), 0u);

  std::string text = read_file(dir / "crossref.json");
  EXPECT_NE(text.back(), '\n');
  auto s = json::Json::parse(text);
  std::vector<std::string> keys;
  // The ordered JSON type keeps the order found in the file, so walking the members shows how they
  // were written. The top level follows a fixed order, while `message` is sorted by byte value,
  // which puts "DOI" before "author".
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "fetched_at", "match_method", "matched_doi", "message"}));
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["match_method"], "doi");
  EXPECT_EQ(s["matched_doi"], "10.1000/XYZ");
  std::vector<std::string> message_keys;
  for (auto it = s["message"].begin(); it != s["message"].end(); ++it) message_keys.push_back(it.key());
  EXPECT_EQ(message_keys, (std::vector<std::string>{"DOI", "author", "title"}));
  EXPECT_NE(text.find("\n  \"version\": 1,\n"), std::string::npos);
}

// Left unencoded, the "?" would start a query and the "#" would cut off the rest. The handler
// answers without a `message` if a query arrives, so the match itself depends on the encoding.
TEST_F(CrossrefStage, DoiWithQueryCharactersCannotChangeTheRequest) {
  api.on("GET", "/works/*", [](const FakeHttpServer::Request& r) {
    return FakeHttpServer::json(r.query.empty() ? R"({"message":{"DOI":"10.1/a?rows=1000"}})" : R"({"bad":1})");
  });
  auto r = fetch_and_save(paper("doi: 10.1/a?rows=1000#frag\n"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto req = api.requests().at(0);
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.path, "/works/10.1/a?rows=1000#frag");
}

// A 404 from Crossref costs one warning and then the resolver is asked. Its CSL record has no DOI
// here, so matched_doi falls back to the one from the metadata.
TEST_F(CrossrefStage, NotFoundFallsBackToContentNegotiation) {
  LogCapture logs;
  api.respond("GET", "/works/*", {404, "Resource not found.", "text/plain"});
  resolver.respond("GET", "/*",
                   FakeHttpServer::json(R"({"type":"article-journal","title":"A Study","container-title":"J"})"));
  auto r = fetch_and_save(paper("doi: 10.1000/abc\n"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(logs.count(log::Level::Warn, "crossref non-2xx"), 1u);
  auto req = resolver.requests().at(0);
  EXPECT_EQ(req.header("accept"), "application/vnd.citationstyles.csl+json");
  auto s = sidecar();
  EXPECT_EQ(s["match_method"], "doi-content-negotiation");
  EXPECT_FALSE(s.contains("match_confidence"));
  EXPECT_EQ(s["matched_doi"], "10.1000/abc");
  EXPECT_EQ(s["message"]["title"], json::Json::parse(R"(["A Study"])"));
  EXPECT_EQ(s["message"]["container-title"], json::Json::parse(R"(["J"])"));
}

TEST_F(CrossrefStage, ResolverFailuresAreWarningsAndTruncatedBodyIsAnError) {
  LogCapture logs;
  api.respond("GET", "/works/*", {503, "busy", "text/plain"});
  resolver.respond("GET", "/*", {200, "not json", "application/json"});
  auto r = fetch_and_save(paper("doi: 10.1000/abc\n"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  std::string host = resolver.base_url().substr(7);
  EXPECT_EQ(logs.count(log::Level::Warn, host + " CSL json parse failed"), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "crossref.json"));

  FakeHttpServer::Response cut = FakeHttpServer::json(std::string(R"({"message":{"DOI":"x","pad":")") + std::string(5000, 'p') + "\"}}");
  // Cuts a body of over 5000 bytes after 50. A 2xx answer that breaks off is an error for the
  // caller, whereas the 503 and the unparsable JSON above only end in "no match".
  cut.truncate_at = 50;
  api.respond("GET", "/works/*", cut);
  auto e = fetch_and_save(dir.path(), std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), error::Kind::Http);
}

std::string items(const std::string& list) { return R"({"status":"ok","message":{"items":[)" + list + "]}}"; }

// Each rival fails or loses on one point: the first has the lower title score (48/59), the second
// is four years off, the third shares no author. The fourth is one year off and still accepted;
// the fifth also scores 1.0 but comes later, so the earlier candidate is kept.
TEST_F(CrossrefStage, FuzzySearchAcceptsOnlyCloseTitleSharedAuthorNearYear) {
  api.respond("GET", "/works",
              FakeHttpServer::json(items(
                  R"({"title":["Attention Is All You Need for Speech"],"DOI":"10.1/speech","author":[{"family":"Vaswani"}]},)"
                  R"({"title":["Attention is all you need"],"DOI":"10.1/late","author":[{"family":"Vaswani"}],"issued":{"date-parts":[[2021]]}},)"
                  R"({"title":["Attention is all you need."],"DOI":"10.1/other","author":[{"family":"Nobody"}]},)"
                  R"({"title":["Attention Is All You Need"],"DOI":"10.1/right","author":[{"family":"Vaswani"}],"issued":{"date-parts":[[2018]]}},)"
                  R"({"title":["Attention is all you need!"],"DOI":"10.1/later-equal","author":[{"family":"Vaswani"}]})")));
  auto r = fetch_and_save(
      paper("title: Attention Is All You Need\nauthors: [Ashish Vaswani, Noam Shazeer]\npublished: 2017-06-12\n"),
      std::nullopt);
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(*r);
  auto req = api.requests().at(0);
  // Only the first author goes into the query, though the overlap test compares the surnames of
  // all of them.
  EXPECT_EQ(req.query, "query.bibliographic=Attention+Is+All+You+Need&query.author=Ashish+Vaswani&rows=5");
  auto s = sidecar();
  EXPECT_EQ(s["match_method"], "fuzzy-title-author-year");
  EXPECT_EQ(s["matched_doi"], "10.1/right");
  EXPECT_EQ(s["match_confidence"], 1.0);
  // Looks at the raw text because a parsed 1 and 1.0 compare equal.
  EXPECT_NE(read_file(dir / "crossref.json").find("\"match_confidence\": 1.0,"), std::string::npos);
}

// Without authors the search is still sent, but no candidate can share one. In the second run the
// best title has no DOI, and the runner-up, at 30/31 or about 0.97, is not taken in its place.
TEST_F(CrossrefStage, FuzzyWithoutAuthorsOrDoiOnBestCandidateWritesNothing) {
  api.respond("GET", "/works",
              FakeHttpServer::json(items(R"({"title":["A Study of Things"],"author":[{"family":"Lee"}]},)"
                                         R"({"title":["A Study of Thing"],"DOI":"10.1/y","author":[{"family":"Lee"}]})")));
  auto no_authors = fetch_and_save(paper("title: A Study of Things\n"), std::nullopt);
  ASSERT_TRUE(no_authors);
  EXPECT_FALSE(*no_authors);
  EXPECT_EQ(api.requests().at(0).query, "query.bibliographic=A+Study+of+Things&rows=5");

  auto best_lacks_doi = fetch_and_save(paper("title: A Study of Things\nauthors: [Ann Lee]\n"), std::nullopt);
  ASSERT_TRUE(best_lacks_doi);
  EXPECT_FALSE(*best_lacks_doi);
  EXPECT_FALSE(std::filesystem::exists(dir / "crossref.json"));
}

TEST_F(CrossrefStage, NothingToAskAndBrokenMetadata) {
  // Stands for the result of an earlier run: finding nothing to match must leave it untouched.
  write_file(dir / "crossref.json", "old");
  auto r = fetch_and_save(paper("authors: [Ann Lee]\n"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto bad = fetch_and_save(paper("title: [broken\n"), std::nullopt);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  EXPECT_EQ(api.requests().size(), 0u);
  EXPECT_EQ(read_file(dir / "crossref.json"), "old");

  TempDir empty;
  // An unreadable metadata.yaml is an error, while one with broken YAML counts as an empty record
  // and gives false.
  auto missing = fetch_and_save(empty.path(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing, HasError(::testing::StartsWith("read metadata.yaml: ")));
}

TEST_F(CrossrefStage, SidecarReadsBack) {
  api.respond("GET", "/works/*", FakeHttpServer::json(R"({"message":{"DOI":"10.1/r","title":["T"]}})"));
  ASSERT_TRUE(fetch_and_save(paper("doi: 10.1/r\n"), std::nullopt));
  auto back = read_sidecar(dir.path());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->match_method, "doi");
  EXPECT_EQ((*back)->matched_doi, "10.1/r");
  EXPECT_EQ((*back)->message["title"][0], "T");
  TempDir none;
  // The outer result holds a value and the inner optional is empty: a missing sidecar is not a
  // failure.
  EXPECT_FALSE(*read_sidecar(none.path()));
  EXPECT_FALSE(parse_sidecar(R"({"version":1})"));
}

TEST_F(CrossrefStage, ConfidenceKeepsFourDecimals) {
  CrossrefSidecar s;
  s.fetched_at = "2026-12-14T18:10:09Z";
  s.match_method = "fuzzy-title-author-year";
  // 0.93456 becomes 9345.6, rounds to 9346 and gives 0.9346. The rounding is done here, before
  // serializing; the expected text then shows that no stray digits are printed and that keys are
  // sorted at every depth, also in objects inside arrays.
  s.match_confidence = std::round(0.93456 * 10000.0) / 10000.0;
  s.matched_doi = "10.1/x";
  s.message = json::Json::parse(R"({"b":1,"a":{"d":2,"c":[{"z":1,"y":2}]}})");
  EXPECT_EQ(serialize_sidecar(s),
            "{\n  \"version\": 1,\n  \"fetched_at\": \"2026-12-14T18:10:09Z\",\n  \"match_method\": "
            "\"fuzzy-title-author-year\",\n  \"match_confidence\": 0.9346,\n  \"matched_doi\": \"10.1/x\",\n  "
            "\"message\": {\n    \"a\": {\n      \"c\": [\n        {\n          \"y\": 2,\n          \"z\": 1\n        "
            "}\n      ],\n      \"d\": 2\n    },\n    \"b\": 1\n  }\n}");
}

}  // namespace
}  // namespace paperloom_core::pipeline::crossref
