#include "core/search/epo.h"

#include <gtest/gtest.h>

#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/universe_settings.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::search::epo {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::LogCapture;
using Clock = std::chrono::steady_clock;

constexpr const char* kTokenPath = "/auth/accesstoken";
constexpr const char* kSearchPath = "/rest-services/published-data/search/biblio";

TEST(EpoQueries, ToCql) {
  struct Case {
    const char* in;
    std::optional<std::string> cql;
  } cases[] = {
      {"pa=siemens and ti=robot", "pa=siemens and ti=robot"},
      {"ti all \"robot arm\"", "ti all \"robot arm\""},
      {"robot arm", "ta all \"robot arm\""},
      {"\"robot arm\"", "ta=\"robot arm\""},
      {"self-driving cars!", "ta all \"self driving cars\""},
      {"?!-", std::nullopt},
      {"   ", std::nullopt},
      {"\"!!\"", std::nullopt},
      {"a b c d e f g h i j k", "ta all \"a b c d e f g h i j\""},
      {"Größe über", "ta all \"Größe über\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_cql(c.in), c.cql) << c.in;
}

TEST(EpoQueries, XmlChildText) {
  EXPECT_EQ(xml_child_text("<e:error><e:code>CLIENT.CQL</e:code><e:message> bad\n  query &amp; more </e:message></e:error>", "message"),
            "bad query & more");
  EXPECT_EQ(xml_child_text("<a><message>open", "message"), std::nullopt);
  EXPECT_EQ(xml_child_text("<a><message/></a>", "message"), std::nullopt);
  EXPECT_EQ(xml_child_text("not xml", "message"), std::nullopt);
}

TEST(EpoQueries, SignInFailures) {
  EXPECT_EQ(sign_in_failure(401, ""), "EPO didn't accept this consumer key and secret.");
  EXPECT_EQ(sign_in_failure(400, "<error><message>invalid_client</message></error>"),
            "EPO didn't accept this consumer key and secret.");
  EXPECT_EQ(sign_in_failure(403, "<e><message>m</message><description>blocked</description></e>"),
            "EPO refused the sign-in: blocked");
  EXPECT_EQ(sign_in_failure(403, "<e><message>m</message></e>"), "EPO refused the sign-in: m");
  EXPECT_EQ(sign_in_failure(403, ""), "EPO refused the sign-in.");
  EXPECT_EQ(sign_in_failure(500, "<e><message>down</message></e>"), "EPO sign-in failed (HTTP 500): down");
  EXPECT_EQ(sign_in_failure(502, "oops"), "EPO sign-in failed (HTTP 502).");
}

TEST(EpoQueries, TokenAnswers) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> lifetime;
    const char* error;
  } cases[] = {
      {R"({"access_token":" t ","expires_in":"3600"})", 3600, nullptr},
      {R"({"access_token":"t","expires_in":" +20 "})", 20, nullptr},
      {R"({"access_token":"t","expires_in":1200})", 1200, nullptr},
      {R"({"access_token":"t"})", 1199, nullptr},
      {R"({"access_token":"t","expires_in":-5})", 1199, nullptr},
      {R"({"access_token":"t","expires_in":2.5})", 1199, nullptr},
      {R"({"access_token":"t","expires_in":"soon"})", 1199, nullptr},
      {R"({"expires_in":1})", std::nullopt, "EPO's sign-in answered with something other than a token."},
      {"<xml/>", std::nullopt, "EPO's sign-in answered with something other than a token."},
      {R"({"access_token":"  "})", std::nullopt, "EPO's sign-in answered without a token."},
  };
  for (const auto& c : cases) {
    auto r = parse_token_response(c.body);
    if (c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->first, "t");
      EXPECT_EQ(r->second, *c.lifetime) << c.body;
    }
  }
}

