/*
 * Runs the HTTP client, the text encoders and the endpoint lookup against a server on the local
 * machine. Client tests register canned answers or a handler with a FakeHttpServer, send through a
 * fresh Client, then check the returned Response and, in some tests, the requests the server
 * recorded. Failures are checked on two levels: an exchange without an answer must give an error,
 * while an answer with an incomplete body must still give a Response. Several cases depend on
 * time, so their delays and limits are set far enough apart for the outcome to tell which one
 * ended the exchange.
 */
#include "core/net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::net {
namespace {

using paperloom_testing::FakeHttpServer;

// The ten-second limit makes a stuck exchange fail its test instead of blocking the whole run; the
// time-out test passes a shorter one.
Client test_client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  ClientOptions o;
  o.user_agent = "paperloom-test/1";
  o.timeout = timeout;
  return Client(o);
}

// A 429 is still an answer, so `send` succeeds and only `ok()` turns false. The two lookups use a
// different letter case from the one the server was given, which covers the case-blind comparison
// of header names.
TEST(HttpClient, ReadsStatusHeadersAndBody) {
  FakeHttpServer server;
  auto r = FakeHttpServer::json(R"({"ok":true})", 429);
  r.headers = {{"X-RateLimit-Remaining-USD", "0.5"}, {"x-ratelimit-reset", "5400"}};
  server.respond("GET", "/limited", r);
  auto res = test_client().get(server.base_url() + "/limited?x=1", {{"Accept", "application/json"}});
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->status_text(), "429 Too Many Requests");
  EXPECT_FALSE(res->ok());
  EXPECT_EQ(res->headers.get("x-ratelimit-remaining-usd").value_or(""), "0.5");
  EXPECT_EQ(res->headers.get("X-RATELIMIT-RESET").value_or(""), "5400");
  EXPECT_EQ(res->body, R"({"ok":true})");
  auto reqs = server.requests();
  // An ASSERT, because the lines below index the first request; a count other than one would also
  // reveal a repeated request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("user-agent"), "paperloom-test/1");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].param("x"), "1");
  // No compression is asked for: bodies are taken as received.
  EXPECT_EQ(reqs[0].header("accept-encoding"), "");
}

// The client has to request the second address by itself and report that one in `url`, since
// callers read the version that was served ("v3") from it.
TEST(HttpClient, FollowsRedirectsAndReportsFinalAddress) {
  FakeHttpServer server;
  server.respond("GET", "/html/2401.01234", FakeHttpServer::redirect("/html/2401.01234v3"));
  server.respond("GET", "/html/2401.01234v3", {200, "<html></html>", "text/html"});
  auto res = test_client().get(server.base_url() + "/html/2401.01234");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->url, server.base_url() + "/html/2401.01234v3");
  EXPECT_EQ(res->body, "<html></html>");
}

// The address redirects to itself, so the client runs into its default limit of ten redirects.
// That counts as no answer at all, although each single hop did bring a status line.
TEST(HttpClient, EndlessRedirectsAreATransportFailure) {
  FakeHttpServer server;
  server.respond("GET", "/loop", FakeHttpServer::redirect("/loop"));
  auto res = test_client().get(server.base_url() + "/loop");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), error::Kind::Http);
}

// Only 100 of the 10000 body bytes are sent. The status is known by then, so `send` succeeds; the
// loss shows in `body_error`, and `text()` turns it into an Http error for callers that need the
// whole body.
TEST(HttpClient, TruncatedBodyKeepsTheResponseAndFailsTheText) {
  FakeHttpServer server;
  FakeHttpServer::Response r{200, std::string(10000, 'a'), "text/plain"};
  r.truncate_at = 100;
  server.respond("GET", "/cut", r);
  auto res = test_client().get(server.base_url() + "/cut");
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(res->body_error.has_value());
  auto text = res->text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), error::Kind::Http);
}

TEST(HttpClient, RefusedConnectionAndTimeOutAreErrors) {
  int port;
  {
    // The server lives only in this block. Once it is destroyed nothing listens on its port, which
    // gives an address that refuses connections.
    FakeHttpServer gone;
    port = gone.port();
  }
  auto refused = test_client().get("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::Http);
  EXPECT_FALSE(refused.error().display().empty());

  FakeHttpServer slow;
  FakeHttpServer::Response r = FakeHttpServer::json("{}");
  // The answer comes after 1500 ms but the client allows 300 ms, so the limit runs out before a
  // status line arrives and `send` itself fails.
  r.delay_ms = 1500;
  slow.respond("GET", "/slow", r);
  auto timed_out = test_client(std::chrono::milliseconds(300)).get(slow.base_url() + "/slow");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), error::Kind::Http);
}

