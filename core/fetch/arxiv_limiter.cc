/*
 * Admits callers one period apart by handing each a reserved start time under the mutex and
 * letting it wait outside, with next_ holding the earliest start still free.
 */
#include "core/fetch/arxiv_limiter.h"

#include <thread>

namespace paperloom_core::fetch::arxiv_limiter {

namespace {
std::chrono::nanoseconds monotonic_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}
void real_sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }
}  // namespace

RateLimiter::RateLimiter(std::chrono::nanoseconds period, Clock clock, Sleep sleep) : period_(period) {
  set_clock(std::move(clock), std::move(sleep));
}

void RateLimiter::set_clock(Clock clock, Sleep sleep) {
  std::lock_guard lock(mutex_);
  clock_ = clock ? std::move(clock) : Clock(monotonic_now);
  sleep_ = sleep ? std::move(sleep) : Sleep(real_sleep);
  next_ = clock_();
}

void RateLimiter::until_ready() {
  Clock clock;
  Sleep sleep;
  std::chrono::nanoseconds slot{};
  {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    // With a 5 s period, calls at 0 s, 1 s and 2 s get the slots 0, 5 and 10; after an idle spell
    // max drops the unused time, so no burst builds up.
    slot = std::max(now, next_);
    next_ = slot + period_;
    clock = clock_;
    sleep = sleep_;
  }
  // Each caller reserved its own slot above; waiting needs no lock.
  for (auto now = clock(); now < slot; now = clock()) sleep(slot - now);
}

RateLimiter& LIMITER() {
  static RateLimiter limiter(kPeriod);
  return limiter;
}

}  // namespace paperloom_core::fetch::arxiv_limiter
