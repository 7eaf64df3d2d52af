// The program's own small HTTP/1.1 servers on the loopback interface (the
// import bridge with the Word add-in API, the MCP server). Handlers see plain
// records; the server code itself (Boost.Beast) stays in http.cc.
//
// A handler answers through its Exchange, at once or later from any thread: a
// request that waits (a pairing prompt) holds its socket, never a thread. The
// request is read in two steps: its header first, then, only when no check
// refuses it, a body of at most `body_limit` bytes, so a refused or oversized
// request is answered without reading it whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace paperloom_lib::servers {

using paperloom_core::Result;

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

struct Request {
  std::string method;  // "GET"
  std::string target;  // as sent, query included
  std::string path;    // the target without its query
  std::string query;   // after the first "?", undecoded
  Headers headers;
  std::string body;
  std::string peer;  // the peer's address, "127.0.0.1"
  std::uint16_t local_port = 0;  // the port the server answers on

  // The first header of that name (any case), as sent.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;  // names as written
  std::string body;

  static Response empty(int status);
  static Response text(int status, std::string body);
  // The value as JSON with the content type application/json.
  static Response json(int status, const nlohmann::json& value);
  static Response json(int status, const nlohmann::ordered_json& value);
  // Sets (replacing) one header.
  void set(std::string_view name, std::string value);
};

// One request on its way to an answer. Only the first respond counts.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual void respond(Response response) = 0;
  // Called once, on a runtime thread, when the client leaves before the answer
  // (its side of the connection closed); not called once answered.
  virtual void on_abandon(std::function<void()> callback) = 0;
};
using ExchangePtr = std::shared_ptr<Exchange>;

using Handler = std::function<void(const Request&, ExchangePtr)>;

// A check on the header alone (it runs on a runtime thread and must not block);
// an answer stops the request there.
using Gate = std::function<std::optional<Response>(const Request&)>;

// A layer around a route: `before` may answer at once; `after` touches every
// answer that comes back out through it (the server's own refusals included).
struct Layer {
  Gate before;
  std::function<void(const Request&, Response&)> after;
};

struct Route {
  std::string method;
  std::string path;  // exact
  Handler handler;
  // Refuses, before reading the body, a Content-Type other than application/json
  // (415), as a JSON reader would.
  bool json_body = false;
  std::vector<Layer> layers;  // outermost first, after the server's own
};

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;              // 0: any free port
  std::size_t body_limit = 2u << 20;  // larger bodies get 413 unread
  // A connection that has not sent a whole request header this long after it
  // opened (or after its last answer) is closed. Its body then has a deadline
  // that grows with its size: `body_grace` plus its declared length at
  // `body_min_rate` (a chunked one counts as `body_limit`), `body_timeout` at
  // most. Waiting for a handler's answer (a pairing prompt, an MCP call)
  // counts against neither: the handler keeps its own limit.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // A body must also arrive at `body_min_rate` bytes a second at least, counted
  // from the end of its header: one that falls below it is answered 408 and
  // closed once `body_grace` has passed.
  std::size_t body_min_rate = 4096;
  std::chrono::milliseconds body_grace{std::chrono::seconds(2)};
  // Open connections at most. When all are open, a new one takes the place of
  // the connection that has made the least progress in the longest time: the
  // one whose request (its header, or its body at whatever pace) has been
  // awaited longest. No rate is fast enough to hold a place against a new
  // client, whose request is always the youngest. A request that is whole
  // (waiting for its handler's answer) keeps its place, and when every place
  // holds one, the new connection is closed.
  std::size_t max_connections = 128;
  // While every place is taken, a new connection that has not sent a whole
  // request header and has sent nothing for this long when it is accepted (it
  // waited that long in the kernel's queue of connections not yet accepted)
  // takes no place: it is closed at once, and no older connection gives up its
  // place for it. A client that sends its request at once behind a flood of
  // such connections reaches the head of the queue in the time it takes to
  // accept and close them, not to give each a place and take it back.
  std::chrono::milliseconds full_quiet{100};
  std::vector<Layer> layers;           // around everything, outermost first
  // For a path no route has: its layers and handler (method and path unused);
  // without a handler, 404 with an empty body.
  Route fallback;
};
// Handlers run on the blocking pool, so they may read files and the index.

class Server {
 public:
  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
  // Closes the listener and every open connection; waiting exchanges are abandoned.
  virtual void stop() = 0;
  // Closes the listener and the idle connections; a connection whose answer is
  // outstanding still writes it, then closes.
  virtual void drain() = 0;
};

// Binds and starts serving on the runtime's io_context. The error text reads
// "bind <address>:<port>: <system error>".
Result<std::unique_ptr<Server>> serve(Options options, std::vector<Route> routes);

// ---- loopback checks, for every server of the program ----------------------------------

// A header value made only of tab and 0x20..0x7E; anything else counts as absent.
std::optional<std::string_view> visible_header(const Request& request, std::string_view name);

// The Host header is the server's own address as a client writes it:
// "127.0.0.1:<port>" or "localhost:<port>" (the name alone only on port 80).
bool is_own_host(std::string_view host, std::uint16_t port);

// Refuses a request with two Host headers or two Origin headers (400), and with 403 and an empty body
// a request whose Host is not the server's own address (is_own_host) or whose
// peer is not on the loopback interface.
std::optional<Response> loopback_only(const Request& request);

// The JSON body of a request, or the reader's refusal (400, plain text) for a body
// that is not JSON, an empty one included. (415 comes from the route's `json_body`.)
std::optional<nlohmann::ordered_json> json_body(const Request& request, Response* refusal);
// 422 with the reader's text, for JSON of the wrong shape.
Response unprocessable(std::string_view why);

// Reads the query as form data (+ is a blank, %XX a byte); pieces in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

}  // namespace paperloom_lib::servers
