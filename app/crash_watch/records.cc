/*
 * Turns the text of crash.log and panic.log back into records and holds the small text readers
 * that work rests on. Text is cut into lines, a header line into key=value fields, and fields into
 * typed values. Lines and fields are views into the caller's text, which must outlive them, while
 * finished records own their strings. A value that is missing or does not parse becomes empty or a
 * default rather than an error, so one damaged record does not cost the others.
 */
#include "app/crash_watch/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <utility>

#include "core/text/utf8.h"

namespace paperloom_lib::crash_watch {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// "=== signal pid=1 sig=11 ... ===": the key=value words, the first of a key counting.
Fields header_fields(std::string_view line) {
  line = trim(line);
  while (!line.empty() && line.front() == '=') line.remove_prefix(1);
  while (!line.empty() && line.back() == '=') line.remove_suffix(1);
  Fields out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !space(line[j])) ++j;
    std::string_view word = line.substr(i, j - i);
    i = j;
    // A word without '=' such as "signal" is dropped. Only the first '=' splits, so "a=b=c" gives
    // key "a" and value "b=c".
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = word.substr(0, eq);
    bool seen = false;
    for (const auto& [k, v] : out) seen |= k == key;
    if (!seen) out.emplace_back(key, word.substr(eq + 1));
  }
  return out;
}

std::optional<std::string_view> get(const Fields& f, std::string_view key) {
  for (const auto& [k, v] : f) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// A missing key and an unreadable value give the same empty result, so a caller's value_or covers
// both.
std::optional<std::int64_t> number(const Fields& f, std::string_view key) {
  auto v = get(f, key);
  return v ? parse_i64(*v) : std::nullopt;
}

// An empty value and "-" both count as absent, which leaves the record's optional unset or its
// default name in place.
std::optional<std::string> word_value(const Fields& f, std::string_view key) {
  auto v = get(f, key);
  if (!v || v->empty() || *v == "-") return std::nullopt;
  return std::string(*v);
}

// Counts days from 1970-01-01. The year is taken to start in March, so a leap day falls at its
// end, and years are grouped in 400-year eras of 146097 days. For 1970-01-01: y becomes 1969, era
// 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0, January 10 and February 11; the -3 works on the unsigned m by wrapping
  // round.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The length is checked before any character is read, so callers may pass a position past the end.
// After a failure `out` may hold a partial number and must not be used.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool neg = false;
  if (text.front() == '+' || text.front() == '-') {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Gathered unsigned because the magnitude of the smallest int64 does not fit in an int64.
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, since an unsigned overflow would wrap unnoticed.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // The negative side reaches one further than the positive. That one value is returned as a
    // constant, because casting it first and then negating would overflow.
    if (v > kMax + 1) return std::nullopt;
    return v == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  }
  if (v > kMax) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// A closing newline adds no empty last line, but blank lines in between are kept: "a\n\nb\r\n"
// gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

CrashLog parse_crash_log(std::string_view text, std::optional<std::uint32_t> only_pid) {
  CrashLog out;
  // The spaces on both sides keep pid=12 from matching pid=123.
  const std::string wanted = only_pid ? " pid=" + std::to_string(*only_pid) + " " : std::string();
  const auto lines = split_lines(text);
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    const bool is_signal = line.size() >= 11 && line.starts_with("=== signal ");
    const bool is_exit = !is_signal && line.size() >= 9 && line.starts_with("=== exit ");
    ++i;
    if (!is_signal && !is_exit) continue;
    if (only_pid && (line.find(wanted) == std::string_view::npos)) {
      // Not this process's: its body is passed over, a header ends it as above.
      while (i < lines.size() && !(lines[i].size() >= 4 && lines[i].starts_with("=== "))) ++i;
      if (i < lines.size() && lines[i].starts_with("=== end")) ++i;
      continue;
    }
    const Fields f = header_fields(line);
    std::vector<std::string> body;
    // The body also stops at a header other than "=== end", so a record that was cut short does
    // not swallow the one after it.
    while (i < lines.size()) {
      const std::string_view b = lines[i];
      if (b.size() >= 4 && b.starts_with("=== ")) {
        if (b.starts_with("=== end")) ++i;  // consumed; any other header is read again
        break;
      }
      body.emplace_back(b);
      ++i;
    }
    const auto pid = number(f, "pid");
    // Tested only after the body has been read, so the walk goes on at the next header and not
    // inside this record.
    if (!pid) continue;
    if (is_signal) {
      SignalRecord r;
      r.pid = static_cast<std::uint32_t>(*pid);
      r.unix = number(f, "unix").value_or(0);
      r.sig = static_cast<std::uint32_t>(number(f, "sig").value_or(0));
      if (auto n = word_value(f, "name")) r.name = *n;
      r.addr = word_value(f, "addr");
      if (auto s = number(f, "sender")) r.sender = static_cast<std::uint32_t>(*s);
      r.sender_comm = word_value(f, "sender_comm");
      r.thread = word_value(f, "thread");
      r.frames = std::move(body);
      out.signals.push_back(std::move(r));
    } else {
      ExitRecord r;
      r.pid = static_cast<std::uint32_t>(*pid);
      r.unix = number(f, "unix").value_or(0);
      r.status = static_cast<std::int32_t>(number(f, "status").value_or(0));
      r.frames = std::move(body);
      out.exits.push_back(std::move(r));
    }
  }
  return out;
}

