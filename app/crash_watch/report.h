// The previous session's report for people: a cause code, a one-line verdict
// and a plain-text account of the evidence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/crash_watch/crash_watch.h"
#include "app/crash_watch/journal.h"

namespace paperloom_lib::crash_watch {

struct PreviousCrash {
  std::string cause;
  std::string summary;
  std::string details;
  std::optional<std::string> signal;
  std::string version;
  std::uint32_t session_minutes = 0;
  std::optional<std::string> display;
};

// The first words of the verdict and the details line of a panic.
inline constexpr std::string_view kPanicPhrase = "Backend panic";

PreviousCrash build_report(const Pending& pending, const JournalFindings& journal,
                           const std::vector<std::string>& os_description);

// The report of a page's end (cause "webcontent"); the page adds what it was
// showing and where it reopened.
PreviousCrash build_page_report(const PageEnd& end, const std::vector<std::string>& os_description);

std::string clean_frame(std::string_view line);
std::string short_location(std::string_view loc);
std::string clip(std::string_view text, std::size_t max_chars);
std::string fmt_utc(std::int64_t secs);

}  // namespace paperloom_lib::crash_watch
