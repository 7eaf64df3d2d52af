// The renderer against citeproc-js run by node on the same items and style: the
// plain-text bibliography and citations must agree.
#include <gtest/gtest.h>

#include "core/citations/data.h"
#include "core/citations/render.h"
#include "core/citations/styles.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/pdf_fixtures.h"

using paperloom_testing::IsOk;

namespace paperloom_core::citations::render {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// Prints one JSON object: `cites` in document order and `bib` as trimmed entries. All ids are
// registered before any citation is processed, so disambiguation sees the whole set from the
// start. Each processCitationCluster call may return new text for earlier clusters as well as its
// own; storing by index lets the latest text win, so `cites` ends up as the finished document
// would read. `pre` lists the clusters already placed, and a noteIndex of 0 marks each one as
// in-text. A locale with no file in the folder is answered with false instead of an exception.
const char* kPeer = R"JS(
"use strict";
const fs = require("fs");
const dir = process.argv[2];
const CSL = require(dir + "/citeproc.js");
const items = JSON.parse(fs.readFileSync(dir + "/items.json", "utf8"));
const byId = {};
for (const it of items) byId[it.id] = it;
const sys = {
  retrieveLocale: (lang) => { try { return fs.readFileSync(dir + "/locales-" + lang + ".xml", "utf8"); } catch (e) { return false; } },
  retrieveItem: (id) => byId[id],
};
const engine = new CSL.Engine(sys, fs.readFileSync(dir + "/style.csl", "utf8"));
engine.setOutputFormat("text");
engine.updateItems(items.map((i) => i.id));
const cites = [];
const pre = [];
items.forEach((it, n) => {
  const c = { citationID: "c" + n, citationItems: [{ id: it.id }], properties: { noteIndex: 0 } };
  const res = engine.processCitationCluster(c, pre, [], "text");
  pre.push([c.citationID, 0]);
  for (const [idx, str] of res[1]) cites[idx] = str;
});
const bib = engine.makeBibliography();
console.log(JSON.stringify({ cites, bib: bib[1].map((s) => s.trim()) }));
)JS";

// Plain works with five different family names and the years 2000 to 2004, so no two need a year
// suffix or extra given names to be told apart.
Json works() {
  Json a = Json::array();
  const char* families[] = {"Lovelace", "Turing", "Hopper", "Noether", "Curie"};
  for (int i = 0; i < 5; ++i) {
    // For i = 3 this gives id w3, a paper-conference by Noether dated 2003-03 with DOI 10.1000/x3;
    // the even indexes become journal articles.
    a.push_back(Json{{"id", "w" + std::to_string(i)},
                     {"type", i % 2 ? "paper-conference" : "article-journal"},
                     {"title", "On the theory of machine " + std::to_string(i)},
                     {"author", Json::array({Json{{"family", families[i]}, {"given", "Ada"}}})},
                     {"issued", Json{{"date-parts", Json::array({Json::array({2000 + i, 3})})}}},
                     {"container-title", "Proceedings of Tests"},
                     {"volume", "12"},
                     {"page", "100-110"},
                     {"DOI", "10.1000/x" + std::to_string(i)}});
  }
  return a;
}

// A folder with citeproc-js, the en-US locale, the peer script and `items`.
struct Peer {
  TempDir dir;
  // Kept as one JSON array because that is what items.json holds; works() copies it into the
  // vector that render takes. The array, that vector and `clusters` share one order, which is what
  // lets the tests compare results index by index.
  Json items;
  std::vector<Cluster> clusters;  // one per work, in order

