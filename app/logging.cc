/*
 * Sends spdlog's default logger to a dated file and to the console through one asynchronous
 * logger. install_logging picks the level from the environment, builds both sinks, then starts the
 * worker thread and registers the logger. A log file that cannot be opened comes back as an error
 * before any global state changes. Calls made after that queue their lines for the worker, and
 * shutdown_logging ends it.
 */
#include "app/logging.h"

#include <spdlog/async.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string_view>

namespace paperloom_lib {

// Matching is exact and case-sensitive: "debug" passes, "DEBUG" becomes "info". The fallback
// matters because spdlog's from_str turns an unknown name into "off".
std::string log_level_from_env(const char* value) {
  if (!value) return "info";
  const std::string_view v(value);
  for (std::string_view known : {"trace", "debug", "info", "warn", "error", "critical", "off"}) {
    if (v == known) return std::string(known);
  }
  return "info";
}

paperloom_core::Status install_logging(const std::filesystem::path& log_dir) {
  const auto level = spdlog::level::from_str(log_level_from_env(std::getenv("SPDLOG_LEVEL")));
  std::shared_ptr<spdlog::sinks::sink> file;
  try {
    // The sink opens its file here and throws on failure. It rotates at 00:00, appends to an
    // existing file and keeps 14 files.
    file = std::make_shared<spdlog::sinks::daily_file_format_sink_mt>((log_dir / "paperloom.log.%Y-%m-%d").string(), 0,
                                                                       0, false, 14);
  } catch (const std::exception& e) {
    return std::unexpected(paperloom_core::Error::msg(std::string("initializing rolling file appender failed: ") +
                                                      e.what()));
  }
  const char* no_color = std::getenv("NO_COLOR");
  std::shared_ptr<spdlog::sinks::sink> console;
  if (no_color && no_color[0] != '\0') {
    console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc));
  } else {
    console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc));
  }
  file->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc));
  file->set_level(level);
  console->set_level(level);
  // Must run before the logger is built, since spdlog::thread_pool() below hands over this pool.
  // With overrun_oldest, a full queue of 128000 drops old lines rather than blocking the caller.
  spdlog::init_thread_pool(128000, 1);
  auto logger = std::make_shared<spdlog::async_logger>("paperloom", spdlog::sinks_init_list{file, console},
                                                       spdlog::thread_pool(), spdlog::async_overflow_policy::overrun_oldest);
  logger->set_level(level);
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(logger);
  return {};
}

}  // namespace paperloom_lib

namespace paperloom_lib {
void shutdown_logging() { spdlog::shutdown(); }
}  // namespace paperloom_lib
