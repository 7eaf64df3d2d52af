#include "app/files/fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "core/fs/chosen_roots.h"
#include "app/commands/command_test_util.h"
#include "app/files/operations.h"
#include "app/shell/fake_host.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"
#include "testing/process.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::fs {
namespace {

using paperloom_testing::IsOk;

using namespace std::chrono_literals;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;

// Points HOME at a folder for the guard of the commands, and back afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(const stdfs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

// ---- listing ----

class FsTreeTest : public ::testing::Test {
 protected:
  FsTreeTest() {
    paperloom_core::files::note_picked(tmp.path());  // a folder the user chose
    for (const char* f : {"B/inner.txt", "a10/x", "a2/y", "a.txt", "Z.txt", ".hidden", ".git/HEAD",
                          "node_modules/m/index.js", "build", "deep/1/2/3/file"}) {
      write_file(tmp / f, "x");
    }
  }
  std::vector<std::string> names(const Json& node) {
    std::vector<std::string> out;
    for (const auto& c : node.at("children")) out.push_back(c.at("name"));
    return out;
  }
  ~FsTreeTest() override { paperloom_core::files::forget_noted_places(); }
  Json tree(const Json& opts = nullptr, const stdfs::path& root = {}) {
    auto r = call(ctx, "fs_list_dir_tree", {{"rootPath", (root.empty() ? tmp.path() : root).native()}, {"opts", opts}});
    EXPECT_THAT(r, IsOk());
    return r ? *r : Json();
  }
  TempDir tmp;
  CommandContext ctx;
};

TEST_F(FsTreeTest, OrdersFoldersFirstByBytesAndLeavesOutIgnoredAndHiddenNames) {
  const Json root = tree();
  EXPECT_EQ(root.at("path"), tmp.path().native());
  EXPECT_EQ(root.at("isDirectory"), true);
  EXPECT_EQ(names(root), (std::vector<std::string>{"B", "a10", "a2", "deep", "Z.txt", "a.txt"}));
  const Json& b = root.at("children").at(0);
  EXPECT_EQ(b.at("path"), (tmp / "B").native());
  EXPECT_EQ(b.at("children").at(0), (Json{{"name", "inner.txt"}, {"path", (tmp / "B" / "inner.txt").native()}, {"isDirectory", false}}));

  const Json hidden = tree({{"includeHidden", true}, {"ignoreDirs", {"deep", "a2"}}});
  EXPECT_EQ(names(hidden), (std::vector<std::string>{"B", "a10", ".hidden", "Z.txt", "a.txt"}));
  // The record also comes as an array of its four fields.
  EXPECT_EQ(tree(Json::array({nullptr, nullptr, {"deep", "a2"}, true})), hidden);
}

TEST_F(FsTreeTest, HonoursDepthAndEntryLimits) {
  const Json flat = tree({{"maxDepth", 0}});
  EXPECT_FALSE(flat.contains("children"));
  const Json none = tree({{"maxEntries", 0}});
  EXPECT_EQ(none.at("children"), Json::array());
  // Depth-first with one shared counter: B, its file, then a10 and its file.
  const Json four = tree({{"maxEntries", 4}});
  EXPECT_EQ(names(four), (std::vector<std::string>{"B", "a10"}));
  EXPECT_EQ(four.at("children").at(1).at("children").size(), 1u);
  const Json shallow = tree({{"maxDepth", 2}});
  const Json& deep = shallow.at("children").at(3);
  ASSERT_EQ(deep.at("name"), "deep");
  EXPECT_FALSE(deep.at("children").at(0).contains("children"));  // level 2 is not listed
}

TEST_F(FsTreeTest, RepoNodesShowFilesOnlyAndMissingRootsAreNull) {
  write_file(tmp / "repo" / ".universe-repo.json", "{}");
  write_file(tmp / "repo" / "README.md", "x");
  write_file(tmp / "repo" / "clone" / "file", "x");
  const Json repo = tree({{"includeHidden", true}}, tmp / "repo");
  EXPECT_EQ(names(repo), (std::vector<std::string>{".universe-repo.json", "README.md"}));
  EXPECT_EQ(tree(nullptr, tmp / "missing"), Json(nullptr));
  const Json file = tree(nullptr, tmp / "a.txt");
  EXPECT_EQ(file, (Json{{"name", "a.txt"}, {"path", (tmp / "a.txt").native()}, {"isDirectory", false}}));
  EXPECT_TRUE(error_text(call(ctx, "fs_list_dir_tree", {{"rootPath", tmp.path().native()}, {"opts", {{"maxDepth", -1}}}}))
                  .starts_with("invalid args `opts`"));
}

TEST_F(FsTreeTest, FlatListingTakesEverythingAndDoesNotFollowLinks) {
  stdfs::create_directory_symlink(tmp / "B", tmp / "link-to-dir");
  auto r = call(ctx, "fs_list_dir", {{"dirPath", tmp.path().native()}});
  ASSERT_TRUE(r.has_value());
  std::map<std::string, Json> by_name;
  for (const auto& e : *r) by_name[e.at("name")] = e;
  EXPECT_EQ(by_name.size(), 11u);
  EXPECT_EQ(by_name.at(".git").at("isDirectory"), true);
  EXPECT_EQ(by_name.at("link-to-dir").at("isDirectory"), false);
  EXPECT_EQ(by_name.at("a.txt"), (Json{{"name", "a.txt"}, {"isDirectory", false}, {"path", (tmp / "a.txt").native()}}));
  EXPECT_EQ(*call(ctx, "fs_list_dir", {{"dirPath", (tmp / "missing").native()}}), Json::array());
}

// ---- files ----

class FsFilesTest : public ::testing::Test {
 protected:
  FsFilesTest() : home_guard(tmp / "home") {
    stdfs::create_directories(tmp / "home");
    // A folder the user chose: the page may write in it.
    paperloom_core::files::note_picked(tmp.path());
  }
  ~FsFilesTest() override { paperloom_core::files::forget_noted_places(); }
  TempDir tmp;
  ScopedHome home_guard;
  CommandContext ctx;
};

TEST_F(FsFilesTest, WritesCreateParentsAndReadsDecode) {
  const auto file = tmp / "new" / "deeper" / "note.md";
  ASSERT_EQ(*call(ctx, "fs_write_text", {{"filePath", file.native()}, {"contents", "h\xC3\xA9llo\r\n"}}), Json(nullptr));
  EXPECT_EQ(read_file(file), "h\xC3\xA9llo\r\n");
  EXPECT_EQ(*call(ctx, "fs_read_text", {{"filePath", file.native()}}), Json("h\xC3\xA9llo\r\n"));

  const auto bin = tmp / "bin" / "data.bin";
  ASSERT_EQ(*call(ctx, "fs_write_binary", {{"filePath", bin.native()}, {"data", {0, 255, 10}}}), Json(nullptr));
  EXPECT_EQ(read_file(bin), std::string("\0\xFF\n", 3));
  const Json back = *call(ctx, "fs_read_binary", {{"filePath", bin.native()}});
  ASSERT_TRUE(back.is_binary());
  EXPECT_EQ(back.get_binary(), (std::vector<std::uint8_t>{0, 255, 10}));
  EXPECT_TRUE(error_text(call(ctx, "fs_write_binary", {{"filePath", bin.native()}, {"data", {256}}}))
                  .starts_with("invalid args `data`"));

  EXPECT_EQ(error_text(call(ctx, "fs_read_text", {{"filePath", (tmp / "missing").native()}})),
            "No such file or directory (os error 2)");
}

TEST_F(FsFilesTest, TheGuardedCommandsRefuseCredentialLocations) {
  const std::string key = (tmp / "home" / ".ssh" / "id").native();
  const std::string refused = "access denied: path is a protected credential location";
  EXPECT_EQ(error_text(call(ctx, "fs_write_text", {{"filePath", key}, {"contents", "x"}})), refused);
  EXPECT_FALSE(stdfs::exists(tmp / "home" / ".ssh"));  // not even the folder
  EXPECT_EQ(error_text(call(ctx, "fs_write_binary", {{"filePath", key}, {"data", Json::array()}})), refused);
  EXPECT_EQ(error_text(call(ctx, "fs_read_text", {{"filePath", key}})), refused);
  EXPECT_EQ(error_text(call(ctx, "fs_read_binary", {{"filePath", key}})), refused);
  EXPECT_EQ(error_text(call(ctx, "fs_trash", {{"targetPath", key}})), refused);
  write_file(tmp / "a.txt", "x");
  EXPECT_EQ(error_text(call(ctx, "fs_rename", {{"oldPath", (tmp / "a.txt").native()}, {"newPath", key}})), refused);
  EXPECT_EQ(error_text(call(ctx, "fs_rename", {{"oldPath", key}, {"newPath", (tmp / "b.txt").native()}})), refused);
  EXPECT_TRUE(stdfs::exists(tmp / "a.txt"));
  // Creating, testing, listing and watching are guarded too: none of them
  // makes or shows an entry inside a credential folder.
  const std::string ssh = (tmp / "home" / ".ssh").native();
  EXPECT_EQ(error_text(call(ctx, "fs_exists", {{"filePath", key}})), refused);
  // Made where no library may be, a folder's refusal says where one may go.
  EXPECT_NE(error_text(call(ctx, "fs_ensure_dir", {{"dirPath", (tmp / "home" / ".aws").native()}}))
                .find(std::string(paperloom_core::files::kRootRefusalMark)),
            std::string::npos);
  EXPECT_EQ(error_text(call(ctx, "fs_create_dir", {{"dirPath", ssh}})), refused);
  EXPECT_EQ(error_text(call(ctx, "fs_create_file", {{"filePath", key}})), refused);
  EXPECT_FALSE(stdfs::exists(tmp / "home" / ".ssh"));
  EXPECT_FALSE(stdfs::exists(tmp / "home" / ".aws"));
  stdfs::create_directories(ssh);
  write_file(key, "secret");
  EXPECT_EQ(error_text(call(ctx, "fs_list_dir", {{"dirPath", ssh}})), refused);
  EXPECT_EQ(error_text(call(ctx, "fs_list_dir_tree", {{"rootPath", ssh}})), refused);
  EXPECT_EQ(error_text(call(ctx, "fs_watch", {{"filePath", key}})), refused);
  // The kernel's files and the start-up files.
  EXPECT_EQ(error_text(call(ctx, "fs_read_text", {{"filePath", "/proc/self/environ"}})), refused);
  EXPECT_EQ(error_text(call(ctx, "fs_write_text", {{"filePath", (tmp / "home" / ".bashrc").native()}, {"contents", "x"}})),
            refused);
  EXPECT_EQ(error_text(call(ctx, "fs_write_text",
                            {{"filePath", (tmp / "home" / ".config/autostart/x.desktop").native()}, {"contents", "x"}})),
            refused);
  EXPECT_FALSE(stdfs::exists(tmp / "home" / ".bashrc"));
  EXPECT_FALSE(stdfs::exists(tmp / "home" / ".config" / "autostart"));
}

// Where the page's writes may land, whichever command writes: a library, the
// export folder, a place picked in a dialog of this run; never the start-up,
// search-path and git entries or the program's own folders, inside a library
// or not.
class FsConfinementTest : public ::testing::Test {
 protected:
  FsConfinementTest()
      : home(tmp / "home"), lib(home / "papers"), home_guard(home), config("XDG_CONFIG_HOME", home / ".config"),
        data("XDG_DATA_HOME", home / ".local/share"), cache("XDG_CACHE_HOME", home / ".cache") {
    stdfs::create_directories(lib / ".paperloom");
    paperloom_core::files::choose_root_for_run(lib);  // picked as a library
    stdfs::create_directories(lib / ".git");
    stdfs::create_directories(home / ".local/share/com.paperloom/library/.paperloom");
    stdfs::create_directories(home / "Documents");
    write_file(lib / "source.pdf", "%PDF-1.4");
    ctx.host = &host;
  }
  ~FsConfinementTest() override { paperloom_core::files::forget_noted_places(); }

