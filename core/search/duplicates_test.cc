/*
 * Exercises duplicate finding against a temporary library, from inserted rows to the order of the
 * returned groups. The fixture's add writes papers and authors through the index connection, and
 * ids runs find_duplicates and reduces its answer to paper ids, so expected values show both
 * membership and order. Other tests feed sort_groups directly, inspect the query plan, and check
 * that an index that won't open gives an error.
 */
#include "core/search/duplicates.h"

#include <gtest/gtest.h>

#include "core/db/index.h"
#include "core/db/sqlite.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::search {
namespace {

using paperloom_testing::TempLibrary;

struct Row {
  std::string id;
  std::optional<std::string> title;
  // Left empty, it reaches the reader as 0 through the query's COALESCE.
  std::optional<std::int64_t> imported_at;
  std::vector<std::string> authors;  // by position
  std::optional<int> year = 2020;
};

struct Duplicates : ::testing::Test {
  TempLibrary lib;
  // Returns void because gtest's ASSERT macros need that; a failed one leaves add, not the calling
  // test. ids returns a value and so uses EXPECT.
  void add(const std::vector<Row>& rows) {
    auto conn = db::open(lib.root());
    ASSERT_THAT(conn, IsOk());
    auto r = conn->call([&](db::Db& d) -> Status {
      for (const auto& row : rows) {
        auto st = d.prepare("INSERT INTO papers(id, folder_path, title, year, imported_at) VALUES (?, ?, ?, ?, ?)");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(row.id, "/lib/" + row.id, row.title, row.year, row.imported_at); !b) return b;
        if (auto e = st->execute(); !e) return std::unexpected(e.error());
        // Positions written in reverse so that the lowest position, not the first row, must win.
        for (std::size_t i = row.authors.size(); i-- > 0;) {
          if (auto e = d.execute("INSERT INTO authors(paper_id, position, name) VALUES (?, ?, ?)", row.id,
                                 static_cast<std::int64_t>(i), row.authors[i]);
              !e) {
            return std::unexpected(e.error());
          }
        }
      }
      return {};
    });
    ASSERT_THAT(r, IsOk());
  }
  std::vector<std::vector<std::string>> ids() {
    auto groups = find_duplicates(lib.root());
    EXPECT_THAT(groups, IsOk());
    std::vector<std::vector<std::string>> out;
    for (const auto& g : *groups) {
      out.emplace_back();
      for (const auto& p : g.papers) out.back().push_back(p.id);
    }
    return out;
  }
};

using Ids = std::vector<std::vector<std::string>>;

TEST_F(Duplicates, TitleKeysAndSkippedTitles) {
  add({{"a", "Deep Learning for “Graphs”!", 5, {"Ada Lovelace"}},
       {"b", "  deep   learning for graphs", 3, {"Lovelace, Ada"}},
       {"c", std::nullopt, 1, {}},
       {"d", " Untitled ", 1, {}},
       {"e", "Untitled", 2, {}},
       {"f", "Untitled (doi:10.1/x)", 1, {}},
       {"g", "Untitled (doi:10.1/y)", 2, {}},
       {"h", "Short title", 1, {}},  // key of 11 characters
       {"i", "short title", 2, {}},
       {"j", "Short titles", 1, {}},  // 12 characters
       {"k", "short-titles", std::nullopt, {}},
       {"l", "Same Key Other Author", 1, {"Ada Lovelace"}},
       {"m", "same key other author", 2, {"Alan Turing"}}});
  // b was imported at 3 and a at 5, so b leads. k has no import time, counts as 0 and precedes j
  // at 1. Both groups have two papers, so titles decide: b's leading space sorts before k's s. l
  // and m share a key, but their surnames differ.
  EXPECT_EQ(ids(), (Ids{{"b", "a"}, {"k", "j"}}));
}

TEST_F(Duplicates, ClustersByFirstAuthorSurname) {
  // Z Zed is a second author and plays no part in the surname.
  add({{"a1", "A first shared title", 1, {"X Alpha", "Z Zed"}},
       {"b1", "A first shared title", 2, {"Y Beta"}},
       {"n1", "A first shared title", 3, {}},
       {"n2", "Second shared title here", 1, {}},
       {"a2", "Second shared title here", 2, {"X Alpha"}},
       {"b2", "Second shared title here", 3, {"Y Beta"}}});
  // First key: the author-less paper joins the last-opened of the tied clusters (Beta).
  // Second key: each paper opens its own cluster, so nothing is answered.
  EXPECT_EQ(ids(), (Ids{{"b1", "n1"}}));
}

