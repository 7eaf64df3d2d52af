// The shell's own commands of the application: platform answers, quitting and
// opening main windows.
#include <cstdlib>

#include "app/app.h"
#include "app/commands/args.h"
#include "app/state.h"
#include "app/windows/session.h"
#include "app/windows/windows.h"
#include "core/log.h"

namespace paperloom_lib::commands::app {

namespace {

AppHandle app_handle(const CommandContext& ctx) { return AppHandle{ctx.host, ctx.state, ctx.config, ctx.paths}; }

// `biometricAuth` is false: this desktop has no system prompt behind
// applock_biometric_authenticate, which always answers false here, so the lock
// screen offers no button that cannot work.
Result<Json> app_capabilities(CommandContext&, const NoArgs&) {
  return Json{{"terminalLocal", true},       {"embeddedWebview", true},       {"regionPaste", false},
              {"localLatex", true},          {"wasmLatex", false},            {"nativeWatcher", true},
              {"localZotero", true},         {"importServer", true},          {"autoUpdater", true},
              {"filesystemArbitrary", true}, {"monacoEditor", true},          {"gitSystemBinary", true},
              {"platform", "linux"},         {"isMobile", false},             {"nativeDictation", true},
              {"appleVisionOcr", false},     {"appleFoundationModel", false}, {"biometricAuth", false},
              {"nativeShare", false},        {"nativeEmailAttachments", true}, {"systemVoiceBridge", false},
              {"voiceEngine", true},         {"kokoro", true}};
}

Result<Json> app_platform(CommandContext&, const NoArgs&) { return Json("linux"); }
Result<Json> app_documents_dir(CommandContext&, const NoArgs&) { return Json(nullptr); }

Result<Json> app_quit(CommandContext& ctx, const NoArgs&) {
  const AppHandle app = app_handle(ctx);
  write_session_labels(app.paths, session_labels(app));
  if (!ctx.host) return std::unexpected(Error::msg("no desktop shell in this process"));
  if (!ctx.host->request_exit(0)) {
    paperloom_core::log::error("paperloom_lib", "failed to exit: the event loop is not running");
    std::_Exit(0);
  }
  return Json(nullptr);
}

Result<Json> app_open_new_window(CommandContext& ctx, const NoArgs&) {
  auto r = open_new_orvanta_window(app_handle(ctx));
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

struct AppOpenSeededWindowArgs {
  std::vector<SeedEntry> seeds;
};

Result<Json> app_open_seeded_window(CommandContext& ctx, const AppOpenSeededWindowArgs& args) {
  auto label = open_seeded_orvanta_window(app_handle(ctx), args.seeds);
  if (!label) return std::unexpected(std::move(label.error()));
  return Json(*label);
}

}  // namespace

}  // namespace paperloom_lib::commands::app

PL_ARGS_RECORD(paperloom_lib::commands::app::AppOpenSeededWindowArgs, field("seeds", &T::seeds));

namespace paperloom_lib::commands::app {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"app_capabilities", Mode::Sync, command<&app_capabilities>},
      {"app_platform", Mode::Sync, command<&app_platform>},
      {"app_documents_dir", Mode::Sync, command<&app_documents_dir>},
      {"app_quit", Mode::Sync, command<&app_quit>},
      {"app_open_new_window", Mode::Async, command<&app_open_new_window>},
      {"app_open_seeded_window", Mode::Async, command<&app_open_seeded_window>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::app
