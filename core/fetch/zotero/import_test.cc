#include "core/fetch/zotero/import.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/db/index.h"
#include "core/fetch/attachments.h"
#include "core/fetch/metadata_writer.h"
#include "core/pipeline/reindex.h"
#include "core/fetch/zotero/link.h"
#include "core/fetch/zotero/sync.h"
#include "core/events.h"
#include "core/fs/scope.h"
#include "core/tasks.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"
#include "testing/zotero_fixtures.h"

namespace paperloom_core::fetch::zotero {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::zotero::ZoteroDataDir;

class ZoteroImport : public ::testing::Test {
 protected:
  TempLibrary lib;
  TempDir tmp;
  fs::path data = tmp / "Zotero";
  std::vector<ZoteroProgress> progress;

  ZoteroImportReport run() {
    ZoteroImportArgs args{lib.root().string(), "local", "", "", data.string()};
    return import_items(args, [&](ZoteroProgress p) { progress.push_back(std::move(p)); }, nullptr);
  }
  std::vector<std::string> paper_folders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(lib.root())) {
      // Paper folders hold their metadata; the notes tree's folder holds collections.
      if (!e.path().filename().string().starts_with('.') && fs::exists(e.path() / "metadata.yaml")) {
        out.push_back(e.path().filename().string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ZoteroImport, ItemsBecomePapersWithFilesNotesTagsHighlightsAndLinks) {
  std::int64_t paper = 0, twin = 0;
  {
    ZoteroDataDir z(data);
    z.set_user_id_int(42);
    paper = z.add_item("journalArticle", "PAPER001",
                       {{"title", "Deep Nets"}, {"DOI", "10.1/dup"}, {"date", "2020-00-00 2020"}});
    z.add_creator(paper, "Ada", "Lovelace");
    z.add_tag(paper, "ml");
    z.add_note(paper, "NOTE0001", "<p>Read <b>this</b></p>");
    fs::create_directories(data / "storage" / "PDF00001");
    paperloom_testing::pdf::write_pdf(data / "storage" / "PDF00001" / "deep.pdf",
                                      {{paperloom_testing::pdf::Page{612, 792, {}, {}}}});
    auto pdf = z.add_attachment(paper, "PDF00001", 0, "application/pdf", "storage:deep.pdf");
    z.add_annotation(pdf, "ANNOT001", 1, "a highlight", "why", "#FFD400", "1", "00001",
                     R"({"pageIndex":0,"rects":[[72,700,144,720]]})");
    z.add_attachment(paper, "EVIL0001", 0, "text/plain", "storage:../../../../etc/passwd");
    twin = z.add_item("journalArticle", "TWIN0001", {{"title", "Same DOI"}, {"DOI", "https://doi.org/10.1/DUP"}});
    z.add_tag(twin, "twin");
    auto coll = z.add_collection("COLL0001", "Reading");
    z.add_to_collection(coll, paper);
    z.add_to_collection(coll, twin);
  }
  auto rep = run();
  ASSERT_TRUE(rep.ok) << rep.error.value_or("");
  EXPECT_EQ(rep.total_items, 2u);
  EXPECT_EQ(rep.imported, 1u);
  EXPECT_EQ(rep.skipped_existing, 1u);  // the twin merges into the paper of the first item
  EXPECT_EQ(rep.pdfs_downloaded, 1u);
  EXPECT_EQ(rep.notes_written, 1u);
  EXPECT_EQ(rep.annotations_imported, 1u);
  EXPECT_EQ(rep.attachments_failed, 1u);  // the crafted path is refused
  ASSERT_EQ(rep.attachment_issues.size(), 1u);
  EXPECT_EQ(rep.attachment_issues[0].item_title, std::optional<std::string>("Deep Nets"));
  EXPECT_EQ(rep.attachment_issues[0].kind, "failed");
  EXPECT_EQ(rep.attachment_issues[0].reason, "its file lies outside the Zotero storage folder");
  ASSERT_EQ(rep.collections.size(), 1u);
  ASSERT_EQ(paper_folders().size(), 1u);
  const std::string id = paper_folders().front();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(rep.collections[0].paper_ids, (std::vector<std::string>{id, id}));
  const fs::path folder = lib.root() / id;
  EXPECT_TRUE(fs::exists(folder / (id + ".pdf")));
  EXPECT_NE(read_file(folder / "metadata.yaml").find("Deep Nets"), std::string::npos);
  EXPECT_NE(read_file(folder / "notes.md").find("Read this"), std::string::npos);
  EXPECT_EQ(read_file(folder / "tags.yaml"), "tags:\n  - \"ml\"\n  - \"twin\"\n");
  EXPECT_NE(read_file(folder / "annotations.json").find("zotero-ANNOT001"), std::string::npos);
  auto l = link::read_link(folder);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->library, "users/42");
  EXPECT_EQ(l->key, "PAPER001");  // the twin merges in, the paper stays linked to the item it came from
  EXPECT_FALSE(fs::exists(folder / "passwd"));
  // The paper is in the library index, so that the Library lists it.
  auto conn = db::open(lib.root());
  ASSERT_TRUE(conn) << conn.error().display();
  auto title = conn->call([id](db::Db& d) -> Result<std::optional<std::string>> {
    return d.query_value<std::string>("SELECT title FROM papers WHERE id = ?", id);
  });
  ASSERT_TRUE(title) << title.error().display();
  EXPECT_EQ(*title, std::optional<std::string>("Deep Nets"));

  // Progress: fetch, items 0/2 1/2 2/2, collections 0/1 0/1 1/1, done.
  std::vector<std::string> phases;
  for (const auto& p : progress) phases.push_back(p.phase + " " + std::to_string(p.completed) + "/" + std::to_string(p.total));
  EXPECT_EQ(phases, (std::vector<std::string>{"fetch 0/0", "items 0/2", "items 1/2", "items 2/2", "collections 0/1",
                                              "collections 0/1", "collections 1/1", "done 2/2"}));
}

// A second import of an item merged into its linked paper places nothing new;
// the link must still know the files earlier runs placed, or a later run would
// place them again.
TEST_F(ZoteroImport, ASecondRunMergesIntoTheLinkedPaperAndKeepsItsFiles) {
  {
    ZoteroDataDir z(data);
    auto item = z.add_item("book", "BOOK0001", {{"title", "A Book"}});
    z.storage_file("SHEET001", "table.xlsx", "cells");
    z.add_attachment(item, "SHEET001", 0, std::nullopt, "storage:table.xlsx");
  }
  ASSERT_TRUE(run().ok);
  auto second = run();
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.imported, 0u);
  EXPECT_EQ(second.skipped_existing, 1u);
  EXPECT_EQ(second.files_imported, 0u);
  ASSERT_EQ(paper_folders().size(), 1u);
  auto l = link::read_link(lib.root() / paper_folders().front());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->files, std::vector<std::string>{"SHEET001"});
}

