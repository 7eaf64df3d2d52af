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
std::vector<std::function<void()>>& stoppers() {
  static std::vector<std::function<void()>> v;
  return v;
}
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

void on_exit_stop(std::function<void()> stop) {
  std::lock_guard lock(hooks_mu);
  stoppers().push_back(std::move(stop));
}

void on_exit_flush(std::function<void()> flush) {
  std::lock_guard lock(hooks_mu);
  flushers().push_back(std::move(flush));
}

void on_exit_release(std::function<void()> release) {
  std::lock_guard lock(hooks_mu);
  releasers().push_back(std::move(release));
}

namespace {
void run_all(const std::vector<std::function<void()>>& hooks) {
  for (const auto& h : hooks) {
    try {
      h();
    } catch (...) {
    }
  }
}
}  // namespace

void release_universes_for_exit() {
  std::vector<std::function<void()>> stop, flush, release;
  {
    std::lock_guard lock(hooks_mu);
    stop = stoppers();
    flush = flushers();
    release = releasers();
  }
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  // Upkeep stops first: a README refresh started after the flush, or after the
  // lock is gone, would write into a library this process no longer holds.
  std::thread worker([stop, flush, shared] {
    run_all(stop);
    run_all(flush);
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock lock(shared->mu);
    finished = shared->cv.wait_for(lock, std::chrono::seconds(2), [&] { return shared->done; });
  }
  // Stops and flushes that did not finish in time are abandoned; the locks go regardless.
  if (finished) worker.join();
  else worker.detach();
  run_all(release);
}

}  // namespace paperloom_lib
