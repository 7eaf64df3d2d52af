#include "app/commands/papers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/commands/command_test_util.h"
#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/process.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::papers {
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

struct PapersCommands : ::testing::Test {
  TempLibrary lib;
  db::IndexConnection conn = must_open(lib.root());
  CommandContext ctx;

  void TearDown() override { (void)conn.close(); }

  std::string root() const { return lib.root().string(); }
  Json ok(std::string_view name, const Json& args) {
    auto r = call(ctx, name, args);
    EXPECT_THAT(r, IsOk()) << name;
    return r ? *r : Json();
  }
  Json list(Json args) {
    args["rootPath"] = root();
    return ok("papers_list", {{"args", args}});
  }
  std::vector<std::string> ids(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["id"]);
    return out;
  }
  db::papers::PaperUpsert paper(std::string id, std::string title = "", std::vector<std::string> authors = {}) {
    auto p = db::testing::paper(id, std::move(title), std::move(authors));
    p.folder_path = (lib.root() / id).string();
    return p;
  }
};

TEST_F(PapersCommands, ListPagesAreClampedAndNewestFirst) {
  std::vector<db::papers::PaperUpsert> many;
  for (int i = 0; i < 501; ++i) many.push_back(paper(fmt::format("p{:03}", i)));
  auto r = db::papers::upsert_many(conn, many);
  ASSERT_TRUE(r);
  // p000 is the newest; "late" has no import time and comes last.
  exec(conn, "UPDATE papers SET imported_at = 10000 - CAST(substr(id, 2) AS INTEGER)");
  must_upsert(conn, paper("late"));
  exec(conn, "UPDATE papers SET imported_at = NULL WHERE id = 'late'");

  EXPECT_EQ(ids(list({{"pageSize", 0}})), std::vector<std::string>{"p000"});
  EXPECT_EQ(list({{"pageSize", 10000}}).size(), 500u);
  const Json third = list({{"page", 2}, {"pageSize", 20}});
  ASSERT_EQ(third.size(), 20u);
  EXPECT_EQ(third[0]["id"], "p040");
  EXPECT_EQ(list({}).size(), 50u);
  EXPECT_EQ(ids(list({{"page", 100}, {"pageSize", 5}})), (std::vector<std::string>{"p500", "late"}));
  EXPECT_TRUE(list({{"page", 101}, {"pageSize", 5}}).empty());
  // The array form of the record, with the trailing fields left out.
  EXPECT_EQ(ok("papers_list", {{"args", Json::array({root(), Json::object(), 0, 3})}}).size(), 3u);
}

TEST_F(PapersCommands, ListFiltersMatchExactly) {
  auto a = paper("a", "A", {"Ada Lovelace", "Alan Turing"});
  a.tags = {"ml"};
  a.year = 2020;
  auto b = paper("b", "B", {"Lovelace, Ada"});
  b.tags = {"ml"};
  b.year = 2021;
  auto c = paper("c", "C");
  c.tags = {"ML"};
  c.year = 2020;
  for (auto* p : {&a, &b, &c}) must_upsert(conn, *p);

  EXPECT_EQ(ids(list({{"filter", {{"tag", "ml"}, {"year", 2020}}}})), std::vector<std::string>{"a"});
  EXPECT_EQ(list({{"filter", {{"tag", "Ml"}}}}).size(), 0u);
  EXPECT_EQ(ids(list({{"filter", {{"author", "Ada Lovelace"}}}})), std::vector<std::string>{"a"});
  EXPECT_EQ(ids(list({{"filter", {{"author", "Lovelace, Ada"}}}})), std::vector<std::string>{"b"});
  const Json row = list({{"filter", {{"tag", "ml"}, {"year", 2020}}}})[0];
  EXPECT_EQ(row["authors"], Json::array({"Ada Lovelace", "Alan Turing"}));
  EXPECT_EQ(row["tags"], Json::array({"ml"}));
  EXPECT_EQ(row["folderPath"], (lib.root() / "a").string());
}

TEST_F(PapersCommands, ArgumentErrorsComeBeforeTheIndex) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"papers_list", Json::object()},
      {"papers_list", {{"args", {{"rootPath", root()}, {"filter", nullptr}}}}},
      {"papers_list", {{"args", {{"rootPath", root()}, {"page", -1}}}}},
      {"paper_get", {{"args", {{"rootPath", root()}}}}},
      {"papers_search_fts", {{"args", {{"rootPath", root()}}}}},
      {"paper_delete_preview", {{"args", {{"paperId", "x"}}}}},
      {"paper_delete", {{"args", {{"rootPath", 5}, {"paperId", "x"}}}}},
      {"ocr_document", {{"args", {{"rootPath", root()}}}}},
  };
  for (const auto& [name, args] : cases) {
    auto r = call(ctx, name, args);
    ASSERT_FALSE(r) << name << " " << args.dump();
    EXPECT_TRUE(r.error().display().starts_with("invalid args `args` for command `" + name + "`"))
        << r.error().display();
  }
}

TEST_F(PapersCommands, OcrIsRefusedWithOneText) {
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"ocr_backfill", {{"args", {{"rootPath", "/no/such/root"}}}}},
           {"ocr_document", {{"args", Json::array({root(), "unknown-paper"})}}}}) {
    EXPECT_EQ(error_text(call(ctx, name, args)), "OCR is only available on macOS and iOS");
  }
}

