/*
 * Runs the DOI import command by name against a fake OpenAlex server and checks what comes out at
 * its ends: the answer, the messages on the caller's channel, the task updates on the event sink
 * and the requests that reached the server. The fixture points the OpenAlex endpoint at the fake,
 * whose handler picks its reply by a word in the request path, so a test chooses an outcome by the
 * DOI it passes. Channel log, event log and request times add up over a test, so a second call
 * sees the first one's entries too. The last test calls the arXiv id reader directly, without
 * server or command.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/commands/command_test_util.h"
#include "app/shell/fake_host.h"
#include "core/net/endpoints.h"
#include "core/pipeline/openalex.h"
#include "core/pipeline/references.h"
#include "core/tasks.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

using paperloom_testing::FakeHttpServer;

struct DoiResolution : ::testing::Test {
  FakeHttpServer openalex;
  // Declared after the server because it needs the server's address, and so undone before the
  // server is destroyed.
  paperloom_core::net::ScopedBase base{paperloom_core::net::endpoints::kOpenAlexApi, openalex.base_url()};
  paperloom_testing::TempLibrary lib;
  shell::FakeHost host;
  std::shared_ptr<paperloom_testing::RecordingSink> sink = std::make_shared<paperloom_testing::RecordingSink>();
  CommandContext ctx;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::mutex mu;
  std::string cancel_when;  // a DOI part: its lookup cancels the batch's task

  void SetUp() override {
    ctx.host = &host;
    ctx.events = sink;
    openalex.on("GET", "/works/*", [this](const FakeHttpServer::Request& req) {
      {
        // The lock covers just the time stamp; the replies and the cancelling below run without
        // it. Tests read the list after the command has returned.
        std::lock_guard lock(mu);
        arrivals.push_back(std::chrono::steady_clock::now());
      }
      const std::string& p = req.path;
      if (!cancel_when.empty() && p.find(cancel_when) != std::string::npos) {
        // Cancels by the ids found in the updates recorded so far, so the task must have announced
        // itself before this lookup. An id with several updates is cancelled once per update.
        for (const auto& u : task_updates()) paperloom_core::tasks::cancel(u["id"].get<std::string>());
      }
      if (p.find("arxivwork") != std::string::npos) {
        // The id comes padded and with an "arXiv:" prefix, so a test sees whether both are
        // stripped.
        return FakeHttpServer::json(R"({"id":"https://openalex.org/W1","ids":{"arxiv":" arXiv:2101.00001 "}})");
      }
      if (p.find("doionly") != std::string::npos) {
        return FakeHttpServer::json(R"({"id":"https://openalex.org/W2","doi":"https://doi.org/10.48550/ARXIV.2202.00002"})");
      }
      if (p.find("plainwork") != std::string::npos) return FakeHttpServer::json(R"({"id":"https://openalex.org/W3"})");
      if (p.find("limited") != std::string::npos) return FakeHttpServer::json(R"({"error":"slow down"})", 429);
      if (p.find("broken") != std::string::npos) return FakeHttpServer::json("oops", 503);
      if (p.find("garbage") != std::string::npos) return FakeHttpServer::json("<html>not json</html>");
      // Anything not matched above is unknown to OpenAlex, such as "10.1/a" or the bare
      // "10.48550/ARXIV."; the search in the path is case-sensitive.
      return FakeHttpServer::json(R"({"error":"not found"})", 404);
    });
  }

  Result<Json> resolve(const std::vector<std::string>& dois) {
    return testing::call(ctx, "resolve_dois_for_import",
                         {{"channel", "__CHANNEL__:9"}, {"args", {{"rootPath", lib.root().string()}, {"dois", dois}}}});
  }
  std::vector<Json> messages() {
    std::vector<Json> out;
    for (const auto& [id, m] : host.channel_log()) {
      // The 9 is the number in the "__CHANNEL__:9" argument that resolve() passes.
      EXPECT_EQ(id, 9u);
      out.push_back(m);
    }
    return out;
  }
  std::vector<Json> task_updates() {
    std::vector<Json> out;
    for (const auto& e : sink->events()) {
      if (e.name == "task:update" && e.payload.value("kind", "") == "import.doi") out.push_back(e.payload);
    }
    return out;
  }
};

// Ten DOIs cover the ways a lookup can end. A DOI without an arXiv paper (3, 4, 5, 9) has null for
// both id and error, while a failed lookup (6, 7, 8) has an error text. One failure must not stop
// the DOIs after it.
TEST_F(DoiResolution, EachDoiGetsItsAnswer) {
  const std::vector<std::string> dois = {
      " 10.48550/arXiv.2301.01234 ", "10.1/arxivwork", "10.1/doionly", "10.1/plainwork", "10.1/unknown",
      "  ",                          "10.1/limited",   "10.1/broken",  "10.1/garbage",   "10.48550/ARXIV.",
  };
  auto r = resolve(dois);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->size(), dois.size());
  auto at = [&](std::size_t i) { return (*r)[i]; };
  // Comparing the dump also pins the order of the keys, the DOI given back with its blanks, and an
  // error written as null instead of being left out.
  EXPECT_EQ(at(0).dump(), R"({"doi":" 10.48550/arXiv.2301.01234 ","arxivId":"2301.01234","error":null})");
  EXPECT_EQ(at(1)["arxivId"], "2101.00001");
  EXPECT_EQ(at(2)["arxivId"], "2202.00002");
  for (std::size_t i : {3u, 4u, 5u, 9u}) {
    EXPECT_TRUE(at(i)["arxivId"].is_null()) << i;
    EXPECT_TRUE(at(i)["error"].is_null()) << i;
  }
  EXPECT_EQ(at(5)["doi"], "  ");
  EXPECT_TRUE(at(6)["error"].get<std::string>().starts_with("openalex 429")) << at(6);
  EXPECT_TRUE(at(7)["error"].get<std::string>().starts_with("openalex non-2xx")) << at(7);
  EXPECT_TRUE(at(8)["error"].get<std::string>().starts_with("openalex json parse failed")) << at(8);
  for (std::size_t i : {6u, 7u, 8u}) EXPECT_TRUE(at(i)["arxivId"].is_null());
  // The arXiv DOI needed no request; the blank one neither; the bare prefix did.
  EXPECT_EQ(openalex.requests().size(), 8u);

  const auto m = messages();
  ASSERT_EQ(m.size(), dois.size() + 1);
  const std::uint64_t batch = m[0]["batchId"];
  // Each message goes out before its own lookup, so message i reports i DOIs completed and names
  // DOI i; the closing one makes 11.
  for (std::size_t i = 0; i < dois.size(); ++i) {
    EXPECT_EQ(m[i].dump(), Json({{"batchId", batch}, {"completed", i}, {"total", dois.size()}, {"current", dois[i]},
                                 {"done", false}})
                               .dump());
  }
  EXPECT_EQ(m.back().dump(),
            Json({{"batchId", batch}, {"completed", 10}, {"total", 10}, {"current", nullptr}, {"done", true}}).dump());
  const auto updates = task_updates();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front()["label"], "Resolving 10 DOIs");
  EXPECT_EQ(updates.front()["meta"], Json({{"batchId", batch}}));
  EXPECT_EQ(updates.back()["status"], "done");
}

// Consecutive DOIs start at least 110 ms apart, those that need no request too.
TEST_F(DoiResolution, LookupsArePaced) {
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(resolve({"10.48550/arXiv.1", "10.48550/arXiv.2", "10.1/a", "10.1/b"}));
  // Four DOIs have three gaps of 110 ms between them, hence 330 ms; the first does not wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(330));
  ASSERT_EQ(arrivals.size(), 2u);
  // The second request waited for its turn however fast the first was answered.
  EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::milliseconds(50));
}

// An empty batch still runs as a task and sends its closing message, so a page waiting for "done"
// gets it.
TEST_F(DoiResolution, EmptyAndSingleBatches) {
  auto r = resolve({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::array());
  auto m = messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["done"], true);
  EXPECT_EQ(m[0]["total"], 0);
  EXPECT_EQ(task_updates().front()["label"], "Resolving 0 DOIs");
  const std::uint64_t first = m[0]["batchId"];
  ASSERT_TRUE(resolve({"10.1/a"}));
  EXPECT_EQ(task_updates().back()["label"], "Resolving 1 DOI");
  // Only greater, not one more: the counter belongs to the whole process, not to this fixture.
  EXPECT_GT(messages().back()["batchId"].get<std::uint64_t>(), first);
}

// The cancel arrives while the third lookup is running. That lookup is finished and its result
// kept, and the loop stops before the fourth. The closing message still says 5 of 5, so it marks
// the end of the batch and not how many were looked up; the answer's length tells that.
TEST_F(DoiResolution, CancellingStopsBeforeTheNextDoi) {
  cancel_when = "third";
  auto r = resolve({"10.1/first", "10.1/second", "10.1/third", "10.1/fourth", "10.1/fifth"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
  const auto last = messages().back();
  EXPECT_EQ(last["completed"], 5);
  EXPECT_EQ(last["total"], 5);
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(task_updates().back()["status"], "cancelled");
}

// The first call lacks "dois", the second the channel. Both fail before the command's body runs,
// so no message or task appears.
TEST_F(DoiResolution, BadArgumentsStartNothing) {
  EXPECT_FALSE(testing::call(ctx, "resolve_dois_for_import", {{"channel", "__CHANNEL__:9"}, {"args", {{"rootPath", "/"}}}}));
  EXPECT_FALSE(testing::call(ctx, "resolve_dois_for_import", {{"args", {{"rootPath", "/"}, {"dois", Json::array()}}}}));
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(task_updates().empty());
}

// The id under "ids" wins; a blank one falls through to an arXiv DOI. A number in its place with a
// DOI of another kind, or a document that is no object, gives no id instead of failing.
TEST(OpenAlexArxivId, FromIdsOrDoi) {
  using paperloom_core::pipeline::openalex_arxiv_id;
  using J = nlohmann::ordered_json;
  EXPECT_EQ(openalex_arxiv_id(J::parse(R"({"ids":{"arxiv":"arxiv:2101.1"}})")), "2101.1");
  EXPECT_EQ(openalex_arxiv_id(J::parse(R"({"ids":{"arxiv":"  "},"doi":"10.48550/arXiv.2303.3"})")), "2303.3");
  EXPECT_EQ(openalex_arxiv_id(J::parse(R"({"ids":{"arxiv":5},"doi":"10.1/x"})")), std::nullopt);
  EXPECT_EQ(openalex_arxiv_id(J::parse("[]")), std::nullopt);
}

}  // namespace
}  // namespace paperloom_lib::commands
