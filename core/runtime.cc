#include "core/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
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

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(kBlockingThreads);
  return pool;
}

void post(std::function<void()> job) { boost::asio::post(io(), std::move(job)); }

void post_blocking(std::function<void()> job) {
  boost::asio::post(blocking_pool(), [job = std::move(job)] {
    t_blocking = true;
    job();
  });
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

void shutdown() {
  blocking_pool().join();
  io().stop();
}

bool finish_within(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The joining thread is left to the process's end when the work is stuck.
  std::thread([done] {
    blocking_pool().join();
    io().stop();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace paperloom_core::runtime
