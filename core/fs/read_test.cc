#include "core/fs/read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "testing/fixtures.h"
#include "testing/process.h"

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

  // A file its owner may not read; root, as CI runs, meets the bits once the
  // powers that pass over them are set aside.
  ::chmod(file.c_str(), 0);
  {
    paperloom_testing::WithoutFilePowers ordinary;
    ASSERT_EQ(ordinary.problem(), "");
    auto denied = read_all(file);
    ASSERT_FALSE(denied) << ordinary.kept();
    EXPECT_EQ(denied.error().code.value(), EACCES) << ordinary.kept();
  }
}

TEST(ReadRegular, ARegularFileOnlyAndAPipeIsNeverWaitedOn) {
  paperloom_testing::TempDir dir;
  const auto file = dir.path() / "a.json";
  std::ofstream(file) << "{}";
  std::filesystem::create_symlink(file, dir.path() / "link.json");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_regular(file).value(), "{}");
  EXPECT_EQ(read_regular(dir.path() / "link.json").value(), "{}");
  EXPECT_TRUE(read_regular(dir.path() / "missing").error().is_not_found());
  EXPECT_EQ(read_regular(dir.path()).error().code.value(), EISDIR);

  auto read = std::async(std::launch::async, [&] { return read_regular(dir.path() / "pipe"); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // A writer lets the blocked read end, so that the test fails instead of hanging.
    const int w = ::open((dir.path() / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    ADD_FAILURE() << "the read waited for a writer of the pipe";
  }
  auto pipe = read.get();
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().code.value(), EINVAL);
  EXPECT_NE(pipe.error().display().find("not a regular file"), std::string::npos) << pipe.error().display();
}

TEST(ReadAll, FilesThatReportNoSizeAreReadToTheirEnd) {
  auto status = read_all("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(ReadSidecar, InsideItsLibraryOnlyAndWithinTheBound) {
  paperloom_testing::TempLibrary lib;
  paperloom_testing::TempDir outside;
  paperloom_testing::write_file(outside / "secret", "secret");
  paperloom_testing::write_file(lib.root() / "p" / "metadata.yaml", "title: x\n");
  std::filesystem::create_symlink(outside / "secret", lib.root() / "p" / "fulltext.txt");
  std::filesystem::create_symlink(lib.root() / "p" / "metadata.yaml", lib.root() / "p" / "alias.yaml");
  std::filesystem::create_symlink(outside.path(), lib.root() / "q");
  EXPECT_EQ(read_sidecar(lib.root() / "p" / "metadata.yaml").value(), "title: x\n");
  EXPECT_EQ(read_sidecar(lib.root() / "p" / "alias.yaml").value(), "title: x\n");
  for (const auto& away : {lib.root() / "p" / "fulltext.txt", lib.root() / "q" / "secret"}) {
    auto r = read_sidecar(away);
    ASSERT_FALSE(r) << away;
    EXPECT_TRUE(r.error().is_not_found());
    EXPECT_EQ(r.error().display(), "refused: " + away.string() + " leads outside the library");
  }
  EXPECT_TRUE(read_sidecar(lib.root() / "p" / "missing").error().is_not_found());
  // Past the bound: refused without reading (the file is sparse).
  const auto big = lib.root() / "p" / "big.yaml";
  paperloom_testing::write_file(big, "");
  std::filesystem::resize_file(big, 1025);
  auto r = read_sidecar(big, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "file too large: " + big.string() + " holds 1025 bytes, more than the 1024 read");
  // YAML and JSON sidecars have bounds of their own; full text the general one.
  struct Case {
    const char* name;
    std::uintmax_t bound;
  };
  for (const Case c : {Case{"metadata.yaml", kMaxYamlSidecarBytes}, Case{"attachments.json", kMaxJsonSidecarBytes},
                       Case{"fulltext.txt", kMaxSidecarBytes}}) {
    const auto file = lib.root() / "r" / c.name;
    paperloom_testing::write_file(file, "");
    std::filesystem::resize_file(file, c.bound);
    EXPECT_TRUE(read_sidecar(file).has_value()) << c.name;
    std::filesystem::resize_file(file, c.bound + 1);
    EXPECT_EQ(read_sidecar(file).error().code.value(), EFBIG) << c.name;
  }
  // A file in no library is read as it is.
  EXPECT_EQ(read_sidecar(outside / "secret").value(), "secret");
}

}  // namespace
}  // namespace paperloom_core::files
