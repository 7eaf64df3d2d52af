/*
 * Implements the real clock and a wake-up signal with one permit: notify_one leaves the permit
 * under the mutex, and a waiter takes it or sleeps through the clock it is given until the
 * deadline.
 */
#include "app/universe/timing.h"

namespace paperloom_lib::universe {

namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_ms() override {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline) override {
    if (deadline == SteadyTime::max()) cv.wait(lock);
    else cv.wait_until(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

void Notify::notify_one() {
  std::lock_guard lock(mu_);
  // Set under the mutex so that a waiter between its check and its sleep cannot miss it; repeated
  // calls still leave one permit.
  permit_ = true;
  cv_.notify_all();
}

bool Notify::wait_until(Clock& clock, SteadyTime deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Checked before the deadline, so a pending wake-up counts even when time is up.
    if (permit_) {
      permit_ = false;
      return true;
    }
    if (clock.now() >= deadline) return false;
    clock.wait_until(lock, cv_, deadline);
  }
}

}  // namespace paperloom_lib::universe
