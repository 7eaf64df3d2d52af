#include "app/note_import/obsidian_convert.h"

#include <gtest/gtest.h>

namespace paperloom_lib::commands::obsidian_import {
namespace {

TEST(ObsidianResolution, NamesLinksAndSlugs) {
  EXPECT_EQ(slug_heading("Hello, World!"), "hello-world");
  EXPECT_EQ(slug_heading("Étude #2"), "tude-2");
  EXPECT_EQ(slug_heading("a -- b"), "a-b");
  EXPECT_EQ(markdown_relative_link("/n/a/x.md", "/n/b/y z.md"), "../b/y%20z.md");
  EXPECT_EQ(markdown_relative_link("/n/a/x.md", "/n/a/y.md"), "y.md");
  PathLists notes{{"note", {"/v/far/deep/note.md", "/v/a/note.md"}}};
  EXPECT_EQ(resolve_note_link("NOTE.md", "/v/a/other.md", notes), fs::path("/v/a/note.md"));
  EXPECT_EQ(resolve_note_link("x/note", "/v/a/other.md", notes), fs::path("/v/a/note.md"));
  EXPECT_EQ(resolve_note_link("deep/note", "/v/a/other.md", notes), fs::path("/v/far/deep/note.md"));
  EXPECT_FALSE(resolve_note_link("   ", "/v/a.md", notes));
  EXPECT_EQ(note_import::sanitize_node_name(" .ab"), "ab");
  EXPECT_EQ(note_import::sanitize_node_name(". ab"), " ab");
  EXPECT_EQ(note_import::sanitize_node_name("a:b?\\c\td"), "abc\td");
  EXPECT_EQ(note_import::sanitize_node_name(std::string(300, 'x')).size(), 200u);
  EXPECT_EQ(note_import::url_encode_path("a b#%20/é?"), "a%20b%23%2520/é%3F");
  EXPECT_EQ(note_import::relative_to("/v", "/v/a/b/c.md"), "a/b/c.md");
  EXPECT_EQ(note_import::relative_to("/v", "/w/c.md"), "/w/c.md");
}

}  // namespace
}  // namespace paperloom_lib::commands::obsidian_import