// These records have no end line: each runs until the next header, and lines before the first
// header are dropped.
std::vector<PanicRecord> parse_panic_log(std::string_view text) {
  std::vector<PanicRecord> out;
  for (std::string_view line : split_lines(text)) {
    if (line.starts_with("=== panic @ ")) {
      const Fields f = header_fields(line.substr(12));
      PanicRecord r;
      r.unix = number(f, "unix").value_or(0);
      auto t = get(f, "thread");
      r.thread = t ? std::string(*t) : "?";
      auto l = get(f, "loc");
      r.loc = l ? std::string(*l) : "?";
      out.push_back(std::move(r));
      continue;
    }
    if (out.empty()) continue;
    auto& t = out.back().text;
    // The size is tested before the append, so the text can pass the limit by one line; after
    // that, lines are dropped until the next header.
    if (t.size() < 16384) {
      t.append(line);
      t.push_back('\n');
    }
  }
  return out;
}

std::string read_tail(const std::filesystem::path& path, std::uint64_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  bool cut = false;
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > count) {
    (void)::lseek(fd, static_cast<off_t>(st.st_size - static_cast<off_t>(count)), SEEK_SET);
    // The seek may land inside a line or a multi-byte character, so the start of the data cannot
    // be used as it is.
    cut = true;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (cut) {
    const std::size_t nl = data.find('\n');
    // Everything through the first newline goes; a tail without a newline becomes empty.
    data = nl == std::string::npos ? std::string() : data.substr(nl + 1);
  }
  return paperloom_core::text::is_valid_utf8(data) ? data : paperloom_core::text::to_valid_utf8(data);
}

std::optional<std::int64_t> log_line_time(std::string_view line) {
  line = trim(line);
  std::size_t end = 0;
  while (end < line.size() && !space(line[end])) ++end;
  const std::string_view w = line.substr(0, end);
  int y, mo, d, h, mi, s;
  // The size test must come before the fixed indexes below. Twenty is the shortest form: 19
  // characters of date and time plus "Z".
  if (!digits(w, 0, 4, y) || w.size() < 20 || w[4] != '-' || !digits(w, 5, 2, mo) || w[7] != '-' ||
      !digits(w, 8, 2, d) || (w[10] != 'T' && w[10] != 't') || !digits(w, 11, 2, h) || w[13] != ':' ||
      !digits(w, 14, 2, mi) || w[16] != ':' || !digits(w, 17, 2, s)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February passes with 29 days here and the leap-year test follows. The month is checked before
  // it indexes kDays. Second 60 is allowed and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  std::size_t i = 19;
  if (i < w.size() && w[i] == '.') {
    ++i;
    const std::size_t f = i;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
    // A fraction needs at least one digit; its value is not used, so times are cut to whole
    // seconds.
    if (i == f) return std::nullopt;
  }
  int offset = 0;
  if (i < w.size() && (w[i] == 'Z' || w[i] == 'z')) {
    ++i;
  } else if (i < w.size() && (w[i] == '+' || w[i] == '-')) {
    int oh, om;
    if (!digits(w, i + 1, 2, oh) || i + 3 >= w.size() || w[i + 3] != ':' || !digits(w, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // Local time is ahead of UTC for "+", hence the subtraction at the end: 12:00:00+02:00 has
    // offset 7200 and means 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (w[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // A complete date-time followed by more text in the same word is not taken.
  if (i != w.size()) return std::nullopt;
  // The day count is 64-bit, so the sum is too. 1970-01-02T00:00:00+01:00 gives 86400 - 3600 =
  // 82800.
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s -
         offset;
}

}  // namespace paperloom_lib::crash_watch
