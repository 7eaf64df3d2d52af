/*
 * Exercises the cache against real files in temporary folders. Ages are set by moving modification
 * times back, and large sizes come from sparse files, so pruning by age and size can be checked
 * without waiting or filling the disk. Stale temporary files double as probes: when one
 * disappears, prune has run.
 */
#include "core/search/preview_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "testing/fixtures.h"

namespace paperloom_core::search::preview_cache {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::read_file;
using paperloom_testing::write_file;
namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1024 * 1024;

// Counts back from the file clock's present, so a larger age means an older file.
void set_age(const fs::path& p, std::chrono::seconds age) {
  auto t = fs::file_time_type::clock::now() - age;
  fs::last_write_time(p, t);
}

// A file of `size` bytes that occupies no disk space.
void sparse(const fs::path& p, std::uint64_t size, std::chrono::seconds age) {
  write_file(p, "");
  fs::resize_file(p, size);
  // The age comes last because writing and resizing both set the modification time to now.
  set_age(p, age);
}

TEST(PreviewCache, KeysFollowTheSourceAndVariant) {
  EXPECT_EQ(key_for("v", "/a", 1, 2), key_for("v", "/a", 1, 2));
  EXPECT_NE(key_for("v", "/a", 1, 2), key_for("w", "/a", 1, 2));
  EXPECT_NE(key_for("v", "/a", 1, 2), key_for("v", "/a", 1, 3));
  // The path is hashed as text, without normalising, so two spellings of one file get two keys.
  EXPECT_NE(key_for("v", "/a", 1, 2), key_for("v", "//a", 1, 2));
  // The fields are separated, so moving text across a boundary changes the key.
  EXPECT_NE(key_for("ab", "c", 1, 2), key_for("a", "bc", 1, 2));
  // SHA-256 of "1", the variant, the path, the size and the time, each ended by a zero byte.
  EXPECT_EQ(key_for("v", "/a", 1, 2), "83281d6083b1d30f957e3a83b66eace98a0ab7041491493350d7530aecfb1a45");
  EXPECT_TRUE(valid_key(key_for("v", "/a", 1, 2)));
  // One character short, one too long, and the right length with an upper-case digit.
  EXPECT_FALSE(valid_key(std::string(63, 'a')));
  EXPECT_FALSE(valid_key(std::string(65, 'a')));
  EXPECT_FALSE(valid_key(std::string(63, 'a') + "A"));
}

TEST(PreviewCache, MissStoreHitAndTouch) {
  TempDir dir;
  fs::path cache = dir / "cache" / "page-previews";
  fs::path source = dir / "doc.pdf";
  write_file(source, "pdf");
  auto miss = lookup(cache, source.string(), "page1@2x");
  ASSERT_TRUE(miss);
  // One flag byte plus the 64-character key.
  ASSERT_EQ(miss->size(), 65u);
  EXPECT_EQ((*miss)[0], '\0');
  std::string key = miss->substr(1);
  EXPECT_FALSE(fs::exists(cache));  // a lookup creates nothing

  // The length is given because the data contains a zero byte, which would otherwise end the
  // string after four bytes. This also shows that store and lookup pass binary content through
  // unchanged.
  std::string image("\x89PNG\0\x01", 6);
  ASSERT_TRUE(store(cache, key, image));
  // With the entry five hours old, a time more than four hours later can only come from the hit
  // renewing it.
  set_age(cache / key, std::chrono::hours(5));
  auto before = fs::last_write_time(cache / key);
  auto hit = lookup(cache, source.string(), "page1@2x");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, std::string("\x01") + image);
  EXPECT_GT(fs::last_write_time(cache / key), before + std::chrono::hours(4));

  EXPECT_NE(lookup(cache, source.string(), "page2")->substr(1), key);
  // Changing the source's time alone is enough for a miss, although the earlier entry is still in
  // the folder under its old key.
  set_age(source, std::chrono::hours(1));
  auto touched = lookup(cache, source.string(), "page1@2x");
  EXPECT_EQ((*touched)[0], '\0');
  EXPECT_NE(touched->substr(1), key);

