#include "core/fetch/paper_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/pipeline/atomic.h"
#include "testing/fixtures.h"

namespace paperloom_core::fetch::paper_folder {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    out.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The id of a process that has ended.
long dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(NewFolder, APaperAppearsInTheLibraryOnlyWhole) {
  TempLibrary lib;
  fs::path place;
  {
    auto folder = NewFolder::create(lib.root() / "collection");
    ASSERT_TRUE(folder.has_value());
    place = folder->place();
    EXPECT_EQ(place.parent_path(), lib.root() / "collection");
    EXPECT_EQ(place.filename(), folder->uuid());
    // Built out of sight: the library shows nothing of it yet.
    EXPECT_EQ(folder->path().parent_path(), staging_dir(lib.root()));
    EXPECT_FALSE(fs::exists(place));
    // Its one folder sync comes at the keeping; the writes in it leave theirs out
    // until then, and nowhere else.
    const fs::path building = folder->path();
    EXPECT_TRUE(pipeline::atomic::folder_sync_deferred(building));
    EXPECT_TRUE(pipeline::atomic::folder_sync_deferred(building / "."));
    EXPECT_FALSE(pipeline::atomic::folder_sync_deferred(staging_dir(lib.root())));
    ASSERT_TRUE(pipeline::atomic::write_atomic_sync(folder->file("metadata.yaml"), "id: x\n"));
    const fs::path staged = folder->file("metadata.yaml");
    ASSERT_TRUE(folder->keep().has_value());
    EXPECT_FALSE(pipeline::atomic::folder_sync_deferred(building));
    EXPECT_FALSE(pipeline::atomic::folder_sync_deferred(place));
    EXPECT_EQ(folder->path(), place);
    EXPECT_EQ(folder->placed(staged), place / "metadata.yaml");
    EXPECT_EQ(read_file(place / "metadata.yaml"), "id: x\n");
  }
  EXPECT_TRUE(fs::exists(place / "metadata.yaml"));  // kept
  EXPECT_TRUE(fs::is_empty(staging_dir(lib.root())));
  fs::path dropped;
  {
    // An import that fails leaves nothing, neither in its place nor in staging.
    auto folder = NewFolder::create(lib.root());
    ASSERT_TRUE(folder.has_value());
    write_file(folder->file("x.pdf"), "%PDF-");
    dropped = folder->path();
  }
  EXPECT_FALSE(pipeline::atomic::folder_sync_deferred(dropped));
  EXPECT_TRUE(fs::is_empty(staging_dir(lib.root())));
  EXPECT_EQ(entries(lib.root() / "collection"), (std::vector<std::string>{place.filename().string(),
                                                                         place.filename().string() + "/metadata.yaml"}));
  // Outside a library there is no staging: the folder is made in its place.
  TempDir plain;
  auto folder = NewFolder::create(plain.path());
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->path(), folder->place());
  EXPECT_TRUE(fs::is_directory(folder->place()));
  EXPECT_FALSE(pipeline::atomic::folder_sync_deferred(folder->path()));  // it shows at once: each write syncs it
}

