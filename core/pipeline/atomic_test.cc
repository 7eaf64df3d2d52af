/*
 * Exercises the atomic write and copy functions on real temporary folders and checks what the file
 * system shows afterwards: contents, permission bits, inodes and the names left in a folder.
 * Listing a folder's names is the usual proof that no temporary file stayed behind. The sync tests
 * instead follow folder_syncs_done, a process-wide counter, so they compare with a value read
 * beforehand and rely on no other writer running meanwhile. Umask, file-size limit and signal
 * handling are process state too, changed for a few calls and then put back.
 */
#include "core/pipeline/atomic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pipeline::atomic {
namespace {

using paperloom_testing::file_mode;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

// Sorted because directory_iterator gives entries in no particular order. Hidden entries are
// included, so a leftover temporary file makes an exact comparison fail.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteAtomic, CreatesWithUmaskAndKeepsExistingMode) {
  TempDir dir;
  fs::path target = dir / "metadata.yaml";
  // A fixed umask makes the first expectation independent of the shell that runs the test: 0666
  // without the bits of 022 is 0644.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(write_atomic_sync(target, "one"));
  EXPECT_EQ(file_mode(target), 0644u);
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(write_atomic(target, "two"));
  // A fresh file would get 0644 under this umask, so 0600 can only have come from the file that
  // was replaced.
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(read_file(target), "two");
  ::umask(mask);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"metadata.yaml"}));
}

TEST(WriteAtomic, ForcedModeForSecrets) {
  TempDir dir;
  fs::path target = dir / "settings.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  // The target is 0644 at this point; a forced mode must win over the bits that a plain write
  // would carry over.
  ASSERT_TRUE(write_atomic_sync(target, "{}", {.mode = 0600}));
  EXPECT_EQ(file_mode(target), 0600u);
}

// The status handed back is the written file's, the one the target then has:
// its inode, size and time of change, by either form of the write.
TEST(WriteAtomic, GivesTheStatusOfTheFileItWrote) {
  TempDir dir;
  const fs::path target = dir / "board.kanban";
  write_file(target, "old");
  // The inode is the strongest check here: it shows that the status describes the very file now
  // under the target's name, not the one replaced.
  const auto same = [&](const struct stat& written) {
    struct stat now {};
    ASSERT_EQ(::stat(target.c_str(), &now), 0);
    EXPECT_EQ(written.st_ino, now.st_ino);
    EXPECT_EQ(written.st_size, now.st_size);
    EXPECT_EQ(written.st_mtim.tv_sec, now.st_mtim.tv_sec);
    EXPECT_EQ(written.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
  };
  struct stat by_name {};
  ASSERT_TRUE(write_atomic_sync(target, "written by name", {.written = &by_name}));
  EXPECT_EQ(by_name.st_size, 15);
  same(by_name);
  const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  struct stat in_folder {};
  ASSERT_TRUE(write_atomic_at(folder, "board.kanban", "written in the open folder", {.written = &in_folder}));
  ::close(folder);
  EXPECT_EQ(in_folder.st_size, 26);
  same(in_folder);
  // The second write builds its file while the first still holds the name and its inode, so the
  // two numbers cannot coincide.
  EXPECT_NE(in_folder.st_ino, by_name.st_ino);
}

TEST(WriteAtomic, TemporaryNameUsesPidAndSequence) {
  // Read before the call, since temp_name takes the number. The exact name matches as long as no
  // other thread takes one in between.
  std::uint64_t before = TMP_SEQ.load();
  std::string name = temp_name("metadata.yaml");
  EXPECT_EQ(name, "metadata.yaml.tmp." + std::to_string(::getpid()) + "." + std::to_string(before));
  EXPECT_GT(TMP_SEQ.load(), before);
}

TEST(WriteAtomic, PathsWithoutParentOrName) {
  // std::filesystem gives "/" as the parent of "/", so the root has to be recognised as a case of
  // its own rather than by an empty parent.
  auto root = write_atomic_sync("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().display(), "atomic write: path has no parent: /");
  EXPECT_EQ(root.error().code, std::errc::invalid_argument);
  auto dots = write_atomic_sync("/tmp/..", "x");
  ASSERT_FALSE(dots);
  // For std::filesystem the last component here is "..", which names no entry that could be
  // replaced, so it is refused like a missing name.
  EXPECT_EQ(dots.error().display(), "atomic write: path has no file name: /tmp/..");
  auto odd = write_atomic_sync(fs::path("/tmp/caf\xe9/.."), "x");  // a Latin-1 byte in the path
  ASSERT_FALSE(odd);
  // The lone byte is not valid UTF-8; the message shows U+FFFD in its place so that the error text
  // stays valid.
  EXPECT_EQ(odd.error().display(), "atomic write: path has no file name: /tmp/caf\uFFFD/..");
  auto copy = copy_atomic_sync("/etc/hostname", "/");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().display(), "atomic copy: path has no parent: /");
}

TEST(WriteAtomic, MissingFolderIsNotFound) {
  TempDir dir;
  // A write does not create missing parent folders; the caller has to make them first.
  auto r = write_atomic_sync(dir / "nope" / "file.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
}

TEST(WriteAtomic, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "target" / "child");  // renaming a file over a non-empty folder fails
  auto r = write_atomic_sync(dir / "target", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"target"}));
}

