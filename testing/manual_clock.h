// A clock for tests of timed background tasks: time moves only when the test
// calls advance(), and the test can wait until the tasks are parked on it, so
// the order of events never depends on the machine's speed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "app/universe/timing.h"

namespace paperloom_testing {

class ManualClock final : public paperloom_lib::universe::Clock {
 public:
  using SteadyTime = paperloom_lib::universe::SteadyTime;

  explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000) : wall_(wall_ms) {}

  SteadyTime now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::int64_t wall_ms() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  void set_wall_ms(std::int64_t ms) {
    std::lock_guard lock(mu_);
    wall_ = ms;
  }

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline) override {
    Waiter w{lock.mutex(), &cv, deadline};
    {
      std::lock_guard g(mu_);
      // Checked under our own lock: an advance either happened before (seen
      // here) or sees this waiter registered and wakes it.
      if (now_ >= deadline) return;
      waiters_.push_back(w);
      ++parks_;
      changed_.notify_all();
    }
    cv.wait(lock);
    std::lock_guard g(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
    changed_.notify_all();
  }

  // Moves both clocks forward and wakes every waiter.
  void advance(std::chrono::milliseconds d) {
    std::vector<Waiter> woken;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      wall_ += d.count();
      // Woken waiters leave the list now, so "parked" always means parked again.
      woken.swap(waiters_);
    }
    for (const auto& w : woken) {
      std::lock_guard g(*w.mu);
      w.cv->notify_all();
    }
  }

  // Waits (in real time, bounded) until at least `n` waits are parked on this
  // clock. False when that did not happen in time.
  bool wait_for_waiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return waiters_.size() >= n; });
  }

  // How many times a wait has parked on this clock so far.
  std::uint64_t parks() {
    std::lock_guard lock(mu_);
    return parks_;
  }
  // Waits (in real time, bounded) until a wait parked after `parks()` gave `since`.
  bool wait_parked_after(std::uint64_t since, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return parks_ > since && !waiters_.empty(); });
  }
  // Moves time forward and waits until the woken task has parked again.
  bool advance_and_settle(std::chrono::milliseconds d) {
    const auto since = parks();
    advance(d);
    return wait_parked_after(since);
  }

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    SteadyTime deadline;
    bool operator==(const Waiter& o) const { return mu == o.mu && cv == o.cv && deadline == o.deadline; }
  };
  std::mutex mu_;
  std::condition_variable changed_;
  SteadyTime now_ = SteadyTime{} + std::chrono::hours(1000);
  std::int64_t wall_;
  std::vector<Waiter> waiters_;
  std::uint64_t parks_ = 0;
};

}  // namespace paperloom_testing
