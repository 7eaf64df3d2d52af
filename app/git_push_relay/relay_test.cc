#include "app/git_push_relay/relay.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <random>

#include "app/git/runner.h"
#include "testing/fake_http.h"
#include "testing/git_fixtures.h"
#include "testing/git_servers.h"

namespace paperloom_lib::git_push_relay {
namespace {

using paperloom_testing::GitSandbox;
using paperloom_testing::GitHttpsServer;
using paperloom_testing::write_file;
namespace fs = std::filesystem;

class GitPushRelay : public ::testing::Test {
 protected:
  GitSandbox sandbox;
  fs::path repos = sandbox / "repos";
  std::unique_ptr<GitHttpsServer> backend;
  std::unique_ptr<Relay> relay;
  std::optional<Session> session;

  void SetUp() override {
    fs::create_directories(repos);
    const auto work = sandbox.make_repo("work");
    sandbox.git(work, {"push", "-q", sandbox.make_bare("repos/r.git").string(), "main:main"});
    backend = std::make_unique<GitHttpsServer>(sandbox / "https", repos);
    ASSERT_TRUE(backend->started()) << backend->error();
    backend->accept_authorization("Bearer session-token");
    session = Session{"session-token", backend->base_url() + "/"};
    relay = start(Options{[this] { return session; }, backend->ca_file().string()});
    ASSERT_NE(relay, nullptr);
  }

  httplib::Result post(const std::string& path, const std::string& body, bool with_access = true) {
    httplib::Client client(relay->address().base_url);
    client.set_read_timeout(120, 0);
    httplib::Headers h;
    if (with_access) h.emplace(std::string(kAccessHeader), relay->address().secret);
    return client.Post(path.c_str(), h, body, "application/x-git-receive-pack-request");
  }

