// The report of the previous session's unexpected end, taken once per process,
// or of the end of the calling page's own process, taken by its next page.
// The system journal is read only here, so start-up never waits for it.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/crash_watch/platform.h"
#include "app/crash_watch/report.h"
#include "core/log.h"

PL_ANSWER_RECORD(paperloom_lib::crash_watch::PreviousCrash, field("cause", &T::cause), field("summary", &T::summary),
                 field("details", &T::details), field("signal", &T::signal), field("version", &T::version),
                 field("sessionMinutes", &T::session_minutes), field("display", &T::display));

namespace paperloom_lib::commands::crash_report {

using PreviousCrash = crash_watch::PreviousCrash;

namespace {

Result<std::optional<PreviousCrash>> crash_report_take_previous(CommandContext& ctx, const NoArgs&) {
  namespace cw = crash_watch;
  // A page that was loaded again after its own process ended hears of that end
  // first: it is what the researcher just saw.
  if (auto ended = cw::take_page_end(ctx.webview_label)) {
    auto report = cw::build_page_report(*ended, cw::platform::os_description());
    paperloom_core::log::warn("paperloom_lib::crash_watch", "crash watch: reporting a page's end",
                              {{"label", ended->label}, {"cause", report.cause}, {"summary", report.summary}});
    return report;
  }
  auto pending = cw::take_pending();
  if (!pending) return std::nullopt;
  cw::Sentinel previous;
  previous.version = pending->version;
  previous.boot_id = pending->boot_id;
  previous.display = pending->display;
  previous.desktop = pending->desktop;
  previous.started_at = pending->started_at;
  previous.heartbeat_at = pending->heartbeat_at;
  previous.pid = pending->pid;
  auto findings = paperloom_core::runtime::run_blocking([&] { return cw::platform::journal_for(previous); });
  auto report = cw::build_report(*pending, findings ? *findings : cw::JournalFindings{}, cw::platform::os_description());
  paperloom_core::log::warn("paperloom_lib::crash_watch", "crash watch: reporting previous session",
                            {{"cause", report.cause}, {"summary", report.summary}});
  return report;
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"crash_report_take_previous", Mode::Async, command<&crash_report_take_previous>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::crash_report