// A re-import of a linked item must not take a local edit that the sync has not
// sent yet as the common state, nor forget that the item was deleted in Zotero.
TEST_F(ZoteroImport, AReimportKeepsTheLinksBasesAndItsDeletedMark) {
  {
    ZoteroDataDir z(data);
    z.add_item("book", "BOOK0001", {{"title", "A Book"}});
  }
  ASSERT_TRUE(run().ok);
  ASSERT_EQ(paper_folders().size(), 1u);
  const fs::path folder = lib.root() / paper_folders().front();
  auto before = link::read_link(folder);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->base_local.title, "A Book");
  before->deleted_remote = true;
  ASSERT_TRUE(link::write_link(folder, *before));
  auto meta = read_file(folder / "metadata.yaml");
  auto at = meta.find("A Book");
  ASSERT_NE(at, std::string::npos);
  paperloom_testing::write_file(folder / "metadata.yaml", meta.replace(at, 6, "A Better Book"));

  auto again = run();
  ASSERT_TRUE(again.ok);
  auto after = link::read_link(folder);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->base_local.title, "A Book");
  EXPECT_EQ(after->base_remote, before->base_remote);
  EXPECT_TRUE(after->deleted_remote);
  EXPECT_NE(read_file(folder / "metadata.yaml").find("A Better Book"), std::string::npos);
}

