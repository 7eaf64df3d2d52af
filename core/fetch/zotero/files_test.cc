/*
 * Tests the naming rules on their own and `place` against real files in temporary folders. The
 * fixture sets up a storage folder and an empty paper folder; each test builds an item by hand,
 * places it, and checks the counters, the settled keys and the list read back from disk. No test
 * passes web credentials, so a remote attachment serves as a case of failure.
 */
#include "core/fetch/zotero/files.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <tuple>

#include "core/fetch/attachments.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/pdf_fixtures.h"

namespace paperloom_core::fetch::zotero::files {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// Describes an attachment whose source is exactly storage/key/name, the one shape
// `confined_stored_file` accepts. It creates no file; tests that need one write it themselves.
ZoteroAttachment stored(const fs::path& storage, std::string key, std::string name, std::optional<std::string> type,
                        ZoteroLinkMode mode = ZoteroLinkMode::ImportedFile) {
  ZoteroAttachment a;
  a.key = std::move(key);
  a.link_mode = mode;
  a.content_type = std::move(type);
  // Copied rather than moved, because the name is needed again for the source path.
  a.filename = name;
  a.source = SourceLocal{storage / a.key / name};
  return a;
}

// Each row follows one branch of `planned_name`. "..." loses its dots, becomes "attachment" and
// takes its extension from the type, while "report.final" keeps "final" because that already
// counts as an extension.
TEST(ZoteroPlannedName, CleansAndAvoidsThePapersOwnFiles) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> type;
    const char* want;
  } cases[] = {
      {"metadata.yaml", std::nullopt, "metadata (Zotero).yaml"},
      {"Source", std::nullopt, "Source (Zotero)"},
      {"dir/sub/c?.pdf", std::nullopt, "c_.pdf"},
      {"dir\\sub\\c?.pdf", std::nullopt, "c_.pdf"},
      {"...", "Application/PDF; charset=UTF-8", "attachment.pdf"},
      {"report", "text/plain", "report.txt"},
      {"report.final", "text/plain", "report.final"},
      {std::nullopt, std::nullopt, "attachment"},
  };
  for (const auto& c : cases) {
    ZoteroAttachment a;
    a.filename = c.file;
    a.content_type = c.type;
    EXPECT_EQ(planned_name(a), c.want) << c.file.value_or("(none)");
  }
}

class ZoteroPlace : public ::testing::Test {
 protected:
  // Has to stay the first member: the two paths below are built from it, and members are
  // initialised in the order they are declared.
  TempDir tmp;
  fs::path storage = tmp / "Zotero" / "storage";
  fs::path folder = tmp / "lib" / "paper";
  void SetUp() override {
    fs::create_directories(folder);
    // The Zotero folder the researcher picked.
    fs::create_directories(storage);
    paperloom_core::files::note_picked(storage.parent_path());
  }
  // Writes a real PDF, since `fetch_file` refuses a main PDF without the header.
  fs::path pdf_in_storage(const std::string& key, const std::string& name) {
    fs::create_directories(storage / key);
    return paperloom_testing::pdf::write_pdf(storage / key / name, {{paperloom_testing::pdf::text_page({"Hello"})}});
  }
};