TEST(HttpClient, BodyLimitAndDownloadToFile) {
  FakeHttpServer server;
  server.respond("GET", "/big", {200, std::string(5000, 'z'), "application/octet-stream"});
  server.respond("GET", "/missing", {404, "no such thing", "text/plain"});
  Client c = test_client();

  // The 5000-byte body exceeds the limit of 1000. The answer is kept and `body_error` names the
  // limit, which is why the test looks for "1000" in its text.
  Request limited;
  limited.url = server.base_url() + "/big";
  limited.max_body_bytes = 1000;
  auto res = c.send(limited);
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->body_error.has_value());
  EXPECT_NE(res->body_error->find("1000"), std::string::npos);

  paperloom_testing::TempDir dir;
  Request whole;
  whole.url = server.base_url() + "/big";
  std::uint64_t last_progress = 0;
  // Returning true lets the transfer go on; false would abort it.
  whole.on_progress = [&](std::uint64_t got, std::optional<std::uint64_t>) {
    last_progress = got;
    return true;
  };
  auto dl = c.download(whole, dir / "out.bin");
  ASSERT_TRUE(dl);
  EXPECT_TRUE(dl->ok());
  EXPECT_TRUE(dl->body.empty());
  EXPECT_EQ(dl->body_bytes, 5000u);
  EXPECT_EQ(paperloom_testing::read_file(dir / "out.bin"), std::string(5000, 'z'));
  // Only an upper bound is checked, so the test does not rely on a last progress call that reports
  // the full 5000 bytes.
  EXPECT_LE(last_progress, 5000u);

  // A non-2xx body stays in memory and the file stays empty.
  Request missing;
  // The destination is created even for a 404, so a caller must look at the status and not at the
  // file's existence to know whether the download worked.
  missing.url = server.base_url() + "/missing";
  auto nf = c.download(missing, dir / "nf.bin");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "no such thing");
  EXPECT_EQ(paperloom_testing::read_file(dir / "nf.bin"), "");
}

TEST(HttpClient, PostsBodies) {
  FakeHttpServer server;
  // The handler sends the received body back, so comparing the answer with the posted text checks
  // both directions at once.
  server.on("POST", "/echo", [](const FakeHttpServer::Request& r) { return FakeHttpServer::json(r.body); });
  Request post;
  post.method = "POST";
  post.url = server.base_url() + "/echo";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  auto res = test_client().send(post);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"a":1})");
}

TEST(HttpClient, MultipartForms) {
  FakeHttpServer server;
  server.on("POST", "/upload", [](const FakeHttpServer::Request& r) {
    // The first 19 characters are exactly "multipart/form-data"; cutting there drops the boundary
    // parameter, which the test cannot predict.
    return FakeHttpServer::json(r.header("content-type").substr(0, 19) + "|" + std::to_string(r.body.size()));
  });
  paperloom_testing::TempDir dir;
  paperloom_testing::write_file(dir / "a.pdf", "%PDF-1.4 tiny");
  Request post;
  post.method = "POST";
  post.url = server.base_url() + "/upload";
  // One part carries its data in memory and the other names a file. The file part sets no
  // filename, so the name on disk is the default.
  post.multipart = {{"meta", R"({"k":1})", std::nullopt, std::nullopt, std::string("application/json")},
                    {"file", "", dir / "a.pdf", std::nullopt, std::string("application/pdf")}};
  auto res = test_client().send(post);
  ASSERT_THAT(res, IsOk());
  EXPECT_TRUE(res->body.starts_with("multipart/form-data|")) << res->body;
  // The fake server takes the parts apart itself; the announced length shows both went out.
  auto length = std::stoul(server.requests().at(0).header("content-length"));
  // The two payloads have 13 and 7 bytes; the further 100 stand for the boundaries and part
  // headers, so the announced length must exceed 120.
  EXPECT_GT(length, std::string("%PDF-1.4 tiny").size() + std::string(R"({"k":1})").size() + 100);
}