// A write that fails after the temporary file exists (here: the file-size limit
// stops it half-way) leaves the old file and no temporary file behind.
TEST(WriteAtomic, FailedWriteRemovesTheTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "metadata.yaml";
  write_file(target, "old");
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write call fails with EFBIG instead, which is the error under test.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowering the soft limit alone leaves the hard limit in place, so the saved value can be
  // restored without privileges. The limit holds for the whole process, hence also for the pool
  // thread that does the asynchronous write.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto sync = write_atomic_sync(target, std::string(4096, 'x'));
  auto async = write_atomic(target, std::string(4096, 'y'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // The assertions wait until limit and handler are restored, because a failing ASSERT returns
  // from the test at once and would leave both changed for later tests.
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().code, std::errc::file_too_large);
  ASSERT_FALSE(async);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"metadata.yaml"}));
}

TEST(WriteAtomic, SymlinkIsReplacedByAFileWithTheLinkedMode) {
  TempDir dir;
  write_file(dir / "real", "r");
  ::chmod((dir / "real").c_str(), 0640);
  fs::create_symlink(dir / "real", dir / "link");
  // The two halves treat the link differently: the mode is read through it (0640 from "real"),
  // while the rename replaces the link itself and leaves "real" with its old content.
  ASSERT_TRUE(write_atomic_sync(dir / "link", "new"));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(file_mode(dir / "link"), 0640u);
  EXPECT_EQ(read_file(dir / "real"), "r");
}

TEST(WriteAtomic, EmptyBufferAndConcurrentWriters) {
  TempDir dir;
  fs::path target = dir / "shared.json";
  // An empty write still has to produce a file. It also gives the reader below something to open
  // from the start.
  ASSERT_TRUE(write_atomic_sync(target, ""));
  EXPECT_EQ(fs::file_size(target), 0u);

  std::vector<std::string> contents;
  // One letter per writer, 64 KiB each: a mix of two writes shows as a second letter, a partial
  // one as a wrong length.
  for (int t = 0; t < 8; ++t) contents.push_back(std::string(64 * 1024, static_cast<char>('a' + t)));
  std::atomic<bool> torn{false};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string s;
      try {
        s = read_file(target);
      } catch (...) {
        continue;
      }
      // Empty content is accepted because the file starts out empty; anything else must be exactly
      // 65536 equal bytes.
      if (!s.empty() && (s.size() != 64 * 1024 || s.find_first_not_of(s[0]) != std::string::npos)) torn = true;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value, since the loop changes t while earlier threads are still
    // using theirs.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_atomic(target, contents[t]));
    });
  }
  for (auto& w : writers) w.join();
  // Set after all 160 writes are done, so that the reader overlaps with the whole run of them.
  stop = true;
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"shared.json"}));
}

