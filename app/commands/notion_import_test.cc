/*
 * Runs the notion_import command end to end on a temporary library and compares its answer, the
 * notes on disk and the reported issues. The fixture writes a zip shaped like a Notion export and
 * a library with one paper. Tests import that zip or a folder of their own through run, which
 * first marks the path as picked, because an export outside every library is refused otherwise.
 * TMPDIR leads to a folder of the test, so what an import unpacks and leaves behind can be
 * counted.
 */
#include "app/note_import/notion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/scope.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/commands/command_test_util.h"
#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/zip_fixtures.h"

namespace paperloom_lib::commands::notion_import {
namespace {

namespace db = paperloom_core::db;
using paperloom_testing::HasError;
using paperloom_testing::IsOk;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = paperloom_core::json::Json;

// Ids as they end the exported file names, 32 hex digits each. kP is in capitals, so both cases
// must be recognised, and kC is shared by an Ideas page and the Tasks table.
const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = "11111111111111111111111111111111";
const std::string kC = "22222222222222222222222222222222";
const std::string kP = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kS = "33333333333333333333333333333333";

// A Notion-style export as Notion delivers it: a zip of the pages and their files.
std::vector<std::pair<std::string, std::string>> export_entries() {
  const std::string top;
  // The Notes page gathers the link cases: pages, links without text, two files of one name, a
  // path out of the export, targets that do not exist, a paper's title and a link in a code fence.
  // Links write a space as %20, while the entries have real spaces.
  return {
      {top + "Notes " + kA + ".md",
       "# Notes\n\nCreated: 2024-01-02\nTags: reading\n\n"
       "See [Ideas](Ideas%20" + kB + ".md) and [](Projects%20" + kP + "/Sub%20" + kS + ".md).\n"
       "![](Notes%20" + kA + "/image%201.png) [](Notes%20" + kA + "/paper.pdf)\n"
       "![](Notes%20" + kA + "/a/chart.png) ![](Notes%20" + kA + "/b/chart.png)\n"
       "[escape](../outside.txt) [web](https://example.org) [gone](Gone%20" + kC + "0.md)\n"
       "![](Notes%20" + kA + "/lost%20one.png)\n"
       "[Attention Is All You Need](Missing%2044444444444444444444444444444444.md)\n"
       "```\n[kept](Ideas%20" + kB + ".md)\n```\n"},
      {top + "Ideas " + kB + ".md", "# Ideas\n\nFirst ideas\n"},
      {top + "Ideas " + kC + ".md", "# Ideas\n\nOther ideas\n"},
      {top + "Projects " + kP + ".md", "# Projects\n"},
      {top + "Projects " + kP + "/Sub " + kS + ".md", "Back to [Notes](../Notes%20" + kA + ".md)\n"},
      {top + "Tasks " + kC + ".csv", "Name,Done\n"},
      {top + "Notes " + kA + "/image 1.png", "PNG"},
      {top + "Notes " + kA + "/paper.pdf", "%PDF"},
      {top + "Notes " + kA + "/a/chart.png", "CHART-A"},
      {top + "Notes " + kA + "/b/chart.png", "CHART-B"},
  };
}

struct NotionExport : ::testing::Test {
  TempLibrary lib;
  TempDir work, tmp;
  // Built from work, and paper_folder from lib, so those must stay declared above: members are
  // initialised in order of declaration.
  fs::path zip = work.path() / ("Export-" + kA + ".zip");
  fs::path paper_folder = lib.root() / "paper-1";

  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // Gives the "../outside.txt" link of the Notes page something to find if the export is
    // unpacked directly below TMPDIR. It is also the one entry that stays there, hence the counts
    // of 1 in the tests.
    write_file(tmp / "outside.txt", "beside the unpacked export, not in it");
    paperloom_testing::write_zip(zip, export_entries());
    fs::create_directories(paper_folder);
    write_file(paper_folder / "metadata.yaml", "title: \"Attention Is All You Need\"\n");
    auto conn = db::testing::must_open(lib.root());
    auto p = db::testing::paper("paper-1", "Attention Is All You Need");
    p.folder_path = paper_folder.string();
    // The title serves the link test and the DOI the merge test, which writes it in capitals.
    p.doi = "10.5555/attention";
    db::testing::must_upsert(conn, p);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  Json options(bool merge = false) const {
    return {{"stripTitleH1", true}, {"parseProperties", true}, {"copyAttachments", true}, {"mergeIntoPapers", merge}};
  }
  Result<Json> run(const fs::path& path, Json opts, Json extra = Json::object()) {
    Json args = {{"exportPath", path.string()}, {"rootPath", lib.root().string()}, {"options", opts}};
    // Laid over the arguments, so extra can add a top-level key such as destSubpath or replace
    // one.
    args.update(extra);
    paperloom_core::files::note_picked(path);  // the researcher picked the export
    return testing::call("notion_import", {{"channel", "__CHANNEL__:1"}, {"args", args}});
  }
  // Joins each issue to "kind:detail", so one matcher checks both parts together.
  std::vector<std::string> kinds(const Json& r) const {
    std::vector<std::string> out;
    for (const auto& i : r["issues"]) out.push_back(i["kind"].get<std::string>() + ":" + i["detail"].get<std::string>());
    return out;
  }
};

TEST_F(NotionExport, ImportsTheDeliveredZipAndCleansUp) {
  auto r = run(zip, options());
  ASSERT_THAT(r, IsOk());
  // The import folder takes the zip's name without the extension and keeps its id, whereas page
  // names lose theirs.
  const fs::path dest = lib.root() / "notes" / ("Export-" + kA);
  EXPECT_EQ((*r)["destPath"], dest.string());
  // All five pages count, also the two called Ideas. The one table is left out because no page
  // links to it.
  EXPECT_EQ((*r)["importedNotes"], 5);
  EXPECT_EQ((*r)["skippedCsvs"], 1);
  // The unpacked export went with the run.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  // Two pages of one title: the one whose path sorts first keeps the plain name.
  EXPECT_THAT(read_file(dest / "Ideas.md"), HasSubstr("First ideas"));
  // kB is all ones and kC all twos, so the page with kB comes first and this one gets the number.
  EXPECT_THAT(read_file(dest / "Ideas 2.md"), HasSubstr("Other ideas"));
  EXPECT_TRUE(fs::exists(dest / "Projects.md"));
  // Sub stays one folder below Notes, so its link still climbs once and only the id goes from the
  // target.
  EXPECT_THAT(read_file(dest / "Projects" / "Sub.md"), HasSubstr("[Notes](../Notes.md)"));

  const std::string notes = read_file(dest / "Notes.md");
  // The title heading is stripped, and the property lines below it move into a yaml fence.
  EXPECT_THAT(notes, ::testing::StartsWith("```yaml\nCreated: 2024-01-02\nTags: reading\n```\n\nSee [Ideas](Ideas.md)"));
  // A page link without text becomes "(untitled)", an attachment link without text takes the
  // file's name, and an image keeps its empty text.
  EXPECT_THAT(notes, HasSubstr("[(untitled)](Projects/Sub.md)"));
  EXPECT_THAT(notes, HasSubstr("![](./_assets/Notes/image%201.png) [paper.pdf](./_assets/Notes/paper.pdf)"));
  // Files from a/ and b/ land in one folder for the page, so the second chart.png is numbered. Its
  // space is encoded in the link but not on disk.
  EXPECT_THAT(notes, HasSubstr("![](./_assets/Notes/chart.png) ![](./_assets/Notes/chart%20(2).png)"));
  EXPECT_EQ(read_file(dest / "_assets" / "Notes" / "chart.png"), "CHART-A");
  EXPECT_EQ(read_file(dest / "_assets" / "Notes" / "chart (2).png"), "CHART-B");
  // A link that climbs out of the export stays as written, its file is not copied, and it is
  // reported below as a missing attachment.
  EXPECT_THAT(notes, HasSubstr("[escape](../outside.txt)"));
  // No page of the export answers this link, but its text equals the title of the library's paper,
  // so it leads there.
  EXPECT_THAT(notes, HasSubstr("[Attention Is All You Need](pl://paper/paper-1)"));
  // Within the code fence the link keeps its id, though the same link in the text was rewritten.
  EXPECT_THAT(notes, HasSubstr("```\n[kept](Ideas%20" + kB + ".md)\n```"));
  EXPECT_FALSE(fs::exists(dest / "_assets" / "Notes" / "outside.txt"));
  auto k = kinds(*r);
  EXPECT_THAT(k, Contains("missing_attachment:could not find attachment `../outside.txt`"));
  // Problems name files as they are named on disk, not as the link encodes them.
  EXPECT_THAT(k, Contains(HasSubstr("unresolved_page_link:could not resolve page link `Gone " + kC)));
  EXPECT_THAT(k, Contains("missing_attachment:could not find attachment `Notes " + kA + "/lost one.png`"));
  // image 1.png, paper.pdf and both chart.png files; the lost file and the one outside add
  // nothing.
  EXPECT_EQ((*r)["copiedAttachments"], 4);
}

// A database's CSV that a page links to travels with the page into _assets, so
// the result does not call it left out; one no page links to, or any when
// attachments are not copied, is.
TEST_F(NotionExport, ALinkedDatabaseIsCopiedAndNotCountedAsLeftOut) {
  TempDir folder;
  write_file(folder / "Ex" / ("Board " + kA + ".md"), "# Board\n\nSee [Tasks](Tasks%20" + kC + ".csv).\n");
  write_file(folder / "Ex" / ("Tasks " + kC + ".csv"), "Name,Done\n");
  write_file(folder / "Ex" / ("Other " + kB + ".csv"), "Name\n");
  struct Case {
    bool copy;
    int left_out, copied;
  } cases[] = {{true, 1, 1}, {false, 2, 0}};
  // With copying on, Tasks travels with its page and only Other is left out; with it off, both
  // tables are left out and nothing is copied.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copy);
    Json opts = options();
    opts["copyAttachments"] = c.copy;
    // A sub-folder for each case keeps the second import apart from what the first one wrote.
    auto r = run(folder / "Ex", opts, {{"destSubpath", c.copy ? "With" : "Without"}});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ((*r)["skippedCsvs"], c.left_out);
    EXPECT_EQ((*r)["copiedAttachments"], c.copied);
    const fs::path dest((*r)["destPath"].get<std::string>());
    // A copied table keeps its full name with the id, unlike a page.
    EXPECT_EQ(fs::exists(dest / "_assets" / "Board" / ("Tasks " + kC + ".csv")), c.copy);
  }
}

TEST_F(NotionExport, APageWithThePapersDoiMergesIntoItsNotes) {
  TempDir folder;
  // The library holds this DOI in small letters, so the match has to ignore case.
  write_file(folder / "Reading" / ("Paper " + kA + ".md"), "# Paper\n\nDOI: 10.5555/ATTENTION\n\nMy reading notes\n");
  auto r = run(folder / "Reading", options(true));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["mergedNotes"], 1);
  EXPECT_EQ((*r)["importedNotes"], 0);
  // The paper had no notes.md, so the page's converted text is the whole file. The page counts as
  // merged and not as imported.
  EXPECT_EQ(read_file(paper_folder / "notes.md"), "```yaml\nDOI: 10.5555/ATTENTION\n```\n\nMy reading notes\n");
}

