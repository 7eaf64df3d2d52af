// The loopback HTTP server on Boost.Beast over the runtime's io_context. Each
// connection lives on a strand of its own; handlers run on the blocking pool and
// answer through an Exchange, which posts the write back to the strand. While an
// answer is outstanding the socket is watched for the client's leaving.
#include "app/servers/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <list>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "core/json/bounded.h"
#include "core/log.h"
#include "core/text/utf8.h"
#include "core/runtime.h"
#include "core/runtime_asio.h"

namespace paperloom_lib::servers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::servers";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The media type of a Content-Type value, parameters dropped, in lower case.
std::string media_type(std::string_view value) {
  auto semi = value.find(';');
  std::string_view t = value.substr(0, semi);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return lower(t);
}

struct Shared {
  Options options;
  std::vector<Route> routes;
  // The connections open now, against `max_connections`.
  mutable std::atomic<std::size_t> open{0};
};

class Session;

// The layers a request went through, to run their `after` on the way out.
struct Passage {
  std::vector<const Layer*> passed;  // outermost first
  void apply(const Request& req, Response& res) const {
    for (auto it = passed.rbegin(); it != passed.rend(); ++it) {
      if ((*it)->after) (*it)->after(req, res);
    }
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Shared> shared)
      : socket_(std::move(socket)), shared_(std::move(shared)), timer_(socket_.get_executor()),
        pace_(socket_.get_executor()) {
    shared_->open.fetch_add(1);
    since_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    phase_.store(Phase::Fresh);
  }
  ~Session() { release(); }