  // The configuration the backend session hands git for pushes to the site.
  std::vector<std::string> push_config() {
    const auto& a = relay->address();
    return {"-c", "http." + backend->base_url() + ".extraHeader=Authorization: Bearer session-token",
            "-c", "url." + a.base_url + "/.pushInsteadOf=" + backend->base_url() + "/",
            "-c", "http." + a.base_url + "/.extraHeader=" + std::string(kAccessHeader) + ": " + a.secret};
  }
};

TEST_F(GitPushRelay, RefusesRequestsWithoutTheAccessValueAndWithoutASession) {
  httplib::Client client(relay->address().base_url);
  auto none = client.Get("/git/r.git/info/refs?service=git-receive-pack");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 403);
  EXPECT_EQ(none->body, "");
  std::string upper = relay->address().secret;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto wrong = client.Get("/x", {{std::string(kAccessHeader), upper}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);

  session.reset();
  auto signed_out = client.Get("/x", {{std::string(kAccessHeader), relay->address().secret}});
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->status, 401);
  EXPECT_EQ(signed_out->body, "Not signed in to Orvanta.");
  EXPECT_TRUE(backend->requests().empty());
}

TEST_F(GitPushRelay, ForwardsWithTheBearerTokenInsteadOfGitsAuthorization) {
  httplib::Client client(relay->address().base_url);
  auto r = client.Get("/git/r.git/info/refs?service=git-receive-pack",
                      {{std::string(kAccessHeader), relay->address().secret}, {"Authorization", "Basic Z2l0OnRvaw=="},
                       {"X-Other", "dropped"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/x-git-receive-pack-advertisement");
  const auto seen = backend->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/git/r.git/info/refs");
  EXPECT_EQ(seen[0].query, "service=git-receive-pack");
  EXPECT_EQ(seen[0].authorization, "Bearer session-token");

  auto missing = client.Get("/git/none.git/info/refs", {{std::string(kAccessHeader), relay->address().secret}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(GitPushRelay, BodiesUpToOnePieceGoWholeAndLargerOnesInPiecesThenOneCommit) {
  struct Case {
    std::size_t size;
    std::vector<std::string> uploads;  // "offset" of each piece
  };
  const Case cases[] = {{kPieceSize, {}}, {kPieceSize + 1, {"offset=0", "offset=1048576"}},
                        {2 * kPieceSize, {"offset=0", "offset=1048576"}}};
  for (const auto& c : cases) {
    const auto before = backend->requests().size();
    auto r = post("/git/r.git/git-receive-pack", std::string(c.size, 'p'));
    ASSERT_TRUE(r);
    auto seen = backend->requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.uploads.empty()) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].path, "/git/r.git/git-receive-pack");
      EXPECT_EQ(seen[0].body_bytes, c.size);
      continue;
    }
    ASSERT_EQ(seen.size(), c.uploads.size() + 1) << c.size;
    for (std::size_t i = 0; i < c.uploads.size(); ++i) {
      EXPECT_TRUE(seen[i].path.starts_with("/git/r.git/uploads/")) << seen[i].path;
      EXPECT_EQ(seen[i].query, c.uploads[i]);
    }
    EXPECT_EQ(seen.back().path, "/git/r.git/git-receive-pack");
    EXPECT_NE(seen.back().query.find("size=" + std::to_string(c.size)), std::string::npos) << seen.back().query;
    EXPECT_EQ(seen.back().body_bytes, 0u);
  }

  auto odd = post("/git/u/repo/git-receive-pack", std::string(kPieceSize + 10, 'p'));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 502);
  EXPECT_EQ(odd->body, "unexpected push path /git/u/repo/git-receive-pack");
}

TEST_F(GitPushRelay, GitPushesSmallAndLargeCommitsThroughTheRelayAndTheRemoteStaysSound) {
  const auto clone = sandbox / "clone";
  sandbox.set_env("GIT_SSL_CAINFO", backend->ca_file().string());
  auto cfg = push_config();
  std::vector<std::string> clone_args = cfg;
  clone_args.insert(clone_args.end(), {"clone", "-q", "--", backend->base_url() + "/git/r.git", clone.string()});
  auto cloned = commands::git::run_git_limited(sandbox.root(), clone_args, {std::chrono::seconds(120), {}});
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;

  auto push = [&] {
    std::vector<std::string> a = cfg;
    a.push_back("push");
    return commands::git::run_git_limited(clone, a, {std::chrono::seconds(300), {}});
  };
  sandbox.commit_file(clone, "small.txt", "small\n");
  auto small = push();
  ASSERT_EQ(small.exit_code, 0) << small.err;

  // Random bytes do not compress: the pack is well over one piece.
  std::mt19937 rng(7);
  std::string blob(1'600'000, '\0');
  for (auto& c : blob) c = static_cast<char>(rng());
  sandbox.commit_file(clone, "large.bin", blob);
  const auto before = backend->requests().size();
  auto large = push();
  ASSERT_EQ(large.exit_code, 0) << large.err;
  // The large push went as pieces of the upload.
  std::size_t pieces = 0;
  const auto seen = backend->requests();
  for (std::size_t i = before; i < seen.size(); ++i) pieces += seen[i].path.find("/uploads/") != std::string::npos;
  EXPECT_GE(pieces, 2u);

  const auto remote = repos / "r.git";
  EXPECT_EQ(sandbox.git(remote, {"show", "main:small.txt"}).out, "small\n");
  EXPECT_EQ(sandbox.git(remote, {"cat-file", "-s", "main:large.bin"}).out, "1600000\n");
  auto fsck = sandbox.git(remote, {"fsck", "--full", "--strict"});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.err;
}

TEST_F(GitPushRelay, ABackendThatIsDownGivesBadGateway) {
  const int port = paperloom_testing::free_port();
  session = Session{"session-token", "https://127.0.0.1:" + std::to_string(port)};
  httplib::Client client(relay->address().base_url);
  auto r = client.Get("/git/r.git/info/refs", {{std::string(kAccessHeader), relay->address().secret}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_TRUE(r->body.starts_with("backend unreachable: ")) << r->body;
}

// The backend's answer reaches git as it arrives, and a backend that goes silent
// mid-answer is left after the read limit instead of holding the request.
TEST(GitPushRelayStreams, AnswersPieceByPieceAndLeavesABackendThatStalls) {
  paperloom_testing::FakeHttpServer backend;
  std::atomic<int> sent{0};
  paperloom_testing::FakeHttpServer::Response stalls;
  stalls.content_type = "application/x-git-upload-pack-advertisement";
  stalls.pieces = {"001e# service=git-upload-pack\n"};
  stalls.stall = true;
  stalls.on_piece_sent = [&](std::size_t) { ++sent; };
  backend.respond("GET", "/git/r.git/info/refs", stalls);
  std::optional<Session> session = Session{"session-token", backend.base_url()};
  auto relay = start(Options{[&] { return session; }, std::nullopt, std::chrono::milliseconds(1500)});
  ASSERT_NE(relay, nullptr);

  httplib::Client client(relay->address().base_url);
  client.set_read_timeout(20, 0);
  std::string got;
  std::string content_type;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client.Get("/git/r.git/info/refs?service=git-upload-pack", {{std::string(kAccessHeader), relay->address().secret}},
                      [&](const httplib::Response& head) {
                        content_type = head.get_header_value("Content-Type");
                        return true;
                      },
                      [&](const char* data, std::size_t n) {
                        got.append(data, n);
                        return true;
                      });
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(content_type, "application/x-git-upload-pack-advertisement");
  EXPECT_EQ(got, "001e# service=git-upload-pack\n");
  // The answer broke off: git must not take it for a whole one.
  EXPECT_FALSE(r) << "a stalled answer was ended as if whole";
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
}  // namespace paperloom_lib::git_push_relay
