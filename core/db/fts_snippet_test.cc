/*
 * Holds pl_snippet to SQLite's own snippet(): a helper fills an FTS5 table in a temporary library,
 * runs every query under several column and length settings, and compares the two answers row by
 * row. One test feeds it rows with edge cases, the other rows drawn from a seeded generator. No
 * expected strings are written down; the built-in function is the reference.
 */
#include "core/db/fts_snippet.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

#include "core/db/index.h"
#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::db {
namespace {

using paperloom_testing::TempLibrary;

// One row of the table. With null_abstract set, NULL is bound and the abstract string is ignored.
struct Doc {
  std::string title, abstract, fulltext, authors;
  bool null_abstract = false;
};

// Every (query, column, length) on every row: our snippet must equal SQLite's.
void expect_same_snippets(const std::vector<Doc>& docs, const std::vector<std::string>& queries) {
  TempLibrary lib;
  auto conn = testing::must_open(lib.root());
  auto r = conn.call([&](Db& db) -> Status {
    // The id takes column 0, so title is 1, abstract 2, fulltext 3 and authors 4 in the column
    // arguments below.
    if (auto e = db.exec("CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, title, abstract, fulltext, authors, "
                         "tokenize = 'porter unicode61', prefix = '2 3')");
        !e) {
      return e;
    }
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const auto& d = docs[i];
      auto st = db.prepare("INSERT INTO t(id, title, abstract, fulltext, authors) VALUES (?, ?, ?, ?, ?)");
      if (!st) return std::unexpected(st.error());
      sqlite3_bind_text(st->raw(), 1, std::to_string(i).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st->raw(), 2, d.title.data(), static_cast<int>(d.title.size()), SQLITE_TRANSIENT);
      if (d.null_abstract) {
        sqlite3_bind_null(st->raw(), 3);
      } else {
        sqlite3_bind_text(st->raw(), 3, d.abstract.data(), static_cast<int>(d.abstract.size()), SQLITE_TRANSIENT);
      }
      sqlite3_bind_text(st->raw(), 4, d.fulltext.data(), static_cast<int>(d.fulltext.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st->raw(), 5, d.authors.data(), static_cast<int>(d.authors.size()), SQLITE_TRANSIENT);
      if (auto x = st->execute(); !x) return std::unexpected(x.error());
    }
    struct Args {
      int col;
      int ntok;
    };
    // Column -1 lets the function choose among all columns. A fixed one may hold no match in a
    // row, which covers the answer given without a scored window.
    const Args args[] = {{-1, 16}, {-1, 5}, {-1, 64}, {2, 16}, {3, 7}, {1, 1}};
    for (const auto& q : queries) {
      // A query that matches no row would compare nothing: each one is picked to match.
      int matched = 0;
      for (const auto& a : args) {
        std::string sql = "SELECT rowid, snippet(t, ?2, '<mark>', '</mark>', '\xE2\x80\xA6', ?3), "
                          "pl_snippet(t, ?2, '<mark>', '</mark>', '\xE2\x80\xA6', ?3) FROM t WHERE t MATCH ?1";
        auto st = db.prepare(sql);
        if (!st) return std::unexpected(st.error());
        sqlite3_bind_text(st->raw(), 1, q.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st->raw(), 2, a.col);
        sqlite3_bind_int(st->raw(), 3, a.ntok);
        for (;;) {
          auto row = st->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) break;
          ++matched;
          auto* raw = st->raw();
          auto text = [&](int c) -> std::string {
            const auto* p = sqlite3_column_text(raw, c);
            // NULL gets a marker of its own, so that it does not compare equal to an empty string.
            return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(raw, c)) : "<null>";
          };
          EXPECT_EQ(text(2), text(1)) << "query " << q << ", row " << sqlite3_column_int64(raw, 0) << ", column "
                                      << a.col << ", tokens " << a.ntok;
        }
      }
      EXPECT_GT(matched, 0) << "query " << q << " matches no row, so its snippets were never compared";
    }
    return {};
  });
  ASSERT_THAT(r, IsOk());
}

