// What the system journal tells about the previous session's end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_lib::crash_watch {

struct JournalLine {
  std::string ident;
  std::string message;
  std::optional<std::uint32_t> pid;
  std::int64_t ts = 0;
};

struct JournalFindings {
  std::vector<std::string> lines;
  std::optional<std::string> coredump_signal;
  std::optional<std::string> display_lost;
  bool oom = false;
  bool operator==(const JournalFindings&) const = default;
};

// One line of `journalctl -o json`; nothing for a line without a usable MESSAGE.
std::optional<JournalLine> parse_journal_line(std::string_view json_line);
// The lines of the whole output, unparsable ones skipped.
std::vector<JournalLine> parse_journal_output(std::string_view text);

JournalFindings classify_journal(const std::vector<JournalLine>& lines, std::uint32_t pid);

}  // namespace paperloom_lib::crash_watch
