/*
 * Checks name keys, identifier parsing and list merging by calling the pure functions directly,
 * and checks profile resolution, enrichment, merging and queries against a temporary library.
 * Database tests write papers through the normal upsert, then read `author_profiles` and `authors`
 * with raw SQL, so they pin the stored rows as well as the returned values. Profiles accumulate
 * within a test: a later write resolves against what earlier writes left behind, so the order of
 * the writes is part of each scenario.
 */
#include "core/db/authors.h"
#include "core/db/authors_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::db::authors {
namespace {

using paperloom_testing::TempLibrary;
using testing::count;
using testing::must_open;
using testing::must_upsert;
using testing::rows;
using Rows = std::vector<std::vector<std::string>>;
using nlohmann::ordered_json;

// Pins the key that decides which spellings land in one bucket. Changing an expected key here
// means profiles already stored under the old key would no longer be found by name.
TEST(NameKey, FoldsAndBucketsSpellings) {
  struct Case {
    const char* name;
    const char* key;
    std::optional<std::string> family, given;
  };
  // The first comma separates family from given names, so "Smith, John, Jr." keeps "John, Jr." as
  // given; without a comma the last word is the family name. The initial is the first letter, not
  // the first character: "3rd" gives r and "42" gives none. With nothing before the comma, the key
  // is the whole folded text without a bar.
  std::vector<Case> cases = {
      {"Smith, John", "smith|j", "Smith", "John"},
      {"John Smith", "smith|j", "Smith", "John"},
      {"J. Smith", "smith|j", "Smith", "J."},
      {"Smith, J.A.", "smith|j", "Smith", "J.A."},
      {"Müller, Jürgen", "muller|j", "Müller", "Jürgen"},
      {"José García", "garcia|j", "García", "José"},
      {"Łukasz Kowalski", "kowalski|ł", "Kowalski", "Łukasz"},
      {"Ludwig van Beethoven", "beethoven|l", "Beethoven", "Ludwig van"},
      {"van Beethoven, Ludwig", "van beethoven|l", "van Beethoven", "Ludwig"},
      {"Plato", "plato|", "Plato", std::nullopt},
      {"Smith, 3rd", "smith|r", "Smith", "3rd"},
      {"Smith, 42", "smith|", "Smith", "42"},
      {", John", ", john", std::nullopt, "John"},
      {"Smith, John, Jr.", "smith|j", "Smith", "John, Jr."},
      {"  \t ", "", std::nullopt, std::nullopt},
      {"Straße, Ärne", "strase|a", "Straße", "Ärne"},
      {"Ørsted\u3000Hans", "hans|o", "Hans", "Ørsted"},
  };
  // The name is streamed into each expectation because all the cases share the same three lines,
  // and a failure would otherwise not tell which spelling broke.
  for (const auto& c : cases) {
    auto n = normalize_name(c.name);
    EXPECT_EQ(n.key, c.key) << c.name;
    EXPECT_EQ(n.family_name, c.family) << c.name;
    EXPECT_EQ(n.given_names, c.given) << c.name;
  }
  // The function maps one character to one character, so Æ can be lower-cased but not spelled out
  // as two letters, and ß becomes a single s. That is why "Straße" has the key "strase" above.
  EXPECT_EQ(ascii_fold_char_lower(U'Ő'), U'o');
  EXPECT_EQ(ascii_fold_char_lower(U'Æ'), U'æ');
  EXPECT_EQ(ascii_fold_char_lower(U'ß'), U's');
}

TEST(Identifiers, OrcidAndOpenAlexNormalForms) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // Surrounding blanks, a URL prefix and trailing slashes are dropped, and a final x is
  // upper-cased. The 20-character inputs and the one without hyphens are rejected, while 19
  // characters grouped 3-6-4-3 pass unchanged, so the hyphens need not stand at the usual places.
  for (const Case& c : std::vector<Case>{
           {"https://orcid.org/0000-0002-1825-009x/", "0000-0002-1825-009X"},
           {"  0000-0002-1825-0097 ", "0000-0002-1825-0097"},
           {"0000000218250097", std::nullopt},
           {"0000-0002-1825-00977", std::nullopt},
           {"00-000002-1825-0097X", std::nullopt},
           {"000-000002-1825-009", "000-000002-1825-009"},
           {"", std::nullopt},
           {"///", std::nullopt},
       }) {
    EXPECT_EQ(normalize_orcid(c.in), c.want) << c.in;
  }
  // The last path segment counts, whatever stands before it. It must be a capital A followed by
  // digits alone, with at least one digit: "a123", "A" and "A12x" all give nothing.
  for (const Case& c : std::vector<Case>{
           {"https://openalex.org/A123//", "A123"},
           {"  A123 ", "A123"},
           {"authors/A123", "A123"},
           {"a123", std::nullopt},
           {"W123", std::nullopt},
           {"A", std::nullopt},
           {"A12x", std::nullopt},
       }) {
    EXPECT_EQ(normalize_openalex_author_id(c.in), c.want) << c.in;
  }
}

