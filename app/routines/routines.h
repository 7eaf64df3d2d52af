// Namespace paperloom_lib::commands::routines, the path its callers name; it lives in app/routines/.
// The wake-up schedule of routines that the desktop keeps for the routines thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/shell/autostart.h"

namespace paperloom_lib::commands::routines::desktop {

// Milliseconds since the epoch of the next scheduled wake-up; 0: none.
extern std::atomic<std::uint64_t> NEXT_WAKE_MS;

// When the current period of holding the machine awake began; empty: no hold.
struct HoldSince {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> since;
};
extern HoldSince HOLD_SINCE;

// One look of the wake-up thread at wall-clock time `now_ms`, its previous look
// having been at `previous_ms`: clears a request that has come due (keeping one
// set meanwhile), opens a hold on a wake and ends a hold older than 30 minutes
// by `steady_now`. True when the windows are to be woken.
bool tick(std::uint64_t now_ms, std::uint64_t previous_ms, std::chrono::steady_clock::time_point steady_now);

// The value stored for an `atMs` argument: 0 for none, zero, negative or not a
// number; saturated at 2^64-1; otherwise truncated toward zero.
std::uint64_t wake_value(std::optional<double> at_ms);

}  // namespace paperloom_lib::commands::routines::desktop

namespace paperloom_lib {
struct AppHandle;
}

namespace paperloom_lib::commands::routines {

inline constexpr std::string_view kWakeEvent = "routines://wake";

// Starts the detached thread "routines-wake", which looks every 15 seconds and
// sends kWakeEvent to every window when a requested wake has come due or the
// machine slept. A thread that cannot start is logged; the program runs on
// without wake-ups.
void spawn(const AppHandle& app);

// The desktop's autostart entry of this program: the executable it runs from, in
// the user's autostart folder.
shell::Autostart autostart();

}  // namespace paperloom_lib::commands::routines
