/*
 * Runs a shared paper through its whole path by calling the commands by name against a temporary
 * library and a fake HTTP server. Preparing yields an empty staging folder under the library's
 * hidden "incoming" folder, downloads fill it, and then installing moves it into the library or
 * discarding removes it. Hashing and upload are the sending side. The fixtures supply the library,
 * the staging folder and the request arguments. Most refusals are compared by exact text, so
 * rewording an error in the commands breaks these tests.
 */
#include "app/share/org_share.h"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "core/fetch/metadata_writer.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::org_share {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::FakeHttpServer;
using paperloom_testing::read_file;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;

// Digests of zero bytes and of "abc". The download tests serve "abc", so the second one matches
// there and the first is a well-formed digest that does not.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(OrgShareResolveInside, AcceptsPlainSegmentsAndRefusesEverythingElse) {
  // Names that only resemble refused ones pass: "..." is not "..", ".gitignore" is not ".git", and
  // "1:x" has a digit where "C:x" has a drive letter.
  for (std::string_view rel : {"a/b.pdf", "a", "1:x", "...", ".hidden", "a b", "notes/a b.pdf", "x", ".gitignore"}) {
    auto r = resolve_inside("/lib/paper", rel);
    ASSERT_TRUE(r) << rel;
    EXPECT_EQ(r->string(), "/lib/paper/" + std::string(rel));
  }
  // A root that already ends in a separator does not get a second one.
  EXPECT_EQ(resolve_inside("/lib/", "a")->string(), "/lib/a");
  // Reserved folder names are refused at any depth, as in "x/.git/hooks/post-checkout". The NUL
  // case needs its explicit length of 3, since a view built from the bare literal would stop after
  // "a" and test an accepted name.
  const std::string_view refused[] = {"", "/a", "/etc/x", "a/", "a//b", "./a", "a/../b", "..", "a\\b", "C:x", "c:/x", "a:b",
                               std::string_view("a\0b", 3), ".git/config", "x/.git/hooks/post-checkout", ".paperloom",
                               "notes/.paperloom/index.sqlite"};
  for (std::string_view rel : refused) {
    auto r = resolve_inside("/lib/paper", rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().display(), "unsafe path in share: " + std::string(rel));
  }
}

struct OrgShare : ::testing::Test {
  TempLibrary lib;
  std::string root() const { return lib.root().string(); }
  // Returns an empty path on failure, because ASSERT cannot be used in a function that returns a
  // value. Calling it again with the same id empties the folder, so a test that has put files
  // there must not call it twice.
  fs::path staging(const std::string& id = "abc-123") const {
    auto r = call("org_share_prepare_staging", {{"root", root()}, {"shareUuid", id}});
    EXPECT_TRUE(r) << error_text(r);
    return r ? fs::path(r->get<std::string>()) : fs::path();
  }
};

TEST_F(OrgShare, HashingGivesDigestsAndSizesInOrder) {
  const auto paper = lib.paper_dir("p1");
  write_file(paper / "empty.txt", "");
  write_file(paper / "a b.txt", "abc");
  // The request names the files in the opposite order to their creation, so the reply must follow
  // the request.
  auto r = call("org_share_hash_files", {{"root", root()}, {"paths", {"p1/a b.txt", "p1/empty.txt"}}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, Json::parse(R"([{"path":"p1/a b.txt","sha256":")" + std::string(kAbcSha) +
                            R"(","size":3},{"path":"p1/empty.txt","sha256":")" + std::string(kEmptySha) + R"(","size":0}])"));

  // A folder passes the path check and fails only when it is read, hence an error that starts with
  // the full path instead of "unsafe path".
  const auto folder = error_text(call("org_share_hash_files", {{"root", root()}, {"paths", {"p1"}}}));
  EXPECT_TRUE(folder.starts_with((lib.root() / "p1").string() + ": ")) << folder;
  // This path would lead to an existing file of the library; it is refused for its ".." segment
  // alone.
  EXPECT_EQ(error_text(call("org_share_hash_files", {{"root", root()}, {"paths", {"p1/../p1/a b.txt"}}})),
            "unsafe path in share: p1/../p1/a b.txt");
  // A link inside the library that leads out of it is not read.
  paperloom_testing::TempDir outside;
  write_file(outside / "secret", "s");
  fs::create_symlink(outside / "secret", paper / "link");
  EXPECT_TRUE(error_text(call("org_share_hash_files", {{"root", root()}, {"paths", {"p1/link"}}}))
                  .starts_with("unsafe path in share: p1/link"));
  // Only a library is hashed from.
  EXPECT_TRUE(error_text(call("org_share_hash_files", {{"root", outside.path().string()}, {"paths", {"secret"}}}))
                  .starts_with("not a library"));
}

