/*
 * Calls the author commands by name with JSON arguments against a temporary library, then checks
 * the JSON answers and the rows left in the index. The fixture keeps its own connection beside the
 * ones the commands open, to seed papers and to read tables directly. The first test is one long
 * sequence in which merge and delete work on what earlier steps left behind, so its order matters.
 * The second replaces a paper's author list and looks at the profiles and anomalies that result.
 */
#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

namespace db = paperloom_core::db;
using db::testing::count;
using db::testing::exec;
using db::testing::must_open;
using db::testing::must_upsert;

// Member order matters: conn is opened from lib.root(), so lib has to be declared first, and it is
// destroyed last, after the connection to its index.
struct AuthorCommands : ::testing::Test {
  paperloom_testing::TempLibrary lib;
  db::IndexConnection conn = must_open(lib.root());
  CommandContext ctx;
  void TearDown() override { (void)conn.close(); }

  // Adds the library root and wraps the rest, so {"authorId": "x"} becomes {"args": {"authorId":
  // "x", "rootPath": ...}}.
  Json args(Json a) {
    a["rootPath"] = lib.root().string();
    return {{"args", a}};
  }
  // A failed call marks the test as failed but lets it run on with a null Json. An is_null() check
  // on the result therefore relies on the expectation in here to notice errors.
  Json ok(std::string_view name, Json a) {
    auto r = testing::call(ctx, name, args(std::move(a)));
    EXPECT_THAT(r, IsOk()) << name;
    return r ? *r : Json();
  }
  std::string fails(std::string_view name, Json a) {
    auto r = testing::call(ctx, name, args(std::move(a)));
    EXPECT_FALSE(r.has_value()) << name;
    return testing::error_text(r);
  }
  std::string profile_of(const std::string& name) {
    auto rows = db::testing::rows(conn, "SELECT id FROM author_profiles WHERE display_name = '" + name + "'");
    return rows.empty() ? "" : rows[0][0];
  }
};

TEST_F(AuthorCommands, ListGetPapersMergeAndDelete) {
  auto a = db::testing::paper("a", "Old", {"Ada Lovelace"});
  a.year = 2019;
  auto b = db::testing::paper("b", "New", {"A. Lovelace", "Grace Hopper"});
  b.year = 2021;
  must_upsert(conn, a);
  must_upsert(conn, b);
  const std::string ada = profile_of("Ada Lovelace");
  const std::string grace = profile_of("Grace Hopper");
  // Set by hand so that Grace's profile has an ORCID for the merge below to carry over.
  exec(conn, "UPDATE author_profiles SET identity_tier = 'orcid', orcid = '0000-0000-0000-0001' WHERE id = '" + grace + "'");

  const Json listed = ok("authors_list", Json::object());
  // An assertion that stops the test, because the next lines index into the list.
  ASSERT_GE(listed.size(), 2u);
  EXPECT_EQ(listed[0]["paperCount"], 2);  // one name key holds both spellings
  // The later of the two papers' years, 2019 and 2021.
  EXPECT_EQ(listed[0]["lastKnownYear"], 2021);
  EXPECT_EQ(ok("author_get", {{"authorId", ada}})["id"], ada);
  EXPECT_TRUE(ok("author_get", {{"authorId", "nobody"}}).is_null());
  const Json papers = ok("author_papers", {{"authorId", ada}});
  ASSERT_EQ(papers.size(), 2u);
  // Paper b, from 2021, comes before paper a, from 2019.
  EXPECT_EQ(papers[0]["paperId"], "b");
  EXPECT_EQ(ok("author_papers", {{"authorId", "nobody"}}), Json::array());

  EXPECT_EQ(fails("author_merge", {{"keepId", ada}, {"mergeId", ada}}), "Cannot merge an author into itself.");
  EXPECT_NE(fails("author_merge", {{"keepId", ada}, {"mergeId", "ghost"}}).find("Author ghost not found"),
            std::string::npos);
  // Folding the ORCID profile into the name-only one gives it the ORCID.
  EXPECT_TRUE(ok("author_merge", {{"keepId", ada}, {"mergeId", grace}}).is_null());
  const Json kept = ok("author_get", {{"authorId", ada}});
  EXPECT_EQ(kept["identityTier"], "orcid");
  EXPECT_EQ(kept["displayName"], "Ada Lovelace");
  EXPECT_TRUE(ok("author_get", {{"authorId", grace}}).is_null());

  EXPECT_TRUE(ok("author_delete", {{"authorId", ada}}).is_null());
  // Deleting a profile keeps the papers' author rows and only clears their link. Three rows
  // pointed at it after the merge: one from paper a and two from paper b.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM authors WHERE author_id IS NULL"), 3);
  EXPECT_EQ(ok("author_papers", {{"authorId", ada}}), Json::array());
  EXPECT_NE(fails("author_delete", {{"authorId", ada}}).find("Author " + ada + " not found"), std::string::npos);
}

TEST_F(AuthorCommands, SettingAPapersAuthors) {
  must_upsert(conn, db::testing::paper("p", "P", {"Ada Lovelace"}));
  // No WHERE is needed, as the single paper has created just one profile so far.
  exec(conn, "UPDATE author_profiles SET identity_tier = 'orcid', orcid = '0000-0000-0000-0002'");
  // Blank names are dropped before positions are given out: Ada Lovelace is second in the request
  // but is stored at position 0.
  EXPECT_TRUE(ok("paper_set_authors", {{"paperId", "p"}, {"authors", {" ", "Ada Lovelace", ""}}}).is_null());
  EXPECT_EQ(db::testing::rows(conn, "SELECT position, name FROM authors"),
            (std::vector<std::vector<std::string>>{{"0", "Ada Lovelace"}}));
  // A bare name never joins the ORCID profile: the new name profile is an ambiguity.
  const Json anomalies = ok("author_anomalies", Json::object());
  ASSERT_FALSE(anomalies.empty());
  EXPECT_EQ(anomalies[0]["kind"], "ambiguous-name");
  // An empty list is valid and clears the authors, whereas leaving the key out is an argument
  // error, as the last check shows.
  EXPECT_TRUE(ok("paper_set_authors", {{"paperId", "p"}, {"authors", Json::array()}}).is_null());
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM authors"), 0);
  // The name-only profile made by the earlier call goes away with its last author row.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM author_profiles WHERE identity_tier = 'name'"), 0);
  EXPECT_TRUE(fails("paper_set_authors", {{"paperId", "p"}}).starts_with("invalid args `args` for command `paper_set_authors`"));
}

}  // namespace
}  // namespace paperloom_lib::commands