TEST_F(Duplicates, GroupOrderAndJson) {
  add({{"z1", "Zebra stripes and their origin", 2, {}},
       {"z2", "zebra stripes and their origin", 1, {}},
       {"p1", "apple orchards in winter", 1, {}},
       {"p2", "Apple orchards in winter", 2, {}},
       {"t1", "three of a kind papers", 3, {}},
       {"t2", "Three of a kind papers", 1, {}},
       {"t3", "three of a kind papers.", 2, {}}});
  // Three papers beat two. Between the pairs the oldest titles are compared: p1's starts with a,
  // z2's with z. Inside a group import times rise, as 1, 2, 3 for t2, t3, t1.
  EXPECT_EQ(ids(), (Ids{{"t2", "t3", "t1"}, {"p1", "p2"}, {"z2", "z1"}}));
  auto groups = find_duplicates(lib.root());
  ASSERT_TRUE(groups);
  std::vector<DuplicateGroup> one = {(*groups)[0]};
  one[0].papers.resize(1);
  // Rows default to the year 2020, so it is cleared here to show that an absent year is written as
  // null, like the absent author.
  one[0].papers[0].year.reset();
  EXPECT_EQ(json::write(one).dump(),
            R"([{"papers":[{"id":"t2","title":"Three of a kind papers","folderPath":"/lib/t2","year":null,"firstAuthor":null}]}])");
}

TEST(DuplicateOrder, SizeThenOldestTitleBytewise) {
  auto group = [](std::vector<std::pair<std::string, std::int64_t>> papers) {
    DuplicateGroup g;
    for (auto& [t, at] : papers) g.papers.push_back(DuplicatePaper{t, t, "", {}, {}, at});
    return g;
  };
  // Zebra0 has time 0 and moves ahead of Zebra at 5, so its title stands for that group. Zeb is a
  // prefix of Zebra0 and comes first; upper-case Z (0x5a) precedes lower-case a (0x61), which puts
  // apple last.
  std::vector<DuplicateGroup> groups = {group({{"apple", 1}, {"apple2", 2}}), group({{"Zebra", 5}, {"Zebra0", 0}}),
                                        group({{"b", 1}, {"b", 2}, {"b", 3}}), group({{"Zeb", 1}, {"x", 2}})};
  sort_groups(groups);
  std::vector<std::string> firsts;
  for (const auto& g : groups) firsts.push_back(g.papers.front().title);
  EXPECT_EQ(firsts, (std::vector<std::string>{"b", "Zeb", "Zebra0", "apple"}));
}

TEST_F(Duplicates, FirstAuthorSubQueryUsesAnIndex) {
  auto conn = db::open(lib.root());
  ASSERT_TRUE(conn);
  auto plan = conn->call([](db::Db& d) -> Result<std::string> {
    auto st = d.prepare("EXPLAIN QUERY PLAN " + std::string(kDuplicateQuery));
    if (!st) return std::unexpected(st.error());
    std::string out;
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      // Column 3 of EXPLAIN QUERY PLAN holds the readable detail text.
      auto detail = st->text(3);
      if (detail) out += *detail + "\n";
    }
    return out;
  });
  ASSERT_THAT(plan, IsOk());
  // One scan of the papers; the authors are reached through an index, never scanned per paper.
  EXPECT_NE(plan->find("SCAN p"), std::string::npos) << *plan;
  // p and a are the aliases in kDuplicateQuery; renaming them there means changing these strings.
  EXPECT_EQ(plan->find("SCAN a"), std::string::npos) << *plan;
  EXPECT_NE(plan->find("SEARCH a USING"), std::string::npos) << *plan;
}

TEST_F(Duplicates, AnIndexThatCannotBeOpenedFails) {
  // A regular file stands where the library folder should be, so the index cannot be opened under
  // it.
  paperloom_testing::write_file(lib.root() / "plain-file", "x");
  auto groups = find_duplicates(lib.root() / "plain-file");
  EXPECT_FALSE(groups);
}

}  // namespace
}  // namespace paperloom_core::search
