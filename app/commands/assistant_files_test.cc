// The assistant's file tool on real files in a temporary library: links are
// followed before the check, nothing outside the library or in its own folders
// is read, and the credential guard applies.
#include <gtest/gtest.h>

#include <filesystem>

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
  EXPECT_EQ((*alias)["path"], "notes/a.md");

  struct Case {
    std::string path;
    std::string error;
  };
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

TEST(AssistantReadFile, LongFilesAreCut) {
  TempLibrary lib;
  std::string big(199'999, 'a');
  big += "\xC3\xA9tail";
  write_file(lib.root() / "big.txt", big);
  auto r = testing::call("assistant_read_file", Json{{"rootPath", lib.root().string()}, {"path", "big.txt"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["truncated"], true);
  EXPECT_EQ((*r)["text"].get<std::string>().size(), 199'999u);  // never half a character
}

}  // namespace
}  // namespace paperloom_lib::commands
