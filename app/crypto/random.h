#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace paperloom_lib::crypto {

// Bytes from the operating system's random source. A failing random source leaves
// nothing safe to do, so it ends the process.
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace paperloom_lib::crypto
