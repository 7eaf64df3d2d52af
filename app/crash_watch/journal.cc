/*
 * Turns journalctl JSON output into the few facts that say how the watched process ended.
 * parse_journal_output splits the text and hands each line to parse_journal_line, which drops what
 * it can't read. classify_journal then takes the parsed lines with the pid of the earlier run,
 * sorts them into the process's own lines and other lines that mention its pid, and sets the
 * display, out-of-memory and signal findings. The functions keep no state between calls.
 */
#include "app/crash_watch/journal.h"

#include <ctime>

#include "app/crash_watch/crash_watch.h"
#include "app/crash_watch/records.h"
#include "core/json/read.h"
#include "core/text/utf8.h"

namespace paperloom_lib::crash_watch {

using paperloom_core::json::Json;

namespace {

// Drops terminal colour sequences and trims blanks at both ends. For ESC "[31mred" the inner loop
// passes '3' and '1', stops at 'm', and copying resumes at 'r'. An ESC without '[' after it loses
// only itself.
std::string clean_message(std::string_view m) {
  std::string out;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] != '\x1b') {
      out.push_back(m[i]);
      continue;
    }
    if (i + 1 < m.size() && m[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < m.size() && !((m[j] >= 'A' && m[j] <= 'Z') || (m[j] >= 'a' && m[j] <= 'z'))) ++j;
      i = j;  // the letter (or the end) goes too
    }
  }
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t a = 0, b = out.size();
  while (a < b && sp(out[a])) ++a;
  while (b > a && sp(out[b - 1])) --b;
  return out.substr(a, b - a);
}

// Changes ASCII letters only, one byte for one byte, so the result has the same length as the
// input. classify_journal relies on that when it uses an offset from one string in the other.
std::string journal_lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool journal_digit(char c) { return c >= '0' && c <= '9'; }

// Looks for the pid as a whole number, not as part of a longer one. With pid 42 and "1420 and 42",
// the hit inside 1420 has a digit next to it, so the search goes on and accepts the second hit.
bool names_pid(std::string_view msg, std::string_view pid) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = msg.find(pid, from);
    if (at == std::string_view::npos) return false;
    const bool before = at > 0 && journal_digit(msg[at - 1]);
    const bool after = at + pid.size() < msg.size() && journal_digit(msg[at + pid.size()]);
    if (!before && !after) return true;
    from = at + 1;
  }
}

