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

Json works() {
  Json a = Json::array();
  const char* families[] = {"Lovelace", "Turing", "Hopper", "Noether", "Curie"};
  for (int i = 0; i < 5; ++i) {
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

TEST(RenderPeer, AgreesWithCiteprocUnderNode) {
  TempDir dir;
  write_file(dir / "citeproc.js", data::file("citeproc_commonjs.js"));
  write_file(dir / "locales-en-US.xml", data::file("locales-en-US.xml"));
  write_file(dir / "peer.js", kPeer);
  const Json items = works();
  write_file(dir / "items.json", items.dump());
  std::vector<Cluster> clusters;
  for (const auto& it : items) clusters.push_back({"c" + it["id"].get<std::string>(), {{it["id"].get<std::string>()}}, {}});

  for (const char* id : {"apa", "ieee", "chicago-author-date", "nature"}) {
    write_file(dir / "style.csl", *styles::style_xml(id));
    auto peer = paperloom_testing::run_tool({"node", (dir / "peer.js").string(), dir.path().string()}, 120);
    ASSERT_EQ(peer.status, 0) << id;
    Json p = Json::parse(peer.out);
    auto ours = render(StyleRef{StyleRef::Kind::Id, id}, std::nullopt, clusters,
                       std::vector<Json>(items.begin(), items.end()));
    ASSERT_THAT(ours, IsOk());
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

// Display values start lines as citeproc-js does: a block on a line of its own,
// an indented part on an indented line, the margin number set apart by a blank.
TEST(RenderPeer, DisplayBlocksAgreeWithCiteproc) {
  TempDir dir;
  write_file(dir / "citeproc.js", data::file("citeproc_commonjs.js"));
  write_file(dir / "locales-en-US.xml", data::file("locales-en-US.xml"));
  write_file(dir / "peer.js", kPeer);
  const Json items = works();
  write_file(dir / "items.json", items.dump());
  std::vector<Cluster> clusters;
  for (const auto& it : items) clusters.push_back({"c" + it["id"].get<std::string>(), {{it["id"].get<std::string>()}}, {}});
  const char* head = R"(<?xml version="1.0" encoding="utf-8"?>
<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <info><title>Blocks</title><id>blocks</id><updated>2020-01-01T00:00:00+00:00</updated></info>
  <citation><layout><names variable="author"><name form="short"/></names></layout></citation>
  <bibliography><layout>)";
  const char* tail = "</layout></bibliography>\n</style>\n";
  const std::string layouts[] = {
      R"X(<names variable="author"><name/></names><date variable="issued" prefix=" (" suffix=")"><date-part name="year"/></date><text display="block" variable="title"/>)X",
      R"X(<text variable="title"/><text display="indent" variable="container-title"/>)X",
      R"X(<text display="left-margin" variable="citation-number"/><group display="right-inline"><text variable="title"/></group>)X",
  };
  for (const auto& layout : layouts) {
    const std::string style = std::string(head) + layout + tail;
    write_file(dir / "style.csl", style);
    auto peer = paperloom_testing::run_tool({"node", (dir / "peer.js").string(), dir.path().string()}, 120);
    ASSERT_EQ(peer.status, 0) << peer.out;
    Json p = Json::parse(peer.out);
    auto ours = render(StyleRef{StyleRef::Kind::Xml, style}, std::nullopt, clusters, std::vector<Json>(items.begin(), items.end()));
    ASSERT_THAT(ours, IsOk());
    ASSERT_TRUE(ours->bibliography.has_value());
    ASSERT_EQ(ours->bibliography->entries.size(), p["bib"].size());
    for (size_t i = 0; i < p["bib"].size(); ++i) {
      EXPECT_EQ(ours->bibliography->entries[i].text, p["bib"][i].get<std::string>()) << layout;
    }
    if (layout.find("\"block\"") != std::string::npos) {
      EXPECT_NE(ours->bibliography->entries[0].html.find("<div class=\"csl-block\">On the theory of machine"), std::string::npos)
          << ours->bibliography->entries[0].html;
    }
  }
}

}  // namespace
}  // namespace paperloom_core::citations::render
