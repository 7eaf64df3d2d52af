/*
 * Pins down how a Zotero item is turned into paper metadata, match keys, tags and notes. The tests
 * for keys, text and metadata call pure functions on items built by hand; those for tags and notes
 * work on real files in a TempDir of their own, so no test depends on another. The file tests
 * compare whole file contents, and also check the returned flag, which tells a rewrite from a call
 * that found nothing to do.
 */
#include "core/fetch/zotero/item.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_core::fetch::zotero {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

TEST(ZoteroItemKeys, DoiArxivTitleYear) {
  EXPECT_EQ(canonical_doi("  https://doi.org/10.1145/ABC.1 "), "10.1145/abc.1");
  EXPECT_EQ(canonical_doi("doi:10.1/X"), "10.1/x");
  EXPECT_EQ(canonical_doi("DOI:10.1/X"), "doi:10.1/x");
  EXPECT_EQ(canonical_doi("doi:https://doi.org/10.1/x"), "https://doi.org/10.1/x");
  EXPECT_FALSE(canonical_doi("   "));

  // The item is filled from the weakest source up. Each field set here outranks the ones before
  // it: the DOI beats `extra`, and the URL beats both. In `extra` the arXiv label decides, not the
  // first number of that shape, and a version suffix such as v2 is dropped.
  ZoteroItem item;
  item.extra = "Citation Key: 2101.99999\narXiv: 2101.01234v2";
  EXPECT_EQ(sniff_arxiv_id(item), "2101.01234");
  item.doi = "10.48550/arXiv.2102.00001";
  EXPECT_EQ(sniff_arxiv_id(item), "2102.00001");
  item.url = "https://arxiv.org/abs/2103.00002v3";
  EXPECT_EQ(sniff_arxiv_id(item), "2103.00002");

  EXPECT_EQ(normalize_title("The Road-to  Rome!"), "the road to rome");
  EXPECT_EQ(normalize_title("???"), "");
  EXPECT_EQ(year_of("March 2019"), 2019);
  // A run of four digits counts only when it can be a year, so 0123 is passed over. In the next
  // line five digits in a row give no year at all.
  EXPECT_EQ(year_of("0123-2020"), 2020);
  EXPECT_FALSE(year_of("20201"));
  EXPECT_EQ(year_of("Décembre 2020"), 2020);
}

TEST(ZoteroItemText, HtmlAndEntities) {
  EXPECT_EQ(strip_html("<p>A &amp;lt; B</p>\n<p>C</p>"), "A < B C");
  EXPECT_EQ(strip_html("&amp;amp;"), "&amp;");
  EXPECT_EQ(strip_html("a > b"), "a b");
  EXPECT_EQ(html_to_markdown("<p>Hello</p><p>World</p>"), "Hello\n\nWorld");
  EXPECT_EQ(html_to_markdown("<ul><li>a</li><li>b</li></ul>"), "- a\n- b");
  EXPECT_EQ(html_to_markdown("x > y"), "x  y");
  EXPECT_EQ(html_to_markdown("a<BR>b"), "ab");
  // Empty paragraphs add no blank lines of their own.
  EXPECT_EQ(html_to_markdown("<p>a</p><p></p><p></p><p>b</p>"), "a\n\nb");
  ZoteroItem item;
  // The blank middle note is left out before joining, so a single separator stands between the
  // other two.
  item.notes = {"<p>one</p>", "<p> </p>", "<p>two</p>"};
  EXPECT_EQ(notes_markdown(item), "one\n\n---\n\ntwo");
}

TEST(ZoteroItemMetadata, BuiltFromTheItemsFields) {
  ZoteroItem item;
  item.key = "ABCD1234";
  item.date = " 2020 ";
  item.publication_title = "Journal";
  item.proceedings_title = "Proc";
  item.doi = "https://doi.org/10.1/AB";
  // The role is matched without regard to case, the editor is dropped, and the blank last field of
  // the third creator does not hide the surname Curie.
  item.creators = {{"Author", "Ada", "Lovelace", std::nullopt}, {"editor", "E", "D", std::nullopt},
                   {"author", std::nullopt, "Curie", " "}};
  auto m = build_metadata("pid", item);
  EXPECT_EQ(m.title, "Untitled (zotero:ABCD1234)");
  EXPECT_EQ(m.authors, (std::vector<std::string>{"Ada Lovelace", "Curie"}));
  EXPECT_EQ(m.published, "2020");
  EXPECT_EQ(m.venue, "Proc");
  EXPECT_EQ(m.doi, "10.1/ab");
}

