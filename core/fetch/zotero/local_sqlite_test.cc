/*
 * Builds small Zotero data folders in a temporary directory, reads them back through the local
 * reader and checks the records, counts, error texts and leftovers. Most cases fill a
 * `ZoteroDataDir` in an inner block, so it is gone before the read starts; the live-database case
 * keeps it open on purpose. Passing the linked-file base folder straight to `read_all_with` keeps
 * the user's own Zotero profile out of the result. `private_copies` then shows that neither a good
 * nor a failed read leaves its temporary copy behind.
 */
#include "core/fetch/zotero/local_sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/fetch/zotero/linked.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/zotero_fixtures.h"

namespace paperloom_core::fetch::zotero::local_sqlite {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::TempDir;
using paperloom_testing::zotero::ZoteroDataDir;

// The pointer goes into `lib.items`, so it holds only while that library lives unchanged. Null
// when no item has the key.
const ZoteroItem* by_key(const ZoteroLibrary& lib, const std::string& key) {
  for (const auto& i : lib.items) {
    if (i.key == key) return &i;
  }
  return nullptr;
}

// Counts only the copies of this process, as the folder name carries the process id and another
// program run may be reading at the same time. The closing dash matters: without it process 12
// would also count the copies of process 123.
std::size_t private_copies() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("paperloom-zotero-" + std::to_string(::getpid()) + "-")) ++n;
  }
  return n;
}

TEST(ZoteroDate, TheStoredFormGivesWhatTheUserTyped) {
  // A zero month or day is unknown and is cut off, a full date loses its time of day, and text
  // typed after the stored date wins over it. Text that does not start with a whole stored date
  // stays as it is: "2019-05-0" has a one-digit day, so it passes through unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2019-00-00 2019", "2019"},   {"2019-03-00 March 2019", "March 2019"},
      {"2019-05-00", "2019-05"},     {"2019-00-00", "2019"},
      {"2019-05-17T08:00", "2019-05-17"}, {"Spring 2019", "Spring 2019"},
      {"2019-05-0", "2019-05-0"},    {"2019-05-17    ", "2019-05-17"},
  };
  // The input is streamed so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(zotero_date(c.in), c.out) << c.in;
}

// The data folder is only named here, not created: the failure case depends on it being absent at
// first.
class ZoteroReader : public ::testing::Test {
 protected:
  // Declared before `data`, whose initial value is built from it.
  TempDir tmp;
  fs::path data = tmp / "Zotero";
};

