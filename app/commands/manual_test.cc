/*
 * Runs the import commands against temporary libraries and a local web server, mostly in process
 * through the command table and once as the separate paperloom-invoke program. Two kinds of
 * failure are kept apart: arguments that cannot be read are command errors, while an import that
 * fails is a normal answer with "ok" false and a code. ScopedBase points the arXiv and PMLR
 * addresses at the fake server for the length of a test, so replies have to be registered before
 * the import runs. Successful imports are checked by the files they leave in the library.
 */
#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "core/fs/scope.h"
#include "core/fetch/arxiv_limiter.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"
#include "testing/process.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
namespace fs = std::filesystem;

using testing::call;

TEST(ImportCommands, UnreadableArgumentsAreCommandErrors) {
  // Most cases spoil one thing: a missing parentDir or PDF path, an explicit null for authors, or
  // a number where text belongs. manual_import wraps its fields in "args", while arxiv_import
  // takes them at the top level.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"manual_import", Json::object()},
      {"manual_import", Json{{"args", Json{{"urlOrId", "x"}}}}},
      {"manual_import", Json{{"args", Json{{"urlOrId", "x"}, {"parentDir", "/"}, {"authors", nullptr}}}}},
      {"manual_import", Json{{"args", Json{{"urlOrId", 5}, {"parentDir", "/"}}}}},
      {"manual_import_local_pdf", Json{{"args", Json{{"parentDir", "/"}}}}},
      {"arxiv_import", Json{{"urlOrId", "2101.00001"}}},
      {"arxiv_import", Json{{"urlOrId", 1}, {"parentDir", "/"}}},
  };
  for (const auto& [name, args] : cases) {
    auto r = call(name, args);
    ASSERT_FALSE(r.has_value()) << name << " " << args.dump();
    // Only the start of the message is compared, up to the backtick, because what follows differs
    // from case to case.
    EXPECT_TRUE(r.error().display().starts_with("invalid args `")) << r.error().display();
  }
}

