// Spacing of the requests to arXiv: one every 5 seconds for the whole process,
// whatever task makes them. Callers wait, they are never refused.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace paperloom_core::fetch::arxiv_limiter {

// A generic-cell-rate limiter with a burst of one: a request starts at the
// earliest one period after the previously admitted one. The clock and the
// sleep are injectable so that tests and benchmarks need not wait.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::nanoseconds()>;
  using Sleep = std::function<void(std::chrono::nanoseconds)>;

  explicit RateLimiter(std::chrono::nanoseconds period, Clock clock = {}, Sleep sleep = {});

  // Blocks until this caller is admitted; no lock is held while it waits.
  void until_ready();
  // Replaces the clock and the sleep (empty: the monotonic clock and a real
  // sleep) and restarts the schedule, so the next request passes at once.
  void set_clock(Clock clock, Sleep sleep);

 private:
  std::chrono::nanoseconds period_;
  std::mutex mutex_;
  Clock clock_;
  Sleep sleep_;
  std::chrono::nanoseconds next_;  // theoretical arrival time of the next admissible request
};

inline constexpr std::chrono::seconds kPeriod{5};

// The process-wide arXiv limiter, created on first use.
RateLimiter& LIMITER();

}  // namespace paperloom_core::fetch::arxiv_limiter
