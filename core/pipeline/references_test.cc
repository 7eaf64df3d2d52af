/*
 * Checks the reference list from its exact file text up to the merges that change it. The pure
 * conversions are tested on values built in memory, and the OpenAlex merge on files in a temporary
 * folder. Many expectations compare whole strings or whole records, so a changed separator, key
 * order or stray field shows up as a failure.
 */
#include "core/pipeline/references.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/pipeline/arxiv_html.h"
#include "core/pipeline/bib.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pipeline {
namespace {

using Json = nlohmann::ordered_json;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// Builds an entry with just the fields that matching looks at, plus a fixed type; tests set venue
// and year afterwards where the citation text needs them.
bib::BibEntry entry(std::string key, std::optional<std::string> doi, std::optional<std::string> title,
                    std::vector<std::string> authors = {}) {
  bib::BibEntry e;
  e.citeKey = std::move(key);
  e.entryType = "article";
  e.doi = std::move(doi);
  e.title = std::move(title);
  e.authors = std::move(authors);
  return e;
}

TEST(RefsFile, WrittenFormByteForByte) {
  RichReference only_raw;
  only_raw.raw = "A. Author. Title.";
  RichReference full;
  full.raw = "";
  full.arxiv_id = "2401.00001";
  full.year = 2024;
  full.authors = {"Zoë Ünicode"};
  full.source = "html";
  // A DOI that is present but empty must be written as "" and read back as present, which the
  // round trip below checks along with the non-ASCII author name.
  full.doi = "";
  EXPECT_EQ(serialize_refs_file({}), "{\n  \"version\": 2,\n  \"references\": []\n}");
  EXPECT_EQ(serialize_refs_file({only_raw, full}),
            "{\n  \"version\": 2,\n  \"references\": [\n    {\n      \"raw\": \"A. Author. Title.\"\n    },\n"
            "    {\n      \"raw\": \"\",\n      \"arxivId\": \"2401.00001\",\n      \"doi\": \"\",\n"
            "      \"year\": 2024,\n      \"authors\": [\n        \"Zoë Ünicode\"\n      ],\n"
            "      \"source\": \"html\"\n    }\n  ]\n}");
  auto back = parse_refs_file(serialize_refs_file({only_raw, full}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<RichReference>{only_raw, full}));
}

TEST(RefsFile, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t count = 0;
  };
  // A null year counts as absent, but a string, a fraction or 5000000000, which is above the
  // 32-bit maximum of 2147483647, fails the whole read. An unknown version number is no obstacle.
  const Case cases[] = {
      {R"({})", true, 0},
      {R"({"version":7,"references":[]})", true, 0},
      {R"({"references":[{"year":null,"note":"dropped"}]})", true, 1},
      {R"({"references":[{"year":"2020"}]})", false},
      {R"({"references":[{"year":2020.5}]})", false},
      {R"({"references":[{"year":5000000000}]})", false},
      {R"({"references":[{"raw":null}]})", false},
      {R"({"references":[{"authors":null}]})", false},
      {R"({"references":[{"doi":"a","doi":"b"}]})", false},
      {R"([])", false},
      {R"({"references":[)", false},
  };
  for (const auto& c : cases) {
    auto r = parse_refs_file(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) { EXPECT_EQ(r->size(), c.count) << c.text; }
  }
  // The null year and the unknown key must leave no trace: the result equals a default reference.
  auto r = parse_refs_file(R"({"references":[{"year":null,"note":"x"}]})");
  EXPECT_EQ((*r)[0], RichReference{});
}

// One reference gains stronger identifiers step by step and keeps the earlier ones, so each
// expectation also shows that the new identifier outranks those before it. "Transformers" alone is
// too short to serve as a key.
TEST(RefKeys, CanonicalKeyRules) {
  RichReference r;
  r.title = "Attention Is All You Need";
  EXPECT_EQ(canonical_ref_key(r), "title:attention is all you need");
  r.title = "Transformers";
  EXPECT_EQ(canonical_ref_key(r), std::nullopt);
  r.doi = "10.1000/ABC";
  EXPECT_EQ(canonical_ref_key(r), "doi:10.1000/abc");
  r.arxiv_id = "arXiv:2401.00001v2";
  EXPECT_EQ(canonical_ref_key(r), "arxiv:2401.00001");
}

TEST(BibMerge, MatchingFillingAndAppending) {
  RichReference a, b, c;
  a.raw = "a";
  a.doi = "10.1/X";
  a.source = "html";
  b.raw = "b";
  b.doi = "10.1/x";  // the same work again: the entry is already used
  c.raw = "c";
  c.title = "An Entry Without Authors For Matching";
  // The first two entries share a DOI, and the expectations below show that the lookup picks the
  // later one. The third can only be found by title, and its title differs from the reference's in
  // letter case.
  std::vector<bib::BibEntry> entries = {
      entry("old", "10.1/x", "Older duplicate", {"A"}),
      entry("new", "10.1/x", "Deep learning", {"LeCun", "Bengio", "Hinton"}),
      entry("noauth", std::nullopt, "An entry without authors for matching"),
  };
  entries[1].journal = "Nature";
  entries[1].volume = "521";
  entries[1].number = "7553";
  entries[1].pages = "436-444";
  entries[1].year = 2015;
  auto m = merge_refs_with_bib({a, b, c}, entries);
  // `a` takes "new" and `c` takes "noauth", which makes two linked. "old" is left over and is
  // appended, so three references become four.
  EXPECT_EQ(m.linked, 2u);
  EXPECT_EQ(m.unmatched, 1u);
  ASSERT_EQ(m.references.size(), 4u);
  EXPECT_EQ(m.references[0].cite_key, "new");
  EXPECT_EQ(m.references[0].raw, "LeCun, Bengio, Hinton (2015) Deep learning. Nature 521(7553):436-444.");
  EXPECT_EQ(m.references[0].source, "html+bib");
  // Comparing the whole record shows that a reference whose entry is already used gets no field
  // from it, not even a cite key.
  EXPECT_EQ(m.references[1], b);
  EXPECT_EQ(m.references[2].raw, "c");  // no authors: the text stays
  EXPECT_EQ(m.references[2].source, "html+bib");
  EXPECT_EQ(m.references[3].cite_key, "old");
  EXPECT_EQ(m.references[3].source, "bib");

  // With no entries the references come back as they were and both counters stay at zero.
  auto none = merge_refs_with_bib({a}, {});
  EXPECT_EQ(none.references, std::vector<RichReference>{a});
  EXPECT_EQ(none.linked + none.unmatched, 0u);
}