  // How far the connection's request has come: since when it has been awaited
  // (the connection opened, or its last answer went out) and how many of its
  // bytes are in. Nothing once the request is whole and with its handler.
  struct Progress {
    std::chrono::steady_clock::time_point since;
    std::uint64_t bytes = 0;
  };
  std::optional<Progress> progress() const {
    const Phase phase = phase_.load();
    if (phase != Phase::AwaitingHeader && phase != Phase::InBody) return std::nullopt;
    return Progress{std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since_.load())),
                    phase == Phase::InBody ? body_bytes_.load() : 0};
  }

  // From the acceptor: gives up this connection's place for a new one, when its
  // request is not yet whole (its header or its body still coming in, at any
  // pace) and what it sent before it was accepted has been read. Its place is
  // free at once; the socket closes on its own strand.
  bool evict() {
    Phase expected = Phase::AwaitingHeader;
    if (!phase_.compare_exchange_strong(expected, Phase::Evicted)) {
      if (expected != Phase::InBody) return false;
      if (!phase_.compare_exchange_strong(expected, Phase::Evicted)) return false;
    }
    release();
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close_now(); });
    return true;
  }

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  void close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->closed_ = true;
      self->socket_.shutdown(tcp::socket::shutdown_both, ec);
      self->socket_.close(ec);
      self->timer_.cancel();
      self->pace_.cancel();
      self->release();
      self->abandon();
    });
  }

  // Ends the connection once its outstanding answer, if any, is written.
  void drain() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->draining_ = true;
      if (self->waiting_ || self->closed_) return;
      beast::error_code ec;
      self->closed_ = true;
      self->socket_.shutdown(tcp::socket::shutdown_both, ec);
      self->socket_.close(ec);
      self->timer_.cancel();
      self->pace_.cancel();
      self->release();
    });
  }

  // From any thread: the answer to the request in flight (generation `gen`).
  void deliver(std::uint64_t gen, Response res) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), gen, res = std::move(res)]() mutable {
      if (gen != self->generation_ || self->closed_) return;
      self->waiting_ = false;
      self->on_abandon_ = nullptr;  // it may hold the exchange, which holds this session
      beast::error_code ec;
      self->socket_.cancel(ec);  // ends the watch for the client's leaving
      self->write(std::move(res), self->keep_alive_ && !self->draining_);
    });
  }

  void set_abandon(std::uint64_t gen, std::function<void()> cb) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), gen, cb = std::move(cb)]() mutable {
      if (gen != self->generation_) return;
      if (self->abandoned_) {
        paperloom_core::runtime::post(std::move(cb));
        return;
      }
      if (self->waiting_) self->on_abandon_ = std::move(cb);
    });
  }

 private:
  // Gives back this connection's place among the open ones, once.
  void release() {
    if (!released_.exchange(true)) shared_->open.fetch_sub(1);
  }

  // Fresh: accepted, and what the client sent meanwhile not read yet. Such a
  // connection is never given up for another: under a flood that reconnects as
  // soon as it is closed, the server takes a new connection for every one it
  // closes, and a client whose whole request was waiting in the kernel's queue
  // would otherwise lose its place to the connections accepted after it before
  // its own strand had read a byte.
  enum class Phase : std::uint8_t { Fresh, AwaitingHeader, InBody, InRequest, Evicted };
  void await_header() {
    since_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    Phase expected = Phase::InRequest;
    phase_.compare_exchange_strong(expected, Phase::AwaitingHeader);
  }
  // False when the connection was given up for another while its header came in.
  bool take_request() {
    Phase expected = Phase::AwaitingHeader;
    if (phase_.compare_exchange_strong(expected, Phase::InRequest)) return true;
    return expected == Phase::Fresh && phase_.compare_exchange_strong(expected, Phase::InRequest);
  }

  // The first look at a new connection: reads what the client sent before it
  // was accepted. A whole header there keeps the connection's place until it
  // is taken; anything less (nothing, half a header) had its turn, and from
  // now on the connection may be given up for a new one.
  void first_look() {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    if (!ec) {
      auto room = buffer_.prepare(16 * 1024);
      const std::size_t n = socket_.read_some(room, ec);
      if (!ec) buffer_.commit(n);
      beast::error_code ignored;
      socket_.non_blocking(false, ignored);
    }
    const auto* data = static_cast<const char*>(buffer_.data().data());
    const std::string_view in(data, buffer_.size());
    if (in.find("\r\n\r\n") == std::string_view::npos) {
      Phase expected = Phase::Fresh;
      phase_.compare_exchange_strong(expected, Phase::AwaitingHeader);
    }
  }

  // Whether the body so far has come in slower than the floor rate.
  bool body_too_slow() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - body_since_);
    if (elapsed.count() <= 0) return false;
    const double owed = static_cast<double>(shared_->options.body_min_rate) * static_cast<double>(elapsed.count()) / 1e6;
    return static_cast<double>(body_bytes_.load()) < owed;
  }

  // Every quarter second while a body comes in: past the grace, a body below
  // the floor rate ends the connection.
  void pace_body() {
    pace_.expires_after(std::chrono::milliseconds(250));
    pace_.async_wait([self = shared_from_this(), gen = generation_](beast::error_code ec) {
      if (ec || self->closed_ || gen != self->generation_ || self->phase_.load() != Phase::InBody) return;
      if (std::chrono::steady_clock::now() - self->body_since_ >= self->shared_->options.body_grace &&
          self->body_too_slow()) {
        Phase expected = Phase::InBody;
        if (!self->phase_.compare_exchange_strong(expected, Phase::InRequest)) return;
        self->disarm();
        beast::error_code ignored;
        self->socket_.cancel(ignored);
        return self->write(Response::text(408, "request body too slow\n"), false);
      }
      self->pace_body();
    });
  }

  void read_body_part() {
    bhttp::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code e, std::size_t n) {
      self->body_bytes_.fetch_add(n);
      if (self->closed_ || self->phase_.load() != Phase::InBody) return;
      if (!e && !self->parser_->is_done()) return self->read_body_part();
      // The body is in (or failed): its place is its own again, unless it was
      // given up for another connection meanwhile.
      Phase expected = Phase::InBody;
      if (!self->phase_.compare_exchange_strong(expected, Phase::InRequest)) return self->close_now();
      self->pace_.cancel();
      self->on_body(e);
    });
  }

  // Closes the connection unless the request being read arrives within `limit`.
  void arm(std::chrono::milliseconds limit) {
    const std::uint64_t token = ++armed_;
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), token](beast::error_code ec) {
      if (ec || token != self->armed_ || self->closed_) return;
      self->close_now();
    });
  }
  void disarm() {
    ++armed_;
    timer_.cancel();
  }

  void read_header() {
    if (closed_) return;
    if (draining_) return close_now();
    if (phase_.load() == Phase::Fresh) {
      first_look();
    } else {
      await_header();
    }
    arm(shared_->options.header_timeout);
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    // The limit is checked after the layers have seen the header (below).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void fill_request() {
    const auto& h = parser_->get();
    request_ = Request{};
    request_.method = std::string(h.method_string());
    request_.target = std::string(h.target());
    auto q = request_.target.find('?');
    request_.path = request_.target.substr(0, q);
    if (q != std::string::npos) request_.query = request_.target.substr(q + 1);
    for (const auto& f : h) request_.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) request_.peer = ep.address().to_string();
    auto local = socket_.local_endpoint(ec);
    if (!ec) request_.local_port = local.port();
  }

  // Whether the request carries a body that has not been read.
  bool has_body() const {
    const auto& h = parser_->get();
    if (h.chunked()) return true;
    auto len = parser_->content_length();
    return len && *len > 0;
  }

  void answer_early(Response res) {
    passage_.apply(request_, res);
    // An unread body would be taken for the next request: the connection ends here.
    write(std::move(res), keep_alive_ && !has_body() && !draining_);
  }

  void on_header(beast::error_code ec) {
    disarm();
    if (!take_request()) return close_now();
    if (ec) {
      if (ec == bhttp::error::end_of_stream || closed_) return close_now();
      Response bad = Response::text(ec == bhttp::error::header_limit ? 431 : 400, "bad request\n");
      return write(std::move(bad), false);
    }
    ++generation_;
    fill_request();
    keep_alive_ = parser_->get().keep_alive();
    passage_ = Passage{};
    for (const Layer& layer : shared_->options.layers) {
      if (layer.before) {
        if (auto refused = layer.before(request_)) return answer_early(std::move(*refused));
      }
      passage_.passed.push_back(&layer);
    }
    route_ = nullptr;
    const Route* same_path = nullptr;  // a route of this path, for another method
    std::string allow;
    for (const Route& r : shared_->routes) {
      if (r.path != request_.path) continue;
      if (!same_path) same_path = &r;
      if (r.method == request_.method) {
        route_ = &r;
        break;
      }
      if (!allow.empty()) allow += ", ";
      allow += r.method;
    }
    const Route* chain = route_ ? route_ : same_path ? same_path : &shared_->options.fallback;
    for (const Layer& layer : chain->layers) {
      if (layer.before) {
        if (auto refused = layer.before(request_)) return answer_early(std::move(*refused));
      }
      passage_.passed.push_back(&layer);
    }
    if (!route_) {
      if (!allow.empty()) {
        Response res = Response::text(405, "method not allowed\n");
        res.set("Allow", allow);
        return answer_early(std::move(res));
      }
      if (!shared_->options.fallback.handler) return answer_early(Response::empty(404));
    }
    if (route_ && route_->json_body) {
      auto ct = request_.header("content-type");
      if (!ct || media_type(*ct) != "application/json") {
        return answer_early(Response::text(415, "Expected request with `Content-Type: application/json`\n"));
      }
    }
    if (auto len = parser_->content_length(); len && *len > shared_->options.body_limit) {
      return answer_early(Response::text(413, "request body too large\n"));
    }
    if (parser_->is_done()) return on_body({});
    parser_->body_limit(shared_->options.body_limit);
    arm(body_deadline());
    // The pace is counted from here; the request's age (since_) goes on from
    // its header's start, so a body in progress is no younger than its request.
    body_bytes_.store(0);
    body_since_ = std::chrono::steady_clock::now();
    Phase expected = Phase::InRequest;
    if (!phase_.compare_exchange_strong(expected, Phase::InBody)) return close_now();
    pace_body();
    read_body_part();
  }

  // The time a body may take: the grace and its declared length at the floor
  // rate (a chunked body counts as the largest allowed), never more than
  // `body_timeout`. A small body left unfinished holds its place for seconds, not a minute.
  std::chrono::milliseconds body_deadline() const {
    const auto& o = shared_->options;
    const std::uint64_t length = parser_->content_length().value_or(o.body_limit);
    const std::uint64_t rate = std::max<std::size_t>(o.body_min_rate, 1);
    const auto needed = o.body_grace + std::chrono::milliseconds(length * 1000 / rate);
    return std::min(needed, o.body_timeout);
  }

  void on_body(beast::error_code ec) {
    disarm();
    if (ec == bhttp::error::body_limit) return answer_early(Response::text(413, "request body too large\n"));
    if (ec) {
      if (closed_) return;
      return answer_early(Response::text(400, "could not read the request body\n"));
    }
    request_.body = std::move(parser_->get().body());
    const Handler& handler = route_ ? route_->handler : shared_->options.fallback.handler;
    waiting_ = true;
    abandoned_ = false;
    on_abandon_ = nullptr;
    watch();
    auto exchange = std::make_shared<ExchangeImpl>(shared_from_this(), generation_, request_, passage_);
    auto req = std::make_shared<Request>(request_);
    if (!paperloom_core::runtime::post_blocking([handler, req, exchange] {
          try {
            handler(*req, exchange);
          } catch (const std::exception& e) {
            paperloom_core::log::warn(kTarget, "handler failed", {{"error", e.what()}});
            exchange->respond(Response::text(500, "internal error\n"));
          }
        })) {
      exchange->respond(Response::text(503, "shutting down\n"));
    }
  }

  // Waits for the socket to turn readable while the answer is outstanding: an
  // end of stream then means the client left.
  void watch() {
    if (buffer_.size() > 0) return;  // a pipelined request: the client is there
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen = generation_](beast::error_code ec) {
      if (ec || gen != self->generation_ || !self->waiting_) return;
      char c;
      const ssize_t n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        self->abandon();
        beast::error_code ignored;
        self->socket_.close(ignored);
        self->closed_ = true;
        self->release();
        return;
      }
      // A wake with nothing to read: the client is still there, and its leaving
      // must still be seen.
      if (n < 0) return self->watch();
      // Bytes of a next request: the client is still there; stop watching.
    });
  }

  void abandon() {
    if (!waiting_ || abandoned_) return;
    abandoned_ = true;
    waiting_ = false;
    if (on_abandon_) paperloom_core::runtime::post(std::move(on_abandon_));
    on_abandon_ = nullptr;
  }

  void write(Response res, bool keep_alive) {
    if (closed_) return;
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    msg->version(11);
    msg->result(static_cast<unsigned>(res.status));
    for (auto& [k, v] : res.headers) msg->set(k, v);
    msg->body() = std::move(res.body);
    msg->keep_alive(keep_alive);
    msg->prepare_payload();
    bhttp::async_write(socket_, *msg, [self = shared_from_this(), msg, keep_alive](beast::error_code ec, std::size_t) {
      if (ec || !keep_alive) return self->close_now();
      self->read_header();
    });
  }

  void close_now() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
    closed_ = true;
    timer_.cancel();
    pace_.cancel();
    release();
    abandon();
  }

  class ExchangeImpl : public Exchange {
   public:
    ExchangeImpl(std::shared_ptr<Session> s, std::uint64_t gen, Request req, Passage passage)
        : session_(std::move(s)), gen_(gen), req_(std::move(req)), passage_(std::move(passage)) {}
    ~ExchangeImpl() override {
      // A handler that dropped its exchange unanswered leaves no client hanging.
      if (!done_.exchange(true)) {
        session_->deliver(gen_, Response::text(500, "no answer\n"));
      }
    }
    void respond(Response response) override {
      if (done_.exchange(true)) return;
      passage_.apply(req_, response);
      session_->deliver(gen_, std::move(response));
    }
    void on_abandon(std::function<void()> callback) override {
      session_->set_abandon(gen_, std::move(callback));
    }

   private:
    // Held, not watched: while the answer is outstanding nothing else may be
    // keeping the session (the watch for the client's leaving ends on a
    // pipelined request), and a session gone early would drop the answer and
    // close the client's connection empty.
    std::shared_ptr<Session> session_;
    std::uint64_t gen_;
    Request req_;
    Passage passage_;
    std::atomic<bool> done_{false};
  };

  tcp::socket socket_;
  std::shared_ptr<const Shared> shared_;
  asio::steady_timer timer_;
  asio::steady_timer pace_;  // the body's floor rate
  std::atomic<std::uint64_t> body_bytes_{0};
  std::uint64_t armed_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<Phase> phase_{Phase::InRequest};
  std::atomic<std::chrono::steady_clock::rep> since_{0};  // the request awaited since
  std::chrono::steady_clock::time_point body_since_{};   // its body's start (this strand only)
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;
  Passage passage_;
  const Route* route_ = nullptr;
  bool keep_alive_ = false;
  bool waiting_ = false;
  bool abandoned_ = false;
  bool closed_ = false;
  bool draining_ = false;
  std::uint64_t generation_ = 0;
  std::function<void()> on_abandon_;
};

