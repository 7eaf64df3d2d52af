/*
 * Checks the selector language against one small page: which elements a selector finds and in what
 * order, and which texts the parser refuses.
 */
#include "core/html/dom.h"

#include <gtest/gtest.h>

namespace paperloom_core::html {
namespace {

// Holds the edge cases that the table below needs: an empty name, a link without href, an
// attribute name in capitals and a single-quoted value.
const std::string kPage = R"(<html><head>
  <meta name="citation_title" content="T"><meta property="og:title" content="O"><meta name="">
</head><body>
  <div id="info"><i>Venue</i><p class="paper-meta big"><a href="/x">Link</a><a>bare</a></p></div>
  <a HREF="A.PDF" data-kind='main'>pdf</a>
</body></html>)";

// Shows a match by its content attribute, or by its text when it has none, so the meta with an
// empty name appears as "".
std::vector<std::string> texts_of(std::string_view selector) {
  auto doc = Document::parse(kPage);
  auto sel = Selector::parse(selector);
  EXPECT_TRUE(sel.has_value()) << selector;
  std::vector<std::string> out;
  if (!sel) return out;
  for (const auto& e : doc.select(*sel)) out.push_back(e.attr("content").value_or(e.text()));
  return out;
}

TEST(HtmlSelector, MatchesInDocumentOrder) {
  using V = std::vector<std::string>;
  // The last row finds nothing because values are compared with letter case, while HREF in the
  // page still answers to href.
  const std::vector<std::pair<std::string, V>> cases = {
      {"meta[name]", V{"T", ""}},
      {"meta[name=citation_title]", V{"T"}},
      {"meta[ name = \"citation_title\" ]", V{"T"}},
      {"meta[property='og:title']", V{"O"}},
      {"a[href]", V{"Link", "pdf"}},
      {"a[data-kind=main]", V{"pdf"}},
      {"p.paper-meta a", V{"Link", "bare"}},
      {"#info i", V{"Venue"}},
      {"div#info p.big.paper-meta a[href]", V{"Link"}},
      {"i, a[href=\"A.PDF\"]", V{"Venue", "pdf"}},
      {"a[href='a.pdf']", V{}},
  };
  for (const auto& [selector, want] : cases) EXPECT_EQ(texts_of(selector), want) << selector;
}

TEST(HtmlSelector, RefusesWhatItCannotRead) {
  for (std::string bad : {"", "a >", "a[href=a.pdf]", "a[", "a[]", "a[href", "a[href=]", "a[href='x]", "a:first-child", "a[href^=x]", ","}) {
    EXPECT_FALSE(Selector::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace paperloom_core::html