TEST_F(OrgShare, StagingIsEmptiedAndItsIdChecked) {
  // An empty id would name "incoming" itself, and one with a slash would name something other than
  // a direct child of it.
  for (std::string id : {"../x", "a b", "", "x/y"}) {
    EXPECT_EQ(error_text(call("org_share_prepare_staging", {{"root", root()}, {"shareUuid", id}})), "invalid share id") << id;
  }
  const auto dir = staging("ABC-def-123");
  EXPECT_EQ(dir, lib.hidden() / "incoming" / "ABC-def-123");
  // The nested file shows that emptying removes whole subfolders, not just top-level files.
  write_file(dir / "old" / "file", "x");
  EXPECT_EQ(staging("ABC-def-123"), dir);
  EXPECT_TRUE(fs::is_empty(dir));
}

struct Downloads : OrgShare {
  FakeHttpServer server;
  std::string url(const std::string& p) const { return server.base_url() + p; }
  // The token is padded with spaces so that the "Bearer tok" header seen by the server proves it
  // is trimmed.
  Json args(const fs::path& dest, const std::string& rel, std::string_view sha, const std::string& path = "/blob") const {
    return {{"args", {{"url", url(path)}, {"token", " tok "}, {"destRoot", dest.string()}, {"path", rel}, {"sha256", sha}}}};
  }
};

TEST_F(Downloads, ADigestThatMatchesIgnoringCaseInstallsTheFile) {
  server.respond("GET", "/blob", FakeHttpServer::Response{200, "abc", "application/octet-stream"});
  const auto dir = staging();
  std::string upper(kAbcSha);
  // The cast to unsigned char is required: toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The staging folder is empty at this point, so the download has to create "notes" itself.
  auto r = call("org_share_download_blob", args(dir, "notes/a.pdf", upper));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(read_file(dir / "notes" / "a.pdf"), "abc");
  EXPECT_FALSE(fs::exists(dir / "notes" / "a.pdf.partial-download"));
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer tok");
}

TEST_F(Downloads, FailuresLeaveNoPartialFileAndTheTargetAsItWas) {
  server.respond("GET", "/blob", FakeHttpServer::Response{200, "abc", "application/octet-stream"});
  server.respond("GET", "/gone", FakeHttpServer::Response{404, "no"});
  const auto dir = staging();
  // An earlier file under the target name shows whether a failed download overwrites it.
  write_file(dir / "a.pdf", "before");
  // The digest is not trimmed, unlike the token: one trailing space makes it a mismatch.
  const std::string spaced = std::string(kAbcSha) + " ";
  EXPECT_EQ(error_text(call("org_share_download_blob", args(dir, "a.pdf", spaced))), "a.pdf arrived corrupted (hash mismatch)");
  EXPECT_EQ(error_text(call("org_share_download_blob", args(dir, "a.pdf", kEmptySha))), "a.pdf arrived corrupted (hash mismatch)");
  EXPECT_EQ(error_text(call("org_share_download_blob", args(dir, "b.pdf", kAbcSha, "/gone"))),
            "download of b.pdf failed: HTTP 404");
  EXPECT_EQ(read_file(dir / "a.pdf"), "before");
  EXPECT_FALSE(fs::exists(dir / "b.pdf"));
  // The search covers the full path, so the temporary folder's own name must not contain "partial"
  // either.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().string().find("partial"), std::string::npos) << e.path();
  EXPECT_EQ(error_text(call("org_share_download_blob", args(dir, "../escape", kAbcSha))), "unsafe path in share: ../escape");
}

TEST_F(Downloads, OnlyAStagingFolderOfALibraryReceivesFiles) {
  server.respond("GET", "/blob", FakeHttpServer::Response{200, "abc", "application/octet-stream"});
  paperloom_testing::TempDir plain;
  // These are the library root, "incoming" itself, a paper folder, a path of the right shape
  // outside any library, and a staging path whose ".." leads back to "incoming".
  const fs::path refused[] = {lib.root(), lib.hidden() / "incoming", lib.root() / "p1", plain.path() / ".paperloom" / "incoming" / "x",
                              lib.hidden() / "incoming" / "abc" / ".."};
  for (const auto& dest : refused) {
    EXPECT_EQ(error_text(call("org_share_download_blob", args(dest, "metadata.yaml", kAbcSha))), "not a share staging folder")
        << dest;
  }
  // The destination is judged before anything is sent, so a refused call never hands the token to
  // the server.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(lib.root() / "metadata.yaml"));
  // Doubled separators make no difference.
  const auto dir = staging();
  // The folder must already exist under the default id "abc-123", which is spelled out here by
  // hand.
  EXPECT_TRUE(call("org_share_download_blob", args(lib.root().string() + "//.paperloom/incoming//abc-123", "x", kAbcSha)));
  EXPECT_EQ(read_file(dir / "x"), "abc");
}