  // Writes the files that stay the same for every style; run adds style.csl. The parameter hides
  // the works() method and has been moved from, so the body must read `items`.
  explicit Peer(Json works) : items(std::move(works)) {
    write_file(dir / "citeproc.js", data::file("citeproc_commonjs.js"));
    write_file(dir / "locales-en-US.xml", data::file("locales-en-US.xml"));
    write_file(dir / "peer.js", kPeer);
    write_file(dir / "items.json", items.dump());
    // Each cluster cites one work by id alone, with no locator, affixes or note number, to match
    // the bare citations the script builds. For work w0 the cluster id is "cw0" while the script
    // uses "c0"; this does no harm because results are matched by position, not by id.
    for (const auto& it : items) clusters.push_back({"c" + it["id"].get<std::string>(), {{it["id"].get<std::string>()}}, {}});
  }
  std::vector<Json> works() const { return std::vector<Json>(items.begin(), items.end()); }
  // citeproc-js's citations and entries in `style`, as the peer script prints them.
  Json run(const std::string& style) const {
    // Replaces the style of the previous call, so one Peer can serve many styles, provided the
    // calls follow one another.
    write_file(dir / "style.csl", style);
    // The folder goes in as process.argv[2], after node and the script path, and the script finds
    // all its inputs through it.
    auto peer = paperloom_testing::run_tool({"node", (dir / "peer.js").string(), dir.path().string()}, 120);
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. The tool's output is added to the failure message.
    EXPECT_EQ(peer.status, 0) << peer.out;
    // Parses without exceptions: output that is not JSON gives a discarded value, so callers must
    // test is_discarded() before they index the result.
    return Json::parse(peer.out, nullptr, false);
  }
};

// The peer gets the style's XML while render gets only its id, so the lookup of a style by id is
// exercised too. Citations are compared exactly as printed; only the peer's bibliography entries
// have their blanks collapsed.
TEST(RenderPeer, AgreesWithCiteprocUnderNode) {
  const Peer peer(works());
  for (const char* id : {"apa", "ieee", "chicago-author-date", "nature"}) {
    Json p = peer.run(std::string(*styles::style_xml(id)));
    ASSERT_FALSE(p.is_discarded()) << id;
    auto ours = render(StyleRef{StyleRef::Kind::Id, id}, std::nullopt, peer.clusters, peer.works());
    ASSERT_THAT(ours, IsOk());
    // Fatal on purpose: the loop below indexes both lists by the same i.
    ASSERT_EQ(ours->citations.size(), p["cites"].size());
    for (size_t i = 0; i < ours->citations.size(); ++i) {
      EXPECT_EQ(ours->citations[i].text, p["cites"][i].get<std::string>()) << id;
    }
    ASSERT_EQ(ours->bibliography->entries.size(), p["bib"].size()) << id;
    for (size_t i = 0; i < p["bib"].size(); ++i) {
      // citeproc's text format sets the first field apart with its own blank run.
      std::string theirs = collapse_spaces(p["bib"][i].get<std::string>());
      EXPECT_EQ(ours->bibliography->entries[i].text, theirs) << id;
    }
  }
}