// Gives each test its own empty library, with helpers for the two ways in: resolving a list
// directly, or writing a whole paper.
class ResolveTest : public ::testing::Test {
 protected:
  // Must stay declared before `conn`: members are initialised in declaration order and `conn`
  // opens the root of `lib`. Destruction runs in reverse, so the connection goes before the
  // library.
  TempLibrary lib;
  IndexConnection conn = must_open(lib.root());

  // Resolves without writing a paper, so the profiles it creates have no `authors` row pointing to
  // them. A failure is recorded and yields an empty list, which is why callers check the size
  // before indexing.
  std::vector<ResolvedAuthor> resolve(std::vector<AuthorInput> inputs) {
    auto r = conn.call([&](Db& db) { return resolve_authors_tx(db, inputs); });
    EXPECT_THAT(r, IsOk());
    return r.value_or(std::vector<ResolvedAuthor>{});
  }
  // Writes a paper whose authors are `inputs`.
  void write(std::string id, std::vector<AuthorInput> inputs) {
    // Goes through the full paper upsert, so the old author rows are replaced and orphaned name
    // profiles are cleaned up as well. Using an id again rewrites that paper, which the upgrade
    // tests rely on.
    auto p = testing::paper(std::move(id), "T");
    p.author_inputs = std::move(inputs);
    must_upsert(conn, std::move(p));
  }
  // With the defaults, the name is the sole evidence for the author. The source is always
  // OpenAlex, even when no id is given.
  static AuthorInput in(std::string name, std::optional<std::string> orcid = std::nullopt,
                        std::optional<std::string> openalex = std::nullopt) {
    return AuthorInput{std::move(name), std::move(orcid), std::move(openalex), AuthorSource::Openalex};
  }
};

TEST_F(ResolveTest, NamesShareAProfileAndShortNamesAreSkipped) {
  // "X" is below the two-character minimum and gets no entry, so results do not line up with input
  // positions: "J. Smith" is input 2 but result 1.
  auto r = resolve({in("Smith, John"), in("X"), in("  J. Smith ")});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].author_id, r[1].author_id);
  EXPECT_EQ(r[1].name, "J. Smith");
  EXPECT_TRUE(r[0].author_id.starts_with("au_name_"));
  // The first spelling supplies the display, family and given names; the second one, sharing the
  // key `smith|j`, adds just an alias, stored trimmed.
  EXPECT_EQ(rows(conn, "SELECT display_name, name_key, identity_tier, aliases_json, family_name, given_names "
                       "FROM author_profiles"),
            (Rows{{"Smith, John", "smith|j", "name", R"(["Smith, John","J. Smith"])", "Smith", "John"}}));
  resolve({in("j. smith"), in("J. SMITH")});  // same up to ASCII case: no new alias
  EXPECT_EQ(rows(conn, "SELECT aliases_json FROM author_profiles"), (Rows{{R"(["Smith, John","J. Smith"])"}}));
  // Alias comparison ignores case for ASCII letters alone. É and é therefore count as different
  // and add an alias, although the name key folds both to `garcia|j`.
  resolve({in("José García"), in("JOSÉ García")});
  EXPECT_EQ(rows(conn, "SELECT aliases_json FROM author_profiles WHERE name_key = 'garcia|j'"),
            (Rows{{R"(["José García","JOSÉ García"])"}}));
}

