/*
 * Exercises the attachment list functions on temporary folders and on tables of inputs. Lists are
 * written and read back, and the stored bytes are compared with literal text, so a change in key
 * order, indentation or null handling shows up. Other tests plant damaged or older folder contents
 * and look at the synthesized list. Tests that touch files make their own folders, so none relies
 * on what another left behind.
 */
#include "core/fetch/attachments.h"

#include <gtest/gtest.h>

#include <set>

#include "core/json/read.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::HasError;

namespace paperloom_core::fetch::attachments {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

Attachment item(std::string id, std::uint32_t order, bool main = false) {
  Attachment a;
  a.id = std::move(id);
  a.kind = AttachmentKind::Pdf;
  // Built from `a.id`, because `id` has already been moved from.
  a.path = a.id + ".pdf";
  a.order = order;
  a.is_main = main;
  // A fixed positive time: it counts as set, and it does not vary between runs.
  a.added_at = 1;
  return a;
}

std::vector<std::string> ids(const std::vector<Attachment>& items) {
  std::vector<std::string> out;
  for (const auto& a : items) out.push_back(a.id);
  return out;
}

TEST(AttachmentKind, ByExtensionOfTheWholePath) {
  // "archive.tar.gz" is judged by "gz" alone, and "trailing." has an empty extension that must
  // match no row.
  const std::vector<std::pair<std::string, AttachmentKind>> cases = {
      {"Paper.PDF", AttachmentKind::Pdf},      {"noext", AttachmentKind::Other},
      {"archive.tar.gz", AttachmentKind::Other}, {".pdf", AttachmentKind::Pdf},
      {"dir.pdf/file", AttachmentKind::Other},  {"folder.v2/notes.MD", AttachmentKind::Markdown},
      {"fig.avif", AttachmentKind::Image},      {"refs.bib", AttachmentKind::Latex},
      {"table.xls", AttachmentKind::Spreadsheet}, {"book.epub", AttachmentKind::Epub},
      {"a.rst", AttachmentKind::Text},          {"trailing.", AttachmentKind::Other},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(kind_from_path(path), kind) << path;
  EXPECT_EQ(kind_from_path("x.pdf/dotless"), AttachmentKind::Other);  // the dot belongs to "pdf/dotless"
  EXPECT_EQ(kind_from_path("x.d/y"), AttachmentKind::Other);
}

TEST(AttachmentKind, MimeTypesDifferFromKinds) {
  EXPECT_EQ(mime_for_name("a.csv"), "text/csv");
  EXPECT_EQ(mime_for_name("a.TEXT"), "text/plain");
  // "bmp" and "tex" do have kinds, Image and Latex; having a kind does not imply having a MIME
  // type.
  EXPECT_EQ(mime_for_name("a.bmp"), std::nullopt);
  EXPECT_EQ(mime_for_name("a.tex"), std::nullopt);
  // The same name has kind Pdf in the test above, since only the MIME lookup disregards a leading
  // dot.
  EXPECT_EQ(mime_for_name(".pdf"), std::nullopt);
  EXPECT_EQ(mime_for_name("x.markdown"), "text/markdown");
}

TEST(Attachments, ConstructorsFillTheFirstEntry) {
  TempDir dir;
  // `sub/p.pdf` is never created: the relative path is worked out from the two paths alone.
  auto pdf = single_pdf_attachment(dir / "sub" / "p.pdf", dir.path(), std::string("https://x/p.pdf"));
  EXPECT_EQ(pdf.path, "sub/p.pdf");
  EXPECT_EQ(pdf.mime_type, "application/pdf");
  EXPECT_TRUE(pdf.is_main);
  EXPECT_EQ(pdf.id.size(), 36u);
  // A UUID's text has groups of 8, 4, 4, 4 and 12 digits, so the version digit opens the third
  // group at index 8+1+4+1 = 14.
  EXPECT_EQ(pdf.id[14], '4');
  // The bound lies in September 2020: it catches an unset time without depending on the exact
  // clock.
  EXPECT_GT(pdf.added_at, 1'600'000'000);
  auto outside = single_file_attachment("/elsewhere/n.md", dir.path(), AttachmentKind::Markdown, std::nullopt);
  EXPECT_EQ(outside.path, "n.md");
  EXPECT_EQ(outside.mime_type, "text/markdown");
  auto dotpdf = single_file_attachment(dir / ".pdf", dir.path(), AttachmentKind::Pdf, std::nullopt);
  EXPECT_EQ(dotpdf.mime_type, std::nullopt);
  auto web = single_web_url_attachment("https://example.org/a");
  EXPECT_EQ(web.kind, AttachmentKind::WebUrl);
  EXPECT_EQ(web.path, std::nullopt);
  EXPECT_NE(web.id, pdf.id);
}

TEST(Attachments, WriteNormalisesOrderAndMainFlag) {
  TempDir dir;
  AttachmentFile f;
  f.version = 7;
  // Two entries share order 5 and both claim to be main, and the lowest order stands last. Sorted
  // they are c, a, b; a is the first flagged one and keeps the flag, b loses it, and c gets none
  // because a main entry exists.
  f.items = {item("a", 5, true), item("b", 5, true), item("c", 2)};
  ASSERT_TRUE(write(dir.path(), f).has_value());
  auto back = read(dir.path());
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->version, 1u);
  EXPECT_EQ(ids((*back)->items), (std::vector<std::string>{"c", "a", "b"}));
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ((*back)->items[i].order, i);
  EXPECT_FALSE((*back)->items[0].is_main);
  EXPECT_TRUE((*back)->items[1].is_main);
  EXPECT_FALSE((*back)->items[2].is_main);

  // Nothing is flagged now, so the first entry after sorting must become main.
  f.items = {item("x", 0), item("y", 1)};
  ASSERT_TRUE(write(dir.path(), f).has_value());
  EXPECT_TRUE(read_or_synthesize(dir.path())[0].is_main);

  // An empty list is still stored as a file. That differs from having no file, which would bring
  // the synthesized list back.
  f.items.clear();
  ASSERT_TRUE(write(dir.path(), f).has_value());
  EXPECT_EQ(read_file(dir / "attachments.json"), "{\n  \"version\": 1,\n  \"items\": []\n}");
}

TEST(Attachments, WrittenFormHasEveryKeyInOrder) {
  Attachment file = item("id1", 0, true);
  file.added_at = 1700000000;
  // A link with every value given, and an addedAt in milliseconds.
  Attachment link = single_web_url_attachment("https://example.org/a?b=\"c\"");
  // Replaces the random identifier; together with the fixed `added_at` below, this lets the stored
  // text be compared with a literal.
  link.id = "id2";
  // Accented letters must be stored as themselves, not as JSON escapes, while the quotes in the
  // address must be escaped.
  link.title = "T\u00e9l\u00e9";
  link.mime_type = "text/html";
  link.added_at = 1700000000123;
  const std::vector<std::pair<Attachment, std::string>> cases = {
      {file,
       "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"id\": \"id1\",\n      \"kind\": \"pdf\",\n"
       "      \"path\": \"id1.pdf\",\n      \"url\": null,\n      \"title\": null,\n      \"isMain\": true,\n"
       "      \"order\": 0,\n      \"mimeType\": null,\n      \"addedAt\": 1700000000\n    }\n  ]\n}"},
      {link,
       "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"id\": \"id2\",\n      \"kind\": \"web_url\",\n"
       "      \"path\": null,\n      \"url\": \"https://example.org/a?b=\\\"c\\\"\",\n      \"title\": \"T\u00e9l\u00e9\",\n"
       "      \"isMain\": true,\n      \"order\": 0,\n      \"mimeType\": \"text/html\",\n"
       "      \"addedAt\": 1700000000123\n    }\n  ]\n}"},
  };
  // One entry to a file, so it comes first and is main: both expected texts have order 0 and
  // `isMain` true.
  for (const auto& [entry, want] : cases) {
    TempDir dir;
    AttachmentFile f;
    f.items = {entry};
    ASSERT_TRUE(write(dir.path(), f).has_value());
    EXPECT_EQ(read_file(dir / "attachments.json"), want) << entry.id;
  }
}

TEST(Attachments, UnreadableFilesFallBackToTheSynthesizedList) {
  // One fault in one entry makes the whole file unreadable; no partial list is given. "PDF" fails
  // because kind names are matched exactly, unlike file extensions.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown kind", R"({"version":1,"items":[{"id":"a","kind":"video","isMain":true,"order":0,"addedAt":1}]})"},
      {"no addedAt", R"({"version":1,"items":[{"id":"a","kind":"pdf","isMain":true,"order":0}]})"},
      {"kind case", R"({"version":1,"items":[{"id":"a","kind":"PDF","isMain":true,"order":0,"addedAt":1}]})"},
      {"repeated key", R"({"version":1,"version":1,"items":[]})"},
      {"negative order", R"({"version":1,"items":[{"id":"a","kind":"pdf","isMain":true,"order":-1,"addedAt":1}]})"},
      {"not json", "{"},
  };
  for (const auto& [name, text] : cases) {
    TempDir dir;
    write_file(dir / "attachments.json", text);
    write_file(dir / "Paper.PDF", "%PDF-1.4");
    auto r = read(dir.path());
    ASSERT_FALSE(r.has_value()) << name;
    // Only the prefix is fixed, which leaves the reader's own message after it free to change.
    EXPECT_THAT(r, HasError(::testing::StartsWith("parse attachments.json: "))) << name;
    auto items = read_or_synthesize(dir.path());
    ASSERT_EQ(items.size(), 1u) << name;
    // The upper-case extension is recognised, and the path keeps the file's own spelling.
    EXPECT_EQ(items[0].path, "Paper.PDF");
    EXPECT_EQ(read_file(dir / "attachments.json"), text) << "left untouched";
  }
}

TEST(Attachments, ReadAcceptsNewerVersionsAndUnknownKeys) {
  TempDir dir;
  // `url`, `title` and `mimeType` are left out and `path` is null; both forms are accepted. A
  // missing `addedAt`, by contrast, is an error in the test above.
  write_file(dir / "attachments.json",
             R"({"version":2,"extra":1,"items":[{"id":"a","kind":"image","isMain":false,"order":3,"addedAt":5,"path":null,"z":[]}]})");
  auto r = read(dir.path());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->version, 2u);
  EXPECT_EQ((*r)->items[0].order, 3u);  // as stored
  // Storing the list again sets the version back to 1, and the unknown keys are gone because the
  // records have no field to hold them.
  ASSERT_TRUE(write(dir.path(), **r).has_value());
  EXPECT_EQ((*read(dir.path()))->version, 1u);
  // A missing folder is treated like a missing file: success with nothing in it, not an error.
  EXPECT_FALSE(read(dir / "missing").value().has_value());
}

