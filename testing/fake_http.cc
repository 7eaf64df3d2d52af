/*
 * Runs an httplib server on a loopback port and answers from a list of routes that a test can fill
 * in while it runs. Catch-all handlers for six HTTP verbs pass requests to Impl::handle, which
 * logs a copy, picks a route's handler and turns the Response it returns into a plain, paused,
 * truncated or chunked body. The listener has its own thread, so the route list and the request
 * log share one mutex between test and server. Construction returns once the server is running;
 * destruction flags stalled streams, stops the server and joins the thread, in that order.
 */
#include "testing/fake_http.h"

#include <httplib.h>

#include <fstream>
#include "testing/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace paperloom_testing {

namespace {
std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 0x7F.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::string FakeHttpServer::Request::header(std::string_view name) const {
  // Impl::handle stores names in lower case, so lowering the argument makes the lookup ignore
  // case. A missing header and one sent with an empty value both give an empty string.
  auto it = headers.find(lower(std::string(name)));
  return it == headers.end() ? std::string() : it->second;
}

std::string FakeHttpServer::Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

struct FakeHttpServer::Impl {
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  std::unique_ptr<httplib::Server> server;
  std::atomic<bool> stopping{false};  // stalled streams give up their connection
  // Stays empty for a plain HTTP server; base_url() picks the scheme by it.
  std::filesystem::path ca;
  std::thread thread;
  int port = 0;
  // Guards routes and requests. It is not recursive, so handle() copies the chosen handler and
  // releases the lock before calling it: a handler may then call on() or requests() without
  // deadlock, and a slow one does not hold up other requests.
  mutable std::mutex mutex;
  std::vector<Route> routes;
  std::vector<Request> requests;