std::string time_of_day(std::int64_t ts) {
  // These bounds are the years 1 to 9999 in UTC; a time outside them gives an empty prefix.
  if (ts < -62135596800 || ts > 253402300799) return {};
  const std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::optional<JournalLine> parse_journal_line(std::string_view text) {
  auto doc = paperloom_core::json::parse_value(text, {paperloom_core::json::Duplicates::LastWins});
  if (!doc || !doc->is_object() || doc->empty()) return std::nullopt;
  const Json& j = *doc;
  JournalLine l;
  auto msg = j.find("MESSAGE");
  if (msg == j.end()) return std::nullopt;
  if (msg->is_string()) {
    l.message = msg->get<std::string>();
  } else if (msg->is_array()) {
    // journalctl prints a message that isn't plain text as an array of byte values. Negative and
    // non-integer elements are skipped, and the rest is made valid UTF-8.
    std::string bytes;
    for (const auto& e : *msg) {
      if (e.is_number_unsigned()) bytes.push_back(static_cast<char>(e.get<std::uint64_t>() & 0xFF));
      else if (e.is_number_integer() && e.get<std::int64_t>() >= 0) bytes.push_back(static_cast<char>(e.get<std::int64_t>() & 0xFF));
    }
    l.message = paperloom_core::text::to_valid_utf8(bytes);
  } else {
    return std::nullopt;
  }
  // The kernel transport takes precedence over any SYSLOG_IDENTIFIER in the entry.
  auto transport = j.find("_TRANSPORT");
  if (transport != j.end() && transport->is_string() && transport->get<std::string>() == "kernel") {
    l.ident = "kernel";
  } else if (auto id = j.find("SYSLOG_IDENTIFIER"); id != j.end() && id->is_string()) {
    l.ident = id->get<std::string>();
  }
  if (auto pid = j.find("_PID"); pid != j.end() && pid->is_string()) {
    std::string p = pid->get<std::string>();
    // One leading '+' is accepted, so "+12" gives 12, while "++12" and "+-12" leave the pid unset.
    // So does a value beyond 32 bits.
    if (!p.empty() && p.front() == '+') p.erase(p.begin());
    if (!p.empty() && p.front() != '-' && p.front() != '+') {
      if (auto v = parse_i64(p); v && *v >= 0 && *v <= 0xFFFFFFFFll) l.pid = static_cast<std::uint32_t>(*v);
    }
  }
  if (auto ts = j.find("__REALTIME_TIMESTAMP"); ts != j.end() && ts->is_string()) {
    // The journal counts microseconds: "1700000000123456" becomes 1700000000 seconds. Without a
    // readable stamp ts stays 0 and prints as 00:00:00.
    if (auto v = parse_i64(ts->get<std::string>())) l.ts = *v / 1000000;
  }
  return l;
}

std::vector<JournalLine> parse_journal_output(std::string_view text) {
  std::vector<JournalLine> out;
  for (std::string_view line : split_lines(text)) {
    if (auto l = parse_journal_line(line)) out.push_back(std::move(*l));
  }
  return out;
}

JournalFindings classify_journal(const std::vector<JournalLine>& lines, std::uint32_t pid) {
  JournalFindings f;
  std::vector<std::string> list;
  const std::string pid_text = std::to_string(pid);
  for (const auto& l : lines) {
    const std::string msg = clean_message(l.message);
    if (msg.empty()) continue;
    const std::string low = journal_lower(msg);
    std::string prefix;
    // A line without a pid goes to the other branch too, so it counts only if its text names the
    // process.
    if (l.pid && *l.pid == pid) {
      if (log_line_time(msg)) continue;  // the program's own log line, echoed
      if (low.find("dispatching to wayland display") != std::string::npos ||
          low.find("lost connection to wayland compositor") != std::string::npos ||
          low.find("error reading events from display") != std::string::npos) {
        f.display_lost = "Wayland";
      } else if (low.find("x window system error") != std::string::npos ||
                 low.find("lost connection to x server") != std::string::npos ||
                 low.find("fatal io error") != std::string::npos) {
        f.display_lost = "X11";
      }
    } else {
      // Reports about other processes end here, so another program's out-of-memory kill doesn't
      // set oom.
      if (!names_pid(msg, pid_text)) continue;
      if (low.find("out of memory") != std::string::npos || low.find("oom-kill") != std::string::npos ||
          l.ident.find("oomd") != std::string::npos) {
        f.oom = true;
      }
      if (l.ident.find("coredump") != std::string::npos) {
        if (const std::size_t at = low.find("signal "); at != std::string::npos) {
          // The 7 is the length of "signal ". From "signal 11/SEGV, core" the loop stops at the
          // comma and leaves "11/SEGV", cut from msg to keep its capitals. If several lines match,
          // the last one wins.
          std::size_t end = at + 7;
          auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
          while (end < msg.size() && !sp(msg[end]) && msg[end] != ',') ++end;
          if (end > at + 7) f.coredump_signal = msg.substr(at + 7, end - at - 7);
        }
      }
      prefix = "[" + l.ident + "] ";
    }
    list.push_back(time_of_day(l.ts) + prefix + msg);
  }
  // Only the newest 25 lines are kept: with 30 in the list, copying starts at index 5.
  const std::size_t first = list.size() > 25 ? list.size() - 25 : 0;
  f.lines.assign(list.begin() + static_cast<std::ptrdiff_t>(first), list.end());
  return f;
}

}  // namespace paperloom_lib::crash_watch
