#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace paperloom_lib::crypto {

// Bytes from the operating system's random source. A failing random source leaves
// nothing safe to do, so it ends the process.
std::vector<std::uint8_t> random_bytes(std::size_t count);

// The same for callers that can answer a failure ("no system randomness")
// instead of ending the process: nothing when the source fails.
std::optional<std::vector<std::uint8_t>> try_random_bytes(std::size_t count);

}  // namespace paperloom_lib::crypto
