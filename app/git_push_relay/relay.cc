#include "app/git_push_relay/relay.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <charconv>
#include <deque>
#include <mutex>
#include <thread>

#include "app/chunked_upload/chunked_upload.h"
#include "app/crypto/random.h"
#include "core/log.h"
#include "core/net/http.h"

namespace paperloom_lib::git_push_relay {
namespace {

using namespace std::chrono_literals;
namespace net = paperloom_core::net;

constexpr std::string_view kTarget = "paperloom_lib::git_push_relay";
constexpr std::string_view kForwarded[] = {"accept",      "accept-encoding", "content-encoding",
                                           "content-type", "git-protocol",   "user-agent"};
constexpr std::string_view kRelayed[] = {"cache-control", "content-encoding", "content-type", "expires", "pragma"};

std::once_flag endpoint_once;
Endpoint endpoint_cell;
std::atomic<bool> endpoint_set{false};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string hex_secret() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : crypto::random_bytes(16)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Every value the request carries under each listed name, in list order.
std::vector<std::pair<std::string, std::string>> pick(const httplib::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto name : kForwarded) {
    for (const auto& [k, v] : headers) {
      if (lower(k) == name) out.emplace_back(std::string(name), v);
    }
  }
  return out;
}

// The backend's answer as it arrives: its status and headers once they are in,
// then its body piece by piece, handed to git as it comes. At most about one
// piece waits here; the transfer waits while git reads.
struct Stream {
  std::mutex m;
  std::condition_variable cv;
  bool head = false;   // status and headers are in
  bool done = false;   // the exchange with the backend ended
  bool gone = false;   // git left, or the answer was dropped: the transfer stops
  std::optional<std::string> error;  // no answer at all, or its body broke off
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  std::thread worker;

  void stop() {
    {
      std::lock_guard lock(m);
      gone = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
  }
};

// Git's request body on its way to the backend: the handler's thread reads it
// from git and puts it in; the transfer's thread takes it out as it sends. At
// most about one piece waits here, so a body of any size is never held whole.
struct Pipe {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  std::size_t taken = 0;  // of the front piece
  bool ended = false;     // git's body is all in
  bool broken = false;    // reading git's body failed
  bool closed = false;    // the transfer ended: nothing more is taken

  // Waits for room; false once the transfer no longer takes anything.
  bool put(const char* data, std::size_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return closed || queued < kPieceSize; });
    if (closed) return false;
    pieces.emplace_back(data, n);
    queued += n;
    lock.unlock();
    cv.notify_all();
    return true;
  }
  void finish(bool whole) {
    {
      std::lock_guard lock(m);
      (whole ? ended : broken) = true;
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(m);
      closed = true;
    }
    cv.notify_all();
  }
  // For the transfer: bytes into `into`, 0 at the end, nothing when git's body broke off.
  std::optional<std::size_t> take(char* into, std::size_t size) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return !pieces.empty() || ended || broken; });
    if (pieces.empty()) {
      if (broken) return std::nullopt;
      return 0;
    }
    std::string& front = pieces.front();
    const std::size_t n = std::min(size, front.size() - taken);
    std::memcpy(into, front.data() + taken, n);
    taken += n;
    queued -= n;
    if (taken == front.size()) {
      pieces.pop_front();
      taken = 0;
    }
    lock.unlock();
    cv.notify_all();
    return n;
  }
};

// A forwarded request's body: bytes at hand, or git's body read as it arrives.
struct Body {
  std::string bytes;
  const httplib::ContentReader* reader = nullptr;
  std::optional<std::uint64_t> length;  // what git announced
};

void keep_head(Stream& st, const net::Response& r) {
  st.status = r.status;
  st.headers.clear();
  for (auto name : kRelayed) {
    if (auto v = r.headers.get(name)) st.headers.emplace_back(std::string(name), std::string(*v));
  }
  st.head = true;
}

