/*
 * Fills buffers from the kernel's random source, in one form that reports failure and one that
 * ends the program instead.
 */
#include "app/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace paperloom_lib::crypto {

std::optional<std::vector<std::uint8_t>> try_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t filled = 0;
  while (filled < count) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on behind what is already filled.
    const ssize_t got = getrandom(out.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  auto out = try_random_bytes(count);
  if (!out) {
    std::fputs("fatal: the system random source failed\n", stderr);
    std::abort();
  }
  return std::move(*out);
}

}  // namespace paperloom_lib::crypto