// The PDF is copied under the paper's name in the first pass, which then makes the second pass
// skip the saved page.
TEST_F(ZoteroPlace, AFreshPaperGetsItsPdfAsMainAndSkipsTheSnapshot) {
  pdf_in_storage("PDFKEY01", "paper.pdf");
  fs::create_directories(storage / "SNAPKEY1");
  write_file(storage / "SNAPKEY1" / "page.html", "<html></html>");
  ZoteroItem item;
  item.key = "ITEM0001";
  item.attachments = {stored(storage, "PDFKEY01", "paper.pdf", "application/pdf"),
                      stored(storage, "SNAPKEY1", "page.html", "text/html", ZoteroLinkMode::ImportedUrl)};
  auto out = place(folder, "paper", std::nullopt, item, {}, true, {storage});
  EXPECT_EQ(out.main_pdf, folder / "paper.pdf");
  EXPECT_EQ(out.main_pdf_key, "PDFKEY01");
  EXPECT_EQ(out.snapshots_skipped, 1u);
  // The skipped page is among the placed keys because it is settled, though it was not copied and
  // has no entry in the list.
  EXPECT_EQ(out.placed_keys, (std::vector<std::string>{"PDFKEY01", "SNAPKEY1"}));
  auto list = attachments::read_or_synthesize(folder);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].is_main);
  EXPECT_EQ(list[0].path, "paper.pdf");

  // Placing the same item again finds everything in place.
  auto again = place(folder, "paper", std::nullopt, item, {}, false, {storage});
  // The second run finds "paper.pdf" both in the folder and in the list, so there is nothing to
  // write. `main_pdf` stays empty because it is set only when this run placed the file; the key is
  // still reported.
  EXPECT_FALSE(again.changed);
  EXPECT_FALSE(again.main_pdf);
  EXPECT_EQ(again.main_pdf_key, "PDFKEY01");
  // Both counters are unsigned, so a sum of 0 shows that neither the PDF nor the page was fetched
  // again.
  EXPECT_EQ(again.files_imported + again.attachments_failed, 0u);
}

// A crafted database cannot make the import copy a file from outside the
// data folder's storage: not through the file name, not through the key, not
// through a link inside storage.
TEST_F(ZoteroPlace, StoredFilesAreCopiedOnlyFromTheirStorageFolder) {
  TempDir home;
  write_file(home / "secret.txt", "do not copy");
  fs::create_directories(storage / "LINKDIR1");
  // The key's folder is itself a link. The path looks right as text, but the folder resolves to a
  // place whose parent is not storage.
  fs::create_symlink(home.path(), storage / "LINKKEY1");
  // Here the folder is real and only the file is a link, so it is the resolved file's parent that
  // gives it away.
  fs::create_symlink(home / "secret.txt", storage / "LINKDIR1" / "notes.txt");
  ZoteroItem item;
  item.key = "ITEMEVIL";
  auto by_name = stored(storage, "NAMEKEY1", "x", "text/plain");
  // Fails the textual comparison: the parent of this path is not storage/NAMEKEY1, whatever the
  // ".." steps lead to.
  by_name.source = SourceLocal{storage / "NAMEKEY1" / ".." / ".." / ".." / "home" / "secret.txt"};
  auto by_key = stored(storage, "..", "secret.txt", "text/plain");
  // The parent does equal storage/key here, so only the check of the key as a plain component
  // refuses it.
  by_key.source = SourceLocal{storage / ".." / "secret.txt"};
  item.attachments = {by_name, by_key, stored(storage, "LINKKEY1", "secret.txt", "text/plain"),
                      stored(storage, "LINKDIR1", "notes.txt", "text/plain")};
  auto out = place(folder, "paper", std::nullopt, item, {}, true, {storage});
  EXPECT_EQ(out.attachments_failed, 4u);
  EXPECT_EQ(out.files_imported, 0u);
  EXPECT_TRUE(out.placed_keys.empty());
  // Looks at contents rather than names, so a copy under any other file name would be noticed too.
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_NE(read_file(e.path()), "do not copy") << e.path();
  }
  // Without the storage folder a stored file is never copied either.
  auto none = place(folder, "paper", std::nullopt, item, {}, true, {});
  // With no storage folder given, `confined_stored_file` is not even called and all four are
  // refused at once.
  EXPECT_EQ(none.attachments_failed, 4u);
}