// Sends the request on a thread of its own, feeding it git's body as that
// arrives, and waits for the answer's head; the answer's body then streams into
// `res`. Gives the error text when no answer came.
std::optional<std::string> forward(const net::Client& client, const std::string& method, const std::string& url,
                                   std::vector<std::pair<std::string, std::string>> headers, const std::string& token,
                                   Body body, std::chrono::milliseconds read_limit, httplib::Response& res) {
  auto st = std::make_shared<Stream>();
  auto req = std::make_shared<net::Request>();
  req->method = method;
  req->url = url;
  req->headers = std::move(headers);
  req->headers.emplace_back("Authorization", "Bearer " + token);
  std::shared_ptr<Pipe> pipe;
  if (body.reader) {
    pipe = std::make_shared<Pipe>();
    req->body_source = [pipe](char* into, std::size_t size) { return pipe->take(into, size); };
    req->body_length = body.length;
  } else {
    req->body = std::move(body.bytes);
  }
  // A backend that goes silent mid-answer ends the request instead of holding it.
  req->stall_limit = read_limit;
  Stream* raw = st.get();
  req->on_head = [raw](const net::Response& r) {
    {
      std::lock_guard lock(raw->m);
      keep_head(*raw, r);
    }
    raw->cv.notify_all();
  };
  req->on_body = [raw](std::string_view piece, std::optional<std::uint64_t>) {
    std::unique_lock lock(raw->m);
    raw->cv.wait(lock, [&] { return raw->gone || raw->queued < kPieceSize; });
    if (raw->gone) return false;
    raw->pieces.emplace_back(piece);
    raw->queued += piece.size();
    lock.unlock();
    raw->cv.notify_all();
    return true;
  };
  req->cancelled = [raw] {
    std::lock_guard lock(raw->m);
    return raw->gone;
  };
  st->worker = std::thread([&client, req, raw, pipe] {
    auto r = client.send(*req);
    if (pipe) pipe->close();
    {
      std::lock_guard lock(raw->m);
      if (!r) {
        raw->error = "backend unreachable: " + r.error().display();
      } else {
        if (!raw->head) keep_head(*raw, *r);
        // An answer outside 2xx is kept whole by the client; it is small.
        if (!r->body.empty()) {
          raw->queued += r->body.size();
          raw->pieces.push_back(std::move(r->body));
        }
        if (r->body_error) raw->error = *r->body_error;
      }
      raw->done = true;
    }
    raw->cv.notify_all();
  });
  bool body_broke = false;
  if (pipe) {
    // The reader tells only that it failed; the socket's error says why.
    errno = 0;
    const bool whole = (*body.reader)([&](const char* data, std::size_t n) { return pipe->put(data, n); });
    const int why = errno;
    bool taken_all = false;
    {
      std::lock_guard lock(pipe->m);
      taken_all = pipe->closed;
    }
    // A transfer that ended early (the backend answered, or failed) stopped the read; that is no read failure.
    if (!whole && !taken_all) {
      body_broke = true;
      pipe->finish(false);
      paperloom_core::log::debug(kTarget, "git push relay: request body broke off",
                                 {{"error", why != 0 ? std::string(std::strerror(why)) : std::string("closed")}});
    } else {
      pipe->finish(true);
    }
  }
  {
    std::unique_lock lock(st->m);
    st->cv.wait(lock, [&] { return st->head || st->done; });
    if (!st->head) {
      std::string error = body_broke ? "reading request: the connection closed before the body ended"
                                     : st->error.value_or("backend unreachable: no answer");
      lock.unlock();
      st->stop();
      return error;
    }
    res.status = st->status;
    std::string type = "application/octet-stream";
    for (auto& [k, v] : st->headers) {
      if (k == "content-type") type = v;
      else res.set_header(k, v);
    }
    lock.unlock();
    res.set_chunked_content_provider(
        type,
        [st](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(st->m);
          st->cv.wait(lock, [&] { return !st->pieces.empty() || st->done || st->gone; });
          if (!st->pieces.empty()) {
            std::string piece = std::move(st->pieces.front());
            st->pieces.pop_front();
            st->queued -= piece.size();
            lock.unlock();
            st->cv.notify_all();
            return sink.write(piece.data(), piece.size());
          }
          // A body that broke off ends git's answer without its last chunk, so
          // git sees the cut instead of a short answer.
          if (st->gone || st->error) return false;
          lock.unlock();
          sink.done();
          return true;
        },
        [st](bool) { st->stop(); });
  }
  return std::nullopt;
}