// Covers the shortened author list, the publisher standing in for a missing venue, and a volume
// without number or pages.
TEST(BibMerge, CitationTexts) {
  auto four = entry("k", std::nullopt, std::nullopt, {"A", "B", "C", "D"});
  EXPECT_EQ(format_bib_raw(four), "A et al.");
  bib::BibEntry pub = entry("k", std::nullopt, std::nullopt);
  pub.publisher = "Springer";
  EXPECT_EQ(format_bib_raw(pub), "Springer.");
  auto three = entry("k", std::nullopt, "T", {"A", "B", "C"});
  three.year = 2015;
  three.journal = "J";
  three.volume = "7";
  EXPECT_EQ(format_bib_raw(three), "A, B, C (2015) T. J 7.");
}

TEST(OpenAlexRefs, WorkToReference) {
  // The second authorship has an author object without a name; it must be skipped without leaving
  // an empty name or a doubled comma in the text.
  Json w = Json::parse(R"({"id":"https://openalex.org/W1","doi":"https://doi.org/10.1000/XYZ","title":"T",
    "publication_year":2020,"authorships":[{"author":{"display_name":"A"}},{"author":{}},{"author":{"display_name":"B"}}],
    "primary_location":{"source":{"display_name":"Venue"}}})");
  RichReference r = openalex_work_to_ref(w);
  EXPECT_EQ(r.doi, "10.1000/XYZ");
  EXPECT_EQ(r.url, "https://doi.org/10.1000/XYZ");
  EXPECT_EQ(r.raw, "A, B. (2020). T");
  EXPECT_EQ(r.journal, "Venue");
  EXPECT_EQ(r.source, "openalex");
  // A null title blocks the fallback to the display name, while in the next check the missing DOI
  // lets the id become the URL.
  EXPECT_EQ(openalex_work_to_ref(Json::parse(R"({"title":null,"display_name":"D"})")).title, std::nullopt);
  EXPECT_EQ(openalex_work_to_ref(Json::parse(R"({"display_name":"D","id":"W9"})")).url, "W9");
  // Even a bare number must give an empty reference instead of an exception.
  EXPECT_EQ(openalex_work_to_ref(Json(5)).raw, "");

  EXPECT_EQ(openalex_arxiv_id(Json::parse(R"({"ids":{"arxiv":" arXiv:2401.00001 "}})")), "2401.00001");
  EXPECT_EQ(openalex_arxiv_id(Json::parse(R"({"doi":"https://doi.org/10.48550/arXiv.2401.00001"})")), "2401.00001");
  EXPECT_EQ(openalex_arxiv_id(Json::parse(R"({"doi":"10.1/x"})")), std::nullopt);
}

TEST(OpenAlexRefs, MergeIntoTheFile) {
  TempDir d;
  RichReference known;
  known.raw = "k";
  known.doi = "10.1000/known";
  ASSERT_TRUE(write_refs_file(d.path(), {known}).has_value());
  // Of the three works, the first matches the stored reference despite the different case of its
  // DOI, the second is new, and the third has a title too short for a key. Exactly one is
  // therefore added.
  write_file(d / "openalex.json", R"({"work":{},"referenced_works_resolved":[
    {"doi":"https://doi.org/10.1000/KNOWN","title":"Known"},{"doi":"https://doi.org/10.1000/new","title":"New"},
    {"title":"short"}]})");
  auto added = merge_openalex_into_references(d.path());
  ASSERT_THAT(added, IsOk());
  EXPECT_EQ(*added, 1u);
  auto refs = parse_refs_file(read_file(d / "references.json"));
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[1].doi, "10.1000/new");
  EXPECT_EQ(*merge_openalex_into_references(d.path()), 0u);  // nothing new: not rewritten

  // An unreadable references.json (a merge conflict, say) is kept and reported.
  const std::string conflicted = "<<<<<<< HEAD\n{\"references\":[]}\n=======\n";
  write_file(d / "references.json", conflicted);
  auto r = merge_openalex_into_references(d.path());
  // The failure alone would not be enough; the next check makes sure the conflicted text is still
  // there byte for byte.
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(read_file(d / "references.json"), conflicted);

  // openalex.json is parsed before references.json is looked at, so this failure comes from the
  // malformed OpenAlex file, although the conflicted list is still in the folder.
  write_file(d / "openalex.json", "not json");
  EXPECT_FALSE(merge_openalex_into_references(d.path()).has_value());
  TempDir empty;
  // A folder without openalex.json is a normal case and gives zero, not an error.
  EXPECT_EQ(*merge_openalex_into_references(empty.path()), 0u);
}

}  // namespace
}  // namespace paperloom_core::pipeline
