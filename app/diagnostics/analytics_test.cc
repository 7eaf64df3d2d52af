/*
 * Exercises the event queue and its delivery with a database in a temporary folder and a fake HTTP
 * server. The code under test keeps its state in globals, so the fixture resets path, clock,
 * endpoint and wake flag around the tests. The background loop is not started: tests call
 * flush_once themselves and read the wake flag to see whether the loop would have run again.
 */
#include "app/diagnostics/analytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/db/sqlite.h"
#include "core/net/http.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"

namespace paperloom_lib::diagnostics::analytics {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::TempDir;
using paperloom_core::json::Json;
using Level = paperloom_core::log::Level;
namespace fs = std::filesystem;

const paperloom_core::net::Client& client() {
  static const paperloom_core::net::Client instance{paperloom_core::net::ClientOptions{.user_agent = "", .timeout = std::chrono::seconds(60)}};
  return instance;
}

class AnalyticsQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders below dir_ are left for db() to create on first use. Setting the path also drops
    // any connection to an earlier database.
    set_db_path_for_tests(dir_ / "data" / "paperloom" / "analytics.db");
    set_clock_for_tests([this] { return clock_ms_; });
    clear_endpoint_for_tests();
    (void)take_wake_for_tests();
    server_.respond("POST", "/api/events/batch", FakeHttpServer::json("{}", 202));
  }
  void TearDown() override {
    // Closes the connection while the temporary folder still exists; the clock goes too, because
    // its lambda points into this fixture.
    set_db_path_for_tests(std::nullopt);
    set_clock_for_tests(nullptr);
    clear_endpoint_for_tests();
  }
  void endpoint(Json site = nullptr, Json key = "token") {
    // The trailing slashes and blanks make every test with the default site pass through the
    // trimming in set_endpoint.
    if (site.is_null()) site = server_.base_url() + "//  ";
    set_endpoint({site.get<std::string>(), key.get<std::string>(), "1.1.117", "linux"});
  }
  // Counts through load_batch, so it tops out at 200; -1 means the queue could not be read.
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


TEST_F(AnalyticsQueue, TheCapKeepsTheNewestAndWakesAtOneHundred) {
  // insert_event raises no wake by itself; only emit does, so the flag must still be down after 99
  // rows.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(insert_event(i, "e", std::nullopt));
  EXPECT_FALSE(take_wake_for_tests());
  emit("hundredth", std::nullopt);
  EXPECT_TRUE(take_wake_for_tests());
  // Adds 4900 rows to the 100 present. The next insert makes 5001, which is returned before the
  // row with time 0 is trimmed.
  for (int i = 100; i < 5000; ++i) ASSERT_TRUE(insert_event(i, "e", std::nullopt));
  auto count = insert_event(5000, "last", std::nullopt);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 5001);
  auto b = load_batch();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->front().ts_ms, 1);  // the oldest row went
  EXPECT_EQ(b->size(), 200u);
  ASSERT_TRUE(purge());
  EXPECT_EQ(rows(), 0);
}

