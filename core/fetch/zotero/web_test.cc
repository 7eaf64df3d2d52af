/*
 * Runs download_attachment against in-process HTTP servers and checks what comes back, what lands
 * on disk and, where it matters, what was sent. A download test points the Zotero API base at a
 * FakeHttpServer, sets the answer for one file path, and downloads into its own TempDir. The
 * returned status, the folder listing and the recorded requests are then compared. The API base,
 * the sleeper and the stall limit are set from outside the call, so a test that changes one has to
 * put it back before the next test runs.
 */
#include "core/fetch/zotero/web.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/zip_fixtures.h"

namespace paperloom_core::fetch::zotero::web {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;

// Opens with the %PDF- mark, so it passes the check that refuses other content when a PDF is asked
// for.
const std::string kPdf = "%PDF-1.4\n% a stored file\n%%EOF\n";
// Holds the same user id and attachment key that the tests pass in; change them together or no
// response will match.
const std::string kFile = "/users/55/items/ATT00001/file";

// Retries wait through this instead of the clock.
class RecordedWaits {
 public:
  RecordedWaits() {
    // The lambda keeps a bare pointer to this object, so the object must outlive every download
    // that may wait.
    set_sleeper_for_tests([this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    });
  }
  // Drops that lambda before mu_ and waits_ are destroyed, since a destructor's body runs ahead of
  // its members' destructors.
  ~RecordedWaits() { set_sleeper_for_tests({}); }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

FakeHttpServer::Response bytes(std::string body, std::string type = "application/pdf") {
  FakeHttpServer::Response r;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// Only the destination itself, never a temporary sibling, is left in the folder.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives entries in no fixed order, so they are sorted to compare with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ZoteroDownload, AStoredFileArrivesWithTheKeyAndTheApiVersion) {
  FakeHttpServer api;
  // Declared after the server, so it is destroyed first and the base never points at a server that
  // is gone.
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  api.respond("GET", kFile, bytes(kPdf));
  TempDir tmp;
  auto st = download_attachment({"55", "secret"}, "ATT00001", tmp / "paper.pdf", true);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(read_file(tmp / "paper.pdf"), kPdf);
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"paper.pdf"});
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(reqs[0].header("zotero-api-version"), "3");
}

TEST(ZoteroDownload, TheHostARedirectNamesNeverSeesTheKey) {
  FakeHttpServer api, files;
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  // The query string has to survive the redirect, as the sig check below shows.
  api.respond("GET", kFile, FakeHttpServer::redirect(files.base_url() + "/s3/abc?sig=1"));
  files.respond("GET", "/s3/abc", bytes(kPdf));
  TempDir tmp;
  auto st = download_attachment({"55", "secret"}, "ATT00001", tmp / "paper.pdf", true);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(read_file(tmp / "paper.pdf"), kPdf);
  auto reqs = files.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "");
  EXPECT_EQ(reqs[0].header("zotero-api-key"), "");
  EXPECT_EQ(reqs[0].param("sig"), "1");
}

