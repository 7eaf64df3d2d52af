#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "testing/fake_http.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

using paperloom_testing::FakeHttpServer;

Result<Json> fetch(const Json& args) {
  CommandContext ctx;
  return testing::call(ctx, "http_fetch", args);
}

TEST(HttpFetch, PassesMethodHeadersAndBodyAndAnswersAnyStatus) {
  FakeHttpServer server;
  server.respond("POST", "/api/thing", FakeHttpServer::json("{\"error\":\"not_found\"}", 404));
  auto answer = fetch(Json{{"url", server.base_url() + "/api/thing"},
                           {"init", {{"method", "post"}, {"headers", {{"Authorization", "Bearer t"}}}, {"body", "{}"}}}});
  ASSERT_THAT(answer, IsOk());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(*answer, (Json{{"ok", false}, {"status", 404}, {"statusText", "Not Found"},
                           {"body", "{\"error\":\"not_found\"}"}}));
}

TEST(HttpFetch, MethodsThatAreNoTokenAreGetAndNoAnswerIsAnError) {
  FakeHttpServer server;
  server.respond("GET", "/", FakeHttpServer::json("hi"));
  for (const Json& init : {Json(nullptr), Json{{"method", ""}}, Json{{"method", "PO ST"}}}) {
    auto answer = fetch(Json{{"url", server.base_url() + "/"}, {"init", init}});
    ASSERT_THAT(answer, IsOk()) << init.dump();
    EXPECT_EQ((*answer)["ok"], true) << init.dump();
    EXPECT_EQ((*answer)["body"], "hi");
  }
  EXPECT_EQ(server.count("GET", "/"), 3u);
  EXPECT_FALSE(fetch(Json{{"url", "no-scheme"}}).has_value());
  EXPECT_FALSE(fetch(Json{{"init", nullptr}}).has_value());
}

}  // namespace
}  // namespace paperloom_lib::commands