  struct Env {
    Env(const char* name, const stdfs::path& value) : name(name) {
      if (const char* old = std::getenv(name)) before = old;
      ::setenv(name, value.c_str(), 1);
    }
    ~Env() {
      if (before) ::setenv(name, before->c_str(), 1);
      else ::unsetenv(name);
    }
    const char* name;
    std::optional<std::string> before;
  };

  // The refusal of each writing command, or "" when it wrote.
  std::vector<std::string> writes(const stdfs::path& target) {
    std::vector<std::string> out;
    auto text = [](const Result<Json>& r) { return r ? std::string() : error_text(r); };
    out.push_back(text(call(ctx, "fs_write_text", {{"filePath", target.native()}, {"contents", "x"}})));
    stdfs::remove(target);
    out.push_back(text(call(ctx, "share_save_copy", {{"source", (lib / "source.pdf").native()}, {"destination", target.native()}})));
    stdfs::remove(target);
    out.push_back(text(call(ctx, "fs_create_file", {{"filePath", target.native()}})));
    stdfs::remove(target);
    return out;
  }

  TempDir tmp;
  stdfs::path home, lib;
  ScopedHome home_guard;
  Env config, data, cache;
  shell::FakeHost host;
  CommandContext ctx;
};

TEST_F(FsConfinementTest, PageWritesLandOnlyInALibraryTheExportFolderOrAPickedPlace) {
  const std::string floor(paperloom_core::files::kFloorText);
  const std::string bashrc_refusal(kProtectedText);
  auto outside = [](const stdfs::path& p) {
    return "not allowed to write " + p.native() +
           ": the program writes only inside a library, its own export folder, or a place picked in a file dialog";
  };
  struct Case {
    stdfs::path path;
    std::string refusal;  // "" where the write lands
  };
  const Case cases[] = {
      {lib / "notes" / "a.md", ""},
      {home / ".local/share/com.paperloom/library/notes/b.md", ""},
      {home / ".bashrc", bashrc_refusal},
      {home / ".bash_aliases", floor},
      {home / ".config/systemd/user/evil.service", floor},
      {home / ".local/share/applications/evil.desktop", floor},
      {home / ".local/bin/ls", floor},
      {home / ".gitconfig", floor},
      {home / ".config/git/config", floor},
      {home / ".config/git/ignore", floor},
      {lib / ".git" / "config", floor},
      {lib / ".git" / "hooks" / "pre-commit", floor},
      {home / ".config/paperloom/settings.json", floor},
      {home / ".local/share/com.paperloom/tools/pandoc", floor},
      {home / ".local/share/paperloom/logs/x", floor},
      {home / "Documents" / "report.md", outside(home / "Documents" / "report.md")},
      {tmp / "elsewhere.txt", outside(tmp / "elsewhere.txt")},
  };
  for (const auto& c : cases) {
    for (const auto& got : writes(c.path)) EXPECT_EQ(got, c.refusal) << c.path;
    if (!c.refusal.empty()) { EXPECT_FALSE(stdfs::exists(c.path)) << c.path; }
  }
  // A link inside the library that leads out of it is judged by where it leads.
  stdfs::create_symlink(home, lib / "out");
  EXPECT_EQ(writes(lib / "out" / ".gitconfig"), std::vector<std::string>(3, floor));
  EXPECT_EQ(writes(lib / "out" / "Documents" / "x.md"), std::vector<std::string>(3, outside(lib / "out" / "Documents" / "x.md")));

  // What the user picks in a dialog this run may be written: that file, or
  // inside that folder; nothing beside it, and never the floor.
  host.answer_dialogs([&](const shell::DialogRequest&) -> Result<shell::DialogAnswer> {
    return std::vector<shell::PickedItem>{{(home / "Documents" / "report.md").native(), false}};
  });
  ASSERT_EQ(*call(ctx, "dialog_save_file"), Json((home / "Documents" / "report.md").native()));
  EXPECT_EQ(writes(home / "Documents" / "report.md"), std::vector<std::string>(3, ""));
  EXPECT_EQ(writes(home / "Documents" / "other.md"), std::vector<std::string>(3, outside(home / "Documents" / "other.md")));
  host.answer_dialogs([&](const shell::DialogRequest&) -> Result<shell::DialogAnswer> {
    return std::vector<shell::PickedItem>{{home.native(), false}};
  });
  ASSERT_TRUE(call(ctx, "dialog_select_folder"));
  EXPECT_EQ(writes(home / "Documents" / "other.md"), std::vector<std::string>(3, ""));
  EXPECT_EQ(writes(home / ".gitconfig"), std::vector<std::string>(3, floor));
  EXPECT_EQ(writes(home / ".config/paperloom/settings.json"), std::vector<std::string>(3, floor));
}

// Git takes a ".git" folder, or a ".git" file naming another folder, as the
// repository whose settings choose the programs it runs: no page call makes,
// changes, moves or removes one, or anything inside one, at any depth, under
// any spelling of the name, or through a link.
// The reads judge a path once, where it is opened; what cannot be opened is
// judged by its name, so a page learns nothing of what lies outside the places.
TEST_F(FsConfinementTest, AReadAnswersTheRefusalOutsideThePlacesAndTheSystemsErrorInside) {
  auto outside = [](const stdfs::path& p) {
    return "not allowed to read " + p.native() +
           ": only files inside a library, the program's own folders, or a place picked in a file dialog "
           "or dropped on the window are used";
  };
  stdfs::create_directories(home / "Documents" / "folder");
  ASSERT_EQ(::mkfifo((home / "Documents" / "pipe").c_str(), 0600), 0);
  write_file(home / "Documents" / "private.md", "private");
  struct Case {
    stdfs::path path;
    std::string answer;
  };
  const Case cases[] = {
      {lib / "missing.md", "No such file or directory (os error 2)"},
      {lib, "Is a directory (os error 21)"},
      {home / "Documents" / "missing.md", outside(home / "Documents" / "missing.md")},
      {home / "Documents" / "folder", outside(home / "Documents" / "folder")},
      {home / "Documents" / "pipe", outside(home / "Documents" / "pipe")},
      {home / "Documents" / "private.md", outside(home / "Documents" / "private.md")},
  };
  for (const auto& c : cases) {
    for (const char* command : {"fs_read_text", "fs_read_binary"}) {
      EXPECT_EQ(error_text(call(ctx, command, {{"filePath", c.path.native()}})), c.answer) << command << " " << c.path;
    }
  }
  EXPECT_EQ(*call(ctx, "fs_read_text", {{"filePath", (lib / "source.pdf").native()}}), Json("%PDF-1.4"));
}

TEST_F(FsConfinementTest, NoPageCallTouchesAGitEntry) {
  const std::string floor(paperloom_core::files::kFloorText);
  write_file(lib / ".git" / "HEAD", "ref: refs/heads/main\n");
  write_file(lib / "planted.cfg", "[core]\n\tfsmonitor = touch ran\n");
  stdfs::create_directories(lib / "papers" / "p1");
  stdfs::create_directory_symlink(lib / ".git", lib / "alias");
  auto refusal = [](const Result<Json>& r) { return r ? std::string() : error_text(r); };
  const stdfs::path made[] = {
      lib / ".git" / "commondir",      lib / ".git" / "info" / "attributes", lib / ".git" / "config.worktree",
      lib / "papers" / "p1" / ".git",  lib / "papers" / "p1" / ".GIT",
      lib / "papers" / ".Git" / "config", lib / "alias" / "commondir",     lib / "papers" / ".." / ".git" / "x",
  };
  for (const auto& target : made) {
    const bool existed = stdfs::exists(target);
    EXPECT_EQ(writes(target), std::vector<std::string>(3, floor)) << target;
    EXPECT_EQ(refusal(call(ctx, "fs_write_binary", {{"filePath", target.native()}, {"data", {1, 2}}})), floor) << target;
    EXPECT_EQ(refusal(call(ctx, "fs_create_dir", {{"dirPath", target.native()}})), floor) << target;
    EXPECT_EQ(refusal(call(ctx, "fs_ensure_dir", {{"dirPath", target.native()}})), floor) << target;
    EXPECT_EQ(refusal(call(ctx, "fs_rename", {{"oldPath", (lib / "planted.cfg").native()}, {"newPath", target.native()}})),
              floor)
        << target;
    EXPECT_EQ(stdfs::exists(target), existed) << target;
  }
  // The repository folder itself stays where it is, whole.
  EXPECT_EQ(refusal(call(ctx, "fs_rename", {{"oldPath", (lib / ".git").native()}, {"newPath", (lib / "moved").native()}})),
            floor);
  EXPECT_EQ(refusal(call(ctx, "fs_rename", {{"oldPath", (lib / ".git" / "HEAD").native()}, {"newPath", (lib / "HEAD").native()}})),
            floor);
  EXPECT_EQ(refusal(call(ctx, "fs_trash", {{"targetPath", (lib / ".git").native()}})), floor);
  EXPECT_EQ(refusal(call(ctx, "fs_trash", {{"targetPath", (lib / "alias" / "HEAD").native()}})), floor);
  EXPECT_EQ(read_file(lib / ".git" / "HEAD"), "ref: refs/heads/main\n");
  EXPECT_FALSE(stdfs::exists(lib / "moved"));
  // A name that only begins like it is the page's own.
  EXPECT_EQ(writes(lib / "papers" / ".gitignore"), std::vector<std::string>(3, ""));
  EXPECT_EQ(writes(lib / "papers" / ".github" / "x.yml"), std::vector<std::string>(3, ""));
}

// The picker makes a new library's folder where the user typed it once they
// confirm it in the window: a folder that is not there yet may be made, empty,
// beside the user's own folders, never on the floor, never one level deeper
// than what exists, and never the home folder's own place.
TEST_F(FsConfinementTest, ANewLibraryFolderMayBeMadeWhereTheUserTypedIt) {
  host.answer_confirms([](const shell::ConfirmRequest&) -> Result<bool> { return true; });
  auto ensure = [&](const stdfs::path& p) {
    auto r = call(ctx, "fs_ensure_dir", {{"dirPath", p.native()}});
    return r ? std::string() : error_text(r);
  };
  EXPECT_EQ(ensure(home / "Main Road"), "");
  EXPECT_TRUE(stdfs::is_directory(home / "Main Road"));
  EXPECT_TRUE(stdfs::is_empty(home / "Main Road"));
  ASSERT_EQ(host.confirm_requests().size(), 1u);
  EXPECT_EQ(host.confirm_requests()[0].question, "Make a new library at " + (home / "Main Road").native() + "?");
  EXPECT_EQ(host.confirm_requests()[0].window_label, ctx.window_label);
  EXPECT_TRUE(paperloom_core::files::is_chosen_root(home / "Main Road"));
  EXPECT_NE(ensure(home / ".config/autostart"), "");
  // Where no library may be, the refusal says so in the researcher's words.
  EXPECT_NE(ensure(home / ".local/bin").find(paperloom_core::files::kRootRefusalMark), std::string::npos);
  EXPECT_FALSE(stdfs::exists(home / ".config/autostart"));
  // The answer does not depend on whether the folders above exist yet.
  EXPECT_EQ(ensure(home / "Deep" / "Two"), "");
  EXPECT_TRUE(stdfs::is_directory(home / "Deep" / "Two"));
  EXPECT_NE(ensure(home / ".config" / "new" / "Two"), "");
  EXPECT_FALSE(stdfs::exists(home / ".config" / "new"));
  EXPECT_NE(ensure(home / "Documents"), "");
  // Only the places a library may be were asked about.
  EXPECT_EQ(host.confirm_requests().size(), 2u);
  // A file is no folder to make.
  EXPECT_NE(error_text(call(ctx, "fs_create_file", {{"filePath", (home / "note.md").native()}})), "");
}

// A typed place the researcher does not confirm (Cancel, or no desktop to ask
// in) makes nothing and chooses nothing; the refusal is the program's own.
TEST_F(FsConfinementTest, ATypedPlaceThatIsNotConfirmedMakesNoLibrary) {
  const stdfs::path typed = home / "Research" / "Thesis";
  for (bool desktop : {true, false}) {
    SCOPED_TRACE(desktop ? "cancelled in the window" : "no desktop to ask in");
    ctx.host = desktop ? &host : nullptr;
    auto r = call(ctx, "fs_ensure_dir", {{"dirPath", typed.native()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r), "No library was made at " + typed.native() +
                                 ": you did not confirm that place. To make a library in a folder of your choice, pick "
                                 "the folder above it with Browse… in the library picker, or confirm the place when "
                                 "Orvanta asks.");
    EXPECT_FALSE(stdfs::exists(home / "Research"));
    EXPECT_FALSE(paperloom_core::files::is_chosen_root(typed));
  }
  EXPECT_EQ(host.confirm_requests().size(), 1u);
}

// The question names the typed place as it is, but a line break, a control or
// a change of writing direction in the page's text cannot make it read as
// something else: each is shown as U+FFFD.
TEST_F(FsConfinementTest, TheQuestionShowsTheTypedPlaceWithoutLineBreaksOrDirectionChanges) {
  const stdfs::path typed = home / "Research" / "Thesis?\nMake a library at ~/Papers\xE2\x80\xAE fdp.exe";
  auto r = call(ctx, "fs_ensure_dir", {{"dirPath", typed.native()}});
  ASSERT_FALSE(r);
  const auto asked = host.confirm_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].question, "Make a new library at " + (home / "Research").native() +
                                   "/Thesis?\xEF\xBF\xBDMake a library at ~/Papers\xEF\xBF\xBD fdp.exe?");
  EXPECT_FALSE(stdfs::exists(home / "Research"));
}

