#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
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

// Jobs that only wait hold their threads: the pool takes more threads for the
// jobs after them, up to its limit, so a short job never queues behind them.
TEST(Runtime, TheBlockingPoolGrowsWhileItsThreadsWait) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<unsigned> waiting{0};
  std::vector<std::future<Result<void>>> held;
  const unsigned count = 40;
  for (unsigned i = 0; i < count; ++i) {
    held.push_back(spawn_blocking([&waiting, released] {
      ++waiting;
      released.wait();
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waiting.load() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(waiting.load(), count);
  auto quick = spawn_blocking([] { return 7; });
  const bool answered = quick.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(answered) << "a short job queued behind waiting ones";
  EXPECT_EQ(*quick.get(), 7);
  for (auto& h : held) EXPECT_TRUE(h.get().has_value());
  EXPECT_GT(blocking_limit(), count);
}

TEST(Runtime, ThrowingJobIsATaskJoinError) {
  auto r = run_blocking([]() -> int { throw std::runtime_error("exploded"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::TaskJoin);
  EXPECT_EQ(r.error().display(), "exploded");
  auto f = spawn_blocking([] { return std::string("later"); });
  EXPECT_EQ(*f.get(), "later");
}

// Stopping the pools is for good, so this runs in a child process of its own. Work
// lost to a stopped pool would keep its caller waiting for ever: each wait is
// bounded, and a child that hangs fails.
TEST(RuntimeShutdown, FinishesTheJobsInFlightThenRefusesNewWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        using namespace std::chrono_literals;
        auto check = std::async(std::launch::async, [] {
          std::promise<void> release;
          auto gate = release.get_future().share();
          std::atomic<bool> follow_up_ran{false};
          // A job that is running when the exit comes, and posts more work then.
          auto in_flight = spawn_blocking([gate, &follow_up_ran] {
            gate.wait();
            return spawn_blocking([&follow_up_ran] { follow_up_ran = true; }).get().has_value();
          });
          std::atomic<bool> stopped{false};
          std::thread stopper([&stopped] {
            shutdown();
            stopped = true;
          });
          std::this_thread::sleep_for(50ms);
          const bool waited = !stopped;
          release.set_value();
          stopper.join();
          auto done = in_flight.get();
          const bool finished = done && *done && follow_up_ran;

          auto late = run_blocking([] { return 1; });
          auto spawned = spawn_blocking([] { return 2; });
          const bool refused = !late && late.error().kind() == error::Kind::TaskJoin &&
                               late.error().display() == "the blocking pool has stopped" &&
                               spawned.wait_for(0s) == std::future_status::ready && !spawned.get() &&
                               !post_blocking([] {});
          if (!waited) std::fprintf(stderr, "the exit did not wait for the job in flight\n");
          if (!finished) std::fprintf(stderr, "the job in flight or its follow-up did not finish\n");
          if (!refused) std::fprintf(stderr, "work after the exit was not refused\n");
          return waited && finished && refused;
        });
        if (check.wait_for(20s) != std::future_status::ready) {
          std::fprintf(stderr, "hung\n");
          std::_Exit(2);
        }
        std::_Exit(check.get() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace paperloom_core::runtime