// An archive or a folder the researcher did not pick, outside every library,
// is refused before it is read or unpacked, with what to do instead.
TEST_F(NotionExport, AnExportOutsideTheAllowedPlacesIsRefusedWithWhatToDo) {
  TempDir elsewhere;
  const fs::path copy = elsewhere.path() / "Export.zip";
  fs::copy_file(zip, copy);
  fs::create_directories(elsewhere.path() / "Export");
  write_file(elsewhere.path() / "Export" / ("Page " + kA + ".md"), "# Page\nprivate\n");
  fs::create_symlink(copy, work.path() / "link.zip");
  paperloom_core::files::note_picked(work.path());  // picked, yet its link leads out
  // The refusal names the path as typed, also for the link, and the button it suggests follows the
  // ending: the file button for .zip, the folder button otherwise.
  for (const fs::path& typed : {copy, elsewhere.path() / "Export", work.path() / "link.zip"}) {
    // Called directly, because run would mark the path as picked and so let it through.
    Json args = {{"exportPath", typed.string()}, {"rootPath", lib.root().string()}, {"options", options()}};
    EXPECT_THAT(testing::call("notion_import", {{"channel", "__CHANNEL__:1"}, {"args", args}}),
                HasError(HasSubstr("Orvanta may not read " + typed.string() + ": choose the export with \"" +
                                   std::string(typed.extension() == ".zip" ? "Choose\u2026" : "Choose folder\u2026") + "\"")))
        << typed;
  }
  // Even the notes folder is not created for a refused export.
  EXPECT_FALSE(fs::exists(lib.root() / "notes"));
  // Nothing was unpacked (the other folder here is the test's own).
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("paperloom-notion")) << e.path();
  }
}

