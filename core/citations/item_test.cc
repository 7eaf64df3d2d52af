/*
 * Pins what a citation item holds when it is built from a paper's folder, and what cleaning keeps
 * of an item. Most tests go through item_of, which writes the source files to a temporary folder
 * and runs csl_item_for_paper on them, so reading, parsing and the choice between sources are
 * exercised together. The others call the name, date, DOI, cleaning and batch functions directly.
 * Several expectations compare dump() text, which fixes member order and value types along with
 * the values.
 */
#include "core/citations/item.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_core::citations::item {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// An empty crossref or openalex text means that file is not written, so the item is built as for a
// paper without it. A failed build is recorded as a test failure and gives back a null Json, so
// the calling test goes on to its own checks.
Json item_of(const std::string& yaml, const std::string& crossref = "", const std::string& openalex = "") {
  TempDir dir;
  write_file(dir / "metadata.yaml", yaml);
  if (!crossref.empty()) write_file(dir / "crossref.json", crossref);
  if (!openalex.empty()) write_file(dir / "openalex.json", openalex);
  auto r = csl_item_for_paper(dir.path(), "p1");
  EXPECT_THAT(r, IsOk());
  return r ? *r : Json();
}

TEST(CslItem, ArxivPreprint) {
  // YAML folds the line break inside the quotes into one space but keeps the two spaces after
  // "Deep", so the expected "Deep nets rule" also shows that the builder collapses runs of white
  // space.
  Json i = item_of("title: \"Deep  nets\n  rule\"\nauthors: [Ada Lovelace, \"Turing, Alan\"]\narxiv_id: '2101.00001'\n");
  // Comparing the whole text also proves what is absent: with no date, venue or DOI given, the
  // item has no such members, not empty ones.
  EXPECT_EQ(i.dump(),
            "{\"URL\":\"https://arxiv.org/abs/2101.00001\",\"author\":[{\"family\":\"Lovelace\",\"given\":\"Ada\"},"
            "{\"family\":\"Turing\",\"given\":\"Alan\"}],\"id\":\"p1\",\"number\":\"arXiv:2101.00001\",\"publisher\":"
            "\"arXiv\",\"title\":\"Deep nets rule\",\"type\":\"article\"}");
}

TEST(CslItem, TypesFromTheVenue) {
  // The wording of the venue decides the type. "NeurIPS" has nothing in its name that marks a
  // conference, so it counts as a journal, as "Nature" does.
  EXPECT_EQ(item_of("title: T\nvenue: Proceedings of the Conference on X\n")["type"], "paper-conference");
  EXPECT_EQ(item_of("title: T\nvenue: Nature\n")["type"], "article-journal");
  EXPECT_EQ(item_of("title: T\nvenue: NeurIPS\ndoi: 10.1/x\n")["type"], "article-journal");
  // metadata.yaml reads a blank value as absent, so the journal reference stands in.
  Json blank = item_of("title: T\nvenue: '  '\njournal_ref: J. Tests 3\narxiv_id: '1'\n");
  // The arXiv id is set here too, so a journal reference outranks it; the same paper without the
  // reference, below, falls back to "article".
  EXPECT_EQ(blank["type"], "article-journal");
  EXPECT_EQ(blank["container-title"], "J. Tests 3");
  Json none = item_of("title: T\nvenue: '  '\narxiv_id: '1'\n");
  EXPECT_EQ(none["type"], "article");
  EXPECT_FALSE(none.contains("container-title"));
}

TEST(CslItem, PeopleOfAnOddShapeArePassedOver) {
  // Entries given as arrays, names of another type and a wrong-typed given name:
  // only the well-formed people count, each with what it has.
  const std::string cr =
      R"({"message":{"author":[["Array","Person"],{"family":7},{"family":" Noether ","given":3},"Plain",)"
      R"({"family":"Hilbert","given":" David "}]}})";
  // Two of the five entries survive. Noether keeps the family name although the given name is the
  // number 3, and the spaces around " Noether " and " David " are trimmed.
  EXPECT_EQ(item_of("title: T\n", cr)["author"],
            Json::array({Json{{"family", "Noether"}}, Json{{"family", "Hilbert"}, {"given", "David"}}}));
  const std::string oa =
      R"({"work":{"authorships":[[{"display_name":"Array Ship"}],{"author":["Array Author"]},{"author":{"display_name":5}},)"
      R"({"author":{"display_name":"Emmy Noether"}}]}})";
  // OpenAlex gives one display name per person, which is split into family and given names like a
  // name from metadata.yaml.
  EXPECT_EQ(item_of("title: T\n", "", oa)["author"], Json::array({Json{{"family", "Noether"}, {"given", "Emmy"}}}));
  // A lone object where a list is due counts as no authors, and the member is then left out
  // instead of being an empty array.
  EXPECT_FALSE(item_of("title: T\n", R"({"message":{"author":{"family":"Alone"}}})").contains("author"));
}