// Works that take the processor's sort keys, disambiguation and substitutes
// through their less common paths: the same family name with other given names,
// the same author and year twice, no author (the editor or the title stands in),
// an organisation, particles and suffixes, many authors, chapters in edited books.
Json varied_works() {
  auto person = [](const char* family, const char* given) { return Json{{"family", family}, {"given", given}}; };
  auto year = [](int y) { return Json{{"date-parts", Json::array({Json::array({y})})}}; };
  Json many = Json::array();
  // Nine authors with the same given name, enough for styles that shorten long name lists to do
  // so.
  for (const char* f : {"Lee", "Kim", "Park", "Choi", "Jung", "Kang", "Cho", "Yoon", "Jang"}) many.push_back(person(f, "Min"));
  Json dutch = Json{{"family", "Berg"}, {"given", "Pieter"}, {"non-dropping-particle", "van den"}};
  Json junior = Json{{"family", "King"}, {"given", "Martin"}, {"suffix", "Jr."}};
  // The three Smith works share the year 2019, and John and Jane share the initial J, so initials
  // alone cannot separate smith-b from the other two. smith-a and smith-c have the same author and
  // year, which leaves only a year suffix to part them. "untitled-author" does have a title; it
  // lacks both author and editor, whereas "edited" has editors to stand in.
  return Json::array({
      Json{{"id", "smith-a"}, {"type", "article-journal"}, {"title", "Ranking with sparse features"},
           {"author", Json::array({person("Smith", "John")})}, {"issued", year(2019)},
           {"container-title", "Journal of Retrieval"}, {"volume", "4"}, {"page", "1-20"}},
      Json{{"id", "smith-b"}, {"type", "article-journal"}, {"title", "Dense retrieval revisited"},
           {"author", Json::array({person("Smith", "Jane")})}, {"issued", year(2019)},
           {"container-title", "Journal of Retrieval"}, {"volume", "4"}, {"page", "21-40"}},
      Json{{"id", "smith-c"}, {"type", "article-journal"}, {"title", "A third study of ranking"},
           {"author", Json::array({person("Smith", "John")})}, {"issued", year(2019)},
           {"container-title", "Journal of Retrieval"}, {"volume", "5"}, {"page", "7-9"}},
      Json{{"id", "edited"}, {"type", "book"}, {"title", "Handbook of information retrieval"},
           {"editor", Json::array({person("Müller", "Anna"), person("García", "José")})}, {"issued", year(2015)},
           {"publisher", "Springer"}, {"publisher-place", "Berlin"}, {"edition", "2"}},
      Json{{"id", "untitled-author"}, {"type", "webpage"}, {"title", "Notes on evaluation"}, {"issued", year(2021)},
           {"URL", "https://example.org/notes"}},
      Json{{"id", "org"}, {"type", "report"}, {"title", "Global health statistics"},
           {"author", Json::array({Json{{"literal", "World Health Organization"}}})}, {"issued", year(2020)},
           {"publisher", "WHO"}, {"number", "TR-7"}},
      Json{{"id", "chapter"}, {"type", "chapter"}, {"title", "Learning to rank"},
           {"author", Json::array({dutch, junior})}, {"editor", Json::array({person("Müller", "Anna")})},
           {"container-title", "Handbook of information retrieval"}, {"issued", year(2015)}, {"page", "101-130"},
           {"publisher", "Springer"}},
      Json{{"id", "many"}, {"type", "paper-conference"}, {"title", "Scaling laws for retrieval"}, {"author", many},
           {"container-title", "Proceedings of the Web Conference"}, {"issued", year(2023)}, {"DOI", "10.1000/scale"}},
      Json{{"id", "thesis"}, {"type", "thesis"}, {"title", "Causal models of search behaviour"},
           {"author", Json::array({person("Ødegård", "Ingrid")})}, {"issued", year(2012)},
           {"publisher", "University of Oslo"}, {"genre", "PhD thesis"}},
  });
}

