#include "core/yaml/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_core::yaml {
namespace {

using paperloom_testing::HasError;
using paperloom_testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Nested aliases, `per` of the level below on each of `levels` levels, under `key`:
// a few hundred bytes that expand to per^levels scalars.
TEST(YamlLoad, AliasesWithinTheBoundLoadAndMoreAreRefused) {
  const std::string long_text(100'000, 'x');
  std::string many_long = "a: &a \"" + long_text + "\"\nb: [";
  for (int i = 0; i < 11; ++i) many_long += i ? ", *a" : "*a";
  many_long += "]\n";
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // nullptr: loads
  } cases[] = {
      {"no aliases", "title: \"A * B\"\nauthors: [\"Ada\"]\n", nullptr},
      {"a few aliases", "who: &w [\"Ada\", \"Grace\"]\nauthors: *w\neditors: *w\n", nullptr},
      {"nested aliases within the bound", paperloom_testing::yaml_nested_aliases(3, 9), nullptr},
      {"nested aliases past the bound", paperloom_testing::yaml_nested_aliases(6, 9), "its YAML aliases repeat more than 10000 nodes or 1048576 bytes"},
      {"a long text repeated past the byte bound", many_long, "its YAML aliases repeat more than"},
      {"an alias inside the node it names", "a: &a [1, *a]\n", "a YAML alias refers to the node that contains it"},
      {"an alias in its own mapping", "a: &m {b: *m}\n", "a YAML alias refers to the node that contains it"},
      {"not YAML", "a: [1, 2\n", "end of sequence"},
  };
  for (const auto& c : cases) {
    auto r = load(c.text);
    if (!c.refusal) {
      EXPECT_THAT(r, IsOk()) << c.name;
      continue;
    }
    EXPECT_THAT(r, HasError(HasSubstr(c.refusal))) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), error::Kind::Yaml) << c.name;
    }
  }
  auto few = load("who: &w [\"Ada\", \"Grace\"]\nauthors: *w\n");
  ASSERT_THAT(few, IsOk());
  EXPECT_EQ((*few)["authors"][1].as<std::string>(), "Grace");
}

TEST(YamlLoad, TheRefusalNamesTheFileAndCountsEveryDocument) {
  EXPECT_THAT(load(paperloom_testing::yaml_nested_aliases(6, 9), "/lib/p/metadata.yaml"),
              HasError(StartsWith("/lib/p/metadata.yaml: its YAML aliases repeat more than")));
  EXPECT_THAT(load("a: [1\n", "/lib/p/tags.yaml"), HasError(StartsWith("/lib/p/tags.yaml: ")));
  // Each document may reuse an anchor name; what all of them repeat counts
  // together (one document here repeats 1738 nodes).
  const std::string doc = paperloom_testing::yaml_nested_aliases(3, 9);
  auto two = load_all(doc + "---\n" + doc);
  ASSERT_THAT(two, IsOk());
  EXPECT_EQ(two->size(), 2u);
  std::string six = doc;
  for (int i = 0; i < 5; ++i) six += "---\n" + doc;
  EXPECT_THAT(load_all(six), HasError(HasSubstr("its YAML aliases repeat more than")));
}

// yaml-cpp's parser gives a document for a token that no document can start
// with without taking it, so reading document after document never ended: a
// few bytes of metadata.yaml (found by fuzzing) held the sidecar reader forever.
// Each text must be answered, and at once.
TEST(YamlLoad, AStrayTokenAtTheTopIsAnsweredAtOnce) {
  struct Case {
    std::string text;
    bool refused;  // by load_all, which must read every document
  } cases[] = {
      {",", true},
      {"]", true},
      {"}", true},
      {": b\n", false},
      {"a: 1\n,\n", true},
      {"a: [1]\n]\n", true},
      {"- a\n ,\n", false},
      {"l0: &l0 \"lol\"\nl1: [*l0, *l0]\n]\n", true},
      // As the fuzzer found them.
      {std::string(",,,,,,,,,,,,,,,,7Refused1, *l1, *v\x9dnuel1, *l1, *l1, *l1,\xe0\xd5\x93\xd1]\nl3> &\xea" "3 [*l*l2,,"), true},
      {std::string("&s\"f1l, *l3, *\x02l5\"\nl1: &l1fo\xff\xff\xff\xffl\"\nl&l1fo\xff\xff\xff\xffl\"\nl1l, *l3, *l3,"), true},
  };
  for (const Case& c : cases) {
    const std::string& text = c.text;
    for (bool all : {false, true}) {
      auto answer = std::async(std::launch::async, [&] {
        const auto started = std::chrono::steady_clock::now();
        bool refused = all ? !load_all(text).has_value() : !load(text).has_value();
        return std::pair{refused, std::chrono::steady_clock::now() - started};
      });
      if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // The reader hangs: nothing would end this test, so it ends here.
        std::fprintf(stderr, "the YAML reader never answered %s on %s\n", all ? "load_all" : "load", text.c_str());
        std::_Exit(1);
      }
      auto [refused, took] = answer.get();
      EXPECT_LT(took, std::chrono::seconds(1)) << text;
      // Every document must be read to be answered, so load_all refuses the stray token.
      if (all) {
        EXPECT_EQ(refused, c.refused) << text;
      }
    }
  }
  // What is YAML still reads, every document of it.
  auto docs = load_all("a: 1\n---\nb: [2]\n...\n---\n- c\n");
  ASSERT_THAT(docs, IsOk());
  EXPECT_EQ(docs->size(), 3u);
  EXPECT_THAT(load_all(",\n"), HasError(HasSubstr("unexpected token at the top of a document")));
}

}  // namespace
}  // namespace paperloom_core::yaml
