#include "app/commands/analytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/commands/command_test_util.h"
#include "core/db/sqlite.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::analytics {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::TempDir;
using testing::call;
using testing::error_text;
using Level = paperloom_core::log::Level;
namespace fs = std::filesystem;

class Analytics : public ::testing::Test {
 protected:
  void SetUp() override {
    set_db_path_for_tests(dir_ / "data" / "paperloom" / "analytics.db");
    set_clock_for_tests([this] { return clock_ms_; });
    clear_endpoint_for_tests();
    (void)take_wake_for_tests();
    server_.respond("POST", "/api/events/batch", FakeHttpServer::json("{}", 202));
  }
  void TearDown() override {
    set_db_path_for_tests(std::nullopt);
    set_clock_for_tests(nullptr);
    clear_endpoint_for_tests();
  }
  Result<Json> emit(Json args) { return call("analytics_emit", {{"args", std::move(args)}}); }
  void endpoint(Json site = nullptr, Json key = "token") {
    if (site.is_null()) site = server_.base_url() + "//  ";
    ASSERT_TRUE(call("analytics_set_endpoint", {{"siteUrl", site}, {"apiKey", key}, {"appVersion", "1.1.117"}, {"platform", "linux"}}));
  }
  std::int64_t rows() {
    auto b = load_batch();
    return b ? static_cast<std::int64_t>(b->size()) : -1;
  }
  std::vector<Json> batches() {
    std::vector<Json> out;
    for (const auto& r : server_.requests()) {
      if (r.path == "/api/events/batch") out.push_back(Json::parse(r.body));
    }
    return out;
  }

  TempDir dir_;
  std::int64_t clock_ms_ = 1700000000123;
  FakeHttpServer server_;
};

TEST_F(Analytics, EmitTrimsDropsAndStoresSortedProperties) {
  ASSERT_EQ(emit({{"eventType", "  app_started  "}, {"props", {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}}}), Json(nullptr));
  ASSERT_EQ(emit({{"eventType", "   "}}), Json(nullptr));
  ASSERT_TRUE(emit({{"eventType", std::string(64, 'x')}}));
  ASSERT_TRUE(emit({{"eventType", std::string(65, 'x')}}));
  std::string two_byte;
  for (int i = 0; i < 32; ++i) two_byte += "\u00e9";
  ASSERT_TRUE(emit({{"eventType", two_byte}}));
  ASSERT_TRUE(emit({{"eventType", two_byte + "\u00e9"}}));
  ASSERT_TRUE(emit({{"eventType", "s"}, {"props", "text"}}));
  ASSERT_TRUE(emit({{"eventType", "n"}, {"props", nullptr}}));
  EXPECT_FALSE(emit({{"props", 1}}));  // no eventType: the argument error
  auto b = load_batch();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 5u);
  EXPECT_EQ((*b)[0].event_type, "app_started");
  EXPECT_EQ((*b)[0].ts_ms, 1700000000123);
  EXPECT_EQ((*b)[0].props_json, R"({"a":{"y":2,"z":1},"b":1})");
  EXPECT_EQ((*b)[1].event_type.size(), 64u);
  EXPECT_EQ((*b)[2].event_type.size(), 64u);  // 32 two-byte characters
  EXPECT_EQ((*b)[3].props_json, R"("text")");
  EXPECT_EQ((*b)[4].props_json, std::nullopt);
}

TEST_F(Analytics, TheCapKeepsTheNewestAndWakesAtOneHundred) {
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(insert_event(i, "e", std::nullopt));
  EXPECT_FALSE(take_wake_for_tests());
  ASSERT_TRUE(emit({{"eventType", "hundredth"}}));
  EXPECT_TRUE(take_wake_for_tests());
  for (int i = 100; i < 5000; ++i) ASSERT_TRUE(insert_event(i, "e", std::nullopt));
  auto count = insert_event(5000, "last", std::nullopt);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 5001);
  auto b = load_batch();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->front().ts_ms, 1);  // the oldest row went
  EXPECT_EQ(b->size(), 200u);
  ASSERT_TRUE(call("analytics_purge"));
  EXPECT_EQ(rows(), 0);
}

TEST_F(Analytics, BatchesGoToTheSiteAndAreDeletedOnlyWhenAccepted) {
  ASSERT_TRUE(emit({{"eventType", "a"}, {"props", {{"k", 1}}}}));
  ASSERT_TRUE(insert_event(5, "b", std::string("not json")));
  ASSERT_TRUE(emit({{"eventType", "c"}}));
  flush_once();
  EXPECT_TRUE(batches().empty());  // no endpoint yet: nothing is sent
  endpoint();
  for (int status : {300, 401, 429, 500}) {
    server_.respond("POST", "/api/events/batch", FakeHttpServer::json("{}", status));
    paperloom_testing::LogCapture logs;
    flush_once();
    EXPECT_EQ(logs.count(Level::Debug, "analytics: batch rejected"), 1u) << status;
    EXPECT_EQ(rows(), 3) << status;
  }
  server_.respond("POST", "/api/events/batch", FakeHttpServer::json("{}", 202));
  server_.clear_requests();
  ASSERT_TRUE(call("analytics_flush_now"));
  EXPECT_EQ(rows(), 0);
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(server_.requests()[0].body,
            R"({"app_version":"1.1.117","events":[{"props":{"k":1},"ts":1700000000123,"type":"a"},{"ts":5,"type":"b"},{"ts":1700000000123,"type":"c"}],"platform":"linux"})");
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer token");
  // A version once set stays; a site of null stops uploads.
  ASSERT_TRUE(call("analytics_set_endpoint", {{"siteUrl", server_.base_url()}, {"apiKey", "token"}, {"appVersion", ""}}));
  ASSERT_TRUE(emit({{"eventType", "d"}}));
  flush_once();
  EXPECT_EQ(batches().back()["app_version"], "1.1.117");
  ASSERT_TRUE(call("analytics_set_endpoint", {{"siteUrl", nullptr}, {"apiKey", "token"}}));
  ASSERT_TRUE(emit({{"eventType", "e"}}));
  flush_once();
  EXPECT_EQ(batches().size(), 2u);
  ASSERT_TRUE(call("analytics_set_endpoint", {{"siteUrl", server_.base_url()}, {"apiKey", "   "}}));
  flush_once();
  EXPECT_EQ(batches().size(), 2u);
}