TEST(EpoQueries, SearchFailures) {
  auto err = [](const char* code, const char* message) {
    std::string b = "<fault>";
    if (code) b += std::string("<code>") + code + "</code>";
    if (message) b += std::string("<message>") + message + "</message>";
    return b + "</fault>";
  };
  struct Case {
    int status;
    std::optional<std::string> rejection;
    std::string body;
    std::optional<std::string> text;
  } cases[] = {
      {400, {}, err("CLIENT.CQL", "bad"), "EPO couldn't read this query: bad"},
      {400, {}, err("CLIENT.InvalidQuery", nullptr), "EPO couldn't read this query."},
      {400, {}, err("OTHER", "m"), "EPO patent search HTTP 400: m"},
      {403, "RegisteredQuotaPerWeek", err(nullptr, "has a message"),
       "This week's free EPO allowance is used up. It resets on Monday at 00:00 UTC."},
      {403, "IndividualQuotaPerHour", "", "EPO's hourly limit is reached. Try again later in the hour."},
      {403, {}, err("CLIENT.RobotDetected", "x"), "EPO is throttling searches right now. Try again in a minute."},
      {403, {}, err(nullptr, "no"), "EPO refused the search: no"},
      {403, {}, "", "EPO refused the search (HTTP 403)."},
      {404, {}, "", std::nullopt},
      {404, {}, err("SERVER.EntityNotFound", "none"), std::nullopt},
      {404, {}, err("SERVER.Other", nullptr), "EPO patent search HTTP 404"},
      {408, {}, "", "EPO timed out on this query. Try fewer or more specific terms."},
      {413, {}, "", "This query matches too much for EPO to return. Add more specific terms."},
      {500, {}, "", "EPO patent search HTTP 500"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_failure(c.status, c.rejection, c.body), c.text) << c.status << c.body;
}

constexpr const char* kResults = R"(<?xml version="1.0" encoding="UTF-8"?>
<ops:world-patent-data xmlns:ops="http://ops.epo.org" xmlns="http://www.epo.org/exchange">
 <ops:biblio-search><ops:search-result>
  <exchange-documents><exchange-document country="EP" doc-number="1234567" kind="A1" family-id="42">
   <bibliographic-data>
    <publication-reference>
     <document-id document-id-type="epodoc"><doc-number>EP1234567</doc-number><date>19990101</date></document-id>
     <document-id document-id-type="docdb"><country>EP</country><date>20240315</date></document-id>
    </publication-reference>
    <parties>
     <applicants>
      <applicant data-format="docdb"><applicant-name><name>ACME CORP [US]</name></applicant-name></applicant>
      <applicant data-format="original"><applicant-name><name>Acme  Corporation, </name></applicant-name></applicant>
     </applicants>
     <inventors>
      <inventor data-format="original"><inventor-name><name>Doe, Jane</name></inventor-name></inventor>
      <inventor data-format="original"><inventor-name><name>Doe, Jane</name></inventor-name></inventor>
     </inventors>
    </parties>
    <invention-title lang="de">Roboterarm</invention-title>
    <invention-title lang="EN">Robot  arm</invention-title>
   </bibliographic-data>
   <abstract lang="en"><p>First.</p><p>Second &amp; last.</p></abstract>
  </exchange-document></exchange-documents>
  <exchange-documents><exchange-document country="DE" doc-number="1" kind="B" status="INVALID result"><bibliographic-data><invention-title>x</invention-title></bibliographic-data></exchange-document></exchange-documents>
  <exchange-documents><exchange-document country="DE" doc-number="2" kind="A"><bibliographic-data>
    <invention-title lang="en">This record is not available</invention-title><invention-title lang="de">Etwas</invention-title>
  </bibliographic-data></exchange-document></exchange-documents>
  <exchange-documents><exchange-document country="DE" doc-number="3" kind="U1"><bibliographic-data>
    <publication-reference><document-id document-id-type="docdb"><date>2019</date></document-id></publication-reference>
    <parties><applicants><applicant data-format="docdb"><applicant-name><name>ACME CORP [US]</name></applicant-name></applicant></applicants></parties>
    <invention-title lang="de">Nur deutsch</invention-title><invention-title/><abstract lang="de">loose text</abstract>
  </bibliographic-data></exchange-document></exchange-documents>
  <exchange-documents><exchange-document country="FR" doc-number="4" kind="A"><bibliographic-data>
    <publication-reference><document-id document-id-type="docdb"><date>201903</date></document-id></publication-reference>
    <invention-title>Sans date</invention-title></bibliographic-data></exchange-document></exchange-documents>
  <exchange-documents><exchange-document country="FR" doc-number="5" kind="A"><bibliographic-data><invention-title>Cut</invention-title>
)";

