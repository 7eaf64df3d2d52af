/*
 * Checks the citation connections at two levels. The first tests call the pure functions that turn
 * titles, identifiers and reference rows into keys and edges, using a hand-built index. The
 * fixture tests then fill a temporary library with paper rows and references.json files, run the
 * rebuild or the per-paper replacement through the library root, and look at the result both
 * through the query functions and through SQL on the fixture's own connection. Each fixture test
 * starts from a fresh library, so its row counts depend only on the papers and rows it adds
 * itself.
 */
#include "core/db/connections.h"
#include "core/db/connections_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/db/test_util.h"
#include "core/text/title_key.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::db::connections {
namespace {

using paperloom_testing::TempLibrary;
using testing::count;
using testing::must_open;
using testing::must_upsert;
using testing::rows;
using Rows = std::vector<std::vector<std::string>>;

TEST(TitleKey, NormalisesForMatching) {
  const auto normalize_title_for_match = [](std::string_view t) { return text::title_match_key(t); };
  EXPECT_EQ(normalize_title_for_match("  Attention Is All You Need!  "), "attention is all you need");
  // Bytes outside ASCII act as separators and are not transliterated: "Straße" splits into "stra"
  // and "e", and the Greek letters vanish altogether.
  EXPECT_EQ(normalize_title_for_match("Ünïcode—Straße: α-β (2nd ed.)"), "n code stra e 2nd ed");
  EXPECT_EQ(normalize_title_for_match("ΣΑΣ !!"), "");
  EXPECT_EQ(normalize_title_for_match(""), "");
  // 16 bytes, under the 20-byte minimum although it has three words. The next title is long enough
  // but a single word, and the last passes with 22 bytes and three words.
  EXPECT_FALSE(title_key("Short title here"));
  EXPECT_FALSE(title_key("Supercalifragilisticexpialidocious"));
  EXPECT_EQ(title_key("Deep Residual Learning"), "deep residual learning");
}

TEST(CanonicalKeys, IdentifiersOnlyAndNeverWords) {
  struct Case {
    const char* text;
    std::optional<std::string> arxiv, doi;
  };
  for (const Case& c : std::vector<Case>{
           {"https://arxiv.org/abs/2101.00001v3", "arxiv:2101.00001", std::nullopt},
           {"2101.00001v2", "arxiv:2101.00001", std::nullopt},
           {"hep-th/9901001", "arxiv:hep-th/9901001", std::nullopt},
           {"doi:10.1000/ABC.def", std::nullopt, "doi:10.1000/abc.def"},
           {"https://doi.org/10.1000/abc.DEF", std::nullopt, "doi:10.1000/abc.def"},
           {"Preprint", std::nullopt, std::nullopt},
           {"   ", std::nullopt, std::nullopt},
       }) {
    // Every text goes through both functions, so a row that expects an arXiv key also proves that
    // no DOI is read from it, and the reverse. Version suffixes are dropped and DOIs lowercased,
    // which lets differently written references share one key.
    EXPECT_EQ(canonical_arxiv(c.text), c.arxiv) << c.text;
    EXPECT_EQ(canonical_doi(c.text), c.doi) << c.text;
  }
  // A blank arXiv field counts as absent, so the DOI decides. When both are usable, as in the next
  // case, the arXiv id wins.
  auto k = canonicalize(RefRow{"  ", "10.5555/X", std::nullopt, std::nullopt});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, "doi:10.5555/x");
  EXPECT_EQ(k->kind, "doi");
  k = canonicalize(RefRow{"2101.00001", "10.5555/X", std::nullopt, std::nullopt});
  EXPECT_EQ(k->key, "arxiv:2101.00001");
  EXPECT_FALSE(canonicalize(RefRow{"Preprint", "n/a", std::nullopt, std::nullopt}));
}

