#include "app/git_push_relay/relay.h"

#include <httplib.h>

#include <atomic>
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

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::expected<Answer, std::string> forward(const net::Client& client, const std::string& method, const std::string& url,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           const std::string& token, std::string body) {
  net::Request req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.body = std::move(body);
  auto r = client.send(req);
  if (!r) return std::unexpected("backend unreachable: " + r.error().display());
  Answer a;
  a.status = r->status;
  for (auto name : kRelayed) {
    if (auto v = r->headers.get(name)) a.headers.emplace_back(std::string(name), std::string(*v));
  }
  a.body = std::move(r->body);
  return a;
}

void answer_with(httplib::Response& res, Answer a) {
  res.status = a.status;
  std::string type = "application/octet-stream";
  for (auto& [k, v] : a.headers) {
    if (k == "content-type") {
      type = v;
    } else {
      res.set_header(k, v);
    }
  }
  res.set_content(std::move(a.body), type);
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

    std::expected<Answer, std::string> result;
    if (req.method == "POST" && path.ends_with("/git-receive-pack")) {
      result = push(site, signed_in->token, path, url, headers, reader);
    } else {
      std::string body = req.body;
      if (reader != nullptr) {
        (*reader)([&](const char* data, std::size_t len) {
          body.append(data, len);
          return true;
        });
      }
      result = forward(*client, req.method, url, headers, signed_in->token, std::move(body));
    }
    if (!result) {
      paperloom_core::log::warn(kTarget, "git push relay: request failed", {{"error", result.error()}, {"path", path}});
      return answer_text(res, 502, result.error());
    }
    answer_with(res, std::move(*result));
  }

  // A push of at most one piece goes whole; a larger one as an upload in pieces,
  // read and sent piece by piece so no more than one piece is held.
  std::expected<Answer, std::string> push(const std::string& site, const std::string& token, const std::string& path,
                                          const std::string& url,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const httplib::ContentReader* reader) {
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
    if (reader != nullptr) {
      ok = (*reader)([&](const char* data, std::size_t len) {
        buffer.append(data, len);
        if (!upload && buffer.size() <= kPieceSize) return true;
        if (!upload && !begin_upload()) return false;
        while (buffer.size() >= kPieceSize) {
          if (!send_piece(kPieceSize)) return false;
        }
        return true;
      });
    }
    if (failure) return std::unexpected(*failure);
    if (!ok) return std::unexpected(std::string("reading push: the connection ended early"));
    if (!upload) return forward(*client, "POST", url, headers, token, std::move(buffer));
    if (!buffer.empty() && !send_piece(buffer.size())) return std::unexpected(*failure);
    const std::string repo_path = path.substr(0, path.size() - std::string_view("/git-receive-pack").size());
    const std::string segment = repo_path.substr(repo_path.rfind('/') + 1);
    return forward(*client, "POST",
                   site + "/git/" + segment + "/git-receive-pack?upload=" + upload->upload_id() +
                       "&size=" + std::to_string(offset),
                   headers, token, {});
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
  impl.server.Delete(".*", plain);
  impl.server.Options(".*", plain);
  impl.thread = std::thread([self] {
    if (!self->server.listen_after_bind()) paperloom_core::log::warn(kTarget, "git push relay stopped: listen failed");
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
