/*
 * Checks the OpenAlex client and its matching stage at two levels. The plain tests call functions
 * with literal input and mostly compare exact results, so a change of wording, key order or
 * rounding shows up here. The fixture tests run fetch_and_save against a local scripted server: a
 * test writes metadata.yaml into a temporary folder, fills `works` and `list` with answers, runs
 * the stage, then inspects the requests made, openalex.json, the cache or the log. The script must
 * be in place before the stage runs, and several tests assert the order of requests as well as the
 * outcome.
 */
#include "core/pipeline/openalex.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/pipeline/work_cache.h"
#include "core/universe_settings.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pipeline::openalex {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::LogCapture;
using paperloom_testing::TempDir;
using paperloom_testing::read_file;
using paperloom_testing::write_file;

// An empty string stands for a credential that is not set: with_auth then leaves its parameter
// out, so `creds()` leaves a URL unchanged.
OpenAlexCreds creds(std::string key = {}, std::string mail = {}) {
  OpenAlexCreds c;
  c.api_key = std::move(key);
  c.polite_mailto = std::move(mail);
  return c;
}

// The separator depends on the URL: '&' when it already has a query, '?' when it has none. Values
// are form-encoded, so the '&' in "k&1" becomes %26 and cannot start a parameter of its own, and
// the space in "x y@z" becomes '+'.
TEST(OpenAlexClient, WithAuthAndRedaction) {
  EXPECT_EQ(with_auth("/works?search=x", creds("k&1", "x y@z")), "/works?search=x&api_key=k%261&mailto=x+y%40z");
  EXPECT_EQ(with_auth("/works?search=x", creds()), "/works?search=x");
  EXPECT_EQ(with_auth("/works/W1", creds("key")), "/works/W1?api_key=key");

  // Redaction compares whole parameter names and needs a value to replace: `api_keys=1`, the empty
  // piece between "&&" and a bare `mailto` come back byte for byte.
  EXPECT_EQ(redact_url("/works?api_key=secret&search=x&mailto=a%40b"), "/works?api_key=***&search=x&mailto=***");
  EXPECT_EQ(redact_url("/works/W1"), "/works/W1");
  EXPECT_EQ(redact_url("/works?api_keys=1&&mailto"), "/works?api_keys=1&&mailto");
}

TEST(OpenAlexClient, RateLimitMessages) {
  auto headers = [](std::vector<std::pair<std::string, std::string>> items) {
    net::Headers h;
    for (auto& [k, v] : items) h.add(k, v);
    return h;
  };
  const std::string daily_key = "OpenAlex daily budget for your API key used up; try again after midnight UTC";
  const std::string daily_free =
      "OpenAlex daily free budget used up; add a free API key in Settings → Integrations or try after midnight UTC";
  const std::string burst = "OpenAlex rate limit hit (over 100 requests per second); try again in a moment";
  EXPECT_EQ(rate_limit_message(headers({}), R"({"error":"not_enough_credits"})", true), daily_key);
  EXPECT_EQ(rate_limit_message(headers({{"X-RateLimit-Remaining-USD", " 0.5 "}}), "{}", false), burst);
  EXPECT_EQ(rate_limit_message(headers({{"x-ratelimit-remaining-usd", "0.0004"}}), "{}", false), daily_free);
  EXPECT_EQ(rate_limit_message(headers({{"x-ratelimit-remaining-usd", "0.5"}}), "not_enough_credits", false), daily_free);
  struct Reset {
    std::string value, hint;
  } resets[] = {{"5400", " (in about 2 h)"}, {"7199", " (in about 2 h)"}, {"3599", " (in under an hour)"},
                {"-5", ""},               {"soon", ""},              {"0", " (in under an hour)"},
                {"+7200", " (in about 2 h)"}, {"0x1p13", ""},            {"nan", ""},
                // Values past any integer type are still written as the number of hours they are.
                {"1e30", " (in about 277777777777777796739760128 h)"}, {"inf", " (in about inf h)"}};
  // These answers carry neither a remaining budget nor a body, so they take the daily message, and
  // the reset seconds decide just the hint: 5400 / 3600 = 1.5 is shown as 2 h, and 3599 is under
  // an hour. Negative, non-numeric, hexadecimal and NaN values add no hint.
  for (const auto& r : resets) {
    EXPECT_EQ(rate_limit_message(headers({{"x-ratelimit-reset", r.value}}), "", true), daily_key + r.hint) << r.value;
  }
}

