#include "core/fs/scope.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "core/fs/chosen_roots.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_core::files {
namespace {

namespace stdfs = std::filesystem;
using paperloom_testing::IsOk;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using namespace std::chrono_literals;

class ScopedVar {
 public:
  ScopedVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A home of its own with a library in it, and the private files a page must
// never reach: a note, a token file, git's settings.
class Places : public ::testing::Test {
 protected:
  Places()
      : home_var("HOME", tmp.path().native()),
        config_var("XDG_CONFIG_HOME", std::nullopt),
        data_var("XDG_DATA_HOME", std::nullopt),
        cache_var("XDG_CACHE_HOME", std::nullopt) {
    stdfs::create_directories(lib / ".paperloom");
    write_file(lib / "paper" / "note.md", "in the library");
    write_file(lib / ".git" / "config", "[remote]");
    write_file(tmp / "Documents" / "private" / "diary.md", "private");
    write_file(tmp / ".config" / "github-copilot" / "hosts.json", "{\"token\":\"secret\"}");
    write_file(tmp / ".gitconfig", "[user]");
    write_file(tmp / "Downloads" / "picked.pdf", "%PDF-1.4");
    forget_noted_places();
    // The library was picked as one in an earlier step of the run.
    choose_root_for_run(lib);
  }
  ~Places() override { forget_noted_places(); }

  TempDir tmp;
  ScopedVar home_var, config_var, data_var, cache_var;
  stdfs::path lib = tmp / "Papers";
};

TEST_F(Places, ReadsOnlyInsideALibraryThePicksAndTheProgramsFolders) {
  write_file(tmp / ".cache" / "com.paperloom" / "page-previews" / "p.png", "ours");
  write_file(tmp / ".local" / "share" / "com.paperloom" / "webkit" / "cookies", "session");
  write_file(tmp / ".local" / "share" / "com.paperloom" / "library" / "notes.md", "default library, not opened yet");
  note_picked(tmp / "Downloads" / "picked.pdf");
  struct Case {
    stdfs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {lib / "paper" / "note.md", true},
      {tmp / "Downloads" / "picked.pdf", true},
      {tmp / ".cache" / "com.paperloom" / "page-previews" / "p.png", true},
      {tmp / ".local" / "share" / "com.paperloom" / "webkit" / "cookies", false},
      {tmp / ".local" / "share" / "com.paperloom" / "library" / "notes.md", true},
      {lib / ".git" / "config", false},
      {tmp / "Documents" / "private" / "diary.md", false},
      {tmp / ".config" / "github-copilot" / "hosts.json", false},
      {tmp / ".gitconfig", false},
      {"/etc/passwd", false},
      {lib / "paper" / ".." / ".." / "Documents" / "private" / "diary.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    EXPECT_EQ(guard_front_read(c.path).has_value(), c.allowed);
    auto read = read_front_file(c.path);
    EXPECT_EQ(read.has_value(), c.allowed);
    if (!c.allowed && read) {
      EXPECT_NE(*read, "private");
    }
  }
  // A link inside the library to a file outside it leads outside it.
  stdfs::create_symlink(tmp / "Documents" / "private" / "diary.md", lib / "paper" / "link.md");
  EXPECT_FALSE(read_front_file(lib / "paper" / "link.md").has_value());
  // The kernel's own links do not lead past the places either.
  EXPECT_FALSE(read_front_file("/proc/self/root" + (tmp / "Documents" / "private" / "diary.md").native()).has_value());
}

TEST_F(Places, APipeInALibraryIsRefusedAtOnce) {
  const stdfs::path fifo = lib / "paper" / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should the read wait for a writer, this one comes after three seconds, so
  // the test ends either way and the wait shows in the time taken.
  std::thread writer([&] {
    std::this_thread::sleep_for(3s);
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  auto read = read_front_file(fifo);
  const auto took = std::chrono::steady_clock::now() - start;
  writer.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().display().find("not a regular file"), std::string::npos) << read.error().display();
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(copy_front_file(fifo, lib / "paper" / "copy.md").has_value());
  EXPECT_FALSE(stdfs::exists(lib / "paper" / "copy.md"));
}

// A link that flips between a file of the library and a private file while it
// is read: every read gives the library's file or a refusal, never the other.
TEST_F(Places, ALinkSwappedWhileReadNeverLeaksTheFileOutside) {
  const stdfs::path inside = lib / "paper" / "note.md";
  const stdfs::path outside = tmp / "Documents" / "private" / "diary.md";
  const stdfs::path link = lib / "paper" / "swap.md";
  stdfs::create_symlink(inside, link);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop.load(); ++i) {
      const stdfs::path next = lib / "paper" / ".swap.tmp";
      std::error_code ec;
      stdfs::remove(next, ec);
      stdfs::create_symlink(i % 2 ? inside : outside, next, ec);
      stdfs::rename(next, link, ec);
    }
  });
  int leaks = 0, good = 0, copied_leaks = 0;
  for (int i = 0; i < 400; ++i) {
    auto read = read_front_file(link);
    if (read && *read == "private") ++leaks;
    if (read && *read == "in the library") ++good;
    const stdfs::path copy = lib / "paper" / "copy.md";
    if (copy_front_file(link, copy) && paperloom_testing::read_file(copy) == "private") ++copied_leaks;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(leaks, 0);
  EXPECT_EQ(copied_leaks, 0);
  EXPECT_GT(good, 0);
}

TEST_F(Places, APickedFolderStaysGrantedAfterARestart) {
  const stdfs::path vault = tmp / "Documents" / "vault";
  write_file(vault / "a.md", "vault note");
  EXPECT_FALSE(read_front_file(vault / "a.md").has_value());
  grant_place(vault);
  EXPECT_THAT(read_front_file(vault / "a.md"), IsOk());
  const auto file = granted_places_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, tmp / ".local" / "share" / "paperloom" / "granted-places.json");
  EXPECT_TRUE(stdfs::is_regular_file(*file));
  // A new start: this run's picks are gone, the grants file is read again.
  note_picked(tmp / "Downloads" / "picked.pdf");
  reload_granted_places();
  EXPECT_THAT(read_front_file(vault / "a.md"), IsOk());
  EXPECT_FALSE(read_front_file(tmp / "Downloads" / "picked.pdf").has_value());
  // The page can neither write the grants file nor read it.
  EXPECT_FALSE(guard_front_write(*file).has_value());
  EXPECT_FALSE(guard_front_read(*file).has_value());
  // A damaged grants file grants nothing, and the next grant writes it whole.
  write_file(*file, "{\"places\": [");
  reload_granted_places();
  EXPECT_FALSE(read_front_file(vault / "a.md").has_value());
  grant_place(tmp / "Downloads");
  reload_granted_places();
  EXPECT_THAT(read_front_file(tmp / "Downloads" / "picked.pdf"), IsOk());
}

}  // namespace
}  // namespace paperloom_core::files