// The tags the import brought in are the common state of the new link: a tag the
// user removes before the first sync stays removed instead of counting as one
// Zotero added.
TEST_F(ZoteroImport, TheNewLinksBaseHoldsTheItemsTagsSoALocalRemovalStands) {
  {
    ZoteroDataDir z(data);
    auto item = z.add_item("journalArticle", "TAGGED01", {{"title", "Tagged"}});
    z.add_tag(item, "ml");
    z.add_tag(item, "vision");
  }
  ASSERT_TRUE(run().ok);
  ASSERT_EQ(paper_folders().size(), 1u);
  const fs::path folder = lib.root() / paper_folders().front();
  auto l = link::read_link(folder);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->base_remote.tags, (std::vector<std::string>{"ml", "vision"}));
  EXPECT_EQ(l->base_local.tags, (std::vector<std::string>{"ml", "vision"}));

  paperloom_testing::write_file(folder / "tags.yaml", "tags:\n  - \"ml\"\n");
  auto local = sync::local_view(folder, {});
  ASSERT_TRUE(local);
  link::FieldView remote = l->base_remote;  // Zotero unchanged since the import
  remote.tags = {"ml", "vision"};
  auto out = link::merge({*local, remote, l->base_local, l->base_remote, {}, false, true});
  EXPECT_EQ(out.local.tags, std::vector<std::string>{"ml"});
  EXPECT_EQ(out.remote.tags, std::vector<std::string>{"ml"});
}