TEST(CslItem, CrossrefAndOpenAlexFillGaps) {
  const std::string cr =
      R"({"message":{"title":["From Crossref"],"container-title":[5,"Journal A"],"publisher":"Pub","volume":7,)"
      R"("issue":"2","page":"10-20","DOI":"10.5/CR","author":[{"family":"Lovelace","given":"Ada"},{"name":"Org"},)"
      R"({"family":"Turing"}],"issued":{"date-parts":[[2019]]}}})";
  // The title is blank, so Crossref's stands in, while the DOI is set and wins over 10.5/CR. Its
  // address prefix is matched in any letter case, but the case of "AbC" is kept. The venue and
  // publisher come from Crossref, so the arXiv id adds no number.
  Json i = item_of("title: ''\nauthors: [A One, B Two]\ndoi: 'https://DOI.ORG/10.1/AbC'\narxiv_id: '9'\n", cr);
  EXPECT_EQ(i["type"], "article-journal");
  EXPECT_EQ(i["publisher"], "Pub");
  EXPECT_FALSE(i.contains("number"));
  // The first text in the list is taken, so the 5 before it is skipped.
  EXPECT_EQ(i["container-title"], "Journal A");
  EXPECT_EQ(i["title"], "From Crossref");
  EXPECT_EQ(i["volume"], "7");
  EXPECT_EQ(i["DOI"], "10.1/AbC");
  EXPECT_EQ(i["issued"]["date-parts"][0], Json::array({2019}));
  EXPECT_EQ(i["author"].size(), 2u);  // two and two: Crossref's names
  EXPECT_EQ(i["author"][1], Json({{"family", "Turing"}}));

  // Crossref has only two usable names, as "Org" has no family name. Against three authors in
  // metadata.yaml its shorter list is not used, or C Three would be lost.
  Json three = item_of("title: T\nauthors: [A One, B Two, C Three]\ndoi: 10.1/x\n", cr);
  EXPECT_EQ(three["author"].size(), 3u);
  EXPECT_EQ(three["author"][2]["family"], "Three");

  const std::string oa =
      R"({"work":{"title":"OA title","publication_date":"2018-03-04","biblio":{"first_page":"5","last_page":"12"},)"
      R"("primary_location":{"source":{"display_name":"OA Venue"}},"authorships":[{"author":{"display_name":"Grace Hopper"}},{}],"doi":"https://doi.org/10.9/OA"}})";
  Json o = item_of("title: ''\ndoi: '10.7/meta'\n", "", oa);
  EXPECT_EQ(o["title"], "OA title");
  EXPECT_EQ(o["page"], "5-12");
  EXPECT_EQ(o["container-title"], "OA Venue");
  EXPECT_EQ(o["issued"]["date-parts"][0], Json::array({2018, 3, 4}));
  // The second authorship is an empty object and adds no author.
  EXPECT_EQ(o["author"], Json::array({Json{{"family", "Hopper"}, {"given", "Grace"}}}));
  EXPECT_EQ(o["DOI"], "10.7/meta");
  // A blank doi in metadata.yaml reads as none, so the sidecar's counts.
  EXPECT_EQ(item_of("title: ''\ndoi: ''\n", "", oa)["DOI"], "10.9/OA");
  // An older openalex.json holds the work at its top level.
  Json top = item_of("title: ''\n", "", R"({"title":"Top","biblio":{"first_page":"5","last_page":"5"}})");
  EXPECT_EQ(top["title"], "Top");
  // Equal first and last pages give "5", not "5-5".
  EXPECT_EQ(top["page"], "5");
}

