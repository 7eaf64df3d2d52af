/*
 * Checks the normalising functions on their own, then an index built from two rows that share a
 * DOI and a title, so that first-wins and ambiguity both show.
 */
#include "app/note_import/match.h"

#include <gtest/gtest.h>

namespace paperloom_lib::commands::obsidian_import {
namespace {

namespace db = paperloom_core::db;

TEST(ImportMatch, NormalisesAndMatchesAsTheLibraryStoresIt) {
  using namespace import_match;
  EXPECT_EQ(normalize_doi("  https://doi.org/10.1145/ABC.123.  "), "10.1145/abc.123");
  EXPECT_FALSE(normalize_doi("doi:10.5555"));
  EXPECT_EQ(normalize_arxiv("arXiv:2301.12345v3"), "2301.12345");
  EXPECT_EQ(normalize_arxiv("2301.1234v2a"), "2301.1234v2a");
  EXPECT_EQ(normalize_paper_title("  Attention—Is All You Need! "), "attention is all you need");
  // Both DOIs normalise to "10.1/x", so paper "a", coming first, holds the key; both titles
  // normalise to "same title", so neither paper does.
  std::vector<db::papers::MatchKeys> rows = {
      {"a", "/a", "Same Title", "10.1/X", "2301.12345"},
      {"b", "/b", "same title!", "10.1/x", std::nullopt},
  };
  auto ix = PaperMatchIndex::from_rows(rows);
  EXPECT_EQ(ix.match_metadata("DOI : \"10.1/X.\"")->id, "a");
  EXPECT_EQ(ix.match_metadata("url: https://arxiv.org/pdf/2301.12345v2.pdf")->id, "a");
  EXPECT_FALSE(ix.match_metadata("title: Same Title"));  // ambiguous
  // "nothing" takes the DOI's place, so the match comes from the arXiv line.
  EXPECT_EQ(ix.match_metadata("doi: nothing\ndoi: 10.1/x\narxiv: arXiv:2301.12345")->id, "a");
  EXPECT_FALSE(ix.match_metadata("doi 10.1/x"));
}

}  // namespace
}  // namespace paperloom_lib::commands::obsidian_import