// A folder of the same disk bound into the library is another mount: a
// rename from the staging folder into it fails, so the paper is built in place.
TEST(NewFolder, AFolderBoundIntoTheLibraryGetsItsPaperWhole) {
  TempLibrary lib;
  TempDir other;
  const fs::path bound = lib.root() / "bound";
  fs::create_directories(bound);
  const pid_t child = ::fork();
  if (child == 0) {
    // A mount namespace of its own: the binding ends with the child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(other.path().c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    auto folder = NewFolder::create(bound);
    if (!folder) ::_exit(1);
    write_file(folder->file("metadata.yaml"), "id: x\n");
    if (!folder->keep()) ::_exit(2);
    ::_exit(fs::exists(other / folder->uuid() / "metadata.yaml") ? 0 : 3);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not created, 2: not moved, 3: not in its place";
}

TEST(SweepStale, RemovesWhatDeadWritersLeftAndNothingElse) {
  TempLibrary lib;
  const long dead = dead_pid(), alive = ::getpid();
  const std::string d = std::to_string(dead), a = std::to_string(alive);
  const fs::path staging = staging_dir(lib.root()), partial = lib.hidden() / "partial";
  write_file(staging / (d + "-0b5ad0f6") / "0b5ad0f6.pdf", "%PDF-");
  write_file(staging / (a + "-1c6be1a7") / "metadata.yaml", "id: live\n");
  write_file(staging / "not-a-pid" / "x", "x");
  write_file(partial / ("copy.pdf.tmp." + d + ".4"), "half");
  write_file(partial / ("copy.pdf.tmp." + a + ".5"), "being written");
  write_file(lib.hidden() / ("settings.json.tmp." + d + ".0"), "{");
  write_file(lib.root() / ("paperloom.json.tmp." + d + ".9"), "{");
  write_file(lib.root() / "p1" / ("metadata.yaml.tmp." + d + ".2"), "id:");
  write_file(lib.root() / "p1" / "metadata.yaml", "id: p1\n");
  write_file(lib.root() / "p1" / "notes.tmp.md", "mine");
  write_file(lib.root() / "p1" / "data.tmp.12", "mine");
  write_file(lib.root() / "shelf" / "p2" / ("tags.yaml.tmp." + d + ".7"), "tags:");
  write_file(lib.root() / ".git" / ("index.tmp." + d + ".1"), "git's own");
  // At any depth: a note of an imported vault, and a paper's source tree.
  const fs::path deep = lib.root() / "notes" / "vault" / "Daily" / "2024" / "Q3";
  write_file(deep / ("Note 211.md.tmp." + d + ".3"), "half a note");
  write_file(deep / "Note 211.md", "a note");
  write_file(lib.root() / "p3" / "source" / "figs" / "plots" / ("a.pdf.tmp." + d + ".8"), "%PDF-");
  // A killed note import waits for the next import of its source, for a week.
  write_file(staging / (d + "-import-2d7cf8b8") / std::string(kImportSourceFile), "/vault");
  write_file(staging / (d + "-import-2d7cf8b8") / "notes" / "a.md", "a");
  write_file(staging / (d + "-import-3e8d09c9") / std::string(kImportSourceFile), "/old-vault");
  fs::last_write_time(staging / (d + "-import-3e8d09c9") / std::string(kImportSourceFile),
                      fs::file_time_type::clock::now() - std::chrono::days(8));

  EXPECT_EQ(sweep_stale(lib.root()), 10u);
  EXPECT_EQ(entries(deep), std::vector<std::string>{"Note 211.md"});
  EXPECT_TRUE(fs::is_empty(lib.root() / "p3" / "source" / "figs" / "plots"));
  EXPECT_TRUE(fs::exists(staging / (d + "-import-2d7cf8b8") / "notes" / "a.md"));
  EXPECT_FALSE(fs::exists(staging / (d + "-import-3e8d09c9")));
  fs::remove_all(staging / (d + "-import-2d7cf8b8"));
  EXPECT_EQ(entries(staging), (std::vector<std::string>{a + "-1c6be1a7", a + "-1c6be1a7/metadata.yaml"}));
  EXPECT_EQ(entries(partial), (std::vector<std::string>{"copy.pdf.tmp." + a + ".5"}));
  EXPECT_EQ(entries(lib.root() / "p1"), (std::vector<std::string>{"data.tmp.12", "metadata.yaml", "notes.tmp.md"}));
  EXPECT_TRUE(fs::is_empty(lib.root() / "shelf" / "p2"));
  EXPECT_FALSE(fs::exists(lib.hidden() / ("settings.json.tmp." + d + ".0")));
  EXPECT_FALSE(fs::exists(lib.root() / ("paperloom.json.tmp." + d + ".9")));
  EXPECT_TRUE(fs::exists(lib.root() / ".git" / ("index.tmp." + d + ".1")));
  EXPECT_EQ(sweep_stale(lib.root()), 0u);
  // A folder that is not a library is left alone.
  TempDir plain;
  write_file(plain / ("x.tmp." + d + ".1"), "x");
  EXPECT_EQ(sweep_stale(plain.path()), 0u);
}

TEST(TempWriter, ReadsTheProcessOfATemporaryName) {
  EXPECT_EQ(pipeline::atomic::temp_writer("metadata.yaml.tmp.4242.17"), 4242);
  EXPECT_EQ(pipeline::atomic::temp_writer("a.tmp.b.tmp.1.2"), 1);
  for (const char* not_one : {"metadata.yaml", "x.tmp.", "x.tmp.12", "x.tmp.12.", "x.tmp.a.1", ".tmp.1.2", "x.tmp.1.2b"}) {
    EXPECT_EQ(pipeline::atomic::temp_writer(not_one), std::nullopt) << not_one;
  }
}

}  // namespace
}  // namespace paperloom_core::fetch::paper_folder