  EXPECT_FALSE(lookup(cache, (dir / "missing.pdf").string(), "v"));
  for (const auto& e : fs::directory_iterator(cache)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST(PreviewCache, PruneDeletesOldestDownToTheTarget) {
  TempDir dir;
  fs::path cache = dir / "c";
  fs::create_directories(cache);
  // 300 MiB in ten files, oldest first by name.
  for (int i = 0; i < 10; ++i) sparse(cache / ("f" + std::to_string(i)), 30 * MiB, std::chrono::seconds(1000 - i * 10));
  // Five seconds either side of the one-hour limit leave room for the time the test itself takes.
  sparse(cache / ".k.1.2.tmp", 1 * MiB, std::chrono::seconds(3599 - 5));
  sparse(cache / ".k.1.3.tmp", 1 * MiB, std::chrono::seconds(3601 + 5));
  // The total of 300 MiB exceeds the 256 MiB limit. Removing f0 to f3 leaves 270, 240, 210 and
  // then 180 MiB, the first value within the target.
  prune(cache, kPruneLimit, kPruneTarget);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cache)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // 300 - 4 x 30 = 180 MiB <= 192 MiB; the young temporary file stays and never counts.
  EXPECT_EQ(left, (std::vector<std::string>{".k.1.2.tmp", "f4", "f5", "f6", "f7", "f8", "f9"}));

  TempDir small;
  // 250 MiB lies above the target but below the limit, so this checks that the target alone does
  // not start deletions.
  for (int i = 0; i < 5; ++i) sparse(small / ("g" + std::to_string(i)), 50 * MiB, std::chrono::seconds(100));
  prune(small.path(), kPruneLimit, kPruneTarget);  // 250 MiB: nothing goes
  EXPECT_EQ(std::distance(fs::directory_iterator(small.path()), fs::directory_iterator()), 5);
  // A missing folder makes prune return quietly; the test passes if nothing is thrown.
  prune(dir / "absent", kPruneLimit, kPruneTarget);
}

TEST(PreviewCache, AHitKeepsAnEntryFromPruning) {
  TempDir dir;
  fs::path source = dir / "s.pdf";
  write_file(source, "s");
  fs::path cache = dir / "c";
  std::string key = lookup(cache, source.string(), "v")->substr(1);
  ASSERT_TRUE(store(cache, key, "image"));
  sparse(cache / "other", 10, std::chrono::seconds(50));
  // At 100 seconds the entry is older than "other" at 50, so without the hit below it would be the
  // one deleted. With it, "other" goes and 5 bytes remain, within the target of 10.
  set_age(cache / key, std::chrono::seconds(100));
  ASSERT_EQ((*lookup(cache, source.string(), "v"))[0], '\x01');
  prune(cache, 10, 10);  // 15 bytes: the oldest goes, which is now "other"
  EXPECT_TRUE(fs::exists(cache / key));
  EXPECT_FALSE(fs::exists(cache / "other"));
}

TEST(PreviewCache, PutPrunesOnTheFirstAndEvery32nd) {
  TempDir dir;
  fs::path cache = dir / "c";
  fs::create_directories(cache);
  // Two hours old and ending in ".tmp", such a file is removed by any prune whatever the cache
  // size, so its absence proves that one ran.
  auto stale = [&](int i) {
    fs::path p = cache / (".stale" + std::to_string(i) + ".tmp");
    sparse(p, 1, std::chrono::hours(2));
    return p;
  };
  // The counter belongs to the process and other tests may have raised it; the positions below
  // hold only from zero.
  PUTS = 0;
  auto p0 = stale(0);
  ASSERT_TRUE(put(cache, std::string(64, 'a'), "x"));
  EXPECT_FALSE(fs::exists(p0));
  auto p1 = stale(1);
  // These 31 stores see counts 1 to 31, none a multiple of 32. They reuse one key, which shows
  // that stores are counted, not distinct entries. The next one sees 32 and prunes.
  for (int i = 1; i < 32; ++i) ASSERT_TRUE(put(cache, std::string(64, 'b'), "y"));
  EXPECT_TRUE(fs::exists(p1));
  ASSERT_TRUE(put(cache, std::string(64, 'c'), "z"));
  EXPECT_FALSE(fs::exists(p1));
  EXPECT_EQ(PUTS.load(), 33u);
}

TEST(PreviewCache, FailedStoreLeavesNoEntry) {
  TempDir dir;
  write_file(dir / "blocker", "file where the folder should be");
  EXPECT_FALSE(store(dir / "blocker", std::string(64, 'a'), "x"));
  // A file cannot be renamed onto a folder, so this store fails after its temporary file is
  // written, and the loop below checks that it was cleaned up.
  fs::create_directories(dir / "c" / std::string(64, 'd'));  // a folder in the entry's place
  EXPECT_FALSE(store(dir / "c", std::string(64, 'd'), "x"));
  for (const auto& e : fs::directory_iterator(dir / "c")) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

}  // namespace
}  // namespace paperloom_core::search::preview_cache
