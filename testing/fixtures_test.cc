#include "testing/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace paperloom_testing {
namespace {

TEST(LogCapture, CollectsWhileItLives) {
  {
    LogCapture logs;
    paperloom_core::log::debug("paperloom_testing", "inside", {{"n", "1"}});
    ASSERT_EQ(logs.count(paperloom_core::log::Level::Debug, "inside"), 1u);
    EXPECT_EQ(*logs.records().front().field("n"), "1");
  }
  LogCapture later;
  paperloom_core::log::debug("paperloom_testing", "after");
  EXPECT_EQ(later.count(paperloom_core::log::Level::Debug, "inside"), 0u);
}

// Other threads keep logging while captures come and go; a record handed over
// just as a capture ends must not touch the gone capture.
TEST(LogCapture, EndsSafelyWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      while (!stop.load()) paperloom_core::log::debug("paperloom_testing", "background");
    });
  }
  for (int i = 0; i < 20000; ++i) {
    auto capture = std::make_unique<LogCapture>();
    capture.reset();
  }
  stop = true;
  for (auto& t : loggers) t.join();
}

}  // namespace
}  // namespace paperloom_testing