TEST(ImportCommands, FailuresAreAnswersWithCodes) {
  TempLibrary lib;
  TempDir outside;
  // The parent folder is a real library, so the blank text is the only reason to fail. Two spaces
  // count as empty input.
  auto empty = call("manual_import", Json{{"args", Json{{"urlOrId", "  "}, {"parentDir", lib.root().string()}}}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)["ok"], false);
  EXPECT_EQ((*empty)["code"], "parse-error");
  EXPECT_EQ((*empty)["error"], "empty input");
  // The folder exists but belongs to no library. The import is refused, and the folder must still
  // be empty afterwards, so nothing was written before the refusal.
  auto escape = call("arxiv_import", Json{{"urlOrId", "2101.00001"}, {"parentDir", outside.path().string()}});
  ASSERT_TRUE(escape.has_value());
  EXPECT_EQ((*escape)["code"], "parse-error");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(ImportCommands, LocalDocumentThroughTheTable) {
  TempDir src;
  // The source PDF lies outside the library, so its folder is noted as picked before the import
  // reads from it.
  paperloom_core::files::note_picked(src.path());  // the files the researcher picked
  TempLibrary lib;
  // This one-page file comes first in the array below, followed by the parent folder, the title
  // and the authors; in that form the position decides the field.
  auto pdf = paperloom_testing::pdf::write_pdf(src / "paper.pdf", {{paperloom_testing::pdf::text_page({"x"})}});
  // The record may also come as an array of its fields.
  auto r = call("manual_import_local_pdf",
                Json{{"args", Json::array({pdf.string(), lib.root().string(), "My Title", Json::array({"Ada"})})}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["mode"], "local");
  EXPECT_TRUE(fs::exists((*r)["pdfPath"].get<std::string>()));
  // Finding the third array element as the title in the metadata file shows that the positions
  // were matched to the right fields.
  EXPECT_EQ(paperloom_testing::read_file((*r)["metadataPath"].get<std::string>()).find("title: \"My Title\"") !=
                std::string::npos,
            true);
}

// Gives manual_import a pasted arXiv address and expects it to choose the arXiv import by itself,
// fetch metadata and PDF, and store both.
TEST(ImportCommands, ArxivImportThroughTheTable) {
  TempDir scratch;
  TempLibrary lib;
  paperloom_testing::FakeHttpServer server;
  // The site and the API share one fake server, which tells them apart by path: /pdf/... and
  // /api/query.
  paperloom_core::net::ScopedBase site(paperloom_core::net::endpoints::kArxivSite, server.base_url());
  paperloom_core::net::ScopedBase api(paperloom_core::net::endpoints::kArxivApi, server.base_url());
  // A pretend clock in nanoseconds. The limiter's sleep only adds to it, so a wait of one second
  // moves it by 1,000,000,000 and returns at once. It is atomic because the import may run on
  // another thread than the test.
  std::atomic<std::int64_t> now{0};
  paperloom_core::fetch::arxiv_limiter::LIMITER().set_clock([&] { return std::chrono::nanoseconds(now.load()); },
                                                            [&](std::chrono::nanoseconds d) { now += d.count(); });
  server.respond("GET", "/api/query",
                 {200,
                  "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>x</id>"
                  "<title>A title long enough</title><author><name>Ada Lovelace</name></author></entry></feed>",
                  "application/atom+xml"});
  // The bytes are kept in memory to serve them now and to compare them with the stored file at the
  // end.
  auto pdf = paperloom_testing::read_file(
      paperloom_testing::pdf::write_pdf(scratch / "p.pdf", {{paperloom_testing::pdf::text_page({"x"})}}));
  // The address asked for ends in "v2", but the PDF is served without a version, so the import has
  // to drop the suffix: 2101.00001v2 becomes 2101.00001.
  server.respond("GET", "/pdf/2101.00001.pdf", {200, pdf, "application/pdf"});
  auto r = call("manual_import", Json{{"args", Json{{"urlOrId", "https://arxiv.org/abs/2101.00001v2"},
                                                    {"parentDir", lib.root().string()}}}});
  // Comes before the assertions, because a failed ASSERT leaves the function at once and the
  // shared limiter would keep lambdas that refer to the local clock.
  paperloom_core::fetch::arxiv_limiter::LIMITER().set_clock({}, {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["mode"], "arxiv");
  EXPECT_EQ(paperloom_testing::read_file((*r)["pdfPath"].get<std::string>()), pdf);
}

// A PMLR proceedings site: one landing page and its PDF.
struct FakePmlrSite {
  TempDir scratch;
  paperloom_testing::FakeHttpServer server;
  std::string pdf;
  // Makes a one-page PDF, keeps its bytes for later comparison and registers both replies, so the
  // site is ready once it is constructed.
  FakePmlrSite() {
    pdf = paperloom_testing::read_file(
        paperloom_testing::pdf::write_pdf(scratch / "p.pdf", {{paperloom_testing::pdf::text_page({"x"})}}));
    server.respond("GET", "/v202/smith23a.html",
                   {200,
                    "<html><head><meta name=\"citation_title\" content=\"Learning to Rank\">"
                    "<meta name=\"citation_author\" content=\"Smith, John\"></head>"
                    "<body><a href=\"smith23a/smith23a.pdf\">Download PDF</a></body></html>",
                    "text/html"});
    // The landing page links to "smith23a/smith23a.pdf". Resolved against /v202/smith23a.html this
    // gives /v202/smith23a/smith23a.pdf, the path registered here.
    server.respond("GET", "/v202/smith23a/smith23a.pdf", {200, pdf, "application/pdf"});
  }
};

TEST(ImportCommands, ProceedingsThroughTheTable) {
  FakePmlrSite site;
  TempLibrary lib;
  // Declared after the site, so the address is put back before the server is destroyed.
  paperloom_core::net::ScopedBase base(paperloom_core::net::endpoints::kPmlrSite, site.server.base_url());
  // The short id holds the path: "pmlr-v202-smith23a" is looked up at /v202/smith23a.html.
  auto r = call("manual_import", Json{{"args", Json{{"urlOrId", "pmlr-v202-smith23a"}, {"parentDir", lib.root().string()}}}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["mode"], "pmlr");
  EXPECT_EQ(paperloom_testing::read_file((*r)["pdfPath"].get<std::string>()), site.pdf);
  // Registering the same path again replaces the reply, so the same input now meets a 404 on the
  // landing page.
  site.server.respond("GET", "/v202/smith23a.html", {404, "gone", "text/html"});
  auto gone = call("manual_import", Json{{"args", Json{{"urlOrId", "pmlr-v202-smith23a"}, {"parentDir", lib.root().string()}}}});
  ASSERT_TRUE(gone.has_value());
  // The whole record is compared: a failed import still lists all its keys, with null for those
  // that have no value.
  EXPECT_EQ(*gone, (Json{{"ok", false}, {"mode", "pmlr"}, {"folderPath", nullptr}, {"pdfPath", nullptr},
                         {"metadataPath", nullptr},
                         {"error", "PMLR page not found: " + site.server.base_url() + "/v202/smith23a.html"},
                         {"code", "not-found"}, {"snapshotStatus", nullptr}, {"snapshotDetail", nullptr}}));
}

// The same through the real guard and dispatcher of paperloom-invoke, with the
// site's address given to the program the way a user gives a mirror.
TEST(ImportCommands, ProceedingsThroughPaperloomInvoke) {
  FakePmlrSite site;
  TempLibrary lib;
  TempDir home;
  // Starts the program with its home, config, data and cache folders inside a temporary one, so
  // the user's own settings play no part. The site's address goes through the environment, because
  // a ScopedBase changes only the process it lives in.
  auto run = [&](const std::string& input) {
    Json args{{"args", Json{{"urlOrId", input}, {"parentDir", lib.root().string()}}}};
    return paperloom_testing::run_process({"env", "HOME=" + home.path().string(),
                                           "XDG_CONFIG_HOME=" + (home / "config").string(),
                                           "XDG_DATA_HOME=" + (home / "data").string(),
                                           "XDG_CACHE_HOME=" + (home / "cache").string(),
                                           "PAPERLOOM_ENDPOINT_PMLR=" + site.server.base_url(), PAPERLOOM_INVOKE,
                                           "manual_import", args.dump()},
                                          {}, std::chrono::seconds(60));
  };
  // The answer stands alone on standard output (logs go to standard error), so
  // a script reads all of it as one JSON value.
  auto answer_of = [](const std::string& out) {
    // One newline in all means one line of JSON; a log line that slipped into standard output
    // would raise the count.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    return Json::parse(out);
  };
  // A full address on the public host is accepted, but the page is fetched from the address given
  // in the environment.
  auto ok = run("https://proceedings.mlr.press/v202/smith23a.html");
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  auto answer = answer_of(ok.out);
  EXPECT_EQ(answer["ok"], true) << ok.out;
  EXPECT_EQ(answer["mode"], "pmlr");
  EXPECT_EQ(paperloom_testing::read_file(answer["pdfPath"].get<std::string>()), site.pdf);
  EXPECT_NE(paperloom_testing::read_file(answer["metadataPath"].get<std::string>()).find("Learning to Rank"),
            std::string::npos);
  // Only the PDF is gone. The landing page still answers, so this import fails later than the one
  // in the test above, after the metadata has been read.
  site.server.respond("GET", "/v202/smith23a/smith23a.pdf", {404, "gone", "text/html"});
  auto missing = run("pmlr-v202-smith23a");
  // The program ends with 0 although the import failed, because the failure is part of the answer.
  ASSERT_EQ(missing.exit_code, 0) << missing.err;
  auto failed = answer_of(missing.out);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["code"], "not-found");
  EXPECT_EQ(failed["folderPath"], nullptr);
  std::size_t folders = 0;
  // Each comparison adds 0 or 1. The library's own .paperloom folder is left out, so the one
  // folder counted is from the first import and the failed one left none behind.
  for (const auto& e : fs::directory_iterator(lib.root())) folders += e.path().filename() != ".paperloom";
  EXPECT_EQ(folders, 1u);
}

}  // namespace
}  // namespace paperloom_lib::commands
