// When to load a web view's page again after its own process ended. The first
// ends are answered at once; a page that keeps ending (the engine fails on
// every load, say) is loaded again more and more slowly, so that it never spins
// the processor, and never given up: a window with no page is a dead window.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>

namespace paperloom_lib::shell {

class PageReloadPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // Ends within this time of each other count together.
  static constexpr std::chrono::seconds kWindow{60};
  // Ends within the window that are answered at once.
  static constexpr std::size_t kAtOnce = 3;
  static constexpr std::chrono::milliseconds kLongest{30000};

  // Notes an end at `now`; gives how long to wait before loading the page again.
  std::chrono::milliseconds ended(Clock::time_point now) {
    while (!ends_.empty() && now - ends_.front() >= kWindow) ends_.pop_front();
    ends_.push_back(now);
    if (ends_.size() <= kAtOnce) return std::chrono::milliseconds(0);
    // One second for the first end past those, doubling with each further one.
    const std::size_t over = ends_.size() - kAtOnce - 1;
    if (over >= 5) return kLongest;
    return std::min(kLongest, std::chrono::milliseconds(1000LL << over));
  }
  // The ends that count now, the last one included.
  std::size_t recent() const { return ends_.size(); }

 private:
  std::deque<Clock::time_point> ends_;
};

}  // namespace paperloom_lib::shell
