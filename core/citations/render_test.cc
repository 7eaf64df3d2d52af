/*
 * Drives the citation renderer end to end and compares its text, HTML, warnings and errors with
 * exact expected strings. The small builders make CSL-JSON works, citation clusters and style
 * references, which the tests pass to render() together with an optional locale and an optional
 * document name. A call without a name renders from scratch, while a named call may continue from
 * state kept under that name, so the later tests run both and require equal JSON. The counters
 * continued_renders() and shared_renders() show which path a call took, since its answer must not.
 * Kept documents and the processor are shared by the whole process, so tests that count them read
 * the counter first and compare differences, or empty the store beforehand.
 */
#include "core/citations/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/citations/processor.h"
#include "core/citations/styles.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/pdf_fixtures.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_core::citations::render {
namespace {

// Builds a complete journal article, so a test can erase or overwrite one field and know that the
// rest is present. The year sits two arrays deep because CSL-JSON's date-parts is a list of dates,
// each a list of year, month and day. The given name is fixed, so works with the same family name
// and year collide on author and date, which the disambiguation tests use.
Json work(const std::string& id, const std::string& family, int year, const std::string& title = "A study of things") {
  return Json{{"id", id},
              {"type", "article-journal"},
              {"title", title},
              {"author", Json::array({Json{{"family", family}, {"given", "Ada"}}})},
              {"issued", Json{{"date-parts", Json::array({Json::array({year})})}}},
              {"container-title", "Journal of Tests"}};
}

// Leaving note out leaves the cluster without a note number, which the note style test uses to
// check that such clusters are still treated as successive notes.
Cluster cite(const std::string& cid, std::vector<CiteItem> items, std::optional<std::uint32_t> note = {}) {
  return Cluster{cid, std::move(items), note};
}

// Refers to a bundled style by its id; tests with their own style text build a StyleRef of
// Kind::Xml instead.
StyleRef id(const std::string& s) { return StyleRef{StyleRef::Kind::Id, s}; }

// The plain path through every part of the result. The given name Ada appears only as an initial
// in the entry, and the journal's italics exist in html but leave no trace in text.
TEST(Render, ApaOneCitationOneEntry) {
  auto r = render(id("apa"), std::nullopt, {cite("c1", {{"w1"}})}, {work("w1", "Lovelace", 2020)});
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->citations.size(), 1u);
  EXPECT_EQ(r->citations[0].id, "c1");
  EXPECT_EQ(r->citations[0].text, "(Lovelace, 2020)");
  ASSERT_TRUE(r->bibliography);
  ASSERT_EQ(r->bibliography->entries.size(), 1u);
  EXPECT_EQ(r->bibliography->entries[0].id, "w1");
  EXPECT_EQ(r->bibliography->entries[0].text, "Lovelace, A. (2020). A study of things. Journal of Tests.");
  EXPECT_EQ(r->bibliography->entries[0].html, "Lovelace, A. (2020). A study of things. <i>Journal of Tests</i>.");
  EXPECT_TRUE(r->bibliography->hangingIndent);
  EXPECT_TRUE(r->warnings.empty());
  // Line spacing is checked on the JSON form, which also covers the camel-case key that to_json
  // writes.
  auto j = to_json(*r);
  EXPECT_EQ(j["bibliography"]["lineSpacing"], 2);
}

}  // namespace
}  // namespace paperloom_core::citations::render