// A paper run's writes into its folder share one folder sync at the end; a
// writer outside the run still syncs the folder at once.
TEST(FolderSyncScope, OneSyncForTheOwnersWritesAndNoneSkippedForOthers) {
  TempDir dir;
  TempDir other;
  const std::uint64_t before = folder_syncs_done();
  {
    // From here the counter is traced step by step: three deferred writes leave it alone, the
    // other folder makes it +1, the outside thread +2, finish +3 and the write after finish +4.
    FolderSyncScope scope(dir.path());
    ASSERT_TRUE(write_atomic_sync(dir / "crossref.json", "{}"));
    ASSERT_TRUE(write_atomic(dir / "references.json", "[]"));  // on the blocking pool for this thread
    ASSERT_TRUE(copy_atomic(dir / "crossref.json", dir / "copy.json"));
    EXPECT_EQ(folder_syncs_done(), before) << "the owner's writes wait for its one sync";

    ASSERT_TRUE(write_atomic_sync(other / "elsewhere.json", "{}"));
    EXPECT_EQ(folder_syncs_done(), before + 1) << "another folder is synced at once";
    // The scope belongs to the thread that opened it, so a new thread has none and its write syncs
    // the same folder directly.
    std::thread outsider([&] { ASSERT_TRUE(write_atomic_sync(dir / "metadata.yaml", "title: T\n")); });
    outsider.join();
    EXPECT_EQ(folder_syncs_done(), before + 2) << "another thread's write into the folder is not deferred";

    scope.finish();
    EXPECT_EQ(folder_syncs_done(), before + 3);
    ASSERT_TRUE(write_atomic_sync(dir / "openalex.json", "{}"));
    EXPECT_EQ(folder_syncs_done(), before + 4) << "after finish, writes sync the folder again";
  }
  EXPECT_EQ(folder_syncs_done(), before + 4) << "finish is not repeated when the scope ends";
  EXPECT_EQ(read_file(dir / "references.json"), "[]");
  EXPECT_EQ(read_file(dir / "copy.json"), "{}");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"copy.json", "crossref.json", "metadata.yaml", "openalex.json", "references.json"}));

  // A scope whose owner wrote nothing makes no sync, and an ended scope defers nothing.
  const std::uint64_t idle = folder_syncs_done();
  { FolderSyncScope scope(dir.path()); }
  // No write marked a sync as due, so the destructor has nothing to do.
  EXPECT_EQ(folder_syncs_done(), idle);
  EXPECT_EQ(FolderSyncScope::current(), nullptr);
}

// Files written into a folder nobody sees yet are synced together when its
// owner publishes it; the deferral ends with that sync.
TEST(DeferredFolder, WritesAreWholeAndSyncedOnceWhenTheOwnerSyncs) {
  TempLibrary lib;
  fs::path staged = lib.root() / ".paperloom" / "staging" / "1-x";
  fs::create_directories(staged);
  write_file(lib.root() / "source.pdf", std::string(300 * 1024, 'p'));
  defer_folder_sync(staged);
  const std::uint64_t before = folder_syncs_done();
  ASSERT_TRUE(write_atomic(staged / "metadata.yaml", "title: T\n"));
  ASSERT_TRUE(write_atomic_sync(staged / "attachments.json", "[]"));
  ASSERT_TRUE(copy_atomic(lib.root() / "source.pdf", staged / "x.pdf"));
  // The files are already visible under their final names; what the deferral postpones is their
  // durability, not their appearance.
  EXPECT_EQ(folder_syncs_done(), before);
  EXPECT_EQ(names_in(staged), (std::vector<std::string>{"attachments.json", "metadata.yaml", "x.pdf"}));
  EXPECT_EQ(fs::file_size(staged / "x.pdf"), 300u * 1024);

  ASSERT_TRUE(sync_deferred_folder(staged));
  // The counter covers folder syncs alone, so syncing three files and their folder adds one.
  EXPECT_EQ(folder_syncs_done(), before + 1);
  EXPECT_FALSE(folder_sync_deferred(staged));
  ASSERT_TRUE(write_atomic_sync(staged / "tags.yaml", "[]\n"));
  EXPECT_EQ(folder_syncs_done(), before + 2);

  // A folder that is gone is an error, not a success.
  EXPECT_FALSE(sync_deferred_folder(lib.root() / "missing"));
}

