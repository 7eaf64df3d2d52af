/*
 * Drives a FeedCache through its read-through call on a clock moved by hand, so expiry and
 * eviction are checked without waiting. The fake fetches number their reports through
 * `fetched_at`, which lets an assertion tell a served entry from a new fetch: a stamp of 1 is the
 * first fetch's report, whenever it is read. The fixture's counter rises for failed fetches too,
 * so it shows whether a fetch ran at all. The last test leaves the cache aside and checks how a
 * report is written as JSON.
 */
#include "app/feeds/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json/read.h"
#include "testing/manual_clock.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::feeds {
namespace {

using namespace std::chrono_literals;
using paperloom_testing::HasError;
using paperloom_testing::IsOkAndHolds;
using ::testing::Field;

// Builds a one-item report whose stamp is chosen by the caller, unlike report(), which reads the
// real time.
FeedReport stamped(std::int64_t fetched_at, std::string title = "t") {
  FeedItem item;
  item.hit.title = std::move(title);
  FeedReport r;
  r.items.push_back(item);
  r.fetched_at = fetched_at;
  return r;
}

struct FeedCacheTest : ::testing::Test {
  // Declared before `cache`, since members are initialised in declaration order and the cache is
  // built from this pointer. Both share the one clock, so advance() ages the stored entries.
  std::shared_ptr<paperloom_testing::ManualClock> clock = std::make_shared<paperloom_testing::ManualClock>();
  cache::FeedCache cache{clock};
  int fetches = 0;

