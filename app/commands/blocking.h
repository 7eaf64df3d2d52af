// Moving a command's blocking work (disk, keychain, password hashing, waiting on
// a socket) onto the runtime's blocking pool, so that neither the toolkit's main
// thread nor the few asynchronous runtime threads wait on it.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "app/commands/command.h"
#include "core/runtime.h"

namespace paperloom_lib::commands {

// Runs `body` (answering a Result, usually Result<Json>) on the blocking pool and
// waits for it. A job that cannot complete answers "background task failed".
namespace detail {
// The pool's round trip for a body answering Result<Json>, compiled once (in
// blocking.cc) rather than once per command: `call(body)` runs the body.
Result<Json> run_on_pool(Result<Json> (*call)(void*), void* body);
}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
R on_blocking_pool(F&& body) {
  if constexpr (std::is_same_v<R, Result<Json>>) {
    using Body = std::remove_reference_t<F>;
    return detail::run_on_pool([](void* b) -> Result<Json> { return (*static_cast<Body*>(b))(); },
                               const_cast<void*>(static_cast<const void*>(std::addressof(body))));
  } else {
    auto r = paperloom_core::runtime::run_blocking(std::forward<F>(body));
    if (!r) return std::unexpected(Error::msg("background task failed"));
    return std::move(*r);
  }
}

// A command whose whole body runs on the blocking pool, for command tables:
//   {"name", Mode::Async, blocking_command<&body>}
template <CommandFn Body>
Result<Json> blocking(CommandContext& ctx, const Json& args) {
  return on_blocking_pool([&]() -> Result<Json> { return Body(ctx, args); });
}

}  // namespace paperloom_lib::commands