TEST(OpenAlexClient, AnswerReaders) {
  EXPECT_EQ(results_of(Json::parse(R"({"results":[1,2]})")).size(), 2u);
  EXPECT_TRUE(results_of(Json::parse("[1]")).empty());
  EXPECT_TRUE(results_of(Json::parse("{}")).empty());

  // The index maps a word to its positions, and the text is rebuilt by sorting on position. Two
  // words at the same position are ordered by the word itself, so {"b":[0],"a":[0]} gives "a b"
  // whatever the key order. Positions that are negative or not integers are skipped, as is a value
  // that is not an array.
  EXPECT_EQ(reconstruct_abstract(Json::parse(R"({"world":[1],"Hello":[0]})")), "Hello world");
  EXPECT_EQ(reconstruct_abstract(Json::parse(R"({"b":[0],"a":[0]})")), "a b");
  EXPECT_EQ(reconstruct_abstract(Json::parse(R"({"x":[2.0]})")), "");
  EXPECT_EQ(reconstruct_abstract(Json::parse(R"({"x":[-1, 5], "y": "no"})")), "x");
  EXPECT_FALSE(work_abstract(Json::parse(R"({"abstract_inverted_index":null})")));
  EXPECT_EQ(work_abstract(Json::parse(R"({"abstract_inverted_index":{"Hi":[0]}})")), "Hi");

  // Fifty words of 100 bytes with 49 spaces make 5049 bytes, well past the cap. The bound of 4003
  // is 4000 bytes of text plus the three UTF-8 bytes of "…".
  Json long_index = Json::object();
  std::string word = "é" + std::string(98, 'w');  // 100 bytes, starting with a two-byte character
  Json positions = Json::array();
  for (int i = 0; i < 50; ++i) positions.push_back(i);
  long_index[word] = positions;
  std::string rebuilt = reconstruct_abstract(long_index);
  EXPECT_LE(rebuilt.size(), 4003u);
  EXPECT_TRUE(rebuilt.ends_with("…"));
}

// The expected id comes from the second work, although the first work already has "Jane Smith" as
// a raw_author_name; returning at the first raw name would give A1. The id comes back without its
// URL prefix, and a blank name or an empty list yields nothing.
TEST(OpenAlexClient, AuthorIdsOnWorks) {
  auto works = Json::parse(R"([
    {"authorships":[{"raw_author_name":"Jane Smith","author":{"id":"https://openalex.org/A1"}},
                    {"author":{"display_name":"J. Smith","id":"https://openalex.org/A2"}}]},
    {"authorships":[{"author":{"display_name":"Jane Smith","id":"https://openalex.org/A5023888391"}}]}
  ])");
  std::vector<Json> list(works.begin(), works.end());
  EXPECT_EQ(author_id_on_works(list, "Jane Smith"), "A5023888391");
  EXPECT_EQ(author_id_on_works(list, "   "), std::nullopt);
  EXPECT_EQ(author_id_on_works({}, "Jane Smith"), std::nullopt);

  // The second record is found through display_name_alternatives, since its display_name "J. S."
  // is not the name asked for. The whole record is returned, so the caller can read its id.
  auto candidates = Json::parse(R"([{"display_name":"Bob Jones"},{"display_name":"J. S.","display_name_alternatives":["Jane Smith"],"id":"A9"}])");
  std::vector<Json> cands(candidates.begin(), candidates.end());
  auto picked = pick_author_candidate(cands, "Jane Smith");
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)["id"], "A9");
  EXPECT_FALSE(pick_author_candidate(cands, "Nobody Here"));
  // Names of another type are passed over; the others of the same record still count.
  auto odd = Json::parse(R"([["Jane Smith"],{"display_name":5,"display_name_alternatives":[3,"Jane Smith"],"id":"A7"}])");
  auto odd_pick = pick_author_candidate(std::vector<Json>(odd.begin(), odd.end()), "Jane Smith");
  ASSERT_TRUE(odd_pick);
  EXPECT_EQ((*odd_pick)["id"], "A7");
}

