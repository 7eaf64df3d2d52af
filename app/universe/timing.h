// Waiting for the background tasks of library roots (lock heartbeats, README
// upkeep): a wake-up signal that keeps one pending wake-up, and the clock the
// tasks read and wait on. Tests swap in a clock they move by hand, so timing
// rules are checked without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace paperloom_lib::universe {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() = 0;
  // Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
  virtual std::int64_t wall_ms() = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until notified or the
  // clock reaches `deadline`. May return early; callers re-check.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline) = 0;
};

// The real clocks.
std::shared_ptr<Clock> system_clock();

// A notification that keeps one pending wake-up when nobody waits.
class Notify {
 public:
  void notify_one();
  // Consumes a pending wake-up at once, else waits for one or for the deadline.
  // True when woken by a notification.
  bool wait_until(Clock& clock, SteadyTime deadline);
  void wait(Clock& clock) { (void)wait_until(clock, SteadyTime::max()); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
};

}  // namespace paperloom_lib::universe