namespace paperloom_core::citations::render {
namespace {

TEST(Render, StyleAndLocaleChoices) {
  // Style ids match exactly: "apa" is bundled, "APA" is not. The error must come even with no
  // clusters and no works to render.
  auto unknown = render(id("APA"), std::nullopt, {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::Invalid);
  EXPECT_EQ(unknown.error().display(), "Unknown citation style \"APA\".");

  const std::vector<Cluster> one = {cite("c", {{"w1"}})};
  const std::vector<Json> items = {work("w1", "Lovelace", 2020)};
  struct Case {
    std::optional<std::string> locale;
    std::vector<std::string> warnings;
  };
  // A locale that can't be used costs a warning, not the render. Matching is by exact case, so
  // "en-gb" warns where "en-GB" does not. Surrounding spaces are trimmed before the lookup, and a
  // locale of spaces alone counts as none given, so it has no warning.
  const std::vector<Case> cases = {
      {"en-GB", {}},
      {"en-gb", {"Orvanta has no \"en-gb\" locale, so the style's own language is used."}},
      {"xx-YY", {"Orvanta has no \"xx-YY\" locale, so the style's own language is used."}},
      {"  de-DE ", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    auto r = render(id("apa"), c.locale, one, items);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->warnings, c.warnings) << c.locale.value_or("-");
  }
  // The terms show which language took effect: a work without a date.
  Json undated = work("a", "Erste", 2020);
  // Without a date APA prints a term from the locale, "n.d." in English, which makes the language
  // in use visible in a short citation.
  undated.erase("issued");
  auto en = render(id("apa"), std::nullopt, {cite("c", {{"a"}})}, {undated});
  ASSERT_TRUE(en);
  EXPECT_EQ(en->citations[0].text, "(Erste, n.d.)");
  auto de = render(id("apa"), std::string("de-DE"), {cite("c", {{"a"}})}, {undated});
  ASSERT_TRUE(de);
  // Only the absence of the English term is checked, so the German wording may change without
  // breaking this test.
  EXPECT_EQ(de->citations[0].text.find("n.d."), std::string::npos) << de->citations[0].text;
}

// Mixes usable, incomplete and unreadable works in one request: every problem must become a
// warning while the other works still render.
TEST(Render, ItemsWarningsAndMissingWorks) {
  // A type of nullopt removes the field, whereas an empty string keeps it present but blank. Both
  // must lead to the same "has no type" warning.
  auto typed = [](const std::string& wid, const std::string& family, std::optional<std::string> type) {
    Json w = work(wid, family, 1999);
    if (type) w["type"] = *type;
    else w.erase("type");
    return w;
  };
  // The id "a" comes twice and the later work wins, so c2 reads "Replaced, 2002". The number 7 as
  // an id is accepted and matches the cited id "7". The object without an id and the bare string
  // each give one "without an id" warning.
  std::vector<Json> items = {
      work("a", "First", 2001),
      Json{{"title", "no id"}},
      Json("not an object"),
      typed("bad", "Odd", "spaceship"),
      typed("empty", "Blank", ""),
      typed("untyped", "None", std::nullopt),
      Json{{"id", "wrong"}, {"type", 5}},
      work("a", "Replaced", 2002),
      Json{{"id", 7}, {"type", "book"}, {"title", "Seven"}, {"author", Json::array({Json{{"family", "Num"}}})},
           {"issued", Json{{"date-parts", Json::array({Json::array({2007})})}}}},
  };
  std::vector<Cluster> clusters = {
      cite("c1", {{"b"}, {"zz"}, {"b"}}),
      cite("c2", {{"a"}, {"nope"}}),
      cite("c3", {{"7"}}),
      cite("c4", {{"bad"}}),
      cite("c5", {{"empty"}}),
      cite("c6", {{"untyped"}}),
      cite("c7", {{"wrong"}}),
  };
  auto r = render(id("apa"), std::nullopt, clusters, items);
  ASSERT_THAT(r, IsOk());
  // Warnings about the works come first, then one for each cited id without data. Those are sorted
  // by id and not repeated: "b" is cited twice in c1 but listed once, and "zz" comes last although
  // it is cited before "nope". The work "wrong" appears in both groups, because data that couldn't
  // be read also leaves its citation without a work.
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "A cited work without an id was skipped.",
                             "A cited work without an id was skipped.",
                             "The work \"bad\" has the unknown type \"spaceship\", so it is cited as an article.",
                             "The work \"empty\" has no type, so it is cited as an article.",
                             "The work \"untyped\" has no type, so it is cited as an article.",
                             "The data for \"wrong\" couldn't be read: invalid type: integer `5`, expected a string",
                             "No data for the cited work \"b\".",
                             "No data for the cited work \"nope\".",
                             "No data for the cited work \"wrong\".",
                             "No data for the cited work \"zz\".",
                         }));
  // A cluster in which no item has data shows "[?]" once, not once per item. In c2 the missing
  // "nope" is simply left out beside the work that was found.
  EXPECT_EQ(r->citations[0].html, "[?]");
  EXPECT_EQ(r->citations[0].text, "[?]");
  EXPECT_EQ(r->citations[1].text, "(Replaced, 2002)");
  EXPECT_EQ(r->citations[2].text, "(Num, 2007)");
  // A work of no known type is cited and listed like any other.
  EXPECT_EQ(r->citations[3].text, "(Odd, 1999)");
  EXPECT_EQ(r->citations[4].text, "(Blank, 1999)");
  EXPECT_EQ(r->citations[5].text, "(None, 1999)");
  EXPECT_EQ(r->citations[6].text, "[?]");
  ASSERT_TRUE(r->bibliography);
  // The five entries are "a", "7", "bad", "empty" and "untyped". The duplicate "a" counts once,
  // and the ids without data add nothing.
  EXPECT_EQ(r->bibliography->entries.size(), 5u);
}

