/*
 * Runs the commands on one paper from their JSON arguments to their JSON answers, against
 * libraries whose rows and files the tests write themselves. The deletion tests share three papers
 * and look at three places after the call: the folder, the index rows and the links.yaml of the
 * papers that linked to the deleted one. The last two need a desktop session: they build a library
 * below the home folder and let the command reach the real trash, once able to take the folder and
 * once not.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/fs/chosen_roots.h"
#include "app/commands/library_test_util.h"
#include "testing/process.h"

namespace paperloom_lib::commands::paper {
namespace {

using paperloom_testing::IsOk;

namespace db = paperloom_core::db;
namespace stdfs = std::filesystem;
using db::testing::count;
using db::testing::exec;
using db::testing::must_open;
using db::testing::must_upsert;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;

using PaperCommands = testing::LibraryCommands;

TEST_F(PaperCommands, GetGivesTheFullRecordOrNull) {
  auto p = paper("x", "Title", {"Ada Lovelace"});
  p.abstract = "Abstract";
  p.categories = {"cs.LG"};
  p.links = {"y"};
  must_upsert(conn, p);
  const Json full = ok("paper_get", {{"args", {{"rootPath", root()}, {"paperId", "x"}}}});
  EXPECT_EQ(full["abstract_"], "Abstract");
  EXPECT_EQ(full["categories"], Json::array({"cs.LG"}));
  EXPECT_EQ(full["links"], Json::array({"y"}));
  EXPECT_TRUE(ok("paper_get", {{"args", {{"rootPath", root()}, {"paperId", "nope"}}}}).is_null());
}

// The page tells edges to library papers from outside works by the keys an edge
// leaves out, so the answer keeps them out rather than writing null.
TEST_F(PaperCommands, ConnectionsLeaveOutWhatAnEdgeLacks) {
  must_upsert(conn, paper("a", "A"));
  must_upsert(conn, paper("b", "B"));
  // Between them the two edges have each optional column filled once and NULL once: the first has
  // a target paper but neither label nor year, the second the reverse.
  exec(conn, "INSERT INTO connections VALUES ('a', 'arxiv:b', 'b', 'refs', 'arxiv', NULL, NULL),"
             "('a', 'doi:10.1/x', NULL, 'refs', 'doi', 'Outside', 2019)");
  const Json a = ok("paper_get_connections", {{"args", {{"rootPath", root()}, {"paperId", "a"}}}});
  EXPECT_EQ(a.dump(),
            R"({"outgoing":[{"srcPaperId":"a","dstCanon":"arxiv:b","dstPaperId":"b","source":"refs","dstKind":"arxiv"},)"
            R"({"srcPaperId":"a","dstCanon":"doi:10.1/x","source":"refs","dstKind":"doi","dstLabel":"Outside","dstYear":2019}],)"
            R"("incoming":[]})");
  const Json b = ok("paper_get_connections", {{"args", {{"rootPath", root()}, {"paperId", "b"}}}});
  EXPECT_EQ(b["outgoing"], Json::array());
  EXPECT_EQ(b["incoming"].size(), 1u);
}

// Failures of the arXiv rebuild are answers with every key, never errors.
TEST_F(PaperCommands, AttachArxivAnswersItsFailures) {
  // Neither paper is set up in this test, so the first case also shows that blank input is turned
  // down before the folder is looked for. The second text is only a beginning.
  const struct {
    std::string input, paper, error;
  } cases[] = {
      {"  ", "p", "empty input"},
      {"2101.00001", "missing", "paper folder not found: "},
  };
  for (const auto& c : cases) {
    const Json r =
        ok("paper_attach_arxiv", {{"args", {{"rootPath", root()}, {"paperId", c.paper}, {"urlOrId", c.input}}}});
    // Collected in the order of the answer, so a missing, added or moved key fails the comparison.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "arxivId", "downloadedPdf", "metadataPath", "error", "code"}));
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["downloadedPdf"], false);
    EXPECT_TRUE(r["metadataPath"].is_null()) << r.dump();
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error)) << r.dump();
  }
}

// ---- deletion ----

struct PaperDeletion : PaperCommands {
  // Paper b; a and c link to it by hand (their links.yaml and their index rows).
  void SetUp() override {
    write_file(lib.paper_dir("b") / "paper.pdf", "%PDF");
    must_upsert(conn, paper("b", "Deleted"));
    auto a = paper("a", "Links to b and x");
    // No paper x is stored; the link is there to show that removing b keeps a's other links.
    a.links = {"b", "x"};
    must_upsert(conn, a);
    auto c = paper("c", "Links to b");
    c.links = {"b"};
    must_upsert(conn, c);
    // The id is quoted in a's file and bare in c's, so the clean-up has to recognise both
    // spellings.
    write_file(lib.paper_dir("a") / "links.yaml", "links:\n  - \"b\"\n  - x\n");
    write_file(lib.paper_dir("c") / "links.yaml", "links:\n  - b\n");
    exec(conn, "INSERT INTO connections VALUES ('a', 'arxiv:b', 'b', 'refs', 'arxiv', NULL, NULL)");
  }
  Json args(std::string id = "b") { return {{"args", {{"rootPath", root()}, {"paperId", id}}}}; }
};

TEST_F(PaperDeletion, PreviewTellsWhatWouldBeTouched) {
  const Json preview = ok("paper_delete_preview", args());
  EXPECT_EQ(preview.dump(), Json({{"folderPath", (lib.root() / "b").string()},
                                  {"title", "Deleted"},
                                  {"incomingCitations", 1},
                                  {"outgoingCitations", 0},
                                  {"inboundManualLinks", {"a", "c"}}})
                                .dump());
  EXPECT_TRUE(stdfs::exists(lib.root() / "b"));
}

TEST_F(PaperDeletion, AFolderAlreadyGoneStillLeavesTheIndexAndTheLinks) {
  stdfs::remove_all(lib.root() / "b");
  const Json preview = ok("paper_delete", args());
  EXPECT_EQ(preview["inboundManualLinks"], Json::array({"a", "c"}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers WHERE id = 'b'"), 0);
  // The file is written anew in the quoted form, so x gains quotes it did not have; c, left
  // without links, gets an explicit empty list.
  EXPECT_EQ(read_file(lib.root() / "a" / "links.yaml"), "links:\n  - \"x\"\n");
  EXPECT_EQ(read_file(lib.root() / "c" / "links.yaml"), "links: []\n");
  // The linking papers' own index rows are the folder reader's business.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links WHERE link = 'b'"), 2);
}

TEST_F(PaperDeletion, AnUnknownIdStillCleansTheLinkFiles) {
  write_file(lib.paper_dir("c") / "links.yaml", "links:\n  - ghost\n  - b\n");
  must_upsert(conn, [&] {
    auto c = paper("c", "Links to b and ghost");
    c.links = {"b", "ghost"};
    return c;
  }());
  const Json preview = ok("paper_delete", args("ghost"));
  EXPECT_TRUE(preview["folderPath"].is_null());
  EXPECT_TRUE(preview["title"].is_null());
  EXPECT_EQ(read_file(lib.root() / "c" / "links.yaml"), "links:\n  - \"b\"\n");
  EXPECT_TRUE(stdfs::exists(lib.root() / "b"));
}

TEST_F(PaperDeletion, AFolderOutsideTheLibraryIsNeverTrashed) {
  TempDir outside;
  write_file(outside / "b" / "keep.txt", "mine");
  // Outside the library, the root itself, its data folder, and a path that begins with the root
  // but leaves it. In the last, `a/..` leads back to the root and the next `..` to its parent,
  // where the other temporary folder lies when both share a parent; comparing path texts alone
  // would let it through.
  const std::vector<std::string> folders = {(outside / "b").string(), root(), (lib.root() / ".paperloom").string(),
                                            (lib.root() / "a" / ".." / ".." / stdfs::path(outside.path()).filename() / "b").string()};
  for (const auto& folder : folders) {
    exec(conn, "UPDATE papers SET folder_path = '" + folder + "' WHERE id = 'b'");
    const std::string err = error_text(call(ctx, "paper_delete", args()));
    EXPECT_TRUE(err.starts_with("Refusing to delete ")) << folder << ": " << err;
    // The refusal comes before any clean-up: the row is still there, and after the loop so is c's
    // link to b.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers WHERE id = 'b'"), 1) << folder;
  }
  EXPECT_EQ(read_file(outside / "b" / "keep.txt"), "mine");
  EXPECT_TRUE(stdfs::exists(lib.hidden()));
  EXPECT_EQ(read_file(lib.root() / "c" / "links.yaml"), "links:\n  - b\n");
}

// The library lives in the session's home, where the desktop trash is.
struct TrashedPaperInSession : ::testing::Test {
  // Stays empty if SetUp leaves before setting it, which is what TearDown tests before it removes
  // anything.
  stdfs::path root;
  void SetUp() override {
    PL_REQUIRE_DESKTOP_SESSION();
    root = stdfs::path(std::getenv("HOME")) / ("library-" + std::to_string(::getpid()));
    stdfs::create_directories(root / ".paperloom");
    paperloom_core::files::choose_root_for_run(root);  // picked as a library
  }
  void TearDown() override {
    if (root.empty()) return;
    // The index is closed before its files go; a failure to open or close it does not stop the
    // removal.
    if (auto c = db::open(root)) (void)c->close();
    stdfs::remove_all(root);
  }
  Json args() const { return {{"args", {{"rootPath", root.string()}, {"paperId", "b"}}}}; }
};

TEST_F(TrashedPaperInSession, GoesToTheDesktopTrashAndLeavesTheIndex) {
  auto conn = must_open(root);
  auto b = db::testing::paper("b", "Deleted");
  b.folder_path = (root / "b").string();
  must_upsert(conn, b);
  write_file(root / "b" / "paper.pdf", "%PDF");
  CommandContext ctx;
  auto r = call(ctx, "paper_delete", args());
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(stdfs::exists(root / "b"));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers"), 0);
  // trash-list prints the date and then the original path. The space before and the newline after
  // make the whole path match, so a line ending in `bc` does not pass for `b`.
  auto cli = paperloom_testing::run_process({"trash-list"});
  EXPECT_NE(cli.out.find(" " + (root / "b").string() + "\n"), std::string::npos) << cli.out << cli.err;
}

// A folder that no trash can take stays, and so does its index row. A child
// process of its own, since GLib settles the data folder once per process.
TEST_F(TrashedPaperInSession, AFailedTrashKeepsFolderAndRow) {
  // This style starts the test program anew for the child, so SetUp runs there again and `root`
  // carries the child's own process id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The data folder is placed below a plain file, so it cannot be created, and it is set before
  // the delete command runs. The child exits with 0 only if the row was stored, the error names
  // the folder, the PDF is still there and papers_list gives one row.
  EXPECT_EXIT(
      {
        write_file(root / "blocker", "a file where the data folder would be");
        ::setenv("XDG_DATA_HOME", (root / "blocker" / "data").c_str(), 1);
        auto conn = db::open(root);
        auto b = db::testing::paper("b", "Deleted");
        b.folder_path = (root / "b").string();
        write_file(root / "b" / "paper.pdf", "%PDF");
        const bool stored = conn && db::papers::upsert(*conn, b).has_value();
        CommandContext ctx;
        auto r = call(ctx, "paper_delete", args());
        const std::string err = error_text(r);
        const bool ok = stored && err.starts_with("Failed to trash " + (root / "b").string() + ": ") &&
                        stdfs::exists(root / "b" / "paper.pdf");
        auto listed = call(ctx, "papers_list", {{"args", {{"rootPath", root.string()}}}});
        const bool still_listed = listed && listed->size() == 1;
        if (!ok || !still_listed) std::fprintf(stderr, "%s\n", err.c_str());
        std::_Exit(ok && still_listed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace paperloom_lib::commands::paper
