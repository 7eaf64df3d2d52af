/*
 * Checks the text and the files that the panic record and the logger leave behind. The pure
 * helpers are compared with fixed strings, while the file tests install the real logger or panic
 * hook on a temporary folder, trigger one or two entries and read the result back.
 */
#include "app/process/panic.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/process/logging.h"

namespace paperloom_lib {
namespace {

TEST(PanicRecord, HeaderMessageAndBacktrace) {
  // The record begins with a newline and adds one after the backtrace, so appended records stay
  // apart.
  EXPECT_EQ(panic_record(1700000000, "main", "app/run.cc:12:5", "boom", "  0: frame"),
            "\n=== panic @ unix=1700000000 thread=main loc=app/run.cc:12:5 ===\nboom\n  0: frame\n");
}

TEST(PanicRecord, ThreadNames) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string unnamed, named;
  // Joining before the comparison makes the write to `unnamed` visible here. A new Linux thread
  // inherits its creator's kernel name, yet the expected answer is still `<unnamed>`.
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

}  // namespace
}  // namespace paperloom_lib

#include <fstream>
#include <iterator>

#include "core/log.h"
#include "testing/fixtures.h"

namespace paperloom_lib {
namespace {

TEST(Logging, DailyFileWithoutColourCodes) {
  paperloom_testing::TempDir dir;
  ASSERT_TRUE(install_logging(dir.path()));
  paperloom_core::log::warn("paperloom_lib::test", "a line for the file", {{"key", "value"}});
  // Logging ends before the file is read, so the check does not depend on when lines are written
  // out.
  shutdown_logging();
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("paperloom.log.")) << name;
  // Only the length is compared, 14 characters of prefix plus 10 of date, so the test passes on
  // any day.
  EXPECT_EQ(name.size(), std::string("paperloom.log.2026-03-01").size()) << name;
  std::ifstream in(files[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" warning paperloom_lib::test: a line for the file key=value"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text[4], '-');  // an RFC 3339 time stamp leads the line
  EXPECT_EQ(text[10], 'T');
}

TEST(PanicRecordFile, AppendsOneRecordPerPanic) {
  paperloom_testing::TempDir dir;
  install_panic_hook(dir / "panic.log");
  record_panic("first", "a.cc:1:2");
  std::thread([] { record_panic("second", "b.cc:3:4"); }).join();
  std::ifstream in(dir / "panic.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("\n=== panic @ unix=")) << text;
  EXPECT_NE(text.find(" thread=main loc=a.cc:1:2 ===\nfirst\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" thread=<unnamed> loc=b.cc:3:4 ===\nsecond\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace paperloom_lib