// An ORCID may claim a name profile in place when no other paper uses it. Otherwise the papers
// already attached could belong to a different person of the same name, so a new profile is made.
TEST_F(ResolveTest, AnOrcidUpgradesAnUnusedNameProfileOrSplitsAUsedOne) {
  write("p1", {in("Ada Lovelace")});
  auto id = rows(conn, "SELECT id FROM author_profiles")[0][0];
  // Re-indexing p1 with an ORCID: the profile is used only by p1 itself.
  write("p1", {in("A. Lovelace", "0000-0000-0000-0001")});
  // The unchanged id proves an upgrade rather than a delete and insert. It works because p1's old
  // author rows are deleted before resolution, leaving the profile with no references at that
  // moment. The display name follows the new spelling.
  EXPECT_EQ(rows(conn, "SELECT id, identity_tier, orcid, display_name FROM author_profiles"),
            (Rows{{id, "orcid", "0000-0000-0000-0001", "A. Lovelace"}}));

  write("p2", {in("Grace Hopper")});
  write("p3", {in("Grace Hopper")});
  // The tier filter finds a single row, because the Lovelace profile was raised to the orcid tier
  // above.
  auto name_id = rows(conn, "SELECT id FROM author_profiles WHERE identity_tier = 'name'")[0][0];
  // p2 still references the name profile when p3 is resolved, so the ORCID gets a profile of its
  // own and p2 keeps pointing to the old one.
  write("p3", {in("Grace Hopper", "0000-0000-0000-0002")});
  EXPECT_EQ(rows(conn, "SELECT identity_tier FROM author_profiles WHERE name_key = 'hopper|g' ORDER BY identity_tier"),
            (Rows{{"name"}, {"orcid"}}));
  EXPECT_EQ(rows(conn, "SELECT author_id FROM authors WHERE paper_id = 'p2'"), (Rows{{name_id}}));

  // A stored ORCID wins over the name; only the time, aliases and a missing OpenAlex id change.
  write("p4", {in("Totally Different", "https://orcid.org/0000-0000-0000-0002", "A55")});
  EXPECT_EQ(rows(conn, "SELECT display_name, openalex_id FROM author_profiles WHERE orcid = '0000-0000-0000-0002'"),
            (Rows{{"Grace Hopper", "A55"}}));
}

