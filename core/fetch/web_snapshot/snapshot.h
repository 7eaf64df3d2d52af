// A PDF copy of a web page, printed by a Chromium-family browser that is
// installed on the machine. A capture leaves either a checked PDF at the
// output path or nothing at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "core/error.h"

namespace paperloom_core::fetch::web_snapshot {

namespace fs = std::filesystem;

struct NoEngine {};
struct Render {
  std::string text;
};

struct SnapshotError {
  std::variant<NoEngine, Render> value;
  bool no_engine() const { return std::holds_alternative<NoEngine>(value); }
  // The text shown to the user.
  std::string detail() const;
};

inline constexpr std::chrono::seconds kRenderLimit{90};

// Renders `url` into `output` (inside an existing folder).
std::expected<void, SnapshotError> capture_to_pdf(const std::string& url, const fs::path& output,
                                                  std::chrono::milliseconds limit = kRenderLimit);

// Checks a renderer's output; deletes a file that exists but is unusable.
Status validate_pdf(const fs::path& output);
// One read of at most `count` bytes from the start of the file.
IoResult<std::string> read_first_bytes(const fs::path& path, std::size_t count);

}  // namespace paperloom_core::fetch::web_snapshot
