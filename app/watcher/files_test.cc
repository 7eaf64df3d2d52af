/*
 * Checks the text of a file's signature for a file of fixed time and size and for a missing one.
 */
#include "app/watcher/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "testing/fixtures.h"

namespace paperloom_lib::watcher::files {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::write_file;

TEST(FsStatSig, IsMillisecondsAndSizeOrMissing) {
  TempDir tmp;
  write_file(tmp / "f", std::string(2048, 'x'));
  // 1 s and 500000000 ns make 1 * 1000 + 500 = 1500 ms.
  timespec times[2] = {{1, 500000000}, {1, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "f").c_str(), times, 0), 0);
  EXPECT_EQ(stat_sig(tmp / "f"), "1500:2048");
  EXPECT_EQ(stat_sig(tmp / "none"), "missing");
}

}  // namespace
}  // namespace paperloom_lib::watcher::files