TEST_F(ResolveTest, AnIdHeldByAnotherProfileNeverFailsThePaper) {
  // The OpenAlex profile of a person, then a paper that brings their ORCID
  // together with that OpenAlex id: the ORCID pins the same profile.
  write("p1", {in("Ada Lovelace", std::nullopt, "A1")});
  // The ORCID is unknown, but A1 finds p1's profile, which has no ORCID yet. That profile takes it
  // and rises to the orcid tier, leaving one row.
  write("p2", {in("Ada Lovelace", "0000-0000-0000-0001", "A1")});
  EXPECT_EQ(rows(conn, "SELECT identity_tier, orcid, openalex_id FROM author_profiles"),
            (Rows{{"orcid", "0000-0000-0000-0001", "A1"}}));

  // An ORCID profile without OpenAlex id, and an OpenAlex id that another
  // profile (with another ORCID) holds: the paper indexes, the id is left off.
  write("p3", {in("Alan Turing", "0000-0000-0000-0003")});
  write("p4", {in("Alan Turing", "0000-0000-0000-0004", "A9")});
  // The ORCID ending in 3 selects its profile, which has no OpenAlex id. A9 already belongs to the
  // profile ending in 4, so it is not copied over.
  write("p5", {in("Alan Turing", "0000-0000-0000-0003", "A9")});
  EXPECT_EQ(rows(conn, "SELECT orcid, openalex_id FROM author_profiles WHERE name_key = 'turing|a' ORDER BY orcid"),
            (Rows{{"0000-0000-0000-0003", "NULL"}, {"0000-0000-0000-0004", "A9"}}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers WHERE id = 'p5'"), 1);
  // Here the ORCID is new and A9 leads to a profile with a different ORCID, which must not be
  // overwritten. A third profile is created without the OpenAlex id.
  write("p6", {in("Alan Turing", "0000-0000-0000-0005", "A9")});
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM author_profiles WHERE orcid = '0000-0000-0000-0005' AND openalex_id IS NULL"),
            1);
  auto anomalies = list_anomalies(conn);
  ASSERT_TRUE(anomalies);
  bool seen = false;
  // The flag accumulates over the whole list, so other anomalies may appear beside this one. The
  // three ids are the Turing profiles with ORCIDs ending in 3, 4 and 5.
  for (const auto& a : *anomalies) seen |= a.kind == "multiple-orcids-same-name" && a.author_ids.size() == 3;
  EXPECT_TRUE(seen);

  // An OpenAlex profile without ORCID and an ORCID profile whose OpenAlex id
  // could not be stored: shown as one person split in two.
  write("p7", {in("Mary Somerville", std::nullopt, "A70")});
  // Sharing a name with the A70 profile is not enough for this ORCID to claim it, so a second
  // profile appears. p9 then brings both ids together: the ORCID matches first and A70 stays where
  // it is.
  write("p8", {in("Mary Somerville", "0000-0000-0000-0007")});
  write("p9", {in("Mary Somerville", "0000-0000-0000-0007", "A70")});
  anomalies = list_anomalies(conn);
  ASSERT_TRUE(anomalies);
  seen = false;
  for (const auto& a : *anomalies) seen |= a.kind == "split-identity" && a.author_ids.size() == 2;
  EXPECT_TRUE(seen);
}

TEST_F(ResolveTest, OpenAlexPathAndOrphansAfterRewrites) {
  write("p1", {in("Ada Lovelace")});
  // As with an ORCID, a name profile used by p1 alone is upgraded in place, and the id is stored
  // in its short form, A7.
  write("p1", {in("Ada Lovelace", std::nullopt, "https://openalex.org/A7")});
  EXPECT_EQ(rows(conn, "SELECT identity_tier, openalex_id, orcid FROM author_profiles"),
            (Rows{{"openalex", "A7", "NULL"}}));
  write("p1", {in("Someone New")});
  // The OpenAlex profile outlives its papers; the name one would not.
  EXPECT_EQ(rows(conn, "SELECT display_name, identity_tier FROM author_profiles ORDER BY display_name"),
            (Rows{{"Ada Lovelace", "openalex"}, {"Someone New", "name"}}));
  // Nothing is left to remove: "Someone New" is name-tier but referenced by p1, and "Ada Lovelace"
  // is unreferenced but not name-tier.
  auto removed = conn.call([](Db& db) { return cleanup_orphans_tx(db); });
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
}

TEST(OpenAlexInputs, FromAWorkAndMergedIntoTheMetadataList) {
  auto work = ordered_json::parse(R"({"authorships":[
    {"raw_author_name":"J. Smith","author":{"id":"https://openalex.org/A1","display_name":"John Smith","orcid":"https://orcid.org/0000-0000-0000-0001"}},
    {"raw_author_name":"","author":{"display_name":"Ignored Name"}},
    {"author":{"display_name":"Mary Jones","id":"A2","orcid":null}},
    "junk",
    {"raw_author_name":"Extra Person","author":{"id":"A3"}}
  ]})");
  // Entries that cannot be used, such as "junk", still yield a blank input, which keeps the
  // indexes equal to the positions in `authorships`. Ids are copied as written; normalising them
  // is left to resolution.
  auto oa = inputs_from_openalex_work(work);
  ASSERT_EQ(oa.size(), 5u);
  EXPECT_EQ(oa[0], (AuthorInput{"J. Smith", "https://orcid.org/0000-0000-0000-0001", "https://openalex.org/A1",
                                AuthorSource::Openalex}));
  // An empty `raw_author_name` is taken as it is. The fallback to `display_name` applies when the
  // member is missing, as for Mary Jones.
  EXPECT_EQ(oa[1].name, "");
  EXPECT_EQ(oa[2], (AuthorInput{"Mary Jones", std::nullopt, "A2", AuthorSource::Openalex}));
  EXPECT_EQ(oa[3], (AuthorInput{"", std::nullopt, std::nullopt, AuthorSource::Openalex}));
  EXPECT_TRUE(inputs_from_openalex_work(ordered_json::parse(R"({"authorships":{}})")).empty());
  EXPECT_TRUE(inputs_from_openalex_work(ordered_json::parse("[]")).empty());

  std::vector<AuthorInput> meta = {{"Smith, John", std::nullopt, std::nullopt, AuthorSource::Arxiv},
                                   {"Jones, Mary", std::nullopt, std::nullopt, AuthorSource::Arxiv},
                                   {"Nobody Here", std::nullopt, std::nullopt, AuthorSource::Arxiv}};
  // Metadata names, order and source win, and OpenAlex contributes ids. "Jones, Mary" is at
  // position 1 but her OpenAlex entry is at 2, so they are matched by the key `jones|m`. "Extra
  // Person" is unmatched and appended, while the blank entries are dropped, giving 3 + 1 = 4.
  auto merged = merge_openalex_into_arxiv(meta, oa);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0], (AuthorInput{"Smith, John", "https://orcid.org/0000-0000-0000-0001", "https://openalex.org/A1",
                                    AuthorSource::Arxiv}));
  EXPECT_EQ(merged[1], (AuthorInput{"Jones, Mary", std::nullopt, "A2", AuthorSource::Arxiv}));
  EXPECT_EQ(merged[2].openalex_id, std::nullopt);
  EXPECT_EQ(merged[3], (AuthorInput{"Extra Person", std::nullopt, "A3", AuthorSource::Openalex}));

  // Two OpenAlex entries of one key, neither at the metadata position: the
  // later one is taken, the earlier appended.
  std::vector<AuthorInput> one = {{"Lee, Ann", std::nullopt, std::nullopt, AuthorSource::Arxiv}};
  std::vector<AuthorInput> two = {{"Bob Zed", std::nullopt, "A9", AuthorSource::Openalex},
                                  {"A. Lee", std::nullopt, "A10", AuthorSource::Openalex},
                                  {"Ann Lee", std::nullopt, "A11", AuthorSource::Openalex}};
  // An entry is used up by one metadata author at most, so "A. Lee" survives as an author of its
  // own. The unmatched entries keep their OpenAlex order.
  auto m2 = merge_openalex_into_arxiv(one, two);
  ASSERT_EQ(m2.size(), 3u);
  EXPECT_EQ(m2[0].openalex_id, "A11");
  EXPECT_EQ(m2[1].name, "Bob Zed");
  EXPECT_EQ(m2[2].name, "A. Lee");
  EXPECT_EQ(merge_openalex_into_arxiv({}, two).size(), 3u);
}