void answer_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

const Endpoint* endpoint() { return endpoint_set.load() ? &endpoint_cell : nullptr; }

struct Relay::Impl {
  Endpoint address;
  SessionFn session;
  std::chrono::milliseconds read_limit{std::chrono::seconds(300)};
  std::unique_ptr<net::Client> client;
  httplib::Server server;
  std::thread thread;

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    if (!req.has_header(std::string(kAccessHeader)) || req.get_header_value(std::string(kAccessHeader)) != address.secret) {
      res.status = 403;
      return;
    }
    const auto signed_in = session ? session() : std::nullopt;
    if (!signed_in) return answer_text(res, 401, "Not signed in to Orvanta.");
    std::string site = signed_in->site_url;
    while (!site.empty() && site.back() == '/') site.pop_back();
    const std::string raw = req.target.empty() ? "/" : req.target;
    const std::string path = raw.substr(0, raw.find('?'));
    const std::string url = site + raw;
    auto headers = pick(req.headers);

    std::optional<std::string> failure;
    if (req.method == "POST" && path.ends_with("/git-receive-pack")) {
      failure = push(site, signed_in->token, path, url, headers, reader, res);
    } else {
      // Git's body goes on as it arrives (a fetch's negotiation can be large).
      Body body;
      if (reader != nullptr) {
        body.reader = reader;
        if (req.has_header("Content-Length")) {
          const std::string n = req.get_header_value("Content-Length");
          std::uint64_t v = 0;
          const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
          if (ec == std::errc() && end == n.data() + n.size()) body.length = v;
        }
      }
      failure = forward(*client, req.method, url, headers, signed_in->token, std::move(body), read_limit, res);
    }
    if (failure) {
      paperloom_core::log::warn(kTarget, "git push relay: request failed", {{"error", *failure}, {"path", path}});
      return answer_text(res, 502, *failure);
    }
  }

  // A push of at most one piece goes whole; a larger one as an upload in pieces,
  // read and sent piece by piece so no more than one piece is held.
  std::optional<std::string> push(const std::string& site, const std::string& token, const std::string& path,
                                  const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                                  const httplib::ContentReader* reader, httplib::Response& res) {
    std::string buffer;
    std::optional<chunked_upload::ChunkedUpload> upload;
    std::uint64_t offset = 0;
    std::optional<std::string> failure;
    auto send_piece = [&](std::size_t n) {
      const std::string piece = buffer.substr(0, n);
      if (auto err = upload->send(offset, piece)) {
        failure = std::move(err);
        return false;
      }
      buffer.erase(0, n);
      offset += n;
      return true;
    };
    auto begin_upload = [&]() -> bool {
      const std::string repo_path = path.substr(0, path.size() - std::string_view("/git-receive-pack").size());
      const std::string segment = repo_path.substr(repo_path.rfind('/') + 1);
      if (segment.size() < 4 || !segment.ends_with(".git")) {
        failure = "unexpected push path " + path;
        return false;
      }
      upload.emplace(*client, token, site + "/git/" + segment + "/uploads");
      return true;
    };
    bool ok = true;
    // The reader tells only that it failed; the socket's error says why.
    errno = 0;
    if (reader != nullptr) {
      auto take = [&](const char* data, std::size_t len) {
        buffer.append(data, len);
        if (!upload && buffer.size() <= kPieceSize) return true;
        if (!upload && !begin_upload()) return false;
        while (buffer.size() >= kPieceSize) {
          if (!send_piece(kPieceSize)) return false;
        }
        return true;
      };
      ok = (*reader)([&](const char* data, std::size_t len) {
        const bool more = take(data, len);
        errno = 0;  // what the upload left there is not the socket's
        return more;
      });
    }
    if (failure) return failure;
    if (!ok) {
      const int why = errno;
      return "reading push: " + (why != 0 ? std::string(std::strerror(why)) : std::string("the connection closed before the body ended"));
    }
    if (!upload) return forward(*client, "POST", url, headers, token, Body{std::move(buffer)}, read_limit, res);
    if (!buffer.empty() && !send_piece(buffer.size())) return failure;
    const std::string repo_path = path.substr(0, path.size() - std::string_view("/git-receive-pack").size());
    const std::string segment = repo_path.substr(repo_path.rfind('/') + 1);
    return forward(*client, "POST",
                   site + "/git/" + segment + "/git-receive-pack?upload=" + upload->upload_id() +
                       "&size=" + std::to_string(offset),
                   headers, token, Body{}, read_limit, res);
  }
};

