// The records that the crash hooks append to crash.log, as read back at the next
// start, and the small text readers the crash watch shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_lib::crash_watch {

struct SignalRecord {
  std::uint32_t pid = 0;
  std::int64_t unix = 0;
  std::uint32_t sig = 0;
  std::string name = "signal";
  std::optional<std::string> addr;
  std::optional<std::uint32_t> sender;
  std::optional<std::string> sender_comm;
  std::optional<std::string> thread;
  std::vector<std::string> frames;
  bool operator==(const SignalRecord&) const = default;
};

struct ExitRecord {
  std::uint32_t pid = 0;
  std::int64_t unix = 0;
  std::int32_t status = 0;
  std::vector<std::string> frames;
  bool operator==(const ExitRecord&) const = default;
};

struct CrashLog {
  std::vector<SignalRecord> signals;
  std::vector<ExitRecord> exits;
};

// Both kinds of record in file order; text outside records and headers without
// a readable pid are passed over.
CrashLog parse_crash_log(std::string_view text);

// One record of panic.log.
struct PanicRecord {
  std::string thread;
  std::string loc;
  std::string text;
  std::int64_t unix = 0;
  bool operator==(const PanicRecord&) const = default;
};

// Every record of a panic.log tail, in file order.
std::vector<PanicRecord> parse_panic_log(std::string_view text);

// The last `count` bytes of a file from its first whole line on (the whole file
// when it is not larger), as UTF-8 with invalid sequences replaced; "" when it
// cannot be opened.
std::string read_tail(const std::filesystem::path& path, std::uint64_t count);

// The Unix time of the RFC 3339 date-time that begins a log line, if it does.
std::optional<std::int64_t> log_line_time(std::string_view line);

// Lines split at "\n" or "\r\n".
std::vector<std::string_view> split_lines(std::string_view text);

// A signed decimal with an optional sign; nothing on anything else or overflow.
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace paperloom_lib::crash_watch