TEST(OpenAlexClient, AuthorWorksDois) {
  net::ScopedBase doi(net::endpoints::kDoiResolver, "https://doi.org");
  net::ScopedBase api(net::endpoints::kOpenAlexApi, "https://api.example");
  auto prepared = prepare_author_dois(
      {"  10.1000/ABC ", "https://doi.org/https://doi.org/10.1/x", "doi:10.2/y", "10.3/a|b", "  ", "HTTPS://DOI.ORG/10.4/z"});
  EXPECT_EQ(prepared, (std::vector<std::string>{"10.1000/ABC", "10.1/x", "doi:10.2/y", "HTTPS://DOI.ORG/10.4/z"}));
  std::vector<std::string> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back("10.1/" + std::to_string(i));
  EXPECT_EQ(prepare_author_dois(sixty).size(), 50u);
  // Decoded, the filter reads doi:10.1/x|10.2/y: one clause whose alternatives are joined by '|'.
  // per-page equals the number of DOIs asked for, here 2.
  EXPECT_EQ(author_works_url({"10.1/x", "10.2/y"}, creds("", "m@x")),
            "https://api.example/works?filter=doi%3A10.1%2Fx%7C10.2%2Fy&per-page=2&select=id%2Cdoi%2Cauthorships&mailto=m%40x");
  EXPECT_FALSE(author_works_url({}, creds()));
}

// Two forms pass: an archive name with seven digits (hep-th/9901001), and four digits, a dot and
// four or five digits with an optional version. Surrounding blanks are ignored, but a prefix or a
// URL fails.
TEST(OpenAlexMatchingKeys, ArxivIdsAndShortIds) {
  for (const char* yes : {"hep-th/9901001", "math.GT/0309136", "2301.12345", "2301.12345v2", " 0704.0001 "})
    EXPECT_TRUE(looks_like_arxiv(yes)) << yes;
  for (const char* no : {"2301.123", "230.12345", "arXiv:2301.12345", "", "https://arxiv.org/abs/2301.12345"})
    EXPECT_FALSE(looks_like_arxiv(no)) << no;
  // A version is dropped only when 'v' is followed by digits up to the end. "2301.12345v" has no
  // digits after it, and the 'v' inside "solv-int" is followed by other text, so both stay whole.
  EXPECT_EQ(normalize_arxiv("2301.12345v2"), "2301.12345");
  EXPECT_EQ(normalize_arxiv("2301.12345v"), "2301.12345v");
  EXPECT_EQ(normalize_arxiv("solv-int/9901001"), "solv-int/9901001");
  // The last part of the URL must be a 'W' with something after it; a bare "W", an author id and
  // an empty last part give nothing.
  EXPECT_EQ(short_work_id(" https://openalex.org/W2741809807 "), "W2741809807");
  EXPECT_EQ(short_work_id("https://openalex.org/"), std::nullopt);
  EXPECT_EQ(short_work_id("W"), std::nullopt);
  EXPECT_EQ(short_work_id("https://openalex.org/A123"), std::nullopt);
  EXPECT_EQ(surname("Smith, John"), "smith");
  EXPECT_EQ(arxiv_year(std::nullopt, std::string("2019-01-01")), 2019);
}

