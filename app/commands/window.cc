// The window calls: those that do nothing on this desktop, the fresh-window flag
// and the full-screen question.
#include "app/app.h"
#include "app/commands/args.h"
#include "app/state.h"

namespace paperloom_lib::commands::window {

// Declared ahead of the commands so that its record can be specialised before
// WindowSetMaximizeButtonRectArgs holds one in an optional.
struct CaptionRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

}  // namespace paperloom_lib::commands::window

// Specialised at global scope under its full name, and before the record of the arguments that
// nest it. Each JSON key is the same as its member's name.
template <>
struct paperloom_core::json::Record<paperloom_lib::commands::window::CaptionRect> {
  using T = paperloom_lib::commands::window::CaptionRect;
  static constexpr std::string_view name = "CaptionRect";
  static constexpr auto fields =
      std::make_tuple(field("x", &T::x), field("y", &T::y), field("width", &T::width), field("height", &T::height));
};

namespace paperloom_lib::commands::window {

namespace {

// Returns the bare unexpected value, not a Result, because that converts to a Result of whatever
// type the calling command answers with.
std::unexpected<Error> no_desktop() { return std::unexpected(Error::msg("no desktop shell in this process")); }

// Window materials of another desktop: never offered here.
struct MicaState {
  // All three start false, and both material commands answer with a record left that way.
  bool supported = false;
  bool enabled = false;
  bool active = false;
};

// Succeeds with an empty optional, so a page can ask on this desktop without having to handle an
// error.
Result<std::optional<std::uint32_t>> windows_build_number(CommandContext&, const NoArgs&) { return std::nullopt; }
Result<bool> window_scrollbars_always_visible(CommandContext&, const NoArgs&) { return false; }
Result<MicaState> window_mica_state(CommandContext&, const NoArgs&) { return MicaState{}; }

struct WindowSetMicaArgs {
  bool enabled = false;
};

// The wanted value is read but changes nothing: asking for enabled true still answers enabled
// false, the same state window_mica_state gives. A page should therefore show the answer and not
// its own request.
Result<MicaState> window_set_mica(CommandContext&, const WindowSetMicaArgs&) { return MicaState{}; }

struct WindowSetMaximizeButtonRectArgs {
  // Optional, so a call can also carry no rectangle.
  std::optional<CaptionRect> rect;
};

// Does nothing with the rectangle, but the arguments are still read before the call gets here, so
// they have to fit the record.
Result<std::nullptr_t> window_set_maximize_button_rect(CommandContext&, const WindowSetMaximizeButtonRectArgs&) {
  return nullptr;
}

struct SetNativeAppearanceArgs {
  std::optional<bool> dark;
};

Result<std::nullptr_t> set_native_appearance(CommandContext&, const SetNativeAppearanceArgs&) { return nullptr; }

// Asks by the web view's label, while window_is_fullscreen looks up the window's label; the two
// are separate fields of the context. A context without state answers false and is not an error.
Result<bool> window_take_fresh(CommandContext& ctx, const NoArgs&) {
  if (!ctx.state) return false;
  return ctx.state->fresh.take(ctx.webview_label);
}

// Fails in three separate ways, for no host, for a label with no window and for a window that
// cannot tell, so false means only that the window is not full screen.
Result<bool> window_is_fullscreen(CommandContext& ctx, const NoArgs&) {
  if (!ctx.host) return no_desktop();
  auto w = ctx.host->window(ctx.window_label);
  if (!w) return std::unexpected(Error::msg("window " + ctx.window_label + " not found"));
  // The host's answer is itself a result; its error is moved on to the page instead of being
  // turned into false.
  auto fs = w->is_fullscreen();
  if (!fs) return std::unexpected(std::move(fs.error()));
  return *fs;
}

}  // namespace

}  // namespace paperloom_lib::commands::window

// These records stand after the unnamed namespace, whose types they name, and before table(),
// where the command wrappers need them.
PL_ARGS_RECORD(paperloom_lib::commands::window::WindowSetMicaArgs, field("enabled", &T::enabled));
PL_ARGS_RECORD(paperloom_lib::commands::window::WindowSetMaximizeButtonRectArgs, field("rect", &T::rect));
PL_ARGS_RECORD(paperloom_lib::commands::window::SetNativeAppearanceArgs, field("dark", &T::dark));
PL_ANSWER_RECORD(paperloom_lib::commands::window::MicaState, field("supported", &T::supported),
                 field("enabled", &T::enabled), field("active", &T::active));

namespace paperloom_lib::commands::window {

std::span<const CommandSpec> table() {
  // Only the full-screen question is Async; the other entries are Sync. The array is static
  // because the returned span points into it.
  static const CommandSpec t[] = {
      {"windows_build_number", Mode::Sync, command<&windows_build_number>},
      {"window_set_maximize_button_rect", Mode::Sync, command<&window_set_maximize_button_rect>},
      {"window_mica_state", Mode::Sync, command<&window_mica_state>},
      {"window_set_mica", Mode::Sync, command<&window_set_mica>},
      {"window_scrollbars_always_visible", Mode::Sync, command<&window_scrollbars_always_visible>},
      {"window_take_fresh", Mode::Sync, command<&window_take_fresh>},
      {"set_native_appearance", Mode::Sync, command<&set_native_appearance>},
      {"window_is_fullscreen", Mode::Async, command<&window_is_fullscreen>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::window