TEST(EpoResults, ReadsRecordsAndStopsAtTheBreak) {
  auto hits = parse_search_results(kResults);
  ASSERT_EQ(hits.size(), 3u);
  const auto& a = hits[0];
  EXPECT_EQ(a.canonical_id, "patent:EP1234567A1");
  EXPECT_EQ(a.title, "Robot arm");
  EXPECT_EQ(a.abstract_, "First.\n\nSecond & last.");
  EXPECT_EQ(a.year, 2024);
  EXPECT_EQ(a.authors, std::vector<std::string>{"Doe, Jane"});
  EXPECT_EQ(a.url, "https://worldwide.espacenet.com/patent/search?q=pn%3DEP1234567A1");
  ASSERT_TRUE(a.patent);
  EXPECT_EQ(a.patent->publication_date, "2024-03-15");
  EXPECT_EQ(a.patent->family_id, "42");
  EXPECT_EQ(a.patent->applicants, std::vector<std::string>{"Acme Corporation"});
  const auto& b = hits[1];
  EXPECT_EQ(b.value, "DE3U1");
  EXPECT_EQ(b.title, "Nur deutsch");
  EXPECT_FALSE(b.abstract_);
  EXPECT_EQ(b.authors, std::vector<std::string>{"ACME CORP"});
  EXPECT_EQ(b.patent->publication_date, "2019");
  EXPECT_EQ(b.year, 2019);
  EXPECT_FALSE(hits[2].patent->publication_date);
  EXPECT_FALSE(hits[2].year);
}

struct EpoSearch : ::testing::Test {
  FakeHttpServer server;
  net::ScopedBase ops{net::endpoints::kEpoOps, server.base_url()};
  Clock::time_point now = Clock::now();
  TokenSlot slot{[this] { return now; }};
  universe_settings::EpoCreds creds{"KEY", "SECRET"};

  void token(const std::string& body, int status = 200) { server.respond("POST", kTokenPath, FakeHttpServer::json(body, status)); }
  void results(int status = 200, std::string body = kResults) {
    server.respond("POST", kSearchPath, {status, std::move(body), "application/xml"});
  }
};

