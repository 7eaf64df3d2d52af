/*
 * Tests the placeholder text and both row loops on a small in-memory table, including a handler
 * that fails.
 */
#include "core/db/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace paperloom_core::db {
namespace {

using paperloom_testing::HasError;
using paperloom_testing::IsOk;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(IndexRows, PlaceholdersAndChunkedIdLists) {
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(3), "?,?,?");
  auto db = Db::open_memory();
  ASSERT_TRUE(db);
  ASSERT_THAT(db->exec("CREATE TABLE t (id TEXT, v TEXT); INSERT INTO t VALUES ('a','1'),('b','2'),('c','3'),('d','4'),('e','5')"),
              IsOk());
  // Five ids two to a statement: every run is bound, the last one short.
  std::vector<std::string> seen;
  // The list also has z, which no row matches: the third run is e and z and gives one row.
  ASSERT_THAT(each_row_in(*db, {"a", "b", "c", "d", "e", "z"}, 2, "SELECT v FROM t WHERE id IN ", " ORDER BY v",
                          [&](Stmt& st) -> Status {
                            seen.push_back(*st.text(0));
                            return {};
                          }),
              IsOk());
  // ORDER BY sorts within one run, not across them, so the order isn't checked.
  EXPECT_THAT(seen, UnorderedElementsAre("1", "2", "3", "4", "5"));
  // A failing row ends the loop with its error.
  auto st = db->prepare("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(st);
  seen.clear();
  EXPECT_THAT(each_row(*st, [&](Stmt& row) -> Status {
                seen.push_back(*row.text(0));
                // The error comes after the second value is stored, so seen ends as 1, 2 and the
                // third row is never read.
                if (seen.size() == 2) return std::unexpected(Error::msg("stop"));
                return {};
              }),
              HasError(::testing::_));
  EXPECT_THAT(seen, ElementsAre("1", "2"));
}

}  // namespace
}  // namespace paperloom_core::db
