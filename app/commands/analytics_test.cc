/*
 * Runs the analytics commands by name through the command layer, against a queue database in a
 * temporary folder and a fake HTTP server. The database path, clock and endpoint belong to the
 * process, so the fixture sets them before a test and takes them back after it. Results are then
 * checked from three sides: the command's JSON answer, the rows read back with load_batch, and the
 * requests the server recorded.
 */
#include "app/diagnostics/analytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/commands/command_test_util.h"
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
using namespace diagnostics::analytics;

class Analytics : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders in between do not exist yet, so the first emit of a test also shows that they
    // get created.
    set_db_path_for_tests(dir_ / "data" / "paperloom" / "analytics.db");
    // The clock reads a member of the fixture, so it must be replaced before the fixture is
    // destroyed. TearDown does that.
    set_clock_for_tests([this] { return clock_ms_; });
    // An endpoint or a pending wake left by an earlier test would otherwise carry over into this
    // one.
    clear_endpoint_for_tests();
    (void)take_wake_for_tests();
    // Accepts every batch. A test that wants a flush to empty the queue relies on this answer.
    server_.respond("POST", "/api/events/batch", FakeHttpServer::json("{}", 202));
  }
  void TearDown() override {
    set_db_path_for_tests(std::nullopt);
    set_clock_for_tests(nullptr);
    clear_endpoint_for_tests();
  }
  // analytics_emit takes its fields under "args", so the wrapping is done here once.
  Result<Json> emit(Json args) { return call("analytics_emit", {{"args", std::move(args)}}); }
  void endpoint(Json site = nullptr, Json key = "token") {
    if (site.is_null()) site = server_.base_url() + "//  ";
    ASSERT_TRUE(call("analytics_set_endpoint", {{"siteUrl", site}, {"apiKey", key}, {"appVersion", "1.1.117"}, {"platform", "linux"}}));
  }
  // A queue that cannot be read counts as -1, so it is not mistaken for an empty one.
  std::int64_t rows() {
    auto b = load_batch();
    return b ? static_cast<std::int64_t>(b->size()) : -1;
  }
  // The server records all requests, so the batches are picked out by path.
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


// Nine emits leave five rows. The blank type, the two that are over 64 bytes and the call without
// a type store nothing, and just the last of these is an error.
TEST_F(Analytics, EmitTrimsDropsAndStoresSortedProperties) {
  ASSERT_EQ(emit({{"eventType", "  app_started  "}, {"props", {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}}}), Json(nullptr));
  ASSERT_EQ(emit({{"eventType", "   "}}), Json(nullptr));
  ASSERT_TRUE(emit({{"eventType", std::string(64, 'x')}}));
  ASSERT_TRUE(emit({{"eventType", std::string(65, 'x')}}));
  // The limit counts bytes, not characters: 32 characters of two bytes each make 64 and fit. One
  // more makes 66 bytes and is dropped, although 33 characters are far below 64.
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
  // Keys are sorted at every depth: the input had b before a, and z before y inside a.
  EXPECT_EQ((*b)[0].props_json, R"({"a":{"y":2,"z":1},"b":1})");
  EXPECT_EQ((*b)[1].event_type.size(), 64u);
  EXPECT_EQ((*b)[2].event_type.size(), 64u);  // 32 two-byte characters
  EXPECT_EQ((*b)[3].props_json, R"("text")");
  // A null given for props is stored as no properties, not as the text "null".
  EXPECT_EQ((*b)[4].props_json, std::nullopt);
}

TEST_F(Analytics, VerifyKeyReasons) {
  struct Case {
    int status;
    std::string body;
    Json expected;
  };
  // The first case has a key_id of 3.5, which is no whole number: the field is left out and the
  // rest of the answer still counts. Valid JSON of the wrong shape, such as a bare true or "true"
  // in quotes, gives "invalid", while a body that is not JSON gives "network".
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
    // The trailing slash and the spaces around the key are there to be removed. The header check
    // after the loop expects exactly "Bearer k".
    auto r = call("analytics_verify_key", {{"args", {{"siteUrl", server_.base_url() + "/"}, {"apiKey", " k "}}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, tc.expected) << tc.body;
  }
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer k");
  // A blank site is reported as "missing_key" as well, even though a key was given.
  auto missing = call("analytics_verify_key", {{"args", {{"siteUrl", "   "}, {"apiKey", "k"}}}});
  EXPECT_EQ((*missing)["reason"], "missing_key");
  // Nothing is expected to listen on port 1, so the connection itself fails.
  auto network = call("analytics_verify_key", {{"args", {{"siteUrl", "http://127.0.0.1:1"}, {"apiKey", "k"}}}});
  EXPECT_EQ((*network)["reason"], "network");
}

TEST_F(Analytics, AnUnwritableFolderDropsEventsAndPurgeSaysWhy) {
  // A regular file stands where the path needs a folder, so the database's folder cannot be
  // created.
  paperloom_testing::write_file(dir_ / "file", "x");
  set_db_path_for_tests(dir_ / "file" / "paperloom" / "analytics.db");
  EXPECT_EQ(emit({{"eventType", "e"}}), Json(nullptr));
  EXPECT_FALSE(error_text(call("analytics_purge")).empty());
  set_db_path_for_tests(dir_ / "ok" / "analytics.db");
  ASSERT_TRUE(emit({{"eventType", "e"}}));
  // One row, not two: the event emitted while the folder was unwritable is gone and is not stored
  // later.
  EXPECT_EQ(rows(), 1);
}

// The queue's commands answer null; what they do is the queue's (app/diagnostics/analytics_test.cc).
TEST_F(Analytics, TheQueueCommandsAnswerNull) {
  EXPECT_EQ(*call("analytics_set_endpoint", {{"siteUrl", server_.base_url()}, {"apiKey", "token"}, {"appVersion", ""}}), Json(nullptr));
  ASSERT_EQ(emit({{"eventType", "a"}, {"props", {{"k", 1}}}}), Json(nullptr));
  EXPECT_EQ(*call("analytics_flush_now"), Json(nullptr));
  // The server answered 202, so the sent row has left the queue.
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(batches().size(), 1u);
  ASSERT_EQ(emit({{"eventType", "b"}}), Json(nullptr));
  EXPECT_EQ(*call("analytics_purge"), Json(nullptr));
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(*call("analytics_set_endpoint", {{"siteUrl", nullptr}, {"apiKey", "token"}}), Json(nullptr));
}

}  // namespace
}  // namespace paperloom_lib::commands::analytics