// One library with a good and a dropped example of most kinds of record. What is dropped matters
// as much as what is read, so a new row here usually changes a count below.
TEST_F(ZoteroReader, ReadsItemsWithTheirChildrenAndCollections) {
  std::int64_t paper = 0;
  {
    ZoteroDataDir z(data);
    // The stored user id is what turns the library name into "users/12345"; with none set it is
    // "local", as the next case shows.
    z.set_user_id_int(12345);
    paper = z.add_item("journalArticle", "PAPER001",
                       {{"title", "Deep Nets"}, {"DOI", "10.1/X"}, {"date", "2019-03-00 March 2019"}, {"volume", "7"}});
    // Zotero stores numbers typed into a field as integers.
    z.exec("UPDATE itemDataValues SET value = 7 WHERE value = '7'");
    z.add_creator(paper, "Ada", "Lovelace");
    // The single-field form: the text is stored in the last-name column, and the reader has to
    // move it to `name` and leave `last_name` empty.
    z.add_creator(paper, std::nullopt, "ACME Lab", 1);
    z.add_creator(paper, "Ed", "Itor", 0, "editor");
    z.add_tag(paper, " ML ");
    z.add_tag(paper, "b");
    // The spaces around the title are trimmed by the reader, while those around the tag " ML "
    // above are kept.
    auto pdf = z.add_attachment(paper, "ATT00001", 0, "application/pdf", "storage:paper.pdf", {{"title", " Full Text "}});
    z.add_attachment(paper, "ATTLINK1", 3, std::nullopt, std::nullopt, {{"url", " https://example.org/page "}});
    // A linked page without an address has nothing to point to and makes no attachment record.
    z.add_attachment(paper, "ATTNOURL", 3, std::nullopt, std::nullopt);
    // Mode 4 is outside `ZoteroLinkMode`, so this makes no attachment record either, but its
    // annotation must not be lost and moves up to the item.
    auto odd = z.add_attachment(paper, "ATTMODE4", 4, std::nullopt, "storage:x.pdf");
    z.add_annotation(pdf, "ANN00001", 1, "text", "c", "#FFD400", "1", "00000|000001|00000", "{\"pageIndex\":0}");
    z.add_annotation(pdf, "ANNEXTRN", 1, "ext", std::nullopt, std::nullopt, std::nullopt, "0", "{}", 1);
    z.add_annotation(odd, "ANNORPHN", 9, "orphan", std::nullopt, std::nullopt, std::nullopt, "1", "{}");
    z.add_note(paper, "NOTE0001", "<p>Hello</p>");
    // A blank note is dropped, and the standalone note after it has no parent paper to go to and
    // makes no item.
    z.add_note(paper, "NOTE0002", "   ");
    z.add_note(std::nullopt, "NOTE0003", "<p>standalone</p>");
    auto gone = z.add_item("book", "GONE0001", {{"title", "Deleted"}});
    z.delete_item(gone);
    auto top = z.add_collection("COLL0001", "Top");
    auto child = z.add_collection("COLL0002", "Child", top);
    // No collection has the id 999, so this one is read as a top-level collection.
    z.add_collection("COLL0003", "Orphan", 999);
    z.add_to_collection(child, paper);
    // A deleted item may still be listed in a collection; the reader has to leave it out of the
    // member list.
    z.add_to_collection(child, gone);
    z.add_attachment(std::nullopt, "SOLO0001", 0, "application/pdf", "storage:solo.pdf");
    // Without the "storage:" prefix the path of an imported file gives no source, so this
    // standalone file makes no item, unlike the one before it.
    z.add_attachment(std::nullopt, "SOLO0002", 0, "application/pdf", "nostorage.pdf");
  }
  auto lib = read_all_with(data, std::nullopt);
  ASSERT_THAT(lib, paperloom_testing::IsOk());
  ASSERT_EQ(lib->items.size(), 2u);  // the paper and the one standalone file that made a record
  const auto* item = by_key(*lib, "PAPER001");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->library, "users/12345");
  EXPECT_EQ(item->date, "March 2019");
  EXPECT_EQ(item->doi, "10.1/X");
  ASSERT_EQ(item->creators.size(), 3u);
  EXPECT_EQ(item->creators[1].name, "ACME Lab");
  EXPECT_FALSE(item->creators[1].last_name);
  EXPECT_EQ(item->creators[2].creator_type, "editor");
  EXPECT_EQ(item->tags, (std::vector<std::string>{" ML ", "b"}));
  // Two of the four attachments remain, the PDF and the linked page, in the order they were added.
  ASSERT_EQ(item->attachments.size(), 2u);
  const auto& pdf = item->attachments[0];
  // A stored file lies under "storage" in a folder named by the attachment's key, with the prefix
  // replaced by that folder.
  EXPECT_EQ(std::get<SourceLocal>(pdf.source).path, data / "storage" / "ATT00001" / "paper.pdf");
  EXPECT_EQ(pdf.filename, "paper.pdf");
  EXPECT_EQ(pdf.title, "Full Text");
  ASSERT_EQ(pdf.annotations.size(), 1u);  // the external one is Zotero's copy of the file's own
  EXPECT_EQ(pdf.annotations[0].kind, ZoteroAnnotationKind::Highlight);
  EXPECT_EQ(std::get<SourceWebUrl>(item->attachments[1].source).url, "https://example.org/page");
  ASSERT_EQ(item->annotations.size(), 1u);  // of the attachment that made no record
  EXPECT_EQ(item->annotations[0].kind, ZoteroAnnotationKind::Other);
  EXPECT_EQ(item->notes, std::vector<std::string>{"<p>Hello</p>"});
  EXPECT_EQ(item->collections, std::vector<std::string>{"COLL0002"});
  ASSERT_EQ(lib->collections.size(), 3u);
  EXPECT_FALSE(lib->collections[0].parent_key);
  EXPECT_EQ(lib->collections[1].parent_key, "COLL0001");
  EXPECT_FALSE(lib->collections[2].parent_key);
  EXPECT_EQ(lib->collections[1].items, std::vector<std::string>{"PAPER001"});
  const auto* solo = by_key(*lib, "SOLO0001");
  ASSERT_NE(solo, nullptr);
  ASSERT_EQ(solo->attachments.size(), 1u);
  EXPECT_EQ(solo->attachments[0].key, "SOLO0001");
}

