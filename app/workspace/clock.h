// The clock that the workspace owner's quiet period runs on. The program uses the
// steady clock; tests hand in a ManualClock and move time on by hand, so a test of
// the 250 ms save never depends on the machine's speed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace paperloom_lib::workspace {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `ready()` or the deadline on
  // this clock has passed; gives ready().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                          const std::function<bool()>& ready) = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& ready) override {
    return cv.wait_until(lock, deadline, ready);
  }
};

// Time stands still until advance(). Waiters look at it every few real
// milliseconds, so advancing needs no link to the waiters' locks.
class ManualClock final : public Clock {
 public:
  time_point now() const override {
    std::lock_guard g(mu_);
    return now_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard g(mu_);
    now_ += d;
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& ready) override {
    while (!ready()) {
      if (now() >= deadline) return false;
      cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  time_point now_{};
};

}  // namespace paperloom_lib::workspace
