/*
 * Turns a record into one text line for spdlog's default logger, after handing a structured copy
 * to the observer if one is set. The observer lives in a function-local static behind a mutex,
 * which write and set_observer both take.
 */
#include "core/log.h"

#include <spdlog/spdlog.h>

#include <mutex>

namespace paperloom_core::log {

namespace {
std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}
Observer& observer_slot() {
  static Observer o;
  return o;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}
}  // namespace

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Observer observer;
  {
    // Copied out so that the observer runs without the lock: one that itself calls write or
    // set_observer would otherwise lock this non-recursive mutex twice.
    std::lock_guard lock(observer_mutex());
    observer = observer_slot();
  }
  if (observer) {
    Record r{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) r.fields.emplace_back(std::string(f.key), f.value);
    observer(r);
  }
  auto logger = spdlog::default_logger_raw();
  auto spd = to_spd(level);
  // The observer has run by now, so it also sees records that the logger's level drops.
  if (!logger || !logger->should_log(spd)) return;
  std::string line;
  line.reserve(message.size() + 32);
  line.append(target).append(": ").append(message);
  for (const auto& f : fields) {
    line.append(" ").append(f.key).append("=").append(f.value);
  }
  // Passed as an argument, not as the format string, so braces in a message stay literal.
  logger->log(spd, "{}", line);
}

Observer set_observer(Observer observer) {
  std::lock_guard lock(observer_mutex());
  return std::exchange(observer_slot(), std::move(observer));
}

}  // namespace paperloom_core::log