TEST(Render, LocatorsAffixesAndSuppressedAuthors) {
  const std::vector<Json> items = {work("w", "Lovelace", 2020)};
  struct Case {
    CiteItem item;
    std::string want;
  };
  // Starts from an item that cites "w" and lets the lambda set just the fields under test, so all
  // other fields keep their defaults.
  auto ci = [](auto f) {
    CiteItem c{"w"};
    f(c);
    return c;
  };
  // A locator is trimmed, and a blank one counts as absent. Without a label it is a page, and so
  // is one with the unknown label "Chapter", since labels match in lower case only. A space is put
  // between an affix and the citation, but not before a suffix that begins with a comma: "for
  // details" gives "2020 for details", while ", for details" gives "2020, for details".
  const std::vector<Case> cases = {
      {ci([](CiteItem& c) { c.locator = " 12 "; }), "(Lovelace, 2020, p. 12)"},
      {ci([](CiteItem& c) { c.locator = "12"; c.label = "chapter"; }), "(Lovelace, 2020, Chapter 12)"},
      {ci([](CiteItem& c) { c.locator = "12"; c.label = "Chapter"; }), "(Lovelace, 2020, p. 12)"},
      {ci([](CiteItem& c) { c.locator = "  "; }), "(Lovelace, 2020)"},
      {ci([](CiteItem& c) { c.prefix = "see"; }), "(see Lovelace, 2020)"},
      {ci([](CiteItem& c) { c.suffix = "for details"; }), "(Lovelace, 2020 for details)"},
      {ci([](CiteItem& c) { c.suffix = ", for details"; }), "(Lovelace, 2020, for details)"},
      {ci([](CiteItem& c) { c.suppressAuthor = true; }), "(2020)"},
  };
  for (const auto& c : cases) {
    auto r = render(id("apa"), std::nullopt, {cite("c", {c.item})}, items);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->citations[0].text, c.want);
  }
}

TEST(Render, NoteNumbersInNoteStyles) {
  std::vector<Json> items = {work("a", "Alpha", 2001), work("b", "Beta", 2002)};
  // A later note citing the same work is the short form: the notes are numbered.
  auto r = render(id("chicago-notes-bibliography"), std::nullopt,
                  {cite("c1", {{"a"}}), cite("c2", {{"a"}}), cite("c3", {{"b"}}, 7)}, items);
  ASSERT_THAT(r, IsOk());
  // The first note is the full form, recognised by its journal title, and the second note has only
  // the family name and the title.
  EXPECT_NE(r->citations[0].text.find("Journal of Tests"), std::string::npos) << r->citations[0].text;
  EXPECT_EQ(r->citations[1].text, "Alpha, \u201cA Study of Things.\u201d");
  EXPECT_NE(r->citations[2].text.find("Beta"), std::string::npos);
}

// The document is rendered as a whole: a work cited later can change how an
// earlier citation reads, and only cited works enter the bibliography.
TEST(Render, LaterCitationsShapeEarlierOnes) {
  // Both works by Lovelace share author and year, so only the title can order them: "A study of
  // things" sorts before "Beta study", which makes "a" 2020a and "b" 2020b. The third work is
  // never cited and must not appear in any entry_ids.
  const std::vector<Json> items = {work("a", "Lovelace", 2020), work("b", "Lovelace", 2020, "Beta study"),
                                   work("u", "Uncited", 1999)};
  // The work "b" is cited first on purpose, so that order of citing and alphabetical order
  // disagree. The cluster without items still takes a place in the result, as "[?]", so citations
  // stay aligned with clusters by index.
  const std::vector<Cluster> clusters = {cite("c1", {{"b"}}), cite("empty", {}), cite("c2", {{"a"}}),
                                         cite("c3", {{"a"}, {"b"}})};
  struct Case {
    std::string style;
    std::vector<std::string> citations;
    std::vector<std::string> entry_ids;
  };
  const std::vector<Case> cases = {
      // Year letters follow the bibliography's order, not the order of citing.
      {"apa", {"(Lovelace, 2020b)", "[?]", "(Lovelace, 2020a)", "(Lovelace, 2020a, 2020b)"}, {"a", "b"}},
      // Numbers follow the order of first citation.
      {"ieee", {"[1]", "[?]", "[2]", "[1], [2]"}, {"b", "a"}},
  };
  for (const auto& c : cases) {
    auto r = render(id(c.style), std::nullopt, clusters, items);
    ASSERT_THAT(r, IsOk()) << c.style;
    std::vector<std::string> texts, ids;
    for (const auto& t : r->citations) texts.push_back(t.text);
    ASSERT_TRUE(r->bibliography) << c.style;
    for (const auto& e : r->bibliography->entries) ids.push_back(e.id);
    EXPECT_EQ(texts, c.citations) << c.style;
    EXPECT_EQ(ids, c.entry_ids) << c.style;
  }
}

// Case changes follow the language: Turkish and Azerbaijani map the dotted and
// the dotless i apart, also in plain ASCII text.
TEST(Render, CaseChangesFollowTheLanguage) {
  // An inline style with no bibliography that shows just two fields, one raised to upper case and
  // one lowered, so the expected text depends on nothing but the case mapping.
  const std::string style =
      "<style xmlns=\"http://purl.org/net/xbiblio/csl\" class=\"in-text\" version=\"1.0\"><info><title>T</title>"
      "<id>t</id></info><citation><layout><text variable=\"title\" text-case=\"uppercase\"/><text value=\" / \"/>"
      "<text variable=\"container-title\" text-case=\"lowercase\"/></layout></citation></style>";
  const std::vector<Json> items = {
      Json{{"id", "a"}, {"type", "book"}, {"title", "istanbul"}, {"container-title", "Izmir Press"}}};
  struct Case {
    std::optional<std::string> locale;
    std::string want;
  };
  // In Turkish "istanbul" starts with a dotted capital and "Izmir" with a dotless small letter;
  // with the other two locales the same input gives the ordinary Latin letters.
  const std::vector<Case> cases = {
      {"tr-TR", "\u0130STANBUL / \u0131zmir press"},
      {"en-US", "ISTANBUL / izmir press"},
      {"de-DE", "ISTANBUL / izmir press"},
  };
  for (const auto& c : cases) {
    auto r = render(StyleRef{StyleRef::Kind::Xml, style}, c.locale, {cite("c", {{"a"}})}, items);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->citations[0].text, c.want) << c.locale.value_or("-");
  }
}

