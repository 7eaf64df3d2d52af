// The window commands: the calls that do nothing on this desktop (caption
// buttons, backdrop, appearance, the other system's build number), the
// fresh-window flag and the full-screen question.
#include "app/commands/args.h"
#include "app/state.h"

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

Json mica_state() { return Json{{"supported", false}, {"enabled", false}, {"active", false}}; }

Result<Json> windows_build_number(CommandContext&, const Json&) { return Json(nullptr); }
Result<Json> window_scrollbars_always_visible(CommandContext&, const Json&) { return Json(false); }
Result<Json> window_mica_state(CommandContext&, const Json&) { return mica_state(); }

Result<Json> window_set_mica(CommandContext&, const Json& args) {
  auto enabled = arg<bool>(args, "window_set_mica", "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  return mica_state();
}

Result<Json> window_set_maximize_button_rect(CommandContext&, const Json& args) {
  auto rect = opt_arg<CaptionRect>(args, "window_set_maximize_button_rect", "rect");
  if (!rect) return std::unexpected(std::move(rect.error()));
  return Json(nullptr);
}

Result<Json> set_native_appearance(CommandContext&, const Json& args) {
  auto dark = opt_arg<bool>(args, "set_native_appearance", "dark");
  if (!dark) return std::unexpected(std::move(dark.error()));
  return Json(nullptr);
}

Result<Json> window_take_fresh(CommandContext& ctx, const Json&) {
  if (!ctx.state) return Json(false);
  return Json(ctx.state->fresh.take(ctx.webview_label));
}

Result<Json> window_is_fullscreen(CommandContext& ctx, const Json&) {
  if (!ctx.host) return std::unexpected(Error::msg("no desktop shell in this process"));
  auto w = ctx.host->window(ctx.window_label);
  if (!w) return std::unexpected(Error::msg("window " + ctx.window_label + " not found"));
  auto fs = w->is_fullscreen();
  if (!fs) return std::unexpected(std::move(fs.error()));
  return Json(*fs);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"windows_build_number", Mode::Sync, &windows_build_number},
      {"window_set_maximize_button_rect", Mode::Sync, &window_set_maximize_button_rect},
      {"window_mica_state", Mode::Sync, &window_mica_state},
      {"window_set_mica", Mode::Sync, &window_set_mica},
      {"window_scrollbars_always_visible", Mode::Sync, &window_scrollbars_always_visible},
      {"window_take_fresh", Mode::Sync, &window_take_fresh},
      {"set_native_appearance", Mode::Sync, &set_native_appearance},
      {"window_is_fullscreen", Mode::Async, &window_is_fullscreen},
  };
  return t;
}

}  // namespace paperloom_lib::commands::window
