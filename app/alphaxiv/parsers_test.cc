/*
 * Feeds literal text to the alphaXiv parsers and small helpers and compares what comes back, with
 * no running service or keychain. The list, folder and page tests hand in one answer that mixes
 * good entries with malformed ones, so a count or field check also shows what was skipped. Smaller
 * functions run through tables of input and expected result. The hit test joins the two halves,
 * combining a parsed row with page details into a search hit, and the last ones cover stored
 * credentials, sign-in error text and deep links.
 */
#include "app/alphaxiv/parsers.h"

#include <gtest/gtest.h>

#include "app/alphaxiv/feeds.h"
#include "app/alphaxiv/oauth.h"
#include "app/alphaxiv/state.h"
#include "core/net/endpoints.h"

namespace paperloom_lib::commands::alphaxiv {
namespace {

TEST(AlphaxivDiscoverList, ReadsTheRowAndItsMeta) {
  auto rows = parse_discover_list(
      "Here you go:\n"
      "1. [ID=2401.01234] **A Study of Things** (cs.LG). Published 2024-01-15 by A. One, B. Two \u00b7 1,204 views "
      "\u00b7 37 votes: We study things.\r\n"
      "2. [ID=abc] **Only  a\ttitle**\n"
      "- [ID=x] **Bulleted**\n"
      "3. [ID=c] **C** Published 2024-01-15 by 12 views\n"
      "4. [ID=d] **D** by Somebody Else 4294967296 votes\n"
      "5. [ID=e] **E** 12 votes \u00b7 15 votes: a: b\n"
      "6. [ID=f] **F** Published 2024-1-15 12 votes \u00b7 99999999999 votes\n");
  // Six of the eight input lines become rows: the greeting and the "- " bullet do not carry the
  // number this list needs.
  ASSERT_EQ(rows.size(), 6u);
  // The initialiser follows the struct's order, so votes (37) come before views although the text
  // has views first. "1,204" loses its grouping comma and the summary loses the "\r".
  EXPECT_EQ(rows[0], (Paper{"2401.01234", "A Study of Things", "2024-01-15", "We study things.", "A. One, B. Two",
                            std::nullopt, 37u, 1204u}));
  EXPECT_EQ(rows[1], (Paper{"abc", "Only a title"}));
  EXPECT_EQ(rows[2].authors, std::nullopt);  // a count after " by " is no author list
  EXPECT_EQ(rows[2].views, 12u);
  // 4294967296 is one more than a uint32 holds, so the count is dropped and not wrapped to 0.
  EXPECT_EQ(rows[3].votes, std::nullopt);
  // Of two counts of one kind the later wins, here 15 over 12.
  EXPECT_EQ(rows[4].votes, 15u);
  EXPECT_EQ(rows[4].summary, "a: b");
  EXPECT_EQ(rows[5].published, std::nullopt);
  // The later count wins even when it cannot be held: 99999999999 leaves nothing, and the earlier
  // 12 does not come back.
  EXPECT_EQ(rows[5].votes, std::nullopt);
}

// Rows here are bullets and the numbered line is skipped, the reverse of the discover list. A row
// belongs to the last "## " heading above it, or to nobody before the first one.
TEST(AlphaxivResearcherPapers, SectionsNameTheResearcherAndSortNewestFirst) {
  auto rows = parse_researcher_papers(
      "- [ID=early] **Before any heading** (2024-01-02)\n"
      "## Ada Lovelace [SLUG=ada]\n"
      "- [ID=a1] **Engines**\n"
      "### Not a heading [SLUG=x]\n"
      "1. [ID=n] **Numbered**\n"
      "## Alan Turing [SLUG=alan]\n"
      "- [ID=c] **C** (2024-03-01)\n"
      "- [ID=d] **D** (2024-03-01)\n");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].researcher, std::nullopt);
  EXPECT_EQ(rows[1].researcher, "Ada Lovelace");
  EXPECT_EQ(rows[2].researcher, "Alan Turing");
  newest_first(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.id);
  // "c" and "d" share a day and keep their input order, which an unstable sort could swap; "a1"
  // has no day and goes last.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "early", "a1"}));
}

