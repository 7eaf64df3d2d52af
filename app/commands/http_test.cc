/*
 * Runs http_fetch through the command table and compares its JSON answer with what a server on
 * this computer sent. FakeHttpServer answers by method and path and records the requests it saw,
 * so a reply has to be registered before the fetch that needs it. StatusLineServer is a bare
 * socket with its own thread, used where the wording of the status line matters. A fetch that got
 * a response, even a 404, is an answer; a command error is kept for calls that got none or were
 * refused.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/commands/command_test_util.h"
#include "testing/fake_http.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

using paperloom_testing::FakeHttpServer;

Result<Json> fetch(const Json& args) {
  CommandContext ctx;
  return testing::call(ctx, "http_fetch", args);
}

TEST(HttpFetch, PassesMethodHeadersAndBodyAndAnswersAnyStatus) {
  FakeHttpServer server;
  server.respond("POST", "/api/thing", FakeHttpServer::json("{\"error\":\"not_found\"}", 404));
  // The method is given in lower case and has to reach the route registered as "POST".
  auto answer = fetch(Json{{"url", server.base_url() + "/api/thing"},
                           {"init", {{"method", "post"}, {"headers", {{"Authorization", "Bearer t"}}}, {"body", "{}"}}}});
  ASSERT_THAT(answer, IsOk());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
  EXPECT_EQ(seen[0].body, "{}");
  // The whole object is compared, so an extra or missing key fails too. A 404 only turns "ok" to
  // false.
  EXPECT_EQ(*answer, (Json{{"ok", false}, {"status", 404}, {"statusText", "Not Found"},
                           {"body", "{\"error\":\"not_found\"}"}}));
}

TEST(HttpFetch, MethodsThatAreNoTokenAreGetAndNoAnswerIsAnError) {
  FakeHttpServer server;
  server.respond("GET", "/", FakeHttpServer::json("hi"));
  // No init, an empty method and a method with a space in it all fall back to GET, which gives the
  // count of 3 below.
  for (const Json& init : {Json(nullptr), Json{{"method", ""}}, Json{{"method", "PO ST"}}}) {
    auto answer = fetch(Json{{"url", server.base_url() + "/"}, {"init", init}});
    ASSERT_THAT(answer, IsOk()) << init.dump();
    EXPECT_EQ((*answer)["ok"], true) << init.dump();
    EXPECT_EQ((*answer)["body"], "hi");
  }
  EXPECT_EQ(server.count("GET", "/"), 3u);
  // With no scheme, or no url at all, there is no response to describe, so the command itself
  // fails.
  EXPECT_FALSE(fetch(Json{{"url", "no-scheme"}}).has_value());
  EXPECT_FALSE(fetch(Json{{"init", nullptr}}).has_value());
}

// A sign-in token is never sent in the clear over a network or to another scheme.
TEST(HttpFetch, ATokenGoesOnlyOverHttpsOrToThisComputer) {
  for (const char* url : {"http://orvanta.example/api/auth/me", "ftp://orvanta.example/x", "http://127.0.0.1@evil.example/"}) {
    // Header names ignore case, so both spellings have to be recognised as carrying a token.
    for (const char* name : {"Authorization", "authorization"}) {
      auto answer = fetch(Json{{"url", url}, {"init", {{"headers", {{name, "Bearer secret-token"}}}}}});
      ASSERT_FALSE(answer.has_value()) << url;
      // The error has to point to https without repeating the token.
      EXPECT_EQ(answer.error().display().find("secret-token"), std::string::npos);
      EXPECT_NE(answer.error().display().find("https"), std::string::npos);
    }
  }
  // Without a token an http address is fetched as before.
  FakeHttpServer server;
  server.respond("GET", "/", FakeHttpServer::json("hi"));
  // This request does carry a token over plain http. It must succeed because the server's address
  // is on this computer.
  EXPECT_THAT(fetch(Json{{"url", server.base_url() + "/"}, {"init", {{"headers", {{"Authorization", "Bearer t"}}}}}}), IsOk());
}

// A server that answers every request with one status line of its own words,
// which the scripted fake server cannot send.
class StatusLineServer {
 public:
  // The thread starts last, once the socket listens and port_ is set. A client may connect as soon
  // as the constructor returns, since the connection waits in the listen queue until serve()
  // accepts it.
  explicit StatusLineServer(std::string status_line) : line_(std::move(status_line)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one, and getsockname reads it back into the
    // same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // An ASSERT macro returns from its function, which a constructor does not allow, so the
      // failure is recorded and construction goes on.
      ADD_FAILURE() << "no listening socket";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: serve() uses fd_ until its loop ends, so the socket is closed only after
  // the join.
  ~StatusLineServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // Takes one connection at a time, waits for the end of the request headers and sends the fixed
  // answer. A request body is not waited for, which is enough for the GETs sent here.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait ends after 50 ms at the latest, so an idle server soon sees stop_ and the
      // destructor's join returns.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[2048];
      // The blank line that ends the headers may arrive split over two reads, so the search runs
      // over all the text received so far.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // Content-Length is 2 for "hi". "Connection: close" tells the client's pool not to reuse a
      // connection that is closed right after the send. MSG_NOSIGNAL keeps a client that has
      // already gone from ending the test program with SIGPIPE.
      const std::string answer = line_ + "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string line_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while serve() reads it on the other thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// statusText is the registered phrase of the code, as a browser's fetch gives
// it, whatever the server wrote; a code without one gives "".
TEST(HttpFetch, StatusTextIsTheStandardReasonPhrase) {
  struct Case {
    const char* line;
    int status;
    const char* text;
  };
  // The 503 line has no phrase at all and still gives the registered one. 299 and 599 show that
  // the server's own words are not used as a fallback.
  const Case cases[] = {
      {"HTTP/1.1 200 Everything Is Fine", 200, "OK"},
      {"HTTP/1.1 404 Nope", 404, "Not Found"},
      {"HTTP/1.1 418 Short And Stout", 418, "I'm a teapot"},
      {"HTTP/1.1 503", 503, "Service Unavailable"},
      {"HTTP/1.1 299 Custom Thing", 299, ""},
      {"HTTP/1.1 599 Network Read Timeout", 599, ""},
  };
  for (const auto& c : cases) {
    StatusLineServer server(c.line);
    auto answer = fetch(Json{{"url", server.url()}});
    ASSERT_THAT(answer, IsOk()) << c.line;
    EXPECT_EQ((*answer)["status"], c.status) << c.line;
    EXPECT_EQ((*answer)["statusText"], c.text) << c.line;
    EXPECT_EQ((*answer)["body"], "hi") << c.line;
  }
}

// The body is read in the charset its content type names, as a browser would.
TEST(HttpFetch, BodiesAreDecodedByTheirContentTypesCharset) {
  struct Case {
    const char* content_type;
    std::string bytes;
    const char* text;
  };
  // The parameter name and the charset ignore case, the value may be quoted, and other parameters
  // may come first. Bytes that do not decode become U+FFFD: the lone 0xff gives one, the cut-off
  // pair 0xe2 0x82 gives two. A missing or unknown charset is read as UTF-8.
  const std::vector<Case> cases = {
      {"text/plain; charset=ISO-8859-1", "caf\xe9 \xa3", "caf\u00e9 \u00a3"},
      {"text/html;charset=\"latin1\"", "na\xefve", "na\u00efve"},
      // Browsers read Latin-1 as windows-1252: 0x80 is the euro sign.
      {"text/plain; charset=iso-8859-1", "\x80", "\u20ac"},
      {"text/plain; format=flowed; CHARSET=Shift_JIS", "\x93\xfa\x96\x7b\x8c\xea", "\u65e5\u672c\u8a9e"},
      {"text/plain; charset=shift_jis", "\x82\xa0\xff", "\u3042\ufffd"},
      {"text/plain; charset=utf-8", "ok \xe2\x82", "ok \ufffd\ufffd"},
      {"text/plain", "\xc3\xa9", "\u00e9"},
      {"application/json", "\xe9", "\ufffd"},
      {"text/plain; charset=no-such-charset", "\xc3\xa9", "\u00e9"},
  };
  FakeHttpServer server;
  // Each case gets its own path, "/0", "/1" and so on, so one server can hold all the replies at
  // once.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    FakeHttpServer::Response r;
    r.status = 200;
    r.content_type = cases[i].content_type;
    r.body = cases[i].bytes;
    server.respond("GET", "/" + std::to_string(i), r);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto answer = fetch(Json{{"url", server.base_url() + "/" + std::to_string(i)}});
    ASSERT_THAT(answer, IsOk()) << cases[i].content_type;
    EXPECT_EQ((*answer)["body"], cases[i].text) << cases[i].content_type;
  }
}

}  // namespace
}  // namespace paperloom_lib::commands