TEST_F(Analytics, ABacklogDrainsBatchAfterBatch) {
  for (int i = 0; i < 450; ++i) ASSERT_TRUE(insert_event(i, "e", std::nullopt));
  endpoint();
  flush_once();
  while (take_wake_for_tests()) flush_once();
  auto sent = batches();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["events"].size(), 200u);
  EXPECT_EQ(sent[1]["events"].size(), 200u);
  EXPECT_EQ(sent[2]["events"].size(), 50u);
  EXPECT_EQ(rows(), 0);
}

TEST_F(Analytics, OverlappingFlushesNeverSendARowTwice) {
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(insert_event(i, "e", std::nullopt));
  endpoint();
  FakeHttpServer::Response slow = FakeHttpServer::json("{}", 202);
  slow.delay_ms = 200;
  server_.respond("POST", "/api/events/batch", slow);
  std::thread other([] { flush_once(); });
  ASSERT_TRUE(call("analytics_flush_now"));
  other.join();
  std::size_t events = 0;
  for (const auto& b : batches()) events += b["events"].size();
  EXPECT_EQ(events, 150u);
}

TEST_F(Analytics, AFailedDeletionRaisesNoWake) {
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(insert_event(i, "e", std::nullopt));
  endpoint();
  // The server accepts the batch, but the rows can no longer be deleted.
  server_.on("POST", "/api/events/batch", [this](const FakeHttpServer::Request&) {
    auto db = paperloom_core::db::Db::open(dir_ / "data" / "paperloom" / "analytics.db");
    EXPECT_TRUE(db && db->exec("CREATE TRIGGER keep BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    return FakeHttpServer::json("{}", 202);
  });
  flush_once();
  EXPECT_EQ(batches().size(), 1u);
  EXPECT_FALSE(take_wake_for_tests());
}

TEST_F(Analytics, TheTokenGoesOnlyToHttpsOrThisMachine) {
  ASSERT_TRUE(insert_event(1, "e", std::nullopt));
  endpoint("http://example.invalid");
  flush_once();
  EXPECT_EQ(rows(), 1);
  auto verify = call("analytics_verify_key", {{"args", {{"siteUrl", "http://example.invalid"}, {"apiKey", "k"}}}});
  ASSERT_TRUE(verify);
  EXPECT_EQ((*verify)["valid"], false);
  EXPECT_EQ((*verify)["reason"], "insecure_site");
}

TEST_F(Analytics, VerifyKeyReasons) {
  struct Case {
    int status;
    std::string body;
    Json expected;
  };
  const std::vector<Case> cases = {
      {200, R"({"valid":true,"user_id":7,"key_id":3.5,"name":"laptop"})", {{"valid", true}, {"reason", "ok"}, {"userId", 7}, {"name", "laptop"}}},
      {200, "true", {{"valid", false}, {"reason", "invalid"}}},
      {200, R"({"valid":"true"})", {{"valid", false}, {"reason", "invalid"}}},
      {200, R"({"valid":false,"reason":"revoked"})", {{"valid", false}, {"reason", "revoked"}}},
      {200, "not json", {{"valid", false}, {"reason", "network"}}},
      {401, "{}", {{"valid", false}, {"reason", "http_401"}}},
  };
  for (const auto& tc : cases) {
    server_.respond("POST", "/api/keys/verify", FakeHttpServer::json(tc.body, tc.status));
    auto r = call("analytics_verify_key", {{"args", {{"siteUrl", server_.base_url() + "/"}, {"apiKey", " k "}}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, tc.expected) << tc.body;
  }
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer k");
  auto missing = call("analytics_verify_key", {{"args", {{"siteUrl", "   "}, {"apiKey", "k"}}}});
  EXPECT_EQ((*missing)["reason"], "missing_key");
  auto network = call("analytics_verify_key", {{"args", {{"siteUrl", "http://127.0.0.1:1"}, {"apiKey", "k"}}}});
  EXPECT_EQ((*network)["reason"], "network");
}

TEST_F(Analytics, AnUnwritableFolderDropsEventsAndPurgeSaysWhy) {
  paperloom_testing::write_file(dir_ / "file", "x");
  set_db_path_for_tests(dir_ / "file" / "paperloom" / "analytics.db");
  EXPECT_EQ(emit({{"eventType", "e"}}), Json(nullptr));
  EXPECT_FALSE(error_text(call("analytics_purge")).empty());
  set_db_path_for_tests(dir_ / "ok" / "analytics.db");
  ASSERT_TRUE(emit({{"eventType", "e"}}));
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace paperloom_lib::commands::analytics
