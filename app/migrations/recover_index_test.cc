// A damaged library index, whatever the damage, is set aside and rebuilt from
// the paper folders: afterwards the library lists every paper, the damaged file
// is kept under a dated name, the folders are as they were, and the page is told.
#include "app/migrations/recover_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "app/commands/command_test_util.h"
#include "app/migrations/migrate_index.h"
#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::recover_index_test {
namespace {

namespace fs = std::filesystem;
namespace db = paperloom_core::db;
using paperloom_testing::IsOk;
using paperloom_testing::read_file;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;
using Json = paperloom_core::json::Json;

constexpr int kPapers = 40;

std::vector<std::string> ids(const db::IndexConnection& conn) {
  std::vector<std::string> out;
  for (auto& r : db::testing::rows(conn, "SELECT id FROM papers ORDER BY id")) out.push_back(r[0]);
  return out;
}

std::vector<std::string> expected_ids() {
  std::vector<std::string> out;
  for (int i = 0; i < kPapers; ++i) out.push_back("p" + std::to_string(100 + i));
  return out;
}

// Every file of the library outside its data folder, with its bytes.
std::map<std::string, std::string> folder_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".paperloom") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_file(it->path());
  }
  return out;
}

std::vector<fs::path> set_aside_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(root / ".paperloom")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("index.db.damaged-") && !name.ends_with("-wal")) out.push_back(e.path());
  }
  return out;
}

