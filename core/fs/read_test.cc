#include "core/fs/read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/fixtures.h"

namespace paperloom_core::files {
namespace {

TEST(ReadAll, WholeFileOrTheOsError) {
  paperloom_testing::TempDir dir;
  const auto file = dir.path() / "bytes.bin";
  std::string bytes(200'000, 'x');
  bytes[7] = '\0';
  bytes.back() = '\xff';
  std::ofstream(file, std::ios::binary) << bytes;
  EXPECT_EQ(read_all(file).value(), bytes);

  std::ofstream(dir.path() / "empty");
  EXPECT_EQ(read_all(dir.path() / "empty").value(), "");

  auto missing = read_all(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());

  // A folder opens on Linux; it must not read as an empty file.
  auto folder = read_all(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code.value(), EISDIR);

  if (::geteuid() != 0) {
    ::chmod(file.c_str(), 0);
    EXPECT_EQ(read_all(file).error().code.value(), EACCES);
  }
}

TEST(ReadAll, FilesThatReportNoSizeAreReadToTheirEnd) {
  auto status = read_all("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

}  // namespace
}  // namespace paperloom_core::files
