// The loopback server over real sockets: the host check, the refusals before
// the body is read, waiting answers and a client that leaves mid-wait.
#include "app/servers/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "testing/raw_http.h"
#include "testing/slow_flood.h"

namespace paperloom_lib::servers {
namespace {

using paperloom_testing::http_bytes;
using paperloom_testing::raw_request;
using paperloom_testing::RawConnection;

struct Fixture {
  std::unique_ptr<Server> server;
  std::promise<void> abandoned;
  ExchangePtr parked;
  std::mutex mu;

  explicit Fixture(std::size_t limit = 1024) {
    Options o;
    o.body_limit = limit;
    o.layers.push_back(Layer{loopback_only, nullptr});
    std::vector<Route> routes;
    routes.push_back({"GET", "/hello", [](const Request& r, ExchangePtr x) { x->respond(Response::text(200, "hi " + r.query)); }});
    routes.push_back({"POST", "/echo",
                      [](const Request& r, ExchangePtr x) {
                        Response refusal;
                        auto body = json_body(r, &refusal);
                        if (!body) return x->respond(refusal);
                        x->respond(Response::json(200, *body));
                      },
                      true});
    routes.push_back({"POST", "/wait", [this](const Request&, ExchangePtr x) {
                        x->on_abandon([this] { abandoned.set_value(); });
                        std::lock_guard lock(mu);
                        parked = x;  // answered later, or never
                      }});
    auto s = serve(std::move(o), std::move(routes));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    server = std::move(*s);
  }
};

// The whole Host header, port included, must be the server's own address as a
// client writes it; a request with two Host headers is refused.
TEST(LoopbackServer, HostCheckTable) {
  Fixture f;
  const std::string port = std::to_string(f.server->port());
  const std::string other = std::to_string(f.server->port() == 65535 ? 1 : f.server->port() + 1);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"127.0.0.1:" + other, 403},
      {"localhost:" + other, 403},
      {"localhost:" + port + "0", 403},
      {"localhost:0" + port, 403},
      {"127.0.0.1:" + port + ".evil.com", 403},
      {"[::1]:" + port, 403},
      {"LOCALHOST:" + port, 403},
      {"::1", 403},
      {"[::1", 403},
      {"localhost.evil.com:" + port, 403},
      {"evil.com:" + port, 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    auto r = raw_request(f.server->port(), http_bytes("GET", "/hello?x", "", "", c.host));
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "") << c.host;
    }
  }
  const auto p = f.server->port();
  // No Host header at all, and an unknown path with a foreign Host (403, not 404).
  EXPECT_EQ(raw_request(p, "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n").status, 403);
  EXPECT_EQ(raw_request(p, http_bytes("GET", "/nowhere", "", "", "evil.com")).status, 403);
  EXPECT_EQ(raw_request(p, http_bytes("GET", "/nowhere")).status, 404);
  // Two Host headers, whichever comes first.
  for (const char* second : {"evil.com", "127.0.0.1:{port}"}) {
    auto two = raw_request(p, http_bytes("GET", "/hello?x", std::string("Host: ") + second + "\r\n"));
    EXPECT_EQ(two.status, 400) << second;
  }
}

// A local program that keeps the server's connection table full of idle
// sockets does not keep a client out: each new connection takes the place of
// the one that has waited longest for its request header.
TEST(LoopbackServer, IdleConnectionsMakeRoomForAClient) {
  Fixture f;
  const auto port = f.server->port();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(idle.back()->ok());
  }
  // Half a header holds no place either.
  for (int i = 0; i < 20; ++i) idle[static_cast<std::size_t>(i)]->send("GET /hello HTTP/1.1\r\nHost: 127.0");
  for (int round = 0; round < 5; ++round) {
    const auto started = std::chrono::steady_clock::now();
    auto r = raw_request(port, http_bytes("GET", "/hello?client"));
    EXPECT_EQ(r.status, 200) << "round " << round;
    EXPECT_EQ(r.body, "hi client");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "round " << round;
    // The flood comes back at once.
    for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawConnection>(port));
  }
  // The longest idle went first: the first sockets of the flood are closed.
  EXPECT_TRUE(idle.front()->closed_by_server(std::chrono::seconds(2)));
}

