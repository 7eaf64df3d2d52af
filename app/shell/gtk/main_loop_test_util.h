// The toolkit's main loop in tests: jobs posted to it from other threads, and
// this thread serving it until a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace paperloom_lib::shell::gtk::testing {

inline void post_to_main_loop(std::function<void()> job) {
  struct Job {
    std::function<void()> f;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        static_cast<Job*>(p)->f();
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(job)}, [](gpointer p) { delete static_cast<Job*>(p); });
}

// Serves the main loop until `done` holds; false after `limit`.
inline bool serve_main_loop_until(const std::function<bool()>& done,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

}  // namespace paperloom_lib::shell::gtk::testing