TEST(OrgSharePartial, ThePartialNameKeepsTheWholeTargetName) {
  EXPECT_EQ(partial_path("/s/notes/a.pdf"), fs::path("/s/notes/a.pdf.partial-download"));
  // Replacing the extension instead of appending to it would give both files the same partial
  // name, and their downloads would collide.
  EXPECT_NE(partial_path("/s/a.pdf"), partial_path("/s/a.txt"));
  EXPECT_EQ(partial_path("/s/README"), fs::path("/s/README.partial-download"));
}

TEST_F(OrgShare, InstallGivesTheReceivedPaperANewIdAndMovesItIntoTheLibrary) {
  const auto dir = staging();
  const Json install = {{"args", {{"root", root()}, {"stagingDir", dir.string()}}}};
  // A folder without metadata is refused but kept, so the same folder can be filled and installed
  // further down.
  EXPECT_EQ(error_text(call("org_share_install_paper", install)), "the shared paper has no metadata.yaml");
  EXPECT_TRUE(fs::is_directory(dir));

  write_file(dir / "metadata.yaml", "id: sender-id\ntitle: Shared\n");
  write_file(dir / "paper.pdf", "%PDF");
  auto r = call("org_share_install_paper", install);
  ASSERT_TRUE(r) << error_text(r);
  const std::string id = (*r)["paperId"];
  EXPECT_EQ(id.size(), 36u);
  // The sender's id is not reused. The new one names the folder and is also written into
  // metadata.yaml, so the two must agree, while the title is carried over.
  EXPECT_NE(id, "sender-id");
  EXPECT_EQ((*r)["folderPath"], (lib.root() / id).string());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(read_file(lib.root() / id / "paper.pdf"), "%PDF");
  auto meta = paperloom_core::fetch::metadata_writer::try_parse(read_file(lib.root() / id / "metadata.yaml"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->id, id);
  EXPECT_EQ(meta->title, "Shared");
}

TEST_F(OrgShare, InstallAndDiscardTakeOnlyStagingFoldersOfThatLibrary) {
  const auto dir = staging();
  // Both folders get metadata, so a refusal below can only come from the path and not from a
  // missing file.
  write_file(dir / "metadata.yaml", "title: x\n");
  const auto p1 = lib.paper_dir("p1");
  write_file(p1 / "metadata.yaml", "title: mine\n");
  const std::string incoming = (lib.hidden() / "incoming").string();
  // Only a direct child of "incoming" counts: "inner" lies one level too deep, and "/." and "/.."
  // name "incoming" or its parent.
  const std::string refused[] = {p1.string(), incoming, incoming + "/..", (dir / "inner").string(), incoming + "/.",
                                 "relative/abc"};
  for (const auto& s : refused) {
    EXPECT_EQ(error_text(call("org_share_install_paper", {{"args", {{"root", root()}, {"stagingDir", s}}}})),
              "not a share staging folder")
        << s;
    EXPECT_EQ(error_text(call("org_share_discard_staging", {{"root", root()}, {"stagingDir", s}})), "not a share staging folder")
        << s;
  }
  EXPECT_EQ(read_file(p1 / "metadata.yaml"), "title: mine\n");
  EXPECT_TRUE(fs::exists(dir / "metadata.yaml"));
  // Doubled and trailing separators still name the same staging folder.
  const Json discard = {{"root", root()}, {"stagingDir", incoming + "//abc-123/"}};
  EXPECT_TRUE(call("org_share_discard_staging", discard));
  EXPECT_FALSE(fs::exists(dir));
  // Discarding a folder that is already gone succeeds, so the call can be repeated.
  EXPECT_TRUE(call("org_share_discard_staging", discard));
}

TEST_F(OrgShare, UploadSendsTheFileUnchanged) {
  FakeHttpServer server;
  server.respond("POST", "/api/shares/s/blobs/h", FakeHttpServer::json(R"({"stored":true})", 201));
  write_file(lib.paper_dir("p1") / "a.txt", "abc");
  auto r = call("org_share_upload_blob", {{"args", {{"url", server.base_url() + "/api/shares/s/blobs/h"}, {"token", "\ttok "},
                                                    {"filePath", (lib.root() / "p1" / "a.txt").string()}}}});
  ASSERT_TRUE(r) << error_text(r);
  // The server's body comes back as unparsed text next to its status.
  EXPECT_EQ(*r, Json({{"ok", true}, {"status", 201}, {"body", R"({"stored":true})"}}));
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  ASSERT_EQ(req.parts.count("file"), 1u);
  EXPECT_EQ(req.parts.find("file")->second.content, "abc");
  // A file that cannot be opened is reported with its path first, followed by the system's reason.
  const auto missing = error_text(call("org_share_upload_blob", {{"args", {{"url", server.base_url() + "/x"}, {"token", "t"},
                                                                           {"filePath", "/no/such"}}}}));
  EXPECT_TRUE(missing.starts_with("/no/such: ")) << missing;
}

}  // namespace
}  // namespace paperloom_lib::commands::org_share
