// The browser backend of web snapshots: a headless Chromium-family browser
// with its print-to-PDF switch, a throw-away profile and a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/fetch/web_snapshot/snapshot.h"

namespace paperloom_core::fetch::web_snapshot::chrome {

// PL_CHROME_PATH, then the usual install paths, then the usual names on PATH.
std::optional<fs::path> find_browser();

// The command line after the program name. `--no-sandbox` only when running as
// root, where the browser refuses to start with its sandbox.
std::vector<std::string> headless_args(const std::string& url, const fs::path& output, const fs::path& profile,
                                       bool as_root);

struct Captured {};
struct Unavailable {};
using Outcome = std::variant<Captured, Unavailable, Render>;

Outcome try_capture(const std::string& url, const fs::path& output, std::chrono::milliseconds limit);

// Runs the browser once (killed after `limit`) and validates what it wrote.
Status run_headless(const fs::path& browser, const std::string& url, const fs::path& output, const fs::path& profile,
                    std::chrono::milliseconds limit);

}  // namespace paperloom_core::fetch::web_snapshot::chrome
