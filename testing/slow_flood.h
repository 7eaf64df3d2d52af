// Many local connections that each send a request's head at once and then its
// body at a steady pace (a few bytes every tick), the way a program would hold
// a server's places by sending just fast enough. A connection the server
// closes is opened again at once (2,000 a second at most), so the flood keeps
// its numbers; it runs on a thread of its own until it is stopped or its time is up.
//
// A whole request sent while such a flood holds a server is judged by whether
// it is answered, not by how fast: a server that keeps it out closes its
// connection unanswered at once, while one that makes room answers it after
// the wait in the kernel's queue of connections not yet accepted, behind the
// flood's own, which on a loaded machine takes seconds.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "testing/raw_http.h"

namespace paperloom_testing {

// Raises the soft limit on open files to at least `needed` (within the hard
// limit); false when the hard limit is lower.
inline bool ensure_open_files(std::size_t needed) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur >= needed) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < needed) return false;
  r.rlim_cur = static_cast<rlim_t>(needed);
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// How long a whole request may wait for its answer while a flood holds the
// server: far more than the kernel's queue of the flood's connections takes on
// a loaded machine, far less than the flood's bodies take to be whole (when a
// server that keeps clients out would free places of its own accord).
inline constexpr std::chrono::seconds kAnsweredWithin{10};

class SlowFlood {
 public:
  // `head` is the request up to its body ("{port}" is the port); each
  // connection then sends `bytes_per_second` of `filler` until `body_length`
  // bytes are out, and holds on after that. `limit` bounds the whole run.
  SlowFlood(std::uint16_t port, std::string head, std::size_t connections, std::size_t bytes_per_second,
            std::size_t body_length, std::chrono::milliseconds limit = std::chrono::seconds(30), char filler = ' ')
      : port_(port), head_(with_port(head, port)), slots_(connections), rate_(bytes_per_second),
        body_length_(body_length), filler_(filler), until_(std::chrono::steady_clock::now() + limit) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowFlood() { stop(); }
  SlowFlood(const SlowFlood&) = delete;
  SlowFlood& operator=(const SlowFlood&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Connections opened so far, reopened ones included.
  std::size_t opened() const { return opened_.load(); }
  // Whether every connection has been opened once and sent its head.
  bool all_started() const { return started_.load(); }
  // Body bytes sent over all connections.
  std::uint64_t body_bytes() const { return body_bytes_.load(); }
  // Connections the server closed unanswered: its place given up for another
  // connection's, or refused at once when it came.
  std::uint64_t closed_unanswered() const { return closed_.load(); }
  // Whether it is still sending: not stopped and its time not up.
  bool running() const { return running_.load(); }

 private:
  struct Slot {
    int fd = -1;
    std::size_t sent = 0;  // body bytes
    double owed = 0;       // body bytes due by now, not yet sent
  };
  static constexpr auto kTick = std::chrono::milliseconds(10);
  static constexpr std::size_t kReopenPerTick = 20;

  void connect(Slot& s) {
    s = Slot{};
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return drop(s);
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    ++opened_;
    if (::send(s.fd, head_.data(), head_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head_.size())) drop(s);
  }
  static void drop(Slot& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
  }
  // A connection the server closed (or answered: it is done with the body).
  bool ended(const Slot& s) {
    char c;
    const ssize_t n = ::recv(s.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    ++closed_;
    return true;
  }

  void run() {
    for (auto& s : slots_) {
      if (stopping_ || std::chrono::steady_clock::now() >= until_) break;
      connect(s);
    }
    started_ = true;
    const double per_tick = static_cast<double>(rate_) * std::chrono::duration<double>(kTick).count();
    const std::string chunk(static_cast<std::size_t>(per_tick) + 2, filler_);
    auto next = std::chrono::steady_clock::now();
    while (!stopping_ && std::chrono::steady_clock::now() < until_) {
      next += kTick;
      std::size_t reopened = 0;
      for (auto& s : slots_) {
        if (s.fd < 0 || ended(s)) {
          drop(s);
          // Back at once, up to kReopenPerTick a tick: as fast as a loaded
          // machine's server accepts them, not faster (a storm beyond that only
          // fills the kernel's queue, where a client waits its turn whatever
          // the server does).
          if (reopened++ < kReopenPerTick) connect(s);
          continue;
        }
        if (s.sent >= body_length_) continue;
        s.owed += per_tick;
        const std::size_t n = std::min({static_cast<std::size_t>(s.owed), body_length_ - s.sent, chunk.size()});
        if (n == 0) continue;
        const ssize_t put = ::send(s.fd, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
          s.sent += static_cast<std::size_t>(put);
          s.owed -= static_cast<double>(put);
          body_bytes_ += static_cast<std::uint64_t>(put);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ++closed_;
          drop(s);
        }
      }
      std::this_thread::sleep_until(next);
    }
    running_ = false;
    for (auto& s : slots_) drop(s);
  }

  std::uint16_t port_;
  std::string head_;
  std::vector<Slot> slots_;
  std::size_t rate_;
  std::size_t body_length_;
  char filler_;
  std::chrono::steady_clock::time_point until_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> closed_{0};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::uint64_t> body_bytes_{0};
  std::thread thread_;
};

// Sends one whole request on a connection of its own and reads the answer,
// waiting at most `limit`; `took` is the time from the connect to the answer.
struct Timed {
  RawReply reply;
  std::chrono::milliseconds took{0};
};
inline Timed timed_request(std::uint16_t port, std::string_view bytes,
                           std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto t0 = std::chrono::steady_clock::now();
  RawConnection c(port);
  c.send(bytes);
  Timed t;
  t.reply = c.read(limit);
  t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return t;
}

}  // namespace paperloom_testing