class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(std::shared_ptr<const Shared> shared)
      : shared_(std::move(shared)), acceptor_(asio::make_strand(paperloom_core::runtime::io())) {}

  Result<std::uint16_t> bind() {
    beast::error_code ec;
    auto addr = asio::ip::make_address(shared_->options.address, ec);
    const std::string where = shared_->options.address + ":" + std::to_string(shared_->options.port);
    auto fail = [&](const beast::error_code& e) {
      return std::unexpected(paperloom_core::Error::msg("bind " + where + ": " + e.message()));
    };
    if (ec) return fail(ec);
    tcp::endpoint ep(addr, shared_->options.port);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return fail(ec);
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) return fail(ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    port_ = acceptor_.local_endpoint().port();
    return port_;
  }

  void accept() {
    acceptor_.async_accept(asio::make_strand(paperloom_core::runtime::io()),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             if (ec) {
                               if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
                               paperloom_core::log::warn(kTarget, "accept failed", {{"error", ec.message()}});
                             } else if (self->shared_->open.load() >= self->shared_->options.max_connections &&
                                        !self->admit(socket)) {
                               // Full of requests, or a quiet connection from a
                               // full queue: closed at once, so held connections
                               // cannot use up the program's file descriptors.
                               beast::error_code ignored;
                               socket.close(ignored);
                             } else {
                               auto s = std::make_shared<Session>(std::move(socket), self->shared_);
                               {
                                 std::lock_guard lock(self->mu_);
                                 self->sessions_.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
                                 self->sessions_.push_back(s);
                               }
                               s->start();
                             }
                             self->accept();
                           });
  }

  std::uint16_t port() const override { return port_; }

  // Whether a connection that came while every place is taken gets one. One
  // that brought no whole request header and has sent nothing for
  // `full_quiet` when it is accepted (it waited that long in the kernel's
  // queue) is closed at once, before a session is made for it. Giving it a
  // place would cost an older connection's and, under a flood that reconnects
  // at once, the work of starting and ending a session for every connection
  // ahead of a client in the queue: the queue then moves at the pace of an
  // accept and a close, and a client that sent its request at once reaches
  // its head that much sooner. A connection accepted the moment it came may
  // not have its request in yet: it takes a place as before, as does one with
  // a whole header.
  bool admit(tcp::socket& socket) {
    if (!brought_whole_header(socket) && quiet_for(socket) >= shared_->options.full_quiet) {
      // What it sent is taken, so that it sees the connection end rather than reset.
      (void)::recv(socket.native_handle(), peek_.data(), peek_.size(), MSG_DONTWAIT);
      return false;
    }
    return make_room();
  }

  // How long the connection has sent nothing: since its last bytes, or since
  // it opened (the kernel's TCP_INFO, in milliseconds); none when it cannot tell.
  static std::chrono::milliseconds quiet_for(tcp::socket& socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
  }

  // Whether the bytes a new connection has sent so far hold a whole request
  // header (read without taking them: its session reads them all).
  bool brought_whole_header(tcp::socket& socket) {
    const ssize_t n = ::recv(socket.native_handle(), peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    return std::string_view(peek_.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
  }

  // Frees the place of the connection that has made the least progress in
  // the longest time: the one whose request, header or body, has been awaited
  // longest (of two awaited as long, the one with fewer bytes in). A new
  // client's request is the youngest, so however fast the others send, none
  // of them can keep it out; the connection that goes is one that had its turn longest.
  bool make_room() {
    std::lock_guard lock(mu_);
    for (;;) {
      std::shared_ptr<Session> oldest;
      Session::Progress worst{};
      for (const auto& w : sessions_) {
        auto s = w.lock();
        if (!s) continue;
        auto p = s->progress();
        if (p && (!oldest || p->since < worst.since || (p->since == worst.since && p->bytes < worst.bytes))) {
          oldest = std::move(s);
          worst = *p;
        }
      }
      if (!oldest) return false;
      // It may have taken its header meanwhile: then the next one.
      if (oldest->evict()) return true;
    }
  }

  void stop() override { end(false); }
  void drain() override { end(true); }

  void end(bool gently) {
    // The listening socket is closed before this returns, so that a request
    // sent right after a stop finds nothing listening. The close runs on the
    // acceptor's strand (asio objects are not shared between threads); the wait
    // is bounded in case that strand cannot run.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(acceptor_.get_executor(), [self = shared_from_this(), closed] {
      beast::error_code ec;
      self->acceptor_.close(ec);
      closed->set_value();
    });
    (void)done.wait_for(std::chrono::seconds(2));
    std::list<std::weak_ptr<Session>> sessions;
    {
      std::lock_guard lock(mu_);
      sessions.swap(sessions_);
    }
    for (auto& w : sessions) {
      if (auto s = w.lock()) gently ? s->drain() : s->close();
    }
  }

 private:
  std::shared_ptr<const Shared> shared_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::list<std::weak_ptr<Session>> sessions_;
  std::array<char, 16 * 1024> peek_{};  // the acceptor's strand only
};

