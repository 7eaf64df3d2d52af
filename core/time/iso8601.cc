/*
 * Turns a clock reading into UTC text by splitting its whole seconds into a calendar day and the
 * seconds left over in that day.
 */
#include "core/time/iso8601.h"

#include <fmt/format.h>

namespace paperloom_core::time {

std::string iso8601_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(t.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  const auto days = floor<std::chrono::days>(sys_seconds(seconds(secs)));
  const year_month_day ymd(days);
  // Seconds since midnight, 0 to 86399: 65409 prints as 18:10:09.
  const auto rest = secs - duration_cast<seconds>(days.time_since_epoch()).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rest / 3600,
                     (rest % 3600) / 60, rest % 60);
}

}  // namespace paperloom_core::time