TEST(OpenAlexMatchingKeys, SidecarFormat) {
  // The confidence is rounded to four decimals, 0.95238 to 0.9524. The time stamp is set by
  // make_sidecar, so the test checks its length (20 characters, as in 2026-12-14T18:10:09Z) and
  // then overwrites it to compare the whole text.
  auto s = make_sidecar(Json::parse(R"({"id":"https://openalex.org/W1","b":1,"a":2})"), "fuzzy-title-author-year", 0.95238);
  EXPECT_EQ(s.matched_id, "https://openalex.org/W1");
  EXPECT_EQ(s.match_confidence, 0.9524);
  EXPECT_EQ(s.fetched_at.size(), 20u);
  s.fetched_at = "2026-12-14T18:10:09Z";
  // The sidecar's own members keep a fixed order, while the keys inside `work` are sorted: id, b,
  // a is written as a, b, id.
  EXPECT_EQ(serialize_sidecar(s),
            "{\n  \"version\": 1,\n  \"fetched_at\": \"2026-12-14T18:10:09Z\",\n  \"match_method\": "
            "\"fuzzy-title-author-year\",\n  \"match_confidence\": 0.9524,\n  \"matched_id\": "
            "\"https://openalex.org/W1\",\n  \"work\": {\n    \"a\": 2,\n    \"b\": 1,\n    \"id\": "
            "\"https://openalex.org/W1\"\n  },\n  \"referenced_works_resolved\": []\n}");
  // A work that is not an object still makes a sidecar, with an empty matched_id. A missing
  // confidence is left out of the text instead of being written as null.
  auto plain = make_sidecar(Json::parse("[1]"), "doi", std::nullopt);
  EXPECT_EQ(plain.matched_id, "");
  EXPECT_EQ(serialize_sidecar(plain).find("match_confidence"), std::string::npos);
}

// A scripted OpenAlex: work lookups by decoded id, list requests by a callback.
class OpenAlexStage : public ::testing::Test {
 protected:
  FakeHttpServer api;
  // Must stay below `api`: members are initialized in declaration order, and this one needs the
  // running server's base URL.
  net::ScopedBase base{net::endpoints::kOpenAlexApi, api.base_url()};
  TempDir root;
  // The folder's name is itself a valid arXiv identifier, which the stage falls back to when the
  // metadata gives none. Tests that want no arXiv lookups use a folder with another name.
  std::filesystem::path folder = root / "2301.12345";
  WorkCache cache;
  // Held while the handler looks up `works` or runs `list`, so the callbacks run one at a time and
  // can count calls or append to a vector without a lock of their own.
  std::mutex mutex;
  std::map<std::string, FakeHttpServer::Response> works;  // "/works/<id>" -> answer
  // The default answer is an empty result list, so a search finds nothing unless the test scripts
  // it.
  std::function<FakeHttpServer::Response(const FakeHttpServer::Request&)> list =
      [](const FakeHttpServer::Request&) { return FakeHttpServer::json(R"({"results":[]})"); };

  void SetUp() override {
    std::filesystem::create_directories(folder);
    api.on("GET", "/works*", [this](const FakeHttpServer::Request& r) {
      std::lock_guard lock(mutex);
      // The bare path is a search or a batch request; a longer path is a lookup of one work, and
      // one that is not scripted answers 404, which the stage takes as "no such work" before
      // trying its next strategy.
      if (r.path == "/works") return list(r);
      auto it = works.find(r.path);
      if (it != works.end()) return it->second;
      return FakeHttpServer::Response{404, R"({"error":"not found"})", "application/json"};
    });
  }
  void meta(const std::string& yaml) { write_file(folder / "metadata.yaml", yaml); }
  // Turns the request log into a short list that shows the order of strategies. Search and filter
  // are joined, so a title search reads "list:Deep Graph Networks".
  std::vector<std::string> work_paths() {
    std::vector<std::string> out;
    for (const auto& r : api.requests()) out.push_back(r.path == "/works" ? "list:" + r.param("search") + r.param("filter") : r.path);
    return out;
  }
  Json sidecar() { return Json::parse(read_file(folder / "openalex.json")); }
};

// The DOI is trimmed before the lookup and wins over the arXiv identifier in the folder's name. A
// match by identifier carries no confidence, and the matched work itself goes into the cache under
// its short id, W9.
TEST_F(OpenAlexStage, MetadataDoiMatchesFirst) {
  works["/works/doi:10.1000/xyz"] = FakeHttpServer::json(R"({"id":"https://openalex.org/W9","title":"T"})");
  meta("doi: '  10.1000/xyz  '\n");
  auto r = fetch_and_save(folder, creds("sekret", "me@example.org"), cache);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(*r);
  auto req = api.requests().at(0);
  EXPECT_EQ(req.param("api_key"), "sekret");
  EXPECT_EQ(req.param("mailto"), "me@example.org");
  EXPECT_EQ(req.header("user-agent"), "paperloom/1.0 (mailto:me@example.org)");
  auto s = sidecar();
  EXPECT_EQ(s["match_method"], "doi");
  EXPECT_FALSE(s.contains("match_confidence"));
  EXPECT_EQ(s["matched_id"], "https://openalex.org/W9");
  EXPECT_EQ(s["referenced_works_resolved"], Json::array());
  EXPECT_TRUE(cache.get("W9"));
}

TEST_F(OpenAlexStage, KeysNeverReachTheLog) {
  LogCapture logs;
  meta("doi: 10.1/none\n");
  // This checks that there is no error, not that something matched: the DOI and the arXiv lookups
  // answer 404 and the run ends with false, after logging several URLs.
  ASSERT_TRUE(fetch_and_save(folder, creds("sekret", "me@example.org"), cache));
  for (const auto& rec : logs.records()) {
    EXPECT_EQ(rec.message.find("sekret"), std::string::npos) << rec.message;
    for (const auto& [k, v] : rec.fields) {
      EXPECT_EQ(v.find("sekret"), std::string::npos) << k;
      EXPECT_EQ(v.find("me%40example.org"), std::string::npos) << k;
    }
  }
  // The id is sent as one encoded path segment (doi%3A10.1%2Fnone), whereas the server matches
  // decoded paths; that is why the keys of `works` are written with plain ':' and '/'.
  EXPECT_GE(logs.count(log::Level::Info, "[openalex] 404 " + api.base_url() +
                                             "/works/doi%3A10.1%2Fnone?api_key=***&mailto=***"),
            1u);
}

// The version suffix v3 is removed before the three arXiv strategies run. The search may return
// unrelated works, so a hit must name the identifier: W1 has another DOI and is passed over, W2
// carries 2301.12345 in its location id. The title is then never searched.
TEST_F(OpenAlexStage, ArxivStrategiesInOrderThenSearch) {
  list = [](const FakeHttpServer::Request& r) {
    return FakeHttpServer::json(R"({"results":[{"id":"https://openalex.org/W1","doi":"https://doi.org/10.1/other"},
      {"id":"https://openalex.org/W2","primary_location":{"id":"pmh:oai:arXiv.org:2301.12345"}}]})");
  };
  meta("arxiv_id: 2301.12345v3\ntitle: Whatever\n");
  auto r = fetch_and_save(folder, creds(), cache);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(*r);
  EXPECT_EQ(work_paths(), (std::vector<std::string>{"/works/doi:10.48550/arXiv.2301.12345", "/works/arxiv:2301.12345",
                                                    "list:arXiv:2301.12345"}));
  EXPECT_EQ(api.requests().at(2).param("per-page"), "5");
  EXPECT_EQ(sidecar()["match_method"], "arxiv-search");
  EXPECT_EQ(sidecar()["matched_id"], "https://openalex.org/W2");
}

TEST_F(OpenAlexStage, ArxivCandidateRules) {
  LogCapture logs;
  // A prefixed id fails the check; the folder name is then not consulted.
  meta("arxiv_id: 'arXiv:2301.12345'\n");
  ASSERT_TRUE(fetch_and_save(folder, creds(), cache));
  // With neither a DOI nor a title in the metadata, nothing else is left to ask, so a rejected
  // identifier means no request at all.
  EXPECT_TRUE(api.requests().empty());
  EXPECT_EQ(logs.count(log::Level::Info, "[openalex] arxiv candidate \"arXiv:2301.12345\" failed looks_like_arxiv"), 1u);

  // A blank arxiv_id beside an id: the folder's name gives the identifier.
  api.clear_requests();
  // 9999.99999 has a valid form, so the path requested tells which source was used. A blank string
  // and a YAML null are different cases: the first leads to the folder's name, the second to `id`.
  meta("arxiv_id: '  '\nid: 9999.99999\n");
  ASSERT_TRUE(fetch_and_save(folder, creds(), cache));
  ASSERT_FALSE(api.requests().empty());
  EXPECT_EQ(api.requests().at(0).path, "/works/doi:10.48550/arXiv.2301.12345");

  // No arxiv_id value at all: id is used.
  api.clear_requests();
  meta("arxiv_id:\nid: 2201.00001\n");
  ASSERT_TRUE(fetch_and_save(folder, creds(), cache));
  EXPECT_EQ(api.requests().at(0).path, "/works/doi:10.48550/arXiv.2201.00001");
}

// The metadata has no DOI, so the one in crossref.json is trimmed and tried; it answers 404 and
// the title search follows. W1 fails on its title (read from display_name), W2 on its authors, W3
// on a year two away from 2021. W4 is one year off, which is accepted, and W5 after it does not
// replace it. Letter case and final punctuation do not lower the title score, hence 1.0.
TEST_F(OpenAlexStage, CrossrefDoiAndFuzzyWithReasons) {
  LogCapture logs;
  write_file(folder / "crossref.json", R"({"matched_doi":" 10.5/cr "})");
  list = [](const FakeHttpServer::Request&) {
    return FakeHttpServer::json(R"({"results":[
      {"id":"W1","display_name":"Graph Neural Networks: A Review"},
      {"id":"W2","title":"Deep Graph Networks","authorships":[{"author":{"display_name":"Zed Nobody"}}]},
      {"id":"W3","title":"Deep Graph Networks","publication_year":2019,"authorships":[{"author":{"display_name":"Ann Lee"}}]},
      {"id":"https://openalex.org/W4","title":"Deep graph networks.","publication_year":2020,"authorships":[{"author":{"display_name":"Ann Lee"}}]},
      {"id":"W5","title":"Deep Graph Networks!","publication_year":2021.0,"authorships":[{"author":{"display_name":"A. Lee"}}]}
    ]})");
  };
  meta("title: Deep Graph Networks\nauthors: [Ann Lee]\npublished: '2021-03-01'\n");
  std::filesystem::path plain = root / "plain-folder";
  // Renamed after both files are written, so they move along; the new name is no arXiv identifier,
  // which keeps the arXiv strategies out of the request list. `folder` must follow, as sidecar()
  // reads through it.
  std::filesystem::rename(folder, plain);
  folder = plain;
  auto r = fetch_and_save(folder, creds(), cache);
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(*r);
  EXPECT_EQ(work_paths(), (std::vector<std::string>{"/works/doi:10.5/cr", "list:Deep Graph Networks"}));
  auto s = sidecar();
  EXPECT_EQ(s["match_method"], "fuzzy-title-author-year");
  EXPECT_EQ(s["matched_id"], "https://openalex.org/W4");
  EXPECT_EQ(s["match_confidence"], 1.0);
  EXPECT_EQ(logs.count(log::Level::Info, "[openalex] fuzzy: 5 candidates returned"), 1u);
}

