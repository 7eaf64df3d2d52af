/*
 * Provides the arrival counter, the wording of argument errors and small JSON helpers for the
 * argument code.
 */
#include "app/commands/args.h"

#include <atomic>

namespace paperloom_lib::commands {

// Starts at 1 and gives each caller a distinct number, from any thread. Relaxed order suffices for
// that, but it does not publish other data between threads.
std::uint64_t next_arrival() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

Error missing_arg(std::string_view command, std::string_view key) {
  return Error::invalid(
      fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key));
}

Error bad_arg(std::string_view command, std::string_view key, std::string_view reason) {
  return Error::invalid(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

namespace detail {

// The pointer refers into payload and must not outlive it. Null means the key is absent; a key
// holding JSON null still gives a pointer.
const Json* payload_member(const Json& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  return it == payload.end() ? nullptr : &*it;
}

Json command_shape(Json args, Json answer) { return Json{{"args", std::move(args)}, {"answer", std::move(answer)}}; }

}  // namespace detail
}  // namespace paperloom_lib::commands