// The number 7 and the folder whose id is 3 must be passed over without a type error, and the
// second "f" is never merged into the first.
TEST(AlphaxivFolderPapers, ReadsTheFirstMatchingFolder) {
  const Json answer = Json::parse(R"({"folders": [
    7, {"folder_id": 3}, {"folder_id": "f", "papers": [
      {"universal_paper_id": "p1", "title": "  Two   words ", "publication_date": "2024-03-05T10:00:00Z"},
      {"universal_paper_id": 5}, {"title": "no id"},
      {"universal_paper_id": "p2", "title": " ", "publication_date": "March 5, 2024"}]},
    {"folder_id": "f", "papers": [{"universal_paper_id": "second"}]},
    {"folder_id": "empty"}]})");
  auto f = parse_folder_papers(answer, "f");
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ((*f)[0], (Paper{"p1", "Two words", "2024-03-05"}));
  // A blank title becomes an empty string, not an absent one, while a date in words gives no day.
  EXPECT_EQ((*f)[1], (Paper{"p2", "", std::nullopt}));
  // A folder without a "papers" list exists and is empty, which callers can tell from an unknown
  // id.
  EXPECT_EQ(parse_folder_papers(answer, "empty"), std::vector<Paper>{});
  EXPECT_EQ(parse_folder_papers(answer, "missing"), std::nullopt);
  EXPECT_EQ(parse_folder_papers(Json::array(), "f"), std::nullopt);
}

// Four digits, a dot, then four or five digits; a "v" must be followed by at least one digit.
TEST(AlphaxivArxivId, OnlyAsciiDigitsMakeAnArxivId) {
  const std::pair<const char*, bool> cases[] = {
      {"2401.01234", true}, {"2401.0123", true}, {"2401.01234v12", true}, {"2401.012345", false},
      {"abc.page", false}, {"2401.01234v", false},
      // Arabic-Indic and full-width digits are digits to Unicode, not to arXiv.
      {"\u0662\u0664\u0660\u0661.01234", false}, {"2401.\uff10\uff11\uff12\uff13", false}};
  for (const auto& [id, expected] : cases) EXPECT_EQ(is_arxiv_id(id), expected) << id;
}

TEST(AlphaxivPageMeta, TagsByNameWithEntitiesAndWhitespace) {
  auto m = parse_page_meta(
      R"(<meta name="description" content="First   one"><meta property="og:description" content="Second">)"
      R"(<meta name="citation_title" content="Old"><meta name="citation_title" content="A &amp;amp; B &quot;q&quot; &#39;s&#x27; &lt;x&gt;">)"
      R"(<meta name="citation_author" content="One"><meta name="citation_author" content="  ">)"
      R"(<meta name="citation_author" content="Two"><meta name="citation_publication_date" content="2024/03/05">)");
  EXPECT_EQ(m.description, "First one");
  // The later title tag replaces the earlier. Entities are decoded in one pass: "&amp;amp;"
  // becomes "&amp;" and is not decoded again to "&".
  EXPECT_EQ(m.title, "A &amp; B \"q\" 's' <x>");
  EXPECT_EQ(m.authors, (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(m.published, "2024-03-05");
  auto later = parse_page_meta(R"(<meta name="citation_publication_date" content="2024-03-05"><meta name="citation_publication_date" content="5 March 2024">)");
  // The last date tag counts even when unreadable, so "5 March 2024" clears the day read before
  // it.
  EXPECT_EQ(later.published, std::nullopt);
}

// A quoted phrase makes the unquoted rest drop out. Otherwise commas, semicolons, "vs." and "and"
// separate, but a plain space does not. Repeats are found regardless of case and keep the first
// spelling; a query of separators alone is returned as it is, and a blank phrase does not count as
// quoted.
TEST(AlphaxivKeywordTerms, PhrasesElsePiecesDedupedUpToFour) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"\"graph neural networks\" for molecules", {"graph neural networks"}},
      {"transformers vs. RNNs, attention; Attention and memory", {"transformers", "RNNs", "attention", "memory"}},
      {"a, b, c, d, e", {"a", "b", "c", "d"}},
      {"sand dunes", {"sand dunes"}},
      {",", {","}},
      {"\"  \" x, y", {"\" \" x", "y"}},
  };
  for (const auto& [q, expected] : cases) EXPECT_EQ(keyword_terms(q), expected) << q;
}

// The heading is cut only when its colon ends the line; with text after it on the same line the
// whole answer is kept.
TEST(AlphaxivNotes, HeadingAndEmptyAnswers) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  \n ", std::nullopt},
      {"The user has no notes on 2401.01234.", std::nullopt},
      {"The user's notes on X:\nline one\nline two\n", "line one\nline two"},
      {"The user's notes on X:\n   ", std::nullopt},
      {"The user's notes on X: inline", "The user's notes on X: inline"},
      {"  plain notes  ", "plain notes"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(notes_body(text), expected) << text;
}

