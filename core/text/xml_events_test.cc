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

TEST(XmlEvents, ReportsTheFaultThatEndedTheScan) {
  auto count = [](std::string_view doc, int stop_after) {
    int seen = 0;
    return scan(doc, [&](const Event&) { return ++seen < stop_after; });
  };
  struct Case {
    std::string_view doc;
    int stop_after;
    bool fault;
  };
  const Case cases[] = {
      {"<a><b>one</b></a>", 1000, false},
      {"<p>Hello&nbsp;there</p>", 1000, false},  // an undeclared entity is no fault
      {"<x:a><x:b/></x:a>", 1000, false},         // nor is an undeclared prefix
      {"<a><b>one</b><c>two</d></a>", 1000, true},
      {"<a><b>cut", 1000, true},
      {"", 1000, true},
      {"<a><b>one</b></a><broken", 2, false},  // the caller stopped before the fault
  };
  for (const auto& c : cases) {
    auto fault = count(c.doc, c.stop_after);
    EXPECT_EQ(fault.has_value(), c.fault) << c.doc;
    if (fault) {
      EXPECT_FALSE(fault->empty()) << c.doc;
      EXPECT_NE(fault->back(), '\n') << c.doc;
    }
  }
}

}  // namespace
}  // namespace paperloom_core::text::xml
