/*
 * Checks the NeurIPS text helpers, landing page parser, metadata merge and address building on
 * small strings made in the tests, without fetching anything. Most page tests go through parsed,
 * which wraps a head and a body in a minimal page and parses it with the reference found in kUrl.
 * The merge tests start from such a parsed page and then apply a file read from literal JSON, the
 * same order that import uses.
 */
#include "core/fetch/neurips.h"

#include <gtest/gtest.h>

#include "core/net/endpoints.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::fetch::neurips {
namespace {

const std::string kHash = "0123456789abcdef0123456789abcdef";
// Built from kHash, which must stay defined above it: within one file these globals are
// initialised in order of definition.
const std::string kUrl = "https://proceedings.neurips.cc/paper_files/paper/2023/hash/" + kHash + "-Abstract-Conference.html";

NeuripsRef ref() {
  // The reference comes from the real link finder, so its host, year and suffix match kUrl, and
  // the addresses expected below depend on that.
  auto r = references::identifiers::find_neurips_ref(kUrl);
  EXPECT_TRUE(r.has_value());
  return r.value_or(NeuripsRef{});
}

// The content is put in without escaping, so test values must not contain a double quote.
std::string meta(std::string_view name, std::string_view content) {
  return "<meta name=\"" + std::string(name) + "\" content=\"" + std::string(content) + "\">";
}

NeuripsMeta parsed(std::string_view head, std::string_view body = "") {
  auto m = parse_landing("<html><head>" + std::string(head) + "</head><body>" + std::string(body) + "</body></html>",
                         ref(), kUrl);
  // EXPECT is used because ASSERT can't return from a function that yields a value. After a
  // failure the test goes on with an empty record.
  EXPECT_THAT(m, IsOk());
  return m.value_or(NeuripsMeta{});
}

// parse_landing refuses a page without a title, so tests about other fields put this tag first.
const std::string kTitle = meta("citation_title", "T");

TEST(NeuripsText, PagesLabelAndNumbers) {
  using O = std::optional<std::string>;
  EXPECT_EQ(pages_label(O("1"), O(" 9 ")), "pp. 1-9");
  EXPECT_EQ(pages_label(O("5"), std::nullopt), "p. 5");
  // A blank first page counts as missing, which leaves the single-page form for the last one.
  EXPECT_EQ(pages_label(O(" "), O("7")), "p. 7");
  EXPECT_EQ(pages_label(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(pages_label(O(""), O("")), std::nullopt);
  // Numbers and texts give a string; null, booleans, arrays and objects give an empty one, which
  // pages_label then treats as no page.
  const std::vector<std::pair<json::Json, std::string>> cases = {
      {json::Json(12), "12"},    {json::Json(-3), "-3"},           {json::Json(2.5), "2.5"},
      {json::Json(" 14 "), "14"}, {json::Json(nullptr), ""},        {json::Json(true), ""},
      {json::Json::array({1}), ""}, {json::Json::object({{"a", 1}}), ""},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(json_num_to_string(v), want) << v.dump();
  // "(cid:x)" stays because the pattern asks for digits after the colon.
  EXPECT_EQ(clean_abstract("  We (cid:12)show\n\n (cid:3) results (cid:x). "), "We show results (cid:x).");
}

TEST(NeuripsLanding, TitleAndAuthors) {
  // Title and names are trimmed only at their ends, so the line break in the title and the three
  // spaces in "Jane   Doe" survive. The empty author tag adds no entry.
  auto m = parsed(meta("citation_title", " Line one\nline two ") + meta("citation_author", "Smith, John") +
                  meta("citation_author", "Jane   Doe") + meta("citation_author", "Smith, John, Jr.") +
                  meta("citation_author", "") + meta("citation_publication_date", "2023/12/10"));
  EXPECT_EQ(m.title, "Line one\nline two");
  EXPECT_EQ(m.authors, (std::vector<std::string>{"John Smith", "Jane   Doe", "Smith, John, Jr."}));
  EXPECT_EQ(m.published, "2023/12/10");
  EXPECT_EQ(m.url, kUrl);
  // An author alone is not enough, and the error has to name the address that was passed in.
  auto none = parse_landing("<html><head>" + meta("citation_author", "A") + "</head></html>", ref(), kUrl);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "NeurIPS landing page had no citation_title meta tag (" + kUrl + ")");
}

TEST(NeuripsLanding, Venue) {
  struct Case {
    std::string head, body;
    std::optional<std::string> want;
  };
  const std::string journal = meta("citation_journal_title", "Advances in NeurIPS");
  // In order: link text wins over the journal tags; a blank link falls back to journal and volume;
  // an empty volume leaves no trailing space; a volume alone gives nothing; a blank journal title
  // counts as none.
  const std::vector<Case> cases = {
      {kTitle + journal, "<p class=\"paper-meta\"><a href=\"/\"> Part of  NeurIPS 2023 </a></p>", "Part of NeurIPS 2023"},
      {kTitle + journal + meta("citation_volume", "36"), "<p class=\"paper-meta\"><a> </a></p>", "Advances in NeurIPS 36"},
      {kTitle + journal + meta("citation_volume", ""), "", "Advances in NeurIPS"},
      {kTitle + meta("citation_volume", "36"), "", std::nullopt},
      {kTitle + meta("citation_volume", "36") + meta("citation_journal_title", " "), "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.head, c.body).venue, c.want) << c.head << c.body;
}

TEST(NeuripsLanding, Abstract) {
  // The first section has another label and is passed over. The second matches although its label
  // is in capitals, padded and nested in a div, and its nested paragraph is included. The third
  // shows that the search stops at the first match.
  auto m = parsed(kTitle, R"(<section class="paper-section"><h2 class="section-label">Bibtex</h2><p>no</p></section>
      <section class="paper-section"><div><h2 class="section-label"> ABSTRACT </h2></div>
        <p>First (cid:42)part.</p><div><p>Second
        part.</p></div></section>
      <section class="paper-section"><h2 class="section-label">Abstract</h2><p>later</p></section>)");
  EXPECT_EQ(m.abstract, "First part. Second part.");
  EXPECT_EQ(parsed(kTitle, R"(<section class="paper-section"><h2 class="section-label">Abstract</h2></section>)").abstract,
            std::nullopt);
  // The label must be inside the section, not the section itself.
  EXPECT_EQ(parsed(kTitle, R"(<section class="paper-section section-label">Abstract<p>x</p></section>)").abstract,
            std::nullopt);
}

TEST(NeuripsLanding, PagesAndPdf) {
  EXPECT_EQ(parsed(kTitle + meta("citation_firstpage", "10") + meta("citation_lastpage", "20")).journal_ref, "pp. 10-20");
  EXPECT_EQ(parsed(kTitle + meta("citation_lastpage", "20")).journal_ref, "p. 20");
  EXPECT_EQ(parsed(kTitle).journal_ref, std::nullopt);
  EXPECT_EQ(parsed(kTitle + meta("citation_pdf_url", "https://x.org/p.pdf")).pdf_url, "https://x.org/p.pdf");
  // With no PDF tag the address is built from the reference, keeping the "-Conference" suffix of
  // the link.
  EXPECT_EQ(parsed(kTitle).pdf_url,
            "https://proceedings.neurips.cc/paper_files/paper/2023/file/" + kHash + "-Paper-Conference.pdf");
  EXPECT_EQ(metadata_json_url(ref()),
            "https://proceedings.neurips.cc/paper_files/paper/2023/file/" + kHash + "-Metadata-Conference.json");
  // Comes last because the addresses expected above need the default base. Only scheme and host
  // change; the path stays the same.
  net::ScopedBase mirror(net::endpoints::kNeuripsSite, "http://127.0.0.1:9");
  EXPECT_EQ(landing_url(ref()), "http://127.0.0.1:9/paper_files/paper/2023/hash/" + kHash + "-Abstract-Conference.html");
}

TEST(NeuripsMetadataFile, MergePrecedence) {
  NeuripsMeta page = parsed(kTitle + meta("citation_author", "Page Author"));
  // Covers a padded given name, a null one and an entry with only blanks, which is dropped. The
  // pages mix a number with a text, and the unknown key "extra" must not make the file unreadable.
  auto file = read_metadata_json(R"({"title":"Other","abstract":"  File abstract. ",
      "authors":[{"given_name":" Ada ","family_name":"Lovelace"},{"given_name":null,"family_name":"Turing"},
                 {"given_name":"","family_name":" "}],
      "page_first":3,"page_last":"12","extra":{"ignored":true}})");
  ASSERT_THAT(file, IsOk());
  merge_json(page, *file);
  // The file's title "Other" is read but never merged.
  EXPECT_EQ(page.title, "T");
  EXPECT_EQ(page.authors, (std::vector<std::string>{"Ada Lovelace", "Turing"}));
  EXPECT_EQ(page.abstract, "File abstract.");
  EXPECT_EQ(page.journal_ref, "pp. 3-12");

  // The page keeps its own abstract and pages; empty file authors leave the page's.
  NeuripsMeta own = parsed(kTitle + meta("citation_author", "Page Author") + meta("citation_firstpage", "1"),
                           R"(<section class="paper-section"><h3 class="section-label">Abstract</h3><p>Page.</p></section>)");
  // The only author here has no usable name, so the resulting list is empty and must not wipe out
  // the page's author.
  auto other = read_metadata_json(R"({"abstract":"File.","authors":[{"given_name":" ","family_name":null}],
                                      "page_first":5,"page_last":6})");
  ASSERT_TRUE(other.has_value());
  merge_json(own, *other);
  EXPECT_EQ(own.abstract, "Page.");
  // Not "pp. 1-6": the file's last page must not be combined with the page's first one.
  EXPECT_EQ(own.journal_ref, "p. 1");
  EXPECT_EQ(own.authors, (std::vector<std::string>{"Page Author"}));

  // Numbers and texts give the same label; an object is empty.
  for (auto [text, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {R"({"page_first":7,"page_last":9})", "pp. 7-9"},
           {R"({"page_first":"7","page_last":"9"})", "pp. 7-9"},
           {R"({"page_first":{"n":7},"page_last":9})", "p. 9"},
           {R"({"page_first":null})", std::nullopt},
       }) {
    // Each case needs a fresh record, since merge_json leaves a page label alone once it is set.
    NeuripsMeta m = parsed(kTitle);
    auto f = read_metadata_json(text);
    ASSERT_TRUE(f.has_value()) << text;
    merge_json(m, *f);
    EXPECT_EQ(m.journal_ref, want) << text;
  }
}

TEST(NeuripsMetadataFile, UnreadableFiles) {
  // Covers repeated keys, even when the key is unknown, wrong types at both levels, text after the
  // object, an array in place of the object, and empty input.
  for (std::string text : {R"({"title":"a","title":"b"})", R"({"authors":"x"})", R"({"title":1})", R"({} trailing)",
                           R"([null,null])", R"({"authors":[{"given_name":1}]})", "", R"({"x":1,"x":2})"}) {
    EXPECT_FALSE(read_metadata_json(text).has_value()) << text;
  }
  // Every field is optional, so an empty object is a valid file that adds nothing.
  EXPECT_TRUE(read_metadata_json("{}").has_value());
}

TEST(NeuripsLanding, MetadataRecord) {
  // The braces fill the record by position, so a change in the order of its members has to be
  // followed here.
  NeuripsMeta m{"T", {"A B"}, "https://x/p.pdf", kUrl, "Abs", "2023", "Venue", "pp. 1-2"};
  auto y = to_metadata_yaml(m, "uuid-1");
  EXPECT_EQ(y.id, "uuid-1");
  EXPECT_EQ(y.pdf_url, "https://x/p.pdf");
  EXPECT_EQ(y.journal_ref, "pp. 1-2");
  // Fields that a NeurIPS record has no value for must stay unset.
  EXPECT_FALSE(y.arxiv_id || y.openreview_id || y.doi || y.venue_id || y.source_url);
  EXPECT_TRUE(y.categories.empty() && y.keywords.empty());
}

}  // namespace
}  // namespace paperloom_core::fetch::neurips
