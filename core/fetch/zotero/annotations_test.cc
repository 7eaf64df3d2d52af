/*
 * Exercises the conversion on its own with fixed page sizes, then import and sync end to end on
 * temporary folders with generated PDFs. The end-to-end cases read annotations.json and notes.md
 * back from disk and, for sync, feed the hashes of one run into the next. Expected percentages
 * come from a 612 x 792 page throughout, so the same rectangle gives the same numbers in several
 * tests.
 */
#include "core/fetch/zotero/annotations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "core/fetch/zotero/link.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"

namespace paperloom_core::fetch::zotero::annotations {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using json::Json;
namespace fs = std::filesystem;

// The fixed date makes createdAt predictable, and the sort index decides the output order whatever
// the order of the input list.
ZoteroAnnotation ann(std::string key, ZoteroAnnotationKind kind, std::optional<std::string> text,
                     std::optional<std::string> position, std::string sort = "1") {
  ZoteroAnnotation a;
  a.key = std::move(key);
  a.kind = kind;
  a.text = std::move(text);
  a.position = std::move(position);
  a.sort_index = std::move(sort);
  a.date_added = "2023-05-01 12:00:00";
  return a;
}

// A single page, so pageIndex 1 is already out of range.
const PageSizes kLetter = {{612, 792}};

// The second rectangle is the first with its corners swapped, so both areas must come out equal.
// The padded quote, the upper-case colour and the blank comment check trimming, lowering and the
// omitted key.
TEST(ZoteroAnnotations, HighlightAreasArePercentOfThePage) {
  auto h = ann("H1", ZoteroAnnotationKind::Highlight, " quoted ", R"({"pageIndex":0,"rects":[[72,700,144,720],[144,720,72,700]]})");
  h.color = "#FFD400";
  h.comment = "  ";
  auto out = convert({h}, kLetter);
  ASSERT_EQ(out.highlights.size(), 1u);
  const auto& r = out.highlights[0];
  EXPECT_EQ(r["id"], "zotero-H1");
  EXPECT_EQ(r["quote"], "quoted");
  EXPECT_EQ(r["color"], "#ffd400");
  EXPECT_FALSE(r.contains("comment"));
  // 2023-05-01 is day 19478, so 19478 * 86400 + 43200 seconds, in milliseconds.
  EXPECT_EQ(r["createdAt"], 1682942400000);
  ASSERT_EQ(r["areas"].size(), 2u);
  for (const auto& a : r["areas"]) {
    EXPECT_EQ(a["pageIndex"], 0);
    EXPECT_DOUBLE_EQ(a["left"].get<double>(), 11.76470588235294);
    EXPECT_DOUBLE_EQ(a["top"].get<double>(), 9.090909090909092);
    EXPECT_DOUBLE_EQ(a["width"].get<double>(), 11.76470588235294);
    EXPECT_DOUBLE_EQ(a["height"].get<double>(), 2.525252525252525);
  }
}

// The list is passed out of order and must come back by sort index. Three annotations are
// placeable, two go to the fallback, and the image disappears.
TEST(ZoteroAnnotations, FreeTextAndFallbacks) {
  auto note = ann("N1", ZoteroAnnotationKind::Note, std::nullopt, R"({"pageIndex":0,"rects":[[100,700,122,722]]})", "2");
  note.comment = "a note";
  auto text = note;
  text.key = "T1";
  text.kind = ZoteroAnnotationKind::Text;
  text.sort_index = "3";
  // It has no comment, so its text becomes the content.
  auto wide = ann("T2", ZoteroAnnotationKind::Text, "wide", R"({"pageIndex":0,"rects":[[0,0,600,10]]})", "4");
  auto beyond = ann("B1", ZoteroAnnotationKind::Highlight, "far", R"({"pageIndex":1,"rects":[[1,1,2,2]]})", "0");
  auto ink = ann("I1", ZoteroAnnotationKind::Ink, std::nullopt, "{}", "5");
  ink.comment = "scribble";
  ink.page_label = "3";
  auto image = ann("P1", ZoteroAnnotationKind::Image, std::nullopt, "{}", "6");
  auto out = convert({ink, wide, text, note, beyond, image}, kLetter);
  ASSERT_EQ(out.free_text.size(), 3u);
  EXPECT_EQ(out.free_text[0]["id"], "zotero-N1");
  // x is 100 / 612 and y is (792 - 722) / 792, measured from the rectangle's upper edge.
  EXPECT_DOUBLE_EQ(out.free_text[0]["x"].get<double>(), 16.33986928104575);
  EXPECT_DOUBLE_EQ(out.free_text[0]["y"].get<double>(), 8.83838383838384);
  EXPECT_DOUBLE_EQ(out.free_text[0]["width"].get<double>(), 25.0);
  // T1 is 22 wide, 3.6 percent, and is raised to the minimum; T2 is 600 wide, 98 percent, and is
  // lowered to the maximum.
  EXPECT_DOUBLE_EQ(out.free_text[1]["width"].get<double>(), 5.0);
  EXPECT_DOUBLE_EQ(out.free_text[2]["width"].get<double>(), 90.0);
  ASSERT_EQ(out.fallback.size(), 2u);  // the image has neither text nor comment
  // "far" comes first because its sort index is "0". It has neither comment nor page label, so
  // nothing follows its quote.
  EXPECT_EQ(render_fallback_section(out.fallback),
            std::string(kStart) + "\n\n## Zotero annotations\n\n> far\n\n**Ink (p. 3):** scribble\n\n" + std::string(kEnd));
}

TEST(ZoteroAnnotations, CreationTimes) {
  // Noon in a zone two hours ahead is 10:00 UTC, 7200000 ms less than the plain form of the same
  // time.
  EXPECT_EQ(created_at_ms(std::string("2023-05-01T12:00:00+02:00")), 1682935200000);
  EXPECT_EQ(created_at_ms(std::string("2023-05-01T12:00:00.250Z")), 1682942400250);
  // Text that does not parse gives the current time, so only a lower bound can be checked.
  auto now = created_at_ms(std::string("yesterday"));
  EXPECT_GT(now, 1700000000000);
}

// H1 is already in the file with the user's quote and must keep it, H2 is new and appended, and H3
// has a position that does not parse and so goes to the notes. The unrelated "other" object has to
// survive the rewrite.
TEST(ZoteroAnnotations, ImportAddsOnlyNewRecordsAndKeepsTheUsers) {
  TempDir dir;
  auto pdf = paperloom_testing::pdf::write_pdf(dir / "paper.pdf", {{{612, 792, {}, {}}}});
  write_file(dir / "annotations.json",
             R"({"highlights":[{"id":"zotero-H1","quote":"mine"},{"id":"user-1","quote":"u"}],"other":{"b":1,"a":2}})");
  ZoteroItem item;
  item.key = "ITEM";
  ZoteroAttachment att;
  att.key = "PDF1";
  att.content_type = "application/pdf";
  // A remote source offers no local file, so the pages are measured on the PDF passed by the
  // caller.
  att.source = SourceRemote{};
  att.annotations = {ann("H1", ZoteroAnnotationKind::Highlight, "again", R"({"pageIndex":0,"rects":[[1,1,2,2]]})"),
                     ann("H2", ZoteroAnnotationKind::Highlight, "new", R"({"pageIndex":0,"rects":[[1,1,2,2]]})"),
                     ann("H3", ZoteroAnnotationKind::Highlight, "broken", "not json")};
  item.attachments = {att};
  auto [added, noted] = import_item_annotations(dir.path(), item, pdf, std::string("PDF1"));
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(noted, 1u);
  auto stored = json::parse_value(read_file(dir / "annotations.json")).value();
  ASSERT_EQ(stored["highlights"].size(), 3u);
  EXPECT_EQ(stored["highlights"][0]["quote"], "mine");
  // Index 2, after the user's own record: new records go to the end.
  EXPECT_EQ(stored["highlights"][2]["id"], "zotero-H2");
  EXPECT_EQ(stored.begin().key(), "freeText");  // keys in byte order
  EXPECT_EQ(stored["other"].begin().key(), "a");
  EXPECT_NE(read_file(dir / "notes.md").find("> broken"), std::string::npos);
  EXPECT_EQ(source_hash(att.annotations[0]).size(), 64u);
  // Pins the hash itself. If it changed, hashes kept from earlier runs would no longer match and
  // sync would take every annotation for changed.
  EXPECT_EQ(link::hash_hex({"abc"}), "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391");
}

// The item of the sync cases: one stored PDF whose annotations the sync compares
// with the hashes of the previous run.
ZoteroItem item_with(std::vector<ZoteroAnnotation> on_pdf, std::vector<ZoteroAnnotation> own = {}) {
  ZoteroItem item;
  item.key = "ITEM";
  ZoteroAttachment att;
  att.key = "PDF1";
  att.content_type = "application/pdf";
  att.source = SourceRemote{};
  att.annotations = std::move(on_pdf);
  item.attachments = {att};
  item.annotations = std::move(own);
  return item;
}

// Covers the attachment's annotations and the item's own, as the sync map must. It calls
// source_hash itself, so it checks which keys are present and current, not how a hash is computed.
std::map<std::string, std::string> hashes(const ZoteroItem& item) {
  std::map<std::string, std::string> m;
  for (const auto& a : item.attachments)
    for (const auto& an : a.annotations) m[an.key] = source_hash(an);
  for (const auto& an : item.annotations) m[an.key] = source_hash(an);
  return m;
}

// Left edge at 72 / 612, or 11.76 percent, on the usual page.
const char* kRect = R"({"pageIndex":0,"rects":[[72,700,144,720]]})";

// The first run fills both files, the user then edits them, and the second run must touch only
// what differs in Zotero. That run gets changed {zotero-H1} and removed {zotero-N3, zotero-I4}.
TEST(ZoteroAnnotationSync, ReplacesChangedRemovesDeletedAndKeepsLocalEditsOfUnchangedOnes) {
  TempDir dir;
  auto pdf = paperloom_testing::pdf::write_pdf(dir / "paper.pdf", {{{612, 792, {}, {}}}});
  auto edited = ann("H1", ZoteroAnnotationKind::Highlight, "one", kRect, "1");
  auto kept = ann("H2", ZoteroAnnotationKind::Highlight, "two", kRect, "2");
  auto gone = ann("N3", ZoteroAnnotationKind::Note, std::nullopt, kRect, "3");
  gone.comment = "a note";
  auto ink = ann("I4", ZoteroAnnotationKind::Ink, std::nullopt, "{}", "4");
  ink.comment = "scribble";
  const auto before = item_with({edited, kept, gone, ink});
  auto first = sync_item_annotations(pdf, std::string("PDF1"), dir.path(), before, {}, false);
  EXPECT_TRUE(first.second);
  EXPECT_EQ(first.first, hashes(before));
  // The user recolours H2 and adds a record of their own.
  auto stored = json::parse_value(read_file(dir / "annotations.json")).value();
  // H2's hash stays the same, so this colour has to outlive the second run.
  stored["highlights"][1]["color"] = "#000000";
  stored["highlights"].push_back(Json{{"id", "user-1"}, {"quote", "mine"}});
  write_file(dir / "annotations.json", stored.dump());
  // Text on both sides of the block shows that only the block itself is taken out.
  write_file(dir / "notes.md", "My notes.\n\n" + read_file(dir / "notes.md") + "\n\nAfter.\n");

  // In Zotero: H1's comment edited, N3 and the ink annotation deleted.
  edited.comment = "now with a comment";
  const auto after = item_with({edited, kept});
  auto second = sync_item_annotations(pdf, std::string("PDF1"), dir.path(), after, first.first, false);
  EXPECT_TRUE(second.second);
  EXPECT_EQ(second.first, hashes(after));
  stored = json::parse_value(read_file(dir / "annotations.json")).value();
  // H1 is replaced in place, H2 and user-1 keep their positions, and N3 leaves freeText empty.
  ASSERT_EQ(stored["highlights"].size(), 3u);
  EXPECT_EQ(stored["highlights"][0]["id"], "zotero-H1");
  EXPECT_EQ(stored["highlights"][0]["comment"], "now with a comment");
  EXPECT_EQ(stored["highlights"][1]["color"], "#000000");
  EXPECT_EQ(stored["highlights"][2]["id"], "user-1");
  EXPECT_TRUE(stored["freeText"].empty());
  // Nothing is left to list: the block goes and the text around it is rejoined.
  EXPECT_EQ(read_file(dir / "notes.md"), "My notes.\n\nAfter.\n");
}

TEST(ZoteroAnnotationSync, AnUnchangedOrMerelyReorderedItemTouchesNoFile) {
  TempDir dir;
  auto ink = ann("I1", ZoteroAnnotationKind::Ink, std::nullopt, "{}", "1");
  ink.comment = "scribble";
  // The annotation belongs to the item, not to an attachment, so it goes straight to the notes
  // without any PDF.
  auto item = item_with({}, {ink});
  auto first = sync_item_annotations(std::nullopt, std::nullopt, dir.path(), item, {}, false);
  EXPECT_TRUE(first.second);
  EXPECT_FALSE(fs::exists(dir / "annotations.json"));  // nothing placeable: no sidecar is made
  const auto notes = dir / "notes.md";
  const auto stamp = fs::last_write_time(notes);
  // Moving the time back an hour makes a rewrite visible even where file times are coarse. The
  // value is read back below in case the file system rounds it.
  fs::last_write_time(notes, stamp - std::chrono::hours(1));
  const auto old = fs::last_write_time(notes);

  auto same = sync_item_annotations(std::nullopt, std::nullopt, dir.path(), item, first.first, false);
  EXPECT_FALSE(same.second);
  // A previous map that differs while the block would come out the same: no rewrite, no change.
  std::map<std::string, std::string> stale{{"I1", std::string(64, '0')}};
  // The differing hash gets past the early return, so this checks the comparisons made at the
  // writing stage instead.
  auto again = sync_item_annotations(std::nullopt, std::nullopt, dir.path(), item, stale, false);
  EXPECT_FALSE(again.second);
  EXPECT_EQ(fs::last_write_time(notes), old);
  EXPECT_FALSE(fs::exists(dir / "annotations.json"));
}

// With force and an empty previous map, both the changed and the removed set are empty: H1 keeps
// the user's quote and H2 is appended as missing.
TEST(ZoteroAnnotationSync, ForceAddsWhatIsMissingAndReplacesNothing) {
  TempDir dir;
  auto pdf = paperloom_testing::pdf::write_pdf(dir / "paper.pdf", {{{612, 792, {}, {}}}});
  write_file(dir / "annotations.json", R"({"highlights":[{"id":"zotero-H1","quote":"as the user left it"}]})");
  auto item = item_with({ann("H1", ZoteroAnnotationKind::Highlight, "one", kRect, "1"),
                         ann("H2", ZoteroAnnotationKind::Highlight, "two", kRect, "2")});
  auto r = sync_item_annotations(pdf, std::string("PDF1"), dir.path(), item, {}, true);
  EXPECT_TRUE(r.second);
  auto stored = json::parse_value(read_file(dir / "annotations.json")).value();
  ASSERT_EQ(stored["highlights"].size(), 2u);
  EXPECT_EQ(stored["highlights"][0]["quote"], "as the user left it");
  EXPECT_EQ(stored["highlights"][1]["id"], "zotero-H2");
}

TEST(ZoteroAnnotationSync, AnUnusableSidecarOrNotesFileIsWarnedAndFallsBack) {
  TempDir dir;
  auto pdf = paperloom_testing::pdf::write_pdf(dir / "paper.pdf", {{{612, 792, {}, {}}}});
  // Valid JSON but not an object, which load_sidecar refuses.
  write_file(dir / "annotations.json", "[1, 2]");
  auto item = item_with({ann("H1", ZoteroAnnotationKind::Highlight, "quoted", kRect, "1")});
  {
    paperloom_testing::LogCapture logs;
    auto r = sync_item_annotations(pdf, std::string("PDF1"), dir.path(), item, {}, false);
    // True because of the notes alone; the sidecar was not written.
    EXPECT_TRUE(r.second);
    EXPECT_EQ(logs.count(log::Level::Warn, "zotero sync: sidecar update failed; annotations fall back to notes.md"), 1u);
  }
  // The refused file must still hold its original bytes.
  EXPECT_EQ(read_file(dir / "annotations.json"), "[1, 2]");
  EXPECT_NE(read_file(dir / "notes.md").find("> quoted"), std::string::npos);

  TempDir other;
  // These bytes are not valid UTF-8, so the notes update is expected to fail. No file changes
  // then, and the result is false with one warning.
  write_file(other / "notes.md", std::string("\xff\xfe not text"));
  auto ink = ann("I1", ZoteroAnnotationKind::Ink, std::nullopt, "{}", "1");
  ink.comment = "scribble";
  paperloom_testing::LogCapture logs;
  auto r = sync_item_annotations(std::nullopt, std::nullopt, other.path(), item_with({}, {ink}), {}, false);
  EXPECT_FALSE(r.second);
  EXPECT_EQ(logs.count(log::Level::Warn, "zotero sync: failed to update annotation fallback notes"), 1u);
}

// The two page sizes tell the sources apart: 72 / 612 is 11.76 percent, while measuring on the
// caller's 306 wide page would give 23.53.
TEST(ZoteroAnnotations, RectanglesAreMeasuredOnTheChosenAttachmentsOwnFile) {
  TempDir dir;
  // Zotero drew the highlight on its stored file (Letter); the caller hands a file of another size.
  auto stored = paperloom_testing::pdf::write_pdf(dir / "stored.pdf", {{{612, 792, {}, {}}}});
  auto other = paperloom_testing::pdf::write_pdf(dir / "other.pdf", {{{306, 396, {}, {}}}});
  ZoteroItem item;
  item.key = "ITEM";
  ZoteroAttachment att;
  att.key = "PDF1";
  att.content_type = "application/pdf";
  att.source = SourceLocal{stored};
  att.annotations = {ann("H1", ZoteroAnnotationKind::Highlight, "quoted", kRect, "1")};
  item.attachments = {att};
  TempDir folder;
  auto [added, noted] = import_item_annotations(folder.path(), item, other, std::string("PDF1"));
  EXPECT_EQ(added, 1u);
  auto records = json::parse_value(read_file(folder / "annotations.json")).value();
  EXPECT_DOUBLE_EQ(records["highlights"][0]["areas"][0]["left"].get<double>(), 11.76470588235294);
}

}  // namespace
}  // namespace paperloom_core::fetch::zotero::annotations