TEST(Affiliations, UnionAndCanonicalOrder) {
  std::vector<Affiliation> a = {{"Example Institute", std::nullopt, 2018, 2019}, {"  ", std::nullopt, 1, 1}};
  std::vector<Affiliation> b = {{"example institute ", "GB", std::nullopt, 2021}, {"Zeta Lab", std::nullopt, std::nullopt, std::nullopt},
                                {"Alpha Lab", "FR", 2021, 2021}};
  // Names match after trimming and without regard to case, and the first list's spelling stays.
  // The missing country is filled in and the years widen: 2018–2019 joined with an open start and
  // 2021 gives 2018–2021. The entry with a blank name disappears, and the result is sorted rather
  // than left in input order.
  auto u = union_affiliations(a, b);
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(to_json(u).dump(),
            R"([{"name":"Alpha Lab","country":"FR","yearFirst":2021,"yearLast":2021},)"
            R"({"name":"Example Institute","country":"GB","yearFirst":2018,"yearLast":2021},{"name":"Zeta Lab"}])");
  // One bad element rejects the whole text: a missing name or a year given as a string is enough.
  // Unknown members and a null country are accepted.
  EXPECT_FALSE(parse_affiliations(R"([{"country":"GB"}])"));
  EXPECT_FALSE(parse_affiliations(R"([{"name":"X","yearFirst":"2020"}])"));
  EXPECT_TRUE(parse_affiliations(R"([{"name":"X","extra":1,"country":null}])"));
}

