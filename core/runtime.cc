#include "core/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/runtime_asio.h"

namespace paperloom_core::runtime {

namespace {
thread_local bool t_blocking = false;

constexpr unsigned kBlockingThreads = 16;

struct Async {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  Async() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Async() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

Async& async_rt() {
  static Async a;
  return a;
}
}  // namespace

boost::asio::io_context& io() { return async_rt().ctx; }

namespace {
// The blocking pool. Its jobs may wait for as long as an outside party takes (a
// keychain prompt, a chat turn, a sign-in, a person at a file dialog), so it never
// makes a job queue behind waiting ones: while every thread is busy, a new job
// gets a thread of its own, up to kBlockingLimit at once. Threads beyond
// kBlockingThreads leave after kIdleLinger without work.
//
// `pending` counts the jobs accepted and not finished. Stopping waits for it to
// reach zero and refuses work from then on, in one step under `mu`, so no job is
// queued to a pool whose threads are gone.
constexpr unsigned kBlockingLimit = 128;
constexpr std::chrono::seconds kIdleLinger{30};

struct Blocking {
  std::mutex mu;
  std::condition_variable idle;  // `pending` reached zero
  std::condition_variable work;  // a job was queued, or the threads are to leave
  std::condition_variable gone;  // a thread left
  std::deque<std::function<void()>> queue;
  std::size_t pending = 0;
  unsigned threads = 0;
  unsigned waiting = 0;  // threads waiting for work
  bool stopped = false;  // refuses new work
  bool leave = false;    // the threads end once the queue is empty
};

Blocking& blocking() {
  // Never destroyed: threads that outlive main may still post, and are refused.
  static Blocking* b = new Blocking;
  return *b;
}

void blocking_worker(Blocking& b) {
  t_blocking = true;
  std::unique_lock lock(b.mu);
  for (;;) {
    if (!b.queue.empty()) {
      std::function<void()> job = std::move(b.queue.front());
      b.queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Callers that want a job's failure wrap it (run_blocking, spawn_blocking);
        // an escaping exception must not end the thread with the pool's count held.
      }
      job = nullptr;
      lock.lock();
      if (--b.pending == 0) b.idle.notify_all();
      continue;
    }
    if (b.leave) break;
    ++b.waiting;
    const bool woken = b.work.wait_for(lock, kIdleLinger, [&] { return !b.queue.empty() || b.leave; });
    --b.waiting;
    if (!woken && b.threads > kBlockingThreads) break;
  }
  --b.threads;
  b.gone.notify_all();
}

// Under `b.mu`: a queued job finds a waiting thread, or gets a new one.
void staff(Blocking& b) {
  if (b.queue.size() <= b.waiting || b.threads >= kBlockingLimit) {
    b.work.notify_one();
    return;
  }
  try {
    std::thread([&b] { blocking_worker(b); }).detach();
    ++b.threads;
  } catch (const std::system_error&) {
    // No thread to be had: the job waits for one of the pool's threads.
    b.work.notify_one();
  }
}

void stop_blocking() {
  Blocking& b = blocking();
  std::unique_lock lock(b.mu);
  b.idle.wait(lock, [&] { return b.pending == 0; });
  b.stopped = true;
  b.leave = true;
  b.work.notify_all();
  b.gone.wait(lock, [&] { return b.threads == 0; });
}
}  // namespace

unsigned blocking_limit() { return kBlockingLimit; }

void post(std::function<void()> job) { boost::asio::post(io(), std::move(job)); }

unsigned async_threads() { return static_cast<unsigned>(async_rt().threads.size()); }

bool post_blocking(std::function<void()> job) {
  Blocking& b = blocking();
  std::lock_guard lock(b.mu);
  if (b.stopped) return false;
  ++b.pending;
  b.queue.push_back(std::move(job));
  staff(b);
  return true;
}

bool on_blocking_thread() { return t_blocking; }

std::string describe_exception(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "background task failed";
}

namespace detail {
Error pool_stopped() { return Error::task_join("the blocking pool has stopped"); }
}  // namespace detail

void shutdown() {
  stop_blocking();
  io().stop();
}

bool finish_within(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The joining thread is left to the process's end when the work is stuck.
  std::thread([done] {
    shutdown();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace paperloom_core::runtime