TEST_F(AnalyticsQueue, BatchesGoToTheSiteAndAreDeletedOnlyWhenAccepted) {
  emit("a", Json{{"k", 1}});
  ASSERT_TRUE(insert_event(5, "b", std::string("not json")));
  emit("c", std::nullopt);
  flush_once(client());
  EXPECT_TRUE(batches().empty());  // no endpoint yet: nothing is sent
  endpoint();
  // 300 is in the list because anything but success, not just an error status, must keep the rows.
  for (int status : {300, 401, 429, 500}) {
    server_.respond("POST", "/api/events/batch", FakeHttpServer::json("{}", status));
    paperloom_testing::LogCapture logs;
    flush_once(client());
    EXPECT_EQ(logs.count(Level::Debug, "analytics: batch rejected"), 1u) << status;
    EXPECT_EQ(rows(), 3) << status;
  }
  server_.respond("POST", "/api/events/batch", FakeHttpServer::json("{}", 202));
  server_.clear_requests();
  flush_once(client());
  EXPECT_EQ(rows(), 0);
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  // Compares the raw text to pin down the sorted keys and that "b", with unparsable properties,
  // and "c", with none, carry no "props".
  EXPECT_EQ(server_.requests()[0].body,
            R"({"app_version":"1.1.117","events":[{"props":{"k":1},"ts":1700000000123,"type":"a"},{"ts":5,"type":"b"},{"ts":1700000000123,"type":"c"}],"platform":"linux"})");
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer token");
  // A version once set stays; a site of null stops uploads.
  set_endpoint({server_.base_url(), "token", "", std::nullopt});
  emit("d", std::nullopt);
  flush_once(client());
  EXPECT_EQ(batches().back()["app_version"], "1.1.117");
  set_endpoint({std::nullopt, "token", std::nullopt, std::nullopt});
  emit("e", std::nullopt);
  flush_once(client());
  // Still two since the requests were cleared: the batch of three and the one with "d".
  EXPECT_EQ(batches().size(), 2u);
  set_endpoint({server_.base_url(), "   ", std::nullopt, std::nullopt});
  flush_once(client());
  EXPECT_EQ(batches().size(), 2u);
}

TEST_F(AnalyticsQueue, ABacklogDrainsBatchAfterBatch) {
  for (int i = 0; i < 450; ++i) ASSERT_TRUE(insert_event(i, "e", std::nullopt));
  endpoint();
  // The first flush is called directly, as the inserts raised no wake. Both batches of 200 raise
  // one; the last, of 50, does not, which ends the loop.
  flush_once(client());
  while (take_wake_for_tests()) flush_once(client());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["events"].size(), 200u);
  EXPECT_EQ(sent[1]["events"].size(), 200u);
  EXPECT_EQ(sent[2]["events"].size(), 50u);
  EXPECT_EQ(rows(), 0);
}

TEST_F(AnalyticsQueue, OverlappingFlushesNeverSendARowTwice) {
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(insert_event(i, "e", std::nullopt));
  endpoint();
  FakeHttpServer::Response slow = FakeHttpServer::json("{}", 202);
  // Keeps the first flush busy long enough for the other to arrive at the lock. Without it both
  // would load the same rows and the sum would be 300.
  slow.delay_ms = 200;
  server_.respond("POST", "/api/events/batch", slow);
  std::thread other([] { flush_once(client()); });
  flush_once(client());
  other.join();
  std::size_t events = 0;
  for (const auto& b : batches()) events += b["events"].size();
  EXPECT_EQ(events, 150u);
}

TEST_F(AnalyticsQueue, AFailedDeletionRaisesNoWake) {
  // Exactly a full batch, which would raise the wake had the deletion worked.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(insert_event(i, "e", std::nullopt));
  endpoint();
  // The server accepts the batch, but the rows can no longer be deleted.
  server_.on("POST", "/api/events/batch", [this](const FakeHttpServer::Request&) {
    auto db = paperloom_core::db::Db::open(dir_ / "data" / "paperloom" / "analytics.db");
    // The handler runs after the batch was loaded and before its deletion, so the trigger makes
    // just that deletion fail.
    EXPECT_TRUE(db && db->exec("CREATE TRIGGER keep BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    return FakeHttpServer::json("{}", 202);
  });
  flush_once(client());
  EXPECT_EQ(batches().size(), 1u);
  EXPECT_FALSE(take_wake_for_tests());
}

TEST_F(AnalyticsQueue, TheTokenGoesOnlyToHttpsOrThisMachine) {
  ASSERT_TRUE(insert_event(1, "e", std::nullopt));
  endpoint("http://example.invalid");
  flush_once(client());
  // The refusal comes before anything is sent, so the row stays queued.
  EXPECT_EQ(rows(), 1);
  const KeyCheck verify = verify_key(client(), "http://example.invalid", "k");
  EXPECT_EQ(verify.valid, false);
  EXPECT_EQ(verify.reason, "insecure_site");
}

}  // namespace
}  // namespace paperloom_lib::diagnostics::analytics
