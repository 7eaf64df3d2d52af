// The loopback server's HTTP handling over a real socket: the input is what a
// local program sends (requests, pipelined or cut short), after which its side
// of the connection closes. The server must then still answer another client.
// "{port}" in the input stands for the server's port (for its Host headers).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/servers/http.h"
#include "core/runtime.h"
#include "fuzz/fuzz.h"
#include "testing/raw_http.h"

namespace {

namespace servers = paperloom_lib::servers;

servers::Server* g_server = nullptr;  // kept to the process's end

// As the program ends: the server stops, and the blocking pool's work (an
// answer still going out) finishes while the runtime it uses is still there.
void stop_at_exit() {
  g_server->stop();
  paperloom_core::runtime::shutdown();
}

servers::Server* start() {
  servers::Options o;
  o.body_limit = 1u << 20;
  o.layers.push_back(servers::Layer{servers::loopback_only, nullptr});
  std::vector<servers::Route> routes;
  routes.push_back({"GET", "/hello", [](const servers::Request& r, servers::ExchangePtr x) {
                      x->respond(servers::Response::text(200, "hi " + r.query));
                    }});
  // As the import route reads its body: JSON, echoed back once read.
  routes.push_back({"POST", "/import",
                    [](const servers::Request& r, servers::ExchangePtr x) {
                      servers::Response refusal;
                      auto body = servers::json_body(r, &refusal);
                      if (!body) return x->respond(refusal);
                      x->respond(servers::Response::json(200, *body));
                    },
                    true});
  auto s = servers::serve(std::move(o), std::move(routes));
  if (!s) paperloom_fuzz::broken("the loopback server did not start");
  g_server = s->release();
  // Registered after the runtime began, so it runs before the runtime's end.
  std::atexit(stop_at_exit);
  return g_server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static servers::Server* const server = start();
  const auto port = server->port();
  {
    // Sent, then this side closed: whatever the server answers is read until it closes too.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) paperloom_fuzz::broken("cannot connect");
    const std::string input = paperloom_testing::with_port(paperloom_fuzz::bytes(data, size), port);
    std::string_view rest = input;
    while (!rest.empty()) {
      const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        paperloom_fuzz::broken("the server kept a closed client's connection open");
      }
      char buf[8192];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(fd);
  }
  auto r = paperloom_testing::raw_request(port, paperloom_testing::http_bytes("GET", "/hello?again"));
  if (r.status != 200) paperloom_fuzz::broken("the server stopped answering");
  return 0;
}
