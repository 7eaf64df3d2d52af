/*
 * Checks full-text search over papers from the query text down to the stored search rows. Most
 * tests fill an index in a temporary library through upserts, then look at it two ways: through
 * the search functions, for ids, order, snippets and totals, and through plain SQL on the
 * papers_fts table, for the rows themselves. Where a test needs another program writing to the
 * same index, it opens a raw sqlite3 handle beside the library's own connection. The rule behind
 * the later tests is that each paper has one search row, however rows were rewritten, removed,
 * added from outside or rolled back.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "core/db/fts_rank.h"
#include "core/db/fts_tokenizer.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::db::papers {
namespace {

using paperloom_testing::TempLibrary;
using testing::count;
using testing::must_open;
using testing::must_upsert;
using testing::paper;

// A kept term needs at least two characters, counted as characters and not bytes: the lone numeral
// in the final case takes several bytes and is still dropped. Quoting turns query operators into
// plain words, so OR typed by a user is looked up as a word. The star goes on the last term that
// was kept, not the last one typed: in "NOT NEAR(x y)" both x and y fall away and NEAR becomes the
// prefix.
TEST(FtsMatchExpr, BuildsQuotedTermsWithAPrefixLastTerm) {
  struct Case {
    const char* text;
    const char* joiner;
    // Text that leaves no term yields nullopt rather than an empty expression, so a caller can
    // tell that there is nothing to match.
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"", " ", std::nullopt},
      {"  ...  ,;!? ", " ", std::nullopt},
      {"a b 1 2 x", " ", std::nullopt},
      {"graph", " OR ", "\"graph\"*"},
      {"neural net-work", " ", "\"neural\" \"net\" \"work\"*"},
      {"neural net-work", " OR ", "\"neural\" OR \"net\" OR \"work\"*"},
      {"author's we're", " ", "\"author\" \"we\" \"re\"*"},
      {"snake_case", " ", "\"snake\" \"case\"*"},
      {"2023 7 3d", " ", "\"2023\" \"3d\"*"},
      {"cats OR dogs", " OR ", "\"cats\" OR \"OR\" OR \"dogs\"*"},
      {"NOT NEAR(x y)", " ", "\"NOT\" \"NEAR\"*"},
      {"\"quoted\" *star* (paren): 🙂emoji🙂", " ", "\"quoted\" \"star\" \"paren\" \"emoji\"*"},
      {"Gödel café", " ", "\"Gödel\" \"café\"*"},
      {"深度学习 模型", " ", "\"深度学习\" \"模型\"*"},
      {"Ⅻ ²³ Ⅻⅻ", " ", "\"²³\" \"Ⅻⅻ\"*"},
  };
  // The text is printed on failure because the loop reports the same source line for each case.
  for (const auto& c : cases) EXPECT_EQ(fts_match_expr(c.text, c.joiner), c.want) << c.text;
}

class FtsTest : public ::testing::Test {
 protected:
  // Declared before conn because members are built in order and destroyed in reverse: the
  // connection needs the root to open, and it is gone before the library it lies in.
  TempLibrary lib;
  IndexConnection conn = must_open(lib.root());

  // Reduces a search result to its ids in ranked order. A failed search is reported as a test
  // failure and gives an empty list.
  std::vector<std::string> hit_ids(const Result<std::vector<PaperHit>>& r) {
    EXPECT_THAT(r, IsOk());
    std::vector<std::string> out;
    // EXPECT_THAT does not stop the function, so the result has to be tested again before it is
    // dereferenced.
    if (r) {
      for (const auto& h : *r) out.push_back(h.id);
    }
    return out;
  }
  // Strict search: a paper has to match every term of the text, the last one as a prefix. The
  // order returned is the ranking, so comparing with a list checks order as well as membership.
  std::vector<std::string> search(std::string_view text, std::optional<std::string> tag = std::nullopt,
                                  std::uint32_t limit = 50) {
    return hit_ids(search_fts(conn, text, std::move(tag), limit));
  }
};

TEST_F(FtsTest, RanksTitleAboveBodyAndMarksTheSnippet) {
  auto a = paper("body", "Unrelated heading");
  a.fulltext =
      "A long text of many words where the word transformer appears only once, somewhere in the middle of many "
      "other words of the body, which goes on and on for a good while after it.";
  // The body match is stored first, so the title can only come out on top through its score and
  // not through insertion order.
  must_upsert(conn, std::move(a));
  must_upsert(conn, paper("title", "Transformer models"));
  auto hits = search_fts(conn, "transformer", std::nullopt, 10);
  ASSERT_THAT(hits, IsOk());
  // An ASSERT, since the lines below index both hits and would read past the end of a shorter
  // list.
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, "title");
  EXPECT_EQ((*hits)[0].snippet, "<mark>Transformer</mark> models");
  // The mark keeps the case of the stored text: lower case here, capitalised in the title hit,
  // although both come from the same lower-case query.
  EXPECT_NE((*hits)[1].snippet.find("<mark>transformer</mark>"), std::string::npos);
  EXPECT_NE((*hits)[1].snippet.find("\xE2\x80\xA6"), std::string::npos);
  // Compared as dumped text, so the order of the keys and the absence of further keys are checked
  // along with the values.
  EXPECT_EQ(to_json((*hits)[0]).dump(), R"({"id":"title","title":"Transformer models","snippet":"<mark>Transformer</mark> models"})");
}

TEST_F(FtsTest, PunctuationNonLatinScriptsAndPrefixes) {
  auto p = paper("multi", "Графовые нейронные сети");
  p.abstract = "深度学习 for café owners; C++ and naïve résumé parsing";
  p.authors = {"Łukasz Kowalski", "José García"};
  must_upsert(conn, std::move(p));
  must_upsert(conn, paper("other", "Something else entirely"));
  EXPECT_EQ(search("нейронные"), (std::vector<std::string>{"multi"}));
  EXPECT_EQ(search("Граф"), (std::vector<std::string>{"multi"}));  // prefix of the last term
  EXPECT_EQ(search("深度学习"), (std::vector<std::string>{"multi"}));
  EXPECT_EQ(search("\"café\" -- (owners)!"), (std::vector<std::string>{"multi"}));
  EXPECT_EQ(search("garcía"), (std::vector<std::string>{"multi"}));
  // The abstract does contain "and", but not the other two words, so nothing matches. Read as
  // operators, the same text would be a malformed expression and the search would fail instead of
  // coming back empty.
  EXPECT_EQ(search("AND OR NOT"), (std::vector<std::string>{}));
  EXPECT_EQ(search("***"), (std::vector<std::string>{}));
  // One matching word is enough here: "nothing" and "here" occur nowhere, "entirely" is in the
  // second title. The strict search on the same text, two lines down, finds no paper.
  EXPECT_EQ(hit_ids(search_fts_any_words(conn, "nothing-here entirely", std::nullopt, 10)),
            (std::vector<std::string>{"other"}));
  EXPECT_EQ(search("nothing-here entirely"), (std::vector<std::string>{}));
}

// The last word is a prefix of the words it begins, whether the stemmer keeps
// them whole ("bayesian") or cuts them ("learning" to "learn", "university" to
// "univers"); earlier words are whole words and match every form of their stem.
TEST_F(FtsTest, APrefixFindsTheWordsItBeginsStemmedOrNot) {
  auto b = paper("bayes", "Bayesian inference for sparse graphs");
  b.abstract = "We revisit the classical argument.";
  must_upsert(conn, std::move(b));
  auto l = paper("learn", "Representations");
  l.abstract = "Deep learning of representations, in studies by the Dépêche group.";
  must_upsert(conn, std::move(l));
  auto u = paper("univ", "Lecture notes", {"Ada Lovelace"});
  u.fulltext = "Published by the university press, which studied them.";
  must_upsert(conn, std::move(u));
  must_upsert(conn, paper("other", "Quantum chromodynamics"));
  using V = std::vector<std::string>;
  // Expected ids are listed alphabetically. The pair "studi" and "studies" shows the rule for a
  // last word: the first begins both "studies" and "studied" and finds two papers, while the
  // second does not begin "studied" and finds one, though the two words share a stem. "depech"
  // finds an accented name, so accents do not have to be typed.
  struct Case {
    const char* text;
    V want;
  };
  for (const Case& c : std::vector<Case>{
           {"bay", {"bayes"}},
           {"baye", {"bayes"}},
           {"bayesia", {"bayes"}},
           {"bayesian", {"bayes"}},
           {"learn", {"learn"}},
           {"learni", {"learn"}},
           {"learnin", {"learn"}},
           {"learning", {"learn"}},
           {"univers", {"univ"}},
           {"universi", {"univ"}},
           {"universit", {"univ"}},
           {"studi", {"learn", "univ"}},
           {"studies", {"learn"}},
           {"depech", {"learn"}},
           {"depeche", {"learn"}},
           {"classic", {"bayes"}},
           {"quantu", {"other"}},
           {"sparse grap", {"bayes"}},
           {"graphs bayesia", {"bayes"}},  // a whole word matches every word of its stem
           {"graph inference", {"bayes"}},
           {"universe", {}},               // not a prefix of "university", though it stems alike
           {"learns", {}},
           {"bax", {}},
           {"representation xyz", {}},
       }) {
    V got = search(c.text);
    // Which papers match is the question here, not their rank, so the order is taken out before
    // comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.text;
    auto page = search_fts_page(conn, c.text, std::nullopt, false, 0, 10);
    ASSERT_THAT(page, IsOk());
    // The total is worked out apart from the list of hits, so it is held to the same prefix rule.
    EXPECT_EQ(page->total, c.want.size()) << c.text;
  }
  // The words a prefix found are the ones marked.
  auto hits = search_fts(conn, "bay", std::nullopt, 10);
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 1u);
  // The whole stored word is marked, not just the three letters that were typed.
  EXPECT_EQ((*hits)[0].snippet, "<mark>Bayesian</mark> inference for sparse graphs");
  hits = search_fts(conn, "universit", std::nullopt, 10);
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].snippet, "Published by the <mark>university</mark> press, which studied them.");
  // The words beside the stems are not counted as tokens of their own: the
  // ranking's row sizes are those of the stemmed text.
  auto sizes = conn.call([](Db& db) { return read_row_sizes(db, "papers_fts"); });
  ASSERT_THAT(sizes, IsOk());
  std::vector<int> tokens;
  for (const auto& [rowid, n] : *sizes) tokens.push_back(n);
  // Rows come in the order they were written. The first has five title words and five abstract
  // words, making 10; the second 1 + 10; the third two title words, two from the author and eight
  // of body, making 12; the last 2. Counting the unstemmed forms as well would raise the first
  // three and lower their scores for length.
  EXPECT_EQ(tokens, (std::vector<int>{10, 11, 12, 2}));
}

// A word whose stem differs is indexed twice at one position; a prefix of both
// counts it once, so it ranks as a word that the stemmer keeps whole.
TEST_F(FtsTest, APrefixOfAWordAndItsStemCountsItOnce) {
  must_upsert(conn, paper("whole", "Learn models"));
  must_upsert(conn, paper("stemmed", "Learning models"));
  for (const char* text : {"le", "lea", "learn"}) {
    // Both papers have two words and one match, so they should tie and keep the order in which
    // they were written. If "Learning" were counted once as itself and once as its stem, "stemmed"
    // would score higher and come first.
    EXPECT_EQ(search(text), (std::vector<std::string>{"whole", "stemmed"})) << text;
    auto hits = search_fts(conn, text, std::nullopt, 10);
    ASSERT_THAT(hits, IsOk());
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[1].snippet, "<mark>Learning</mark> models") << text;
  }
}

TEST_F(FtsTest, TagFilterLimitsAndUntitledHits) {
  for (int i = 0; i < 12; ++i) {
    auto p = paper("p" + std::to_string(i), "Common word " + std::to_string(i));
    // Tags numbers 0, 3, 6 and 9, which gives the four hits expected below.
    if (i % 3 == 0) p.tags = {"Keep"};
    must_upsert(conn, std::move(p));
  }
  auto untitled = paper("untitled");
  untitled.abstract = "common ground";
  must_upsert(conn, std::move(untitled));
  EXPECT_EQ(search("common", std::string("Keep")).size(), 4u);
  // Tags are compared with their case, so "keep" does not find "Keep".
  EXPECT_EQ(search("common", std::string("keep")).size(), 0u);
  // A limit of zero is raised to one, and an oversized limit simply returns what there is: the
  // twelve numbered papers and the untitled one.
  EXPECT_EQ(search("common", std::nullopt, 0).size(), 1u);
  EXPECT_EQ(search("common", std::nullopt, 5000).size(), 13u);
  auto hits = search_fts(conn, "ground", std::nullopt, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // A paper without a title keeps an empty optional in its hit, and null in the JSON, rather than
  // an empty string.
  EXPECT_FALSE((*hits)[0].title);
  EXPECT_EQ(to_json((*hits)[0])["title"], nullptr);
}

TEST_F(FtsTest, ReindexWithoutFullTextKeepsTheBodySearchable) {
  auto p = paper("p", "Title");
  p.fulltext = "the zeugma appears only in the body";
  must_upsert(conn, p);
  // An absent full text means "not supplied", not "remove it": the second upsert changes the title
  // and must carry the stored body over into the rewritten search row.
  p.fulltext.reset();
  p.title = "Retitled";
  must_upsert(conn, p);
  EXPECT_EQ(search("zeugma"), (std::vector<std::string>{"p"}));
  EXPECT_EQ(search("retitled"), (std::vector<std::string>{"p"}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM fulltext WHERE paper_id = 'p'"), 1);
}

TEST_F(FtsTest, RewritesKeepOneSearchRowPerPaper) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i) must_upsert(conn, paper("p" + std::to_string(i), "Round title"));
  }
  // Fifteen upserts of five ids: a rewrite has to replace the search row, not add one beside it.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts"), 5);
  EXPECT_EQ(search("round").size(), 5u);
  // Rows another job deleted by id, and rows it added, are both handled.
  testing::exec(conn, "DELETE FROM papers_fts WHERE id = 'p1'");
  testing::exec(conn, "INSERT INTO papers_fts(id, title, abstract, fulltext, authors) VALUES ('p2', 'dup', '', '', '')");
  // The two upserts meet opposite states: p1 has no search row left to replace, p2 has two. Each
  // must end with exactly one.
  must_upsert(conn, paper("p1", "Round title"));
  must_upsert(conn, paper("p2", "Round title"));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts"), 5);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts WHERE id = 'p2'"), 1);
  ASSERT_TRUE(delete_(conn, "p3"));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts WHERE id = 'p3'"), 0);
  EXPECT_EQ(search("round").size(), 4u);
}

TEST_F(FtsTest, PagesCarryTheTrueCountAndJoinUpToTheWholeRanking) {
  // Scores differ by how often the word occurs, and some tie.
  for (int i = 0; i < 30; ++i) {
    // The run of x is one word whatever its length, so only i % 5 changes the word counts. The
    // thirty papers thus fall into five groups of six with equal scores, and paging has to cope
    // with many ties.
    auto p = paper("p" + std::to_string(i), "Common " + std::string(static_cast<std::size_t>(1 + i % 4), 'x'));
    p.abstract = std::string();
    for (int k = 0; k <= i % 5; ++k) p.abstract->append("common words ");
    if (i % 3 == 0) p.tags = {"Keep"};
    must_upsert(conn, std::move(p));
  }
  auto whole = hit_ids(search_fts(conn, "common", std::nullopt, 1000));
  ASSERT_EQ(whole.size(), 30u);
  std::vector<std::string> joined;
  for (std::uint32_t offset = 0; offset < 35; offset += 7) {
    auto page = search_fts_page(conn, "common", std::nullopt, false, offset, 7);
    ASSERT_THAT(page, IsOk());
    EXPECT_EQ(page->total, 30u);
    // Offsets 0, 7, 14 and 21 give full pages, and 28 leaves the last two of thirty.
    EXPECT_EQ(page->hits.size(), offset >= 28 ? 2u : 7u) << offset;
    for (const auto& h : page->hits) {
      EXPECT_NE(h.snippet.find("<mark>"), std::string::npos) << h.id;
      joined.push_back(h.id);
    }
  }
  // Holds only if ties are broken the same way for each page; otherwise a paper could appear on
  // two pages and another on none.
  EXPECT_EQ(joined, whole);
  // Snippets for the first hits of a page alone; the others keep id and title.
  auto few = search_fts_page(conn, "common", std::nullopt, false, 3, 5, {}, 2);
  ASSERT_THAT(few, IsOk());
  ASSERT_EQ(few->hits.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(few->hits[i].id, whole[3 + i]);
    EXPECT_TRUE(few->hits[i].title.has_value());
    EXPECT_EQ(few->hits[i].snippet.find("<mark>") != std::string::npos, i < 2) << i;
  }
  // A search no longer wanted when the worker reaches it is not run.
  auto dropped = search_fts_page(conn, "common", std::nullopt, false, 0, 7, [] { return false; });
  ASSERT_THAT(dropped, IsOk());
  // The flag is what separates a dropped search from one that ran and found nothing, since both
  // have no hits.
  EXPECT_TRUE(dropped->superseded);
  EXPECT_TRUE(dropped->hits.empty());
  struct Case {
    const char* text;
    std::optional<std::string> tag;
    bool any;
    std::uint32_t offset, limit;
    std::uint64_t total;
    std::size_t shown;
  };
  // The total counts matches before paging: ten papers carry the tag though three are shown, and
  // an offset of 40 shows none while still reporting thirty. With any set, the missing word no
  // longer rules the papers out.
  for (const Case& c : std::vector<Case>{
           {"common", std::string("Keep"), false, 0, 3, 10, 3},
           {"common", std::nullopt, false, 40, 10, 30, 0},
           {"common", std::nullopt, false, 0, 0, 30, 1},  // the limit is at least one
           {"common absent", std::nullopt, false, 0, 10, 0, 0},
           {"common absent", std::nullopt, true, 0, 50, 30, 30},
           {"!!", std::nullopt, false, 0, 10, 0, 0},
       }) {
    auto page = search_fts_page(conn, c.text, c.tag, c.any, c.offset, c.limit);
    ASSERT_THAT(page, IsOk());
    EXPECT_EQ(page->total, c.total) << c.text << " " << c.offset;
    EXPECT_EQ(page->hits.size(), c.shown) << c.text << " " << c.offset;
  }
  // The kept ranking follows writes, of this connection and of another.
  must_upsert(conn, paper("late", "Common late arrival"));
  EXPECT_EQ(search_fts_page(conn, "common", std::nullopt, false, 0, 1)->total, 31u);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(index_path(lib.root()).c_str(), &other), SQLITE_OK);
  // papers_fts is declared with the project's own tokenizer, which SQLite registers per
  // connection, so a raw handle needs it before it can delete from that table.
  ASSERT_THAT(register_search_tokenizer(other), IsOk());
  ASSERT_EQ(sqlite3_exec(other, "DELETE FROM papers_fts WHERE id = 'late'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // (and the search mends the row the other writer took away)
  EXPECT_EQ(search_fts_page(conn, "common", std::nullopt, false, 0, 1)->total, 31u);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts WHERE id = 'late'"), 1);
}

// A tool that writes the index file by itself (a generator, an older build, a
// copy from elsewhere) can fill the papers and leave the search table behind.
TEST_F(FtsTest, ASearchTableThatDisagreesWithThePapersIsMendedFromThem) {
  must_upsert(conn, paper("kept", "Kept paper about lattices", {"Ada Lovelace"}));
  must_upsert(conn, paper("gone", "Paper whose row goes"));
  sqlite3* raw = nullptr;
  // No tokenizer is registered on this handle because its statements touch only the papers,
  // authors and fulltext tables. That is what leaves the search table behind: two papers without a
  // row, and one row without a paper.
  ASSERT_EQ(sqlite3_open(index_path(lib.root()).c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "BEGIN;"
                         "INSERT INTO papers(id, folder_path, title, abstract) VALUES"
                         " ('gen1', 'gen1', 'Generated lattices', 'an abstract on sieves'),"
                         " ('gen2', 'gen2', NULL, NULL);"
                         "INSERT INTO authors(paper_id, position, name) VALUES ('gen2', 1, 'Grace Hopper'),"
                         " ('gen2', 0, 'Alan Turing');"
                         "INSERT INTO fulltext(paper_id, text) VALUES ('gen2', 'the body speaks of compilers');"
                         "DELETE FROM papers WHERE id = 'gone';"
                         "COMMIT;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);

  // Both rows hold six words, four of title and two of author against two and four of abstract,
  // with one title match each. They tie, and the row written earlier comes first.
  EXPECT_EQ(search("lattices"), (std::vector<std::string>{"kept", "gen1"}));
  EXPECT_EQ(search("sieves"), (std::vector<std::string>{"gen1"}));
  EXPECT_EQ(search("compilers"), (std::vector<std::string>{"gen2"}));
  EXPECT_EQ(search("turing hopper"), (std::vector<std::string>{"gen2"}));
  EXPECT_EQ(search("whose"), (std::vector<std::string>{}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts"), 3);
  // The authors were inserted in reverse, so the joined names show that position decides their
  // order. The NULL title becomes an empty string in the search row.
  EXPECT_EQ(testing::rows(conn, "SELECT title, authors FROM papers_fts WHERE id = 'gen2'"),
            (std::vector<std::vector<std::string>>{{"", "Alan Turing, Grace Hopper"}}));
  // The mended rows are known to the writers: a re-index leaves one row.
  must_upsert(conn, paper("gen1", "Generated lattices again"));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts WHERE id = 'gen1'"), 1);
}

// A library whose index a generator filled with papers alone: opening it
// writes their search rows, so no search has to.
TEST(FtsOpen, AnIndexFilledWithoutSearchRowsGetsThemWhenItOpens) {
  TempLibrary lib;
  {
    auto conn = must_open(lib.root());
    must_upsert(conn, paper("kept", "Kept paper about lattices"));
    // Closed before the outside write, so that the next open is the one that finds the papers
    // without search rows.
    ASSERT_THAT(conn.close(), IsOk());
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(index_path(lib.root()).c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "INSERT INTO papers(id, folder_path, title, abstract) VALUES"
                         " ('gen1', 'gen1', 'Generated lattices', 'an abstract on sieves'),"
                         " ('gen2', 'gen2', 'Bayesian compilers', NULL);"
                         "INSERT INTO authors(paper_id, position, name) VALUES ('gen2', 0, 'Alan Turing');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);

  auto conn = must_open(lib.root());
  // Read with plain SQL on purpose: a search would mend the table itself and hide whether opening
  // had done so.
  EXPECT_EQ(testing::rows(conn, "SELECT id, title, abstract, authors FROM papers_fts ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"gen1", "Generated lattices", "an abstract on sieves", ""},
                                                   {"gen2", "Bayesian compilers", "", "Alan Turing"},
                                                   {"kept", "Kept paper about lattices", "", ""}}));
  // Written with the search table's own tokenizer: a prefix finds the word it begins.
  EXPECT_EQ(testing::rows(conn, "SELECT id FROM papers_fts WHERE papers_fts MATCH '\"bay\"*'"),
            (std::vector<std::vector<std::string>>{{"gen2"}}));
}

TEST_F(FtsTest, ConcurrentSearchesAndWritesFromManyThreads) {
  for (int i = 0; i < 20; ++i) must_upsert(conn, paper("p" + std::to_string(i), "Shared topic " + std::to_string(i)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // Odd threads write and even ones search, each on a connection of its own. The thread number
    // is captured by value because the loop goes on changing it.
    threads.emplace_back([&, t] {
      auto c = open(lib.root());
      if (!c) {
        ++failures;
        return;
      }
      for (int i = 0; i < 30; ++i) {
        if (t % 2) {
          // Ids combine thread and round, so no writer overwrites another: three writers of thirty
          // papers give the 90 counted at the end.
          if (!upsert(*c, paper("w" + std::to_string(t) + "_" + std::to_string(i), "Shared topic writer"))) ++failures;
        } else {
          auto r = search_fts(*c, "shared topic", std::nullopt, 100);
          // Twenty papers were stored before the threads began and none is removed, so fewer hits
          // would mean that a search saw a half-written index.
          if (!r || r->size() < 20) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(search("writer", std::nullopt, 1000).size(), 90u);
}

}  // namespace
}  // namespace paperloom_core::db::papers

namespace paperloom_core::db::papers {
namespace {

TEST(FtsRows, AnOuterRollbackOfAnUpsertKeepsOneSearchRowPerPaper) {
  paperloom_testing::TempLibrary lib;
  auto conn = testing::must_open(lib.root());
  testing::must_upsert(conn, testing::paper("p", "Original"));
  testing::must_upsert(conn, testing::paper("q", "Other"));
  auto r = conn.call([](Db& db) -> Status {
    if (auto b = db.exec("BEGIN"); !b) return b;
    // The upsert runs inside a transaction opened by the caller, so the rollback also undoes its
    // change to the search row after the upsert itself has succeeded.
    if (auto u = upsert_tx(db, testing::paper("p", "Rewritten"), 1); !u) return u;
    return db.exec("ROLLBACK");
  });
  ASSERT_THAT(r, IsOk());
  // This write has to replace the row the rollback brought back. Relying on the row written inside
  // the undone transaction would leave "Original" in place and add a second row for the same
  // paper.
  testing::must_upsert(conn, testing::paper("p", "Final"));
  EXPECT_EQ(testing::count(conn, "SELECT COUNT(*) FROM papers_fts WHERE id = 'p'"), 1);
}

}  // namespace
}  // namespace paperloom_core::db::papers