// The title keys are already in normalised form, because lookups compare normalised text. lib-c
// stands for a paper with no identifiers, known only under a key made from its own id.
LibraryIndex sample_index() {
  LibraryIndex index;
  index.by_canon = {{"arxiv:2101.00001", "lib-a"}, {"doi:10.1111/b", "lib-b"}, {"arxiv:lib-c", "lib-c"}};
  index.by_title = {{"a study of title matching", "lib-b"}, {"another long paper title", "lib-c"}};
  return index;
}

TEST(RefsToEdges, ResolvesDeduplicatesAndDropsSelfCitations) {
  auto index = sample_index();
  std::vector<RefRow> refs = {
      {"arXiv:2101.00001v2", std::nullopt, "First", 2021},         // library paper by arXiv
      {std::nullopt, "10.9999/outside", "Outside work", 2019},        // outside work
      {"2101.00001", std::nullopt, "Again", 2000},                 // same key: dropped
      {std::nullopt, "10.8888/zzz", "A Study of Title Matching", 7},  // unknown DOI, title match
      {std::nullopt, std::nullopt, "Another long paper title", std::nullopt},  // title only, paper without ids
      {std::nullopt, std::nullopt, "Word", std::nullopt},          // too short: nothing
      {"Preprint", std::nullopt, "Some preprint", std::nullopt},   // not an identifier: nothing
      {std::nullopt, "10.1111/B", "Self", std::nullopt},              // the citing paper itself
  };
  // Eight references give five edges: "Again" repeats the first key, "Word" is too short for a
  // title key, and "Preprint" holds no identifier. Edges keep the order of the references.
  auto edges = refs_to_edges("lib-x", refs, index, "refs");
  ASSERT_EQ(edges.size(), 5u);
  EXPECT_EQ(edges[0], (ConnectionEdge{"lib-x", "arxiv:2101.00001", "lib-a", "refs", "arxiv", "First", 2021}));
  EXPECT_EQ(edges[1], (ConnectionEdge{"lib-x", "doi:10.9999/outside", std::nullopt, "refs", "doi", "Outside work", 2019}));
  // The title found the paper; the row keeps the reference's own key.
  EXPECT_EQ(edges[2], (ConnectionEdge{"lib-x", "doi:10.8888/zzz", "lib-b", "refs", "doi", "A Study of Title Matching", 7}));
  // With no identifier in the reference, the title finds lib-c and the edge takes the key under
  // which the index knows that paper.
  EXPECT_EQ(edges[3], (ConnectionEdge{"lib-x", "arxiv:lib-c", "lib-c", "refs", "arxiv", "Another long paper title",
                                      std::nullopt}));
  // This edge and edges[2] both lead to lib-b. Both stay because duplicates are judged by
  // canonical key, not by the paper reached.
  EXPECT_EQ(edges[4].dst_paper_id, "lib-b");
  // The same DOI cited by lib-b itself resolves to the citing paper, so no edge is made.
  EXPECT_TRUE(refs_to_edges("lib-b", {{std::nullopt, "10.1111/B", std::nullopt, std::nullopt}}, index, "refs").empty());
  EXPECT_EQ(json::write(edges[1]).dump(),
            R"({"srcPaperId":"lib-x","dstCanon":"doi:10.9999/outside","source":"refs","dstKind":"doi","dstLabel":"Outside work","dstYear":2019})");
}

class ConnectionsTest : public ::testing::Test {
 protected:
  TempLibrary lib;
  // Must stay declared after lib: it opens the database under lib's root, and members are
  // destroyed in reverse order, so the connection goes first.
  IndexConnection conn = must_open(lib.root());

  // A null references_json leaves the paper without a references file, which differs from a file
  // that is present but unreadable.
  void add(const std::string& id, std::optional<std::string> arxiv, std::optional<std::string> doi,
           const std::string& title, const char* references_json) {
    auto folder = lib.paper_dir(id);
    auto p = testing::paper(id, title);
    p.folder_path = folder.string();
    p.arxiv_id = std::move(arxiv);
    p.doi = std::move(doi);
    must_upsert(conn, std::move(p));
    if (references_json) paperloom_testing::write_file(folder / "references.json", references_json);
  }
};