Relay::~Relay() {
  if (!impl_) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const Endpoint& Relay::address() const { return impl_->address; }

std::unique_ptr<Relay> start(Options options) {
  auto relay = std::unique_ptr<Relay>(new Relay());
  relay->impl_ = std::make_unique<Relay::Impl>();
  auto& impl = *relay->impl_;
  const int port = impl.server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    paperloom_core::log::warn(kTarget, "git push relay failed to start: bind: " + std::string(std::strerror(errno)));
    return nullptr;
  }
  impl.address = {"http://127.0.0.1:" + std::to_string(port), hex_secret()};
  impl.session = std::move(options.session);
  impl.read_limit = options.read_limit;
  net::ClientOptions client_options;
  client_options.connect_timeout = 30s;
  client_options.follow_redirects = false;
  if (options.ca_file) client_options.ca_file = *options.ca_file;
  impl.client = std::make_unique<net::Client>(client_options);
  Relay::Impl* self = &impl;
  auto plain = [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res, nullptr); };
  auto with_body = [self](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    self->handle(req, res, &reader);
  };
  impl.server.Get(".*", plain);
  impl.server.Post(".*", with_body);
  impl.server.Put(".*", with_body);
  impl.server.Patch(".*", with_body);
  impl.server.Delete(".*", with_body);
  impl.server.Options(".*", plain);
  // The library reads the body of a GET or OPTIONS whole before its handler
  // runs; git sends none, so such a body is refused before it is read.
  impl.server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    const std::string length = req.get_header_value("Content-Length");
    if (!chunked && (length.empty() || length == "0")) return httplib::Server::HandlerResponse::Unhandled;
    if (req.get_header_value(std::string(kAccessHeader)) != self->address.secret) {
      res.status = 403;
    } else {
      answer_text(res, 400, "A " + req.method + " request to the git relay carries no body.");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  impl.thread = std::thread([self] {
    errno = 0;
    if (!self->server.listen_after_bind()) {
      const int why = errno;
      paperloom_core::log::warn(kTarget, "git push relay stopped: listen failed: " +
                                             (why != 0 ? std::string(std::strerror(why)) : std::string("the server ended")));
    }
  });
  paperloom_core::log::info(kTarget, "git push relay listening on " + impl.address.base_url);
  return relay;
}

void spawn(SessionFn session) {
  // Lives as long as the process: stopping its server from a static destructor
  // at exit would wait on a thread the exit has already frozen.
  static Relay* process_relay = nullptr;
  std::call_once(endpoint_once, [&] {
    process_relay = start(Options{std::move(session), std::nullopt}).release();
    if (process_relay) {
      endpoint_cell = process_relay->address();
      endpoint_set.store(true);
    }
  });
}

}  // namespace paperloom_lib::git_push_relay
