#include "core/fetch/web_snapshot/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/fetch/attachments.h"
#include "core/fetch/manual.h"
#include "core/fetch/metadata_writer.h"
#include "core/fetch/web_snapshot/chrome.h"
#include "core/pdf/pdf.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/pdf_fixtures.h"

using paperloom_testing::HasError;

namespace paperloom_core::fetch::web_snapshot {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
namespace fs = std::filesystem;
using paperloom_testing::write_file;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A stand-in browser: a shell script that finds its output and profile in the
// arguments, creates the profile as a browser does, records it, and then runs `body`.
fs::path stand_in(const TempDir& dir, const std::string& body) {
  fs::path script = dir / "fake-chrome";
  write_file(script, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in\n"
                     "  --print-to-pdf=*) out=\"${a#--print-to-pdf=}\";;\n"
                     "  --user-data-dir=*) profile=\"${a#--user-data-dir=}\";;\n"
                     "esac; done\nmkdir -p \"$profile\"; echo \"$profile\" > \"" +
                         (dir / "profile.txt").string() + "\"\necho \"$@\" > \"" + (dir / "args.txt").string() +
                         "\"\n" + body + "\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(WebSnapshot, FindsTheBrowserInOrder) {
  TempDir dir;
  {
    ScopedEnv env("PL_CHROME_PATH", dir.path().string());  // a folder: ignored
    auto found = chrome::find_browser();
    EXPECT_TRUE(!found || *found != dir.path());
  }
  write_file(dir / "mybrowser", "");
  ScopedEnv env("PL_CHROME_PATH", (dir / "mybrowser").string());
  EXPECT_EQ(chrome::find_browser(), dir / "mybrowser");
}

TEST(WebSnapshot, SandboxIsOnlyDroppedForRoot) {
  auto user = chrome::headless_args("https://x", "/o.pdf", "/p", false);
  auto root = chrome::headless_args("https://x", "/o.pdf", "/p", true);
  EXPECT_EQ(std::count(user.begin(), user.end(), "--no-sandbox"), 0);
  EXPECT_EQ(std::count(root.begin(), root.end(), "--no-sandbox"), 1);
  EXPECT_EQ(root.back(), "https://x");
  EXPECT_EQ(root[root.size() - 2], "--print-to-pdf=/o.pdf");
  EXPECT_EQ(user.size() + 1, root.size());
  EXPECT_EQ(SnapshotError{NoEngine{}}.detail(),
            "no PDF rendering engine is available on this system \xE2\x80\x94 install Chrome, Edge, Chromium, or Brave to "
            "enable web\xE2\x86\x92PDF snapshots");
}

TEST(WebSnapshot, StandInBrowsersAndTheirOutputs) {
  TempDir fixtures;
  auto good = paperloom_testing::pdf::write_pdf(fixtures / "good.pdf", {{paperloom_testing::pdf::text_page({"page"})}});
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> error;  // nothing: captured
  };
  const std::vector<Case> cases = {
      {"valid then fails", "cp '" + good.string() + "' \"$out\"; exit 3", std::nullopt},
      {"valid then hangs", "cp '" + good.string() + "' \"$out\"; exec sleep 30", std::nullopt},
      {"empty", ": > \"$out\"", "renderer produced an empty PDF"},
      {"three bytes", "printf '%%PD' > \"$out\"", "rendered output is not a valid PDF"},
      {"html", "echo '<html></html>' > \"$out\"", "rendered output is not a valid PDF"},
      {"broken pdf", "printf '%%PDF-1.4 junk' > \"$out\"", "rendered PDF failed structural validation"},
      {"nothing", "exit 0", "renderer produced no output file"},
      {"hangs", "exec sleep 30", "rendering timed out after 2s"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv env("PL_CHROME_PATH", stand_in(dir, c.body).string());
    fs::path out = dir / "out.pdf";
    auto r = capture_to_pdf("http://127.0.0.1:9/page", out, std::chrono::seconds(2));
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().detail();
      EXPECT_TRUE(pdf::is_loadable(out));
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_FALSE(r.error().no_engine());
      EXPECT_EQ(r.error().detail(), *c.error) << c.name;
      EXPECT_FALSE(fs::exists(out)) << c.name;
    }
    std::string profile = read_file(dir / "profile.txt");
    while (!profile.empty() && profile.back() == '\n') profile.pop_back();
    EXPECT_TRUE(fs::path(profile).filename().string().starts_with("pl-websnap-")) << profile;
    EXPECT_FALSE(fs::exists(profile)) << c.name << ": the profile is removed";
  }
}

TEST(WebSnapshot, MissingProgramIsALaunchFailure) {
  TempDir dir;
  auto r = chrome::run_headless(dir / "no-such-browser", "http://x", dir / "o.pdf", dir / "p", std::chrono::seconds(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, HasError(::testing::StartsWith("failed to launch browser: ")));
}

TEST(WebImport, SnapshotsAndFallsBackToALink) {
  TempDir fixtures;
  TempLibrary lib;
  auto good = paperloom_testing::pdf::write_pdf(fixtures / "good.pdf", {{paperloom_testing::pdf::text_page({"page"})}});
  paperloom_testing::FakeHttpServer server;
  server.respond("GET", "/article", {200, "<html><head><title>An &amp; Article</title></head></html>", "text/html"});
  server.respond("GET", "/data.bin", {200, "<title>not read</title>", "application/octet-stream"});
  manual::ManualImportArgs args;
  args.parent_dir = lib.root().string();
  args.url_or_id = server.base_url() + "/article";
  args.authors = {"Ada"};

  auto plain = manual::import(args);
  ASSERT_TRUE(plain.ok) << plain.error.value_or("");
  EXPECT_EQ(plain.mode, "web");
  EXPECT_EQ(plain.snapshot_status, std::nullopt);
  auto meta = fetch::metadata_writer::try_parse(read_file(*plain.metadata_path));
  EXPECT_EQ(meta->title, "An & Article");
  EXPECT_EQ(meta->url, args.url_or_id);
  auto items = attachments::read_or_synthesize(*plain.folder_path);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, attachments::AttachmentKind::WebUrl);

  args.snapshot_pdf = true;
  {
    TempDir dir;
    ScopedEnv env("PL_CHROME_PATH", stand_in(dir, "cp '" + good.string() + "' \"$out\"").string());
    auto snap = manual::import(args);
    ASSERT_TRUE(snap.ok);
    EXPECT_EQ(snap.mode, "web-pdf");
    EXPECT_EQ(snap.snapshot_status, "captured");
    std::string uuid = fs::path(*snap.folder_path).filename().string();
    EXPECT_TRUE(snap.pdf_path->ends_with(uuid + ".pdf"));
    auto list = attachments::read_or_synthesize(*snap.folder_path);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, attachments::AttachmentKind::Pdf);
  }
  {
    TempDir dir;
    ScopedEnv env("PL_CHROME_PATH", stand_in(dir, "exit 1").string());
    args.url_or_id = server.base_url() + "/data.bin";
    args.title = "  ";
    auto failed = manual::import(args);
    ASSERT_TRUE(failed.ok);
    EXPECT_EQ(failed.mode, "web");
    EXPECT_EQ(failed.snapshot_status, "render");
    EXPECT_EQ(failed.snapshot_detail, "renderer produced no output file");
    EXPECT_EQ(fetch::metadata_writer::try_parse(read_file(*failed.metadata_path))->title, "data");
  }
}

// Debian's chromium prints a page served by the fake server; the PDF engine opens the result.
TEST(WebSnapshot, RealChromiumPrintsAPage) {
  ScopedEnv env("PL_CHROME_PATH", std::nullopt);
  auto browser = chrome::find_browser();
  ASSERT_TRUE(browser.has_value()) << "no Chromium-family browser: run scripts/install-deps (scripts/deps/import.txt)";
  paperloom_testing::FakeHttpServer server;
  server.respond("GET", "/page", {200, "<html><body><h1>Snapshot heading</h1><p>Body text.</p></body></html>", "text/html"});
  TempDir dir;
  fs::path out = dir / "snap.pdf";
  auto r = capture_to_pdf(server.base_url() + "/page", out);
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_TRUE(pdf::is_loadable(out));
  auto pages = pdf::page_sizes_blocking(out);
  ASSERT_TRUE(pages.has_value());
  EXPECT_GE(pages->size(), 1u);
  EXPECT_EQ(read_file(out).substr(0, 5), "%PDF-");
}

}  // namespace
}  // namespace paperloom_core::fetch::web_snapshot
