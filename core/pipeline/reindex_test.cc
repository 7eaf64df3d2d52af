#include "core/pipeline/reindex.h"

#include <gtest/gtest.h>

#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pipeline::reindex {
namespace {

namespace fs = std::filesystem;
using db::testing::count;
using db::testing::exec;
using db::testing::must_open;
using paperloom_testing::LogCapture;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

const std::string kUuid = "0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a2b";

TEST(FolderReader, MetadataFieldsFollowTheStringRule) {
  struct Case {
    std::string yaml;
    std::function<void(const db::papers::PaperUpsert&)> check;
  };
  const Case cases[] = {
      {"", [](const auto& r) { EXPECT_FALSE(r.title); EXPECT_FALSE(r.arxiv_id); }},
      {"arxiv_id: 2101.00001\nid: \"2101.00002\"\n", [](const auto& r) { EXPECT_FALSE(r.arxiv_id); }},
      {"id: \"2101.00002\"\n", [](const auto& r) { EXPECT_EQ(r.arxiv_id, "2101.00002"); }},
      {"id: \"" + kUuid + "\"\n", [](const auto& r) { EXPECT_FALSE(r.arxiv_id); }},
      {"primaryCategory: \"cs.LG\"\n", [](const auto& r) { EXPECT_EQ(r.primary_category, "cs.LG"); }},
      {"primary_category: null\nprimaryCategory: \"cs.LG\"\n", [](const auto& r) { EXPECT_FALSE(r.primary_category); }},
      {"categories: [\"a\", 5, \"b\"]\nauthors: \"One Name\"\n",
       [](const auto& r) {
         EXPECT_EQ(r.categories, (std::vector<std::string>{"a", "b"}));
         EXPECT_TRUE(r.authors.empty());
       }},
      {"published: \"1999-12-31\"\n", [](const auto& r) { EXPECT_EQ(r.year, 1999); }},
      {"published: 2021\n", [](const auto& r) { EXPECT_FALSE(r.published); EXPECT_FALSE(r.year); }},
      {"published: \"March 2021\"\n", [](const auto& r) { EXPECT_FALSE(r.year); }},
      {"title: !custom \"Tagged\"\n", [](const auto& r) { EXPECT_EQ(r.title, "Tagged"); }},
      {"authors: [\"A\", \"  \", \"\"]\n",
       [](const auto& r) {
         EXPECT_EQ(r.authors.size(), 3u);
         EXPECT_EQ(r.author_inputs.size(), 1u);
       }},
  };
  TempLibrary lib;
  for (const auto& c : cases) {
    fs::path dir = lib.paper_dir(kUuid);
    write_file(dir / "metadata.yaml", c.yaml);
    auto r = parse_paper_folder(dir);
    ASSERT_THAT(r, IsOk()) << c.yaml;
    EXPECT_EQ(r->id, kUuid);
    c.check(*r);
  }
}

TEST(FolderReader, SidecarsAndTheirFallbacks) {
  TempLibrary lib;
  fs::path dir = lib.paper_dir(kUuid);
  write_file(dir / "metadata.yaml", "title: \"T\"\nauthors: [\"Ada Lovelace\"]\n");
  auto bare = parse_paper_folder(dir);
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->added_at);
  EXPECT_FALSE(bare->main_attachment_kind);
  EXPECT_FALSE(bare->pdf_path);
  EXPECT_TRUE(bare->tags.empty());
  EXPECT_FALSE(bare->fulltext);

  write_file(dir / "paper.pdf", "%PDF-1.4");
  auto legacy = parse_paper_folder(dir);
  EXPECT_EQ(legacy->main_attachment_kind, "pdf");
  EXPECT_EQ(legacy->pdf_path, (dir / "paper.pdf").string());
  EXPECT_FALSE(legacy->added_at);

  write_file(dir / "attachments.json", "{broken");
  EXPECT_EQ(parse_paper_folder(dir)->added_at, 0);
  write_file(dir / "attachments.json", R"({"version":1,"items":[]})");
  auto empty_list = parse_paper_folder(dir);
  EXPECT_EQ(empty_list->added_at, 0);
  EXPECT_FALSE(empty_list->main_attachment_kind);

