#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace paperloom_core::runtime {
namespace {

TEST(Runtime, BlockingJobsRunOnThePoolAndNestWithoutDeadlock) {
  EXPECT_FALSE(on_blocking_thread());
  // More nested waits than the pool has threads: inner jobs run inline.
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) {
    callers.emplace_back([&] {
      auto r = run_blocking([] {
        EXPECT_TRUE(on_blocking_thread());
        return run_blocking([] { return 21 * 2; });
      });
      if (r && *r && **r == 42) ++done;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(done.load(), 40);
}

TEST(Runtime, ThrowingJobIsATaskJoinError) {
  auto r = run_blocking([]() -> int { throw std::runtime_error("exploded"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::TaskJoin);
  EXPECT_EQ(r.error().display(), "exploded");
  auto f = spawn_blocking([] { return std::string("later"); });
  EXPECT_EQ(*f.get(), "later");
}

}  // namespace
}  // namespace paperloom_core::runtime