// Where the native side saw the researcher choose the place (a folder picked
// in the folder dialog, an open library, the program's area for libraries) the
// new folder is made at once, without a question, and it is theirs to open.
TEST_F(FsConfinementTest, ANewLibraryInAChosenPlaceIsMadeAndChosenWithoutAQuestion) {
  stdfs::create_directories(home / "Research");
  host.answer_dialogs([&](const shell::DialogRequest&) -> Result<shell::DialogAnswer> {
    return shell::DialogAnswer(std::vector<shell::PickedItem>{{(home / "Research").native(), false}});
  });
  ASSERT_THAT(call(ctx, "dialog_select_folder", Json::object()), IsOk());
  struct Case {
    const char* what;
    stdfs::path folder;
  };
  const Case cases[] = {{"inside a folder picked in the folder dialog", home / "Research" / "Thesis"},
                        {"deeper inside it", home / "Research" / "2026" / "Thesis"},
                        {"inside an open library", lib / "Side library"},
                        {"in the program's area for libraries", home / ".local/share/com.paperloom" / "Second"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(call(ctx, "fs_ensure_dir", {{"dirPath", c.folder.native()}}), IsOk());
    EXPECT_TRUE(stdfs::is_directory(c.folder));
    EXPECT_TRUE(paperloom_core::files::is_chosen_root(c.folder));
    // Opening it, as the picker does next, is not refused as unchosen.
    EXPECT_THAT(paperloom_core::files::guard_chosen_root(c.folder), IsOk());
    EXPECT_THAT(paperloom_core::files::guard_library_root(c.folder), IsOk());
  }
  EXPECT_TRUE(host.confirm_requests().empty());
  // A folder that was there already is not this call's to choose.
  stdfs::create_directories(home / "Research" / "Old");
  EXPECT_THAT(call(ctx, "fs_ensure_dir", {{"dirPath", (home / "Research" / "Old").native()}}), IsOk());
  EXPECT_FALSE(paperloom_core::files::is_chosen_root(home / "Research" / "Old"));
}

// The search folders of the researcher's own tools, other accounts' homes and
// their folders are never a library, a clone's target or a write place, even
// when picked; each refusal says why.
TEST_F(FsConfinementTest, ToolFoldersAndOtherAccountsPlacesAreNeverALibraryOrAWritePlace) {
  host.answer_confirms([](const shell::ConfirmRequest&) -> Result<bool> { return true; });
  const stdfs::path bob = tmp / "accounts" / "bob";
  stdfs::create_directories(bob / ".config");
  paperloom_core::files::set_account_homes_for_tests(std::vector<stdfs::path>{bob});
  struct Restore {
    ~Restore() { paperloom_core::files::set_account_homes_for_tests(std::nullopt); }
  } restore;
  for (const char* rel : {"go", ".cargo", "texmf", ".texlive2024"}) stdfs::create_directories(home / rel);
  for (const stdfs::path& picked : {home / "go", home / ".cargo", home / "texmf", home / ".texlive2024", bob}) {
    paperloom_core::files::note_picked(picked);
  }
  struct Case {
    stdfs::path folder;
    std::string why;   // in the library refusal
    std::string write; // the write refusal of a file in it
  };
  const std::string tools(paperloom_core::files::kToolFolderText);
  const std::string other(paperloom_core::files::kOtherHomeText);
  const Case cases[] = {
      {home / "go" / "bin", "your own tools look for programs or TeX files there", tools},
      {home / ".cargo" / "bin", "your own tools look for programs or TeX files there", tools},
      {home / "texmf" / "tex" / "latex", "your own tools look for programs or TeX files there", tools},
      {home / ".texlive2024" / "texmf-var", "your own tools look for programs or TeX files there", tools},
      {bob / ".config" / "autostart", "it lies in another account's home folder", other},
      {bob / "Papers", "it lies in another account's home folder", other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.native());
    const std::string refused = error_text(call(ctx, "fs_ensure_dir", {{"dirPath", c.folder.native()}}));
    EXPECT_NE(refused.find(paperloom_core::files::kRootRefusalMark), std::string::npos) << refused;
    EXPECT_NE(refused.find(c.why), std::string::npos) << refused;
    EXPECT_FALSE(stdfs::exists(c.folder));
    EXPECT_EQ(error_text(call(ctx, "fs_write_text", {{"filePath", (c.folder / "x.sty").native()}, {"contents", "x"}})),
              c.write);
    EXPECT_FALSE(stdfs::exists(c.folder / "x.sty"));
  }
  // A folder that holds a tool's search folder is none either: what a clone
  // put in it would land there.
  stdfs::remove_all(home / "go");
  paperloom_core::files::forget_noted_places();
  const std::string holds = error_text(call(ctx, "fs_ensure_dir", {{"dirPath", (home / "go").native()}}));
  EXPECT_NE(holds.find("it holds " + (home / "go" / "bin").native()), std::string::npos) << holds;
  EXPECT_FALSE(stdfs::exists(home / "go"));
  // A home that holds another account's: not a library.
  const auto above = paperloom_core::files::guard_library_root(tmp / "accounts");
  ASSERT_FALSE(above);
  EXPECT_NE(above.error().display().find("it holds another account's home folder"), std::string::npos);
  EXPECT_TRUE(host.confirm_requests().empty());
}

// A folder another account owns is theirs: not made a library, nor a new
// folder in it, even when picked.
TEST_F(FsConfinementTest, AFolderOfAnotherAccountIsNeverALibrary) {
  const stdfs::path shared = tmp / "shared";
  stdfs::create_directories(shared);
  if (::geteuid() != 0 || ::chown(shared.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  ::chmod(shared.c_str(), 0777);
  paperloom_core::files::note_picked(shared);
  const std::string refused = error_text(call(ctx, "fs_ensure_dir", {{"dirPath", (shared / "Thesis").native()}}));
  EXPECT_NE(refused.find("the folder it would be made in belongs to another account"), std::string::npos) << refused;
  EXPECT_FALSE(stdfs::exists(shared / "Thesis"));
  // Nor does a page write there, picked or not.
  EXPECT_EQ(error_text(call(ctx, "fs_write_text", {{"filePath", (shared / "x.md").native()}, {"contents", "x"}})),
            std::string(paperloom_core::files::kOtherOwnerText));
  EXPECT_FALSE(stdfs::exists(shared / "x.md"));
  EXPECT_FALSE(paperloom_core::files::guard_library_root(shared));
  EXPECT_NE(paperloom_core::files::guard_library_root(shared).error().display().find("it belongs to another account"),
            std::string::npos);
}

TEST_F(FsConfinementTest, AFirstLibraryInTheProgramsDataFolderIsMadeBeforeThatFolderExists) {
  stdfs::remove_all(home / ".local/share/com.paperloom");
  for (bool made : {false, true}) {
    SCOPED_TRACE(made ? "the data folder exists" : "no data folder yet");
    if (made) stdfs::create_directories(home / ".local/share/com.paperloom");
    const stdfs::path target = home / ".local/share/com.paperloom" / (made ? "second" : "first");
    auto r = call(ctx, "fs_ensure_dir", {{"dirPath", target.native()}});
    EXPECT_THAT(r, IsOk());
    EXPECT_TRUE(stdfs::is_directory(target));
    // The program's own entries there stay out of reach either way.
    EXPECT_FALSE(call(ctx, "fs_ensure_dir", {{"dirPath", (home / ".local/share/com.paperloom/logs/x").native()}}));
  }
}

// Reading, copying and sending take only what lies in a library, the
// program's folders or a picked place; a private file elsewhere is refused
// whether or not it is on the protected list.
TEST_F(FsConfinementTest, PageReadsTakeNothingOutsideTheAllowedPlaces) {
  write_file(home / "Documents/private/diary.md", "private");
  write_file(home / ".config/github-copilot/hosts.json", "{\"token\":\"t\"}");
  write_file(lib / "paper/note.md", "note");
  const stdfs::path fifo = lib / "paper/pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<stdfs::path> outside = {home / "Documents/private/diary.md", home / ".config/github-copilot/hosts.json",
                                            "/etc/passwd", fifo};
  auto read_text = [&](const stdfs::path& p) { return call(ctx, "fs_read_text", {{"filePath", p.native()}}); };
  auto read_binary = [&](const stdfs::path& p) { return call(ctx, "fs_read_binary", {{"filePath", p.native()}}); };
  auto copy = [&](const stdfs::path& p) {
    return call(ctx, "share_save_copy", {{"source", p.native()}, {"destination", (lib / "copy.md").native()}});
  };
  // Should a read wait on the pipe for a writer, one comes after three seconds.
  std::thread writer([&] {
    std::this_thread::sleep_for(3s);
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  for (const auto& p : outside) {
    SCOPED_TRACE(p.native());
    EXPECT_FALSE(read_text(p));
    EXPECT_FALSE(read_binary(p));
    EXPECT_FALSE(copy(p));
    EXPECT_FALSE(stdfs::exists(lib / "copy.md"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  writer.join();
  EXPECT_THAT(read_text(lib / "paper/note.md"), IsOk());
  EXPECT_THAT(copy(lib / "paper/note.md"), IsOk());
  EXPECT_EQ(read_file(lib / "copy.md"), "note");
  // A file the user picked in a dialog is the page's to read.
  paperloom_core::files::note_picked(home / "Documents/private/diary.md");
  EXPECT_THAT(read_text(home / "Documents/private/diary.md"), IsOk());
}

TEST_F(FsConfinementTest, NoLibraryAtTheHomeFolderOrAboveIt) {
  EXPECT_FALSE(paperloom_core::files::guard_library_root(home));
  EXPECT_FALSE(paperloom_core::files::guard_library_root(tmp.path()));
  EXPECT_FALSE(paperloom_core::files::guard_library_root("/"));
  EXPECT_TRUE(paperloom_core::files::guard_library_root(lib));
  // A data folder planted at the home folder makes no library of it.
  stdfs::create_directories(home / ".paperloom");
  EXPECT_EQ(writes(home / "Documents" / "x.md"), std::vector<std::string>(3, "not allowed to write " + (home / "Documents" / "x.md").native() +
                ": the program writes only inside a library, its own export folder, or a place picked in a file dialog"));
}

// A name with a NUL in it is refused with the name shown, by every command.
TEST_F(FsConfinementTest, ANulInAPathIsRefusedWithTheNameShown) {
  const std::string bad = (lib / "a").native() + std::string("\0", 1) + "b.md";
  const std::string shown = "invalid path: " + (lib / "a").native() + "\\0b.md holds a NUL character";
  EXPECT_EQ(error_text(call(ctx, "fs_write_text", {{"filePath", bad}, {"contents", "x"}})), shown);
  EXPECT_EQ(error_text(call(ctx, "fs_read_text", {{"filePath", bad}})), shown);
  EXPECT_EQ(error_text(call(ctx, "share_save_copy", {{"source", bad}, {"destination", (lib / "c.md").native()}})), shown);
  EXPECT_EQ(error_text(call(ctx, "share_reveal", {{"path", bad}})), shown);
  EXPECT_EQ(error_text(call(ctx, "share_print", {{"request", {{"path", bad}}}})), shown);
}

TEST_F(FsFilesTest, CreateRenameAndExistence) {
  const auto f = tmp / "sub" / "f.txt";
  ASSERT_EQ(*call(ctx, "fs_create_file", {{"filePath", f.native()}}), Json(nullptr));
  EXPECT_EQ(*call(ctx, "fs_exists", {{"filePath", f.native()}}), Json(true));
  write_file(f, "keep");
  EXPECT_EQ(error_text(call(ctx, "fs_create_file", {{"filePath", f.native()}})), "File exists (os error 17)");
  EXPECT_EQ(read_file(f), "keep");

  const auto d = tmp / "dir";
  ASSERT_EQ(*call(ctx, "fs_create_dir", {{"dirPath", d.native()}}), Json(nullptr));
  EXPECT_EQ(error_text(call(ctx, "fs_create_dir", {{"dirPath", d.native()}})), "Already exists: " + d.native());
  EXPECT_EQ(*call(ctx, "fs_ensure_dir", {{"dirPath", d.native()}}), Json(nullptr));

  EXPECT_EQ(error_text(call(ctx, "fs_rename", {{"oldPath", f.native()}, {"newPath", d.native()}})),
            "Already exists: " + d.native());
  ASSERT_EQ(*call(ctx, "fs_rename", {{"oldPath", f.native()}, {"newPath", (d / "g.txt").native()}}), Json(nullptr));
  EXPECT_EQ(read_file(d / "g.txt"), "keep");

  stdfs::create_symlink(tmp / "nowhere", tmp / "dangling");
  EXPECT_EQ(*call(ctx, "fs_exists", {{"filePath", (tmp / "dangling").native()}}), Json(false));
}

// A file that appears at a rename's target after the rename looked there, and
// before it moves anything, stays as it was: the rename is refused and its
// source stays where it was, by the command and by the plain form alike.
TEST_F(FsFilesTest, AFileThatAppearsAtTheTargetMeanwhileIsNotReplaced) {
  struct Case {
    const char* how;
    std::function<std::string(const stdfs::path&, const stdfs::path&)> rename;
  };
  const std::vector<Case> cases = {
      {"fs_rename", [&](const stdfs::path& from, const stdfs::path& to) {
         return error_text(call(ctx, "fs_rename", {{"oldPath", from.native()}, {"newPath", to.native()}}));
       }},
      {"by path", [](const stdfs::path& from, const stdfs::path& to) {
         auto r = paperloom_lib::files::rename_no_replace(from.native(), to.native());
         return r ? std::string("(renamed)") : r.error().display();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const auto from = tmp / "mine.txt", to = tmp / "theirs.txt";
    write_file(from, "mine");
    stdfs::remove(to);
    int ran = 0;
    paperloom_lib::files::set_before_rename_for_tests([&] {
      ++ran;
      write_file(to, "theirs");
    });
    const std::string answer = c.rename(from, to);
    paperloom_lib::files::set_before_rename_for_tests(nullptr);
    EXPECT_EQ(ran, 1) << "the rename did not reach the moment between its look and its move";
    EXPECT_EQ(answer, "Already exists: " + to.native());
    EXPECT_EQ(read_file(to), "theirs");
    EXPECT_EQ(read_file(from), "mine");
  }
}

TEST_F(FsFilesTest, DroppedFilesLandInFreshPrivateFolders) {
  auto stage = [&](const std::string& name, const std::string& data) {
    return call(ctx, "fs_stage_dropped_file", {{"name", name}, {"dataBase64", data}});
  };
  auto a = stage("../../paper.pdf", "JVBERi0=");
  ASSERT_THAT(a, IsOk());
  const stdfs::path pa = a->get<std::string>();
  EXPECT_EQ(pa.filename(), "paper.pdf");
  EXPECT_EQ(read_file(pa), "%PDF-");
  EXPECT_EQ(paperloom_testing::file_mode(pa.parent_path()), 0700u);
  EXPECT_EQ(paperloom_testing::file_mode(pa), 0600u);
  EXPECT_TRUE(pa.parent_path().filename().native().starts_with("orvanta-dropped-"));

  auto b = stage("paper.pdf", "");
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(stdfs::path(b->get<std::string>()).parent_path(), pa.parent_path());
  EXPECT_EQ(read_file(b->get<std::string>()), "");

  // Every staged folder goes again, whatever the checks say.
  std::vector<stdfs::path> staged{pa, stdfs::path(b->get<std::string>())};
  struct Clean {
    std::vector<stdfs::path>& files;
    ~Clean() {
      for (const auto& f : files) stdfs::remove_all(f.parent_path());
    }
  } clean{staged};
  for (const char* odd : {"", "..", "/", "dir/"}) {
    auto r = stage(odd, "eA==");
    ASSERT_TRUE(r.has_value()) << odd;
    staged.emplace_back(r->get<std::string>());
    EXPECT_EQ(staged.back().filename(), "dropped-file") << odd;
  }
  for (const char* bad : {"eA", "e===", "eA=A", "e!==", "eB=="}) {
    EXPECT_TRUE(error_text(stage("x", bad)).starts_with("dropped file is not valid base64: ")) << bad;
  }
}

// ---- watching ----

class FsWatchTest : public ::testing::Test {
 protected:
  FsWatchTest() {
    ctx.events = sink;
    paperloom_core::files::note_picked(tmp.path());  // a folder the user chose
  }
  ~FsWatchTest() override { paperloom_core::files::forget_noted_places(); }
  std::uint64_t watch(const stdfs::path& p) {
    auto r = call(ctx, "fs_watch", {{"filePath", p.native()}});
    EXPECT_THAT(r, IsOk());
    return r ? r->get<std::uint64_t>() : 0;
  }
  std::size_t events_for(std::uint64_t id) {
    std::size_t n = 0;
    for (const auto& p : sink->payloads("fs:file-changed")) n += p == Json(id) ? 1 : 0;
    return n;
  }
  // Long enough for the 80 ms debounce and the check that follows it.
  static void settle() { std::this_thread::sleep_for(400ms); }
  // Another program's change of a watched file in one write(2), so that the file
  // goes from its old state to the new one at once: written as truncate-then-write,
  // a loaded machine can put a batch between the two, and the empty file in
  // between is a change of its own. The new text is at least as long as the old.
  static void change_outside(const stdfs::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file;
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_GE(text.size(), static_cast<std::size_t>(st.st_size)) << "the new text must cover the old";
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  TempDir tmp;
  std::shared_ptr<paperloom_testing::RecordingSink> sink = paperloom_testing::recording_sink();
  CommandContext ctx;
};

TEST_F(FsWatchTest, ReportsOutsideChangesButNotTheApplicationsOwnWrites) {
  const auto file = tmp / "note.md";
  write_file(file, "one");
  const auto id = watch(file);
  write_file(tmp / "other.md", "unrelated");  // the folder moves, the file does not
  settle();
  EXPECT_EQ(sink->count("fs:file-changed"), 0u);

  change_outside(file, "changed by another program");
  ASSERT_TRUE(sink->wait_for("fs:file-changed", 1));
  EXPECT_EQ(sink->payloads("fs:file-changed").at(0), Json(id));  // a bare number

  ASSERT_TRUE(call(ctx, "fs_write_text", {{"filePath", file.native()}, {"contents", "saved by us, longer"}}).has_value());
  settle();
  EXPECT_EQ(events_for(id), 1u);

  // Replaced by writing a new file and renaming it over the old one.
  write_file(tmp / "note.md.tmp", "replaced by rename, longer again");
  stdfs::rename(tmp / "note.md.tmp", file);
  ASSERT_TRUE(sink->wait_for("fs:file-changed", 2));
  EXPECT_EQ(events_for(id), 2u);

  // Gone is a change too.
  stdfs::remove(file);
  ASSERT_TRUE(sink->wait_for("fs:file-changed", 3));
  ASSERT_EQ(*call(ctx, "fs_unwatch", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(*call(ctx, "fs_unwatch", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(*call(ctx, "fs_unwatch", {{"id", 987654321}}), Json(nullptr));
  change_outside(file, "after unwatch, longer than any text before");
  settle();
  EXPECT_EQ(events_for(id), 3u);
}

// However late our write gets recorded after the file changed on disk, the watch
// does not mistake it for someone else's.
TEST_F(FsWatchTest, AWriteRecordedLateIsStillOurOwn) {
  const auto file = tmp / "slow.md";
  write_file(file, "before");
  const auto id = watch(file);
  {
    SelfWrite ours(file);
    write_file(file, "written by us, then a long pause");
    struct stat written{};
    ASSERT_EQ(::stat(file.c_str(), &written), 0);
    settle();  // the batch of this change arrives while the write is still open
    EXPECT_EQ(events_for(id), 0u);
    ours.succeeded(written);
  }
  settle();
  EXPECT_EQ(events_for(id), 0u);

  // A bracket that ends without success did not write: the change is someone else's.
  {
    SelfWrite failed(file);
    change_outside(file, "changed meanwhile by another program");
    settle();
  }
  ASSERT_TRUE(sink->wait_for("fs:file-changed", 1));
  EXPECT_EQ(events_for(id), 1u);
  call(ctx, "fs_unwatch", {{"id", id}});
}

// Another program that changes the file at once after our write has landed,
// before our write is over (the folder's sync after the rename takes a while on
// a busy disk), is still heard: ours is the file as we wrote it.
TEST_F(FsWatchTest, AChangeRightAfterOurWriteIsNotTakenForOurs) {
  const auto file = tmp / "board.kanban";
  write_file(file, "before");
  const auto id = watch(file);
  {
    SelfWrite ours(file);
    write_file(file, "written by us");
    struct stat written{};
    ASSERT_EQ(::stat(file.c_str(), &written), 0);
    change_outside(file, "then changed by another program");
    settle();
    EXPECT_EQ(events_for(id), 0u);  // held back while our write is open
    ours.succeeded(written);
  }
  ASSERT_TRUE(sink->wait_for("fs:file-changed", 1));
  settle();
  EXPECT_EQ(events_for(id), 1u);

  // Through the command: the page's own write alone stays unreported.
  ASSERT_TRUE(call(ctx, "fs_write_text", {{"filePath", file.native()}, {"contents", "saved by the page, the longest text of all"}}).has_value());
  settle();
  EXPECT_EQ(events_for(id), 1u);
  call(ctx, "fs_unwatch", {{"id", id}});
}

TEST_F(FsWatchTest, AFileThatDoesNotExistYetAndTwoWatchesOfOneFile) {
  const auto file = tmp / "later.txt";
  const auto a = watch(file);
  const auto b = watch(file);
  ASSERT_TRUE(call(ctx, "fs_write_text", {{"filePath", file.native()}, {"contents", "ours"}}).has_value());
  settle();
  EXPECT_EQ(sink->count("fs:file-changed"), 0u);  // one write of ours marks both
  change_outside(file, "theirs, longer");
  ASSERT_TRUE(sink->wait_for("fs:file-changed", 2));
  settle();
  EXPECT_EQ(events_for(a), 1u);
  EXPECT_EQ(events_for(b), 1u);
  call(ctx, "fs_unwatch", {{"id", a}});
  call(ctx, "fs_unwatch", {{"id", b}});
}

TEST_F(FsWatchTest, FollowsLinksAndAFailedWatchUsesUpItsId) {
  write_file(tmp / "target" / "real.txt", "x");
  stdfs::create_symlink(tmp / "target" / "real.txt", tmp / "link.txt");
  const auto id = watch(tmp / "link.txt");
  auto failed = call(ctx, "fs_watch", {{"filePath", (tmp / "no-such-folder" / "f").native()}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(error_text(failed).find("No such file or directory (os error 2)"), std::string::npos) << error_text(failed);
  const auto next = watch(tmp / "target" / "real.txt");
  EXPECT_EQ(next, id + 2);

  change_outside(tmp / "target" / "real.txt", "changed, longer");
  ASSERT_TRUE(sink->wait_for("fs:file-changed", 2));
  settle();
  EXPECT_EQ(events_for(id), 1u);
  EXPECT_EQ(events_for(next), 1u);
  call(ctx, "fs_unwatch", {{"id", id}});
  call(ctx, "fs_unwatch", {{"id", next}});
}

// A file watch and a library watch of one folder share the folder's kernel
// watch: each reports in its own way, and ending one leaves the other whole.
TEST_F(FsWatchTest, AFileWatchAndALibraryWatchOfOneFolder) {
  const auto file = tmp / "P" / "notes.md";
  write_file(file, "one");
  const auto id = watch(file);
  auto library = call(ctx, "workspace_watch", {{"rootPath", tmp.path().native()}});
  ASSERT_TRUE(library.has_value()) << error_text(library);

  change_outside(file, "changed by another program");
  ASSERT_TRUE(sink->wait_for("fs:file-changed", 1));
  ASSERT_TRUE(sink->wait_for("workspace:changed", 1));
  settle();
  EXPECT_EQ(events_for(id), 1u);
  EXPECT_EQ(sink->payloads("workspace:changed").at(0),
            (Json{{"rootPath", tmp.path().native()}, {"paperFolders", Json::array({"P"})}}));

  ASSERT_TRUE(call(ctx, "fs_unwatch", {{"id", id}}).has_value());
  sink->clear();
  change_outside(file, "changed again, by another program");
  ASSERT_TRUE(sink->wait_for("workspace:changed", 1));
  settle();
  EXPECT_EQ(sink->count("fs:file-changed"), 0u);

  ASSERT_TRUE(call(ctx, "workspace_unwatch", {{"id", *library}}).has_value());
  const auto again = watch(file);
  sink->clear();
  change_outside(file, "and once more, from outside, longer");
  ASSERT_TRUE(sink->wait_for("fs:file-changed", 1));
  settle();
  EXPECT_EQ(events_for(again), 1u);
  EXPECT_EQ(sink->count("workspace:changed"), 0u);
  call(ctx, "fs_unwatch", {{"id", again}});
}

// ---- trash ----

TEST(FsTrashInSession, MovesFilesAndFoldersToTheDesktopTrash) {
  PL_REQUIRE_DESKTOP_SESSION();
  // The page's file commands change files only inside a library.
  const stdfs::path home = stdfs::path(std::getenv("HOME")) / "Trash Test";
  stdfs::create_directories(home / ".paperloom");
  paperloom_core::files::choose_root_for_run(home);  // picked as a library
  const auto file = home / "to-trash.txt";
  const auto dir = home / "folder-to-trash";
  write_file(file, "bye");
  write_file(dir / "inside.txt", "bye too");
  CommandContext ctx;
  for (const auto& target : {file, dir}) {
    auto r = call(ctx, "fs_trash", {{"targetPath", target.native()}});
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(*r, Json(nullptr));
  }
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_FALSE(stdfs::exists(dir));
  // An independent reader of the XDG trash (trash-cli) sees both with their
  // original places.
  auto cli = paperloom_testing::run_process({"trash-list"});
  EXPECT_NE(cli.out.find(" " + file.native() + "\n"), std::string::npos) << cli.out << cli.err;
  EXPECT_NE(cli.out.find(" " + dir.native() + "\n"), std::string::npos) << cli.out << cli.err;
  // Nothing there is no failure.
  auto none = call(ctx, "fs_trash", {{"targetPath", (home / "never-existed").native()}});
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, Json(nullptr));
}

}  // namespace
}  // namespace paperloom_lib::commands::fs
