#include "app/papers/deletion.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace paperloom_lib::papers {
namespace {

namespace stdfs = std::filesystem;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;

// Imports may put a paper in a subfolder of the library; such a paper can be
// deleted like any other, while hidden folders and places outside stay refused.
TEST(PaperFolderCheck, SubfoldersAreLibraryPlacesAndHiddenOrOutsideOnesAreNot) {
  TempLibrary lib;
  TempDir outside;
  const stdfs::path root = lib.root();
  stdfs::create_directories(root / "Reading" / "2024" / "p");
  stdfs::create_directories(root / ".git" / "p");
  stdfs::create_directories(root / "Reading" / ".cache" / "p");
  stdfs::create_directories(outside / "p");
  const struct {
    stdfs::path folder;
    bool allowed;
  } cases[] = {
      {root / "p", true},
      {root / "Reading" / "p", true},
      {root / "Reading" / "2024" / "p", true},
      {root / "Reading" / "2024" / ".." / "p", true},
      {root, false},
      {root / ".paperloom", false},
      {root / ".paperloom" / "p", false},
      {root / ".git" / "p", false},
      {root / "Reading" / ".cache" / "p", false},
      {root / "Reading" / ".hidden-paper", false},
      {outside / "p", false},
      {root / ".." / outside.path().filename() / "p", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!refuse_paper_folder(root, c.folder).has_value(), c.allowed) << c.folder;
  }
}

}  // namespace
}  // namespace paperloom_lib::papers
