// Namespace paperloom_lib::commands::routines, the path its callers name; it lives in app/routines/.
#include "app/routines/routines.h"

#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "core/json/read.h"
#include "core/log.h"
#include "app/process/paths.h"
#include "app/shell/autostart.h"

namespace paperloom_lib::commands::routines {

using paperloom_core::json::Json;

namespace desktop {

std::atomic<std::uint64_t> NEXT_WAKE_MS{0};
HoldSince HOLD_SINCE;

bool tick(std::uint64_t now_ms, std::uint64_t previous_ms, std::chrono::steady_clock::time_point steady_now) {
  bool wake = false;
  std::uint64_t due = NEXT_WAKE_MS.load();
  // Clears only the request that was read: one set meanwhile stays for the next look.
  if (due != 0 && due <= now_ms && NEXT_WAKE_MS.compare_exchange_strong(due, 0)) wake = true;
  // A 15-second sleep that took over a minute of wall-clock time: the machine slept.
  if (now_ms > previous_ms && now_ms - previous_ms > 60000) wake = true;
  std::lock_guard lock(HOLD_SINCE.mu);
  if (wake) HOLD_SINCE.since = steady_now;
  if (HOLD_SINCE.since && steady_now - *HOLD_SINCE.since > std::chrono::seconds(1800)) HOLD_SINCE.since.reset();
  return wake;
}

std::uint64_t wake_value(std::optional<double> at_ms) {
  if (!at_ms || std::isnan(*at_ms) || *at_ms <= 0) return 0;
  if (*at_ms >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(*at_ms);
}

}  // namespace desktop

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::routines";

std::uint64_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

shell::Autostart autostart() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("paperloom");
  // The desktop names autostart entries after the product, as it shows them.
  return shell::Autostart(user_config_dir().value_or(std::filesystem::temp_directory_path()) / "autostart", "Orvanta",
                          program);
}

void spawn(const AppHandle& app) {
  shell::ShellHost* host = app.host;
  try {
    std::thread([host] {
      ::pthread_setname_np(::pthread_self(), "routines-wake");
      std::uint64_t previous = wall_ms();
      for (;;) {
        // sleep_for resumes after an interruption for the time left.
        std::this_thread::sleep_for(std::chrono::seconds(15));
        const std::uint64_t now = wall_ms();
        if (desktop::tick(now, previous, std::chrono::steady_clock::now()) && host != nullptr) {
          (void)host->emit_all(kWakeEvent, Json(nullptr));  // a failed emit is ignored
        }
        previous = now;
      }
    }).detach();
  } catch (const std::system_error& e) {
    paperloom_core::log::warn(kTarget, "routines wake thread could not start", {{"error", e.what()}});
  }
}

}  // namespace paperloom_lib::commands::routines
