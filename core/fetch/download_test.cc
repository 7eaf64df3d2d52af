/*
 * Runs PDF downloads against local fake HTTP servers, checks link resolution as plain string work,
 * and drives the arXiv rate limiter with simulated time. The limiter takes its clock and sleep as
 * functions, so waiting only moves a number forward and no test pauses for the real period. The
 * download cases share one temporary folder, which lets a single file count at the end catch
 * leftovers of any case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/fetch/arxiv_limiter.h"
#include "core/fetch/http_client.h"
#include "core/pdf/pdf.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/pdf_fixtures.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_core::fetch {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
namespace fs = std::filesystem;

// The PDF engine is a library loaded on first use. Loaded while this suite's
// fake servers run their threads, its thread-local storage is misread by the
// leak checker of this compiler, which then fails at exit after every test
// passed; loaded before any test starts, it is read correctly.
class EngineLoadedFirst final : public ::testing::Environment {
 public:
  void SetUp() override { (void)paperloom_core::pdf::engine_status(); }
};
// Initialising this variable registers the environment before main runs the tests. GoogleTest
// takes ownership of the object and deletes it, so it must come from new and must not be freed
// here.
[[maybe_unused]] ::testing::Environment* const engine_loaded_first =
    ::testing::AddGlobalTestEnvironment(new EngineLoadedFirst);

// Leaves src.pdf behind in `dir`, which the file count of the download test includes.
std::string real_pdf(const TempDir& dir) {
  auto p = paperloom_testing::pdf::write_pdf(dir / "src.pdf", {{paperloom_testing::pdf::text_page({"hello"})}});
  return read_file(p);
}

FakeHttpServer::Response answer(int status, std::string body, std::string type) {
  FakeHttpServer::Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// Some cases are wrong in two ways, to pin the order of the checks. The 404 answer also has a
// wrong type, yet the status is reported; the HTML page also lacks the signature, yet its
// Content-Type is reported.
TEST(DownloadPdf, ChecksInOrderAndNeverLeavesABadFile) {
  TempDir dir;
  const std::string pdf = real_pdf(dir);
  struct Case {
    std::string name;
    FakeHttpServer::Response response;
    std::optional<error::Kind> kind;  // nothing: success
    std::string text;                 // start of the error text; "{url}" stands for the link
  };
  // Half of the file still holds the "%PDF-" signature, so this body gets past that check and is
  // refused for its length.
  FakeHttpServer::Response truncated = answer(200, pdf, "application/pdf");
  truncated.truncate_at = pdf.size() / 2;
  // The octet case carries a good PDF, so only its type can be the reason for refusal. The broken
  // case has a right type, signature and length, so only the PDF engine can turn it down.
  std::vector<Case> cases = {
      {"ok", answer(200, pdf, "application/pdf"), std::nullopt, ""},
      {"mixed case type", answer(200, pdf, "Application/PDF"), std::nullopt, ""},
      {"no type", answer(200, pdf, ""), std::nullopt, ""},
      {"404", answer(404, "gone", "text/plain"), error::Kind::NotFound, "HTTP 404 from {url}"},
      {"500", answer(500, "oops", "text/plain"), error::Kind::Message, "HTTP 500 from {url}"},
      {"octet", answer(200, pdf, "application/octet-stream"), error::Kind::Message,
       "expected pdf, got Content-Type 'application/octet-stream'"},
      {"html page", answer(200, "<html>login</html>", "text/html; charset=utf-8"), error::Kind::Message,
       "expected pdf, got Content-Type 'text/html; charset=utf-8'"},
      {"four bytes", answer(200, "%PDF", "application/pdf"), error::Kind::Message,
       "downloaded body is not a PDF (missing %PDF- header)"},
      {"html without type", answer(200, "<!doctype html>", ""), error::Kind::Message,
       "downloaded body is not a PDF (missing %PDF- header)"},
      {"truncated", truncated, error::Kind::Message,
       "PDF download truncated: got " + std::to_string(pdf.size() / 2) + " bytes, expected " + std::to_string(pdf.size())},
      {"broken", answer(200, "%PDF-1.7\nnot really a pdf\n", "application/pdf"), error::Kind::Message,
       "downloaded PDF from {url} failed structural validation (pdfium could not parse)"},
  };
  for (const auto& c : cases) {
    // A new server for each case gives the same path a different answer. Its address is known only
    // at run time, hence the "{url}" placeholder in the expected texts.
    FakeHttpServer server;
    server.respond("GET", "/paper.pdf", c.response);
    std::string url = server.base_url() + "/paper.pdf";
    fs::path dest = dir / (c.name + ".pdf");
    auto r = download_pdf_to(http_client::CLIENT(), url, dest);
    if (!c.kind) {
      ASSERT_THAT(r, IsOk()) << c.name;
      EXPECT_EQ(read_file(dest), pdf) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    std::string want = c.text;
    if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
    EXPECT_EQ(r.error().kind(), *c.kind) << c.name;
    EXPECT_THAT(r, HasError(::testing::StartsWith(want))) << c.name;
    // The broken case is written first and then removed; the other failing cases stop before
    // anything is written.
    EXPECT_FALSE(fs::exists(dest)) << c.name;
  }
  // Nothing but the good downloads and the source fixture is left in the folder.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  // The four are src.pdf and the results of "ok", "mixed case type" and "no type". A temporary
  // file left by the atomic write would raise the count.
  EXPECT_EQ(files, 4u);
}

TEST(DownloadPdf, RefusedConnectionIsAnHttpError) {
  TempDir dir;
  int port;
  {
    // The server lives only long enough to be given a port. Its destruction at the closing brace
    // leaves that port without a listener, so the download fails before any HTTP status exists.
    FakeHttpServer gone;
    port = gone.port();
  }
  auto r = download_pdf_to(http_client::CLIENT(), "http://127.0.0.1:" + std::to_string(port) + "/x.pdf", dir / "x.pdf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Http);
}

TEST(DownloadPdf, RelativeLinksResolveAgainstThePage) {
  // The third case shows the whole path: the query is dropped, the page's folder is /a/b/, ".."
  // takes away b, and /a/c/d.pdf remains. The last one shows that a scheme is recognised in any
  // letter case and the link is returned unchanged.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://proceedings.mlr.press/v202/smith23a.html", "smith23a/smith23a.pdf",
       "https://proceedings.mlr.press/v202/smith23a/smith23a.pdf"},
      {"https://papers.nips.cc/paper/2020/hash/abc-Abstract.html", "/paper/2020/file/abc-Paper.pdf",
       "https://papers.nips.cc/paper/2020/file/abc-Paper.pdf"},
      {"https://host/a/b/page.html?q=1", "../c/d.pdf", "https://host/a/c/d.pdf"},
      {"https://host/a/", "./x.pdf", "https://host/a/x.pdf"},
      {"https://host", "x.pdf", "https://host/x.pdf"},
      {"https://host/a", "//cdn.host/x.pdf", "https://cdn.host/x.pdf"},
      {"https://host/a", "HTTPS://other/x.pdf", "HTTPS://other/x.pdf"},
  };
  for (const auto& [base, href, want] : cases) EXPECT_EQ(resolve_url(base, href), want) << base << " + " << href;
}

TEST(SharedClient, OneClientWithTheDefaultUserAgent) {
  // Comparing addresses proves that both calls return the same object, not two equal ones.
  EXPECT_EQ(&http_client::CLIENT(), &http_client::CLIENT());
  EXPECT_EQ(http_client::CLIENT().options().user_agent, default_user_agent());
  EXPECT_EQ(http_client::CLIENT().options().timeout, std::chrono::seconds(60));
  EXPECT_TRUE(default_user_agent().starts_with("paperloom/1.0 (+"));
}

// Time in nanoseconds that moves only when the limiter sleeps or a test adds to it. Both functions
// capture `this`, so the clock must outlive the limiter that holds them.
struct FakeClock {
  std::atomic<std::int64_t> now{1'000'000};
  arxiv_limiter::RateLimiter::Clock clock() {
    return [this] { return std::chrono::nanoseconds(now.load()); };
  }
  arxiv_limiter::RateLimiter::Sleep sleep() {
    return [this](std::chrono::nanoseconds d) { now += d.count(); };
  }
};

TEST(ArxivLimiter, SpacesRequestsFiveSecondsApart) {
  FakeClock fc;
  arxiv_limiter::RateLimiter limiter(arxiv_limiter::kPeriod, fc.clock(), fc.sleep());
  std::vector<std::int64_t> starts;
  for (int i = 0; i < 4; ++i) {
    limiter.until_ready();
    starts.push_back(fc.now.load());
  }
  EXPECT_EQ(starts[0], 1'000'000);  // the first passes at once
  // The second start, for example, may not come before 5'001'000'000, five seconds after the first
  // at 1'000'000.
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 5'000'000'000) << i;
  // After a quiet spell longer than the period a request passes at once again.
  fc.now += 60'000'000'000;
  auto before = fc.now.load();
  limiter.until_ready();
  // An unchanged clock means that the limiter asked for no wait.
  EXPECT_EQ(fc.now.load(), before);
}

// Kept outside the test so that the limiter's captureless functions can reach it; each call reads
// and moves the copy of the thread that makes it.
thread_local std::int64_t t_now = 0;

TEST(ArxivLimiter, ConcurrentCallersGetDistinctSlots) {
  // Each thread sees its own copy of the same starting time and waits by moving
  // it forward, so the test shows which slot each caller was given.
  arxiv_limiter::RateLimiter limiter(
      arxiv_limiter::kPeriod, [] { return std::chrono::nanoseconds(t_now); },
      [](std::chrono::nanoseconds d) { t_now += d.count(); });
  std::mutex mutex;
  std::vector<std::int64_t> admitted;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      t_now = 0;
      limiter.until_ready();
      // Locked only after the wait, so the test itself does not queue the callers and the limiter
      // has to separate them.
      std::lock_guard lock(mutex);
      admitted.push_back(t_now);
    });
  }
  for (auto& t : threads) t.join();
  // Threads finish in no fixed order, so only the sorted times can be compared. Six callers
  // starting at 0 must get 0, 5, 10, 15, 20 and 25 seconds; a slot given out twice would show as a
  // repeated value.
  std::sort(admitted.begin(), admitted.end());
  for (std::size_t i = 0; i < admitted.size(); ++i) EXPECT_EQ(admitted[i], std::int64_t(i) * 5'000'000'000) << i;
}

}  // namespace
}  // namespace paperloom_core::fetch
