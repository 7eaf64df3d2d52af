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
// a readable pid are passed over. With `only_pid`, records of other processes
// are passed over too, without being built.
CrashLog parse_crash_log(std::string_view text, std::optional<std::uint32_t> only_pid = std::nullopt);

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
// Calls `f` with each line as split_lines gives them, without the vector.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// A signed decimal with an optional sign; nothing on anything else or overflow.
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace paperloom_lib::crash_watch
