/*
 * Drives FakeHttpServer with a real httplib client over loopback, so routes, logging and body
 * modes are checked from the client's side. Each test builds its own server on its own port,
 * registers routes, sends requests and then checks the answers; the first one also reads the
 * request log.
 */
#include "testing/fake_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace paperloom_testing {
namespace {

TEST(FakeHttpServer, CannedAnswersSequencesAndRecordedRequests) {
  FakeHttpServer server;
  server.respond("GET", "/works", FakeHttpServer::json(R"({"ok":true})"));
  FakeHttpServer::Response limited = FakeHttpServer::json("{}", 429);
  limited.headers = {{"Retry-After", "2"}};
  server.respond_sequence("GET", "/limited", {limited, FakeHttpServer::json(R"({"n":2})")});

  httplib::Client client("127.0.0.1", server.port());
  auto a = client.Get("/works?filter=doi%3A10.1%2Fx", {{"User-Agent", "paperloom-test"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, R"({"ok":true})");
  auto b1 = client.Get("/limited");
  auto b2 = client.Get("/limited");
  // The sequence holds two answers, so this third request gets the last one again.
  auto b3 = client.Get("/limited");
  EXPECT_EQ(b1->status, 429);
  EXPECT_EQ(b1->get_header_value("Retry-After"), "2");
  EXPECT_EQ(b2->status, 200);
  EXPECT_EQ(b3->status, 200);
  EXPECT_EQ(client.Get("/missing")->status, 404);

  auto reqs = server.requests();
  // One request to /works, three to /limited and the unrouted /missing, which is logged too.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].param("filter"), "doi:10.1/x");
  EXPECT_EQ(reqs[0].header("user-agent"), "paperloom-test");
  EXPECT_EQ(server.count("GET", "/limited"), 3u);
}

TEST(FakeHttpServer, TruncatedBodyBreaksTheTransfer) {
  FakeHttpServer server;
  FakeHttpServer::Response r = FakeHttpServer::json(std::string(10000, 'x'));
  r.truncate_at = 100;
  server.respond("GET", "/big", r);
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/big");
  // The break may show up as a failed result or as a short body, depending on the client; either
  // passes as long as the full 10000 bytes do not arrive.
  EXPECT_TRUE(!res || res->body.size() < 10000);
}

TEST(FakeHttpServer, HandlersSeeBodiesAndPrefixRoutes) {
  FakeHttpServer server;
  server.on("POST", "/api/*", [](const FakeHttpServer::Request& req) {
    return FakeHttpServer::json("{\"echo\":\"" + req.path + ":" + req.body + "\"}", 201);
  });
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Post("/api/items", "hello", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"echo":"/api/items:hello"})");
}

}  // namespace
}  // namespace paperloom_testing