void overwrite(const fs::path& file, std::uintmax_t at, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

// A library of kPapers papers with an index built by its first reconcile, the
// index closed so that the whole of it lies in index.db.
struct DamagedLibrary {
  TempLibrary lib;
  fs::path index;
  DamagedLibrary() {
    const std::string abstract(1500, 'a');
    for (int i = 0; i < kPapers; ++i) {
      const fs::path dir = lib.root() / ("p" + std::to_string(100 + i));
      fs::create_directories(dir);
      write_file(dir / "metadata.yaml", "title: \"Paper number " + std::to_string(i) + "\"\nauthors: [\"Ada Lovelace\"]\n" +
                                            "abstract: \"" + abstract + std::to_string(i) + "\"\n");
    }
    auto r = testing::call("reconcile_index", {{"rootPath", lib.root().string()}});
    EXPECT_THAT(r, IsOk());
    auto conn = db::open(lib.root());
    EXPECT_TRUE(conn.has_value());
    EXPECT_EQ(ids(*conn), expected_ids());
    EXPECT_THAT(conn->close(), IsOk());
    // The check of the first open reads the file: it must not read it while
    // a test is damaging it.
    db::wait_for_index_checks();
    index = db::index_path(lib.root());
  }
};

TEST(DamagedIndex, EachDamageIsSetAsideAndTheIndexRebuiltFromTheFolders) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"truncated inside the header", [](const fs::path& f) { fs::resize_file(f, 60); }},
      {"truncated after the first page", [](const fs::path& f) { fs::resize_file(f, 4096 + 1); }},
      {"truncated at half", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"truncated at an odd offset near the end", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 4096 - 777); }},
      {"the header zeroed", [](const fs::path& f) { overwrite(f, 0, std::string(100, '\0')); }},
      {"4 KiB of noise at the start", [](const fs::path& f) { overwrite(f, 0, noise(4096, 1)); }},
      {"4 KiB of noise in the middle", [](const fs::path& f) { overwrite(f, (fs::file_size(f) / 8192) * 4096, noise(4096, 2)); }},
      {"pages scribbled",
       [](const fs::path& f) {
         for (std::uintmax_t page = 2; page * 4096 < fs::file_size(f); page += 3) overwrite(f, page * 4096 + 8, noise(64, 3));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DamagedLibrary d;
    const auto before = folder_files(d.lib.root());
    c.damage(d.index);
    auto sink = paperloom_testing::recording_sink();
    auto r = testing::call("reconcile_index", {{"rootPath", d.lib.root().string()}}, sink);
    ASSERT_THAT(r, IsOk());
    // Damage that no statement of the reconcile read is the quick check's to
    // find; its verdict has the next call rebuild the index.
    db::wait_for_index_checks();
    auto conn = db::open(d.lib.root());
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(ids(*conn), expected_ids());
    EXPECT_EQ(db::testing::rows(*conn, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    EXPECT_EQ(folder_files(d.lib.root()), before);
    EXPECT_EQ(set_aside_files(d.lib.root()).size(), 1u);
    bool told = false;
    for (const Json& p : sink->payloads("task:update")) {
      const std::string message = p.contains("progress") ? p["progress"].value("message", "") : "";
      if (p.value("kind", "") == "index.rebuild" && message.find("was damaged") != std::string::npos) told = true;
    }
    EXPECT_TRUE(told);
    EXPECT_THAT(conn->close(), IsOk());
  }
}

// Damage that only a statement meets (no check at open saw it): that call fails,
// the index is set aside and rebuilt there and then, and the same handle then
// lists every paper.
TEST(DamagedIndex, AStatementThatMeetsDamageHasTheIndexRebuiltForTheNextCall) {
  DamagedLibrary d;
  auto conn = db::open(d.lib.root());
  ASSERT_TRUE(conn.has_value());
  auto failed = conn->call([](db::Db&) -> paperloom_core::Result<int> {
    return std::unexpected(paperloom_core::Error::sqlite(11 /* SQLITE_CORRUPT */, "database disk image is malformed"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(set_aside_files(d.lib.root()).size(), 1u);
  EXPECT_EQ(ids(*conn), expected_ids());
  auto again = db::open(d.lib.root());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ids(*again), expected_ids());
  // A failure of another kind sets nothing aside.
  auto other = again->call([](db::Db& db) -> paperloom_core::Result<int> {
    PL_TRY(db.exec("SELECT * FROM no_such_table"));
    return 0;
  });
  EXPECT_FALSE(other.has_value());
  EXPECT_EQ(set_aside_files(d.lib.root()).size(), 1u);
  EXPECT_EQ(ids(*again), expected_ids());
  EXPECT_THAT(again->close(), IsOk());
}

// An index file removed, or cut to nothing, in a library that holds papers
// would open as an empty library: the open rebuilds it whole from the folders
// before it answers, and says so. A library without papers still opens with
// a new, empty index and no rebuild.
TEST(DamagedIndex, AMissingOrEmptyIndexIsRebuiltWholeAtOpen) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& f) { fs::remove(f); }},
      {"removed, its log and shared memory left", [](const fs::path& f) {
         fs::remove(f);
         write_file(f.string() + "-wal", "");
         write_file(f.string() + "-shm", std::string(32768, '\0'));
       }},
      {"truncated to 0 bytes", [](const fs::path& f) { fs::resize_file(f, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DamagedLibrary d;
    const auto before = folder_files(d.lib.root());
    c.damage(d.index);
    auto sink = paperloom_testing::recording_sink();
    migrate_index::set_damage_notice_sink(sink);
    auto conn = db::open(d.lib.root());
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(ids(*conn), expected_ids());
    EXPECT_EQ(db::testing::rows(*conn, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    EXPECT_EQ(folder_files(d.lib.root()), before);
    EXPECT_TRUE(set_aside_files(d.lib.root()).empty());
    EXPECT_FALSE(fs::exists(db::rebuilding_path(d.index)));
    bool told = false;
    for (const Json& p : sink->payloads("task:update")) {
      const std::string message = p.contains("progress") ? p["progress"].value("message", "") : "";
      if (p.value("kind", "") == "index.rebuild" && message.find("was missing or empty") != std::string::npos) told = true;
    }
    EXPECT_TRUE(told);
    EXPECT_THAT(conn->close(), IsOk());
  }
  TempLibrary empty;
  write_file(empty.root() / "notes" / "readme.txt", "no papers here");
  auto sink = paperloom_testing::recording_sink();
  migrate_index::set_damage_notice_sink(sink);
  auto conn = db::open(empty.root());
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(ids(*conn).empty());
  EXPECT_TRUE(sink->payloads("task:update").empty());
  EXPECT_THAT(conn->close(), IsOk());
}

// The rebuild of a damaged index killed with SIGKILL at each of its stages,
// from the old file set aside to the new one in place: the next open lists
// every paper, whole, and leaves no unfinished index behind. A child process
// does the rebuild and stops where it is told, says so, and waits there, so
// every kill lands mid-rebuild at a known point.
TEST(DamagedIndex, ARebuildKilledAtAnyStageLeavesNoHalfIndexForTheNextOpen) {
  constexpr int kMany = 1500;
  TempLibrary lib;
  std::vector<std::string> want;
  for (int i = 0; i < kMany; ++i) {
    const std::string id = "k" + std::to_string(10000 + i);
    want.push_back(id);
    write_file(lib.root() / id / "metadata.yaml", "title: \"Kept paper " + std::to_string(i) + "\"\nauthors: [\"Ada Lovelace\"]\n");
  }
  const fs::path index = db::index_path(lib.root());
  std::vector<std::string> stages = {"set aside", "opened"};
  for (int n = 150; n <= kMany; n += 150) stages.push_back("folder " + std::to_string(n));
  for (const char* s : {"filled", "closed", "in place"}) stages.push_back(s);
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage);
    fs::create_directories(index.parent_path());
    for (const char* extra : {"-wal", "-shm"}) fs::remove(index.string() + extra);
    write_file(index, std::string(8192, 'x'));  // no database
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      db::set_rebuild_pause_for_tests([&stage, fd = ready[1]](std::string_view at) {
        if (at != stage) return;
        const char c = 'p';
        (void)!::write(fd, &c, 1);
        for (;;) ::pause();
      });
      (void)db::open(lib.root());
      ::_exit(3);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    const bool arrived = ::poll(&p, 1, 120000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(arrived) << "the child never reached the stage";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    auto conn = db::open(lib.root());
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(ids(*conn), want);
    EXPECT_EQ(db::testing::rows(*conn, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    EXPECT_FALSE(fs::exists(db::rebuilding_path(index)));
    EXPECT_THAT(conn->close(), IsOk());
    db::wait_for_index_checks();
  }
}

}  // namespace
}  // namespace paperloom_lib::commands::recover_index_test
