#include "app/panic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/commands/routines.h"
#include "app/logging.h"

namespace paperloom_lib {
namespace {

TEST(PanicRecord, HeaderMessageAndBacktrace) {
  EXPECT_EQ(panic_record(1700000000, "main", "app/run.cc:12:5", "boom", "  0: frame"),
            "\n=== panic @ unix=1700000000 thread=main loc=app/run.cc:12:5 ===\nboom\n  0: frame\n");
}

TEST(PanicRecord, ThreadNames) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string unnamed, named;
  std::thread([&] { unnamed = current_thread_name(); }).join();
  std::thread([&] {
    pthread_setname_np(pthread_self(), "worker-7");
    named = current_thread_name();
  }).join();
  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(named, "worker-7");
}

TEST(LogLevel, FromTheEnvironmentOrInfo) {
  EXPECT_EQ(log_level_from_env(nullptr), "info");
  EXPECT_EQ(log_level_from_env("debug"), "debug");
  EXPECT_EQ(log_level_from_env("loud"), "info");
}

TEST(RoutinesWake, ValuesStored) {
  using commands::routines::desktop::wake_value;
  EXPECT_EQ(wake_value(std::nullopt), 0u);
  EXPECT_EQ(wake_value(0.0), 0u);
  EXPECT_EQ(wake_value(-5.0), 0u);
  EXPECT_EQ(wake_value(std::nan("")), 0u);
  EXPECT_EQ(wake_value(1234.9), 1234u);
  EXPECT_EQ(wake_value(1e30), UINT64_MAX);
  EXPECT_EQ(wake_value(18446744073709551616.0), UINT64_MAX);
}

}  // namespace
}  // namespace paperloom_lib