// The works are passed as a, b but cited as b, a, so number 1 and the first entry must both belong
// to "b".
TEST(Render, NumericStylesSetTheFirstFieldApart) {
  std::vector<Json> items = {work("a", "Alpha", 2001), work("b", "Beta", 2002)};
  auto r = render(id("ieee"), std::nullopt, {cite("c1", {{"b"}}), cite("c2", {{"a"}, {"b"}})}, items);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->citations[0].text, "[1]");
  EXPECT_EQ(r->citations[1].text, "[1], [2]");
  ASSERT_TRUE(r->bibliography);
  EXPECT_TRUE(r->bibliography->secondFieldAlign);
  // The number and the rest of the entry are separate fields in this style. The plain text must
  // still have a space between them, as in "[1] A. Beta,".
  EXPECT_TRUE(r->bibliography->entries[0].text.starts_with("[1] A. Beta,")) << r->bibliography->entries[0].text;
  EXPECT_EQ(r->bibliography->entries[0].id, "b");
}

TEST(Render, EscapingJoiningAndSpaces) {
  // The title has characters that HTML must escape and the spelling "ArXiv", which comes out as
  // "arXiv" in both forms. Only html is escaped; text keeps the raw ampersand and angle brackets.
  Json w = work("w", "Lovelace", 2020, "Cats & <dogs> from ArXiv");
  auto r = render(id("apa"), std::nullopt, {cite("c", {{"w"}})}, {w});
  ASSERT_THAT(r, IsOk());
  const auto& e = r->bibliography->entries[0];
  EXPECT_NE(e.html.find("Cats &amp; &lt;dogs&gt; from arXiv"), std::string::npos) << e.html;
  EXPECT_NE(e.text.find("Cats & <dogs> from arXiv"), std::string::npos) << e.text;

  // Runs of white space, line breaks included, become one space and the ends are trimmed. A
  // doubled full stop becomes one, but three in a row are an ellipsis and stay.
  EXPECT_EQ(collapse_spaces(" a .. b ... c \n  d. "), "a . b ... c d.");
  EXPECT_EQ(escape("a\"b'c"), "a&quot;b&#39;c");
  // Neighbouring nodes with the same formatting are joined into one element: the two italic nodes
  // give a single i element, and the two small-caps nodes a single span.
  Node i1{Node::Kind::Text, "one "};
  i1.fmt.italic = true;
  Node i2 = i1;
  i2.text = "two";
  Node sc1{Node::Kind::Text, "A"};
  sc1.fmt.small_caps = true;
  Node sc2 = sc1;
  sc2.text = "B";
  EXPECT_EQ(to_html({i1, i2, sc1, sc2}), "<i>one two</i><span style=\"font-variant:small-caps\">AB</span>");
  // The https link becomes an anchor with its address escaped for the attribute. The one with a
  // javascript scheme keeps its text and loses the anchor, so that an address from a work's data
  // can't run script in the page that shows the HTML. Plain text never shows the address.
  Node link{Node::Kind::Link, "here"};
  link.url = "https://x.org/?a=1&b=\"2\"";
  Node other = link;
  other.url = "javascript:alert(1)";
  EXPECT_EQ(to_html({link}), "<a href=\"https://x.org/?a=1&amp;b=&quot;2&quot;\">here</a>");
  EXPECT_EQ(to_html({other}), "here");
  EXPECT_EQ(to_text({link}), "here");
}