TEST_F(ResolveTest, EnrichmentMergesInstitutionsAndYears) {
  write("p", {in("Ada Lovelace", std::nullopt, "A1")});
  auto id = rows(conn, "SELECT id FROM author_profiles")[0][0];
  testing::exec(conn, "UPDATE author_profiles SET affiliations_json = "
                      "'[{\"name\":\"Example Institute\",\"yearFirst\":2018,\"yearLast\":2019},{\"name\":\"No Years\"}]' "
                      "WHERE id = '" + id + "'");
  // The lower-case institution must match the stored "Example Institute", and the last one has no
  // display name and must be skipped.
  auto ship = ordered_json::parse(R"({"author":{"id":"A1","orcid":"https://orcid.org/0000-0000-0000-0042"},
    "institutions":[{"display_name":"example institute","country_code":"GB"},{"display_name":"No Years"},
                    {"country_code":"XX"}]})");
  auto r = conn.call([&](Db& db) { return enrich_profile_from_openalex(db, id, ship, 2021); });
  ASSERT_THAT(r, IsOk());
  // The work's year 2021 extends a range that already exists, but "No Years" stays without years
  // although it matched too.
  EXPECT_EQ(rows(conn, "SELECT orcid, affiliations_json, last_known_year FROM author_profiles"),
            (Rows{{"0000-0000-0000-0042",
                   R"([{"name":"Example Institute","country":"GB","yearFirst":2018,"yearLast":2021},{"name":"No Years"}])",
                   "2021"}}));
  testing::exec(conn, "UPDATE author_profiles SET affiliations_json = 'not json', last_known_year = NULL");
  // Unreadable stored affiliations count as an empty list instead of failing the enrichment, and
  // are rewritten as `[]`. With neither a stored nor a given year, the column becomes 0 rather
  // than staying NULL.
  r = conn.call([&](Db& db) { return enrich_profile_from_openalex(db, id, ordered_json::object(), std::nullopt); });
  ASSERT_TRUE(r);
  EXPECT_EQ(rows(conn, "SELECT affiliations_json, last_known_year FROM author_profiles"), (Rows{{"[]", "0"}}));
}

// A separate suite name on the same fixture, so merge tests can be filtered on their own.
class MergeTest : public ResolveTest {};