// The owner's handle: stopping on destruction, while the accept loop keeps the
// implementation alive as long as it runs.
class ServerHandle : public Server {
 public:
  explicit ServerHandle(std::shared_ptr<ServerImpl> impl) : impl_(std::move(impl)) {}
  ~ServerHandle() override { stop(); }
  std::uint16_t port() const override { return impl_->port(); }
  void stop() override {
    if (!stopped_.exchange(true)) impl_->stop();
  }
  void drain() override {
    if (!stopped_.exchange(true)) impl_->drain();
  }

 private:
  std::shared_ptr<ServerImpl> impl_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ieq(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, const nlohmann::json& value) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response Response::json(int status, const nlohmann::ordered_json& value) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

void Response::set(std::string_view name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (ieq(it->first, name)) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

Result<std::unique_ptr<Server>> serve(Options options, std::vector<Route> routes) {
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->routes = std::move(routes);
  auto impl = std::make_shared<ServerImpl>(shared);
  auto port = impl->bind();
  if (!port) return std::unexpected(port.error());
  impl->accept();
  return std::unique_ptr<Server>(std::make_unique<ServerHandle>(std::move(impl)));
}

std::optional<std::string_view> visible_header(const Request& request, std::string_view name) {
  auto v = request.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return v;
}

bool is_own_host(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (host == std::string(name) + suffix) return true;
    if (port == 80 && host == name) return true;
  }
  return false;
}

std::optional<Response> loopback_only(const Request& request) {
  std::size_t hosts = 0, origins = 0;
  for (const auto& [name, value] : request.headers) {
    hosts += name == "host" ? 1 : 0;
    origins += name == "origin" ? 1 : 0;
  }
  // Two Host headers, or two Origin headers, may be read differently by the
  // next program along: a check that reads the first would pass a request
  // that another reading takes for a foreign one.
  if (hosts > 1 || origins > 1) return Response::text(400, "bad request\n");
  const std::string host(visible_header(request, "host").value_or(""));
  if (!is_own_host(host, request.local_port)) {
    paperloom_core::log::warn("paperloom_lib::commands::import_server", "import bridge: rejected non-loopback Host header",
                              {{"host", host}});
    return Response::empty(403);
  }
  // The listener is bound to the loopback address; a peer elsewhere would mean
  // a misconfigured address, and is refused all the same.
  if (!request.peer.empty() && !request.peer.starts_with("127.") && request.peer != "::1" &&
      !request.peer.starts_with("::ffff:127.")) {
    return Response::empty(403);
  }
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> json_body(const Request& request, Response* refusal) {
  auto parsed = paperloom_core::json::parse_outside<nlohmann::ordered_json>(request.body);
  if (!parsed) {
    if (refusal) {
      *refusal = Response::text(400, request.body.empty() ? "Failed to parse the request body as JSON: EOF while parsing\n"
                                                          : "Failed to parse the request body as JSON: " + parsed.error() + "\n");
    }
    return std::nullopt;
  }
  return std::move(*parsed);
}

Response unprocessable(std::string_view why) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(why) + "\n");
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return paperloom_core::text::to_valid_utf8(out);
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto amp = text.find('&', pos);
    std::string_view piece = text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      out.emplace_back(decode(piece.substr(0, eq)), eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace paperloom_lib::servers
