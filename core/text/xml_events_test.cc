#include "core/text/xml_events.h"

#include <gtest/gtest.h>

namespace paperloom_core::text::xml {
namespace {

std::string trace(std::string_view doc) {
  std::string out;
  scan(doc, [&](const Event& e) {
    switch (e.kind) {
      case Event::Kind::Start: out += "<" + std::string(e.name) + ">"; break;
      case Event::Kind::End: out += "</" + std::string(e.name) + ">"; break;
      case Event::Kind::Empty: out += "<" + std::string(e.name) + "/>"; break;
      case Event::Kind::Text: out += "[" + std::string(e.text) + "]"; break;
      case Event::Kind::CData: out += "{" + std::string(e.text) + "}"; break;
    }
    return true;
  });
  return out;
}

TEST(XmlEvents, EventsOfWellFormedAndBrokenInput) {
  EXPECT_EQ(trace("<d><w:p a='1'><w:t>A &amp; B&#33;</w:t><w:tab/></w:p><w:p></w:p></d>"),
            "<d><w:p><w:t>[A & B!]</w:t><w:tab/></w:p><w:p></w:p></d>");
  // An undeclared entity drops itself; the text around it stays.
  EXPECT_EQ(trace("<p>Hello&nbsp;there</p>"), "<p>[Hellothere]</p>");
  // A mismatched end tag ends the scan; what came before counts.
  EXPECT_EQ(trace("<a><b>one</b><c>two</d><e>three</e></a>"), "<a><b>[one]</b><c>[two]");
  EXPECT_EQ(trace("<a><![CDATA[x<y]]><!-- c --><?pi x?></a>"), "<a>{x<y}</a>");
  // Internal entity declarations are never expanded.
  EXPECT_EQ(trace("<!DOCTYPE a [<!ENTITY big \"BOOM\">]><a>x&big;y</a>"), "<a>[xy]</a>");
}

}  // namespace
}  // namespace paperloom_core::text::xml