TEST_F(MergeTest, MergeCombinesAndRepointsPapers) {
  write("p1", {in("J. Smith")});
  // p1 still uses the name profile, so this ORCID creates a second one, which gives the test two
  // profiles to merge.
  write("p2", {in("John Smith", "0000-0000-0000-0001")});
  auto keep = rows(conn, "SELECT id FROM author_profiles WHERE identity_tier = 'name'")[0][0];
  auto gone = rows(conn, "SELECT id FROM author_profiles WHERE identity_tier = 'orcid'")[0][0];
  testing::exec(conn, "UPDATE author_profiles SET aliases_json = '[\"J. Smith\"]', last_known_year = 2019, works_count = 5 "
                      "WHERE id = '" + keep + "'");
  testing::exec(conn, "UPDATE author_profiles SET aliases_json = '[\"John Smith\",\"JOHN SMITH\",\" \"]', "
                      "last_known_year = 2021, works_count = 50, homepage = 'https://x' WHERE id = '" + gone + "'");
  ASSERT_TRUE(merge_authors(conn, keep, gone));
  // The survivor keeps its id, display name and its own values where it has them, so `works_count`
  // stays 5 rather than 50. Gaps such as the ORCID and homepage are filled from the absorbed
  // profile. The tier is the stronger of the two and the year the later. Aliases lose the blank
  // and the spelling that differs only in case.
  EXPECT_EQ(rows(conn, "SELECT id, display_name, identity_tier, orcid, aliases_json, last_known_year, works_count, homepage "
                       "FROM author_profiles"),
            (Rows{{keep, "J. Smith", "orcid", "0000-0000-0000-0001", R"(["J. Smith","John Smith"])", "2021", "5",
                   "https://x"}}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM authors WHERE author_id = '" + keep + "'"), 2);

  auto self = merge_authors(conn, keep, keep);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().kind(), error::Kind::Invalid);
  EXPECT_EQ(self.error().display(), "Cannot merge an author into itself.");
  // Both ids are unknown and the error names the one to keep, so callers see that id reported
  // first.
  auto missing = merge_authors(conn, "nope", "also-nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Other(\"Author nope not found\")");
}

TEST_F(MergeTest, DifferentOrcidsKeepTheSurvivorsAndDeleteDetachesPapers) {
  write("p1", {in("Ann Lee", "0000-0000-0000-0001")});
  write("p2", {in("Ann Lee", "0000-0000-0000-0002")});
  auto a = rows(conn, "SELECT id FROM author_profiles WHERE orcid LIKE '%1'")[0][0];
  auto b = rows(conn, "SELECT id FROM author_profiles WHERE orcid LIKE '%2'")[0][0];
  // Each profile has an ORCID, so the absorbed one's is lost with its row instead of replacing the
  // survivor's.
  ASSERT_TRUE(merge_authors(conn, a, b));
  EXPECT_EQ(rows(conn, "SELECT orcid FROM author_profiles"), (Rows{{"0000-0000-0000-0001"}}));

  auto gone = delete_author(conn, "ghost");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "Other(\"Author ghost not found\")");
  ASSERT_TRUE(delete_author(conn, a));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM author_profiles"), 0);
  // Two rows, because the merge had already moved p2's appearance to `a`. Deleting a profile
  // clears the link and leaves the papers' author lists intact.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM authors WHERE author_id IS NULL"), 2);
}