TEST(FastSnippet, AnswersWhatTheBuiltInSnippetAnswersOnHandPickedRows) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) {
    long_text += "Sentence " + std::to_string(i) + " talks about graphs and networks";
    // The separator decides where sentences start: i = 0 gives a colon, 1 a comma, 3 a full stop,
    // and 21, which both 7 and 3 divide, a colon, as that test comes first.
    long_text += (i % 7 == 0) ? ": then " : (i % 3 == 0 ? ". " : ", ");
    if (i == 150) long_text += "a neural network appears here. ";
  }
  // The phrase "a a" matches "a a a a a" at 0, 1, 2 and 3, which must merge into one mark. The row
  // with accents and Chinese text goes through the tokenizer, not the ASCII scanner.
  std::vector<Doc> docs = {
      {"Graph neural networks", "We study graph networks. Neural nets: a survey.", long_text, "Ada Lovelace, Alan Turing"},
      {"Short", "tiny", "neural", "Neu Ral"},
      {"", "", "", ""},
      {"...leading punctuation neural!!!", "  spaces\tand\nnewlines.  Neural\r\nnets", "x", ""},
      {"Gödel, Escher, Bach", "Café au lait: naïve ﬁnite models. Neural Überlegungen", "深度学习 模型 neural 网络", "Kurt Gödel"},
      {"a a a a a", "a a b a a b a", "neural neural neural neural", "a"},
      {"Network", "", "", "", true},
      {"ends with the match neural", "", "the very last word is network", ""},
  };
  std::vector<std::string> queries = {
      "\"neural\"*", "\"ne\"*", "\"net\"*", "\"graph\" \"ne\"*", "\"graph\" OR \"nets\"*", "\"neural network\"",
      "\"a a\"", "\"a\" \"b\"*", "\"caf\"*", "\"gödel\"*", "\"深度学习\"", "\"sentence\" \"150\"*", "\"ub\"*",
      "\"network\" OR \"lovelace\"*", "\"the\" \"last\"*"};
  expect_same_snippets(docs, queries);
}

TEST(FastSnippet, AnswersWhatTheBuiltInSnippetAnswersOnRandomRows) {
  // The fixed seed gives the same rows on every run, so a failure can be repeated.
  std::mt19937 rng(20261217);
  // Shared stems and prefixes let one query hit several forms; a single non-ASCII word sends its
  // whole text to the tokenizer.
  const std::vector<std::string> words = {"graph", "graphs", "network", "networks", "neural", "net",  "learning",
                                          "learn", "model",  "models",  "deep",     "data",   "Gödel", "naïve",
                                          "ﬁne",   "a",      "an",      "the",      "of",     "2023",  "x1"};
  // A plain space is listed three times to make it the likeliest. ". " and ": " start a sentence,
  // while a bare "." joins two words and does not.
  const std::vector<std::string> seps = {" ", " ", " ", ", ", ". ", ": ", "; ", " - ", "\n", ".\n\n", "(", ") ", "."};
  auto text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      s += words[rng() % words.size()];
      s += seps[rng() % seps.size()];
    }
    return s;
  };
  std::vector<Doc> docs;
  // Titles have one to eight words; the other texts may be empty, and full texts reach 599 words,
  // far more than the longest window of 64 tokens.
  for (int i = 0; i < 120; ++i) {
    docs.push_back({text(1 + rng() % 8), text(static_cast<int>(rng() % 40)), text(static_cast<int>(rng() % 600)),
                    text(static_cast<int>(rng() % 4))});
  }
  std::vector<std::string> queries = {"\"ne\"*",         "\"gr\"*",          "\"le\"*",           "\"net\"*",
                                      "\"model\"",       "\"deep\" \"ne\"*", "\"data\" OR \"gr\"*", "\"neural net\"",
                                      "\"the\" \"of\"*", "\"gö\"*",          "\"na\"*",           "\"20\"*",
                                      "\"graph\" \"network\" \"neural\"*"};
  expect_same_snippets(docs, queries);
}

}  // namespace
}  // namespace paperloom_core::db