// Candidates are checked for title, then authors, then year, and the first failure is the one
// reported: W2 has no authors but is listed for its title score of 0.77, and W3 has no year but is
// listed for its authors. A `published` value of just "2021" is enough for the year check.
TEST_F(OpenAlexStage, FuzzyAllRejectedListsReasons) {
  LogCapture logs;
  list = [](const FakeHttpServer::Request&) {
    return FakeHttpServer::json(R"({"results":[
      {"id":"W1"},
      {"id":"W2","title":"Deep Graph Networks for Speech","authorships":[]},
      {"id":"W3","title":"Deep Graph Networks","authorships":[{"author":{"display_name":"Zed Nobody"}}]},
      {"id":"W4","title":"Deep Graph Networks","publication_year":2019,"authorships":[{"author":{"display_name":"Ann Lee"}}]}
    ]})");
  };
  std::filesystem::path plain = root / "plain";
  std::filesystem::create_directories(plain);
  write_file(plain / "metadata.yaml", "title: Deep Graph Networks\nauthors: [Ann Lee]\npublished: '2021'\n");
  auto r = fetch_and_save(plain, creds(), cache);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(std::filesystem::exists(plain / "openalex.json"));
  EXPECT_EQ(logs.count(log::Level::Info,
                       "[openalex] fuzzy: all rejected - no-title; title=0.77 \"Deep Graph Networks for Speech\"; "
                       "authors-mismatch \"Deep Graph Networks\"; year=2019≠2021 \"Deep Graph Networks\""),
            1u);
  // Without this flag the loop would pass silently if the message were never logged. `tried` names
  // the strategies that really ran, here the title search alone.
  bool found = false;
  for (const auto& rec : logs.records()) {
    if (rec.message == "[openalex] no match - every attempted strategy returned no candidate") {
      found = true;
      ASSERT_TRUE(rec.field("tried"));
      EXPECT_EQ(*rec.field("tried"), "[\"fuzzy\"]");
    }
  }
  EXPECT_TRUE(found);
}