TEST_F(ResolveTest, ProfileQueriesAndAnomalies) {
  auto empty_list = list_authors(conn);
  ASSERT_TRUE(empty_list);
  EXPECT_TRUE(empty_list->empty());
  auto none = get_author(conn, "x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto p1 = testing::paper("p1", "Zebra paper");
  p1.year = 2019;
  p1.author_inputs = {in("Ann Lee", "0000-0000-0000-0001"), in("Bob Ray", std::nullopt, "A2"), in("Cy Dee")};
  must_upsert(conn, p1);
  auto p2 = testing::paper("p2", "Alpha paper");
  // The same person twice on one paper makes two `authors` rows, which separates counting papers
  // from counting appearances.
  p2.author_inputs = {in("Ann Lee", "0000-0000-0000-0001"), in("Ann Lee", "0000-0000-0000-0001")};
  must_upsert(conn, p2);
  // Inserted directly to get states the upsert would not produce here: strong profiles with no
  // papers, and a display name containing a bar. `amb` shares the key `dee|c` with the "Cy Dee" of
  // p1.
  testing::exec(conn, "INSERT INTO author_profiles (id, display_name, name_key, identity_tier, orcid, created_at) "
                      "VALUES ('lone', 'Lone Wolf', 'wolf|l', 'orcid', '0000-0000-0000-0009', 1),"
                      "('amb', 'Cy Dee|Dee', 'dee|c', 'openalex', NULL, 2)");

  auto list = list_authors(conn);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0].display_name, "Ann Lee");
  // Ann has three author rows but two distinct papers.
  EXPECT_EQ((*list)[0].paper_count, 2);
  // Taken from the papers' years, since her profile's own column is still empty, as the null in
  // the `get_author` result below shows. p2 has no year and does not disturb it.
  EXPECT_EQ((*list)[0].last_known_year, 2019);
  EXPECT_EQ(json::write(list->back()).dump(),
            R"({"id":"lone","displayName":"Lone Wolf","identityTier":"orcid","orcid":"0000-0000-0000-0009","openalexId":null,"paperCount":0,"lastKnownYear":null})");

  auto ann = (*list)[0].id;
  auto papers = list_papers_for_author(conn, ann);
  ASSERT_TRUE(papers);
  ASSERT_EQ(papers->size(), 3u);  // p1 (2019) first, then p2 twice
  EXPECT_EQ((*papers)[0].paper_id, "p1");
  // The order of two appearances on the same paper is not part of the contract, so they are sorted
  // by position before comparing.
  std::sort(papers->begin() + 1, papers->end(), [](auto& x, auto& y) { return x.position < y.position; });
  EXPECT_EQ(json::write((*papers)[1]).dump(),
            R"({"paperId":"p2","title":"Alpha paper","year":null,"arxivId":null,"doi":null,"position":0,"rawName":"Ann Lee"})");

  // Broken alias text must read as an empty list and not make the profile impossible to open.
  testing::exec(conn, "UPDATE author_profiles SET aliases_json = 'oops' WHERE id = '" + ann + "'");
  auto full = get_author(conn, ann);
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->has_value());
  EXPECT_TRUE((*full)->aliases.empty());
  EXPECT_EQ((*full)->paper_count, 2);
  auto j = json::write(**full);
  EXPECT_EQ(j["affiliations"], ordered_json::array());
  EXPECT_EQ(j["lastKnownYear"], nullptr);
  // Every key, in the order the page has always been given them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "displayName", "nameKey", "identityTier", "orcid", "openalexId",
                                            "familyName", "givenNames", "aliases", "affiliations", "homepage",
                                            "worksCount", "citedByCount", "lastKnownYear", "paperCount"}));

  auto anomalies = list_anomalies(conn);
  ASSERT_TRUE(anomalies);
  std::vector<std::string> kinds;
  for (const auto& a : *anomalies) kinds.push_back(a.kind);
  // The two `orphan-orcid` entries are `lone` and `amb`. The kind thus covers any strong profile
  // without papers, including `amb`, which has an OpenAlex tier and no ORCID.
  EXPECT_EQ(kinds, (std::vector<std::string>{"ambiguous-name", "orphan-orcid", "orphan-orcid", "mixed-sources"}));
  const auto& amb = (*anomalies)[0];
  EXPECT_EQ(amb.author_ids.size(), 2u);
  // "Cy Dee|Dee" counts as two names: three names, two strong.
  EXPECT_EQ(amb.detail, "3 records share this name; 2 have ORCID/OpenAlex, the rest are name-only.");
  const auto& mixed = anomalies->back();
  // For this kind, `authorIds` carries the paper's id and `displayName` its title. p1 qualifies
  // with Ann and Bob strong and Cy name-only; p2 does not, as both its authors have an ORCID.
  EXPECT_EQ(json::write(mixed).dump(),
            R"({"kind":"mixed-sources","authorIds":["p1"],"displayName":"Zebra paper","detail":"2 authors have ORCID/OpenAlex, 1 are name-only. Reprocess OpenAlex to resolve."})");
}

}  // namespace
}  // namespace paperloom_core::db::authors