// One author's works whose dates are ranges beside single years of the same
// years (the year suffixes of the single years depend on the ranges being kept),
// and dates with a season, approximate, literal and raw.
Json dated_works() {
  auto piaget = Json::array({Json{{"family", "Piaget"}, {"given", "Jean"}}});
  // The lambda captures `piaget` by reference, so it is usable only inside this function. Every
  // book gets the identical author, which makes the dates alone decide the suffixes.
  auto book = [&](const char* id, const char* title, Json issued) {
    return Json{{"id", id},         {"type", "book"},           {"title", title},
                {"author", piaget}, {"issued", std::move(issued)}, {"publisher", "Presses universitaires"}};
  };
  // One inner list is a single date and two are a range: {{1974}, {2003}} becomes "date-parts":
  // [[1974], [2003]].
  auto parts = [](std::vector<std::vector<int>> dates) {
    Json range = Json::array();
    for (const auto& d : dates) range.push_back(Json(d));
    return Json{{"date-parts", range}};
  };
  // The season sits beside date-parts as a key of its own, as does circa below, so the year is
  // still given as a number.
  Json seasonal = parts({{1998}});
  seasonal["season"] = 2;
  Json approximate = parts({{1900}});
  approximate["circa"] = true;
  // The years collide on purpose: 1974 opens a range and is also a single year, and 1984 opens a
  // range and is the single year of two more books. The last two works have no date-parts at all,
  // only a literal or a raw string.
  return Json::array({
      book("collected", "Collected works", parts({{1974}, {2003}})),
      book("grasp", "The grasp of consciousness", parts({{1974}})),
      book("letters", "Letters", parts({{1984}, {1986}})),
      book("morphisms", "Morphisms and categories", parts({{1984}})),
      book("possibility", "Possibility and necessity", parts({{1984}})),
      book("spring", "A spring lecture", seasonal),
      Json{{"id", "old"}, {"type", "manuscript"}, {"title", "An old manuscript"},
           {"author", Json::array({Json{{"family", "Anonymous"}}})}, {"issued", approximate}},
      Json{{"id", "ancient"}, {"type", "manuscript"}, {"title", "Analects"},
           {"author", Json::array({Json{{"family", "Kong"}, {"given", "Qiu"}}})},
           {"issued", Json{{"literal", "Warring States period"}}}},
      Json{{"id", "raw"}, {"type", "report"}, {"title", "Field notes"},
           {"author", Json::array({Json{{"family", "Mead"}, {"given", "Margaret"}}})},
           {"issued", Json{{"raw", "1925/1926"}}}, {"publisher", "Museum"}},
  });
}

// Every built-in style over those works: the same citations and entries as
// citeproc-js gives without our host script's changes to how it builds and sorts.
TEST(RenderPeer, EveryStyleAgreesWithCiteprocOnVariedWorks) {
  Json works = varied_works();
  // Both sets go into one document of 18 works, so sorting and disambiguation run across all of
  // them together.
  for (auto& w : dated_works()) works.push_back(std::move(w));
  const Peer peer(std::move(works));
  for (const auto& builtin : styles::builtin_styles()) {
    const std::string id(builtin.id);
    // citeproc-js reads the style file as shipped, not the program's own repair of it.
    auto shipped = styles::style_xml(id);
    // Leaves the whole test, so the styles after a missing one are not tried.
    ASSERT_TRUE(shipped) << id;
    Json p = peer.run(std::string(*shipped));
    ASSERT_FALSE(p.is_discarded()) << id;
    auto ours = render(StyleRef{StyleRef::Kind::Id, id}, std::nullopt, peer.clusters, peer.works());
    ASSERT_THAT(ours, IsOk()) << id;
    ASSERT_EQ(ours->citations.size(), p["cites"].size()) << id;
    for (size_t i = 0; i < ours->citations.size(); ++i) {
      // Only the peer's text is collapsed. A stray run of blanks in our own text therefore still
      // shows up as a difference.
      EXPECT_EQ(ours->citations[i].text, collapse_spaces(p["cites"][i].get<std::string>())) << id;
    }
    ASSERT_TRUE(ours->bibliography.has_value()) << id;
    ASSERT_EQ(ours->bibliography->entries.size(), p["bib"].size()) << id;
    for (size_t i = 0; i < p["bib"].size(); ++i) {
      EXPECT_EQ(ours->bibliography->entries[i].text, collapse_spaces(p["bib"][i].get<std::string>())) << id;
    }
  }
}

