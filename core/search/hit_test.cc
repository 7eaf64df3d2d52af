/*
 * Pins, by worked example, how catalogue records and an arXiv feed become search hits, and how
 * hits are written as JSON. JSON literals go through a small parse helper into one conversion
 * each, and the resulting optional is checked member by member; the feed is read whole from a
 * constant. Many cases tell an absent member from one that is present but empty, since the JSON
 * form treats the two differently. The sources do not follow one rule for empty values, identifier
 * case or version suffixes, so an expectation for one cannot be carried over to another.
 */
#include "core/search/hit.h"

#include <gtest/gtest.h>

namespace paperloom_core::search {
namespace {

Json J(const char* text) { return Json::parse(text); }

// Blanks around the whole text are accepted, but one left between the digits and the separator
// makes the year unreadable. The eleven-digit case exceeds the signed 32-bit maximum of 2147483647
// and gives nothing rather than a clipped year.
TEST(SearchHit, ParseYear) {
  struct Case {
    std::optional<std::string> in;
    std::optional<int> year;
  } cases[] = {{"2024-05-01", 2024}, {"2024/05", 2024}, {"  2024 \n", 2024}, {"+2024", 2024}, {"2024 -05", {}},
               {"May 2024", {}},     {"", {}},          {{}, {}},          {"99999999999", {}}};
  // The fallback label lets a failure message tell the absent input from the empty string.
  for (const auto& c : cases) EXPECT_EQ(parse_year(c.in), c.year) << c.in.value_or("<none>");
}

TEST(SearchHit, JsonLeavesAbsentMembersOutAndKeepsKeyOrder) {
  SearchHit h;
  h.canonical_id = "doi:10.1/x";
  h.kind = "doi";
  h.value = "10.1/X";
  h.title = "T";
  h.source = "crossref";
  // Compared as text, so key order counts too. The empty author list is still written, because
  // only absent optionals lose their key.
  EXPECT_EQ(json::write(h).dump(), R"({"canonicalId":"doi:10.1/x","kind":"doi","value":"10.1/X","title":"T","authors":[],"source":"crossref"})");
  h.abstract_ = "";
  h.year = 2020;
  // Filled by position, so reordering the members of PatentInfo would change what this sets.
  h.patent = PatentInfo{"EP1A1", std::nullopt, {"A"}, {}, "2020"};
  EXPECT_EQ(json::write(h).dump(),
            R"({"canonicalId":"doi:10.1/x","kind":"doi","value":"10.1/X","title":"T","authors":[],"abstract_":"","year":2020,"source":"crossref","patent":{"publicationNumber":"EP1A1","applicants":["A"],"inventors":[],"publicationDate":"2020"}})");
}

TEST(SearchHit, CrossrefWorks) {
  auto hit = crossref_work_to_hit(J(R"({"DOI":"10.1/AbC","title":["Deep Things"],"issued":{"date-parts":[[2019,3]]},
    "author":[{"given":"Ada","family":"Lovelace"},{"family":"Solo"},{"given":"Only"},{"name":"Org"},7],
    "abstract":"<jats:title>Abstract</jats:title><jats:p>Text &amp; more</jats:p>"})"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->canonical_id, "doi:10.1/abc");
  EXPECT_EQ(hit->value, "10.1/AbC");
  EXPECT_EQ(hit->year, 2019);
  // Either half of a name is enough. The entry with only an organisation name and the bare number
  // are left out without losing the record.
  EXPECT_EQ(hit->authors, (std::vector<std::string>{"Ada Lovelace", "Solo", "Only"}));
  // Tags go with nothing put in their place, so the heading runs into the text, and entities stay
  // undecoded.
  EXPECT_EQ(hit->abstract_, "AbstractText &amp; more");
  EXPECT_EQ(hit->url, "https://doi.org/10.1/AbC");
  EXPECT_EQ(hit->source, "crossref");

  // An abstract that strips down to nothing is present and empty, not absent.
  EXPECT_EQ(crossref_work_to_hit(J(R"({"DOI":"10.1/x","title":["T"],"abstract":"<p> </p>"})"))->abstract_, "");
  // A URL in the record wins over the address built from the DOI.
  EXPECT_EQ(crossref_work_to_hit(J(R"({"DOI":"10.1/x","title":["T"],"URL":"http://u"})"))->url, "http://u");
  for (const char* bad : {R"({"DOI":"","title":["T"]})", R"({"DOI":"10.1/x"})", R"({"DOI":"10.1/x","title":[]})",
                          R"({"DOI":"10.1/x","title":[""]})", R"([1])"}) {
    EXPECT_FALSE(crossref_work_to_hit(J(bad))) << bad;
  }
}

TEST(SearchHit, OpenAlexWorks) {
  auto hit = openalex_work_to_hit(J(R"({"title":"A","doi":null,"ids":{"arxiv":"https://arxiv.org/abs/2401.01234v3"},
    "publication_year":2024,"authorships":[{"author":{"display_name":"X Y"}},{"author":{}},{"author":{"display_name":""}}]})"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->arxiv_id, "2401.01234");
  EXPECT_EQ(hit->canonical_id, "arxiv:2401.01234");
  EXPECT_EQ(hit->kind, "arxiv");
  EXPECT_FALSE(hit->doi);
  EXPECT_EQ(hit->url, "https://arxiv.org/abs/2401.01234");
  // A missing display name drops the author, while an empty one is kept as an empty string.
  EXPECT_EQ(hit->authors, (std::vector<std::string>{"X Y", ""}));

  auto doi = openalex_work_to_hit(J(R"({"title":"A","doi":"https://doi.org/10.5/ZZ"})"));
  EXPECT_EQ(doi->doi, "10.5/ZZ");
  EXPECT_EQ(doi->canonical_id, "doi:10.5/zz");
  EXPECT_EQ(doi->url, "https://doi.org/10.5/ZZ");

  // The fallback to display_name needs the title key to be missing; a null title rejects the
  // record.
  EXPECT_FALSE(openalex_work_to_hit(J(R"({"title":null,"display_name":"D"})")));
  EXPECT_EQ(openalex_work_to_hit(J(R"({"display_name":"D"})"))->title, "D");
  // An identifier with no abs or pdf path before it is not recognised. The hit still comes back,
  // with empty canonical_id and kind, so callers cannot rely on those being filled.
  auto bare = openalex_work_to_hit(J(R"({"title":"A","ids":{"arxiv":"2401.01234"}})"));
  EXPECT_FALSE(bare->arxiv_id);
  EXPECT_EQ(bare->canonical_id, "");
  EXPECT_EQ(bare->kind, "");
  EXPECT_FALSE(bare->url);
  EXPECT_EQ(openalex_work_to_hit(J(R"({"title":"A","ids":{"arxiv":"x/pdf/2401.1v2.pdf"}})"))->arxiv_id, "2401.1");
  EXPECT_EQ(openalex_work_to_hit(J(R"({"title":"A","ids":{"arxiv":"x/abs/2401.1v2?x#p"}})"))->arxiv_id, "2401.1");
}

TEST(SearchHit, SemanticScholarPapers) {
  auto ss = semantic_scholar_paper_to_hit(J(R"({"paperId":"abC","title":"T","authors":[{"name":"N"},{}],"year":2001})"));
  EXPECT_EQ(ss->canonical_id, "ss:abC");
  EXPECT_EQ(ss->kind, "ss");
  EXPECT_EQ(ss->authors, std::vector<std::string>{"N"});
  EXPECT_FALSE(ss->url);
  auto both = semantic_scholar_paper_to_hit(
      J(R"({"paperId":"p","title":"T","externalIds":{"ArXiv":"2401.5V2","DOI":"10.1/D"},"abstract":""})"));
  // The arXiv identifier outranks the DOI. It is lower-cased here but keeps its version, whereas
  // the OpenAlex conversion drops v3 above.
  EXPECT_EQ(both->canonical_id, "arxiv:2401.5v2");
  EXPECT_EQ(both->doi, "10.1/D");
  // An empty abstract counts as absent here, unlike Crossref's.
  EXPECT_FALSE(both->abstract_);
  EXPECT_EQ(both->url, "https://arxiv.org/abs/2401.5V2");
  auto pdf = semantic_scholar_paper_to_hit(J(R"({"title":"T","externalIds":{"DOI":"10.1/D"},"openAccessPdf":{"url":"http://p"}})"));
  EXPECT_EQ(pdf->url, "http://p");
  // With no paperId and no external identifier there is nothing to build an identity from, so no
  // hit results.
  EXPECT_FALSE(semantic_scholar_paper_to_hit(J(R"({"title":"T"})")));
}

TEST(SearchHit, AuthorSummaryAndWorks) {
  auto s = author_summary(J(R"({"id":"https://openalex.org/A5","display_name":"Ada","orcid":"https://orcid.org/",
    "works_count":5000000000,"cited_by_count":-1})"), "name");
  ASSERT_TRUE(s);
  // 5000000000 is capped at 4294967295, a negative count becomes null, and an ORCID address with
  // nothing after its prefix becomes null as well.
  EXPECT_EQ(json::write(*s).dump(),
            R"({"id":"A5","displayName":"Ada","institution":null,"worksCount":4294967295,"citedByCount":null,"orcid":null,"matchedBy":"name"})");
  auto inst = author_summary(J(R"({"id":"A1","last_known_institutions":[{"display_name":"U"}],"orcid":"https://orcid.org/0000-1"})"), "work");
  EXPECT_EQ(inst->institution, "U");
  EXPECT_EQ(inst->orcid, "0000-1");
  EXPECT_FALSE(author_summary(J(R"({"display_name":"x"})"), "name"));

  // A fractional count is dropped, but the work itself is kept.
  EXPECT_EQ(author_work(J(R"({"title":"W","cited_by_count":2.5})"))->cited_by_count, std::nullopt);
  EXPECT_EQ(author_work(J(R"({"title":"W","cited_by_count":7})"))->cited_by_count, 7u);
  EXPECT_FALSE(author_work(J(R"({"title":null})")));
}

TEST(SearchHit, TransportErrorNeverCarriesAnAddress) {
  // The address runs to the next blank, so the query string and its key go with it while the
  // closing word survives.
  auto text = transport_error("openalex", Error::http("Could not resolve https://api.openalex.org/works?api_key=SECRET&x=1 now"));
  EXPECT_EQ(text, "openalex search failed: Could not resolve <address> now");
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

// The feed's own title, id and name sit outside any entry and must not leak into one. The last
// entry is never closed, which is the break the reader stops at.
constexpr const char* kFeed = R"(<?xml version="1.0"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <title>feed title</title><id>http://arxiv.org/api/feed</id>
  <name>Outside</name>
  <entry>
    <id>http://arxiv.org/abs/2401.01234v2</id><id>http://second</id>
    <published>2024-01-03T18:00:00Z</published>
    <title>Two
      lines &amp; more</title>
    <summary> S </summary>
    <author><name> Ada </name></author><author><name></name></author>
    <category term="cs.AI"/><category term="cs.LG"/><category term="cs.AI"/>
    <arxiv:primary_category term="cs.LG"/>
    <arxiv:doi></arxiv:doi>
  </entry>
  <entry><id>http://arxiv.org/api/errors#x</id><title>Error</title></entry>
  <entry><id>http://arxiv.org/abs/hep-th/9901001v</id><title>Old</title><updated>1999-01-01</updated></entry>
  <entry><id>http://arxiv.org/abs/v12</id><title>Only version</title></entry>
  <entry><id>http://arxiv.org/abs/2402.1</id><title></title></entry>
  <entry><id>http://arxiv.org/abs/2402.2vx</id><title>Broken</title>
)";

TEST(ArxivAtom, ReadsEntriesAndStopsAtTheBreak) {
  auto entries = parse_arxiv_atom_entries(kFeed);
  // Asserted rather than expected, because the indexing below needs both entries.
  ASSERT_EQ(entries.size(), 2u);
  const auto& a = entries[0];
  EXPECT_EQ(a.hit.arxiv_id, "2401.01234");
  EXPECT_EQ(a.hit.canonical_id, "arxiv:2401.01234");
  EXPECT_EQ(a.hit.year, 2024);
  EXPECT_EQ(a.hit.title, "Two\n      lines & more");
  EXPECT_EQ(a.hit.abstract_, "S");
  EXPECT_EQ(a.hit.authors, std::vector<std::string>{"Ada"});
  EXPECT_EQ(a.hit.doi, "");
  EXPECT_EQ(a.hit.url, "https://arxiv.org/abs/2401.01234");
  // The primary category cs.LG moves to the front, then cs.AI follows once although the feed lists
  // it twice.
  EXPECT_EQ(a.categories, (std::vector<std::string>{"cs.LG", "cs.AI"}));
  EXPECT_EQ(a.published, "2024-01-03T18:00:00Z");
  const auto& b = entries[1];
  // A trailing v without digits is not a version, so it stays.
  EXPECT_EQ(b.hit.arxiv_id, "9901001v");
  // Without a published date the year comes from the updated one.
  EXPECT_EQ(b.hit.year, 1999);
  EXPECT_FALSE(b.hit.abstract_);
  EXPECT_FALSE(b.hit.doi);
}

}  // namespace
}  // namespace paperloom_core::search