TEST_F(PapersCommands, GetGivesTheFullRecordOrNull) {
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

TEST_F(PapersCommands, SearchWordsPrefixesAndLimits) {
  auto g = paper("g", "Graph neural networks", {"Ada Lovelace"});
  g.abstract = "Message passing on graphs.";
  auto t = paper("t", "Transformers for translation");
  t.abstract = "Attention is what it needs.";
  auto both = paper("both", "Graph transformers");
  for (auto* p : {&g, &t, &both}) must_upsert(conn, *p);
  auto search = [&](const std::string& query, Json extra = Json::object()) {
    extra["rootPath"] = root();
    extra["query"] = query;
    std::vector<std::string> out;
    for (const auto& h : ok("papers_search_fts", {{"args", extra}})) out.push_back(h["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(search("grap"), (V{"both", "g"}));             // the last word is a prefix
  EXPECT_EQ(search("grap transformers"), V{});             // earlier words are not
  EXPECT_EQ(search("graph transformers"), V{"both"});
  EXPECT_EQ(search("graph translation", {{"anyWords", true}}), (V{"both", "g", "t"}));
  EXPECT_EQ(search("a ++ - !"), V{});
  EXPECT_EQ(search("c++ transf"), (V{"both", "t"}));       // "c" is too short to count
  EXPECT_EQ(search("lovelace"), V{"g"});                   // author names are searched
  EXPECT_EQ(search("graph", {{"limit", 0}}).size(), 1u);
  EXPECT_EQ(search("graph", {{"limit", 5000}}).size(), 2u);
  const Json hit = ok("papers_search_fts", {{"args", {{"rootPath", root()}, {"query", "passing"}}}})[0];
  EXPECT_EQ(hit["id"], "g");
  EXPECT_NE(hit["snippet"].get<std::string>().find("<mark>passing</mark>"), std::string::npos) << hit.dump();

  // The routine the assistant calls gives the same hits.
  SearchArgs a;
  a.root_path = root();
  a.query = "graph";
  a.limit = 12;
  auto direct = papers_search_fts(a);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->size(), 2u);
}

// ---- deletion ----

struct PaperDeletion : PapersCommands {
  // Paper b; a and c link to it by hand (their links.yaml and their index rows).
  void SetUp() override {
    write_file(lib.paper_dir("b") / "paper.pdf", "%PDF");
    must_upsert(conn, paper("b", "Deleted"));
    auto a = paper("a", "Links to b and x");
    a.links = {"b", "x"};
    must_upsert(conn, a);
    auto c = paper("c", "Links to b");
    c.links = {"b"};
    must_upsert(conn, c);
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
  const std::vector<std::string> folders = {(outside / "b").string(), root(), (lib.root() / ".paperloom").string(),
                                            (lib.root() / "a" / ".." / ".." / stdfs::path(outside.path()).filename() / "b").string()};
  for (const auto& folder : folders) {
    exec(conn, "UPDATE papers SET folder_path = '" + folder + "' WHERE id = 'b'");
    const std::string err = error_text(call(ctx, "paper_delete", args()));
    EXPECT_TRUE(err.starts_with("Refusing to delete ")) << folder << ": " << err;
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers WHERE id = 'b'"), 1) << folder;
  }
  EXPECT_EQ(read_file(outside / "b" / "keep.txt"), "mine");
  EXPECT_TRUE(stdfs::exists(lib.hidden()));
  EXPECT_EQ(read_file(lib.root() / "c" / "links.yaml"), "links:\n  - b\n");
}

// Imports may put a paper in a subfolder of the library; such a paper can be
// deleted like any other, while hidden folders and places outside stay refused.
TEST(PaperFolderCheck, SubfoldersAreLibraryPlacesAndHiddenOrOutsideOnesAreNot) {
  TempLibrary lib;
  TempDir outside;
  const stdfs::path root = lib.root();
  stdfs::create_directories(root / "Reading" / "2024" / "p");
  stdfs::create_directories(root / ".git" / "p");
  stdfs::create_directories(root / "Reading" / ".cache" / "p");
  stdfs::create_directories(outside / "p");
  const struct {
    stdfs::path folder;
    bool allowed;
  } cases[] = {
      {root / "p", true},
      {root / "Reading" / "p", true},
      {root / "Reading" / "2024" / "p", true},
      {root / "Reading" / "2024" / ".." / "p", true},
      {root, false},
      {root / ".paperloom", false},
      {root / ".paperloom" / "p", false},
      {root / ".git" / "p", false},
      {root / "Reading" / ".cache" / "p", false},
      {root / "Reading" / ".hidden-paper", false},
      {outside / "p", false},
      {root / ".." / outside.path().filename() / "p", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!refuse_paper_folder(root, c.folder).has_value(), c.allowed) << c.folder;
  }
}

// The library lives in the session's home, where the desktop trash is.
struct TrashedPaperInSession : ::testing::Test {
  stdfs::path root;
  void SetUp() override {
    PL_REQUIRE_DESKTOP_SESSION();
    root = stdfs::path(std::getenv("HOME")) / ("library-" + std::to_string(::getpid()));
    stdfs::create_directories(root / ".paperloom");
  }
  void TearDown() override {
    if (root.empty()) return;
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
  auto cli = paperloom_testing::run_process({"trash-list"});
  EXPECT_NE(cli.out.find(" " + (root / "b").string() + "\n"), std::string::npos) << cli.out << cli.err;
}

// A folder that no trash can take stays, and so does its index row. A child
// process of its own, since GLib settles the data folder once per process.
TEST_F(TrashedPaperInSession, AFailedTrashKeepsFolderAndRow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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
}  // namespace paperloom_lib::commands::papers
