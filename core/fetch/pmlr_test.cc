/*
 * Checks the PMLR text helpers and the landing page parser on small pages built in memory. The
 * text tests feed inputs straight to the helpers and compare the results. The landing tests join
 * meta tags and body fragments into a page, parse it with one fixed address and, unless a case
 * brings its own, one fixed reference, and compare single fields of the record. The last test
 * takes a record through YAML and back.
 */
#include "core/fetch/pmlr.h"

#include <gtest/gtest.h>

#include "core/net/endpoints.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::fetch::pmlr {
namespace {

// This reference and kUrl belong together: landing_url must build exactly that address from this
// volume and key.
const PmlrRef kRef{"v202", "smith23a"};
const std::string kUrl = "https://proceedings.mlr.press/v202/smith23a.html";

// The content goes in unescaped, so a double quote in it would end the attribute early.
std::string meta(std::string_view name, std::string_view content) {
  return "<meta name=\"" + std::string(name) + "\" content=\"" + std::string(content) + "\">";
}

std::string page(std::string_view head, std::string_view body = "") {
  return "<html><head>" + std::string(head) + "</head><body>" + std::string(body) + "</body></html>";
}

// A failed parse is reported here but doesn't stop the test: the caller gets an empty record and
// goes on to its own comparisons. Tests of a parse that must fail call parse_landing directly.
PmlrMeta parsed(std::string_view head, std::string_view body = "", const PmlrRef& ref = kRef) {
  auto m = parse_landing(page(head, body), ref, kUrl);
  EXPECT_THAT(m, IsOk());
  return m.value_or(PmlrMeta{});
}

TEST(PmlrText, FlipAuthor) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Smith, John", "John Smith"},
      {"  Smith ,  John  Paul ", "John  Paul Smith"},  // the parts keep their inner blanks
      {"John   Smith", "John Smith"},
      {"Smith, John, Jr.", "Smith, John, Jr."},
      {"Smith,", "Smith,"},
      {", John", ", John"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(flip_author(in), want) << in;
}

TEST(PmlrText, BibtexField) {
  struct Case {
    std::string bibtex, field;
    std::optional<std::string> want;
  };
  // In the fifth case the first brace is never closed: the scan reaches the end at depth one, the
  // search resumes behind the first "title", and the second one wins. In the sixth the brace does
  // close, after a line break that is then trimmed away.
  const std::vector<Case> cases = {
      {"@inproceedings{k, title = {A {Nested} Title}, author={X}}", "title", "A Nested Title"},
      {"@inproceedings{k, TITLE={Upper Key}}", "title", "Upper Key"},
      {"@inproceedings{k, booktitle={Proc}, title={Real}}", "title", "Real"},
      {"@inproceedings{k, booktitle={Proc}}", "title", std::nullopt},
      {"@x{k, title={never {closed} title={Second}", "title", "Second"},
      {"@x{k, title={broken\n}, title={Later}}", "title", "broken"},
      {"@x{k, title=\"Quoted\"}", "title", std::nullopt},
      {"@x{k, year=2023}", "year", std::nullopt},
      {"@x{k, title\t=\n{  Spread \n over   lines }}", "title", "Spread over lines"},
      {"@x{k, title={   }}", "title", std::nullopt},
      {"@x{k, subtitle={No}, title={Yes}}", "title", "Yes"},
      {"@x{k, title_x={No}, title={Yes}}", "title", "Yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(bibtex_field(c.bibtex, c.field), c.want) << c.bibtex;
  // The quoted value fails at the brace test, and the search goes on to the braced field behind
  // it.
  EXPECT_EQ(bibtex_field("title = \"q\" title={Good}", "title"), "Good");
}

TEST(PmlrText, SplitBibtexAuthors) {
  EXPECT_EQ(split_bibtex_authors("Smith, John and Doe, Jane"), (std::vector<std::string>{"John Smith", "Jane Doe"}));
  // The separator counts in lower case only, so this stays one name, and its two commas keep it
  // from being flipped.
  EXPECT_EQ(split_bibtex_authors("Smith, John AND Doe, Jane"), (std::vector<std::string>{"Smith, John AND Doe, Jane"}));
  EXPECT_EQ(split_bibtex_authors("Ada Lovelace and  and Alan Turing"),
            (std::vector<std::string>{"Ada Lovelace", "Alan Turing"}));
}

TEST(PmlrText, NormalizePdfUrl) {
  EXPECT_EQ(normalize_pdf_url("http://proceedings.mlr.press/v202/a.pdf"), "https://proceedings.mlr.press/v202/a.pdf");
  EXPECT_EQ(normalize_pdf_url("http://example.org/v202/a.pdf"), "http://example.org/v202/a.pdf");
  EXPECT_EQ(normalize_pdf_url("https://proceedings.mlr.press/v202/a.pdf"), "https://proceedings.mlr.press/v202/a.pdf");
  // The host must be followed by a slash, so a longer host name with the same start is left as it
  // is.
  EXPECT_EQ(normalize_pdf_url("http://proceedings.mlr.press.evil.org/a.pdf"), "http://proceedings.mlr.press.evil.org/a.pdf");
  EXPECT_EQ(normalize_pdf_url("a.pdf"), "a.pdf");
  EXPECT_EQ(non_empty("  x "), "x");
  EXPECT_EQ(non_empty(" \n "), std::nullopt);
}

TEST(PmlrLanding, TitleSources) {
  auto m = parsed(meta("citation_title", "A   Title\nOn Two Lines"));
  EXPECT_EQ(m.title, "A Title On Two Lines");
  EXPECT_EQ(m.url, kUrl);
  // With no meta tags, title, authors, year and venue all come from the BibTeX block.
  auto bib = parsed("", "<pre id=\"bibtex\">@InProceedings{k, title = {From {BibTeX}}, author = {Smith, John and Doe, "
                        "Jane}, year = {2023}, booktitle = {Proceedings of X}}</pre>");
  EXPECT_EQ(bib.title, "From BibTeX");
  EXPECT_EQ(bib.authors, (std::vector<std::string>{"John Smith", "Jane Doe"}));
  EXPECT_EQ(bib.published, "2023");
  EXPECT_EQ(bib.venue, "Proceedings of X");
  // A blank title tag counts as no title, and a BibTeX block helps only if it has a title itself.
  for (std::string body : {"", "<pre id=\"bibtex\">@x{k, author={A}}</pre>"}) {
    auto none = parse_landing(page(meta("citation_title", "  "), body), kRef, kUrl);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), "PMLR landing page had no citation_title meta tag (" + kUrl + ")");
  }
}

TEST(PmlrLanding, AuthorsAndDates) {
  auto m = parsed(meta("citation_title", "T") + meta("citation_author", "Smith, John") +
                  meta("citation_author", "Jane   Doe") + meta("citation_author", "Smith, John, Jr.") +
                  meta("citation_author", "Solo,") + meta("citation_author", " ") +
                  meta("citation_publication_date", "2023/07/03"));
  // Five author tags give four names, because the blank one adds no entry.
  EXPECT_EQ(m.authors, (std::vector<std::string>{"John Smith", "Jane Doe", "Smith, John, Jr.", "Solo,"}));
  EXPECT_EQ(m.published, "2023-07-03");
  // The meta tags win over the BibTeX block.
  auto both = parsed(meta("citation_title", "T") + meta("citation_author", "Meta Author"),
                     "<pre id=\"bibtex\">@x{k, author={Bib, Author}, year={1999}}</pre>");
  EXPECT_EQ(both.authors, (std::vector<std::string>{"Meta Author"}));
  // The year still comes from the block, because the fallback is decided field by field.
  EXPECT_EQ(both.published, "1999");
}

TEST(PmlrLanding, JournalRef) {
  struct Case {
    std::string head, body;
    PmlrRef ref;
    std::optional<std::string> want;
  };
  const std::string t = meta("citation_title", "T");
  // The first two cases take the reference from the info line as written, less trailing dots, so
  // the second keeps its lower case. Where the line is absent or holds no reference, as in the
  // last case, the page tags and the volume build it, and a single page stands without a dash.
  const std::vector<Case> cases = {
      {t, "<div id=\"info\">Proceedings of the 40th ICML, PMLR 202:1234-1250..., 2023.</div>", kRef,
       "PMLR 202:1234-1250"},
      {t, "<div id=\"info\">Proceedings, pmlr R4(2):10-20, 2021.</div>", kRef, "pmlr R4(2):10-20"},
      {t + meta("citation_firstpage", "5") + meta("citation_lastpage", " 9 "), "", kRef, "PMLR 202:5-9"},
      {t + meta("citation_firstpage", "5") + meta("citation_lastpage", " 9 "), "", PmlrRef{"r4", "x"}, "PMLR R4:5-9"},
      {t + meta("citation_firstpage", "5"), "", kRef, "PMLR 202:5"},
      {t + meta("citation_lastpage", "9"), "", kRef, "PMLR 202:9"},
      {t, "", kRef, std::nullopt},
      {t + meta("citation_firstpage", "5"), "<div id=\"info\">no reference here</div>", kRef, "PMLR 202:5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.head, c.body, c.ref).journal_ref, c.want) << c.head << c.body;
}

TEST(PmlrLanding, VenueAndAbstractPrecedence) {
  const std::string head = meta("citation_title", "T") + meta("citation_conference_title", "Conference Meta");
  const std::string bib = "<pre id=\"bibtex\">@x{k, booktitle={Bib Proceedings}, abstract={Bib abstract.}}</pre>";
  EXPECT_EQ(parsed(head, "<div id=\"info\">In <i> Info   Venue </i></div>" + bib).venue, "Info Venue");
  // A blank element in the info line doesn't hold the field: the BibTeX booktitle comes next, and
  // the conference tag last.
  EXPECT_EQ(parsed(head, "<div id=\"info\"><i> </i></div>" + bib).venue, "Bib Proceedings");
  EXPECT_EQ(parsed(head).venue, "Conference Meta");
  EXPECT_EQ(parsed(meta("citation_title", "T")).venue, std::nullopt);
  EXPECT_EQ(parsed(head, "<div id=\"abstract\"> Page \n abstract. </div>" + bib).abstract, "Page abstract.");
  EXPECT_EQ(parsed(head, "<div id=\"abstract\"> </div>" + bib).abstract, "Bib abstract.");
  EXPECT_EQ(parsed(head).abstract, std::nullopt);
}

TEST(PmlrLanding, PdfLink) {
  const std::string t = meta("citation_title", "T");
  EXPECT_EQ(parsed(t + meta("citation_pdf_url", "http://proceedings.mlr.press/v202/smith23a/smith23a.pdf")).pdf_url,
            "https://proceedings.mlr.press/v202/smith23a/smith23a.pdf");
  // The supplement and the HTML page are passed over. The link comes back in its own spelling and
  // still relative, since resolving it is left to the import.
  EXPECT_EQ(parsed(t, "<a href=\"smith23a-supp.pdf\">supp</a><a href=\"x.html\">x</a><a href=\"SMITH23A.PDF\">pdf</a>")
                .pdf_url,
            "SMITH23A.PDF");
  EXPECT_EQ(parsed(t, "<a>no href</a><a href=\"a-supp.pdf\">supp</a>").pdf_url,
            "https://proceedings.mlr.press/v202/smith23a.pdf");
  // From here on the PDF fallback and landing_url both build on this other address, which shows
  // that the base is looked up at each call.
  net::ScopedBase mirror(net::endpoints::kPmlrSite, "http://127.0.0.1:9");
  EXPECT_EQ(parsed(t).pdf_url, "http://127.0.0.1:9/v202/smith23a.pdf");
  EXPECT_EQ(landing_url(kRef), "http://127.0.0.1:9/v202/smith23a.html");
}

TEST(PmlrLanding, CitationKeyAndLinkGiveTheSamePage) {
  using references::identifiers::find_pmlr_ref;
  auto key = find_pmlr_ref("pmlr-v202-smith23a");
  auto link = find_pmlr_ref("https://proceedings.mlr.press/v202/smith23a.html");
  ASSERT_TRUE(key && link);
  EXPECT_EQ(landing_url(*key), landing_url(*link));
  EXPECT_EQ(landing_url(*key), kUrl);
}

TEST(PmlrLanding, MetadataRecord) {
  // The initialiser goes by position: after the page address come abstract, date, venue and
  // journal reference. Moving a field in PaperMeta would change what these values mean.
  PmlrMeta m{"T", {"A B"}, "https://x/p.pdf", kUrl, "Abs", "2023", "Venue", "PMLR 202:1-2"};
  auto y = to_metadata_yaml(m, "uuid-1");
  EXPECT_EQ(y.id, "uuid-1");
  EXPECT_EQ(y.title, "T");
  EXPECT_EQ(y.pdf_url, "https://x/p.pdf");
  EXPECT_EQ(y.url, kUrl);
  EXPECT_EQ(y.journal_ref, "PMLR 202:1-2");
  // PaperMeta has no source for these four, so to_metadata_yaml leaves them unset.
  EXPECT_FALSE(y.arxiv_id || y.doi || y.source_url || y.schema_version);
  auto back = metadata_writer::try_parse(y.render());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->venue, "Venue");
}

}  // namespace
}  // namespace paperloom_core::fetch::pmlr