TEST(CslItem, DatesNamesAndDois) {
  EXPECT_EQ(*date_parts_from_iso("2021-07-15T10:00:00Z"), Json({{"date-parts", {{2021, 7, 15}}}}));
  EXPECT_EQ(*date_parts_from_iso("2021-07"), Json({{"date-parts", {{2021, 7}}}}));
  // Parts are read by position, so a zero month ends the date there. Keeping the 10 would turn the
  // day into a month.
  EXPECT_EQ(*date_parts_from_iso("2021-00-10"), Json({{"date-parts", {{2021}}}}));
  EXPECT_EQ(*date_parts_from_iso("2020-13-45"), Json({{"date-parts", {{2020, 13, 45}}}}));
  EXPECT_FALSE(date_parts_from_iso("0999-01-01"));
  EXPECT_FALSE(date_parts_from_iso("July 2021"));
  EXPECT_EQ(split_name("Ada Lovelace"), Json({{"family", "Lovelace"}, {"given", "Ada"}}));
  EXPECT_EQ(split_name("Lovelace, Ada"), Json({{"family", "Lovelace"}, {"given", "Ada"}}));
  EXPECT_EQ(split_name("Lovelace,"), Json({{"family", "Lovelace"}}));
  EXPECT_EQ(split_name("Plato"), Json({{"literal", "Plato"}}));
  EXPECT_EQ(split_name("  Jean   Paul  Sartre "), Json({{"family", "Sartre"}, {"given", "Jean Paul"}}));
  // Only the first comma separates the names; the rest, with its own comma, stays in the given
  // name.
  EXPECT_EQ(split_name("Smith, John, Jr."), Json({{"family", "Smith"}, {"given", "John, Jr."}}));
  EXPECT_EQ(normalize_doi("HTTPS://DOI.ORG/10.1/AbC"), "10.1/AbC");
  EXPECT_EQ(normalize_doi("doi: 10.1/x"), "10.1/x");
  // This host is not among the prefixes that are removed, so the text comes back unchanged.
  EXPECT_EQ(normalize_doi("http://dx.doi.org/10.1/x"), "http://dx.doi.org/10.1/x");
  EXPECT_FALSE(normalize_doi("  "));
  // Each source in turn yields no date until OpenAlex: the year 0999 is refused, and Crossref's
  // null is no year.
  Json i = item_of("title: T\npublished: 0999-01-01\n", R"({"message":{"issued":{"date-parts":[[null]]}}})",
                   R"({"work":{"publication_date":"2001-02-03"}})");
  EXPECT_EQ(i["issued"]["date-parts"][0], Json::array({2001, 2, 3}));
}

// A date kept as typed ("March 2019", as Zotero stores it) is cited with the year
// written beside it; a date that is a year already needs none.
TEST(CslItem, ADateAsTypedIsCitedWithItsYear) {
  EXPECT_EQ(item_of("title: T\npublished: March 2019\nyear: 2019\n")["issued"]["date-parts"][0][0], 2019);
  EXPECT_EQ(item_of("title: T\npublished: 2021-05\n")["issued"]["date-parts"][0], Json::array({2021, 5}));
  EXPECT_FALSE(item_of("title: T\npublished: March 2019\n").contains("issued"));
}

// An author named in literal_authors (a name Zotero keeps in one field) is cited
// as written; the others by family and given names, as before.
TEST(CslItem, ALiteralAuthorIsCitedAsWritten) {
  // The names are matched against authors, whose order is kept; literal_authors adds nobody.
  EXPECT_EQ(item_of("title: T\nauthors:\n  - Bat Consortium\n  - Ada Lovelace\nliteral_authors:\n  - Bat Consortium\n")["author"].dump(),
            R"([{"literal":"Bat Consortium"},{"family":"Lovelace","given":"Ada"}])");
  EXPECT_EQ(item_of("title: T\nauthors:\n  - Bat Consortium\n")["author"].dump(), R"([{"family":"Consortium","given":"Bat"}])");
}

TEST(CslItem, MissingMetadataIsAnErrorBadYamlIsNot) {
  TempDir dir;
  auto r = csl_item_for_paper(dir.path(), "p9");
  ASSERT_FALSE(r);
  EXPECT_THAT(r, HasError(::testing::StartsWith("read metadata.yaml of p9: ")));
  // Unreadable YAML counts as a record with nothing in it, so Crossref can still fill the title,
  // given here as plain text and elsewhere as a list.
  Json i = item_of("[: not yaml", R"({"message":{"title":"CR"}})");
  EXPECT_EQ(i["title"], "CR");
  // A paper that fails does not fail the batch; its id is reported in missing.
  auto batch = items_for_papers({{"p9", dir.path()}});
  EXPECT_TRUE(batch.items.empty());
  EXPECT_EQ(batch.missing, std::vector<std::string>{"p9"});
}

