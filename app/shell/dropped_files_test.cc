/*
 * Runs take_dropped_uris on real entries of a temporary directory and checks both the lists it
 * returns and what it leaves noted as picked. One test feeds it a table of entries, one per drop,
 * and compares the three lists. The other asks guard_front_source before and after a drop, so the
 * change in its answer shows what the drop let in.
 */
#include "app/shell/dropped_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs/scope.h"
#include "testing/fixtures.h"

namespace paperloom_lib::shell {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::write_file;

class DroppedFiles : public ::testing::Test {
 protected:
  // The noted places outlive the fixture, so they are forgotten here; a path noted in one test
  // could otherwise still count in the next.
  ~DroppedFiles() override { paperloom_core::files::forget_noted_places(); }
  TempDir dir;
  // The name is joined on as it is, so it must need no percent-encoding; the table spells out
  // "Wombat%20Notes.pdf" by hand.
  std::string uri(const std::string& name) const { return "file://" + (dir / name).native(); }
};

TEST_F(DroppedFiles, EachEntryIsAReadableFileALinkOrSkippedWithItsReason) {
  write_file(dir / "Wombat Notes.pdf", "%PDF-1.4\n");
  write_file(dir / "b.pdf", "%PDF-1.4\n");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string uri;
    std::string path;    // a readable file: its path
    std::string link;    // a web address
    std::string reason;  // skipped: the start of its reason
  };
  const Case cases[] = {
      {"file://" + (dir / "Wombat%20Notes.pdf").native(), (dir / "Wombat Notes.pdf").native(), "", ""},
      {"file://localhost" + (dir / "b.pdf").native() + "\r\n", (dir / "b.pdf").native(), "", ""},
      {"https://arxiv.org/abs/2401.01234", "", "https://arxiv.org/abs/2401.01234", ""},
      {uri("gone.pdf"), "", "", "it is no longer there"},
      {uri("folder"), "", "", "it is a folder"},
      {uri("pipe"), "", "", "it is not a file"},  // opened without waiting for a writer
      {"file://elsewhere/home/a.pdf", "", "", "it is a file of another computer"},
      {"ftp://example.org/a.pdf", "", "", "it is not a file of this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // The comment and the blank line go in with each entry, so the exact list sizes below also
    // show that neither is reported.
    const Json got = take_dropped_uris({"# a comment of the list", "", c.uri}, {});
    EXPECT_EQ(got["paths"], c.path.empty() ? Json::array() : Json::array({c.path}));
    EXPECT_EQ(got["links"], c.link.empty() ? Json::array() : Json::array({c.link}));
    if (c.reason.empty()) {
      EXPECT_EQ(got["skipped"], Json::array());
    } else {
      ASSERT_EQ(got["skipped"].size(), 1u);
      EXPECT_TRUE(got["skipped"][0]["reason"].get<std::string>().starts_with(c.reason)) << got.dump();
    }
  }
}

TEST_F(DroppedFiles, ADroppedFileMayBeReadByThePageAndItsNeighboursMayNot) {
  write_file(dir / "dropped.pdf", "%PDF-1.4\n");
  write_file(dir / "beside.pdf", "%PDF-1.4\n");
  // Refused before the drop, so the later permission can come only from the drop.
  ASSERT_FALSE(paperloom_core::files::guard_front_source(dir / "dropped.pdf"));
  const Json got = take_dropped_uris({uri("dropped.pdf")}, {10, 20, 800, 600});
  ASSERT_EQ(got["paths"], Json::array({(dir / "dropped.pdf").native()}));
  EXPECT_TRUE(paperloom_core::files::guard_front_source(dir / "dropped.pdf"));
  EXPECT_FALSE(paperloom_core::files::guard_front_source(dir / "beside.pdf"));
  // A file that could not be read is not let in either.
  take_dropped_uris({uri("later.pdf")}, {});
  // Created only after its drop failed: a note left behind by that drop would let it in now.
  write_file(dir / "later.pdf", "%PDF-1.4\n");
  EXPECT_FALSE(paperloom_core::files::guard_front_source(dir / "later.pdf"));
  EXPECT_EQ(got["x"], 10);
  EXPECT_EQ(got["width"], 800);
}

}  // namespace
}  // namespace paperloom_lib::shell
