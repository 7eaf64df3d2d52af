// updater_check, updater_download, updater_install, updater_clear_cache: the
// update service of app/updater/ with this copy's version, cache folder and
// diagnostics settings.
#include "app/updater/updater.h"

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/diagnostics_settings.h"
#include "app/process/config.h"

namespace paperloom_lib::commands::updater {

struct CheckArgs {
  std::string endpoint;
};

}  // namespace paperloom_lib::commands::updater

// notes and date are left out of the JSON when the feed gave none, so the page sees no key where
// it might expect null.
PL_ANSWER_RECORD(paperloom_lib::commands::updater::UpdateInfo, field("version", &T::version),
                 field("currentVersion", &T::current_version), field("notes", &T::notes).omit_if_absent(),
                 field("date", &T::date).omit_if_absent(), field("downloaded", &T::downloaded),
                 field("installable", &T::installable));
PL_ARGS_RECORD(paperloom_lib::commands::updater::CheckArgs, field("endpoint", &T::endpoint));

namespace paperloom_lib::commands::updater {

namespace {

// Used both for the service and for clearing, so that the folder emptied is the one downloads go
// to.
std::filesystem::path cache_dir(const CommandContext& ctx) { return ctx.paths.app_cache_dir / "updates"; }

// Built afresh for each command, so a changed certificate file or timeout counts from the next
// call. The values are given by position and must keep the order of Service's members. Without a
// configuration the version is "0.0.0".
Service service_of(const CommandContext& ctx) {
  const auto s = diagnostics::read_settings(ctx.paths, ctx.config);
  return Service{ctx.config ? ctx.config->version : std::string("0.0.0"),
                 cache_dir(ctx),
                 s.updater_public_key,
                 s.updater_ca_file,
                 s.updater_timeout,
                 ctx.events,
                 ctx.host};
}

// No update is an empty optional, sent as null; a failed check is an error.
Result<std::optional<UpdateInfo>> updater_check(CommandContext& ctx, const CheckArgs& args) {
  return check(service_of(ctx), args.endpoint);
}

// Takes no arguments because it works on the release that the last check kept. That release lives
// outside Service, which is rebuilt here; with none kept, the command fails and asks for a check.
Result<std::nullptr_t> updater_download(CommandContext& ctx, const NoArgs&) {
  PL_TRY(download(service_of(ctx)));
  return nullptr;
}

Result<std::nullptr_t> updater_install(CommandContext& ctx, const NoArgs&) {
  PL_TRY(install(service_of(ctx)));
  return nullptr;
}

Result<std::nullptr_t> updater_clear_cache(CommandContext& ctx, const NoArgs&) {
  // Needs only the folder, so the settings are not read.
  clear_cache(cache_dir(ctx));
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"updater_check", Mode::Async, blocking_command<&updater_check>},
      {"updater_clear_cache", Mode::Sync, command<&updater_clear_cache>},
      {"updater_download", Mode::Async, blocking_command<&updater_download>},
      {"updater_install", Mode::Async, blocking_command<&updater_install>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::updater