TEST(Render, CustomStyles) {
  // A dependent style has no layout of its own, only a link to its parent and here a default
  // language. The link ends in a slash on purpose: parse_custom() strips it before it takes the
  // last path segment, "apa", as the parent's id.
  const std::string dependent =
      "<style xmlns=\"http://purl.org/net/xbiblio/csl\" class=\"in-text\" version=\"1.0\" default-locale=\"de-DE\">"
      "<info><title>Dep</title><id>x</id><link href=\"http://www.zotero.org/styles/apa/\" rel=\"independent-parent\"/>"
      "</info></style>";
  std::vector<Json> items = {work("a", "Erste", 2020)};
  // The date is removed so that the "no date" term reveals which language was used.
  items[0].erase("issued");
  auto r = render(StyleRef{StyleRef::Kind::Xml, dependent}, std::nullopt, {cite("c", {{"a"}})}, items);
  ASSERT_THAT(r, IsOk());
  // Rendered with the parent (APA) in the dependent style's own language.
  EXPECT_TRUE(r->citations[0].text.starts_with("(Erste, ")) << r->citations[0].text;
  EXPECT_EQ(r->citations[0].text.find("n.d."), std::string::npos) << r->citations[0].text;

  // This is well-formed XML with the wrong root element, so load() refuses it by its shape and
  // parse_custom() adds the prefix checked here.
  auto bad = render(StyleRef{StyleRef::Kind::Xml, "<html><body/></html>"}, std::nullopt, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad, HasError(::testing::StartsWith("Not a CSL style: ")));

  // A style without a bibliography gives null.
  const std::string plain =
      "<style xmlns=\"http://purl.org/net/xbiblio/csl\" class=\"in-text\" version=\"1.0\"><info><title>T</title><id>t</id>"
      "</info><citation><layout><names variable=\"author\"><label prefix=\"[\" suffix=\"] \"/></names><text "
      "variable=\"title\"/></layout></citation></style>";
  auto p = render(StyleRef{StyleRef::Kind::Xml, plain}, std::nullopt, {cite("c", {{"a"}})}, items);
  ASSERT_THAT(p, IsOk());
  EXPECT_FALSE(p->bibliography);
  EXPECT_TRUE(to_json(*p)["bibliography"].is_null());
  // The names element with only a label still shows the names.
  EXPECT_NE(p->citations[0].text.find("Erste"), std::string::npos) << p->citations[0].text;
}

