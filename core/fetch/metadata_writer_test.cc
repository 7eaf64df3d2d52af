/*
 * Checks that a record survives the trip through render and try_parse, and that the reading rules
 * hold for text written by other hands. The tests work on strings and touch no metadata file. The
 * last two compare the two reading roads by putting a comment line in front of a text, which the
 * line-by-line reader declines and the YAML parser ignores. Tests that expect valid text mostly go
 * through parsed, while those about errors call try_parse themselves.
 */
#include "core/fetch/metadata_writer.h"

#include <gtest/gtest.h>
#include "core/yaml/load.h"

#include "core/text/unicode.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::HasError;

using paperloom_testing::IsOk;

namespace paperloom_core::fetch::metadata_writer {
namespace {

// A failed expectation does not stop the test, so an empty record is returned and the checks that
// follow still run.
MetadataYaml parsed(std::string_view text) {
  auto r = try_parse(text);
  EXPECT_THAT(r, IsOk());
  return r ? *r : MetadataYaml{};
}

// Version and title are the two lines render never leaves out. Blank text and a lone ~ both read
// as the empty record, which has no schema version, though render writes one.
TEST(MetadataYaml, EmptyRecordRendersVersionAndTitleOnly) {
  EXPECT_EQ(MetadataYaml{}.render(), "schema_version: \"1\"\ntitle: \"\"\n");
  EXPECT_EQ(parsed(" \n\n  \n"), MetadataYaml{});
  EXPECT_EQ(parsed("~"), MetadataYaml{});
}

TEST(MetadataYaml, RenderWritesFieldsInFixedOrder) {
  // The fields are set out of order, so the expected text shows that render alone decides the
  // order.
  MetadataYaml m;
  m.source_url = "s";
  m.url = "u";
  m.keywords = {"k"};
  m.title = "T";
  m.arxiv_id = "2401.10000";
  m.id = "abc";
  m.authors = {"A", ""};
  m.doi = "";
  m.extra = {{"zz_custom", "a: 1"}};
  EXPECT_EQ(m.render(),
            "schema_version: \"1\"\narxiv_id: \"2401.10000\"\ndoi: \"\"\nid: \"abc\"\ntitle: \"T\"\n"
            "authors:\n  - \"A\"\n  - \"\"\nkeywords:\n  - \"k\"\nurl: \"u\"\nsource_url: \"s\"\n"
            "zz_custom:\n  a: 1\n");
  MetadataYaml back = parsed(m.render());
  EXPECT_FALSE(back.doi.has_value());            // empty value reads as absent
  EXPECT_EQ(back.authors, std::vector<std::string>{"A"});  // empty item dropped
  EXPECT_EQ(back.schema_version, 1u);
  ASSERT_EQ(back.extra.size(), 1u);
  EXPECT_EQ(YAML::Load(back.extra[0].value_yaml)["a"].as<int>(), 1);
}

TEST(MetadataYaml, NotAMappingIsRefused) {
  // These are valid YAML with the wrong root, a list and a scalar; the unclosed bracket below
  // fails earlier, in the parser, and gets the other message.
  for (std::string_view text : {"- a\n- b\n", "just text"}) {
    auto r = try_parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().display(), "metadata.yaml does not hold a mapping of fields");
  }
  auto bad = try_parse("title: [unclosed\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad, HasError(::testing::StartsWith("metadata.yaml is not valid YAML: ")));
}

// Outside text of every awkward kind must read back exactly as written.
TEST(MetadataYaml, OutsideTextRoundTripsExactly) {
  // The NUL sample states its length, 3 + 1 + 4 = 8, since a string built from the literal alone
  // would end at the NUL. The byte-order mark and "bom" are separate literals because the hex
  // escape would otherwise take in the b.
  const std::vector<std::string> values = {
      "2401.10000", "yes", "no", "null", "~", "1e5", "007", "0x1F", "true", ".inf", "-", "---", "...",
      "say \"hi\" \\ back\\slash", "line one\nline two\n\nafter a blank line", "first\n---\nsecond", "a\n...\nb",
      std::string("nul\0byte", 8), "bell\x07 esc\x1b del\x7f", "tab\tinside", "cr\r\nlf", "\xC2\x85nel \xE2\x80\xA8ls \xE2\x80\xA9ps",
      "\xEF\xBB\xBF" "bom", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x84", "#not a comment", "key: value", "[a, b]",
      "{x: 1}", "&anchor", "*alias", "!tag", "%directive", "@at", "`tick", "'single'", "| literal", "> folded"};
  for (const auto& v : values) {
    MetadataYaml m;
    // One value goes through a plain string, optional fields and a list, which have separate
    // reading rules.
    m.title = v;
    m.abstract = v;
    m.arxiv_id = v;
    m.authors = {v};
    std::string text = m.render();
    auto back = try_parse(text);
    ASSERT_THAT(back, IsOk()) << text;
    // Values are trimmed of Unicode white space on reading; compare against the trimmed form.
    std::string want(text::unicode::trim(v));
    EXPECT_EQ(back->title, want) << text;
    EXPECT_EQ(back->abstract.value_or(""), want) << text;
    EXPECT_EQ(back->arxiv_id.value_or(""), want) << text;
    if (!want.empty()) { EXPECT_EQ(back->authors, std::vector<std::string>{want}) << text; }
    // Every other YAML reader sees one document with plain text in it.
    YAML::Node n = YAML::Load(text);
    EXPECT_TRUE(n.IsMap());
  }
}

// The record keeps the raw bytes; quote replaces them while rendering. 0xFF and 0xFE each become
// one U+FFFD, so two are expected.
TEST(MetadataYaml, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  MetadataYaml m;
  m.title = "bad \xFF\xFE byte";
  auto back = parsed(m.render());
  EXPECT_EQ(back.title, "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
}

TEST(MetadataYaml, ScalarRuleReadsEachYamlType) {
  struct Case {
    std::string yaml_value;
    std::optional<std::string> want;
  };
  // The first two pairs show what quoting changes: the plain 2401.10000 is a number and loses its
  // zeros, the quoted one is text. yes stays text because the core schema knows only true and
  // false as bools.
  const std::vector<Case> cases = {
      {"2401.10000", "2401.1"},   {"\"2401.10000\"", "2401.10000"}, {"007", "7"},     {"-12", "-12"},
      {"+5", "5"},                {"0x1F", "31"},                  {"0o17", "15"},   {"1e5", "100000"},
      {"1.5", "1.5"},             {".inf", ".inf"},               {"-.inf", "-.inf"}, {".nan", ".nan"},
      {"true", "true"},           {"False", "false"},             {"yes", "yes"},   {"null", std::nullopt},
      {"~", std::nullopt},        {"", std::nullopt},             {"[a]", std::nullopt}, {"{a: 1}", std::nullopt},
      {"!custom x", std::nullopt}, {"\"  padded  \"", "padded"},  {"\"\"", std::nullopt}, {"'quoted'", "quoted"},
  };
  for (const auto& c : cases) {
    auto m = parsed("venue: " + c.yaml_value + "\n");
    EXPECT_EQ(m.venue, c.want) << c.yaml_value;
  }
  EXPECT_EQ(parsed("title: [a]\n").title, "");
}

TEST(MetadataYaml, ListsKeepTextAndNumbersOnly) {
  auto m = parsed("authors: [\" Ann \", true, \"\", 42, ~, [x], {a: b}, Bob]\ncategories: cs.LG\nkeywords: []\n");
  // The bool, the empty text, the null and the nested list and map are dropped; 42 stays as text.
  // A lone scalar for categories is not taken as a list, and an empty list leaves no key in the
  // output.
  EXPECT_EQ(m.authors, (std::vector<std::string>{"Ann", "42", "Bob"}));
  EXPECT_TRUE(m.categories.empty());
  EXPECT_EQ(m.render().find("categories"), std::string::npos);
}

TEST(MetadataYaml, SchemaVersionRules) {
  struct Case {
    std::string value;
    std::optional<std::uint32_t> read;
    std::string written;
  };
  // 0 is read as 0 but written as 1; 4294967296 is one past the largest 32-bit value and reads as
  // absent.
  const std::vector<Case> cases = {{"2", 2, "2"},     {"\"+3\"", 3, "3"},     {"0", 0, "1"},
                                   {"-1", std::nullopt, "1"}, {"abc", std::nullopt, "1"}, {"4294967296", std::nullopt, "1"}};
  for (const auto& c : cases) {
    // A fresh capture for each case, so the count below belongs to one parse. The quoted "+3" also
    // covers the line reader, which must step aside for a newer version without logging, leaving
    // exactly one warning.
    paperloom_testing::LogCapture logs;
    auto m = parsed("schema_version: " + c.value + "\n");
    EXPECT_EQ(m.schema_version, c.read) << c.value;
    EXPECT_TRUE(m.render().starts_with("schema_version: \"" + c.written + "\"\n")) << c.value;
    std::size_t warned = logs.count(log::Level::Warn,
                                    "metadata.yaml was written by a newer app version; unrecognized fields will be preserved on rewrite");
    EXPECT_EQ(warned, c.read.value_or(0) > 1 ? 1u : 0u) << c.value;
  }
}

TEST(MetadataYaml, UnknownKeysSurviveARewriteAndOddKeysAreDropped) {
  auto m = parsed(
      "Title: capital\nfuture:\n  nested: [1, 2]\n  deep: {k: \"v\"}\n42: number key\n? [a]\n: seq key\n"
      "title: real\nzeta: \"2401.10000\"\n");
  EXPECT_EQ(m.title, "real");
  // Title differs from title in case and so is unknown; the keys 42 and [a] are not text and are
  // gone. The rest keep their file order.
  ASSERT_EQ(m.extra.size(), 3u);
  EXPECT_EQ(m.extra[0].key, "Title");
  EXPECT_EQ(m.extra[1].key, "future");
  EXPECT_EQ(m.extra[2].key, "zeta");
  auto again = parsed(m.render());
  // Compares the stored YAML text, so emitting a value, parsing it and emitting it again has to
  // give the same characters.
  EXPECT_EQ(again.extra, m.extra);
  EXPECT_EQ(again.title, m.title);
  YAML::Node doc = YAML::Load(m.render());
  EXPECT_EQ(doc["future"]["nested"][1].as<int>(), 2);
  EXPECT_EQ(doc["future"]["deep"]["k"].as<std::string>(), "v");
  EXPECT_EQ(doc["zeta"].Scalar(), "2401.10000");
  EXPECT_EQ(doc["zeta"].Tag(), "!");  // still quoted text, not the number 2401.1
  EXPECT_FALSE(doc["42"].IsDefined());
}

}  // namespace
}  // namespace paperloom_core::fetch::metadata_writer

namespace paperloom_core::fetch::metadata_writer {
namespace {

// The writer's own form is read without the YAML parser; a comment line in
// front sends the same text through the parser, and both must agree.
TEST(MetadataYaml, WritersOwnFormReadsAsTheParserReadsIt) {
  const std::vector<std::string> texts = {
      "plain", "  padded  ", "", "   ", "say \"hi\"", "back\\slash", "two\nlines", "cr\rhere", "tab\there",
      "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "\x01" "bell\x07", "del\x7F", "nel\xC2\x85", "line\xE2\x80\xA8sep",
      "bom\xEF\xBB\xBFinside", "colon: and # hash", "- dash", "2401.10000", "true", "null", "~", "'single'",
      "{flow}", "[list]", "&anchor *alias", "%percent", "@at", "`tick`", "\xFF\xFEnot utf8"};
  // extra is left empty here, as an unknown key would send both texts through the parser and leave
  // nothing to compare.
  for (const auto& t : texts) {
    MetadataYaml m;
    m.title = t;
    m.abstract = t;
    m.doi = "10.1/" + t;
    m.authors = {t, "Ada Lovelace", t + " B"};
    m.keywords = {t};
    m.url = t;
    const std::string text = m.render();
    auto quick = try_parse(text);
    auto full = try_parse("# through the parser\n" + text);
    ASSERT_TRUE(quick.has_value()) << text;
    ASSERT_TRUE(full.has_value()) << text;
    EXPECT_EQ(*quick, *full) << text;
  }
}

TEST(MetadataYaml, OtherFormsStillGoThroughTheParser) {
  const std::vector<std::string> texts = {
      "title: \"A\"\nnotes: \"kept\"\n",                      // a key of its own is kept aside
      "title: \"A\"\ntitle: \"B\"\n",                         // a key twice
      "title: \"\\x41\\u00e9\\t\"\n",                         // escapes the writer does not use
      "title: \"A\\u0000B\"\nauthors:\n  - \"\"\n  - \" x \"\n",
      "title: \"A\"\nauthors:\nabstract: \"b\"\n",            // a list key without items
      "title: A plain one\n",                                 // a plain scalar
      "title: \"A\" # comment\n",
      "title: \"A\"\r\n",
      "schema_version: \"9\"\ntitle: \"newer\"\n",
      "title: \"A\"\nauthors: \"not a list\"\nabstract:\n  - \"not a text\"\n",
      "title: \"unterminated\n",
      "title: \"A\"",                                         // no line end
  };
  // A few of these are within what the line reader takes, such as the \x41 escape or a text where
  // a list belongs; others it declines. In either case the answer has to match the parser's, and
  // where one road fails the other must too.
  for (const auto& text : texts) {
    auto direct = try_parse(text);
    auto full = try_parse("# through the parser\n" + text);
    ASSERT_EQ(direct.has_value(), full.has_value()) << text;
    if (direct) { EXPECT_EQ(*direct, *full) << text; }
  }
  EXPECT_EQ(parsed("title: \"A\"\nnotes: \"kept\"\n").extra.size(), 1u);
}

}  // namespace
}  // namespace paperloom_core::fetch::metadata_writer