TEST_F(ZoteroReader, LibrariesAndVersionsAndUnknownTypes) {
  {
    ZoteroDataDir z(data);
    auto group = z.add_group(77);
    // The negative version has no unsigned form and is read as 0.
    z.add_item("journalArticle", "USERITEM", {}, 1, -3);
    z.add_item("journalArticle", "GROUPITM", {}, group, std::nullopt);
    // No item type has the number 999; the item is still read, with the type "unknown".
    z.exec("INSERT INTO items (itemID, itemTypeID, libraryID, key, version) VALUES (50, 999, 1, 'ODDTYPE1', 4)");
  }
  auto lib = read_all_with(data, std::nullopt);
  ASSERT_THAT(lib, paperloom_testing::IsOk());
  EXPECT_EQ(by_key(*lib, "USERITEM")->library, "local");
  EXPECT_EQ(by_key(*lib, "USERITEM")->version, 0u);
  EXPECT_EQ(by_key(*lib, "GROUPITM")->library, "groups/77");
  EXPECT_EQ(by_key(*lib, "ODDTYPE1")->item_type, "unknown");
}

TEST_F(ZoteroReader, AbsoluteLinkedPathsCountOnlyInTheUsersOwnLibrary) {
  TempDir files;
  // A real file, so that the refused group link below fails because of its library and not because
  // the file is absent.
  paperloom_testing::write_file(files / "mine.pdf", "%PDF-1.4\n");
  {
    ZoteroDataDir z(data);
    auto group = z.add_group(5);
    auto own = z.add_item("journalArticle", "OWNITEM1");
    auto shared = z.add_item("journalArticle", "GRPITEM1", {}, group);
    z.add_attachment(own, "OWNLINK1", 2, "application/pdf", (files / "mine.pdf").string());
    z.add_attachment(shared, "GRPLINK1", 2, "application/pdf", (files / "mine.pdf").string(), {}, group);
    z.add_attachment(own, "RELLINK1", 2, "application/pdf", "attachments:mine.pdf");
    // The path climbs out of the base folder, so it stays unresolved and keeps its stored text,
    // although the relative link before it resolves to `files / "mine.pdf"`.
    z.add_attachment(own, "BADLINK1", 2, "application/pdf", "attachments:../mine.pdf");
  }
  auto lib = read_all_with(data, files.path());
  ASSERT_THAT(lib, paperloom_testing::IsOk());
  const auto& own = by_key(*lib, "OWNITEM1")->attachments;
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(std::get<SourceLocal>(own[0].source).path, files / "mine.pdf");
  EXPECT_EQ(std::get<SourceLocal>(own[1].source).path, files / "mine.pdf");
  EXPECT_EQ(std::get<SourceMissingLinked>(own[2].source).path, "attachments:../mine.pdf");
  const auto& group = by_key(*lib, "GRPITEM1")->attachments;
  ASSERT_EQ(group.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SourceMissingLinked>(group[0].source));
}

// A missing annotations table must not fail the whole read; it only leaves the lists empty.
TEST_F(ZoteroReader, ADatabaseWithoutAnnotationsTableHasNoAnnotations) {
  {
    ZoteroDataDir z(data, /*with_annotations=*/false);
    z.add_item("book", "BOOK0001", {{"title", "Old"}});
  }
  auto lib = read_all_with(data, std::nullopt);
  ASSERT_THAT(lib, paperloom_testing::IsOk());
  ASSERT_EQ(lib->items.size(), 1u);
  EXPECT_TRUE(lib->items[0].annotations.empty());
}

