/*
 * Pins down how ids are cut from names and how title headings and property lines are treated. The
 * bodies hold no links, so empty tables are enough.
 */
#include "app/note_import/notion_convert.h"

#include <gtest/gtest.h>

namespace paperloom_lib::commands::notion_import {
namespace {

const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kP = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

TEST(NotionNames, IdsAndProperties) {
  EXPECT_EQ(strip_notion_id_from_stem("Ideas " + kP), (std::pair<std::string, std::optional<std::string>>{
                                                          "Ideas", std::string(32, 'a')}));
  // An id of 31 digits is one short, and the next case lacks the space that must stand before the
  // 32.
  EXPECT_FALSE(strip_notion_id_from_stem("Ideas " + kA.substr(1)).second);
  EXPECT_FALSE(strip_notion_id_from_stem("Ideas" + kA).second);
  EXPECT_EQ(strip_notion_id_from_stem(" " + kA).first, "");
  ExportTables tables;
  NotionImportOptions both{true, true, false, false};
  auto page = transform_body("# T\nCreated: x\nTags: y\n\nBody\n", both, "/e/p.md", "/d/p.md", tables);
  EXPECT_EQ(page.text, "```yaml\nCreated: x\nTags: y\n```\n\nBody\n");
  EXPECT_EQ(page.properties, "Created: x\nTags: y");
  // With the heading kept, `# T` is the first line with text and no property line, so the search
  // for properties ends there.
  auto no_strip = transform_body("# T\nCreated: x\n", {false, true, false, false}, "/e/p.md", "/d/p.md", tables);
  EXPECT_FALSE(no_strip.properties);
  auto bad_key = transform_body("Created_at: x\n", both, "/e/p.md", "/d/p.md", tables);
  EXPECT_FALSE(bad_key.properties);
  EXPECT_EQ(transform_body("## Keep\n", both, "/e/p.md", "/d/p.md", tables).text, "## Keep\n");
}

}  // namespace
}  // namespace paperloom_lib::commands::notion_import
