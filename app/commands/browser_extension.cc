// browser_extension_status, browser_extension_set_up: the managed copy of the
// browser extension (app/browser_extension/browser_extension.h).
#include "app/browser_extension/browser_extension.h"

#include "app/commands/args.h"

PL_ANSWER_RECORD(paperloom_lib::commands::browser_extension::SeenExtension, field("browser", &T::browser),
                 field("version", &T::version), field("installType", &T::install_type), field("managed", &T::managed),
                 field("seenAtSecs", &T::seen_at_secs));
// folder and folderVersion are optional, since there may be no managed folder or no readable
// version in it.
PL_ANSWER_RECORD(paperloom_lib::commands::browser_extension::ExtensionStatus, field("bundledVersion", &T::bundled_version),
                 field("folder", &T::folder), field("folderVersion", &T::folder_version), field("seen", &T::seen));

namespace paperloom_lib::commands::browser_extension {

namespace {

Result<ExtensionStatus> browser_extension_status(CommandContext&, const NoArgs&) { return status(); }

// The path that set_up returns is dropped. Status is read again after the write, so the answer
// describes the folder as it is now and has the same shape as browser_extension_status. If set_up
// fails, no status is given, just its error.
Result<ExtensionStatus> browser_extension_set_up(CommandContext&, const NoArgs&) {
  auto r = set_up();
  if (!r) return std::unexpected(r.error());
  return status();
}

}  // namespace

std::span<const CommandSpec> table() {
  // Setting up writes files, so it runs on the blocking pool; the status query runs directly.
  static const CommandSpec t[] = {
      {"browser_extension_set_up", Mode::Async, blocking_command<&browser_extension_set_up>},
      {"browser_extension_status", Mode::Sync, command<&browser_extension_status>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::browser_extension
