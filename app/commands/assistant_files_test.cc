// The assistant's file tools on real files in a temporary library: links are
// followed before the check, nothing outside the library or in its own folders
// is read or written, the credential guard applies, and a refused or failed
// write leaves the file as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <optional>

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

TEST(AssistantReadFile, InsideTheLibraryOnly) {
  TempLibrary lib;
  TempDir outside;
  write_file(lib.root() / "notes/a.md", "# Wombats\n");
  write_file(outside / "secret.txt", "not for the assistant");
  write_file(lib.hidden() / "state.json", "{}");
  // One link leads out of the library and one stays within it, so a check that refused every link,
  // or one that followed none, would fail here.
  fs::create_symlink(outside / "secret.txt", lib.root() / "notes/link.md");
  fs::create_symlink(lib.root() / "notes/a.md", lib.root() / "alias.md");
  const std::string root = lib.root().string();
  auto read = [&](const std::string& path) { return testing::call("assistant_read_file", Json{{"rootPath", root}, {"path", path}}); };

  auto ok = read("notes/a.md");
  ASSERT_TRUE(ok) << testing::error_text(ok);
  EXPECT_EQ((*ok)["text"], "# Wombats\n");
  EXPECT_EQ((*ok)["path"], "notes/a.md");
  auto alias = read("alias.md");  // a link that stays inside reads its target
  ASSERT_TRUE(alias);
  // The answer names the file that was really read, relative to the library, and not the link that
  // was asked for.
  EXPECT_EQ((*alias)["path"], "notes/a.md");

  struct Case {
    std::string path;
    std::string error;
  };
  // The errors quote the path as the caller gave it, even where a link was followed, so the target
  // of `notes/link.md` is not revealed. The library's own folder gets a different text from a path
  // outside, and a folder is told apart from a missing file.
  const Case cases[] = {
      {"notes/link.md", "The file is outside the library: notes/link.md"},
      {"../" + outside.path().filename().string() + "/secret.txt", "The file is outside the library: ../" + outside.path().filename().string() + "/secret.txt"},
      {(outside / "secret.txt").string(), "The file is outside the library: " + (outside / "secret.txt").string()},
      {".paperloom/state.json", "The library's own files are not readable here: .paperloom/state.json"},
      {"notes/missing.md", "No such file in the library: notes/missing.md"},
      {"notes", "Not a file: notes"},
      {"", "No file was named."},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_text(read(c.path)), c.error) << c.path;
}

