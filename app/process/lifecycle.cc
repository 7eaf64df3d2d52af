#include "app/process/lifecycle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/process/paths.h"

namespace paperloom_lib {

namespace {
std::mutex hooks_mu;
std::vector<std::function<void()>>& flushers() {
  static std::vector<std::function<void()>> v;
  return v;
}
std::vector<std::function<void()>>& releasers() {
  static std::vector<std::function<void()>> v;
  return v;
}
}  // namespace

std::filesystem::path log_dir() { return AppPaths::from_environment().log_dir; }

void on_exit_flush(std::function<void()> flush) {
  std::lock_guard lock(hooks_mu);
  flushers().push_back(std::move(flush));
}

void on_exit_release(std::function<void()> release) {
  std::lock_guard lock(hooks_mu);
  releasers().push_back(std::move(release));
}

void release_universes_for_exit() {
  std::vector<std::function<void()>> flush, release;
  {
    std::lock_guard lock(hooks_mu);
    flush = flushers();
    release = releasers();
  }
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread worker([flush, shared] {
    for (const auto& f : flush) {
      try {
        f();
      } catch (...) {
      }
    }
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock lock(shared->mu);
    finished = shared->cv.wait_for(lock, std::chrono::seconds(2), [&] { return shared->done; });
  }
  // Flushes that did not finish in time are abandoned; the locks go regardless.
  if (finished) worker.join();
  else worker.detach();
  for (const auto& r : release) {
    try {
      r();
    } catch (...) {
    }
  }
}

}  // namespace paperloom_lib