// Zotero keeps a date as "2019-03-00 March 2019": the paper keeps "March 2019" as
// its date, and its year reaches the index and metadata.yaml all the same.
TEST_F(ZoteroImport, ADateAsTypedKeepsItsYear) {
  {
    ZoteroDataDir z(data);
    z.add_item("journalArticle", "DATED001", {{"title", "Typed Date"}, {"date", "2019-03-00 March 2019"}});
    z.add_item("journalArticle", "DATED002", {{"title", "Plain Date"}, {"date", "2021-05-00 2021-05"}});
  }
  ASSERT_TRUE(run().ok);
  auto conn = db::open(lib.root());
  ASSERT_TRUE(conn) << conn.error().display();
  for (auto [title, published, year] : std::vector<std::tuple<std::string, std::string, std::int64_t>>{
           {"Typed Date", "March 2019", 2019}, {"Plain Date", "2021-05", 2021}}) {
    auto row = conn->call([title](db::Db& d) -> Result<std::optional<std::string>> {
      return d.query_value<std::string>("SELECT id FROM papers WHERE title = ?", title);
    });
    ASSERT_TRUE(row && *row) << title;
    const fs::path folder = lib.root() / **row;
    auto meta = metadata_writer::try_parse(read_file(folder / "metadata.yaml"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->published, std::optional<std::string>(published));
    auto y = conn->call([title](db::Db& d) -> Result<std::optional<std::int64_t>> {
      return d.query_value<std::int64_t>("SELECT year FROM papers WHERE title = ?", title);
    });
    ASSERT_TRUE(y) << y.error().display();
    EXPECT_EQ(*y, std::optional<std::int64_t>(year)) << title;
    if (published.substr(0, 4) != std::to_string(year)) {
      // The citations read the year from this line (checked beside them).
      EXPECT_NE(read_file(folder / "metadata.yaml").find("year: " + std::to_string(year)), std::string::npos) << title;
    }
  }
}

// Collections come in as folders of the notes tree, a sub-collection inside its
// parent's, each holding a document link per paper and mapped for the sync; a
// second run adds no second link and keeps the folders.
TEST_F(ZoteroImport, CollectionsBecomeNestedFoldersOfTheirPapers) {
  {
    ZoteroDataDir z(data);
    auto a = z.add_item("journalArticle", "COLLA001", {{"title", "Alpha Paper"}});
    auto b = z.add_item("journalArticle", "COLLB001", {{"title", "Beta/Paper"}});
    auto top = z.add_collection("TOP00001", "Reading");
    auto sub = z.add_collection("SUB00001", "Vision", top);
    z.add_to_collection(top, a);
    z.add_to_collection(sub, b);
    z.add_to_collection(sub, a);
  }
  for (int round = 0; round < 2; ++round) {
    auto rep = run();
    ASSERT_TRUE(rep.ok) << rep.error.value_or("");
    const auto status = sync::status(lib.root());
    EXPECT_EQ(status.collection_folders, (std::map<std::string, std::string>{
                                             {"TOP00001", "notes/Reading"}, {"SUB00001", "notes/Reading/Vision"}}));
    // The folder map names the imported collections before any sync has listed them.
    EXPECT_EQ(status.collections, (std::vector<sync::ZoteroSyncCollection>{
                                      {"TOP00001", std::nullopt, "Reading"}, {"SUB00001", "TOP00001", "Vision"}}))
        << round;
    auto links_in = [&](const fs::path& dir) {
      std::vector<std::pair<std::string, std::string>> out;  // file name, paper title
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".paperlink") continue;
        auto j = nlohmann::json::parse(read_file(e.path()));
        auto id = j["paperId"].get<std::string>();
        auto meta = metadata_writer::try_parse(read_file(lib.root() / id / "metadata.yaml"));
        out.emplace_back(e.path().filename().string(), meta ? meta->title : std::string("?"));
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    using Links = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(links_in(lib.root() / "notes/Reading"), (Links{{"Alpha Paper.paperlink", "Alpha Paper"}})) << round;
    EXPECT_EQ(links_in(lib.root() / "notes/Reading/Vision"),
              (Links{{"Alpha Paper.paperlink", "Alpha Paper"}, {"Beta-Paper.paperlink", "Beta/Paper"}}))
        << round;
  }
}

// A creator Zotero keeps in one field is a literal name: listed as written and
// marked as literal, beside a personal name.
TEST_F(ZoteroImport, ASingleFieldCreatorStaysALiteralName) {
  {
    ZoteroDataDir z(data);
    auto item = z.add_item("report", "CONSORT1", {{"title", "Bats Everywhere"}, {"date", "2020"}});
    z.add_creator(item, std::nullopt, "Bat Consortium", 1);
    z.add_creator(item, "Ada", "Lovelace");
  }
  ASSERT_TRUE(run().ok);
  ASSERT_EQ(paper_folders().size(), 1u);
  const std::string id = paper_folders().front();
  const fs::path folder = lib.root() / id;
  auto meta = metadata_writer::try_parse(read_file(folder / "metadata.yaml"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->authors, (std::vector<std::string>{"Bat Consortium", "Ada Lovelace"}));
  // The citations cite the names listed there as written (checked beside them).
  EXPECT_EQ(metadata_writer::literal_authors(*meta), (std::vector<std::string>{"Bat Consortium"}));
}

// A paper linked to an item of one library is no match for a same-key item of another.
TEST_F(ZoteroImport, TheLinkMapIsKeyedByLibraryAndKey) {
  {
    ZoteroDataDir z(data);
    z.add_item("book", "SAMEKEY1", {{"title", "Mine"}});
  }
  ASSERT_TRUE(run().ok);
  const auto first = paper_folders();
  ASSERT_EQ(first.size(), 1u);
  {
    fs::remove_all(data);
    ZoteroDataDir z(data);
    auto group = z.add_group(9);
    z.add_item("book", "SAMEKEY1", {{"title", "Theirs"}}, group);
  }
  auto rep = run();
  ASSERT_TRUE(rep.ok);
  EXPECT_EQ(rep.imported, 1u);
  EXPECT_EQ(paper_folders().size(), 2u);
  EXPECT_NE(read_file(lib.root() / first.front() / "metadata.yaml").find("Mine"), std::string::npos);
}

// A run killed after its papers came in and before they reached the library
// index: the next run finds them by their own files and makes none again, also
// one whose link now names a later item merged into it.
TEST_F(ZoteroImport, PapersThatNeverReachedTheIndexAreNotMadeAgain) {
  {
    ZoteroDataDir z(data);
    z.add_item("journalArticle", "PAPER001", {{"title", "Deep Nets"}, {"DOI", "10.1/deep"}});
    z.add_item("journalArticle", "TWIN0001", {{"title", "Its twin"}, {"DOI", "10.1/DEEP"}});
    z.add_item("book", "BOOK0001", {{"title", "A Book"}, {"date", "2001"}});
  }
  ASSERT_TRUE(run().ok);
  ASSERT_EQ(paper_folders().size(), 2u);
  // The index as the killed run left it: without the papers.
  auto conn = db::open(lib.root());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->call([](db::Db& d) -> Status { return d.exec("DELETE FROM papers"); }));
  auto again = run();
  ASSERT_TRUE(again.ok) << again.error.value_or("");
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(again.skipped_existing, 3u);
  EXPECT_EQ(paper_folders().size(), 2u);
}

// A merge killed after it copied a file into the paper and before it listed
// it: the next run lists that file, it does not copy it again beside it.
TEST_F(ZoteroImport, AMergeKilledAfterAFileCameInListsItOnTheNextRun) {
  struct Case {
    const char* what;
    const char* key;
    const char* stored;       // the file in Zotero's storage
    const char* left;         // what the killed merge left in the paper ("{id}" the paper id)
    const char* content_type;
  };
  const Case cases[] = {
      {"the main PDF", "PDF00001", "deep.pdf", "{id}.pdf", "application/pdf"},
      {"another file", "SHEET001", "table.xlsx", "table.xlsx", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempLibrary here;
    TempDir zdir;
    const fs::path zdata = zdir / "Zotero";
    const std::string id = "existing-paper";
    const fs::path folder = here.paper_dir(id);
    paperloom_testing::write_file(folder / "metadata.yaml", "id: existing-paper\ntitle: Deep Nets\ndoi: 10.1/deep\n");
    paperloom_testing::write_file(folder / "attachments.json", R"({"version":1,"items":[]})");
    ASSERT_TRUE(pipeline::reindex::reindex_folders(here.root(), {folder}));
    std::string bytes = "cells";
    {
      ZoteroDataDir z(zdata);
      auto item = z.add_item("journalArticle", "PAPER001", {{"title", "Deep Nets"}, {"DOI", "10.1/deep"}});
      fs::create_directories(zdata / "storage" / c.key);
      if (std::string(c.stored).ends_with(".pdf")) {
        paperloom_testing::pdf::write_pdf(zdata / "storage" / c.key / c.stored,
                                          {{paperloom_testing::pdf::Page{612, 792, {}, {}}}});
        bytes = read_file(zdata / "storage" / c.key / c.stored);
      } else {
        z.storage_file(c.key, c.stored, bytes);
      }
      z.add_attachment(item, c.key, 0, c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt,
                       std::string("storage:") + c.stored);
    }
    std::string left = c.left;
    if (auto at = left.find("{id}"); at != std::string::npos) left.replace(at, 4, id);
    paperloom_testing::write_file(folder / left, bytes);

    ZoteroImportArgs args{here.root().string(), "local", "", "", zdata.string()};
    auto rep = import_items(args, {}, nullptr);
    ASSERT_TRUE(rep.ok) << rep.error.value_or("");
    EXPECT_EQ(rep.skipped_existing, 1u);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> want{"attachments.json", "metadata.yaml", left, "zotero.json"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
    auto list = attachments::read_or_synthesize(folder);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, std::optional<std::string>(left));
    EXPECT_TRUE(list[0].is_main);
    auto l = link::read_link(folder);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->files, std::vector<std::string>{c.key});
  }
}

// The command takes the batch for the run and names it in its task: the run
// must report under that batch, not take another one.
TEST_F(ZoteroImport, TheRunTakesTheBatchItsCallerTook) {
  {
    ZoteroDataDir z(data);
    z.add_item("book", "BOOK0001", {{"title", "A Book"}});
  }
  ZoteroImportArgs args{lib.root().string(), "local", "", "", data.string()};
  args.batch_id = 987654;
  auto rep = import_items(args, [&](ZoteroProgress p) { progress.push_back(std::move(p)); }, nullptr);
  ASSERT_TRUE(rep.ok) << rep.error.value_or("");
  EXPECT_EQ(rep.batch_id, 987654u);
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_EQ(p.batch_id, 987654u) << p.phase;
  args.source = "Web";
  EXPECT_EQ(import_items(args, {}, nullptr).batch_id, 987654u);
}

TEST_F(ZoteroImport, ACancelledRunSaysSoAndHowManyItemsRemain) {
  {
    ZoteroDataDir z(data);
    z.add_item("book", "BOOK0001", {{"title", "One"}});
    z.add_item("book", "BOOK0002", {{"title", "Two"}});
  }
  auto task = tasks::TaskBuilder{"import.zotero", "Importing", true, std::nullopt, std::nullopt}.start(events::null_sink());
  ASSERT_TRUE(tasks::cancel(task.id()));
  ZoteroImportArgs args{lib.root().string(), "local", "", "", data.string()};
  auto rep = import_items(args, {}, &task);
  task.done();
  ASSERT_TRUE(rep.ok) << rep.error.value_or("");
  EXPECT_TRUE(rep.cancelled);
  EXPECT_EQ(rep.remaining, 2u);
  EXPECT_EQ(rep.imported, 0u);
  auto whole = run();
  EXPECT_FALSE(whole.cancelled);
  EXPECT_EQ(whole.remaining, 0u);
}

TEST_F(ZoteroImport, RefusalsComeBackAsReports) {
  ZoteroImportArgs args{lib.root().string(), "Web", "", "", ""};
  auto rep = import_items(args, {}, nullptr);
  EXPECT_FALSE(rep.ok);
  EXPECT_EQ(rep.error, "unknown source 'Web'");
  EXPECT_GT(rep.batch_id, 0u);
  args.source = "local";
  // Folders in a place picked before: one gone since, one that holds no database.
  paperloom_core::files::note_picked(tmp.path());
  args.data_dir = (tmp / "none").string();
  EXPECT_EQ(import_items(args, {}, nullptr).error,
            "There is no folder " + args.data_dir + ". Choose the folder that holds zotero.sqlite; Zotero names its data "
            "folder under Settings ▸ Advanced ▸ Files and Folders.");
  fs::create_directories(tmp / "empty");
  args.data_dir = (tmp / "empty").string();
  EXPECT_EQ(import_items(args, {}, nullptr).error,
            "The folder " + args.data_dir + " holds no Zotero database (zotero.sqlite). Zotero names its data folder "
            "under Settings ▸ Advanced ▸ Files and Folders.");
  args.data_dir = (tmp / "none").string();
  {
    auto guard = sync::try_begin(fs::canonical(lib.root()).string());
    ASSERT_TRUE(guard);
    EXPECT_EQ(import_items(args, {}, nullptr).error,
              "A Zotero sync is running for this universe; try again when it finishes.");
  }
  args.root_path = tmp.path().string();  // a folder that is no library
  EXPECT_EQ(import_items(args, {}, nullptr).error, "rootPath is not a library: " + args.root_path);
  args.root_path = lib.paper_dir("inner").string();
  EXPECT_FALSE(import_items(args, {}, nullptr).ok);
}

}  // namespace
}  // namespace paperloom_core::fetch::zotero
