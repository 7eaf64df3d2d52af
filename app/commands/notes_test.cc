/*
 * Checks the media type lookup directly and the inlining through the notes_inline_assets command,
 * on files of a temporary library. The command takes a list of paths and answers an object from
 * path to data URL. A path it will not inline is absent from the answer while the call succeeds,
 * so the refusal test compares with an empty object.
 */
#include "app/commands/notes.h"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::notes {
namespace {

using paperloom_testing::IsOk;

namespace stdfs = std::filesystem;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

TEST(NoteAssets, MediaTypeByTheLastDot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.PNG", "image/png"},
      {"photo.final.JPEG", "image/jpeg"},
      {"x.jpg", "image/jpeg"},
      {"x.gif", "image/gif"},
      {"x.webp", "image/webp"},
      {"x.svg", "image/svg+xml"},
      {"x.avif", "image/avif"},
      {"noext", "application/octet-stream"},
      {"ends.", "application/octet-stream"},
      {"scan.tiff", "application/octet-stream"},
      {"/notes.d/figure", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(mime_for_ext(name), want) << name;
}

struct InlineAssets : ::testing::Test {
  TempLibrary lib;
  CommandContext ctx;
  // A failed call is recorded as a test failure and yields a null Json, so the caller never
  // dereferences an error.
  Json inline_paths(const std::vector<std::string>& paths) {
    auto r = testing::call(ctx, "notes_inline_assets", {{"paths", paths}});
    EXPECT_THAT(r, IsOk());
    return r ? *r : Json();
  }
};

TEST_F(InlineAssets, FilesOfTheLibraryBecomeDataUrls) {
  const auto svg = lib.paper_dir("p") / "notes" / "fig.svg";
  write_file(svg, "<svg/>");
  const auto empty = lib.root() / "empty.png";
  write_file(empty, "");
  const std::string missing = (lib.root() / "missing.png").string();
  // Four paths give two entries: the repeated path is one key, and the missing file has none.
  const Json out = inline_paths({svg.string(), svg.string(), empty.string(), missing});
  EXPECT_EQ(out.size(), 2u);
  // Six bytes encode to eight characters without padding. The empty file still gets an entry, with
  // nothing after the comma.
  EXPECT_EQ(out[svg.string()], "data:image/svg+xml;base64,PHN2Zy8+");
  EXPECT_EQ(out[empty.string()], "data:image/png;base64,");
  EXPECT_EQ(inline_paths({}), Json::object());
}

TEST_F(InlineAssets, NothingOutsideALibraryOrTooLargeIsRead) {
  TempDir outside;
  write_file(outside / "secret.png", "outside");
  write_file(lib.root() / ".git" / "config.png", "git");
  write_file(lib.hidden() / "x.png", "data folder");
  stdfs::create_symlink(outside / "secret.png", lib.root() / "link.png");
  // One byte over, since a file of exactly kMaxAssetBytes may still be inlined.
  write_file(lib.root() / "big.png", std::string(kMaxAssetBytes + 1, 'x'));
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  // The second path climbs out with ".." and the third is a link in the library that leads out; a
  // prefix test on the text alone would accept both.
  const std::vector<std::string> refused = {
      (outside / "secret.png").string(),
      (lib.root() / "p" / ".." / ".." / outside.path().filename() / "secret.png").string(),
      (lib.root() / "link.png").string(),
      (lib.root() / ".git" / "config.png").string(),
      (lib.hidden() / "x.png").string(),
      (lib.root() / "big.png").string(),
      home + "/.ssh/id_ed25519",
      "/etc/passwd",
      lib.root().string(),
  };
  EXPECT_EQ(inline_paths(refused), Json::object());
  // A number in the list fails the whole call, unlike a refused path.
  EXPECT_FALSE(testing::call(ctx, "notes_inline_assets", {{"paths", Json::array({1})}}));
}

}  // namespace
}  // namespace paperloom_lib::commands::notes