TEST_F(ConnectionsTest, RebuildFromDiskAndTheGraphQueries) {
  add("a", "2101.00001", std::nullopt, "Paper A about graphs", R"({"version":2,"references":[
      {"arxivId":null,"doi":"10.1111/B","title":"Paper B","year":2020,"extra":"ignored"},
      {"doi":"10.9999/outside","year":2019},
      {"arxivId":"2101.00001","title":"Self"}]})");
  add("b", std::nullopt, "10.1111/b", "Paper B", R"({"references":[
      {"arxivId":"arXiv:2101.00001","title":"A"},
      {"doi":"10.9999/OUTSIDE","title":"An outside work"},
      {"doi":"10.7777/other"}]})");
  add("c", std::nullopt, std::nullopt, "Paper C", "not json at all");
  add("d", std::nullopt, std::nullopt, "Paper D", R"({"references":[{"year":"2020"}]})");
  add("e", std::nullopt, std::nullopt, "Paper E", nullptr);
  // A row from another source, which the rebuild must neither delete nor count. The values are
  // positional, so they follow the table's column order.
  testing::exec(conn, "INSERT INTO connections VALUES ('c', 'doi:10.1111/b', 'b', 'manual', 'doi', NULL, NULL)");

  // The manual row already exists, so this shows that being built depends on the marker and not on
  // the table having rows.
  EXPECT_FALSE(*is_built(lib.root()));
  auto summary = rebuild_from_disk(lib.root());
  ASSERT_THAT(summary, IsOk());
  // Paper a gives two rows, its self-citation being dropped, and b gives three. Papers c, d and e
  // add none, and the unparsable files of c and d do not fail the rebuild.
  EXPECT_EQ(summary->rows, 5u);
  // Three rows point outside the library, but two of them share one DOI, so the count is of
  // distinct targets.
  EXPECT_EQ(summary->externals_tracked, 2u);
  EXPECT_EQ(json::write(*summary).dump(), R"({"externalsTracked":2,"rows":5})");
  EXPECT_TRUE(*is_built(lib.root()));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM connections WHERE source = 'manual'"), 1);

  auto b = get_for_paper(lib.root(), "b");
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->outgoing.size(), 3u);
  // One from a's references and one from c's manual row: the queries do not filter by source.
  ASSERT_EQ(b->incoming.size(), 2u);
  auto j = json::write(*b);
  // Keys are written in declared order; sorted order would put "incoming" first.
  EXPECT_EQ(j.begin().key(), "outgoing");

  auto internal = internal_edges(lib.root());
  ASSERT_TRUE(internal);
  // a to b, b to a, and the manual c to b.
  EXPECT_EQ(internal->size(), 3u);

  auto ext = external_index(lib.root());
  ASSERT_TRUE(ext);
  ASSERT_EQ(ext->size(), 2u);
  const auto& outside = ext->at("doi:10.9999/outside");
  EXPECT_EQ(outside.citing, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(outside.dst_label, "An outside work");  // a gives none, b does
  // The year comes from a and the label from b, so the entry merges what its citing rows offer.
  EXPECT_EQ(outside.dst_year, 2019);
  EXPECT_EQ(outside.bare_id, "10.9999/outside");
  EXPECT_EQ(ext->begin()->first, "doi:10.7777/other");

  ASSERT_TRUE(mark_stale(lib.root()));
  // The second call finds no marker left and must still succeed.
  ASSERT_TRUE(mark_stale(lib.root()));
  EXPECT_FALSE(*is_built(lib.root()));

  auto none = get_for_paper(lib.root(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->outgoing.empty() && none->incoming.empty());
}

TEST_F(ConnectionsTest, AFailedRebuildKeepsThePreviousRowsAndMarker) {
  add("a", std::nullopt, "10.1111/a", "Paper A", R"({"references":[{"doi":"10.9999/x"}]})");
  ASSERT_TRUE(rebuild_from_disk(lib.root()));
  auto before = rows(conn, "SELECT * FROM connections");
  auto marker = rows(conn, "SELECT value FROM schema_meta WHERE key = 'connections_rebuilt_at'");
  add("b", std::nullopt, "10.1111/b", "Paper B", R"({"references":[{"doi":"10.9999/y"}]})");
  // The trigger is stored in the database, so it fires whichever connection does the rebuild. It
  // rejects only b's row, so a rebuild that did not roll back as a whole would lose or rewrite a's
  // row or move the marker.
  testing::exec(conn, "CREATE TRIGGER boom BEFORE INSERT ON connections WHEN NEW.dst_canon = 'doi:10.9999/y' "
                      "BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto r = rebuild_from_disk(lib.root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::SqliteAsync);
  EXPECT_EQ(rows(conn, "SELECT * FROM connections"), before);
  EXPECT_EQ(rows(conn, "SELECT value FROM schema_meta WHERE key = 'connections_rebuilt_at'"), marker);
}

TEST_F(ConnectionsTest, PerPaperReplacementAgainstASnapshot) {
  add("a", "2101.00001", std::nullopt, "Paper A", nullptr);
  // The id has an underscore where the old-style arXiv id has a slash; the reference to
  // hep-th/9901001 below must still reach this paper.
  add("hep-th_9901001", std::nullopt, std::nullopt, "Old style paper", nullptr);
  add("b2", std::nullopt, "10.1111/same", "Dup one", nullptr);
  add("b3", std::nullopt, "10.1111/SAME", "Dup two", nullptr);
  auto index = build_library_index(lib.root());
  ASSERT_THAT(index, IsOk());
  EXPECT_EQ((*index)->by_canon.at("arxiv:2101.00001"), "a");
  auto n = replace_for_paper_with_index(lib.root(), "c",
                                        {{"hep-th/9901001", std::nullopt, std::nullopt, std::nullopt},
                                         {std::nullopt, "10.1111/same", std::nullopt, std::nullopt}},
                                        *index);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 2u);
  auto edges = rows(conn, "SELECT dst_canon, dst_paper_id FROM connections WHERE src_paper_id = 'c' ORDER BY dst_canon");
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0], (std::vector<std::string>{"arxiv:hep-th/9901001", "hep-th_9901001"}));
  EXPECT_EQ(edges[1][1], "b2");  // the paper read first keeps the shared DOI
  // An empty list is a real replacement: it clears the paper's earlier rows and reports zero.
  n = replace_for_paper_with_index(lib.root(), "c", {}, *index);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM connections WHERE src_paper_id = 'c'"), 0);
  auto read = conn.call([](Db& db) { return read_edges(db, "SELECT * FROM connections WHERE src_paper_id = ?1", {"c"}); });
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  // One placeholder and no parameters must be an error, or a caller's mistake would look like a
  // paper without edges.
  auto bad = conn.call([](Db& db) { return read_edges(db, "SELECT * FROM connections WHERE src_paper_id = ?1", {}); });
  EXPECT_FALSE(bad);
}

TEST(ReferencesFile, StrictRecordsAndAMissingList) {
  EXPECT_TRUE(parse_references(R"({"version":1})")->empty());
  EXPECT_EQ(parse_references(R"({"references":[{"doi":"x","year":2020}]})")->at(0).year, 2020);
  // A missing list reads as empty, but a null one is refused. 5000000000 does not fit the 32-bit
  // year, whose maximum is 2147483647, and a repeated key is refused instead of letting one value
  // win.
  for (const char* bad : {R"({"references":[{"year":"2020"}]})", R"({"references":[{"year":5000000000}]})",
                          R"({"references":[{"doi":1}]})", R"({"references":[{"doi":"a","doi":"b"}]})",
                          R"({"references":null})", "[]", "{"}) {
    EXPECT_FALSE(parse_references(bad)) << bad;
  }
}

}  // namespace
}  // namespace paperloom_core::db::connections