// A range is cited as a range, and the single years of the same author take
// their year suffixes among themselves alone.
TEST(RenderPeer, DateRangesAreCitedWholeAndKeepTheOtherWorksSuffixes) {
  // The expected strings are written out here, so this test needs neither node nor a Peer.
  std::vector<Json> works;
  std::vector<Cluster> clusters;
  for (const auto& w : dated_works()) {
    // Keeps six of the nine works. The lookup is on a const value, where a missing key is
    // undefined behaviour in nlohmann's operator[], so every work from dated_works needs an author
    // with a family name.
    if (w["author"][0]["family"] != "Piaget") continue;
    clusters.push_back({"c" + w["id"].get<std::string>(), {{w["id"].get<std::string>()}}, {}});
    works.push_back(w);
  }
  auto ours = render(StyleRef{StyleRef::Kind::Id, "apa"}, std::nullopt, clusters, works);
  ASSERT_THAT(ours, IsOk());
  std::vector<std::string> cites;
  for (const auto& c : ours->citations) cites.push_back(c.text);
  // The order is that of the clusters. "Collected works" is cited as 1974–2003, so the single 1974
  // needs no suffix; "Letters" is 1984–1986, so only the two books of 1984 become 1984a and 1984b.
  // Were a range cut to its first year, 1974 would appear twice and 1984 three times, and the
  // suffixes would shift. The spring lecture shows its year without the season.
  EXPECT_EQ(cites, (std::vector<std::string>{"(Piaget, 1974–2003)", "(Piaget, 1974)", "(Piaget, 1984–1986)",
                                             "(Piaget, 1984a)", "(Piaget, 1984b)", "(Piaget, 1998)"}));
}

// Display values start lines as citeproc-js does: a block on a line of its own,
// an indented part on an indented line, the margin number set apart by a blank.
TEST(RenderPeer, DisplayBlocksAgreeWithCiteproc) {
  const Peer peer(works());
  // `head` and `tail` wrap a bibliography layout into a complete small style. The citation layout
  // prints just the short author name, which keeps the difference between the cases in the
  // bibliography.
  const char* head = R"(<?xml version="1.0" encoding="utf-8"?>
<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <info><title>Blocks</title><id>blocks</id><updated>2020-01-01T00:00:00+00:00</updated></info>
  <citation><layout><names variable="author"><name form="short"/></names></layout></citation>
  <bibliography><layout>)";
  const char* tail = "</layout></bibliography>\n</style>\n";
  // The raw strings need the X delimiter because the first layout contains suffix=")", whose )"
  // would end a plain raw string early.
  const std::string layouts[] = {
      R"X(<names variable="author"><name/></names><date variable="issued" prefix=" (" suffix=")"><date-part name="year"/></date><text display="block" variable="title"/>)X",
      R"X(<text variable="title"/><text display="indent" variable="container-title"/>)X",
      R"X(<text display="left-margin" variable="citation-number"/><group display="right-inline"><text variable="title"/></group>)X",
  };
  for (const auto& layout : layouts) {
    const std::string style = std::string(head) + layout + tail;
    Json p = peer.run(style);
    ASSERT_FALSE(p.is_discarded()) << layout;
    // Passes the style as XML, the same string the peer has just read, since these styles have no
    // built-in id.
    auto ours = render(StyleRef{StyleRef::Kind::Xml, style}, std::nullopt, peer.clusters, peer.works());
    ASSERT_THAT(ours, IsOk());
    ASSERT_TRUE(ours->bibliography.has_value());
    ASSERT_EQ(ours->bibliography->entries.size(), p["bib"].size());
    for (size_t i = 0; i < p["bib"].size(); ++i) {
      // Compared without collapse_spaces, unlike the other tests against the peer: the line breaks
      // and blanks are the very thing under test here.
      EXPECT_EQ(ours->bibliography->entries[i].text, p["bib"][i].get<std::string>()) << layout;
    }
    // True for the first layout only. The peer prints plain text, so the HTML is checked directly;
    // the title is matched without its final number, so it does not matter which work is listed
    // first.
    if (layout.find("\"block\"") != std::string::npos) {
      EXPECT_NE(ours->bibliography->entries[0].html.find("<div class=\"csl-block\">On the theory of machine"), std::string::npos)
          << ours->bibliography->entries[0].html;
    }
  }
}

}  // namespace
}  // namespace paperloom_core::citations::render
