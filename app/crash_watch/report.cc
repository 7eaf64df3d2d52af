/*
 * Turns the evidence left by an ended session, or by an ended page process, into a PreviousCrash
 * with a one-line summary, a cause word and a details text. The session report first reduces the
 * raw stack frames to readable ones and a crash site, then chooses one verdict, then lays out its
 * sections line by line. The page report needs only the verdict and the heading lines. Both join
 * their lines and clip the result last, so the order of the lines decides what a long report
 * loses. Nothing is kept between calls.
 */
#include "app/crash_watch/report.h"

#include <algorithm>
#include <ctime>

namespace paperloom_lib::crash_watch {

namespace {

bool report_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view report_trim(std::string_view s) {
  while (!s.empty() && report_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && report_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> report_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && report_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !report_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Text without a slash comes back whole.
std::string_view last_component(std::string_view s) {
  const std::size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

const char* describe_signal(std::string_view name) {
  if (name == "SIGSEGV") return "segmentation fault";
  if (name == "SIGBUS") return "bus error";
  if (name == "SIGILL") return "illegal instruction";
  if (name == "SIGFPE") return "arithmetic exception";
  if (name == "SIGABRT") return "abort";
  if (name == "SIGTRAP") return "trap";
  if (name == "SIGQUIT") return "quit";
  if (name == "SIGTERM") return "terminated";
  if (name == "SIGINT") return "interrupt";
  if (name == "SIGHUP") return "hangup";
  return "signal";
}

// 59 gives "59 min", 60 gives "1 h 0 min" and 135 gives "2 h 15 min".
std::string duration_text(std::uint32_t minutes) {
  return minutes < 60 ? std::to_string(minutes) + " min"
                      : std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

// `system` is a copy, so adding the display and desktop leaves the caller's list as it was. With
// nothing to show the result is empty, and the callers then leave the line out.
std::string system_line(std::vector<std::string> system, const std::optional<std::string>& display,
                        const std::optional<std::string>& desktop) {
  if (display) system.push_back(*display);
  if (desktop) system.push_back(*desktop);
  if (system.empty()) return {};
  std::string s = "System: ";
  for (std::size_t i = 0; i < system.size(); ++i) s += (i ? " \u00b7 " : "") + system[i];
  return s;
}

}  // namespace

// Accepts two backtrace layouts. The first is numbered: "3 libfoo 0x1234 sym + 20" loses its index
// and address and becomes "libfoo sym + 20". Anything else is treated as the path(symbol) layout
// below.
std::string clean_frame(std::string_view line) {
  line = report_trim(line);
  const auto w = report_words(line);
  if (w.size() >= 3 && !w[0].empty() && w[0].find_first_not_of("0123456789") == std::string_view::npos &&
      w[2].size() >= 2 && w[2].starts_with("0x")) {
    std::string out(w[1]);
    out.push_back(' ');
    for (std::size_t i = 3; i < w.size(); ++i) {
      if (i > 3) out.push_back(' ');
      out += w[i];
    }
    return out;
  }
  // "/usr/lib/libfoo.so(bar+0x1f) [0x7f00]" loses the address here and the directory below,
  // leaving "libfoo.so(bar+0x1f)".
  if (const std::size_t at = line.rfind("[0x"); at != std::string_view::npos) {
    line = line.substr(0, at);
    while (!line.empty() && report_space(line.back())) line.remove_suffix(1);
  }
  const std::size_t paren = line.find('(');
  if (paren == std::string_view::npos) return std::string(last_component(line));
  // Only the part before the parenthesis is cut at a slash, so a slash within the symbol text does
  // no harm.
  return std::string(last_component(line.substr(0, paren))) + std::string(line.substr(paren));
}

std::string short_location(std::string_view loc) {
  // Where this program's sources, downloaded packages and the compiler's own
  // library sources lie in a build tree.
  constexpr std::string_view kOwn = "/app/", kPackages = "/_deps/", kToolchain = "/include/c++/";
  if (const std::size_t at = loc.find(kOwn); at != std::string_view::npos) return std::string(loc.substr(at + kOwn.size()));
  for (std::string_view marker : {kPackages, kToolchain}) {
    const std::size_t at = loc.find(marker);
    if (at == std::string_view::npos) continue;
    // Here the directory after the marker goes as well: "/b/_deps/fmt/src/a.h" becomes "src/a.h"
    // and "/usr/include/c++/13/vector" becomes "vector". If no slash follows the marker, the next
    // marker is tried, and in the end the location is returned unchanged.
    const std::string_view rest = loc.substr(at + marker.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    return std::string(rest.substr(slash + 1));
  }
  return std::string(loc);
}

// Counts UTF-8 characters, not bytes, by skipping continuation bytes. The cut falls where a
// character starts, so none is split. The ellipsis comes on top of the limit: "abcd" with a limit
// of 3 gives "abc…", while "abc" is returned as it is.
std::string clip(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

std::string fmt_utc(std::int64_t secs) {
  // The bounds keep the year within 1 to 9999, which suits the four-digit format; other values are
  // printed as plain seconds.
  if (secs >= -62135596800 && secs <= 253402300799) {
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (::gmtime_r(&t, &tm)) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
      return buf;
    }
  }
  return std::to_string(secs);
}

// Only one piece of evidence sets the summary and cause, but the signal, exit, panic and journal
// findings each still get their own lines in the details.
PreviousCrash build_report(const Pending& p, const JournalFindings& j, const std::vector<std::string>& os) {
  // Frames and crash site.
  std::vector<std::string> native;
  std::optional<std::string> site;
  if (p.signal) {
    const auto& frames = p.signal->frames;
    // The innermost frames can belong to the signal handler itself. The code that crashed starts
    // after the first frame that matches below: with a match at index 1, start is 2. Without a
    // match among the first six, all frames are kept.
    std::size_t start = 0;
    for (std::size_t i = 0; i < frames.size() && i < 6; ++i) {
      const auto& f = frames[i];
      if (f.find("_sigtramp") != std::string::npos || f.find("libc.so") != std::string::npos ||
          f.find("__restore_rt") != std::string::npos) {
        start = i + 1;
        break;
      }
    }
    for (std::size_t i = start; i < frames.size() && native.size() < 40; ++i) {
      std::string c = clean_frame(frames[i]);
      if (!c.empty()) native.push_back(std::move(c));
    }
    // The site is the first frame outside the listed system libraries, since a crash inside those
    // usually starts with their caller. If every frame is in them, the site stays unset and the
    // summary names the signal alone.
    for (const auto& f : native) {
      std::string module;
      std::optional<std::string> symbol;
      if (const std::size_t paren = f.find('('); paren != std::string::npos) {
        module = f.substr(0, paren);
        std::string rest = f.substr(paren + 1);
        while (!rest.empty() && rest.back() == ')') rest.pop_back();
        // "libfoo.so(bar+0x1f)" gives the symbol "bar"; "libfoo.so(+0x1f)" has nothing before the
        // plus and gives none.
        std::string sym = rest.substr(0, rest.find('+'));
        if (!sym.empty()) symbol = sym;
      } else {
        const auto w = report_words(f);
        if (!w.empty()) module = std::string(w[0]);
        // In the numbered layout the second word is the symbol, unless it is the plus sign of a
        // bare offset as in "libfoo + 20".
        if (w.size() > 1 && w[1] != "+") symbol = std::string(w[1]);
      }
      const bool system = module.starts_with("libc.so") || module.starts_with("libpthread") ||
                          module.starts_with("libsystem_") || module.starts_with("libdyld") ||
                          module.starts_with("libglib-2.0");
      if (system) continue;
      // Mangled or very long symbols would make the summary unreadable, so the module stands
      // alone.
      if (!symbol || symbol->starts_with("_ZN") || symbol->starts_with("_R") || symbol->size() > 48) site = module;
      else site = module + " (" + *symbol + ")";
      break;
    }
  }

  PreviousCrash r;
  // The first branch that matches wins, so the order is a ranking. A panic comes first because it
  // names a source location, which a signal that follows it does not. The journal's memory and
  // display findings outrank a plain signal because they tell why the process ended.
  if (p.panic) {
    r.summary = std::string(kPanicPhrase) + " at " + short_location(p.panic->loc);
    r.cause = "panic";
  } else if (j.oom || (p.signal && p.signal->name == "SIGTERM")) {
    r.summary = "Killed by the system (out of memory)";
    r.cause = "oom";
  } else if (j.display_lost) {
    r.summary = "Lost connection to the display server (" + *j.display_lost + ")";
    r.cause = "display";
  } else if (p.signal) {
    r.summary = "Crashed: " + p.signal->name + (site ? " in " + *site : "");
    r.cause = "signal";
  } else if (p.exit) {
    r.summary = "Exited with status " + std::to_string(p.exit->status);
    // The journal's core dump is consulted only when neither a signal nor an exit record was
    // found.
    r.cause = "exit";
  } else if (j.coredump_signal) {
    r.summary = "Crashed: signal " + *j.coredump_signal;
    r.cause = "signal";
  } else {
    r.summary = "Closed unexpectedly (no crash signal recorded)";
    r.cause = "unknown";
  }

  std::int64_t end = p.signal ? p.signal->unix : p.heartbeat_at;
  // An end before the start, as after a clock change or with a record whose time was read as 0,
  // would make the difference negative and the unsigned minutes huge. Raised to the start, it
  // gives 0 minutes.
  if (end < p.started_at) end = p.started_at;
  const std::uint32_t minutes = static_cast<std::uint32_t>((end - p.started_at) / 60);
  const std::string duration = duration_text(minutes);

  std::vector<std::string> lines;
  lines.push_back("Previous session: Orvanta " + p.version + " (pid " + std::to_string(p.pid) + "), started " +
                  fmt_utc(p.started_at) + ", last alive " + fmt_utc(end) + " (~" + duration + ")");
  if (auto s = system_line(os, p.display, p.desktop); !s.empty()) lines.push_back(std::move(s));
  lines.push_back("Verdict: " + r.summary);
  if (p.signal) {
    std::string s = "Signal: " + p.signal->name + " (" + describe_signal(p.signal->name) + ")";
    if (p.signal->addr) s += ", fault address " + *p.signal->addr;
    if (p.signal->thread) s += ", thread \"" + *p.signal->thread + "\"";
    if (p.signal->sender) {
      s += ", sent by pid " + std::to_string(*p.signal->sender) + " (" + p.signal->sender_comm.value_or("?") + ")";
    }
    lines.push_back(s);
  }
  if (p.exit) lines.push_back("exit(" + std::to_string(p.exit->status) + ") called at " + fmt_utc(p.exit->unix));
  if (r.cause == "unknown") {
    lines.push_back(
        "No signal, panic or exit() was recorded: the process was most likely SIGKILLed (OOM killer, force quit) or "
        "left through _exit().");
  }
  if (p.panic) {
    lines.emplace_back();
    lines.push_back(std::string(kPanicPhrase) + " on thread \"" + p.panic->thread + "\" at " +
                    short_location(p.panic->loc) + ":");
    std::string_view text = p.panic->text;
    while (!text.empty() && report_space(text.back())) text.remove_suffix(1);
    // The panic text has a smaller limit of its own, so that a long one leaves room for the
    // backtrace and the later sections.
    lines.push_back(clip(text, 2000));
  }
  if (!native.empty()) {
    lines.emplace_back();
    lines.push_back("Native backtrace:");
    for (auto& f : native) lines.push_back(f);
  }
  if (p.exit && !p.exit->frames.empty()) {
    lines.emplace_back();
    lines.push_back("exit() backtrace:");
    // Unlike the native frames, these are printed as recorded, without clean_frame.
    for (std::size_t i = 0; i < p.exit->frames.size() && i < 40; ++i) lines.push_back(p.exit->frames[i]);
  }
  if (!j.lines.empty()) {
    lines.emplace_back();
    lines.push_back("System journal:");
    for (const auto& l : j.lines) lines.push_back(l);
  }
  if (!p.log_lines.empty()) {
    lines.emplace_back();
    lines.push_back("Last log lines:");
    for (const auto& l : p.log_lines) lines.push_back(l);
  }
  std::string details;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) details.push_back('\n');
    details += lines[i];
  }
  // Clipping takes from the end, so the log lines and journal go first and the heading and verdict
  // stay.
  r.details = clip(details, 6500);
  r.signal = p.signal ? std::optional<std::string>(p.signal->name) : std::nullopt;
  r.version = p.version;
  r.session_minutes = minutes;
  r.display = p.display;
  return r;
}

// The cause is the same for each reason; what sets the reasons apart is the summary.
PreviousCrash build_page_report(const PageEnd& e, const std::vector<std::string>& os) {
  PreviousCrash r;
  r.cause = std::string(kPageEndCause);
  switch (e.reason) {
    case PageEndReason::OutOfMemory: r.summary = "Orvanta's page process ran out of memory"; break;
    case PageEndReason::Stopped: r.summary = "Orvanta's page process was stopped"; break;
    case PageEndReason::Crashed: r.summary = "Orvanta's page process crashed"; break;
  }
  // Each end of a run is an event of its own: the count keeps a repeat from
  // merging into the report of the one before.
  if (e.ends_in_a_row > 1) r.summary += " (" + std::to_string(e.ends_in_a_row) + " times within 10 minutes)";
  // A load time later than the end is lowered to it, so the minutes cannot go negative: loaded 500
  // and ended 440 gives 440 and 0 minutes. The heading line prints this adjusted time too.
  const std::int64_t loaded = std::min(e.loaded_at, e.ended_at);
  const auto minutes = static_cast<std::uint32_t>((e.ended_at - loaded) / 60);
  std::vector<std::string> lines;
  lines.push_back("Page: window " + e.label + " of Orvanta " + e.version + " (pid " + std::to_string(e.pid) +
                  "), loaded " + fmt_utc(loaded) + ", ended " + fmt_utc(e.ended_at) + " (~" + duration_text(minutes) +
                  ")");
  if (auto s = system_line(os, e.display, e.desktop); !s.empty()) lines.push_back(std::move(s));
  lines.push_back("Verdict: " + r.summary);
  std::string details;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) details.push_back('\n');
    details += lines[i];
  }
  // The same limit as for a session report.
  r.details = clip(details, 6500);
  r.version = e.version;
  r.session_minutes = minutes;
  r.display = e.display;
  return r;
}

}  // namespace paperloom_lib::crash_watch
