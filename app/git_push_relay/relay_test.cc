/*
 * Runs the relay on a loopback port and checks both what reaches the backend and what the client
 * gets back. The fixture tests put a git HTTPS server behind it and compare that server's request
 * log; the streaming tests use a scripted server or a plain socket, where timing and half-sent
 * bodies can be seen. Each relay gets its sign-in from a callback that reads a local or member
 * variable, so a test signs out or changes the backend by assigning that variable. The backend has
 * to be up before the session takes its URL and the relay starts.
 */
#include "app/git_push_relay/relay.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "app/git/runner.h"
#include "testing/fake_http.h"
#include "testing/git_fixtures.h"
#include "testing/git_servers.h"
#include "testing/raw_http.h"

namespace paperloom_lib::git_push_relay {
namespace {

using paperloom_testing::GitSandbox;
using paperloom_testing::GitHttpsServer;
using paperloom_testing::write_file;
namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the relay stops before the backend it forwards to,
// and the sandbox directory outlives both.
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
    // The bare repository gets its main branch before the server starts, so clones and pushes in
    // the tests have a ref to build on.
    sandbox.git(work, {"push", "-q", sandbox.make_bare("repos/r.git").string(), "main:main"});
    backend = std::make_unique<GitHttpsServer>(sandbox / "https", repos);
    ASSERT_TRUE(backend->started()) << backend->error();
    backend->accept_authorization("Bearer session-token");
    // The site URL ends in a slash here, while the tests expect a path such as
    // "/git/r.git/info/refs" at the backend: the join must not double the slash.
    session = Session{"session-token", backend->base_url() + "/"};
    // The callback copies the member when it is called, so a later change to session counts for
    // the next request. The read limit is left at its default of 300 seconds.
    relay = start(Options{[this] { return session; }, backend->ca_file().string()});
    ASSERT_NE(relay, nullptr);
  }

  httplib::Result post(const std::string& path, const std::string& body, bool with_access = true) {
    httplib::Client client(relay->address().base_url);
    // One call may stand for several uploads and a commit at the backend, hence a wait far longer
    // than a single forwarded request needs.
    client.set_read_timeout(120, 0);
    httplib::Headers h;
    if (with_access) h.emplace(std::string(kAccessHeader), relay->address().secret);
    return client.Post(path.c_str(), h, body, "application/x-git-receive-pack-request");
  }

  // The configuration the backend session hands git for pushes to the site.
  std::vector<std::string> push_config() {
    const auto& a = relay->address();
    // The bearer header serves direct traffic to the backend, such as the clone. pushInsteadOf
    // rewrites push URLs only: <backend>/git/r.git becomes <relay>/git/r.git, and both prefixes
    // end in a slash so that the rest of the path joins cleanly. The access header is bound to the
    // relay's URL, so git does not send it to the backend.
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
  // The same hex digits in upper case must fail, which pins the comparison as case-sensitive.
  // toupper needs an unsigned char value, since a negative one is undefined.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto wrong = client.Get("/x", {{std::string(kAccessHeader), upper}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);

  // The access value is right in the next request, so its 401 can come only from the missing
  // session.
  session.reset();
  auto signed_out = client.Get("/x", {{std::string(kAccessHeader), relay->address().secret}});
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->status, 401);
  EXPECT_EQ(signed_out->body, "Not signed in to Orvanta.");
  // Covers all three requests above: a refusal is decided in the relay, before the backend is
  // contacted.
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

