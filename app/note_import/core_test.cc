#include "app/note_import/core.h"

#include <gtest/gtest.h>

#include <cctype>

#include "testing/fixtures.h"

namespace paperloom_lib::note_import {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// The Obsidian reader counts a name whose only dot leads it as all stem, the
// Notion reader as all extension; both keep a file's name for the same file and
// pass over names already on disk.
TEST(NoteImportCore, AttachmentNamesFollowEachReadersRule) {
  TempDir dir;
  write_file(dir / "a.png", "on disk");
  for (const bool dot_name_is_stem : {true, false}) {
    AttachmentNames names(dir.path(), dot_name_is_stem);
    EXPECT_EQ(names.take("/v/1/a.png", "a.png"), "a (2).png");
    EXPECT_EQ(names.take("/v/1/a.png", "a.png"), "a (2).png");
    EXPECT_EQ(names.take("/v/2/a.png", "a.png"), "a (3).png");
    EXPECT_EQ(names.take("/v/1/.png", ".png"), ".png");
    EXPECT_EQ(names.take("/v/2/.png", ".png"), dot_name_is_stem ? ".png (2)" : " (2).png");
  }
}

TEST(NoteImportCore, FencesStayAsWrittenAndCloseByTheReadersRule) {
  const auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  const auto blanks_only = [](std::string_view rest) { return rest.find_first_not_of(" \t\n") == std::string_view::npos; };
  const auto anything = [](std::string_view) { return true; };
  const std::string text = "a\n  ```js\nb\n``` x\nc\n````\nd\n~~~\ne\n";
  // "``` x" closes only where anything may follow the run.
  EXPECT_EQ(by_fences(text, upper, blanks_only), "A\n  ```js\nb\n``` x\nc\n````\nD\n~~~\ne\n");
  EXPECT_EQ(by_fences(text, upper, anything), "A\n  ```js\nb\n``` x\nC\n````\nd\n~~~\ne\n");
  EXPECT_EQ(by_fences("no fence", upper, anything), "NO FENCE");
}

}  // namespace
}  // namespace paperloom_lib::note_import
