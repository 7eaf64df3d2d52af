// A plain-socket HTTP/1.1 client for the tests of the program's own servers:
// the bytes go out exactly as written (any Host, any Origin, no body at all),
// and the connection can be left mid-request. The one exception: "{port}"
// stands for the server's port, so that a Host header can name the server's
// own address ("Host: 127.0.0.1:{port}").
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace paperloom_testing {

// The bytes with every "{port}" replaced by the port.
inline std::string with_port(std::string_view bytes, std::uint16_t port) {
  std::string out(bytes);
  const std::string token = "{port}", value = std::to_string(port);
  for (auto at = out.find(token); at != std::string::npos; at = out.find(token, at + value.size())) {
    out.replace(at, token.size(), value);
  }
  return out;
}

struct RawReply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    std::string lower_head;
    for (char c : head) lower_head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string key = "\r\n";
    for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    key += ":";
    auto at = lower_head.find(key);
    if (at == std::string::npos) return std::nullopt;
    auto start = at + key.size();
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  void send(std::string_view raw) {
    const std::string text = with_port(raw, port_);
    std::string_view bytes = text;
    while (fd_ >= 0 && !bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads one answer (head, then Content-Length bytes, or to the end).
  RawReply read(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    RawReply r;
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t head_end = std::string::npos;
    std::optional<std::size_t> length;
    while (fd_ >= 0) {
      if (head_end == std::string::npos) {
        head_end = buf_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          r.head = buf_.substr(0, head_end);
          if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
          if (auto cl = r.header("content-length")) length = std::stoul(*cl);
        }
      }
      if (head_end != std::string::npos && length && buf_.size() >= head_end + 4 + *length) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char tmp[8192];
      auto n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        closed_by_peer_ = true;
        break;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    if (head_end == std::string::npos) return r;
    const std::size_t start = head_end + 4;
    const std::size_t n = length ? std::min(*length, buf_.size() - start) : buf_.size() - start;
    r.body = buf_.substr(start, n);
    buf_.erase(0, start + n);
    return r;
  }
  // Whether the server closed its side within the time.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (closed_by_peer_) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::uint16_t port_;
  int fd_ = -1;
  std::string buf_;
  bool closed_by_peer_ = false;
};

// One request on a connection of its own.
inline RawReply raw_request(std::uint16_t port, std::string_view bytes) {
  RawConnection c(port);
  c.send(bytes);
  return c.read();
}

// "METHOD target" with the given extra header lines and body; Host defaults to
// the server's own address.
inline std::string http_bytes(std::string_view method, std::string_view target, std::string_view headers = "",
                              std::string_view body = "", std::string_view host = "127.0.0.1:{port}") {
  std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) s += "Host: " + std::string(host) + "\r\n";
  s += headers;
  if (!body.empty() || method == "POST") s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "Connection: close\r\n\r\n";
  s += body;
  return s;
}

}  // namespace paperloom_testing