  void handle(const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.body = req.body;
    for (const auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    for (const auto& [k, f] : req.files) r.parts.emplace(k, Request::Part{f.filename, f.content_type, f.content});

    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Logged before the answer is made, so requests() already shows a request whose answer is
      // delayed, stalled or a 404.
      requests.push_back(r);
      // The latest route for a path wins, so a test can change its answer.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        bool prefix = !it->path.empty() && it->path.back() == '*';
        bool match = prefix ? r.path.compare(0, it->path.size() - 1, it->path, 0, it->path.size() - 1) == 0
                            : r.path == it->path;
        if (it->method == r.method && match) {
          handler = it->handler;
          break;
        }
      }
    }
    Response out = handler ? handler(r) : Response{404, R"({"error":"not found"})"};
    if (out.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(out.delay_ms));
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    // The first mode that applies wins: pieces or stall, then chunked, then truncate_at, then
    // pause_at, then a plain body. A truncate_at set together with chunked therefore has no
    // effect.
    if (!out.pieces.empty() || out.stall) {
      struct Stream {
        std::vector<std::string> pieces;
        std::size_t next = 0;
        int delay_ms = 0;
        bool stall = false;
        std::function<void(std::size_t)> sent;
      };
      // httplib calls the provider after handle() has returned, when out is gone, so the state
      // lives on the heap and the lambda shares it.
      auto st = std::make_shared<Stream>(Stream{std::move(out.pieces), 0, out.piece_delay_ms, out.stall, out.on_piece_sent});
      // A raw pointer is enough here: the destructor stops the server and joins its thread before
      // Impl is freed.
      std::atomic<bool>* stopping = &this->stopping;
      res.set_chunked_content_provider(out.content_type, [st, stopping](std::size_t, httplib::DataSink& sink) {
        while (st->next < st->pieces.size() && st->pieces[st->next].empty()) ++st->next;
        // Each call sends one piece. Empty ones were skipped above because a zero-length chunk
        // means the end in chunked encoding. Indexes still count them: {"a", "", "b"} reports 0
        // and then 2.
        if (st->next < st->pieces.size()) {
          if (st->next > 0 && st->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(st->delay_ms));
          const std::size_t i = st->next++;
          const bool ok = sink.write(st->pieces[i].data(), st->pieces[i].size());
          if (st->sent) st->sent(i);
          return ok;
        }
        if (st->stall) {
          while (!stopping->load() && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          // Returning false drops the connection without the closing chunk, so a client that is
          // still there sees an unfinished body, not a normal end.
          return false;
        }
        sink.done();
        return true;
      });
    } else if (out.chunked) {
      auto body = std::make_shared<std::string>(out.body);
      // Clamped so that a pause point past the end cannot read beyond the body. Without pause_at
      // the first write covers everything and the sleeping branch is never reached.
      const std::size_t at = out.pause_at ? std::min(*out.pause_at, body->size()) : body->size();
      const int pause = out.pause_ms;
      res.set_chunked_content_provider(out.content_type,
                                       [body, at, pause](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset < at) return sink.write(body->data() + offset, at - offset);
                                         if (offset < body->size()) {
                                           std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                                           return sink.write(body->data() + offset, body->size() - offset);
                                         }
                                         sink.done();
                                         return true;
                                       });
    } else if (out.truncate_at && *out.truncate_at < out.body.size()) {
      auto body = std::make_shared<std::string>(out.body);
      std::size_t cut = *out.truncate_at;
      res.set_content_provider(body->size(), out.content_type,
                               [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The full length is announced, then the transfer is cut. With a
                                 // 10000-byte body and cut 100, the first call writes 100 bytes
                                 // and the next one, at offset 100, returns false.
                                 if (offset < cut) {
                                   sink.write(body->data() + offset, cut - offset);
                                   return true;
                                 }
                                 return false;  // drop the connection mid-body
                               });
    } else if (out.pause_at && *out.pause_at < out.body.size()) {
      auto body = std::make_shared<std::string>(out.body);
      std::size_t at = *out.pause_at;
      int pause = out.pause_ms;
      res.set_content_provider(body->size(), out.content_type,
                               [body, at, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // With at 4 and a 10-byte body, the first call writes 4 bytes;
                                 // the next, at offset 4, sleeps and writes the other 6. With at 0
                                 // the sleep comes before any body byte, though not before the
                                 // headers.
                                 if (offset < at) return sink.write(body->data() + offset, at - offset);
                                 std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                                 return sink.write(body->data() + offset, body->size() - offset);
                               });
    } else {
      res.set_content(out.body, out.content_type);
    }
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  start();
}

FakeHttpServer::FakeHttpServer(const std::filesystem::path& dir) : impl_(std::make_unique<Impl>()) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  impl_->ca = dir / "ca.pem";
  const std::string ec = "ec:" + (dir / "params.pem").string();
  auto step = [](const std::vector<std::string>& argv) {
    auto r = run_process(argv);
    if (r.exit_code != 0) throw std::runtime_error(argv[0] + " " + argv[1] + ": " + r.err);
  };
  // The order matters: the curve parameters feed both -newkey calls, and the authority's
  // certificate and key must exist before they can sign the server's request. A failing command
  // throws and ends construction.
  step({"openssl", "ecparam", "-name", "prime256v1", "-out", (dir / "params.pem").string()});
  step({"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", (dir / "ca.key").string(), "-out",
        impl_->ca.string(), "-days", "2", "-subj", "/CN=Paperloom Test CA"});
  step({"openssl", "req", "-newkey", ec, "-nodes", "-keyout", (dir / "server.key").string(), "-out",
        (dir / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
  {
    // The inner scope closes the stream, which flushes the file before openssl reads it. Clients
    // check an IP address against the subjectAltName entries, so the address has to stand there as
    // well as in the subject.
    std::ofstream ext(dir / "ext.cnf");
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  step({"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", impl_->ca.string(), "-CAkey",
        (dir / "ca.key").string(), "-CAcreateserial", "-out", (dir / "server.pem").string(), "-days", "2",
        "-extfile", (dir / "ext.cnf").string()});
  auto tls = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(), (dir / "server.key").c_str());
  if (!tls->is_valid()) throw std::runtime_error("the TLS server did not take its certificate");
  impl_->server = std::move(tls);
  start();
}

std::filesystem::path FakeHttpServer::ca_file() const { return impl_->ca; }

void FakeHttpServer::start() {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server->Get(".*", h);
  impl_->server->Post(".*", h);
  impl_->server->Put(".*", h);
  impl_->server->Patch(".*", h);
  impl_->server->Delete(".*", h);
  impl_->server->Options(".*", h);
  // One request per connection: a client that keeps idle connections open (the
  // process-wide ones do) would otherwise hold up stop() for the keep-alive time.
  impl_->server->set_keep_alive_max_count(1);
  // Binding happens on the caller's thread, so the port is known, and a failure can be thrown,
  // before the listener thread exists. The destructor does not run for a constructor that throws,
  // and destroying a joinable std::thread would end the process.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake HTTP server could not bind");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  // Must come before stop() and join(): a stalled provider loops until it sees this flag or loses
  // its client, and its worker would keep the join waiting.
  impl_->stopping = true;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const {
  return (impl_->ca.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(impl_->port);
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeHttpServer::respond(std::string method, std::string path, Response response) {
  on(std::move(method), std::move(path), [response](const Request&) { return response; });
}

void FakeHttpServer::respond_sequence(std::string method, std::string path, std::vector<Response> responses) {
  // The counter is shared because handle() copies the handler for each request; a counter held by
  // value would start again in each copy. It has its own mutex since handlers run outside the
  // server's lock.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  on(std::move(method), std::move(path), [responses, state](const Request&) {
    std::lock_guard lock(state->first);
    // With two answers, requests one to four get indexes 0, 1, 1, 1.
    std::size_t i = std::min(state->second, responses.size() - 1);
    ++state->second;
    return responses[i];
  });
}

FakeHttpServer::Response FakeHttpServer::json(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeHttpServer::Response FakeHttpServer::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.body.clear();
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can walk it while new requests are being logged.
  return impl_->requests;
}

std::size_t FakeHttpServer::count(std::string_view method, std::string_view path) const {
  // Compares the exact path without its query, so "/a?x=1" counts as "/a". A "*" has no special
  // meaning here, unlike in on().
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                [&](const Request& r) { return r.method == method && r.path == path; }));
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace paperloom_testing
