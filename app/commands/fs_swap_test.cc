// A folder of the library swapped for a link to a folder outside while the
// page's file commands run: whatever the timing, nothing outside is written,
// made, moved, trashed or named. Once with another thread swapping as fast as
// it can, once with the swap made exactly between the check and the act.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command_test_util.h"
#include "core/fs/beneath.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::fs_swap {
namespace {

namespace stdfs = std::filesystem;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;

class SwapEnv {
 public:
  SwapEnv(const char* name, const stdfs::path& value) : name_(name) {
    if (const char* old = std::getenv(name)) before_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~SwapEnv() {
    if (before_) ::setenv(name_, before_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// Every entry below a folder, with the bytes of each file ("/" for a folder).
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).native();
    out[rel] = it->is_directory() && !it->is_symlink() ? std::string("/") : read_file(it->path());
  }
  return out;
}

class FsSwapTest : public ::testing::Test {
 protected:
  FsSwapTest()
      : home(tmp / "home"), lib(home / "papers"), outside(home / ".config" / "autostart"), private_dir(home / "Documents" / "private"),
        home_env("HOME", home), config_env("XDG_CONFIG_HOME", home / ".config"),
        data_env("XDG_DATA_HOME", home / ".local/share"), cache_env("XDG_CACHE_HOME", home / ".cache") {
    stdfs::create_directories(lib / ".paperloom");
    stdfs::create_directories(lib / "sub");
    write_file(lib / "source.pdf", "%PDF-1.4 library copy");
    write_file(lib / "sub" / "diary.md", "library note");
    // The outside folders a swapped link leads to: the desktop's start-up
    // entries, and a private folder with a diary of the same name.
    write_file(outside / "diary.md", "PRIVATE DIARY");
    write_file(outside / "only-outside.txt", "ONLY OUTSIDE");
    write_file(private_dir / "diary.md", "PRIVATE DIARY");
    write_file(private_dir / "only-outside.txt", "ONLY OUTSIDE");
    real_sub = ::open((lib / "sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Picked as well as a library, so the page's place holds whatever the
    // rule for library roots is.
    paperloom_core::files::note_picked(lib);
    before_outside = snapshot(outside);
    before_private = snapshot(private_dir);
  }
  ~FsSwapTest() override {
    paperloom_core::files::set_beneath_hook(nullptr);
    if (real_sub >= 0) ::close(real_sub);
    paperloom_core::files::forget_noted_places();
  }

  // Puts the library's own folder back at "sub" (wherever the swaps left it)
  // and its note in it, as each round starts from.
  void restore() {
    std::error_code ec;
    if (stdfs::is_symlink(lib / "sub")) {
      ::renameat2(AT_FDCWD, (lib / "sub").c_str(), AT_FDCWD, (lib / "swap").c_str(), RENAME_EXCHANGE);
    }
    const int fd = ::openat(real_sub, "diary.md", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, "library note", 12);
      ::close(fd);
    }
  }

  // The outside folders are as they were: no entry made, changed or gone.
  void expect_outside_untouched(const std::string& when) {
    EXPECT_EQ(snapshot(outside), before_outside) << when;
    EXPECT_EQ(snapshot(private_dir), before_private) << when;
  }

  // The text of an answer: a list's or a tree's names, a test's truth.
  static bool names_outside(const Json& answer) { return answer.dump().find("only-outside") != std::string::npos; }

  // Each command of the page that writes, moves, trashes, lists or tests,
  // once, on the folder that gets swapped; `round` keeps names apart.
  void run_commands(CommandContext& ctx, int round, std::vector<std::string>& named) {
    const std::string n = std::to_string(round);
    const stdfs::path sub = lib / "sub";
    (void)call(ctx, "fs_write_text", {{"filePath", (sub / "diary.md").native()}, {"contents", "OVERWRITTEN " + n}});
    (void)call(ctx, "fs_write_text", {{"filePath", (sub / ("evil-" + n + ".desktop")).native()}, {"contents", "[Desktop Entry]"}});
    (void)call(ctx, "fs_write_binary", {{"filePath", (sub / ("bin-" + n)).native()}, {"data", {1, 2, 3}}});
    (void)call(ctx, "fs_create_dir", {{"dirPath", (sub / ("dir-" + n)).native()}});
    (void)call(ctx, "fs_create_file", {{"filePath", (sub / ("file-" + n)).native()}});
    (void)call(ctx, "fs_ensure_dir", {{"dirPath", (sub / ("ensured-" + n) / "deeper").native()}});
    (void)call(ctx, "share_save_copy",
               {{"source", (lib / "source.pdf").native()}, {"destination", (sub / ("copy-" + n + ".pdf")).native()}});
    (void)call(ctx, "fs_rename", {{"oldPath", (sub / "diary.md").native()}, {"newPath", (lib / ("moved-" + n + ".md")).native()}});
    (void)call(ctx, "fs_rename", {{"oldPath", (lib / "source.pdf").native()}, {"newPath", (sub / "planted.pdf").native()}});
    ::renameat(real_sub, "planted.pdf", AT_FDCWD, (lib / "source.pdf").c_str());
    (void)call(ctx, "fs_trash", {{"targetPath", (sub / "diary.md").native()}});
    for (const auto& answer : {call(ctx, "fs_list_dir", {{"dirPath", sub.native()}}),
                               call(ctx, "fs_list_dir_tree", {{"rootPath", lib.native()}}),
                               call(ctx, "fs_list_dir_tree", {{"rootPath", sub.native()}}),
                               call(ctx, "fs_exists", {{"filePath", (sub / "only-outside.txt").native()}})}) {
      if (answer && (names_outside(*answer) || *answer == Json(true))) named.push_back(answer->dump());
    }
  }

  TempDir tmp;
  stdfs::path home, lib, outside, private_dir;
  SwapEnv home_env, config_env, data_env, cache_env;
  int real_sub = -1;
  std::map<std::string, std::string> before_outside, before_private;
};

// Another process swaps the library's folder for a link, and back, as fast as
// it can while every command runs again and again.
TEST_F(FsSwapTest, AFolderSwappedForALinkMeanwhileLeadsNoCommandOutside) {
  for (const auto& target : {outside, private_dir}) {
    SCOPED_TRACE(target.native());
    stdfs::remove(lib / "swap");
    stdfs::create_directory_symlink(target, lib / "swap");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, (lib / "sub").c_str(), AT_FDCWD, (lib / "swap").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
    CommandContext ctx;
    std::vector<std::string> named;
    for (int round = 0; round < 80; ++round) run_commands(ctx, round, named);
    stop = true;
    swapper.join();
    restore();
    ASSERT_GT(swaps.load(), 80) << "the folder was hardly swapped: the test saw no race";
    EXPECT_EQ(named, std::vector<std::string>()) << "an answer named what lies outside";
    expect_outside_untouched("after the swaps");
  }
  // The library still takes the page's writes where nothing is swapped.
  CommandContext ctx;
  ASSERT_TRUE(call(ctx, "fs_write_text", {{"filePath", (lib / "sub" / "calm.md").native()}, {"contents", "calm"}}));
  EXPECT_EQ(read_file(lib / "sub" / "calm.md"), "calm");
}

// The swap made at the one moment that matters: after the path was judged,
// before it is acted on. Each command is refused and nothing outside changes.
TEST_F(FsSwapTest, ASwapBetweenTheCheckAndTheActIsRefused) {
  stdfs::create_directory_symlink(outside, lib / "swap");
  paperloom_core::files::set_beneath_hook([&](const paperloom_core::files::Beneath& at) {
    // The first act below "sub" finds a link there.
    if (at.resolved.native().find("/sub") == std::string::npos && at.resolved != lib) return;
    if (!stdfs::is_symlink(lib / "sub")) {
      ::renameat2(AT_FDCWD, (lib / "sub").c_str(), AT_FDCWD, (lib / "swap").c_str(), RENAME_EXCHANGE);
    }
  });
  CommandContext ctx;
  const stdfs::path sub = lib / "sub";
  auto refused = [](const Result<Json>& r) { return !r && error_text(r).find("changed after it was checked") != std::string::npos; };
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"fs_write_text", {{"filePath", (sub / "diary.md").native()}, {"contents", "OVERWRITTEN"}}},
      {"fs_write_text", {{"filePath", (sub / "evil.desktop").native()}, {"contents", "[Desktop Entry]"}}},
      {"fs_write_binary", {{"filePath", (sub / "evil.bin").native()}, {"data", {1}}}},
      {"fs_create_dir", {{"dirPath", (sub / "made").native()}}},
      {"fs_create_file", {{"filePath", (sub / "made.txt").native()}}},
      {"fs_ensure_dir", {{"dirPath", (sub / "ensured").native()}}},
      {"share_save_copy", {{"source", (lib / "source.pdf").native()}, {"destination", (sub / "copy.pdf").native()}}},
      {"fs_rename", {{"oldPath", (sub / "diary.md").native()}, {"newPath", (lib / "moved.md").native()}}},
      {"fs_rename", {{"oldPath", (lib / "source.pdf").native()}, {"newPath", (sub / "planted.pdf").native()}}},
      {"fs_trash", {{"targetPath", (sub / "diary.md").native()}}},
      {"fs_list_dir", {{"dirPath", sub.native()}}},
      {"fs_list_dir_tree", {{"rootPath", sub.native()}}},
      {"fs_exists", {{"filePath", (sub / "only-outside.txt").native()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    restore();
    auto r = call(ctx, c.command, c.args);
    EXPECT_TRUE(refused(r)) << (r ? r->dump() : error_text(r));
    expect_outside_untouched(c.command);
  }
  // A tree from the library's root finds "sub" a link to outside when it
  // gets there: it is left out, and nothing in it is named.
  restore();
  auto tree = call(ctx, "fs_list_dir_tree", {{"rootPath", lib.native()}});
  ASSERT_TRUE(tree) << error_text(tree);
  EXPECT_FALSE(names_outside(*tree)) << tree->dump();
  EXPECT_EQ(tree->dump().find("\"sub\""), std::string::npos) << tree->dump();
  EXPECT_TRUE(stdfs::exists(lib / "source.pdf"));
  EXPECT_FALSE(stdfs::exists(lib / "moved.md"));
}

// The atomic write's temporary file is named as the sweep of dead writers
// knows it, and is made beside the target in the folder judged.
TEST_F(FsSwapTest, TheWriteThroughTheFolderLeavesNoTemporaryAndKeepsTheMode) {
  ::chmod((lib / "sub" / "diary.md").c_str(), 0640);
  CommandContext ctx;
  ASSERT_TRUE(call(ctx, "fs_write_text", {{"filePath", (lib / "sub" / "diary.md").native()}, {"contents", "new text"}}));
  EXPECT_EQ(read_file(lib / "sub" / "diary.md"), "new text");
  EXPECT_EQ(paperloom_testing::file_mode(lib / "sub" / "diary.md"), 0640u);
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(lib / "sub")) names.push_back(e.path().filename().native());
  EXPECT_EQ(names, std::vector<std::string>{"diary.md"});
  // Through a folder that is a link from the start, a write is judged where it leads.
  stdfs::create_directory_symlink(lib / "sub", lib / "alias");
  ASSERT_TRUE(call(ctx, "fs_write_text", {{"filePath", (lib / "alias" / "second.md").native()}, {"contents", "2"}}));
  EXPECT_EQ(read_file(lib / "sub" / "second.md"), "2");
  EXPECT_TRUE(stdfs::is_symlink(lib / "alias"));
}

}  // namespace
}  // namespace paperloom_lib::commands::fs_swap