  // A fetch answering a report stamped with the number of fetches so far.
  FeedFetch counting() {
    // The pre-increment makes the first report carry 1, matching `fetches` after the call.
    return [this]() -> Result<FeedReport> { return stamped(++fetches); };
  }
  FeedFetch failing(std::string text) {
    return [this, text]() -> Result<FeedReport> {
      ++fetches;
      return std::unexpected(paperloom_core::Error::msg(text));
    };
  }
};

TEST_F(FeedCacheTest, ServesWhileYoungerThanTtlAndRefetchesAtExactlyTtl) {
  ASSERT_THAT(cache.cached("hn:7:30", 1800s, false, counting()), IsOkAndHolds(Field(&FeedReport::fetched_at, 1)));
  clock->advance(1799s);
  // Served from the entry: the stamp of the fetch that filled it, not of now.
  EXPECT_THAT(cache.cached("hn:7:30", 1800s, false, counting()), IsOkAndHolds(Field(&FeedReport::fetched_at, 1)));
  EXPECT_EQ(fetches, 1);
  // 1799 s plus 1 s makes the entry exactly 1800 s old, the first age that `>= ttl` treats as
  // stale.
  clock->advance(1s);
  EXPECT_THAT(cache.cached("hn:7:30", 1800s, false, counting()), IsOkAndHolds(Field(&FeedReport::fetched_at, 2)));
  EXPECT_EQ(fetches, 2);
  // The refetch renewed the entry.
  clock->advance(10s);
  EXPECT_THAT(cache.cached("hn:7:30", 1800s, false, counting()), IsOkAndHolds(Field(&FeedReport::fetched_at, 2)));
  // The same entry with a shorter ttl from another caller is already stale.
  EXPECT_THAT(cache.cached("hn:7:30", 10s, false, counting()), IsOkAndHolds(Field(&FeedReport::fetched_at, 3)));
}

TEST_F(FeedCacheTest, ForceFetchesAgainAndAFailedForceKeepsTheFreshEntry) {
  ASSERT_THAT(cache.cached("k", 60s, false, counting()), IsOkAndHolds(Field(&FeedReport::fetched_at, 1)));
  EXPECT_THAT(cache.cached("k", 60s, true, counting()), IsOkAndHolds(Field(&FeedReport::fetched_at, 2)));
  EXPECT_THAT(cache.cached("k", 60s, false, counting()), IsOkAndHolds(Field(&FeedReport::fetched_at, 2)));

  // The failing fetch raises the counter to 3 but stores nothing. The next unforced call therefore
  // answers stamp 2 while the counter stays at 3.
  EXPECT_THAT(cache.cached("k", 60s, true, failing("Hacker News HTTP 503")), HasError("Hacker News HTTP 503"));
  EXPECT_EQ(fetches, 3);
  EXPECT_THAT(cache.cached("k", 60s, false, counting()), IsOkAndHolds(Field(&FeedReport::fetched_at, 2)));
  EXPECT_EQ(fetches, 3);
}

TEST_F(FeedCacheTest, AFailedFetchIsNotCoveredByAStaleEntry) {
  ASSERT_TRUE(cache.cached("k", 60s, false, counting()));
  clock->advance(60s);
  EXPECT_THAT(cache.cached("k", 60s, false, failing("arXiv HTTP 500")), HasError("arXiv HTTP 500"));
  // Still there (stale), and served again once a longer ttl makes it fresh.
  EXPECT_TRUE(cache.contains("k"));
  // This fetch would answer an error if it ran, so getting stamp 1 shows the 60 s old entry was
  // served under the 120 s limit.
  EXPECT_THAT(cache.cached("k", 120s, false, failing("x")), IsOkAndHolds(Field(&FeedReport::fetched_at, 1)));
}

TEST_F(FeedCacheTest, ANewKeyAtSixtyFourEvictsTheOldestStoredAndAReplacementEvictsNothing) {
  // Stores k0 to k63 at seconds 0 to 63 and leaves the clock at 64, so each key has its own age
  // and the eviction order is fixed.
  for (std::size_t i = 0; i < cache::kCapacity; ++i) {
    ASSERT_TRUE(cache.cached(fmt::format("k{}", i), 3600s, false, counting()));
    clock->advance(1s);
  }
  ASSERT_EQ(cache.size(), 64u);
  // Serving k0 does not renew it; storing k1 again moves it to the newest.
  ASSERT_TRUE(cache.cached("k0", 3600s, false, counting()));
  ASSERT_TRUE(cache.cached("k1", 3600s, true, counting()));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_TRUE(cache.contains("k0"));

  // k0 still has time 0 and goes first. k1 was stored again at 64, so the next new key, k65,
  // evicts k2 with time 2.
  ASSERT_TRUE(cache.cached("k64", 3600s, false, counting()));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_FALSE(cache.contains("k0"));
  EXPECT_TRUE(cache.contains("k1"));
  EXPECT_TRUE(cache.contains("k2"));

  ASSERT_TRUE(cache.cached("k65", 3600s, false, counting()));
  EXPECT_FALSE(cache.contains("k2"));
  EXPECT_TRUE(cache.contains("k1"));
  // A failed fetch under a new key evicts nothing.
  EXPECT_FALSE(cache.cached("k66", 3600s, false, failing("no")));
  EXPECT_TRUE(cache.contains("k3"));
}

TEST_F(FeedCacheTest, ForgetRemovesByBytePrefix) {
  // The last two keys are the edge cases: one differs from the prefix only in the case of its
  // first letter and stays, the other equals the prefix exactly and goes.
  for (const char* k : {"alphaxiv:hot:20", "alphaxiv:folder:a:20", "arxiv:cat:cs.LG:20", "Alphaxiv:x", "alphaxiv:"}) {
    cache.store(k, stamped(0));
  }
  cache.forget("alphaxiv:");
  EXPECT_FALSE(cache.contains("alphaxiv:hot:20"));
  EXPECT_FALSE(cache.contains("alphaxiv:folder:a:20"));
  EXPECT_FALSE(cache.contains("alphaxiv:"));
  EXPECT_TRUE(cache.contains("arxiv:cat:cs.LG:20"));
  EXPECT_TRUE(cache.contains("Alphaxiv:x"));
  cache.forget("");
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(FeedCacheTest, EmptyReportsAreCachedToo) {
  int n = 0;
  FeedFetch empty = [&]() -> Result<FeedReport> {
    ++n;
    return FeedReport{};
  };
  // A report without items is still a successful fetch, so the second call is a hit and `n` stays
  // at 1.
  ASSERT_TRUE(cache.cached("e", 60s, false, empty));
  ASSERT_TRUE(cache.cached("e", 60s, false, empty));
  EXPECT_EQ(n, 1);
}

TEST(FeedRecords, EveryKeyIsWrittenWithNullForAbsentValues) {
  FeedItem item;
  item.hit.title = "T";
  item.hit.source = "hackernews";
  item.points = 12;
  auto j = paperloom_core::json::write(report({item}, std::nullopt, false));
  ASSERT_EQ(j["items"].size(), 1u);
  const auto& it = j["items"][0];
  std::vector<std::string> keys;
  for (auto e = it.begin(); e != it.end(); ++e) keys.push_back(e.key());
  // ElementsAre compares order as well as names, so moving a key in the written record fails here
  // too.
  EXPECT_THAT(keys, ::testing::ElementsAre("hit", "published", "categories", "venue", "tldr", "upvotes", "points",
                                           "comments", "citations", "githubStars", "discussionUrl", "githubUrl",
                                           "projectUrl", "imageUrl", "via"));
  EXPECT_TRUE(it["published"].is_null());
  EXPECT_TRUE(it["categories"].is_array() && it["categories"].empty());
  EXPECT_EQ(it["points"], 12);
  // The hit keeps its own rule: absent members are left out.
  EXPECT_FALSE(it["hit"].contains("doi"));
  EXPECT_TRUE(j["period"].is_null());
  EXPECT_EQ(j["fellBack"], false);
  // The stamp is the real time read in report(), so the test can check a lower bound but no exact
  // value.
  EXPECT_GT(j["fetchedAt"].get<std::int64_t>(), 1'700'000'000);
}

}  // namespace
}  // namespace paperloom_lib::commands::feeds
