// The readers of a paper's YAML all load it through the one bounded loader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
  EXPECT_EQ(meta_yaml::read(bomb, {"title"}), std::nullopt);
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
