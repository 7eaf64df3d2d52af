#include "core/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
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
// The blocking pool and the count of the jobs it accepted and has not finished.
// Stopping waits for that count to reach zero and refuses work from then on, in
// one step under `mu`, so no job is queued to a pool whose threads are gone.
struct Blocking {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t pending = 0;
  bool stopped = false;
  boost::asio::thread_pool pool{kBlockingThreads};
};

Blocking& blocking() {
  // Never destroyed: threads that outlive main may still post, and are refused.
  static Blocking* b = new Blocking;
  return *b;
}

void stop_blocking() {
  Blocking& b = blocking();
  bool first;
  {
    std::unique_lock lock(b.mu);
    b.idle.wait(lock, [&] { return b.pending == 0; });
    first = !b.stopped;
    b.stopped = true;
  }
  if (first) b.pool.join();
}
}  // namespace

boost::asio::thread_pool& blocking_pool() { return blocking().pool; }

void post(std::function<void()> job) { boost::asio::post(io(), std::move(job)); }

unsigned async_threads() { return static_cast<unsigned>(async_rt().threads.size()); }

bool post_blocking(std::function<void()> job) {
  Blocking& b = blocking();
  std::lock_guard lock(b.mu);
  if (b.stopped) return false;
  ++b.pending;
  boost::asio::post(b.pool, [&b, job = std::move(job)] {
    t_blocking = true;
    struct Done {
      Blocking& b;
      ~Done() {
        std::lock_guard lock(b.mu);
        if (--b.pending == 0) b.idle.notify_all();
      }
    } done{b};
    job();
  });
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
