#include "core/pipeline/autotag.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace paperloom_core::pipeline::autotag {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;
using V = std::vector<std::string>;

TEST(AutoTag, MatchingRules) {
  struct Case {
    std::string text;
    V registry;
    V matched;
  };
  const Case cases[] = {
      {"We train Graph models with networks that are neural.", {"graph-neural-networks"}, {"graph-neural-networks"}},
      {"a paragraph", {"graph"}, {"graph"}},
      {"the world", {"RL"}, {"RL"}},
      {"anything", {"---", " - "}, {}},
      {"large llm work", {"LLM", "vision"}, {"LLM"}},
  };
  for (const auto& c : cases) EXPECT_EQ(match_auto_tags(c.text, c.registry), c.matched) << c.text;
}

TEST(AutoTag, FileForm) {
  EXPECT_EQ(build_tags_yaml({}), "tags: []\n");
  EXPECT_EQ(build_tags_yaml({"a", "say \"hi\"", "back\\slash"}),
            "tags:\n  - \"a\"\n  - \"say \\\"hi\\\"\"\n  - \"back\\\\slash\"\n");
  EXPECT_EQ(parse_tags_yaml(build_tags_yaml({"a", "say \"hi\"", "back\\slash"})), (V{"a", "say \"hi\"", "back\\slash"}));
  EXPECT_EQ(parse_tags_yaml("- b\n- 3\n-  c \n"), (V{"b", "c"}));
  EXPECT_EQ(parse_tags_yaml(""), V{});
  EXPECT_EQ(parse_tags_yaml("<<<<<<< HEAD\ntags:\n  - a\n=======\ntags:\n  - b\n>>>>>>> theirs\n"), std::nullopt);
  EXPECT_EQ(parse_tags_yaml("tags: {a: 1}\n"), std::nullopt);
  EXPECT_EQ(parse_tags_yaml("tags: [unclosed\n"), std::nullopt);
}

// The writer's form is read without the YAML parser; a comment line in front
// sends the same text through the parser, and both must agree.
TEST(AutoTag, WritersOwnFormReadsAsTheParserReadsIt) {
  const std::vector<V> lists = {
      {}, {"a"}, {" padded ", "", "x"}, {"say \"hi\"", "back\\slash", "two\nlines", "tab\t", "cr\r"},
      {"\x01" "bell", "del\x7F", "caf\xC3\xA9", "\xF0\x9F\x98\x80"}, {"true", "3", "null", "- dash", "a: b"}};
  for (const auto& tags : lists) {
    const std::string text = build_tags_yaml(tags);
    auto quick = parse_tags_yaml(text);
    auto full = parse_tags_yaml("# through the parser\n" + text);
    ASSERT_TRUE(quick) << text;
    EXPECT_EQ(quick, full) << text;
  }
  for (const std::string text : {"tags:\n  - \"a\"\n  - b\n", "tags:\n", "tags:\n  - \"a\"", "tags:\n  - \"\\x\"\n",
                                 "tags:\n  - \"a\"\n<<<<<<< HEAD\n"}) {
    EXPECT_EQ(parse_tags_yaml(text), parse_tags_yaml("# through the parser\n" + text)) << text;
  }
}

TEST(AutoTag, ApplyToAPaper) {
  TempDir d;
  write_file(d / "metadata.yaml", "title: \"T\"\nabstract: \"A study of graph networks.\"\n");
  const V registry = {"graph", "vision"};
  // No tags yet: written with the match.
  ASSERT_EQ(apply_to_paper(d.path(), registry).value(), true);
  EXPECT_EQ(read_file(d / "tags.yaml"), "tags:\n  - \"graph\"\n");
  // Stable: a second run writes nothing.
  EXPECT_EQ(apply_to_paper(d.path(), registry).value(), false);
  // Unsorted existing tags get sorted along with the match.
  write_file(d / "tags.yaml", "tags:\n  - \"b\"\n  - \"a\"\n");
  EXPECT_EQ(apply_to_paper(d.path(), registry).value(), true);
  EXPECT_EQ(read_file(d / "tags.yaml"), "tags:\n  - \"a\"\n  - \"b\"\n  - \"graph\"\n");
  // A tags.yaml that cannot be read is kept and reported, never replaced by the match alone.
  const std::string conflicted = "<<<<<<< HEAD\ntags:\n  - mine\n=======\ntags:\n  - theirs\n>>>>>>> x\n";
  write_file(d / "tags.yaml", conflicted);
  auto r = apply_to_paper(d.path(), registry);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read_file(d / "tags.yaml"), conflicted);
  // No match: the file is not even read.
  EXPECT_EQ(apply_to_paper(d.path(), {"vision"}).value(), false);
  // No metadata: an error with the reading context.
  TempDir empty;
  EXPECT_TRUE(apply_to_paper(empty.path(), registry).error().display().starts_with("read metadata.yaml: "));
}

TEST(AutoTag, RegistryFile) {
  TempLibrary lib;
  EXPECT_TRUE(read_registry_tags(lib.root()).empty());
  write_file(lib.hidden() / "tag-registry.json", R"({"tags":[" a ", "b", 3],"papers":{"p":["b","c",""],"q":"x"}})");
  EXPECT_EQ(read_registry_tags(lib.root()), (V{"a", "b", "c"}));
  write_file(lib.hidden() / "tag-registry.json", "not json");
  EXPECT_TRUE(read_registry_tags(lib.root()).empty());
}

}  // namespace
}  // namespace paperloom_core::pipeline::autotag