TEST(HttpClient, HeadFirstThenBodyPiecesAndACancelBeforeAnyAnswer) {
  FakeHttpServer server;
  auto streamed = FakeHttpServer::json("first-second", 200);
  streamed.content_type = "text/event-stream";
  streamed.chunked = true;
  // The pause falls after "first-", the sixth byte, so that the client receives the body in two
  // pieces rather than one.
  streamed.pause_at = 6;
  streamed.pause_ms = 50;
  server.respond("GET", "/stream", streamed);
  std::vector<std::string> seen;
  Request req;
  req.url = server.base_url() + "/stream";
  req.on_head = [&](const Response& head) { seen.push_back("head " + std::string(head.headers.get("content-type").value_or(""))); };
  req.on_body = [&](std::string_view piece, std::optional<std::uint64_t>) {
    seen.emplace_back(piece);
    return true;
  };
  ASSERT_THAT(test_client().send(req), IsOk());
  // One entry from `on_head` and two from `on_body`. The pieces are compared joined together, so
  // the exact place of the cut does not matter.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "head text/event-stream");
  EXPECT_EQ(seen[1] + seen[2], "first-second");

  // A server that thinks for long: the cancel check is asked while nothing arrives.
  auto slow = FakeHttpServer::json("{}");
  slow.delay_ms = 1500;
  server.respond("GET", "/slow", slow);
  Request waiting;
  waiting.url = server.base_url() + "/slow";
  const auto started = std::chrono::steady_clock::now();
  // Turns true 100 ms after the start, while the server still holds its answer back until 1500 ms.
  // Ending within 1200 ms therefore proves that the check ran without any data arriving.
  waiting.cancelled = [&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(100); };
  auto cancelled = test_client().send(waiting);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().display(), "the transfer was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
}

// One Client is used by six threads with five requests each, so all 30 must succeed. The threads
// only count successes in an atomic; the comparison waits until every thread has been joined.
TEST(HttpClient, SharedAcrossThreads) {
  FakeHttpServer server;
  server.respond("GET", "/n", FakeHttpServer::json("1"));
  Client c = test_client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto r = c.get(server.base_url() + "/n");
        if (r && r->status == 200 && r->body == "1") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}

// The two encodings differ on purpose: a space becomes '+' in a form but %20 in a path, and '~' is
// escaped only in a form. Text beyond ASCII is encoded byte by byte, so "é" gives two escapes.
TEST(HttpEncoding, FormAndPathEncoding) {
  EXPECT_EQ(form_encode("x y@z*-._~/"), "x+y%40z*-._%7E%2F");
  EXPECT_EQ(form_query({{"query.bibliographic", "Deep Nets"}, {"rows", "5"}}), "query.bibliographic=Deep+Nets&rows=5");
  EXPECT_EQ(encode_path_segment("10.1000/a b?c#d"), "10.1000%2Fa%20b%3Fc%23d");
  EXPECT_EQ(encode_path_keeping_separators("hep-th/9901001v2"), "hep-th/9901001v2");
  EXPECT_EQ(encode_path_keeping_separators("ARXIV:2401.01234 ?x#y%"), "ARXIV:2401.01234%20%3Fx%23y%25");
  EXPECT_EQ(form_encode("é"), "%C3%A9");
}

// Walks through the order of precedence: a ScopedBase wins over the environment variable, which
// wins over the built-in address. The variable is changed between calls and must take effect at
// once, and a trailing '/' is dropped from both overrides.
TEST(Endpoints, ProgramValueEnvironmentAndDefault) {
  static constexpr Endpoint kProbe{"probe_service", "https://probe.example"};
  EXPECT_EQ(base(kProbe), "https://probe.example");
  ::setenv("PAPERLOOM_ENDPOINT_PROBE_SERVICE", "http://env.example/", 1);
  EXPECT_EQ(base(kProbe), "http://env.example");
  {
    // The override ends with this block, after which the environment's value must show again.
    ScopedBase scoped(kProbe, "http://127.0.0.1:9/");
    EXPECT_EQ(base(kProbe), "http://127.0.0.1:9");
  }
  EXPECT_EQ(base(kProbe), "http://env.example");
  ::unsetenv("PAPERLOOM_ENDPOINT_PROBE_SERVICE");
  EXPECT_EQ(base(kProbe), "https://probe.example");
}

}  // namespace
}  // namespace paperloom_core::net