TEST(CslItem, SanitizeItem) {
  EXPECT_EQ((*sanitize_item(Json{{"id", 7}}))["id"], "7");
  EXPECT_FALSE(sanitize_item(Json{{"id", "  "}}));
  EXPECT_FALSE(sanitize_item(Json{{"title", "x"}}));
  EXPECT_FALSE(sanitize_item(Json::array()));
  Json in = {{"id", " a "},
             {"volume", 3.5},
             {"note", ""},
             {"flag", true},
             {"count", 4},
             {"author", Json::array({Json{{"given", " Plato "}}, Json{{"literal", ""}}, 5,
                                     Json{{"family", " Curie "}, {"given", " "}, {"comma-suffix", true}, {"x", 1}}})},
             {"issued", Json{{"date-parts", Json::array({Json::array({"2020", " 5 "})})}}},
             {"accessed", Json{{"date-parts", Json::array({Json::array({0})})}, {"raw", "2020-01"}}},
             {"submitted", "2020"}};
  // The blank note, the boolean flag and the plain-text submitted date are dropped. Volume 3.5
  // becomes text while count stays a number. A person with only a given name turns into a literal,
  // and accessed loses its zero date but stays because raw still dates it.
  Json out = *sanitize_item(in);
  EXPECT_EQ(out.dump(),
            "{\"accessed\":{\"raw\":\"2020-01\"},\"author\":[{\"literal\":\"Plato\"},{\"literal\":\"\"},"
            "{\"comma-suffix\":true,\"family\":\"Curie\"}],\"count\":4,\"id\":\"a\",\"issued\":{\"date-parts\":[[2020,5]]},"
            "\"volume\":\"3.5\"}");
}

// Dates pass as CSL-JSON has them: ranges, seasons, approximate dates and the
// text forms the processor reads itself; what is no date is left out.
TEST(CslItem, SanitizeItemKeepsEveryFormOfDate) {
  // The rows show that a season or circa is kept beside a date, but a season alone does not date
  // an item, and that a range loses an end that is no date while its start stays.
  struct Case {
    const char* name;
    const char* in;    // the item's "issued"
    const char* want;  // the sanitized "issued", or nullptr when it is left out
  } cases[] = {
      {"a year range", R"({"date-parts":[[1974],[2003]]})", R"({"date-parts":[[1974],[2003]]})"},
      {"a range of full dates", R"({"date-parts":[[1984,3,1],["1986"," 5 ",2]]})",
       R"({"date-parts":[[1984,3,1],[1986,5,2]]})"},
      {"a range whose end is no date", R"({"date-parts":[[1984],[0]]})", R"({"date-parts":[[1984]]})"},
      {"a season as a number", R"({"date-parts":[[1998]],"season":2})", R"({"date-parts":[[1998]],"season":2})"},
      {"a season as text", R"({"date-parts":[[1998]],"season":" Spring "})",
       R"({"date-parts":[[1998]],"season":"Spring"})"},
      {"circa", R"({"date-parts":[[1900]],"circa":true})", R"({"circa":true,"date-parts":[[1900]]})"},
      {"circa as a number", R"({"date-parts":[[1900]],"circa":1})", R"({"circa":1,"date-parts":[[1900]]})"},
      {"a literal date", R"({"literal":"Han dynasty"})", R"({"literal":"Han dynasty"})"},
      {"a raw date", R"({"raw":"1974/2003"})", R"({"raw":"1974/2003"})"},
      {"a raw date beside its parts", R"({"date-parts":[[2020,1]],"raw":"January 2020"})",
       R"({"date-parts":[[2020,1]],"raw":"January 2020"})"},
      {"a season alone", R"({"season":3})", nullptr},
      {"no date at all", R"({"date-parts":[[0]],"literal":" "})", nullptr},
  };
  for (const auto& c : cases) {
    Json in = {{"id", "w"}, {"issued", Json::parse(c.in)}};
    auto out = sanitize_item(in);
    // Stops the test here, since the lines below dereference out; the case name tells which row
    // failed.
    ASSERT_TRUE(out) << c.name;
    if (!c.want) {
      EXPECT_FALSE(out->contains("issued")) << c.name << ": " << out->dump();
      continue;
    }
    ASSERT_TRUE(out->contains("issued")) << c.name;
    // The expected text is parsed and dumped again, so spacing and member order in the table do
    // not matter.
    EXPECT_EQ((*out)["issued"].dump(), Json::parse(c.want).dump()) << c.name;
  }
}

}  // namespace
}  // namespace paperloom_core::citations::item