TEST(Attachments, LegacyFoldersAreSynthesizedStably) {
  TempDir pdf_dir;
  write_file(pdf_dir / "PAPER.PDF", "%PDF");
  // Both addresses are present, to show that a PDF entry takes `pdf_url` and not `url`.
  write_file(pdf_dir / "metadata.yaml", "title: \"x\"\npdf_url: \"https://host/p.pdf\"\nurl: \"https://host/abs\"\n");
  auto first = synthesize_from_legacy(pdf_dir.path());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].path, "PAPER.PDF");
  EXPECT_EQ(first[0].url, "https://host/p.pdf");
  EXPECT_EQ(first[0].id, stable_legacy_id("PAPER.PDF"));
  // Compares only the identifiers, since `added_at` is taken anew on each call.
  EXPECT_EQ(synthesize_from_legacy(pdf_dir.path())[0].id, first[0].id);
  EXPECT_FALSE(fs::exists(pdf_dir / "attachments.json"));

  // Without a PDF the page address becomes the only entry.
  TempDir web_dir;
  write_file(web_dir / "metadata.yaml", "url: \"https://host/page\"\n");
  auto web = synthesize_from_legacy(web_dir.path());
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].kind, AttachmentKind::WebUrl);
  EXPECT_EQ(web[0].url, "https://host/page");

  // Metadata that cannot be parsed costs the entry its address; the PDF is still listed.
  TempDir broken;
  write_file(broken / "metadata.yaml", "url: [unclosed");
  write_file(broken / "a.pdf", "%PDF");
  auto b = synthesize_from_legacy(broken.path());
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].url, std::nullopt);
  TempDir empty;
  EXPECT_TRUE(synthesize_from_legacy(empty.path()).empty());
  // A known value of the name-based identifier, so lists agree across machines.
  EXPECT_EQ(stable_legacy_id("http://www.example.com/"), "fcde3c85-2270-590f-9e7c-ee003d65e0e2");
}

