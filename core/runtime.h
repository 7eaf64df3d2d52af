// The process's asynchronous runtime: a few threads for servers, timers and
// short jobs (an io_context, see runtime_asio.h), and a blocking pool for the
// commands and for file, archive, PDF, process and keychain work. The blocking
// pool grows while all of its threads are busy, so a job that only waits (for a
// prompt, a server, a person) never holds up the next one.
//
// Operations the documents call "asynchronous" are plain functions here that may
// block; they are called from runtime threads. run_blocking moves a job to the
// blocking pool and waits for it, or runs it inline when already on that pool, so
// nested blocking work can never exhaust the pool and deadlock.
#pragma once

#include <chrono>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "core/error.h"

namespace paperloom_core::runtime {

void post(std::function<void()> job);  // onto the asynchronous runtime
// How many threads the asynchronous runtime runs its jobs on.
unsigned async_threads();
// Onto the blocking pool; false (and `job` is dropped unrun) once the pool has
// stopped at exit, which threads outliving the exit may still run into.
bool post_blocking(std::function<void()> job);
bool on_blocking_thread();
// How many jobs the blocking pool runs at once at most; later ones queue.
unsigned blocking_limit();

std::string describe_exception(std::exception_ptr e);

namespace detail {
// The TaskJoin error of a job the stopped pool refused.
Error pool_stopped();

// Calls `f`, turning an escaping exception into a TaskJoin error.
template <class F>
auto guarded(F& f) -> Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    return std::unexpected(Error::task_join(describe_exception(std::current_exception())));
  }
}
}  // namespace detail

// Runs `f` on the blocking pool and waits. A job that throws fails with a
// TaskJoin error carrying the exception's text.
template <class F>
auto run_blocking(F&& f) -> Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if (on_blocking_thread()) return detail::guarded(f);
  auto task = std::make_shared<std::packaged_task<Result<R>()>>([&f] { return detail::guarded(f); });
  auto fut = task->get_future();
  if (!post_blocking([task] { (*task)(); })) return std::unexpected(detail::pool_stopped());
  return fut.get();
}

// Starts `f` on the blocking pool without waiting; the future gives its result.
template <class F>
auto spawn_blocking(F f) -> std::future<Result<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<Result<R>()>>([f = std::move(f)]() mutable { return detail::guarded(f); });
  auto fut = task->get_future();
  if (!post_blocking([task] { (*task)(); })) {
    std::promise<Result<R>> refused;
    refused.set_value(std::unexpected(detail::pool_stopped()));
    return refused.get_future();
  }
  return fut;
}

// Stops the pools at exit: waits until the blocking pool's jobs are done (work
// they post meanwhile still runs), then refuses further work and stops the
// asynchronous runtime.
void shutdown();

// Waits at most `limit` for the background work to finish, then stops the
// asynchronous runtime; true when everything finished in time. The program's
// exit uses it so that work stuck on an outside service (a keychain that never
// answers, a request that hangs) cannot keep the process alive.
bool finish_within(std::chrono::milliseconds limit);

}  // namespace paperloom_core::runtime