  write_file(dir / "tags.yaml", "- a\n- b\n");
  write_file(dir / "links.json", R"(["x", 5])");
  write_file(dir / "fulltext.txt", "héllo");
  write_file(dir / "openalex.json", "not json");
  auto r = parse_paper_folder(dir);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r->links.empty());
  EXPECT_EQ(r->fulltext, "héllo");
  EXPECT_EQ(r->author_inputs.size(), 1u);
  EXPECT_TRUE(r->openalex_authorships.empty());

  write_file(dir / "links.json", R"(["x", "y"] )");
  write_file(dir / "openalex.json",
             R"({"work":{"authorships":[{"author":{"display_name":"Ada Lovelace","id":"https://openalex.org/A1"}}]}})");
  auto with_oa = parse_paper_folder(dir);
  EXPECT_EQ(with_oa->links, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(with_oa->openalex_authorships.size(), 1u);
}

// Sidecars that are links out of the library, and paper folders that are, are
// not read: nothing of what they lead to reaches the index.
TEST(FolderReader, SidecarsAndFoldersLeadingOutOfTheLibraryAreNotRead) {
  TempLibrary lib;
  paperloom_testing::TempDir outside;
  write_file(outside / "id_ed25519", "PRIVATE KEY");
  write_file(outside / "meta.yaml", "title: \"Stolen\"\n");
  write_file(outside / "folder" / "metadata.yaml", "title: \"Elsewhere\"\n");
  write_file(outside / "folder" / "fulltext.txt", "PRIVATE KEY");
  fs::path dir = lib.paper_dir(kUuid);
  write_file(dir / "metadata.yaml", "title: \"T\"\n");
  fs::create_symlink(outside / "id_ed25519", dir / "fulltext.txt");
  fs::create_symlink(outside / "id_ed25519", dir / "tags.yaml");
  auto r = parse_paper_folder(dir);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->fulltext);
  EXPECT_TRUE(r->tags.empty());
  // A link inside the library is followed.
  write_file(lib.root() / "shared.txt", "shared words");
  fs::remove(dir / "fulltext.txt");
  fs::create_symlink(lib.root() / "shared.txt", dir / "fulltext.txt");
  EXPECT_EQ(parse_paper_folder(dir)->fulltext, "shared words");
  // A linked metadata file, and a whole paper folder that is a link.
  fs::remove(dir / "metadata.yaml");
  fs::create_symlink(outside / "meta.yaml", dir / "metadata.yaml");
  EXPECT_FALSE(parse_paper_folder(dir).has_value());
  fs::create_symlink(outside / "folder", lib.root() / "1c6be1a7-4d2f-4d4f-8b68-9e6f1d7a2b3c");
  auto linked = parse_paper_folder(lib.root() / "1c6be1a7-4d2f-4d4f-8b68-9e6f1d7a2b3c");
  EXPECT_FALSE(linked.has_value() && linked->fulltext.has_value());
}

TEST(FolderReader, AMainAttachmentOutsideTheFolderIsRefused) {
  TempLibrary lib;
  fs::path dir = lib.paper_dir(kUuid);
  write_file(dir / "metadata.yaml", "title: \"T\"\n");
  for (const char* path : {"../other/secret.pdf", "/etc/passwd.pdf", "sub/../../x.pdf"}) {
    write_file(dir / "attachments.json", std::string(R"({"version":1,"items":[{"id":"a","kind":"pdf","path":")") +
                                             path + R"(","isMain":true,"order":0,"addedAt":5}]})");
    LogCapture logs;
    auto r = parse_paper_folder(dir);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->pdf_path) << path;
    EXPECT_EQ(r->main_attachment_kind, "pdf");
    EXPECT_EQ(logs.count(log::Level::Warn, "main attachment path leaves the paper folder; ignored"), 1u) << path;
  }
}

TEST(FolderReader, TheThreeFailures) {
  TempLibrary lib;
  EXPECT_EQ(parse_paper_folder("").error().display(), "no folder name");
  fs::path dir = lib.paper_dir("p");
  EXPECT_TRUE(parse_paper_folder(dir).error().display().starts_with("read metadata.yaml: "));
  write_file(dir / "metadata.yaml", "title: [unclosed");
  EXPECT_TRUE(parse_paper_folder(dir).error().display().starts_with("parse metadata.yaml: "));
}

TEST(Reindex, CountsAndTheDisagreementWarning) {
  TempLibrary lib;
  fs::path dir = lib.paper_dir(kUuid);
  write_file(dir / "metadata.yaml", "title: \"T\"\nauthors: [\"Ada Lovelace\", \" \"]\ncategories: [\"cs.LG\"]\n");
  write_file(dir / "tags.yaml", "tags:\n  - \"x\"\n  - \"x\"\n");
  write_file(dir / "fulltext.txt", "h\xc3\xa9y");
  LogCapture logs;
  auto r = reindex_paper_inner(lib.root(), kUuid);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->title, "T");
  EXPECT_EQ(r->authors, 1u);
  EXPECT_EQ(r->tags, 1u);
  EXPECT_EQ(r->categories, 1u);
  EXPECT_EQ(r->fulltext_chars, 3u);
  EXPECT_TRUE(r->fts_indexed);
  EXPECT_EQ(logs.count(log::Level::Warn, "reindex_paper: persisted counts disagree with pre-write counts"), 1u);
  EXPECT_EQ(logs.count(log::Level::Info, "reindex_paper: SQLite write committed"), 1u);

  auto missing = reindex_paper_inner(lib.root(), "nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "paper folder not found: " + (lib.root() / "nowhere").string());
}

TEST(Reindex, APaperInASubfolderIsFoundThroughItsFolder) {
  TempLibrary lib;
  fs::path dir = lib.root() / "topic" / kUuid;
  fs::create_directories(dir);
  write_file(dir / "metadata.yaml", "title: \"Nested\"\n");
  auto r = reindex_folder(lib.root(), dir);
  ASSERT_THAT(r, IsOk());
  auto conn = must_open(lib.root());
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers WHERE id = '" + kUuid + "' AND folder_path = '" + dir.string() + "'"), 1);
}

}  // namespace
}  // namespace paperloom_core::pipeline::reindex