TEST(Attachments, EarliestAddedAt) {
  // Sets nothing but the time, the one field the function looks at.
  auto at = [](std::vector<std::int64_t> v) {
    std::vector<Attachment> items;
    for (auto x : v) {
      Attachment a;
      a.added_at = x;
      items.push_back(a);
    }
    return earliest_added_at_ms(items);
  };
  EXPECT_EQ(at({}), 0);
  EXPECT_EQ(at({0, -5}), 0);
  // 0 is passed over, which leaves 1700000000; that is below 10^12 and so is multiplied by 1000.
  EXPECT_EQ(at({1700000000, 0}), 1700000000000);
  EXPECT_EQ(at({1700000000000}), 1700000000000);
  // The value in seconds is the smaller number as stored, so it is picked and then scaled.
  EXPECT_EQ(at({1800000000000, 1700000000}), 1700000000000);
}

TEST(Attachments, UniqueFilename) {
  TempDir dir;
  EXPECT_EQ(unique_filename(dir.path(), "paper.pdf"), "paper.pdf");
  // An empty file is enough, since only the name is looked up.
  write_file(dir / "paper.pdf", "");
  EXPECT_EQ(unique_filename(dir.path(), "paper.pdf"), "paper (1).pdf");
  write_file(dir / "paper (1).pdf", "");
  // Numbers are tried upward from 1; " (1)" is taken by now, so 2 is the first free one.
  EXPECT_EQ(unique_filename(dir.path(), "paper.pdf"), "paper (2).pdf");
  write_file(dir / ".bashrc", "");
  // The dot at position 0 does not split the name, so the number goes to the very end.
  EXPECT_EQ(unique_filename(dir.path(), ".bashrc"), ".bashrc (1)");
  write_file(dir / "archive.tar.gz", "");
  EXPECT_EQ(unique_filename(dir.path(), "archive.tar.gz"), "archive.tar (1).gz");
  // The name returned earlier was only proposed; making the file is left to the caller.
  EXPECT_FALSE(fs::exists(dir / "paper (2).pdf"));
}

}  // namespace
}  // namespace paperloom_core::fetch::attachments