TEST(CopyAtomic, StagesInTheLibraryHiddenFolder) {
  TempLibrary lib;
  TempDir src;
  write_file(src / "paper.pdf", "%PDF-1.7 body");
  ::chmod((src / "paper.pdf").c_str(), 0640);
  fs::path dest = lib.root() / "folder" / "paper-1" / "paper.pdf";
  fs::create_directories(dest.parent_path());
  auto n = copy_atomic(src / "paper.pdf", dest);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 13u);
  EXPECT_EQ(read_file(dest), "%PDF-1.7 body");
  EXPECT_EQ(file_mode(dest), 0640u);  // the source's bits, as a plain copy
  EXPECT_TRUE(fs::is_directory(lib.hidden() / "partial"));
  // An existing but empty folder shows that the copy was staged there and then moved out, not
  // written beside the destination.
  EXPECT_TRUE(fs::is_empty(lib.hidden() / "partial"));
  EXPECT_EQ(names_in(dest.parent_path()), (std::vector<std::string>{"paper.pdf"}));
}

TEST(CopyAtomic, StagingOnAnotherFileSystemFallsBackBesideTheDestination) {
  TempDir dir;
  fs::path shm = "/dev/shm";
  struct stat a{}, b{};
  // Staging must lie on a different device from the destination for a rename between them to fail,
  // so equal device numbers leave nothing to test.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "needs a second file system at /dev/shm";
  }
  std::string hidden_tmpl = (shm / "paperloom-hidden-XXXXXX").string();
  // mkdtemp replaces the X characters in the string itself, so hidden_tmpl holds the real folder
  // name from here on.
  ASSERT_NE(::mkdtemp(hidden_tmpl.data()), nullptr);
  fs::path root = dir / "lib";
  fs::create_directories(root);
  // The link puts the library's staging folder on the second file system while the library root
  // stays on the first.
  fs::create_directory_symlink(hidden_tmpl, root / ".paperloom");
  write_file(dir / "src.pdf", "pdf");
  auto n = copy_atomic_sync(dir / "src.pdf", root / "paper.pdf");
  // EXPECT rather than ASSERT, so that a failure still reaches the remove_all below; this folder
  // lies outside the TempDir.
  EXPECT_THAT(n, IsOk());
  EXPECT_EQ(read_file(root / "paper.pdf"), "pdf");
  EXPECT_TRUE(fs::is_empty(fs::path(hidden_tmpl) / "partial"));
  fs::remove_all(hidden_tmpl);
}

TEST(CopyAtomic, WithoutALibraryCopiesBesideTheDestination) {
  TempDir dir;
  write_file(dir / "a.txt", "hello");
  fs::create_directories(dir / "out");
  ASSERT_TRUE(copy_atomic_sync(dir / "a.txt", dir / "out" / "b.txt"));
  EXPECT_EQ(read_file(dir / "out" / "b.txt"), "hello");
  // Copying outside a library must not create a library's hidden folder as a side effect.
  EXPECT_FALSE(fs::exists(dir / ".paperloom"));
}

TEST(CopyAtomic, MissingSourceFailsAtOnceAndLeavesNothing) {
  TempLibrary lib;
  auto r = copy_atomic_sync(lib.root() / "missing.pdf", lib.root() / "dest.pdf");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_TRUE(fs::is_empty(lib.hidden() / "partial"));
  EXPECT_FALSE(fs::exists(lib.root() / "dest.pdf"));
}

TEST(CopyAtomic, ThenRenameReportsTheStage) {
  TempDir dir;
  write_file(dir / "src", "x");
  fs::create_directories(dir / "dest" / "child");
  // The destination is a non-empty folder, so the copy into "tmp" succeeds and the rename after it
  // fails; the temporary file must then be gone.
  auto r = copy_then_rename(dir / "src", dir / "tmp", dir / "dest");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, CopyStage::Rename);
  EXPECT_FALSE(fs::exists(dir / "tmp"));
  auto c = copy_then_rename(dir / "none", dir / "tmp", dir / "x");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().stage, CopyStage::Copy);
}

}  // namespace
}  // namespace paperloom_core::pipeline::atomic