// While every place is taken, connections that waited in the kernel's queue
// without sending a whole request header are closed as soon as they are
// accepted, and none of them costs an older connection its place; a client
// that sent its request at once, from the same queue, still takes the place of
// the connection that waited longest.
TEST(LoopbackServer, QuietConnectionsFromAFullQueueTakeNoPlace) {
  Options o;
  o.max_connections = 4;
  o.header_timeout = std::chrono::seconds(30);
  o.full_quiet = std::chrono::milliseconds(100);
  std::vector<Route> routes;
  routes.push_back({"GET", "/hello", [](const Request& r, ExchangePtr x) { x->respond(Response::text(200, "hi " + r.query)); }});
  auto s = serve(std::move(o), std::move(routes));
  ASSERT_TRUE(s) << s.error().display();
  const auto port = (*s)->port();
  // Four idle holders, the first the one waited for longest.
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(holders.back()->ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // The runtime's threads held, so that the next connections wait in the queue.
  const unsigned threads = paperloom_core::runtime::async_threads();
  std::mutex mu;
  std::condition_variable cv;
  unsigned held = 0;
  bool release = false;
  for (unsigned i = 0; i < threads; ++i) {
    paperloom_core::runtime::post([&] {
      std::unique_lock lock(mu);
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held == threads; }));
  }
  RawConnection silent(port);
  RawConnection half(port);
  half.send("GET /hello HTTP/1.1\r\nHost: 127.0");
  RawConnection client(port);
  client.send(http_bytes("GET", "/hello?client"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  const auto reply = client.read(std::chrono::seconds(5));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hi client");
  EXPECT_TRUE(silent.closed_by_server(std::chrono::seconds(2)));
  EXPECT_TRUE(half.closed_by_server(std::chrono::seconds(2)));
  // The client took the first holder's place; the quiet ones took none.
  EXPECT_TRUE(holders[0]->closed_by_server(std::chrono::seconds(2)));
  for (std::size_t i = 1; i < holders.size(); ++i) {
    EXPECT_FALSE(holders[i]->closed_by_server(std::chrono::milliseconds(200))) << "holder " << i;
  }
}

// A request that is in keeps its place: with every place holding one that waits
// for its handler, a new connection is refused, and the requests are still answered.
TEST(LoopbackServer, RequestsInProgressKeepTheirPlaces) {
  Options o;
  o.max_connections = 4;
  o.layers.push_back(Layer{loopback_only, nullptr});
  std::mutex mu;
  std::vector<ExchangePtr> parked;
  std::vector<Route> routes;
  routes.push_back({"POST", "/wait", [&](const Request&, ExchangePtr x) {
                      std::lock_guard lock(mu);
                      parked.push_back(std::move(x));
                    }});
  routes.push_back({"GET", "/hello", [](const Request&, ExchangePtr x) { x->respond(Response::text(200, "hi")); }});
  auto s = serve(std::move(o), std::move(routes));
  ASSERT_TRUE(s.has_value());
  const auto port = (*s)->port();
  auto parked_count = [&] {
    std::lock_guard lock(mu);
    return parked.size();
  };
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(port));
    waiting.back()->send(http_bytes("POST", "/wait", "", "x"));
  }
  for (int i = 0; i < 500 && parked_count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(parked_count(), 3u);
  // The fourth place: an idle socket, which a client then takes over.
  RawConnection idle(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(raw_request(port, http_bytes("GET", "/hello")).status, 200);
  EXPECT_TRUE(idle.closed_by_server(std::chrono::seconds(2)));
  // A fourth request that waits: now no place can be freed. The answered
  // client's place is free once the server has seen it go, which a busy machine
  // may not have yet: a connection refused meanwhile is tried again.
  for (int attempt = 0; attempt < 20 && parked_count() < 4; ++attempt) {
    auto c = std::make_unique<RawConnection>(port);
    c->send(http_bytes("POST", "/wait", "", "x"));
    for (int i = 0; i < 25 && parked_count() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (parked_count() >= 4) waiting.push_back(std::move(c));
  }
  ASSERT_EQ(parked_count(), 4u);
  RawConnection refused(port);
  EXPECT_TRUE(refused.closed_by_server(std::chrono::seconds(2)));
  {
    std::lock_guard lock(mu);
    for (auto& x : parked) x->respond(Response::text(200, "done"));
  }
  for (auto& w : waiting) EXPECT_EQ(w->read(std::chrono::seconds(5)).body, "done");
}

TEST(LoopbackServer, RefusesBeforeReadingTheBody) {
  Fixture f;
  const auto port = f.server->port();
  // 405 names the method the path takes.
  auto r = raw_request(port, http_bytes("GET", "/echo"));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "POST");
  // Any Content-Type but JSON, text/plain included, and none at all: 415.
  for (std::string ct : {"Content-Type: text/plain\r\n", "Content-Type: application/x-www-form-urlencoded\r\n", ""}) {
    EXPECT_EQ(raw_request(port, http_bytes("POST", "/echo", ct, "{}")).status, 415) << ct;
  }
  EXPECT_EQ(raw_request(port, http_bytes("POST", "/echo", "Content-Type: application/json; charset=utf-8\r\n", "{\"a\":1}")).body,
            "{\"a\":1}");
  EXPECT_EQ(raw_request(port, http_bytes("POST", "/echo", "Content-Type: application/json\r\n", "")).status, 400);
  // A declared body over the limit is answered 413 at once: the client never sends it.
  RawConnection c(port);
  c.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\nContent-Length: 100000000\r\n\r\n{");
  auto big = c.read(std::chrono::seconds(5));
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(c.closed_by_server());
  // A chunked body that outgrows the limit.
  std::string chunk(2000, ' ');
  auto chunked = raw_request(port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n7d0\r\n" + chunk + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 413);
}

// A body only deep, not malformed: refused with a reason, and the server keeps answering.
TEST(LoopbackServer, DeeplyNestedBodyIsRefusedAndTheServerGoesOn) {
  Fixture f(1 << 20);
  const auto port = f.server->port();
  const std::string deep = "{\"url\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"folder\": null}";
  auto r = raw_request(port, http_bytes("POST", "/echo", "Content-Type: application/json\r\n", deep));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to parse the request body as JSON: JSON nested more than 127 levels deep\n");
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(raw_request(port, http_bytes("POST", "/echo", "Content-Type: application/json\r\n", fine)).body, fine);
  EXPECT_EQ(raw_request(port, http_bytes("GET", "/hello?x")).status, 200);
}

TEST(LoopbackServer, KeepAliveServesRequestsInTurn) {
  Fixture f;
  RawConnection c(f.server->port());
  for (int i = 0; i < 3; ++i) {
    c.send("GET /hello?n" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi n" + std::to_string(i));
  }
}

TEST(LoopbackServer, WaitingAnswerHoldsTheSocketAndSeesTheClientLeave) {
  Fixture f;
  const auto port = f.server->port();
  {
    RawConnection c(port);
    c.send(http_bytes("POST", "/wait", "", "x"));
    for (int i = 0; i < 200; ++i) {
      std::lock_guard lock(f.mu);
      if (f.parked) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Other requests are served meanwhile.
    EXPECT_EQ(raw_request(port, http_bytes("GET", "/hello")).status, 200);
  }  // the client leaves without an answer
  EXPECT_EQ(f.abandoned.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // A late answer after the client left goes nowhere and harms nothing.
  std::lock_guard lock(f.mu);
  f.parked->respond(Response::text(200, "late"));
}

TEST(LoopbackServer, AnswerFromAnotherThreadReachesTheClient) {
  Fixture f;
  RawConnection c(f.server->port());
  c.send(http_bytes("POST", "/wait", "", "x"));
  std::thread answer([&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(f.mu);
        if (f.parked) {
          f.parked->respond(Response::text(201, "done"));
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto r = c.read();
  answer.join();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "done");
}

TEST(LoopbackServer, AnAnswerAwaitedBehindAPipelinedRequestIsNotLost) {
  // The next request already read means nothing watches the socket while the
  // first answer is outstanding: the exchange alone must keep the connection.
  Fixture f;
  RawConnection c(f.server->port());
  c.send("POST /wait HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Length: 1\r\n\r\nx"
         "GET /hello?next HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: close\r\n\r\n");
  ExchangePtr parked;
  for (int i = 0; i < 500 && !parked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(f.mu);
    parked = std::exchange(f.parked, nullptr);
  }
  ASSERT_TRUE(parked);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  parked->respond(Response::text(201, "done"));
  parked.reset();
  auto first = c.read();
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "done");
  auto second = c.read();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "hi next");
}

TEST(LoopbackServer, BindFailureNamesTheAddress) {
  Fixture f;
  Options o;
  o.port = f.server->port();
  auto second = serve(std::move(o), {});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().display().starts_with("bind 127.0.0.1:" + std::to_string(f.server->port()) + ": "))
      << second.error().display();
}

TEST(LoopbackServer, FormPairs) {
  auto p = form_pairs("url=a%2Bb+c&&x&url=2&bad=%zz&u=%FF");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"url", "a+b c"}));
  EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(p[3].second, "%zz");
  EXPECT_EQ(p[4].second, "\xEF\xBF\xBD");
}

// How long until the server ends a connection that sends `bytes` and then nothing.
std::chrono::milliseconds closed_after(std::uint16_t port, std::string_view bytes) {
  RawConnection c(port);
  EXPECT_TRUE(c.ok());
  c.send(bytes);
  const auto start = std::chrono::steady_clock::now();
  const auto reply = c.read(std::chrono::seconds(10));
  EXPECT_EQ(reply.status, 0) << reply.head;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A connection that never completes its request is closed after a short while,
// whether it sent nothing, half a header or a body shorter than it promised;
// a request that waits for its answer keeps the connection past that.
TEST(LoopbackServer, IncompleteRequestsAreClosedAndWaitingAnswersAreNot) {
  ExchangePtr parked;
  std::mutex mu;
  Options o;
  o.header_timeout = std::chrono::milliseconds(300);
  o.body_timeout = std::chrono::milliseconds(600);
  std::vector<Route> routes;
  routes.push_back({"GET", "/hello", [](const Request&, ExchangePtr x) { x->respond(Response::text(200, "hi")); }});
  routes.push_back({"POST", "/wait", [&](const Request&, ExchangePtr x) {
                      std::lock_guard lock(mu);
                      parked = x;
                    }});
  auto s = serve(std::move(o), std::move(routes));
  ASSERT_TRUE(s) << s.error().display();
  const auto port = (*s)->port();
  const std::string_view cases[] = {"", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n",
                                    "POST /wait HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 10\r\n\r\nabc"};
  for (auto bytes : cases) {
    const auto took = closed_after(port, bytes);
    EXPECT_GE(took.count(), 200) << bytes;
    EXPECT_LT(took.count(), 5000) << bytes;
  }
  // An idle connection between two requests is closed the same way.
  {
    RawConnection c(port);
    c.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read(std::chrono::seconds(10)).status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // A waiting answer: well past both limits, the client still gets it.
  RawConnection waiting(port);
  waiting.send("POST /wait HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(parked);
    parked->respond(Response::text(200, "late"));
    parked.reset();
  }
  const auto late = waiting.read(std::chrono::seconds(10));
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "late");
}

// Bodies that come in a byte at a time hold no place: with every place taken
// by one, a client with a whole request is still answered at once, again and
// again, and each dribbler is closed once its grace is over.
TEST(LoopbackServer, SlowBodiesMakeRoomForAClient) {
  Options o;
  o.max_connections = 16;
  o.body_grace = std::chrono::milliseconds(1500);
  o.header_timeout = std::chrono::seconds(30);
  o.body_timeout = std::chrono::seconds(60);
  std::vector<Route> routes;
  routes.push_back({"POST", "/echo", [](const Request& r, ExchangePtr x) { x->respond(Response::text(200, r.body)); }});
  auto s = serve(std::move(o), std::move(routes));
  ASSERT_TRUE(s) << s.error().display();
  const auto port = (*s)->port();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 100000\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> slow;
  auto flood = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      slow.push_back(std::make_unique<RawConnection>(port));
      slow.back()->send(head + "x");
    }
  };
  flood(16);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int round = 0; round < 4; ++round) {
    for (auto& c : slow) c->send("x");  // a byte each, now and then
    const auto started = std::chrono::steady_clock::now();
    auto r = raw_request(port, http_bytes("POST", "/echo", "", "whole"));
    EXPECT_EQ(r.status, 200) << "round " << round;
    EXPECT_EQ(r.body, "whole") << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "round " << round;
    flood(4);  // the dribblers come back
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One that keeps to its byte a second is answered 408 and closed after its grace.
  RawConnection late(port);
  late.send(head + "x");
  const auto started = std::chrono::steady_clock::now();
  paperloom_testing::RawReply reply;
  std::thread drip([&] {
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      late.send("x");
    }
  });
  reply = late.read(std::chrono::seconds(10));
  drip.join();
  EXPECT_EQ(reply.status, 408);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  // A body that arrives at a fair pace is read whole, however long it takes past the grace.
  RawConnection steady(port);
  steady.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 20000\r\n\r\n");
  for (int i = 0; i < 20; ++i) {
    steady.send(std::string(1000, 'y'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto whole = steady.read(std::chrono::seconds(10));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 20000u);
}

// A flood that sends its bodies just above the floor rate, each of them
// owed well past the grace, takes every place the server has and comes back
// as soon as a place is given up; whether it is 128 or 1,000 connections, a
// client with a whole request is answered, every time, where a server that
// kept the flood's places would close it unanswered. The flood's connections
// that had their turn longest give up their places, and the flood still
// sends: none of its bodies was refused for its pace.
TEST(LoopbackServer, BodiesJustAboveTheFloorRateCannotKeepAClientOut) {
  for (const std::size_t flooders : {std::size_t{128}, std::size_t{1000}}) {
    SCOPED_TRACE("flood of " + std::to_string(flooders));
    if (!paperloom_testing::ensure_open_files(2 * flooders + 512)) {
      GTEST_SKIP() << "the limit on open files is too low for " << flooders << " connections";
    }
    Options o;  // the program's own limits: 128 places, a floor of 4,096 B/s
    std::vector<Route> routes;
    routes.push_back({"POST", "/echo", [](const Request& r, ExchangePtr x) { x->respond(Response::text(200, r.body)); }});
    auto s = serve(std::move(o), std::move(routes));
    ASSERT_TRUE(s) << s.error().display();
    const auto port = (*s)->port();
    const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 100000\r\n\r\n";
    const std::string whole = http_bytes("POST", "/echo", "", "whole");
    const auto alone = paperloom_testing::slowest_alone(port, whole, 200);
    ASSERT_TRUE(alone);
    paperloom_testing::SlowFlood flood(port, head, flooders, 4400, 100000, std::chrono::minutes(4));
    for (int i = 0; i < 1000 && !flood.all_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(flood.all_started());
    // Every place holds a body on its way meanwhile.
    const double taken = paperloom_testing::reopened_per_second(flood, std::chrono::milliseconds(500));
    const auto bound = paperloom_testing::flood_bound(*alone, flooders > 128 ? flooders - 128 : 0, taken);
    const auto sent_before = flood.body_bytes();
    const auto closed_before = flood.closed_unanswered();
    int served = 0;
    for (int round = 0; round < 20; ++round) {
      const auto t = paperloom_testing::timed_request(port, whole, 2 * bound.bound);
      const auto judged = paperloom_testing::round_bound(bound, t.took, *alone, flooders > 128 ? flooders - 128 : 0, flood);
      EXPECT_EQ(t.reply.status, 200) << "round " << round << " after " << t.took.count() << " ms, " << judged.describe();
      EXPECT_LE(t.took, judged.bound) << "round " << round << ", " << judged.describe();
      if (t.reply.status == 200 && t.reply.body == "whole") ++served;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(served, 20);
    // The clients got in at the flood's expense, while it held the server.
    EXPECT_GT(flood.closed_unanswered(), closed_before);
    EXPECT_TRUE(flood.running());
    // The flood really was sending throughout, at its pace.
    EXPECT_GT(flood.body_bytes() - sent_before, 20u * 4400u);
    flood.stop();
  }
}

// Connections past the bound, while every place holds a request, are closed
// as soon as they are accepted; once one of the held ones ends, a new one is
// served again.
TEST(LoopbackServer, ConnectionsBeyondTheBoundAreRefusedAtOnce) {
  Options o;
  o.header_timeout = std::chrono::seconds(30);
  o.max_connections = 3;
  std::mutex mu;
  std::vector<ExchangePtr> holding;
  std::vector<Route> routes;
  routes.push_back({"GET", "/status", [](const Request&, ExchangePtr x) { x->respond(Response::text(200, "up")); }});
  routes.push_back({"GET", "/hold", [&](const Request&, ExchangePtr x) {
                      std::lock_guard lock(mu);
                      holding.push_back(std::move(x));
                    }});
  auto s = serve(std::move(o), std::move(routes));
  ASSERT_TRUE(s) << s.error().display();
  const auto port = (*s)->port();
  std::vector<std::unique_ptr<RawConnection>> held;
  // One at a time, so the i-th exchange held is the i-th connection's.
  for (std::size_t i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(held.back()->ok());
    held.back()->send(http_bytes("GET", "/hold"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (holding.size() == i + 1) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "hold " << i << " never reached its route";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (int i = 0; i < 2; ++i) {
    const auto took = closed_after(port, http_bytes("GET", "/status"));
    EXPECT_LT(took.count(), 2000);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(holding.size(), 3u);
    holding.back()->respond(Response::text(200, "held"));
  }
  EXPECT_EQ(held.back()->read(std::chrono::seconds(5)).body, "held");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its end seen
  RawConnection again(port);
  again.send(http_bytes("GET", "/status"));
  const auto reply = again.read(std::chrono::seconds(10));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "up");
}

}  // namespace
}  // namespace paperloom_lib::servers