// The failures come in the order a read meets them: no folder, no database file, a file that is no
// database, and a valid database without Zotero's tables.
TEST_F(ZoteroReader, FailuresNameTheFolderOrFileAndLeaveNoCopyBehind) {
  // A folder picked before, the data folder in it gone since.
  paperloom_core::files::note_picked(tmp.path());
  EXPECT_THAT(read_all_with(data, std::nullopt),
              paperloom_testing::HasError("data dir does not exist: " + data.string()));
  fs::create_directories(data);
  EXPECT_EQ(count_blocking(data).error().display(), "zotero.sqlite not found at " + (data / "zotero.sqlite").string());
  paperloom_testing::write_file(data / "zotero.sqlite", std::string(4096, 'x'));
  auto r = count_blocking(data);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), ::testing::StartsWith("open zotero.sqlite: "));
  {
    fs::remove(data / "zotero.sqlite");
    paperloom_core::db::Db::open(data / "zotero.sqlite")->exec("CREATE TABLE unrelated (x)").value();
  }
  EXPECT_FALSE(read_all_with(data, std::nullopt));
  // Checked once at the end, so it covers the copies of all the failed reads above.
  EXPECT_EQ(private_copies(), 0u);
}

TEST_F(ZoteroReader, CountsLeaveDeletedItemsOut) {
  {
    ZoteroDataDir z(data);
    auto a = z.add_item("book", "A0000001");
    z.add_attachment(a, "ATT0000A", 0, "application/pdf", "storage:a.pdf");
    auto gone = z.add_attachment(a, "ATT0000B", 0, "application/pdf", "storage:b.pdf");
    z.delete_item(gone);
  }
  auto n = count_blocking(data);
  ASSERT_THAT(n, paperloom_testing::IsOk());
  // The book and its live attachment both count as items; the deleted attachment counts in neither
  // number.
  EXPECT_EQ(n->first, 2u);
  EXPECT_EQ(n->second, 1u);
  EXPECT_EQ(private_copies(), 0u);
}

// A running Zotero keeps its database in WAL mode with recent changes only in the
// -wal, and holds write transactions: the reader sees every committed change and
// never waits.
TEST_F(ZoteroReader, ReadsCommittedChangesOfALiveDatabaseWithoutWaiting) {
  // This writer stays open during the read: when the last connection closes, SQLite moves the WAL
  // into the main file and deletes it, and the case would no longer test anything.
  ZoteroDataDir z(data);
  z.exec("PRAGMA journal_mode = WAL");
  z.exec("PRAGMA wal_autocheckpoint = 0");
  z.add_item("book", "INWAL001", {{"title", "Only in the WAL"}});
  ASSERT_TRUE(fs::exists(data / "zotero.sqlite-wal"));

  // A second process holds a write transaction open, as Zotero does while it saves.
  int to_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  // The child becomes the `sqlite3` shell, which takes its SQL from the pipe. It waits for more
  // input with the transaction open until the parent closes the write end, so it must close its
  // own copy of that end or it would never see the end of input.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::close(to_child[1]);
    ::execlp("sqlite3", "sqlite3", (data / "zotero.sqlite").c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  std::string script = "BEGIN IMMEDIATE; INSERT INTO items (itemID, itemTypeID, libraryID, key) VALUES (900, 1, 1, 'UNCOMMIT');\n";
  ASSERT_EQ(::write(to_child[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the child take its lock

  auto start = std::chrono::steady_clock::now();
  auto lib = read_all_with(data, std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(to_child[1]);  // the child rolls back and ends
  // The child is ended and waited for before the first ASSERT, so that a failed check does not
  // leave it running with its lock.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_THAT(lib, paperloom_testing::IsOk());
  EXPECT_NE(by_key(*lib, "INWAL001"), nullptr);
  // The row exists only in the child's open transaction, so a correct copy does not show it.
  EXPECT_EQ(by_key(*lib, "UNCOMMIT"), nullptr);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(private_copies(), 0u);
}

TEST(ZoteroCopies, CopiesOfADeadProcessAreSwept) {
  // A child that exits at once gives the id of a process known to be dead. The wait is needed, as
  // an exited child keeps its process entry until it is collected.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  fs::path stale = fs::temp_directory_path() / ("paperloom-zotero-" + std::to_string(pid) + "-abcdef");
  fs::create_directories(stale);
  // The folder is not empty, so removing it has to include its contents.
  paperloom_testing::write_file(stale / "zotero.sqlite", "x");
  sweep_stale_copies();
  EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace paperloom_core::fetch::zotero::local_sqlite