TEST(AlphaxivHit, PagePaperTitleYearAndEncodedAddresses) {
  paperloom_core::net::ScopedBase site(paperloom_core::net::endpoints::kAlphaxivSite, "https://ax.test");
  // The title is made from the id: the part up to the dot goes, hyphens become spaces and the
  // first letter is raised. With nothing after the dot, as in "abc." below, the id itself is
  // shown.
  EXPECT_EQ(alphaxiv_hit(Paper{"abc123.neural-scaling-laws"}, std::nullopt).title, "Neural scaling laws");
  EXPECT_EQ(alphaxiv_hit(Paper{"my-paper"}, std::nullopt).title, "My paper");
  EXPECT_EQ(alphaxiv_hit(Paper{"abc."}, std::nullopt).title, "abc.");
  EXPECT_EQ(alphaxiv_hit(Paper{"x.\u00dfig"}, std::nullopt).title, "SSig");
  Paper row{"weird id/../?q#f"};
  row.published = "2023-01-01";
  auto hit = alphaxiv_hit(row, PageMeta{{"A"}, "T", "2020-02-02", "D"});
  // The row's own day beats the page's 2020; authors and abstract, which the row lacks, come from
  // the page.
  EXPECT_EQ(hit.year, 2023);
  EXPECT_EQ(hit.authors, std::vector<std::string>{"A"});
  EXPECT_EQ(hit.abstract_, "D");
  // The raw id must not change the page's path or add a query.
  EXPECT_EQ(hit.url, "https://ax.test/abs/weird%20id%2F..%2F%3Fq%23f");
  EXPECT_EQ(paper_page("2401.01234"), "https://ax.test/abs/2401.01234");
  Paper short_day{"p"};
  // Four bytes in UTF-8 but not four digits, so a length check alone would not be enough to read a
  // year.
  short_day.published = "20\u00e9";
  EXPECT_EQ(alphaxiv_hit(short_day, std::nullopt).year, std::nullopt);
}

TEST(AlphaxivCredentials, RoundTripAndUnreadableRecords) {
  const Credentials oauth = Oauth{"c", "a", std::nullopt, 5, "N", std::nullopt};
  EXPECT_EQ(credentials_text(oauth),
            R"({"kind":"oauth","clientId":"c","accessToken":"a","refreshToken":null,"expiresAtMs":5,"name":"N","email":null})");
  EXPECT_EQ(read_credentials(credentials_text(oauth)), oauth);
  EXPECT_EQ(read_credentials(R"({"key":"k","kind":"apiKey"})"), (Credentials{ApiKey{"k"}}));
  EXPECT_EQ(read_credentials(R"({"kind":"oauth","clientId":"c","accessToken":"a"})"),
            (Credentials{Oauth{"c", "a"}}));
  // In turn: a missing key, an unknown kind, a repeated member, a wrong type and text after the
  // object. Each voids the whole record.
  for (const char* bad : {R"({"kind":"apiKey"})", R"({"kind":"other","key":"k"})", R"({"kind":"apiKey","key":"a","key":"b"})",
                          R"({"kind":"apiKey","key":1})", R"({"kind":"apiKey","key":"k"} x)"}) {
    EXPECT_EQ(read_credentials(bad), std::nullopt) << bad;
  }
}

TEST(AlphaxivOauthError, DescriptionErrorOrFallback) {
  EXPECT_EQ(oauth_error(R"({"error":"bad","error_description":"Why"})", "F"), "alphaXiv: Why");
  EXPECT_EQ(oauth_error(R"({"error":"bad"})", "F"), "alphaXiv: bad");
  // An empty error text counts as none, so the caller's fallback is used.
  EXPECT_EQ(oauth_error(R"({"error":""})", "F"), "F");
  EXPECT_EQ(oauth_error("plain text", "F"), "F");
}

TEST(AlphaxivDeepLink, ClaimsOnlyItsOwnPath) {
  EXPECT_TRUE(handle_oauth_deep_link("paperloom://oauth/alphaxiv?code=1"));
  EXPECT_FALSE(handle_oauth_deep_link("paperloom://oauth/orvanta"));
  EXPECT_FALSE(handle_oauth_deep_link("paperloom://oauth/alphaxiv/more"));
}

}  // namespace
}  // namespace paperloom_lib::commands::alphaxiv