TEST(ZoteroDownload, ARedirectToAnotherSchemeOrASecondRedirectIsRefused) {
  FakeHttpServer api, files;
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  TempDir tmp;
  // The upper-case FTP shows that letter case is no way round the scheme check. The data URL's
  // %25PDF- decodes to %PDF-, so its content would look like a PDF if it were ever loaded.
  for (const char* where : {"file:///etc/passwd", "FTP://files.example/a.pdf", "data:application/pdf,%25PDF-"}) {
    api.respond("GET", kFile, FakeHttpServer::redirect(where));
    auto st = download_attachment({"55", "k"}, "ATT00001", tmp / "a.pdf", true);
    ASSERT_FALSE(st) << where;
    EXPECT_NE(st.error().display().find("attachment ATT00001: HTTP 302"), std::string::npos) << st.error().display();
  }
  // Counted before the next download, which adds a fourth request.
  EXPECT_EQ(api.requests().size(), 3u);  // none of them was asked of the API host instead
  // The file host's own redirect is not followed a second time.
  api.respond("GET", kFile, FakeHttpServer::redirect(files.base_url() + "/hop"));
  files.respond("GET", "/hop", FakeHttpServer::redirect(files.base_url() + "/final"));
  // A good PDF waits here, so following the second hop would make the download succeed and fail
  // this test.
  files.respond("GET", "/final", bytes(kPdf));
  auto st = download_attachment({"55", "k"}, "ATT00001", tmp / "a.pdf", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(files.count("GET", "/final"), 0u);
  EXPECT_TRUE(names(tmp.path()).empty());
}

TEST(ZoteroDownload, RefusalsAndBrokenBodiesLeaveNothingBehind) {
  FakeHttpServer api;
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  TempDir tmp;
  api.respond("GET", kFile, FakeHttpServer::json("Not found", 404));
  auto st = download_attachment({"55", "k"}, "ATT00001", tmp / "a.pdf", true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find("HTTP 404"), std::string::npos) << st.error().display();

  api.respond("GET", kFile, bytes("<html>a login page</html>", "text/html"));
  st = download_attachment({"55", "k"}, "ATT00001", tmp / "a.pdf", true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find("response is not a PDF"), std::string::npos) << st.error().display();

  // The body is 31 bytes of PDF plus 4000 of filler. A cut at 100 falls in the filler, so the
  // start looks right and only the missing rest can give it away.
  auto cut = bytes(kPdf + std::string(4000, 'x'));
  cut.truncate_at = 100;
  api.respond("GET", kFile, cut);
  st = download_attachment({"55", "k"}, "ATT00001", tmp / "a.pdf", true);
  ASSERT_FALSE(st);
  // The three attempts share one folder, so this covers what any of them left.
  EXPECT_TRUE(names(tmp.path()).empty());
}

TEST(ZoteroDownload, ABusyServerIsAskedAgainAfterItsCappedWait) {
  RecordedWaits waits;
  FakeHttpServer api;
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  auto busy = FakeHttpServer::json("busy", 503);
  // Retry-After counts seconds, so this asks for more than a day; the recorded wait must be the
  // cap instead.
  busy.headers = {{"Retry-After", "100000"}};
  api.respond_sequence("GET", kFile, {busy, bytes(kPdf)});
  TempDir tmp;
  auto st = download_attachment({"55", "k"}, "ATT00001", tmp / "a.pdf", true);
  ASSERT_TRUE(st) << st.error().display();
  ASSERT_EQ(waits.waits().size(), 1u);
  EXPECT_EQ(waits.waits()[0], std::chrono::milliseconds(kMaxServerWait));
}

TEST(ZoteroDownload, ASavedPageComesOutOfItsZip) {
  FakeHttpServer api;
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  TempDir tmp;
  // The stylesheet comes first and the page sits in a subfolder, so neither taking the first entry
  // nor matching only top-level names would find it.
  paperloom_testing::write_zip(tmp / "snap.zip", {{"style.css", "p{}"}, {"site/page.html", "<html>the page</html>"}});
  api.respond("GET", kFile, bytes(read_file(tmp / "snap.zip"), "application/zip"));
  // A separate folder, because snap.zip itself lies in tmp and would show up in the listing.
  fs::create_directories(tmp / "out");
  auto st = download_attachment({"55", "k"}, "ATT00001", tmp / "out" / "page.html", false);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(read_file(tmp / "out" / "page.html"), "<html>the page</html>");
  EXPECT_EQ(names(tmp / "out"), std::vector<std::string>{"page.html"});
  // Without an entry of the name, the first page in it.
  EXPECT_EQ(snapshot_page(tmp / "snap.zip", "other.html"), "<html>the page</html>");
  paperloom_testing::write_zip(tmp / "none.zip", {{"style.css", "p{}"}});
  EXPECT_EQ(snapshot_page(tmp / "none.zip", "page.html"), std::nullopt);
}

TEST(ZoteroDownload, AStalledBodyEndsTheDownload) {
  FakeHttpServer api;
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  set_stall_limit_for_tests(std::chrono::milliseconds(200));
  auto slow = bytes(kPdf + std::string(4000, 'x'));
  slow.pause_at = 100;
  slow.pause_ms = 3000;
  api.respond("GET", kFile, slow);
  TempDir tmp;
  auto started = std::chrono::steady_clock::now();
  auto st = download_attachment({"55", "k"}, "ATT00001", tmp / "a.pdf", true);
  // Put back before the checks, so the short limit does not reach later tests whatever they find.
  set_stall_limit_for_tests(std::nullopt);
  EXPECT_FALSE(st);
  // The bound is below the 3000 ms pause, so a download that sat the pause out fails, yet far
  // enough above the 200 ms limit for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_TRUE(names(tmp.path()).empty());
}

TEST(ZoteroUserId, DigitsOnly) {
  EXPECT_TRUE(valid_user_id("55"));
  EXPECT_FALSE(valid_user_id(""));
  // The id is a path segment, as in kFile: this one would turn /users/55/../groups/1/items into
  // /users/groups/1/items.
  EXPECT_FALSE(valid_user_id("55/../groups/1"));
  EXPECT_FALSE(valid_user_id("5 5"));
}

}  // namespace
}  // namespace paperloom_core::fetch::zotero::web