TEST_F(EpoSearch, CredentialsComeFirstAndBlankQueriesSendNothing) {
  universe_settings::EpoCreds none{" ", ""};
  for (const char* q : {"robot", "  "}) {
    auto r = search_patents(q, none, 25, slot);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("Patent search needs a free EPO Open Patent Services key."));
  }
  EXPECT_TRUE(search_patents("  ", creds, 25, slot)->empty());
  EXPECT_TRUE(search_patents("?!", creds, 25, slot)->empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(EpoSearch, SignInRequestRangeAndBody) {
  token(R"({"access_token":"TOK","expires_in":"3600"})");
  results();
  auto hits = search_patents("robot arm", creds, 0, slot);
  ASSERT_THAT(hits, IsOk());
  EXPECT_EQ(hits->size(), 3u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Basic S0VZOlNFQ1JFVA==");
  EXPECT_EQ(reqs[0].body, "grant_type=client_credentials");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer TOK");
  EXPECT_EQ(reqs[1].header("x-ops-range"), "1-1");
  EXPECT_EQ(reqs[1].header("accept"), "application/xml");
  EXPECT_EQ(reqs[1].body, "q=ta+all+%22robot+arm%22");
  ASSERT_TRUE(search_patents("x", creds, 250, slot));
  EXPECT_EQ(server.requests().back().header("x-ops-range"), "1-100");
  ASSERT_TRUE(search_patents("x", creds, 25, slot));
  EXPECT_EQ(server.requests().back().header("x-ops-range"), "1-25");
  EXPECT_EQ(server.count("POST", kTokenPath), 1u);
}

TEST_F(EpoSearch, TokenLifeCycle) {
  token(R"({"access_token":"TOK","expires_in":"3600"})");
  results();
  ASSERT_TRUE(search_patents("x", creds, 5, slot));
  now += std::chrono::seconds(3539);
  ASSERT_TRUE(search_patents("x", creds, 5, slot));
  EXPECT_EQ(server.count("POST", kTokenPath), 1u);
  now += std::chrono::seconds(1);
  ASSERT_TRUE(search_patents("x", creds, 5, slot));
  EXPECT_EQ(server.count("POST", kTokenPath), 2u);
  universe_settings::EpoCreds changed{"KEY", "OTHER"};
  ASSERT_TRUE(search_patents("x", changed, 5, slot));
  EXPECT_EQ(server.count("POST", kTokenPath), 3u);

  token(R"({"access_token":"T2"})");
  ASSERT_TRUE(search_patents("x", creds, 5, slot));
  now += std::chrono::seconds(1138);
  ASSERT_TRUE(search_patents("x", creds, 5, slot));
  EXPECT_EQ(server.count("POST", kTokenPath), 4u);
  now += std::chrono::seconds(1);
  ASSERT_TRUE(search_patents("x", creds, 5, slot));
  EXPECT_EQ(server.count("POST", kTokenPath), 5u);

  token(R"({"access_token":"SHORT","expires_in":30})");
  now += std::chrono::hours(2);
  ASSERT_TRUE(search_patents("x", creds, 5, slot));
  ASSERT_TRUE(search_patents("x", creds, 5, slot));
  EXPECT_EQ(server.count("POST", kTokenPath), 7u);
}

TEST_F(EpoSearch, FailedSignInKeepsTheOldEntry) {
  token(R"({"access_token":"TOK","expires_in":"3600"})");
  results();
  ASSERT_TRUE(search_patents("x", creds, 5, slot));
  token("", 401);
  universe_settings::EpoCreds wrong{"KEY", "WRONG"};
  auto r = search_patents("x", wrong, 5, slot);
  EXPECT_EQ(r.error().display(),
            "EPO didn't accept this consumer key and secret. Check them in Settings → Integrations → EPO patents.");
  ASSERT_TRUE(search_patents("x", creds, 5, slot));
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer TOK");
}

TEST_F(EpoSearch, ExpiredTokenIsRenewedOnce) {
  token(R"({"access_token":"TOK"})");
  results(401, "");
  auto r = search_patents("x", creds, 5, slot);
  EXPECT_EQ(r.error().display(), "EPO patent search HTTP 401");
  EXPECT_EQ(server.count("POST", kTokenPath), 2u);
  EXPECT_EQ(server.count("POST", kSearchPath), 2u);

  server.clear_requests();
  server.respond_sequence("POST", kSearchPath,
                          {{400, "<fault><message>invalid_access_token</message></fault>", "application/xml"},
                           {200, kResults, "application/xml"}});
  auto ok = search_patents("x", creds, 5, slot);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(server.count("POST", kTokenPath), 1u);
}

TEST_F(EpoSearch, RefusalsBecomeMessages) {
  token(R"({"access_token":"TOK"})");
  FakeHttpServer::Response weekly{403, "<fault><message>quota</message></fault>", "application/xml"};
  weekly.headers = {{"X-Rejection-Reason", "RegisteredQuotaPerWeek"}};
  server.respond("POST", kSearchPath, weekly);
  EXPECT_EQ(search_patents("x", creds, 5, slot).error().display(),
            "This week's free EPO allowance is used up. It resets on Monday at 00:00 UTC.");
  results(404, "<fault><code>SERVER.EntityNotFound</code></fault>");
  EXPECT_TRUE(search_patents("x", creds, 5, slot)->empty());
  results(404, "<fault><code>SERVER.Else</code></fault>");
  EXPECT_EQ(search_patents("x", creds, 5, slot).error().display(), "EPO patent search HTTP 404");
}

TEST_F(EpoSearch, CheckCredentials) {
  LogCapture logs;
  EXPECT_EQ(check_credentials({"KEY", "  "}).error().display(), "Enter both the consumer key and the consumer secret.");
  EXPECT_TRUE(server.requests().empty());
  net::ScopedBase process_ops{net::endpoints::kEpoOps, server.base_url()};
  token(R"({"access_token":"TOK"})");
  EXPECT_TRUE(check_credentials({" KEY ", "SECRET"}));
  EXPECT_EQ(server.requests().back().header("authorization"), "Basic S0VZOlNFQ1JFVA==");
  token("<fault><message>invalid_client</message></fault>", 400);
  auto r = check_credentials({"KEY", "SECRET"});
  EXPECT_EQ(r.error().display(), "EPO didn't accept this consumer key and secret.");
  for (const auto& rec : logs.records()) EXPECT_EQ(rec.message.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace paperloom_core::search::epo
