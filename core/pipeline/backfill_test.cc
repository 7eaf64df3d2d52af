/*
 * Tests the backfill from its parts to the whole: the placeholder rule, the candidates built from
 * inline JSON records, and then a run over real files in a temporary folder. The last test runs in
 * steps on one folder, each depending on the files that the previous step left there.
 */
#include "core/pipeline/backfill.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fetch/metadata_writer.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pipeline::backfill {
namespace {

using Json = nlohmann::ordered_json;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// The comparison is case-sensitive, so "untitled" passes as a real title.
TEST(Backfill, PlaceholderTitles) {
  EXPECT_TRUE(is_placeholder_title("  "));
  EXPECT_TRUE(is_placeholder_title("Untitled"));
  EXPECT_TRUE(is_placeholder_title("Untitled (doi:10.1/x)"));
  EXPECT_FALSE(is_placeholder_title("untitled"));
  EXPECT_FALSE(is_placeholder_title("A Real Title"));
}

TEST(Backfill, CrossrefCandidate) {
  // The author list has one entry for each naming case; {"given":"Only"} yields no name, which is
  // why five entries give four authors.
  Json r = Json::parse(R"({"title":["  Deep Learning "],"author":[
      {"given":"Yann","family":"LeCun"},{"family":"Bengio"},{"given":"Only"},{"name":"Consortium"},
      {"given":"","family":"","name":"Named"}],
    "abstract":"<jats:p>A &amp;lt; B</jats:p>","issued":{"date-parts":[[1700]]},
    "published-print":{"date-parts":[[2020,5,1]]},"container-title":["Nature"]})");
  MetadataCandidate c = candidate_from_crossref_message(r);
  EXPECT_EQ(c.title, "Deep Learning");
  EXPECT_EQ(c.authors, (std::vector<std::string>{"Yann LeCun", "Bengio", "Consortium", "Named"}));
  EXPECT_EQ(c.abstract, "A < B");
  // The "issued" year 1700 lies below the accepted 1800, so the date falls through to
  // "published-print".
  EXPECT_EQ(c.published, "2020-05-01");
  EXPECT_EQ(c.venue, "Nature");
  // A year alone in "issued" still wins over the full date in "published-print".
  EXPECT_EQ(candidate_from_crossref_message(Json::parse(R"({"issued":{"date-parts":[[2021]]},"published-print":{"date-parts":[[2020,5,1]]}})")).published,
            "2021");
  // Month 13 is out of range, which drops the day too and keeps the year.
  EXPECT_EQ(candidate_from_crossref_message(Json::parse(R"({"issued":{"date-parts":[[2021,13,1]]}})")).published, "2021");
  EXPECT_EQ(candidate_from_crossref_message(Json(3)), MetadataCandidate{});
}

TEST(Backfill, AuthorshipNames) {
  struct Case {
    const char* json;
    std::optional<std::string> name;
  };
  // Outer white space goes, including U+00A0 and U+3000, while the double blank inside the name
  // stays. U+200B and U+FEFF are not white space in Unicode, so a name made of one of them is
  // kept.
  const Case cases[] = {
      {R"({"author":{"display_name":"  Ada  Lovelace\n"}})", "Ada  Lovelace"},
      {R"({"author":{"display_name":"\u00a0\u3000"}})", std::nullopt},
      {R"({"author":{"display_name":"\u200b"}})", "\u200b"},
      {R"({"author":{"display_name":"\ufeff"}})", "\ufeff"},
      {R"({"author":null})", std::nullopt},
      {R"({"author":{"display_name":null}})", std::nullopt},
      {R"({"author":{"display_name":5}})", std::nullopt},
      {R"("just text")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(authorship_display_name(Json::parse(c.json)), c.name) << c.json;
  // An authorship without a usable name is skipped and leaves no empty entry between "A" and "C".
  auto w = candidate_from_openalex_work(Json::parse(R"({"authorships":[{"author":{"display_name":"A"}},{},{"author":{"display_name":"C"}}]})"));
  EXPECT_EQ(w.authors, (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(candidate_from_openalex_work(Json::parse(R"({"authorships":{}})")).authors.empty());
}

TEST(Backfill, FillsOnlyWhatIsMissingCrossrefFirst) {
  TempDir d;
  // The metadata holds a venue but no journal reference, to show that the two are separate fields.
  write_file(d / "metadata.yaml", "title: \"Untitled (doi:10.1/x)\"\ndoi: \"10.1/x\"\nvenue: \"Kept\"\n");
  write_file(d / "crossref.json", R"({"version":1,"message":{"title":["Real Title"],"container-title":["J"]}})");
  write_file(d / "openalex.json",
             R"({"work":{"display_name":"Other","publication_date":" 2020-01-02 ","authorships":[{"author":{"display_name":"Ada"}}]}})");
  auto r = backfill_metadata_from_sidecars(d.path());
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(*r);
  auto m = fetch::metadata_writer::try_parse(read_file(d / "metadata.yaml"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->title, "Real Title");
  // The Crossref record has no authors, so these come from OpenAlex, while the title stays with
  // Crossref.
  EXPECT_EQ(m->authors, (std::vector<std::string>{"Ada"}));
  EXPECT_EQ(m->published, "2020-01-02");
  EXPECT_EQ(m->journal_ref, "J");
  EXPECT_EQ(m->venue, "Kept");
  // Neither sidecar has an abstract. The gap therefore remains, and the second run below gets as
  // far as the sidecars before it finds nothing to fill.
  EXPECT_FALSE(m->abstract);
  // A second run changes nothing.
  std::string before = read_file(d / "metadata.yaml");
  EXPECT_FALSE(*backfill_metadata_from_sidecars(d.path()));
  EXPECT_EQ(read_file(d / "metadata.yaml"), before);

  // Metadata that doesn't parse is an error, whereas a folder without metadata gives a plain
  // false.
  write_file(d / "metadata.yaml", "title: [unclosed");
  EXPECT_FALSE(backfill_metadata_from_sidecars(d.path()).has_value());
  TempDir none;
  EXPECT_FALSE(*backfill_metadata_from_sidecars(none.path()));
}

}  // namespace
}  // namespace paperloom_core::pipeline::backfill
