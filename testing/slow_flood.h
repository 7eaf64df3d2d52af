// Many local connections that each send a request's head at once and then its
// body at a steady pace (a few bytes every tick), the way a program would hold
// a server's places by sending just fast enough. A connection the server
// closes is opened again at once (2,000 a second at most), so the flood keeps
// its numbers; it runs on a thread of its own until it is stopped or its time is up.
//
// A whole request sent while such a flood holds a server must be answered: a
// server that keeps it out closes its connection unanswered at once, while one
// that makes room answers it after the wait in the kernel's queue of
// connections not yet accepted, behind the flood's own. How long that may take
// is measured in the same run (flood_bound, below).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// How long one answer may take while a flood holds a server, from two
// measurements of the same run. `alone` is the slowest of a few answers to the
// same request with no flood: the machine's own pace, its load included. The
// queue is the kernel's, of connections not yet accepted: a new one waits
// behind at most `ahead` of the flood's, which the server takes at the pace it
// was seen to take them (`taken_per_second`, the flood's own reconnections).
// The bound is 20 times `alone` (at least half a second) plus that wait (at
// most 2 s), times how much slower the machine runs this process during the
// flood than before it (machine_slower_now): seconds less than a server that holds a client until a place
// frees of its own accord (a header's time-out, 5 s; a flood body, 20 s), while
// a sound server answers within it on a loaded machine.
struct FloodBound {
  std::chrono::milliseconds alone{0};
  std::chrono::milliseconds queue{0};
  std::chrono::milliseconds bound{0};
  double slower = 1.0;  // how much slower this process ran a fixed piece of work than before the flood
  std::string describe() const {
    return "bound " + std::to_string(bound.count()) + " ms (alone " + std::to_string(alone.count()) + " ms, queue " +
           std::to_string(queue.count()) + " ms, machine " + std::to_string(slower).substr(0, 4) + " times slower)";
  }
};

// The time a fixed piece of work takes this process now: the median of five.
inline std::chrono::nanoseconds fixed_work_time() {
  std::array<std::chrono::nanoseconds, 5> t{};
  for (auto& one : t) {
    const auto t0 = std::chrono::steady_clock::now();
    volatile std::uint64_t x = 0;
    for (std::uint64_t i = 0; i < 400000; ++i) x = x + i * i;
    one = std::chrono::steady_clock::now() - t0;
  }
  std::sort(t.begin(), t.end());
  return t[2];
}
// The same work before any flood, taken once (slowest_alone takes it, before
// each test starts its flood).
inline std::chrono::nanoseconds fixed_work_before() {
  static const std::chrono::nanoseconds before = fixed_work_time();
  return before;
}
// How much slower the machine runs this process now than before the flood, at
// least 1 and at most 10: a busy machine slows the server and its clients alike,
// and the bound grows with it, while a server that holds a client for seconds
// on its own still fails.
inline double machine_slower_now() {
  const double before = static_cast<double>(std::max<std::int64_t>(fixed_work_before().count(), 1));
  return std::clamp(static_cast<double>(fixed_work_time().count()) / before, 1.0, 10.0);
}

// The slowest of five answers to `bytes` with no flood; nothing when one of
// them did not come with `status`.
inline std::optional<std::chrono::milliseconds> slowest_alone(std::uint16_t port, std::string_view bytes, int status) {
  (void)fixed_work_before();
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 5; ++i) {
    const auto t = timed_request(port, bytes, std::chrono::seconds(10));
    if (t.reply.status != status) return std::nullopt;
    slowest = std::max(slowest, t.took);
  }
  return slowest;
}

inline FloodBound flood_bound(std::chrono::milliseconds alone, std::size_t ahead, double taken_per_second) {
  using std::chrono::milliseconds;
  FloodBound b;
  b.alone = alone;
  const double queue_ms = ahead == 0 ? 0.0 : taken_per_second > 0 ? 1000.0 * static_cast<double>(ahead) / taken_per_second : 2000.0;
  b.queue = milliseconds(static_cast<long>(std::min(queue_ms, 2000.0)));
  b.slower = machine_slower_now();
  b.bound = milliseconds(static_cast<long>(b.slower * static_cast<double>((std::max(milliseconds(500), 20 * alone) + b.queue).count())));
  return b;
}

// The connections a flood opened again a second over `window` (the server
// closed as many to take as many new ones), sampled now.
template <class Flood>
double reopened_per_second(const Flood& flood, std::chrono::milliseconds window) {
  const auto before = flood.opened();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(flood.opened() - before) / s;
}

// The bound a round's answer is judged against: the one measured before the
// rounds or, for an answer that came later than that, the larger of it and the
// same bound measured again right after the answer. The flood's turnover and
// the machine's load change over twenty rounds, and a round is judged by the
// conditions of its own moment, not only those of the start. A server that
// holds a client until a place frees of its own accord (seconds) fails either
// way: each round waits at most twice the first bound.
template <class Flood>
FloodBound round_bound(const FloodBound& first, std::chrono::milliseconds took, std::chrono::milliseconds alone,
                       std::size_t ahead, const Flood& flood) {
  if (took <= first.bound) return first;
  FloodBound again = flood_bound(alone, ahead, reopened_per_second(flood, std::chrono::milliseconds(500)));
  return again.bound > first.bound ? again : first;
}

// The time a whole request sent at once may take under a flood that reconnects
// as soon as it is closed: a second (times how much slower the machine runs
// during the flood than before it), or, where this run's machine is slow, the
// flood bound of the same request's slowest time with no flood (twenty times
// it, plus the turnover of the connections ahead of it at the rate this run
// measured). A server that keeps such a client waiting for seconds still fails;
// a loaded machine's accept queue does not.
template <class Flood>
FloodBound reconnect_bound(std::chrono::milliseconds alone, const Flood& flood, std::size_t connections,
                           std::size_t places) {
  const double taken = reopened_per_second(flood, std::chrono::milliseconds(500));
  FloodBound b = flood_bound(alone, connections > places ? connections - places : 0, taken);
  b.bound = std::max(std::chrono::milliseconds(static_cast<long>(1000 * b.slower)), b.bound);
  return b;
}

}  // namespace paperloom_testing
