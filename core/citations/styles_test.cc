/*
 * Checks the style table, the parsed flags, custom documents and the default-names walk through
 * the functions of the styles namespace. Built-in cases compare list_styles, parsed and style_xml
 * with each other and with fixed expectations, while custom cases build small dependent styles and
 * feed them to parse_custom. The walk runs on a small pugixml tree, and the last case calls
 * list_styles from four threads at once.
 */
#include "core/citations/styles.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <sstream>
#include <thread>

#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_core::citations::styles {
namespace {

TEST(Styles, ListOfTheFifteenInTableOrder) {
  auto list = list_styles();
  ASSERT_EQ(list.size(), 15u);
  // Ids expected to report numeric. The other seven of the fifteen must report false, so a new
  // numeric style has to be listed here as well.
  const std::vector<std::string> numeric = {"ieee",    "nlm-citation-sequence", "american-medical-association",
                                            "nature",  "science",               "plos",
                                            "acm-sig-proceedings", "springer-lecture-notes-in-computer-science"};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, builtin_styles()[i].id);
    const bool is_numeric = std::find(numeric.begin(), numeric.end(), list[i].id) != numeric.end();
    EXPECT_EQ(list[i].numeric, is_numeric) << list[i].id;
    EXPECT_EQ(list[i].note, list[i].id == "chicago-notes-bibliography") << list[i].id;
  }
  // Index 3 relies on the fixed table order, and the dump pins the JSON key names together with
  // their order.
  auto j = to_json(list[3]);
  EXPECT_EQ(j.dump(),
            "{\"id\":\"chicago-notes-bibliography\",\"title\":\"Chicago 18th edition (notes and "
            "bibliography)\",\"shortTitle\":\"Chicago notes\",\"note\":true,\"numeric\":false}");
  // Every style has a bibliography; the numeric ones align their first field, six hang.
  for (const auto& row : builtin_styles()) {
    auto s = parsed(row.id);
    ASSERT_TRUE(s) << row.id;
    EXPECT_TRUE(s->has_bibliography) << row.id;
  }
  EXPECT_TRUE(parsed("ieee")->second_field_align);
  EXPECT_TRUE(parsed("apa")->hanging_indent);
  EXPECT_FALSE(parsed("nature")->hanging_indent);
}

// Lookup neither folds case, trims spaces nor matches prefixes, so "APA", " apa" and "springer"
// all miss although related ids exist.
TEST(Styles, ExactIdsOnly) {
  auto apa = style_xml("apa");
  ASSERT_TRUE(apa);
  EXPECT_NE(apa->find("<title>APA Style 7th edition</title>"), std::string_view::npos);
  EXPECT_FALSE(style_xml("APA"));
  EXPECT_FALSE(style_xml(" apa"));
  EXPECT_FALSE(style_xml("springer"));
  EXPECT_FALSE(parsed("APA"));
}

// Builds a minimal style that holds no formatting, just a parent link. locale_attr is pasted
// straight after the version attribute, so a non-empty one must begin with a space.
std::string dependent(const std::string& href, const std::string& locale_attr = "") {
  return "<style xmlns=\"http://purl.org/net/xbiblio/csl\" class=\"in-text\" version=\"1.0\"" + locale_attr +
         "><info><title>D</title><id>d</id><link href=\"" + href + "\" rel=\"independent-parent\"/></info></style>";
}

TEST(Styles, CustomStyles) {
  auto a = parse_custom(dependent("http://www.zotero.org/styles/apa/"));
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->style->id, parsed("apa")->id);
  EXPECT_FALSE(a->locale);
  auto b = parse_custom(dependent("http://www.zotero.org/styles/apa", " default-locale=\"fr-FR\""));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->locale, "fr-FR");
  // Both trailing slashes must be gone from the address quoted in the error.
  auto c = parse_custom(dependent("http://www.zotero.org/styles/turabian//"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), error::Kind::Invalid);
  EXPECT_EQ(c.error().display(),
            "This style depends on http://www.zotero.org/styles/turabian, which isn't bundled. Use the parent style's "
            "file instead.");
  for (const char* junk : {"word", "<html><body>hi</body></html>", "<style><citation/></style>"}) {
    auto d = parse_custom(junk);
    ASSERT_FALSE(d) << junk;
    EXPECT_THAT(d, HasError(::testing::StartsWith("Not a CSL style: ")));
  }
  auto own = parse_custom(std::string(*style_xml("nature")));
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->style->numeric);
}

TEST(Styles, DefaultNamesWalkReachesEveryPlace) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<layout><names variable=\"author\"><label/><substitute><names variable=\"editor\"/></substitute></names>"
      "<group><names variable=\"a\"><name form=\"short\"/></names></group>"
      "<choose><if><names variable=\"b\"/></if><else-if><names variable=\"c\"/></else-if><else><names variable=\"d\"/></else></choose>"
      "</layout>"));
  // walk takes the first node of a sibling list, so the layout's first child is passed and not the
  // layout itself.
  add_default_names::walk(doc.document_element().first_child());
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  // The new name stands before the existing label, and the group's names element keeps its own
  // name without gaining a second.
  EXPECT_EQ(out.str(),
            "<layout><names variable=\"author\"><name/><label/><substitute><names variable=\"editor\"><name/></names>"
            "</substitute></names><group><names variable=\"a\"><name form=\"short\"/></names></group><choose><if><names "
            "variable=\"b\"><name/></names></if><else-if><names variable=\"c\"><name/></names></else-if><else><names "
            "variable=\"d\"><name/></names></else></choose></layout>");
}

TEST(Styles, ConcurrentFirstUseParsesOnce) {
  // The capture has to exist before the threads start, or early warnings would be missed. Each
  // thread writes its own slot of sizes, which is read after the joins.
  paperloom_testing::LogCapture logs;
  std::vector<std::thread> ts;
  std::vector<size_t> sizes(4);
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { sizes[i] = list_styles().size(); });
  for (auto& t : ts) t.join();
  for (auto n : sizes) EXPECT_EQ(n, 15u);
  EXPECT_EQ(logs.count(log::Level::Warn, "bundled CSL style failed to parse"), 0u);
}

}  // namespace
}  // namespace paperloom_core::citations::styles