// The looping style passes load(), which checks the root, namespace, class and citation layout but
// doesn't follow macros. The failure therefore comes later, in the processor, and must reach the
// caller as an ordinary error with a message for the user.
TEST(Render, ProcessorFailureIsAnErrorNotACrash) {
  // A style the processor cannot build with: a macro that calls itself.
  const std::string looping =
      "<style xmlns=\"http://purl.org/net/xbiblio/csl\" class=\"in-text\" version=\"1.0\"><info><title>T</title><id>t</id>"
      "</info><macro name=\"m\"><text macro=\"m\"/></macro><citation><layout><text macro=\"m\"/></layout></citation></style>";
  auto r = render(StyleRef{StyleRef::Kind::Xml, looping}, std::nullopt, {cite("c", {{"a"}})}, {work("a", "A", 2000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "The citation formatter stopped on this document's data. Try another style, or remove the citation added last.");
  // The processor's one context keeps working after the failure.
  EXPECT_TRUE(render(id("apa"), std::nullopt, {cite("c", {{"a"}})}, {work("a", "A", 2000)}));
}

TEST(Render, RendersFromManyThreadsEachGetTheirOwnAnswer) {
  // Renders come from any pool thread and share one processor: each caller must
  // get the answer of its own request, never a neighbour's.
  constexpr int kThreads = 6;
  // Sized before any thread starts and never resized, and each thread writes only its own slot, so
  // no lock is needed. The slots are compared after all the joins.
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got] {
      for (int round = 0; round < 3; ++round) {
        // Thread 0 asks for AuthorA and 2000, thread 5 for AuthorF and 2005, so an answer that
        // went to the wrong caller is recognisable by its text.
        const std::string family = "Author" + std::string(1, static_cast<char>('A' + t));
        auto r = render(id("apa"), std::nullopt, {cite("c", {{"w"}})}, {work("w", family, 2000 + t)});
        const std::string want = "(" + family + ", " + std::to_string(2000 + t) + ")";
        if (!r || r->citations.size() != 1 || r->citations[0].text != want) {
          // The slot keeps the wrong text, or the error, of the first failing round and the thread
          // stops there, so the final comparison prints what was received instead of "ok".
          got[t] = r ? (r->citations.empty() ? "no citation" : r->citations[0].text) : r.error().display();
          return;
        }
      }
      got[t] = "ok";
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got, std::vector<std::string>(kThreads, "ok"));
}

// A document rendered again after each change continues from its kept state, and
// every answer is the one a whole render of the same input gives: year letters
// that a new work adds to an earlier citation, numbers that an insertion moves,
// and the short forms and "Ibid." of a note style that an insertion before them
// changes.
TEST(Render, KeptDocumentsAnswerAsAWholeRender) {
  // Families repeat every 7 works and years every 5, so w0 and w7 share an author but have the
  // years 2000 and 2002. No two of these twelve share both, and so no year letters appear until
  // "twin" is cited.
  std::vector<Json> items;
  for (int i = 0; i < 12; ++i) {
    items.push_back(work("w" + std::to_string(i), "Author" + std::to_string(i % 7), 2000 + i % 5,
                         "Study " + std::to_string(i)));
  }
  // Same author and year as w0 (and each other): cited, they give w0 a letter.
  items.push_back(work("twin", "Author0", 2000, "The twin study"));
  items.push_back(work("triplet", "Author0", 2000, "The third study"));
  using Doc = std::vector<Cluster>;
  // Cites one work without a note number; page, when given, becomes the locator.
  auto one = [](const std::string& cid, const std::string& w, std::optional<std::string> page = {}) {
    CiteItem item{w};
    item.locator = page;
    return Cluster{cid, {item}, std::nullopt};
  };
  Doc doc;
  // Clusters c0 to c11 cite w0 to w11 in order. "again" lands directly after c4 and cites the same
  // work with a page, while "later" repeats w3 from far away, so a note style meets both an
  // immediate and a distant repeat.
  for (int i = 0; i < 12; ++i) doc.push_back(one("c" + std::to_string(i), "w" + std::to_string(i)));
  doc.insert(doc.begin() + 5, one("again", "w4", "12"));
  doc.push_back(one("later", "w3"));
  struct Step {
    std::string what;
    std::function<void(Doc&)> change;
    // A citation that was there before the change reads differently after it.
    bool changes_others;
  };
  // The steps run in this order on one document, so each index counts from the result of the steps
  // before. For example, "a citation removed" erases index 3, which is c2, because n2 was put at
  // the start earlier. Adding or moving a step changes what the later ones touch.
  const std::vector<Step> steps = {
      {"a new work by the same author and year", [&](Doc& d) { d.insert(d.begin() + 7, one("n1", "twin")); }, true},
      {"a citation at the start", [&](Doc& d) { d.insert(d.begin(), one("n2", "w10")); }, true},
      {"a citation of the work cited just after it", [&](Doc& d) {
         auto at = std::find_if(d.begin(), d.end(), [](const Cluster& c) { return c.items[0].id == "w7"; });
         d.insert(at, one("n3", "w7"));
       }, true},
      {"a citation at the end", [&](Doc& d) { d.push_back(one("n4", "triplet")); }, false},
      {"a citation removed", [&](Doc& d) { d.erase(d.begin() + 3); }, false},
      {"a citation edited", [&](Doc& d) { d[10].items.push_back(CiteItem{"w11"}); }, false},
      {"a citation moved", [&](Doc& d) { auto c = d[9]; d.erase(d.begin() + 9); d.insert(d.begin() + 1, c); }, false},
      {"two citations in far apart places", [&](Doc& d) {
         d.insert(d.begin() + 2, one("n5", "w2"));
         d.insert(d.end() - 2, one("n6", "w9", "4"));
       }, false},
      {"note numbers given", [&](Doc& d) { d[6].noteNumber = 40; }, false},
      {"nothing", [](Doc&) {}, false},
      {"the new work's citations removed", [&](Doc& d) {
         std::erase_if(d, [](const Cluster& c) { return c.items[0].id == "twin" || c.items[0].id == "triplet"; });
       }, true},
  };
  struct Case {
    std::string style;
    // The steps after which an earlier citation must have changed, by step.
    std::vector<std::string> others_change;
  };
  // These names are compared with Step::what as plain strings. A name that matches no step is
  // never looked for, so renaming a step means renaming it here too, or its check disappears
  // without a failure.
  const std::vector<Case> cases = {
      {"apa", {"a new work by the same author and year", "the new work's citations removed"}},
      {"ieee", {"a citation at the start"}},
      {"chicago-notes-bibliography", {"a citation at the start", "a citation of the work cited just after it"}},
  };
  for (const auto& c : cases) {
    // Every style begins with a fresh copy of the document and a name of its own, so no style
    // continues from the state or edits of another.
    Doc d = doc;
    const std::string name = "kept-" + c.style;
    auto first = render(id(c.style), std::nullopt, d, items, name);
    ASSERT_THAT(first, IsOk()) << c.style;
    auto whole = render(id(c.style), std::nullopt, d, items);
    ASSERT_THAT(whole, IsOk());
    EXPECT_EQ(to_json(*first).dump(), to_json(*whole).dump()) << c.style;
    // The text of each citation after the previous step, by cluster id.
    std::map<std::string, std::string> before;
    for (const auto& t : first->citations) before[t.id] = t.text;
    for (const auto& step : steps) {
      step.change(d);
      // Read just before the named render and compared just after it. Equal output alone would
      // also result if the document were rendered whole each time; the step of exactly one proves
      // that the kept state was used, even for the step that changes nothing.
      const auto continued = continued_renders();
      auto kept = render(id(c.style), std::nullopt, d, items, name);
      ASSERT_THAT(kept, IsOk()) << c.style << ": " << step.what;
      EXPECT_EQ(continued_renders(), continued + 1) << c.style << ": " << step.what;
      auto fresh = render(id(c.style), std::nullopt, d, items);
      ASSERT_THAT(fresh, IsOk());
      // The whole result is compared as JSON, so a difference in the bibliography, the HTML or the
      // warnings fails as well as one in the citation text.
      EXPECT_EQ(to_json(*kept).dump(), to_json(*fresh).dump()) << c.style << ": " << step.what;
      bool others = false;
      // A citation added by this step has no earlier text and is passed over; only one that was
      // already there can count as changed.
      for (const auto& t : kept->citations) {
        auto was = before.find(t.id);
        if (was != before.end() && was->second != t.text) others = true;
      }
      const bool want = std::find(c.others_change.begin(), c.others_change.end(), step.what) != c.others_change.end();
      // Checked in one direction only. A step that isn't listed may still change other citations:
      // n1, for instance, also moves IEEE numbers after it.
      if (want) { EXPECT_TRUE(others) << c.style << ": " << step.what; }
      // Emptied first, so that a removed citation leaves no old text behind for the steps that
      // follow.
      before.clear();
      for (const auto& t : kept->citations) before[t.id] = t.text;
    }
  }
}

// The kept state is used only for the same style, locale and works: any change
// to them renders the document whole again, with the new input.
TEST(Render, KeptDocumentsStartAgainWhenTheirInputsChange) {
  std::vector<Json> items = {work("a", "Alpha", 2001), work("b", "Beta", 2002)};
  const std::vector<Cluster> doc = {cite("c1", {{"a"}}), cite("c2", {{"b"}})};
  // Creates the kept state that the first case below must not continue from.
  ASSERT_THAT(render(id("apa"), std::nullopt, doc, items, "restart"), IsOk());
  struct Case {
    std::string what;
    std::string style;
    std::optional<std::string> locale;
    std::string title;
  };
  // Each case differs from the render before it in exactly one of title, locale and style, so each
  // shows by itself that this input restarts the document.
  const std::vector<Case> cases = {
      {"a work's data", "apa", std::nullopt, "A new title"},
      {"the locale", "apa", "de-DE", "A new title"},
      {"the style", "ieee", "de-DE", "A new title"},
      {"a work's data again", "ieee", "de-DE", "Another title"},
  };
  for (const auto& c : cases) {
    items[1]["title"] = c.title;
    const auto continued = continued_renders();
    auto kept = render(id(c.style), c.locale, doc, items, "restart");
    ASSERT_THAT(kept, IsOk()) << c.what;
    // The counter must stand still here, the opposite of the test above: these named renders may
    // not continue.
    EXPECT_EQ(continued_renders(), continued) << c.what;
    auto fresh = render(id(c.style), c.locale, doc, items);
    ASSERT_THAT(fresh, IsOk());
    EXPECT_EQ(to_json(*kept).dump(), to_json(*fresh).dump()) << c.what;
    // The changed work is last in both styles, by name in APA and by order of citing in IEEE, so
    // the last entry must show the new title and not the kept one.
    EXPECT_NE(kept->bibliography->entries.back().text.find(c.title), std::string::npos)
        << c.what << ": " << kept->bibliography->entries.back().text;
  }
}

// A few documents are kept at a time, and those left alone are let go.
TEST(Render, KeptDocumentsAreFewAndLetGo) {
  // Drops whatever earlier tests left behind, since the counts below are of all kept documents in
  // the process.
  processor::forget_idle(std::chrono::milliseconds(0));
  const std::vector<Json> items = {work("a", "Alpha", 2001)};
  for (int i = 0; i < 5; ++i) {
    ASSERT_THAT(render(id("apa"), std::nullopt, {cite("c", {{"a"}})}, items, "few-" + std::to_string(i)), IsOk());
  }
  // The result is the number of documents still kept. Nothing has been idle for an hour, so this
  // call only counts: of few-0 to few-4 the last three remain.
  EXPECT_EQ(processor::forget_idle(std::chrono::hours(1)), 3u);
  // The least recently rendered went first: the last one is still kept.
  auto continued = continued_renders();
  ASSERT_THAT(render(id("apa"), std::nullopt, {cite("c", {{"a"}})}, items, "few-4"), IsOk());
  EXPECT_EQ(continued_renders(), continued + 1);
  // Pushed out by the later ones, few-0 is rendered whole, so the counter stays where few-4 left
  // it.
  ASSERT_THAT(render(id("apa"), std::nullopt, {cite("c", {{"a"}})}, items, "few-0"), IsOk());
  EXPECT_EQ(continued_renders(), continued + 1);
  // An idle limit of zero lets every document go, and few-4, which was continued a moment ago, has
  // to start again below.
  EXPECT_EQ(processor::forget_idle(std::chrono::milliseconds(0)), 0u);
  ASSERT_THAT(render(id("apa"), std::nullopt, {cite("c", {{"a"}})}, items, "few-4"), IsOk());
  EXPECT_EQ(continued_renders(), continued + 1);
  // Without a name nothing is kept.
  ASSERT_THAT(render(id("apa"), std::nullopt, {cite("c", {{"a"}})}, items), IsOk());
  // The one left is few-4 from the render after the emptying; the unnamed render has added
  // nothing.
  EXPECT_EQ(processor::forget_idle(std::chrono::hours(1)), 1u);
}

// A work's id comes back in its bibliography entry as given, whatever it holds
// (also the character that the processor's answer puts between its parts).
TEST(Render, WorkIdsComeBackAsGiven) {
  // The last two ids contain the separator, one between other characters and one as the whole id.
  // If ids were split at it, the entry's id or the citation text would come out wrong.
  for (const std::string wid : {"plain", "with \uE00F inside", "\uE00F"}) {
    auto r = render(id("apa"), std::nullopt, {cite("c", {{wid}})}, {work(wid, "Lovelace", 2020)});
    ASSERT_THAT(r, IsOk()) << wid;
    ASSERT_EQ(r->bibliography->entries.size(), 1u) << wid;
    EXPECT_EQ(r->bibliography->entries[0].id, wid);
    EXPECT_EQ(r->citations[0].text, "(Lovelace, 2020)") << wid;
  }
}

// A long document's whole render, shared between two contexts once the second one
// is warm, answers what one context answers for it (a kept document is always
// rendered in one): citations, entries in order, their ids, disambiguation and
// numbers, in styles that share the bibliography out and styles that cannot.
TEST(Render, SharedRendersAnswerAsOneContext) {
  std::vector<Json> works;
  std::vector<Cluster> clusters;
  const char* types[] = {"article-journal", "paper-conference", "book", "chapter", "report"};
  // Family and year coincide for works 115 apart, as w0 and w115 are both Family0 in 1990, but
  // their second authors differ, Second0 and Second3. Such pairs lie far apart in the list, so
  // disambiguation has to see the whole document.
  for (int i = 0; i < 120; ++i) {
    Json w = work("w" + std::to_string(i), "Family" + std::to_string(i % 23), 1990 + i % 5,
                  "Study " + std::to_string(i % 40) + " of ranking");
    w["type"] = types[i % 5];
    w["author"].push_back(Json{{"family", "Second" + std::to_string(i % 7)}, {"given", i % 2 ? "Alan" : "Bea"}});
    w["publisher"] = "Press " + std::to_string(i % 4);
    w["page"] = std::to_string(i) + "-" + std::to_string(i + 9);
    works.push_back(std::move(w));
    // As 7 and 120 have no common factor, these clusters cite every work exactly once, in an order
    // unlike that of the list: c1 cites w7 and c18 cites w6. That is why 120 entries are expected.
    // Every fourth cluster adds a second item with a page, so c4 cites w28 and w4.
    std::vector<CiteItem> items{{"w" + std::to_string((i * 7) % 120)}};
    if (i % 4 == 0) items.push_back({"w" + std::to_string(i), "12", "page"});
    clusters.push_back(cite("c" + std::to_string(i), std::move(items)));
  }
  auto first = render(id("apa"), std::nullopt, clusters, works);
  ASSERT_THAT(first, IsOk());
  // Waits up to two minutes for the second context. The assertion after the loop ends the test if
  // it never gets ready, because no render would then count as shared.
  for (int i = 0; i < 1200 && !processor::shared_ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(processor::shared_ready());
  for (const char* style : {"apa", "ieee", "nature", "chicago-author-date", "modern-language-association"}) {
    const auto shared_before = shared_renders();
    auto shared = render(id(style), std::nullopt, clusters, works);
    // The name keeps this render in one context, and it is new for each style, so there is no
    // earlier state to continue from.
    auto whole = render(id(style), std::nullopt, clusters, works, std::string("whole-") + style);
    ASSERT_THAT(shared, IsOk()) << style;
    ASSERT_THAT(whole, IsOk()) << style;
    // Two renders have run but the counter may rise by one only: the unnamed one was shared and
    // the named one was not.
    EXPECT_EQ(shared_renders(), shared_before + 1) << style;
    EXPECT_EQ(shared->bibliography->entries.size(), 120u) << style;
    EXPECT_EQ(to_json(*shared).dump(), to_json(*whole).dump()) << style;
    // The render made before the wait must agree as well, whether or not the second context was
    // ready by then.
    if (std::string_view(style) == "apa") { EXPECT_EQ(to_json(*first).dump(), to_json(*whole).dump()); }
  }
}

// A style reference is an object whose single key, id or xml, selects the kind, so another key is
// reported as an unknown variant. In a cluster, a null locator is accepted and the fields left out
// take their defaults: the author is shown and there is no note number.
TEST(Render, ReadsRequestsThroughTheTypedReader) {
  auto style = json::read<StyleRef>(Json{{"id", "apa"}});
  ASSERT_TRUE(style);
  EXPECT_EQ(style->text, "apa");
  auto other = json::read<StyleRef>(Json{{"name", "apa"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "unknown variant `name`, expected `id` or `xml`");
  auto cl = json::read<Cluster>(Json{{"id", "c"}, {"items", Json::array({Json{{"id", "a"}, {"locator", nullptr}}})}});
  ASSERT_THAT(cl, IsOk());
  EXPECT_FALSE(cl->items[0].suppressAuthor);
  EXPECT_FALSE(cl->noteNumber);
}

}  // namespace
}  // namespace paperloom_core::citations::render