// What is written is what the next read gives: the reader trims every value, so
// the writer does too, and the next rewrite leaves the file as it is.
TEST(ZoteroItemMetadata, BlanksAroundFieldsReadBackAsWritten) {
  ZoteroItem item;
  item.key = "ABCD1234";
  item.title = " A Title\t";
  item.date = " 2020 ";
  item.publication_title = " eurIPS";
  item.url = "https://example.org/paper \n";
  item.creators = {{"author", " Ada ", "Lovelace ", std::nullopt}};
  auto m = build_metadata("pid", item);
  EXPECT_EQ(m.venue, "eurIPS");
  EXPECT_EQ(m.url, "https://example.org/paper");
  const std::string text = m.render();
  auto back = metadata_writer::try_parse(text);
  ASSERT_TRUE(back) << back.error().display();
  // Copied from m so that the comparison covers the other fields only.
  back->schema_version = m.schema_version;
  EXPECT_EQ(*back, m) << text;
  EXPECT_EQ(back->render(), text);
  // Blank all through: the next field in line gives the venue.
  item.proceedings_title = " \t";
  item.conference_name = " Conf ";
  item.publication_title.reset();
  EXPECT_EQ(build_metadata("pid", item).venue, "Conf");
}

TEST(ZoteroTags, MergeSortsAndReadsBackWhatItWrote) {
  TempDir dir;
  // Texts that YAML would read as numbers or booleans, quotes, and control characters.
  std::vector<std::string> tags = {"2021", "true", "say \"hi\"", "a\\b", "tab\there", "line\nbreak", "bell\x07"};
  ASSERT_THAT(merge_tags(dir.path(), tags), paperloom_testing::IsOkAndHolds(true));
  auto back = read_tags_yaml(dir / "tags.yaml");
  std::vector<std::string> sorted = tags;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(back, sorted);
  // Nothing new: nothing written.
  EXPECT_THAT(merge_tags(dir.path(), {" 2021 "}), paperloom_testing::IsOkAndHolds(false));
  EXPECT_THAT(merge_tags(dir.path(), {}), paperloom_testing::IsOkAndHolds(false));
}

TEST(ZoteroTags, AFileThatIsNoTagListIsNeverRewrittenFromNothing) {
  TempDir dir;
  const std::string odd = "tags: {this: is, not: a list}\n";
  write_file(dir / "tags.yaml", odd);
  // A Result converts to false only when it holds an error, so this expects a refusal and not a
  // successful "nothing written".
  EXPECT_FALSE(merge_tags(dir.path(), {"ml"}));
  EXPECT_EQ(read_file(dir / "tags.yaml"), odd);
  // A bare sequence is also a tag list; the rewrite puts it under `tags` and sorts it.
  write_file(dir / "tags.yaml", "- \"b\"\n- \"a\"\n");
  EXPECT_THAT(merge_tags(dir.path(), {"c"}), paperloom_testing::IsOkAndHolds(true));
  EXPECT_EQ(read_file(dir / "tags.yaml"), "tags:\n  - \"a\"\n  - \"b\"\n  - \"c\"\n");
}

TEST(ZoteroNotesBlock, WritesReplacesAndRemovesOnlyItsBlock) {
  TempDir dir;
  const auto file = dir / "notes.md";
  // The section carries its own markers, because the text is inserted exactly as given.
  const std::optional<std::string> block = std::string(kNotesStart) + "\n\n## Zotero notes\n\nN\n\n" + std::string(kNotesEnd);
  ASSERT_THAT(set_marked_section(file, kNotesStart, kNotesEnd, block), paperloom_testing::IsOkAndHolds(true));
  EXPECT_EQ(read_file(file), *block);
  write_file(file, "mine\n");
  ASSERT_TRUE(set_marked_section(file, kNotesStart, kNotesEnd, block));
  EXPECT_EQ(read_file(file), "mine\n\n" + *block);
  EXPECT_THAT(set_marked_section(file, kNotesStart, kNotesEnd, block), paperloom_testing::IsOkAndHolds(false));
  write_file(file, "A\n\n" + *block + "\n\nB");
  // This checks only that the call succeeded; the file comparison shows the removal. The blank
  // lines on both sides of the block shrink to one.
  ASSERT_TRUE(set_marked_section(file, kNotesStart, kNotesEnd, std::nullopt));
  EXPECT_EQ(read_file(file), "A\n\nB");
  // An end marker ahead of the start marker delimits no block, so there is nothing to remove.
  write_file(file, std::string(kNotesEnd) + " x " + std::string(kNotesStart));
  EXPECT_THAT(set_marked_section(file, kNotesStart, kNotesEnd, std::nullopt), paperloom_testing::IsOkAndHolds(false));
  // The byte 0xff never occurs in UTF-8, so the file cannot be read as text and the call must
  // fail, naming the path.
  write_file(file, "bad \xff utf8");
  auto r = set_marked_section(file, kNotesStart, kNotesEnd, block);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("read " + file.string()), std::string::npos);

  ZoteroItem item;
  item.notes = {"<p>text</p>"};
  // The notes already stand in the file outside any markers, which is enough for skip_if_present
  // to leave it alone.
  write_file(file, "text");
  EXPECT_THAT(sync_notes_section(dir.path(), "text", true), paperloom_testing::IsOkAndHolds(false));
  EXPECT_TRUE(write_notes_md(dir.path(), item));
}

}  // namespace
}  // namespace paperloom_core::fetch::zotero
