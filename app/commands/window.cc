// The shell's own commands: platform answers, the window calls that do nothing on
// this desktop, the fresh-window flag, quitting and opening main windows.
#include <cstdlib>

#include "app/app.h"
#include "app/commands/args.h"
#include "app/process/config.h"
#include "app/session.h"
#include "app/state.h"
#include "app/windows.h"
#include "core/log.h"

namespace paperloom_lib::commands::window {

struct CaptionRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

}  // namespace paperloom_lib::commands::window

template <>
struct paperloom_core::json::Record<paperloom_lib::commands::window::CaptionRect> {
  using T = paperloom_lib::commands::window::CaptionRect;
  static constexpr std::string_view name = "CaptionRect";
  static constexpr auto fields =
      std::make_tuple(field("x", &T::x), field("y", &T::y), field("width", &T::width), field("height", &T::height));
};

namespace paperloom_lib::commands::window {

namespace {

AppHandle handle(const CommandContext& ctx) { return AppHandle{ctx.host, ctx.state, ctx.config, ctx.paths}; }

Result<Json> no_desktop() { return std::unexpected(Error::msg("no desktop shell in this process")); }

Json mica_state() { return Json{{"supported", false}, {"enabled", false}, {"active", false}}; }

Result<Json> app_capabilities(CommandContext&, const NoArgs&) {
  return Json{{"terminalLocal", true},       {"embeddedWebview", true},       {"regionPaste", false},
              {"localLatex", true},          {"wasmLatex", false},            {"nativeWatcher", true},
              {"localZotero", true},         {"importServer", true},          {"autoUpdater", true},
              {"filesystemArbitrary", true}, {"monacoEditor", true},          {"gitSystemBinary", true},
              {"platform", "linux"},         {"isMobile", false},             {"nativeDictation", true},
              {"appleVisionOcr", false},     {"appleFoundationModel", false}, {"biometricAuth", true},
              {"nativeShare", false},        {"nativeEmailAttachments", true}, {"systemVoiceBridge", false},
              {"voiceEngine", true},         {"kokoro", true}};
}

Result<Json> app_platform(CommandContext&, const NoArgs&) { return Json("linux"); }
Result<Json> constant_null(CommandContext&, const NoArgs&) { return Json(nullptr); }
Result<Json> window_scrollbars_always_visible(CommandContext&, const NoArgs&) { return Json(false); }
Result<Json> window_mica_state(CommandContext&, const NoArgs&) { return mica_state(); }

struct WindowSetMicaArgs {
  bool enabled = false;
};

Result<Json> window_set_mica(CommandContext&, const WindowSetMicaArgs& args) {
  return mica_state();
}

struct WindowSetMaximizeButtonRectArgs {
  std::optional<CaptionRect> rect;
};

Result<Json> window_set_maximize_button_rect(CommandContext&, const WindowSetMaximizeButtonRectArgs& args) {
  return Json(nullptr);
}

struct SetNativeAppearanceArgs {
  std::optional<bool> dark;
};

Result<Json> set_native_appearance(CommandContext&, const SetNativeAppearanceArgs& args) {
  return Json(nullptr);
}

struct ApplockSetSecureWindowArgs {
  bool secure = false;
};

Result<Json> applock_set_secure_window(CommandContext&, const ApplockSetSecureWindowArgs& args) {
  return Json(nullptr);
}

Result<Json> update_server_default_url(CommandContext&, const NoArgs&) {
  return Json(paperloom_lib::update_server_default_url());
}

Result<Json> ai_on_device_model_status(CommandContext&, const NoArgs&) {
  return Json{{"available", false}, {"reason", "unsupported"}};
}

Result<Json> window_take_fresh(CommandContext& ctx, const NoArgs&) {
  if (!ctx.state) return Json(false);
  return Json(ctx.state->fresh.take(ctx.webview_label));
}

Result<Json> app_quit(CommandContext& ctx, const NoArgs&) {
  const AppHandle app = handle(ctx);
  write_session_labels(app.paths, session_labels(app));
  if (!ctx.host) return no_desktop();
  if (!ctx.host->request_exit(0)) {
    paperloom_core::log::error("paperloom_lib", "failed to exit: the event loop is not running");
    std::_Exit(0);
  }
  return Json(nullptr);
}

Result<Json> app_open_new_window(CommandContext& ctx, const NoArgs&) {
  auto r = open_new_orvanta_window(handle(ctx));
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

struct AppOpenSeededWindowArgs {
  std::vector<SeedEntry> seeds;
};

Result<Json> app_open_seeded_window(CommandContext& ctx, const AppOpenSeededWindowArgs& args) {
  auto label = open_seeded_orvanta_window(handle(ctx), args.seeds);
  if (!label) return std::unexpected(std::move(label.error()));
  return Json(*label);
}

Result<Json> window_is_fullscreen(CommandContext& ctx, const NoArgs&) {
  if (!ctx.host) return no_desktop();
  auto w = ctx.host->window(ctx.window_label);
  if (!w) return std::unexpected(Error::msg("window " + ctx.window_label + " not found"));
  auto fs = w->is_fullscreen();
  if (!fs) return std::unexpected(std::move(fs.error()));
  return Json(*fs);
}

}  // namespace

}  // namespace paperloom_lib::commands::window

PL_ARGS_RECORD(paperloom_lib::commands::window::WindowSetMicaArgs, field("enabled", &T::enabled));
PL_ARGS_RECORD(paperloom_lib::commands::window::WindowSetMaximizeButtonRectArgs, field("rect", &T::rect));
PL_ARGS_RECORD(paperloom_lib::commands::window::SetNativeAppearanceArgs, field("dark", &T::dark));
PL_ARGS_RECORD(paperloom_lib::commands::window::ApplockSetSecureWindowArgs, field("secure", &T::secure));
PL_ARGS_RECORD(paperloom_lib::commands::window::AppOpenSeededWindowArgs, field("seeds", &T::seeds));

namespace paperloom_lib::commands::window {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"app_capabilities", Mode::Sync, command<&app_capabilities>},
      {"app_platform", Mode::Sync, command<&app_platform>},
      {"app_documents_dir", Mode::Sync, command<&constant_null>},
      {"app_quit", Mode::Sync, command<&app_quit>},
      {"windows_build_number", Mode::Sync, command<&constant_null>},
      {"window_set_maximize_button_rect", Mode::Sync, command<&window_set_maximize_button_rect>},
      {"window_mica_state", Mode::Sync, command<&window_mica_state>},
      {"window_set_mica", Mode::Sync, command<&window_set_mica>},
      {"window_scrollbars_always_visible", Mode::Sync, command<&window_scrollbars_always_visible>},
      {"window_take_fresh", Mode::Sync, command<&window_take_fresh>},
      {"set_native_appearance", Mode::Sync, command<&set_native_appearance>},
      {"applock_set_secure_window", Mode::Sync, command<&applock_set_secure_window>},
      {"update_server_default_url", Mode::Sync, command<&update_server_default_url>},
      {"ai_on_device_model_status", Mode::Sync, command<&ai_on_device_model_status>},
      {"app_open_new_window", Mode::Async, command<&app_open_new_window>},
      {"app_open_seeded_window", Mode::Async, command<&app_open_seeded_window>},
      {"window_is_fullscreen", Mode::Async, command<&window_is_fullscreen>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::window