// Each attachment that is not placed comes back with the reason the report shows.
TEST_F(ZoteroPlace, EachAttachmentNotPlacedHasItsReason) {
  TempDir home;
  // Copied into a string because `setenv` may invalidate the pointer that `getenv` returned.
  std::optional<std::string> old_home;
  if (const char* h = std::getenv("HOME")) old_home = h;
  ::setenv("HOME", home.path().c_str(), 1);
  // Puts HOME back on every way out of the test, and unsets it if it was not set before, so later
  // tests do not see the temporary folder.
  struct Restore {
    std::optional<std::string> v;
    ~Restore() { v ? (void)::setenv("HOME", v->c_str(), 1) : (void)::unsetenv("HOME"); }
  } restore{old_home};
  write_file(home / ".ssh" / "id_ed25519", "key");
  pdf_in_storage("PDFKEY01", "paper.pdf");
  fs::create_directories(storage / "SNAPKEY1");
  write_file(storage / "SNAPKEY1" / "page.html", "<html></html>");
  ZoteroItem item;
  item.key = "ITEM0003";
  auto outside = stored(storage, "OUTKEY01", "x.txt", "text/plain");
  outside.source = SourceLocal{storage / ".." / "x.txt"};
  ZoteroAttachment cred;
  cred.key = "CREDKEY1";
  cred.filename = "id_ed25519";
  // A linked file skips the storage check, so this one gets as far as `guard_path`, which refuses
  // it for its location.
  cred.link_mode = ZoteroLinkMode::LinkedFile;
  cred.source = SourceLocal{home / ".ssh" / "id_ed25519"};
  ZoteroAttachment missing;
  missing.key = "MISSING1";
  missing.filename = "gone.pdf";
  missing.link_mode = ZoteroLinkMode::LinkedFile;
  missing.source = SourceMissingLinked{"attachments:gone.pdf"};
  item.attachments = {stored(storage, "PDFKEY01", "paper.pdf", "application/pdf"), outside, cred, missing,
                      stored(storage, "SNAPKEY1", "page.html", "text/html", ZoteroLinkMode::ImportedUrl)};
  auto out = place(folder, "paper", std::nullopt, item, {}, true, {storage});
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& i : out.issues) got.emplace_back(i.key, i.kind, i.reason);
  // Five attachments give four issues, since the PDF is placed. The order is that of the item,
  // because all four arise in the second pass. The reasons must match the strings in
  // `failure_reason` and `place` exactly.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                     {"OUTKEY01", "failed", "its file lies outside the Zotero storage folder"},
                     {"CREDKEY1", "failed", "its file is in a protected credential location, which is never copied"},
                     {"MISSING1", "missing", "the linked file attachments:gone.pdf was not found"},
                     {"SNAPKEY1", "skipped", "a saved web page, skipped because the paper has its document"},
                 }));
}

// Follows the choice of a main entry without a PDF. The remote PDF is tried first, although it is
// last in the item, and fails. The link is then listed at position 0 and the spreadsheet at 1; the
// spreadsheet is the only ranked kind, so it moves to the front.
TEST_F(ZoteroPlace, LinksMissingFilesAndTheMainDocument) {
  fs::create_directories(storage / "SHEETKY1");
  // The contents do not matter: only files expected to be PDFs have their header checked.
  write_file(storage / "SHEETKY1" / "data.xlsx", "not really a sheet");
  ZoteroItem item;
  item.key = "ITEM0002";
  item.url = "https://example.org/item";
  ZoteroAttachment web;
  web.key = "WEBKEY01";
  web.link_mode = ZoteroLinkMode::LinkedUrl;
  web.source = SourceWebUrl{"https://example.org/other"};
  web.title = "Other page";
  ZoteroAttachment missing;
  missing.key = "MISSING1";
  missing.link_mode = ZoteroLinkMode::LinkedFile;
  missing.source = SourceMissingLinked{"attachments:gone.pdf"};
  ZoteroAttachment remote;
  remote.key = "REMOTE01";
  remote.filename = "r.pdf";
  remote.content_type = "application/pdf";
  remote.source = SourceRemote{};
  item.attachments = {web, missing, stored(storage, "SHEETKY1", "data.xlsx", std::nullopt), remote};
  auto out = place(folder, "paper", std::nullopt, item, {}, true, {storage});
  EXPECT_EQ(out.links_imported, 1u);
  EXPECT_EQ(out.linked_files_missing, 1u);
  EXPECT_EQ(out.files_imported, 1u);
  EXPECT_EQ(out.attachments_failed, 1u);  // the web file without credentials
  auto list = attachments::read_or_synthesize(folder);
  // Two entries, not three: the item's own URL is added only when no file of a ranked kind was
  // copied.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "data.xlsx");  // a document beats a web link as the main attachment
  EXPECT_TRUE(list[0].is_main);
  EXPECT_EQ(list[1].url, "https://example.org/other");
  EXPECT_EQ(list[1].title, "Other page");
}

}  // namespace
}  // namespace paperloom_core::fetch::zotero::files
