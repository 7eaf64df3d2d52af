// Moving a command's blocking work (disk, keychain, password hashing, waiting on
// a socket) onto the runtime's blocking pool, so that neither the toolkit's main
// thread nor the few asynchronous runtime threads wait on it.
#pragma once

#include <type_traits>
#include <utility>

#include "app/commands/command.h"
#include "core/runtime.h"

namespace paperloom_lib::commands {

// Runs `body` (answering a Result, usually Result<Json>) on the blocking pool and
// waits for it. A job that cannot complete answers "background task failed".
template <class F, class R = std::invoke_result_t<F&>>
R on_blocking_pool(F&& body) {
  auto r = paperloom_core::runtime::run_blocking(std::forward<F>(body));
  if (!r) return std::unexpected(Error::msg("background task failed"));
  return std::move(*r);
}

// A command whose whole body runs on the blocking pool, for command tables:
//   {"name", Mode::Async, blocking_command<&body>}
template <CommandFn Body>
Result<Json> blocking(CommandContext& ctx, const Json& args) {
  return on_blocking_pool([&]() -> Result<Json> { return Body(ctx, args); });
}

}  // namespace paperloom_lib::commands
