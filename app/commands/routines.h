// The wake-up schedule of routines that the desktop keeps for the routines thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace paperloom_lib::commands::routines::desktop {

// Milliseconds since the epoch of the next scheduled wake-up; 0: none.
extern std::atomic<std::uint64_t> NEXT_WAKE_MS;

// When the current period of holding the machine awake began; empty: no hold.
struct HoldSince {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> since;
};
extern HoldSince HOLD_SINCE;

// The value stored for an `atMs` argument: 0 for none, zero, negative or not a
// number; saturated at 2^64-1; otherwise truncated toward zero.
std::uint64_t wake_value(std::optional<double> at_ms);

}  // namespace paperloom_lib::commands::routines::desktop
