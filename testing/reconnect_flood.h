// Many local connections that each send a few bytes (nothing, or the start of
// a request header) and then wait, and open again the moment the server closes
// them, with no pause: the way a program would keep a server's every place
// taken and its queue of connections not yet accepted full. It runs on a thread
// of its own (non-blocking sockets under epoll) until stopped or its time is up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/raw_http.h"

namespace paperloom_testing {

class ReconnectFlood {
 public:
  // `head` ("{port}" is the port) goes out as soon as a connection is open.
  ReconnectFlood(std::uint16_t port, std::string head, std::size_t connections,
                 std::chrono::milliseconds limit = std::chrono::seconds(60))
      : port_(port), head_(with_port(head, port)), fds_(connections, -1),
        until_(std::chrono::steady_clock::now() + limit) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~ReconnectFlood() {
    stop();
    if (epoll_ >= 0) ::close(epoll_);
  }
  ReconnectFlood(const ReconnectFlood&) = delete;
  ReconnectFlood& operator=(const ReconnectFlood&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Whether every connection has been opened once.
  bool all_started() const { return started_.load(); }
  // Connections opened so far, reopened ones included.
  std::uint64_t opened() const { return opened_.load(); }
  // Connections the server closed (each opened again at once).
  std::uint64_t closed_by_server() const { return closed_.load(); }
  bool running() const { return running_.load(); }

 private:
  void open(std::size_t slot) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fds_[slot] = fd;
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      fds_[slot] = -1;
      return;
    }
    ++opened_;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = slot;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  void close_slot(std::size_t slot) {
    if (fds_[slot] >= 0) ::close(fds_[slot]);  // leaves the epoll set with it
    fds_[slot] = -1;
  }

  void run() {
    for (std::size_t i = 0; i < fds_.size() && !stopping_; ++i) open(i);
    started_ = true;
    std::vector<epoll_event> events(256);
    while (!stopping_ && std::chrono::steady_clock::now() < until_) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
      for (int k = 0; k < n; ++k) {
        const auto slot = static_cast<std::size_t>(events[k].data.u64);
        const int fd = fds_[slot];
        if (fd < 0) continue;
        const auto got = events[k].events;
        if (got & EPOLLOUT) {
          // Connected: the head once, then only the server's closing is of interest.
          if (!head_.empty()) (void)::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = slot;
          ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
        }
        if (got & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          char buf[4096];
          ssize_t r;
          while ((r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
          }
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || (got & (EPOLLHUP | EPOLLERR))) {
            ++closed_;
            close_slot(slot);
            open(slot);  // back at once
          }
        }
      }
      // A slot whose socket could not be made is tried again.
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0 && !stopping_) open(i);
      }
    }
    running_ = false;
    for (std::size_t i = 0; i < fds_.size(); ++i) close_slot(i);
  }

  std::uint16_t port_;
  std::string head_;
  std::vector<int> fds_;
  std::chrono::steady_clock::time_point until_;
  int epoll_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> closed_{0};
  std::thread thread_;
};

// Sends `bytes` as a client does, all at once on a connection of its own,
// `tries` times (a pause between), and counts the answers with `status` that
// came within `bound` of the connect.
struct Tries {
  int in_time = 0;
  std::vector<long> took_ms;  // each try's; negative when it got no such answer
  std::string describe() const {
    std::string out;
    for (long t : took_ms) out += (out.empty() ? "" : " ") + std::to_string(t);
    return out + " ms";
  }
};
inline Tries answered_within(std::uint16_t port, std::string_view bytes, int status, int tries,
                             std::chrono::milliseconds bound) {
  Tries out;
  for (int i = 0; i < tries; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    RawConnection c(port);
    c.send(bytes);
    const auto reply = c.read(bound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    out.took_ms.push_back(reply.status == status ? took.count() : -took.count());
    if (reply.status == status && took <= bound) ++out.in_time;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return out;
}

}  // namespace paperloom_testing