  // A refusal by the backend itself comes through with its own status; 502 is kept for requests
  // the relay could not complete.
  auto missing = client.Get("/git/none.git/info/refs", {{std::string(kAccessHeader), relay->address().secret}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(GitPushRelay, BodiesUpToOnePieceGoWholeAndLargerOnesInPiecesThenOneCommit) {
  struct Case {
    std::size_t size;
    std::vector<std::string> uploads;  // "offset" of each piece
  };
  // The edges of the split: exactly 1,048,576 bytes go whole, one byte more makes a second piece
  // of a single byte, and 2,097,152 bytes make two full pieces with no empty third at offset
  // 2097152.
  const Case cases[] = {{kPieceSize, {}}, {kPieceSize + 1, {"offset=0", "offset=1048576"}},
                        {2 * kPieceSize, {"offset=0", "offset=1048576"}}};
  for (const auto& c : cases) {
    // The backend's log grows through all the cases, so each one looks only at the entries added
    // after this count.
    const auto before = backend->requests().size();
    // The body is filler and not a pack, so the checks look at what was forwarded and leave the
    // answer's status alone.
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
    // The extra request is the commit. It must come last, after the pieces in offset order, and
    // carries the total size in its query with an empty body.
    ASSERT_EQ(seen.size(), c.uploads.size() + 1) << c.size;
    for (std::size_t i = 0; i < c.uploads.size(); ++i) {
      EXPECT_TRUE(seen[i].path.starts_with("/git/r.git/uploads/")) << seen[i].path;
      EXPECT_EQ(seen[i].query, c.uploads[i]);
    }
    EXPECT_EQ(seen.back().path, "/git/r.git/git-receive-pack");
    EXPECT_NE(seen.back().query.find("size=" + std::to_string(c.size)), std::string::npos) << seen.back().query;
    EXPECT_EQ(seen.back().body_bytes, 0u);
  }

  // Ten bytes over one piece forces the upload route, where the path has to have a form the relay
  // can derive an upload path from. This one has not, and the answer names it.
  auto odd = post("/git/u/repo/git-receive-pack", std::string(kPieceSize + 10, 'p'));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 502);
  EXPECT_EQ(odd->body, "unexpected push path /git/u/repo/git-receive-pack");
}

TEST_F(GitPushRelay, GitPushesSmallAndLargeCommitsThroughTheRelayAndTheRemoteStaysSound) {
  const auto clone = sandbox / "clone";
  // The clone talks to the backend directly, so git itself must accept the test server's
  // certificate; the relay got the same file through its options.
  sandbox.set_env("GIT_SSL_CAINFO", backend->ca_file().string());
  auto cfg = push_config();
  // Options given with -c must stand before the subcommand, so the argument list starts as a copy
  // of the configuration.
  std::vector<std::string> clone_args = cfg;
  clone_args.insert(clone_args.end(), {"clone", "-q", "--", backend->base_url() + "/git/r.git", clone.string()});
  auto cloned = commands::git::run_git_limited(sandbox.root(), clone_args, {std::chrono::seconds(120), {}});
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;

  auto push = [&] {
    std::vector<std::string> a = cfg;
    // No remote or refspec is named: git uses the upstream that the clone set up.
    a.push_back("push");
    return commands::git::run_git_limited(clone, a, {std::chrono::seconds(300), {}});
  };
  sandbox.commit_file(clone, "small.txt", "small\n");
  auto small = push();
  ASSERT_EQ(small.exit_code, 0) << small.err;

  // Random bytes do not compress: the pack is well over one piece.
  std::mt19937 rng(7);
  // 1,600,000 bytes against a piece of 1,048,576 leaves at least 551,424 for a second piece. The
  // fixed seed gives the same content on every run.
  std::string blob(1'600'000, '\0');
  for (auto& c : blob) c = static_cast<char>(rng());
  sandbox.commit_file(clone, "large.bin", blob);
  const auto before = backend->requests().size();
  auto large = push();
  ASSERT_EQ(large.exit_code, 0) << large.err;
  // The large push went as pieces of the upload.
  std::size_t pieces = 0;
  const auto seen = backend->requests();
  // Each comparison adds 0 or 1. Starting at the earlier count keeps the small push out of the
  // sum.
  for (std::size_t i = before; i < seen.size(); ++i) pieces += seen[i].path.find("/uploads/") != std::string::npos;
  EXPECT_GE(pieces, 2u);

  const auto remote = repos / "r.git";
  EXPECT_EQ(sandbox.git(remote, {"show", "main:small.txt"}).out, "small\n");
  EXPECT_EQ(sandbox.git(remote, {"cat-file", "-s", "main:large.bin"}).out, "1600000\n");
  // fsck reads every object again and checks its hash, so a piece lost, repeated or put in the
  // wrong place would show here even though the push reported success.
  auto fsck = sandbox.git(remote, {"fsck", "--full", "--strict"});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.err;
}

TEST_F(GitPushRelay, ABackendThatIsDownGivesBadGateway) {
  const int port = paperloom_testing::free_port();
  // Only the session changes, not the relay: the site is looked up anew for the request, and the
  // failed connection becomes a 502 with a reason.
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
  // Atomic because the backend's callback may run on another thread than the test.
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
  // Much longer than the relay's 1.5 seconds, so that when the answer breaks off it is the relay
  // that ended it and not this client.
  client.set_read_timeout(20, 0);
  std::string got;
  std::string content_type;
  const auto t0 = std::chrono::steady_clock::now();
  // The two callbacks keep the header and the bytes as they arrive; the result itself is an error
  // in the end and could not supply them.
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
  // The lower bound shows that the relay did wait for more data; the upper one rules out both the
  // client's 20 seconds and the default 300.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// A backend on a plain socket that tells how much of a request's body has
// reached it so far, and answers "ok" once the body is all in.
class CountingBackend {
 public:
  CountingBackend() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is still zero at bind, so the system picks one and getsockname reads it back. On
    // failure port_ stays 0 and no thread is started, which the destructor allows for.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the port is final by then, so base_url() needs no lock, and the mutex and
    // condition variable, declared after thread_, already exist. A client that connects before
    // accept() waits in the listen queue.
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingBackend() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The shutdown above wakes an accept() that never got a client. A serve() already reading ends
    // on a whole body or when its peer closes, so the relay must be gone before this destructor
    // runs; the test declares it after the backend.
    if (thread_.joinable()) thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits until at least `n` bytes after the request's header arrived.
  bool wait_for_body(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The count is tested before the first wait, so bytes that arrived earlier are not missed.
    // False means the limit passed first.
    return cv_.wait_for(lock, limit, [&] { return body_bytes_ >= n; });
  }
  std::string head() {
    std::lock_guard lock(mu_);
    return head_;
  }
  std::size_t body_bytes() {
    std::lock_guard lock(mu_);
    return body_bytes_;
  }

 private:
  // Serves one connection and one request, keeping all bytes in buf so that a header split over
  // several reads is still found.
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string buf;
    char tmp[65536];
    for (;;) {
      const auto n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
      // Held to the end of this round and released before the next recv(), so waiting tests can
      // read the counters while the socket is idle.
      std::lock_guard lock(mu_);
      const auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head_ = buf.substr(0, end);
      // The 4 is the blank line's "\r\n\r\n": with the header ending at 100 and 250 bytes read,
      // the body has 146. For a chunked body the size lines are counted too.
      body_bytes_ = buf.size() - end - 4;
      cv_.notify_all();
      // Whole: the announced length, or the last chunk of a chunked body.
      const auto cl = head_.find("Content-Length: ");
      // "Content-Length: " is 16 characters long, and stoul stops at the end of the digits.
      // Without that header the body counts as chunked and is whole once the buffer ends in the
      // zero chunk.
      const bool whole = cl != std::string::npos ? body_bytes_ >= std::stoul(head_.substr(cl + 16))
                                                 : buf.ends_with("\r\n0\r\n\r\n");
      if (whole) break;
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-git-upload-pack-result\r\n"
                               "Content-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string head_;
  std::size_t body_bytes_ = 0;
};

// A fetch's request body is forwarded as it arrives, with its length or in
// chunks as git sent it: the backend has the first bytes while git is still
// sending, and the relay never holds the whole body.
TEST(GitPushRelayStreams, ARequestBodyIsForwardedAsItArrives) {
  constexpr std::size_t kBody = 8u << 20;
  for (const bool chunked : {false, true}) {
    CountingBackend backend;
    std::optional<Session> session = Session{"session-token", backend.base_url()};
    auto relay = start(Options{[&] { return session; }, std::nullopt});
    ASSERT_NE(relay, nullptr);
    // The last colon is the one before the port; the first belongs to "http:".
    const auto port = static_cast<std::uint16_t>(std::stoi(relay->address().base_url.substr(relay->address().base_url.rfind(':') + 1)));
    paperloom_testing::RawConnection git(port);
    ASSERT_TRUE(git.ok());
    git.send("POST /git/r.git/git-upload-pack HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kAccessHeader) + ": " +
             relay->address().secret + "\r\nContent-Type: application/x-git-upload-pack-request\r\n" +
             (chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(kBody) + "\r\n") +
             "\r\n");
    const std::string piece(256u << 10, 'f');
    auto send_piece = [&] {
      if (!chunked) return git.send(piece);
      char size[16];
      // The chunk size goes in hex: 262,144 bytes give "40000".
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      git.send(size + piece + "\r\n");
    };
    // The first MiB, then a wait: it must reach the backend before git sends the rest.
    std::size_t sent = 0;
    // Four pieces of 256 KiB. Only half of that MiB has to arrive, which leaves room for data
    // still held in buffers on the way; a relay that collected the whole body first would deliver
    // nothing yet.
    for (; sent < (1u << 20); sent += piece.size()) send_piece();
    EXPECT_TRUE(backend.wait_for_body(512u << 10, std::chrono::seconds(10)))
        << (chunked ? "chunked: " : "with length: ") << backend.body_bytes() << " bytes reached the backend";
    for (; sent < kBody; sent += piece.size()) send_piece();
    if (chunked) git.send("0\r\n\r\n");
    auto answer = git.read(std::chrono::seconds(30));
    EXPECT_EQ(answer.status, 200) << chunked;
    // The raw connection leaves the chunk framing in place, so the two bytes "ok" appear with
    // their size line and the closing zero chunk, although the backend announced a length.
    EXPECT_EQ(answer.body, "2\r\nok\r\n0\r\n\r\n") << chunked;  // the relay answers in chunks
    const std::string head = backend.head();
    EXPECT_NE(head.find("Authorization: Bearer session-token"), std::string::npos) << head;
    if (chunked) {
      EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
      // More than the 8 MiB sent, because the chunk size lines count as well; with a length the
      // count must match exactly.
      EXPECT_GT(backend.body_bytes(), kBody);
    } else {
      EXPECT_NE(head.find("Content-Length: " + std::to_string(kBody)), std::string::npos) << head;
      EXPECT_EQ(backend.body_bytes(), kBody);
    }
  }
}

// The library would read a GET's body whole before the relay sees it: git sends
// none, and one is refused unread.
TEST(GitPushRelayStreams, AGetWithABodyIsRefused) {
  // A session is present so that the refusal cannot be the 401 for a missing one.
  std::optional<Session> session = Session{"session-token", "http://127.0.0.1:1"};
  auto relay = start(Options{[&] { return session; }, std::nullopt});
  ASSERT_NE(relay, nullptr);
  const auto port = static_cast<std::uint16_t>(std::stoi(relay->address().base_url.substr(relay->address().base_url.rfind(':') + 1)));
  paperloom_testing::RawConnection git(port);
  // Announces 100,000,000 bytes and sends none: a relay that waited for the body would not answer
  // within the 10 seconds below.
  git.send("GET /git/r.git/info/refs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kAccessHeader) + ": " +
           relay->address().secret + "\r\nContent-Length: 100000000\r\n\r\n");
  auto r = git.read(std::chrono::seconds(10));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "A GET request to the git relay carries no body.");
}

}  // namespace
}  // namespace paperloom_lib::git_push_relay