TEST_F(NotionExport, UnsafeDestinationsAndMissingFoldersWriteNothing) {
  EXPECT_THAT(run(zip, options(), {{"destSubpath", "../up"}}), HasError(HasSubstr("destSubpath")));
  EXPECT_FALSE(fs::exists(lib.root() / "notes"));
  // Only outside.txt from SetUp remains, so the refused destination leaves no unpacked export
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  EXPECT_THAT(run(work.path() / "nope", options()), HasError(HasSubstr("Notion export folder does not exist: ")));
  // A file that is not the export's zip is named as a file, with what to choose instead.
  write_file(work.path() / "notes.txt", "not an export");
  EXPECT_THAT(run(work.path() / "notes.txt", options()),
              HasError(HasSubstr((work.path() / "notes.txt").string() +
                                 " is a file, not a Notion export. Choose the export's folder or the .zip file Notion made.")));
  // A left-out switch is an error that names the key, not a silent false.
  Json opts = options();
  opts.erase("parseProperties");
  EXPECT_THAT(run(zip, opts), HasError(HasSubstr("parseProperties")));
}

// What a killed import of the same archive left in the staging folder is
// replaced by the next import, which takes the export's own folder and says so;
// a leftover of another source stays for its own next import.
TEST_F(NotionExport, TheNextImportReplacesAnUnfinishedOneOfTheSameExport) {
  // A child that exits at once supplies the pid of a process that has ended, as a killed import
  // would leave in its folder's name.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  // _exit skips the exit handlers and buffers copied from the parent, which could otherwise print
  // test output twice.
  if (dead == 0) ::_exit(0);
  // Until it is waited for, the ended child is a zombie whose pid still counts as existing.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const fs::path staging = lib.hidden() / "staging";
  // The folder name starts with the pid, and the file import-source inside holds the path of the
  // export, which tells the two leftovers apart.
  const fs::path same = staging / (std::to_string(dead) + "-import-0b5ad0f6");
  const fs::path other = staging / (std::to_string(dead) + "-import-1c6be1a7");
  // Written with links resolved, since the plain path could differ where the temporary folder is
  // itself reached through a link.
  write_file(same / "import-source", fs::weakly_canonical(zip).string());
  write_file(same / "notes" / "Half.md", "half of it");
  write_file(other / "import-source", "/somewhere/else.zip");
  auto r = run(zip, options());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["destPath"], (lib.root() / "notes" / ("Export-" + kA)).string());
  // One, not two: the leftover of the other source is neither removed nor counted.
  EXPECT_EQ((*r)["replacedUnfinished"], 1);
  EXPECT_FALSE(fs::exists(same));
  EXPECT_TRUE(fs::exists(other / "import-source"));
  // The half-finished page is dropped with its staging folder rather than carried into the new
  // import, and notes holds just the one import folder.
  EXPECT_FALSE(fs::exists(lib.root() / "notes" / ("Export-" + kA) / "Half.md"));
  EXPECT_EQ(std::distance(fs::directory_iterator(lib.root() / "notes"), fs::directory_iterator()), 1);
}

TEST_F(NotionExport, ManyPagesOfOneNameNeverShareAPath) {
  TempDir folder;
  // The names differ only in the id, so once it is removed all 1005 pages want the same file name.
  for (int i = 0; i < 1005; ++i) {
    // Room for 32 digits and the terminating null. %032x pads with zeros, so the last page, 1004,
    // ends in 3ec.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    write_file(folder / "Same" / ("Page " + std::string(id) + ".md"), std::to_string(i));
  }
  auto r = run(folder / "Same", {{"stripTitleH1", false}, {"parseProperties", false}, {"copyAttachments", false},
                                 {"mergeIntoPapers", false}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["importedNotes"], 1005);
  std::size_t files = 0;
  // Adds 1 for each regular file. Had two pages shared a path, one would have overwritten the
  // other and the count would fall below importedNotes.
  for (const auto& e : fs::directory_iterator((*r)["destPath"].get<std::string>())) files += e.is_regular_file();
  EXPECT_EQ(files, 1005u);
}

}  // namespace
}  // namespace paperloom_lib::commands::notion_import
