// The readers of a paper's YAML all load it through the one bounded loader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/fetch/metadata_writer.h"
#include "core/pipeline/autotag.h"
#include "core/pipeline/meta_yaml.h"
#include "core/pipeline/reindex.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_core::pipeline {
namespace {

using paperloom_testing::HasError;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Each reader of a paper's YAML, given a few hundred bytes of nested aliases,
// answers at once with a refusal instead of expanding them.
TEST(PaperYaml, EveryReaderRefusesNestedAliases) {
  const std::string bomb = paperloom_testing::yaml_nested_aliases(6, 9);
  ASSERT_LT(bomb.size(), 1024u);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(fetch::metadata_writer::try_parse(bomb), HasError(HasSubstr("its YAML aliases repeat more than")));
  // The aliases hang on a key the catalogue reader passes over, beside a title
  // and authors it would answer: only the loader's bound refuses this text.
  const std::string beside = "title: \"Graph networks\"\nauthors: [\"Ada Lovelace\"]\n" +
                             paperloom_testing::yaml_nested_aliases(6, 9, "keywords");
  ASSERT_LT(beside.size(), 1024u);
  EXPECT_EQ(meta_yaml::read(beside, {"title"}), std::nullopt);
  const auto fine = meta_yaml::read("title: \"Graph networks\"\nauthors: [\"Ada Lovelace\"]\n" +
                                        paperloom_testing::yaml_nested_aliases(2, 3, "keywords"),
                                    {"title"});
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->text("title"), "Graph networks");
  EXPECT_EQ(fine->authors, std::vector<std::string>{"Ada Lovelace"});
  EXPECT_EQ(autotag::parse_tags_yaml(paperloom_testing::yaml_nested_aliases(6, 9, "tags")), std::nullopt);

  paperloom_testing::TempLibrary lib;
  const auto folder = lib.root() / "p1";
  paperloom_testing::write_file(folder / "metadata.yaml", bomb);
  auto row = reindex::parse_paper_folder(folder);
  EXPECT_THAT(row, HasError(AllOf(HasSubstr((folder / "metadata.yaml").string()), HasSubstr("its YAML aliases repeat"))));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace paperloom_core::pipeline
