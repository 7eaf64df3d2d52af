#include "core/pipeline/links_yaml.h"

#include <gtest/gtest.h>

#include "core/pipeline/json_util.h"
#include "testing/fixtures.h"

namespace paperloom_core::pipeline::links_yaml {
namespace {

using Links = std::vector<std::string>;

TEST(LinksYaml, WrittenForm) {
  EXPECT_EQ(build_links_yaml({}), "links: []\n");
  EXPECT_EQ(build_links_yaml({"a", "b"}), "links:\n  - \"a\"\n  - \"b\"\n");
  EXPECT_EQ(build_links_yaml({R"(back\slash "q")"}), "links:\n  - \"back\\\\slash \\\"q\\\"\"\n");
}

TEST(LinksYaml, LenientReading) {
  const std::vector<std::pair<std::string, Links>> cases = {
      {"", {}},
      {"links: []\n", {}},
      {"# mine\nlinks:\n  - \"b\"\n  - 'a'\n  - c\n  - b\n", {"a", "b", "c"}},
      {"links:\r\n  - x\r\n\r\n  - y\r\n", {"x", "y"}},
      // An inline list is not read.
      {"links: [a, b]\n", {}},
      // A top-level key or comment in the first column ends the list; an indented one does not.
      {"links:\n  - a\n  # note\n  - b\nother: 1\n  - c\n", {"a", "b"}},
      {"links:\n  - a\n# top\n  - b\n", {"a"}},
      // "links: []" stops reading: entries before it are dropped too.
      {"links:\n  - a\nlinks: []\n  - b\n", {}},
      // Unmatched quotes stay; empty values add nothing.
      {"links:\n  - \"open\n  - ''\n  -\n  - 'x\n", {"\"open", "'x"}},
      {"links:\n  - \"a\\\\b\\\"c\\n\"\n", {"a\\b\"c\\n"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_links_yaml(text), want) << text;
}

TEST(LinksYaml, WriteThenReadGivesTheSameList) {
  const Links links = {"plain", R"(with "quotes")", R"(back\slash)", R"(\")", "ünïcode"};
  Links sorted = links;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(parse_links_yaml(build_links_yaml(links)), sorted);
}

TEST(LinksYaml, RemovingALink) {
  paperloom_testing::TempDir dir;
  const auto file = dir.path() / "links.yaml";
  // No file: nothing to do.
  ASSERT_TRUE(remove_link_from_yaml(dir.path(), "x"));
  EXPECT_FALSE(std::filesystem::exists(file));

  paperloom_testing::write_file(file, "# comment\nlinks:\n  - \"b\"\n  - 'a'\n  - c\n  - b\n");
  auto r = remove_link_from_yaml(dir.path(), "a");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(*json_util::read_file(file), "links:\n  - \"b\"\n  - \"c\"\n");
  // Not present: the file stays byte for byte.
  paperloom_testing::write_file(file, "links: [a]\n");
  r = remove_link_from_yaml(dir.path(), "a");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(*json_util::read_file(file), "links: [a]\n");
  paperloom_testing::write_file(file, "links:\n  - only\n");
  ASSERT_TRUE(remove_link_from_yaml(dir.path(), "only"));
  EXPECT_EQ(*json_util::read_file(file), "links: []\n");
}

}  // namespace
}  // namespace paperloom_core::pipeline::links_yaml