// A folder of the library swapped, again and again, with a link to a private
// folder outside while the assistant reads a note in it: what was judged is
// what is read, never the private file.
TEST(AssistantReadFile, AFolderSwappedDuringTheReadNeverLeaksTheFileOutside) {
  TempLibrary lib;
  TempDir outside;
  write_file(lib.root() / "shelf/a.md", "# Wombats\n");
  write_file(outside / "private/a.md", "private");
  fs::create_symlink(outside / "private", lib.root() / "shelf.alt");
  // `shelf` starts as the real folder and `shelf.alt` as the link to the private one. Each swap
  // trades the two names, so the path that is read leads inside and outside by turns.
  const fs::path shelf = lib.root() / "shelf", alt = lib.root() / "shelf.alt";
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread flipper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE trades both names in one step, so `shelf` exists at every moment. With two
      // plain renames there would be a gap in which reads fail for the wrong reason.
      if (::renameat2(AT_FDCWD, shelf.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  // A read that meets the link may be refused, so failed calls are counted as neither. The loop
  // uses no ASSERT: returning early would destroy a thread that is still joinable and end the
  // process.
  int leaks = 0, good = 0;
  for (int i = 0; i < 300; ++i) {
    auto r = testing::call("assistant_read_file", Json{{"rootPath", lib.root().string()}, {"path", "shelf/a.md"}});
    if (r && (*r)["text"] == "private") ++leaks;
    if (r && (*r)["text"] == "# Wombats\n") ++good;
    // The command that inlines a note's assets is put through the same race, by absolute path. Its
    // answer is searched as a whole, since the private text could turn up in encoded form.
    auto inlined = testing::call("notes_inline_assets", Json{{"paths", {(shelf / "a.md").string()}}});
    if (inlined && inlined->dump().find("cHJpdmF0ZQ") != std::string::npos) ++leaks;  // "private" in base64
  }
  // Must come before the join, as the flipper loops until it sees this.
  stop = true;
  flipper.join();
  // Guards against an empty success: without a swap there was no race to test, which would also be
  // the case on a file system that can't exchange names.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(leaks, 0);
  // At least one read has to succeed, or refusing everything would pass the test.
  EXPECT_GT(good, 0);
}

TEST(AssistantReadFile, LongFilesAreCut) {
  TempLibrary lib;
  // The two-byte character takes up offsets 199,999 and 200,000, so a cut after 200,000 bytes
  // would split it. The text must then end before the character, at 199,999 bytes.
  std::string big(199'999, 'a');
  big += "\xC3\xA9tail";
  write_file(lib.root() / "big.txt", big);
  auto r = testing::call("assistant_read_file", Json{{"rootPath", lib.root().string()}, {"path", "big.txt"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["truncated"], true);
  EXPECT_EQ((*r)["text"].get<std::string>().size(), 199'999u);  // never half a character
}

// An ordinary folder lacks the `.paperloom` folder, so the root is refused even though the file
// asked for exists in it.
TEST(AssistantReadFile, RefusesAFolderThatIsNoLibrary) {
  TempDir plain;
  write_file(plain / "a.md", "x");
  auto r = testing::call("assistant_read_file", Json{{"rootPath", plain.path().string()}, {"path", "a.md"}});
  EXPECT_EQ(testing::error_text(r), "Not a library (no .paperloom folder): " + plain.path().string());
}

// Sets HOME for one test, so that the library itself holds the credential
// stores the guard protects.
class ScopedHome {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer that
  // getenv returned. The environment belongs to the whole process, so no other thread should be
  // using it during such a test.
  explicit ScopedHome(const fs::path& home) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  // Unsets HOME if it was unset before, rather than leaving it empty. The casts give both branches
  // of the conditional the type void.
  ~ScopedHome() { old_ ? (void)::setenv("HOME", old_->c_str(), 1) : (void)::unsetenv("HOME"); }

 private:
  // Empty when HOME was not set at all, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

// Keeps the order of the pairs, which matters because the error texts count the edits from 1.
Json edits(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  Json out = Json::array();
  for (const auto& [find, replace] : pairs) out.push_back(Json{{"find", find}, {"replace", replace}});
  return out;
}

TEST(AssistantEditFile, ChangesAndCreatesFilesInsideTheLibrary) {
  TempLibrary lib;
  const std::string root = lib.root().string();
  write_file(lib.root() / "src/main.py", "x = 1\ny = 2\n");
  ::chmod((lib.root() / "src/main.py").c_str(), 0750);
  // Takes its argument by value, since it adds the root to it.
  auto edit = [&](Json args) {
    args["rootPath"] = root;
    return testing::call("assistant_edit_file", args);
  };

  // Two edits in one call, the second adding a line. Each text to find occurs exactly once, as the
  // tool demands.
  auto changed = edit(Json{{"path", "src/main.py"}, {"edits", edits({{"x = 1", "x = 10"}, {"y = 2\n", "y = 20\nz = 3\n"}})}});
  ASSERT_TRUE(changed) << testing::error_text(changed);
  // The new text is 7 + 7 + 6 = 20 bytes, for the lines "x = 10", "y = 20" and "z = 3" with their
  // newlines.
  EXPECT_EQ(*changed, (Json{{"path", "src/main.py"}, {"created", false}, {"bytes", 20}}));
  EXPECT_EQ(paperloom_testing::read_file(lib.root() / "src/main.py"), "x = 10\ny = 20\nz = 3\n");
  struct stat st{};
  ASSERT_EQ(::stat((lib.root() / "src/main.py").c_str(), &st), 0);
  // The write puts a new file in the old one's place, so the mode set above would be lost if it
  // were not carried over.
  EXPECT_EQ(st.st_mode & 0777, 0750u);  // the replaced file keeps its bits

  // Neither `docs` nor `docs/new` exists yet, so the folders have to be made along with the file.
  auto created = edit(Json{{"path", "docs/new/readme.md"}, {"content", "# New\n"}});
  ASSERT_TRUE(created) << testing::error_text(created);
  EXPECT_EQ((*created)["created"], true);
  EXPECT_EQ(paperloom_testing::read_file(lib.root() / "docs/new/readme.md"), "# New\n");

  // A link inside the library is written through to its target, which stays a link's target.
  fs::create_symlink(lib.root() / "src/main.py", lib.root() / "main-link.py");
  auto through = edit(Json{{"path", "main-link.py"}, {"edits", edits({{"z = 3", "z = 30"}})}});
  ASSERT_TRUE(through) << testing::error_text(through);
  // The answer gives the target's path, and the checks below show that the link was not replaced
  // by a regular file.
  EXPECT_EQ((*through)["path"], "src/main.py");
  EXPECT_TRUE(fs::is_symlink(lib.root() / "main-link.py"));
  EXPECT_EQ(paperloom_testing::read_file(lib.root() / "src/main.py"), "x = 10\ny = 20\nz = 30\n");
}

TEST(AssistantEditFile, AFailedEditLeavesTheFileAsItWas) {
  TempLibrary lib;
  // "alpha" occurs twice and "beta" once, which gives the cases below an ambiguous and a unique
  // text to find.
  const std::string text = "alpha\nbeta\nalpha\n";
  write_file(lib.root() / "a.txt", text);
  // The length is given because the bytes include a NUL, which would end a plain literal early.
  // 0xFF can't occur in UTF-8, so the file is not text.
  write_file(lib.root() / "bin.dat", std::string("\xFF\xFE\x00\x01", 4));
  struct Case {
    Json args;
    std::string error;
  };
  // Edits are refused for text that is absent, ambiguous, empty or unchanged, and content for not
  // being UTF-8: a lone 0xC3 starts a character that never ends. Giving both kinds of change, or
  // neither, is refused as well.
  const Case cases[] = {
      {Json{{"path", "a.txt"}, {"edits", edits({{"gamma", "x"}})}}, "Edit 1: the text to replace is not in the file."},
      {Json{{"path", "a.txt"}, {"edits", edits({{"alpha", "x"}})}},
       "Edit 1: the text to replace occurs 2 times; include more of the text around it so that it is unique."},
      // The first edit would apply; the second fails, and nothing is written.
      {Json{{"path", "a.txt"}, {"edits", edits({{"beta", "BETA"}, {"delta", "x"}})}}, "Edit 2: the text to replace is not in the file."},
      {Json{{"path", "a.txt"}, {"edits", edits({{"beta", "beta"}})}}, "The edits change nothing in a.txt."},
      {Json{{"path", "a.txt"}, {"edits", edits({{"", "x"}})}}, "Edit 1: the text to replace is empty."},
      {Json{{"path", "a.txt"}}, "Give either edits or the whole content, not both and not neither."},
      {Json{{"path", "a.txt"}, {"edits", edits({{"beta", "b"}})}, {"content", "all"}},
       "Give either edits or the whole content, not both and not neither."},
      {Json{{"path", "missing.txt"}, {"edits", edits({{"a", "b"}})}},
       "No such file in the library: missing.txt (give the whole content to create it)"},
      {Json{{"path", "bin.dat"}, {"edits", edits({{"a", "b"}})}}, "Not a text file: bin.dat"},
      {Json{{"path", "a.txt"}, {"content", std::string("\xC3", 1)}}, "The content is not valid UTF-8."},
  };
  // The file is read again after each case, so a partial write is caught at the case that made it.
  for (const auto& c : cases) {
    Json args = c.args;
    args["rootPath"] = lib.root().string();
    EXPECT_EQ(testing::error_text(testing::call("assistant_edit_file", args)), c.error) << c.args.dump();
    EXPECT_EQ(paperloom_testing::read_file(lib.root() / "a.txt"), text) << c.args.dump();
  }
  // Edits need an existing file; a refused call must not leave an empty one behind.
  EXPECT_FALSE(fs::exists(lib.root() / "missing.txt"));
}

TEST(AssistantWriteTools, StayInsideTheLibraryAndOutOfItsOwnFolders) {
  TempLibrary lib;
  TempDir outside;
  const std::string away = outside.path().filename().string();
  write_file(outside / "target.txt", "outside\n");
  fs::create_directories(outside / "dir");
  write_file(lib.hidden() / "state.json", "{}");
  write_file(lib.root() / ".git/config", "[core]\n");
  write_file(lib.root() / "notes/a.md", "# A\n");
  write_file(lib.root() / "top.md", "# Top\n");
  // The links cover different ways out: to a file outside, to a folder outside from the library
  // root and from the notes folder, and to a target that doesn't exist.
  fs::create_symlink(outside / "target.txt", lib.root() / "out-link.txt");
  fs::create_symlink(outside / "dir", lib.root() / "out-dir");
  fs::create_symlink(outside / "dir", lib.root() / "notes/out-dir");
  fs::create_symlink(lib.root() / "nowhere", lib.root() / "broken.txt");
  // Leads to a file in the library but outside `notes`. That is enough for the note tools to
  // refuse it, as their limit is the notes folder.
  fs::create_symlink(lib.root() / "top.md", lib.root() / "notes/top-link.md");

  const std::string outsideLib = "The file is outside the library: ";
  const std::string outsideNotes = "The note is outside the notes folder: ";
  const std::string own = "The library's own files are not readable here: ";
  struct Case {
    std::string command;
    std::string path;
    std::string error;
  };
  // Note paths are taken relative to `notes`, so "../top.md" stays in the library and is still
  // refused. "../escape" is quoted back as "../escape.md", which shows that the extension is added
  // before the path is judged. New files are tried as well as existing ones, because a path that
  // doesn't exist yet has to be judged by its folders.
  const Case cases[] = {
      {"assistant_edit_file", "../" + away + "/target.txt", outsideLib + "../" + away + "/target.txt"},
      {"assistant_edit_file", "src/../../" + away + "/new.txt", outsideLib + "src/../../" + away + "/new.txt"},
      {"assistant_edit_file", (outside / "target.txt").string(), outsideLib + (outside / "target.txt").string()},
      {"assistant_edit_file", "out-link.txt", outsideLib + "out-link.txt"},
      {"assistant_edit_file", "out-dir/new.txt", outsideLib + "out-dir/new.txt"},
      {"assistant_edit_file", "broken.txt", "The file is a broken link: broken.txt"},
      {"assistant_edit_file", ".paperloom/state.json", own + ".paperloom/state.json"},
      {"assistant_edit_file", ".paperloom/new.json", own + ".paperloom/new.json"},
      {"assistant_edit_file", ".git/hooks/pre-commit", own + ".git/hooks/pre-commit"},
      {"assistant_edit_file", "", "No file was named."},
      {"assistant_write_note", "../top.md", outsideNotes + "../top.md"},
      {"assistant_write_note", "../escape", outsideNotes + "../escape.md"},
      {"assistant_write_note", "out-dir/new.md", outsideNotes + "out-dir/new.md"},
      {"assistant_write_note", "a.md", "A note of that name exists already: a.md (edit_note changes it)"},
      {"assistant_edit_note", "top-link.md", outsideNotes + "top-link.md"},
      {"assistant_edit_note", "../../" + away + "/target.txt", outsideNotes + "../../" + away + "/target.txt"},
  };
  for (const auto& c : cases) {
    // One payload suits all three commands: `content` is what write_note requires, and for the
    // edit tools it means the whole new text.
    Json args{{"rootPath", lib.root().string()}, {"path", c.path}, {"content", "written\n"}};
    EXPECT_EQ(testing::error_text(testing::call(c.command, args)), c.error) << c.command << " " << c.path;
  }
  // The error texts alone would not show a write that happened before the refusal, so the files
  // and folders are checked too.
  EXPECT_EQ(paperloom_testing::read_file(outside / "target.txt"), "outside\n");
  EXPECT_TRUE(fs::is_empty(outside / "dir"));
  EXPECT_EQ(paperloom_testing::read_file(lib.hidden() / "state.json"), "{}");
  EXPECT_FALSE(fs::exists(lib.hidden() / "new.json"));
  EXPECT_FALSE(fs::exists(lib.root() / ".git/hooks"));
  EXPECT_FALSE(fs::exists(lib.root() / "escape.md"));
  EXPECT_EQ(paperloom_testing::read_file(lib.root() / "notes/a.md"), "# A\n");
  EXPECT_EQ(paperloom_testing::read_file(lib.root() / "top.md"), "# Top\n");
  // Writing to a broken link could have created its target or replaced the link; it has to be left
  // as it was.
  EXPECT_TRUE(fs::is_symlink(lib.root() / "broken.txt"));
}

TEST(AssistantWriteTools, TheCredentialGuardStandsBeforeEveryWrite) {
  TempLibrary lib;
  // Declared after `lib`, so HOME is put back before the library is destroyed.
  ScopedHome home(lib.root());  // the library is the home folder here
  write_file(lib.root() / ".ssh/config", "Host *\n");
  write_file(lib.root() / ".bashrc", "# shell\n");
  // Nothing in this name hints at credentials, so the guard has to judge the target of the link.
  fs::create_symlink(lib.root() / ".ssh/config", lib.root() / "innocent.txt");
  const std::string denied = "access denied: path is a protected credential location";
  // The paths include existing and new files, one that reaches `.bashrc` through "..", and a read,
  // since reading a credential file is refused as well.
  const std::pair<std::string, std::string> cases[] = {
      {"assistant_edit_file", ".ssh/config"},
      {"assistant_edit_file", ".ssh/authorized_keys"},
      {"assistant_edit_file", "innocent.txt"},
      {"assistant_edit_file", "notes/../.bashrc"},
      {"assistant_edit_file", ".config/autostart/run.desktop"},
      {"assistant_read_file", "innocent.txt"},
  };
  for (const auto& [command, path] : cases) {
    // The read tool gets `content` too, which its reader ignores because the record has no such
    // key.
    auto r = testing::call(command, Json{{"rootPath", lib.root().string()}, {"path", path}, {"content", "ssh-ed25519 AAAA\n"}});
    // Looks for the text anywhere in the error, which may say more around it.
    EXPECT_NE(testing::error_text(r).find(denied), std::string::npos) << command << " " << path << ": " << testing::error_text(r);
  }
  EXPECT_EQ(paperloom_testing::read_file(lib.root() / ".ssh/config"), "Host *\n");
  EXPECT_FALSE(fs::exists(lib.root() / ".ssh/authorized_keys"));
  EXPECT_EQ(paperloom_testing::read_file(lib.root() / ".bashrc"), "# shell\n");
  // Checks the folder and not just the file, since making parent folders before the guard ran
  // would leave it behind.
  EXPECT_FALSE(fs::exists(lib.root() / ".config/autostart"));
  // Nor the other start-up, search-path and git entries of the home folder.
  const std::string floor = "access denied: path is a start-up, configuration or program file that no page may write";
  // These get a different text, compared in full. None of them exists beforehand, so the check
  // after each call shows that nothing was created.
  for (const char* path : {".bash_aliases", ".gitconfig", ".config/git/config", ".local/bin/ls", ".config/systemd/user/x.service"}) {
    auto r = testing::call("assistant_edit_file", Json{{"rootPath", lib.root().string()}, {"path", path}, {"content", "x\n"}});
    EXPECT_EQ(testing::error_text(r), floor) << path;
    EXPECT_FALSE(fs::exists(lib.root() / path)) << path;
  }
}

TEST(AssistantNotes, WriteANewNoteAndEditIt) {
  TempLibrary lib;
  const std::string root = lib.root().string();
  // The path has neither the notes folder nor an extension, and `Research` doesn't exist yet; the
  // tool supplies all three.
  auto made = testing::call("assistant_write_note", Json{{"rootPath", root}, {"path", "Research/Graphs"}, {"content", "# Graphs\n\nTODO\n"}});
  ASSERT_TRUE(made) << testing::error_text(made);
  EXPECT_EQ(*made, (Json{{"path", "notes/Research/Graphs.md"}, {"created", true}, {"bytes", 15}}));
  auto edited = testing::call("assistant_edit_note", Json{{"rootPath", root}, {"path", "Research/Graphs.md"}, {"edits", edits({{"TODO", "Done."}})}});
  ASSERT_TRUE(edited) << testing::error_text(edited);
  EXPECT_EQ((*edited)["created"], false);
  EXPECT_EQ(paperloom_testing::read_file(lib.root() / "notes/Research/Graphs.md"), "# Graphs\n\nDone.\n");
  // With whole content, edit_note creates a note that doesn't exist, where write_note would refuse
  // one that does. The extension is added here as well.
  auto fresh = testing::call("assistant_edit_note", Json{{"rootPath", root}, {"path", "AI/Memory"}, {"content", "# About me\n"}});
  ASSERT_TRUE(fresh) << testing::error_text(fresh);
  EXPECT_EQ((*fresh)["path"], "notes/AI/Memory.md");
  // No temporary file of the atomic write is left beside the note.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(lib.root() / "notes/Research")) ++entries;
  // The one entry is Graphs.md, after both a creation and a replacement in this folder.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace paperloom_lib::commands
