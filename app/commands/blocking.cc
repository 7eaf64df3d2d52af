/*
 * The pool's own failure becomes a fixed message; the body's Result, error included, passes
 * through unchanged.
 */
#include "app/commands/blocking.h"

namespace paperloom_lib::commands::detail {

Result<Json> run_on_pool(Result<Json> (*call)(void*), void* body) {
  auto r = paperloom_core::runtime::run_blocking([&]() -> Result<Json> { return call(body); });
  if (!r) return std::unexpected(Error::msg("background task failed"));
  return std::move(*r);
}

}  // namespace paperloom_lib::commands::detail