// The list has 253 entries: W1000 to W1250, a repeat and an author id. The last two drop out,
// leaving 251 works; W1000 is already cached, so 250 are fetched in requests of 100, 100 and 50.
// The resolved list still holds 251 in the order of the references, with the cached record first.
TEST_F(OpenAlexStage, ReferencedWorksThroughTheCacheInChunks) {
  Json work = Json::parse(R"({"id":"https://openalex.org/W100","referenced_works":[]})");
  for (int i = 0; i < 251; ++i) work["referenced_works"].push_back("https://openalex.org/W" + std::to_string(1000 + i));
  work["referenced_works"].push_back("https://openalex.org/W1000");  // repeated
  work["referenced_works"].push_back("https://openalex.org/A5");     // not a work
  works["/works/doi:10.1/x"] = FakeHttpServer::json(work.dump());
  cache.insert("W1000", Json::parse(R"({"id":"https://openalex.org/W1000","cached":true})"));
  std::vector<std::size_t> chunk_sizes;
  list = [&](const FakeHttpServer::Request& r) {
    std::string filter = r.param("filter");
    EXPECT_TRUE(filter.starts_with("openalex:"));
    EXPECT_EQ(r.param("per-page"), "100");
    Json results = Json::array();
    std::size_t n = 0;
    // Skips the nine characters of "openalex:"; the loop then splits the rest at '|' and echoes
    // one work per id, so the size of a request can be counted.
    std::string ids = filter.substr(9);
    std::size_t start = 0;
    while (start <= ids.size()) {
      auto bar = ids.find('|', start);
      std::string id = ids.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      ++n;
      results.push_back(Json{{"id", "https://openalex.org/" + id}});
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    chunk_sizes.push_back(n);
    return FakeHttpServer::json(Json{{"results", results}}.dump());
  };
  meta("doi: 10.1/x\n");
  auto r = fetch_and_save(folder, creds(), cache);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(chunk_sizes, (std::vector<std::size_t>{100, 100, 50}));
  auto s = sidecar();
  ASSERT_EQ(s["referenced_works_resolved"].size(), 251u);
  EXPECT_EQ(s["referenced_works_resolved"][0]["cached"], true);
  EXPECT_TRUE(cache.get("W1250"));
  EXPECT_TRUE(cache.get("W100"));
}

// 150 references make two requests. The first brings W2000, which is cached at once; the second is
// refused. The match is written before references are resolved, so openalex.json exists with an
// empty list while the call returns the error, and a later run can reuse W2000.
TEST_F(OpenAlexStage, RateLimitOnSecondChunkWritesMatchAndFails) {
  Json work = Json::parse(R"({"id":"https://openalex.org/W100","referenced_works":[]})");
  for (int i = 0; i < 150; ++i) work["referenced_works"].push_back("W" + std::to_string(2000 + i));
  works["/works/doi:10.1/x"] = FakeHttpServer::json(work.dump());
  int calls = 0;
  list = [&](const FakeHttpServer::Request&) {
    if (++calls == 1) return FakeHttpServer::json(R"({"results":[{"id":"https://openalex.org/W2000"}]})");
    FakeHttpServer::Response limited{429, R"({"error":"not_enough_credits"})", "application/json"};
    limited.headers = {{"X-RateLimit-Reset", "5400"}};
    return limited;
  };
  meta("doi: 10.1/x\n");
  auto r = fetch_and_save(folder, creds("k"), cache);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "OpenAlex daily budget for your API key used up; try again after midnight UTC (in about 2 h)");
  EXPECT_EQ(sidecar()["referenced_works_resolved"], Json::array());
  EXPECT_TRUE(cache.get("W2000"));
}

// A 503 is logged and counts as no answer, so the next strategy runs; a 429 ends the whole run.
// Hence two requests and no title search, although the metadata has a title. The earlier
// openalex.json stays as it was.
TEST_F(OpenAlexStage, RateLimitDuringSearchStopsAndWritesNothing) {
  works["/works/doi:10.48550/arXiv.2301.12345"] = FakeHttpServer::Response{503, "busy", "text/plain"};
  works["/works/arxiv:2301.12345"] = FakeHttpServer::Response{429, "{}", "application/json"};
  write_file(folder / "openalex.json", "older");
  meta("title: Some Title\n");
  LogCapture logs;
  auto r = fetch_and_save(folder, creds(), cache);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("OpenAlex daily free budget used up"));
  EXPECT_EQ(read_file(folder / "openalex.json"), "older");
  EXPECT_EQ(logs.count(log::Level::Warn, "openalex non-2xx"), 1u);
  EXPECT_EQ(work_paths().size(), 2u);
}

TEST_F(OpenAlexStage, UnreadableMetadataIsAnError) {
  // The folder was never created, so reading the metadata fails before any lookup.
  auto r = fetch_and_save(root / "missing", creds(), cache);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("read metadata.yaml: "));
}

}  // namespace
}  // namespace paperloom_core::pipeline::openalex

namespace paperloom_core::pipeline::openalex {
namespace {

// Writes a sidecar and reads it back from disk. A missing file is a success holding nothing, while
// text that is not JSON or has no `work` object is an error, so callers can tell "not matched yet"
// from a damaged file.
TEST(OpenAlexSidecarReader, RoundTripAndFaults) {
  auto s = make_sidecar(Json::parse(R"({"id":"https://openalex.org/W7","authorships":[{"author":{"display_name":"Ann Lee"}}]})"),
                        "fuzzy-title-author-year", 0.93);
  s.referenced_works_resolved.push_back(Json::parse(R"({"id":"https://openalex.org/W8"})"));
  paperloom_testing::TempDir dir;
  paperloom_testing::write_file(dir / "openalex.json", serialize_sidecar(s));
  auto back = read_sidecar(dir.path());
  ASSERT_THAT(back, IsOk());
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->matched_id, "https://openalex.org/W7");
  EXPECT_EQ((*back)->match_confidence, 0.93);
  EXPECT_EQ((*back)->referenced_works_resolved.size(), 1u);
  EXPECT_EQ(authorships(**back).size(), 1u);

  paperloom_testing::TempDir empty;
  auto none = read_sidecar(empty.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(parse_sidecar(R"({"work":[1]})"));
  EXPECT_FALSE(parse_sidecar(R"({"version":1})"));
  EXPECT_FALSE(parse_sidecar("not json"));
}

}  // namespace
}  // namespace paperloom_core::pipeline::openalex
