#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "core/fetch/arxiv_limiter.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
namespace fs = std::filesystem;

using testing::call;

TEST(ImportCommands, UnreadableArgumentsAreCommandErrors) {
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
    EXPECT_TRUE(r.error().display().starts_with("invalid args `")) << r.error().display();
  }
}

TEST(ImportCommands, FailuresAreAnswersWithCodes) {
  TempLibrary lib;
  TempDir outside;
  auto empty = call("manual_import", Json{{"args", Json{{"urlOrId", "  "}, {"parentDir", lib.root().string()}}}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)["ok"], false);
  EXPECT_EQ((*empty)["code"], "parse-error");
  EXPECT_EQ((*empty)["error"], "empty input");
  auto escape = call("arxiv_import", Json{{"urlOrId", "2101.00001"}, {"parentDir", outside.path().string()}});
  ASSERT_TRUE(escape.has_value());
  EXPECT_EQ((*escape)["code"], "parse-error");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(ImportCommands, LocalDocumentThroughTheTable) {
  TempDir src;
  TempLibrary lib;
  auto pdf = paperloom_testing::pdf::write_pdf(src / "paper.pdf", {{paperloom_testing::pdf::text_page({"x"})}});
  // The record may also come as an array of its fields.
  auto r = call("manual_import_local_pdf",
                Json{{"args", Json::array({pdf.string(), lib.root().string(), "My Title", Json::array({"Ada"})})}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["mode"], "local");
  EXPECT_TRUE(fs::exists((*r)["pdfPath"].get<std::string>()));
  EXPECT_EQ(paperloom_testing::read_file((*r)["metadataPath"].get<std::string>()).find("title: \"My Title\"") !=
                std::string::npos,
            true);
}

TEST(ImportCommands, ArxivImportThroughTheTable) {
  TempDir scratch;
  TempLibrary lib;
  paperloom_testing::FakeHttpServer server;
  paperloom_core::net::ScopedBase site(paperloom_core::net::endpoints::kArxivSite, server.base_url());
  paperloom_core::net::ScopedBase api(paperloom_core::net::endpoints::kArxivApi, server.base_url());
  std::atomic<std::int64_t> now{0};
  paperloom_core::fetch::arxiv_limiter::LIMITER().set_clock([&] { return std::chrono::nanoseconds(now.load()); },
                                                            [&](std::chrono::nanoseconds d) { now += d.count(); });
  server.respond("GET", "/api/query",
                 {200,
                  "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>x</id>"
                  "<title>A title long enough</title><author><name>Ada Lovelace</name></author></entry></feed>",
                  "application/atom+xml"});
  auto pdf = paperloom_testing::read_file(
      paperloom_testing::pdf::write_pdf(scratch / "p.pdf", {{paperloom_testing::pdf::text_page({"x"})}}));
  server.respond("GET", "/pdf/2101.00001.pdf", {200, pdf, "application/pdf"});
  auto r = call("manual_import", Json{{"args", Json{{"urlOrId", "https://arxiv.org/abs/2101.00001v2"},
                                                    {"parentDir", lib.root().string()}}}});
  paperloom_core::fetch::arxiv_limiter::LIMITER().set_clock({}, {});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["mode"], "arxiv");
  EXPECT_EQ(paperloom_testing::read_file((*r)["pdfPath"].get<std::string>()), pdf);
}

}  // namespace
}  // namespace paperloom_lib::commands
