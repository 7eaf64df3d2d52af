// The child web views' commands: each reads its arguments and calls the views
// in app/webviews.
#include "app/commands/embedded_webview.h"

#include <memory>

#include "app/commands/args.h"
#include "app/zoom/zoom_level.h"
#include "app/shell/host.h"

namespace paperloom_lib::commands::embedded_webview {

namespace {

// The views are placed at the app zoom; plugged in once, as the command table is
// built into the program.
const bool kZoomScalePlugged = [] {
  webviews::set_app_zoom_scale(&zoom::current_zoom_scale);
  return true;
}();

// Position and size are in the page's CSS pixels, before the app zoom is applied: x 10 at a scale
// of 1.2 puts the view at 12.
struct CreateOpts {
  std::string label;
  std::string url;
  double x = 0, y = 0, width = 0, height = 0;
  // Without a parent the view is attached to the window that made the call.
  std::optional<std::string> parent;
};
// The caller wraps these fields in an "opts" object, so the arguments need this outer record as
// well.
struct CreateArgs {
  CreateOpts opts;
};
struct BoundsOpts {
  std::string label;
  double x = 0, y = 0, width = 0, height = 0;
};
struct BoundsArgs {
  BoundsOpts opts;
};
struct LabelArgs {
  std::string label;
};
struct VisibleArgs {
  std::string label;
  bool visible = false;
};
// A missing or null label means that no view is active.
struct ActiveArgs {
  std::optional<std::string> label;
};
struct NavigateArgs {
  std::string label;
  std::string url;
};
struct EvalArgs {
  std::string label;
  std::string js;
  // In milliseconds; webview_eval_with_result fills in 15000 when it is absent.
  std::optional<std::uint64_t> timeout_ms;
};
struct ZoomArgs {
  std::string label;
  // A step, not a factor: the page is scaled by 1.2 to this power, so 2 gives 1.44.
  double level = 0;
};

}  // namespace

// Defined after the records' field lists (below), which the readers need.
struct WebviewUrlResult {
  std::string url;
};

}  // namespace paperloom_lib::commands::embedded_webview

// The field lists stand outside the command namespace and before the commands, whose argument
// readers need them. A key listed with field must be present, while one listed with opt_field may
// be left out. The names are the page's side of the contract, so renaming one breaks its callers.
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::CreateOpts, field("label", &T::label),
               field("url", &T::url), field("x", &T::x), field("y", &T::y), field("width", &T::width),
               field("height", &T::height), opt_field("parent", &T::parent));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::CreateArgs, field("opts", &T::opts));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::BoundsOpts, field("label", &T::label), field("x", &T::x),
               field("y", &T::y), field("width", &T::width), field("height", &T::height));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::BoundsArgs, field("opts", &T::opts));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::LabelArgs, field("label", &T::label));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::VisibleArgs, field("label", &T::label),
               field("visible", &T::visible));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::ActiveArgs, opt_field("label", &T::label));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::NavigateArgs, field("label", &T::label),
               field("url", &T::url));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::EvalArgs, field("label", &T::label), field("js", &T::js),
               opt_field("timeoutMs", &T::timeout_ms));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::ZoomArgs, field("label", &T::label),
               field("level", &T::level));
PL_ANSWER_RECORD(paperloom_lib::commands::embedded_webview::WebviewUrlResult, field("url", &T::url));

namespace paperloom_lib::commands::embedded_webview {

namespace {

namespace views = ::paperloom_lib::webviews;

// Commands with nothing to return answer JSON null. This turns the views' Status into that,
// passing an error on unchanged.
Result<std::nullptr_t> done(Status st) {
  if (!st) return std::unexpected(st.error());
  return nullptr;
}

// The calling window goes along as the fallback parent. The views refuse labels reserved for the
// app's own windows.
Result<std::nullptr_t> webview_create(CommandContext& ctx, const CreateArgs& a) {
  const CreateOpts& o = a.opts;
  return done(views::create(ctx.host, ctx.window_label, views::CreateOptions{o.label, o.url, o.x, o.y, o.width, o.height, o.parent}));
}

Result<std::nullptr_t> webview_destroy(CommandContext& ctx, const LabelArgs& a) { return done(views::destroy(ctx.host, a.label)); }

Result<std::nullptr_t> webview_set_bounds(CommandContext& ctx, const BoundsArgs& a) {
  const BoundsOpts& o = a.opts;
  return done(views::set_bounds(ctx.host, o.label, o.x, o.y, o.width, o.height));
}

Result<std::nullptr_t> webview_set_visible(CommandContext& ctx, const VisibleArgs& a) {
  return done(views::set_visible(ctx.host, a.label, a.visible));
}

// The label is stored without checking that such a view exists, so no host is needed and this
// cannot fail.
Result<std::nullptr_t> webview_set_active(CommandContext&, const ActiveArgs& a) {
  views::set_active_webview_label(a.label);
  return nullptr;
}

// Lists the views attached to the calling window, not those of other windows.
Result<std::vector<std::string>> webview_list_native_labels(CommandContext& ctx, const NoArgs&) {
  return views::native_labels(ctx.host, ctx.window_label);
}

Result<std::nullptr_t> webview_navigate(CommandContext& ctx, const NavigateArgs& a) {
  return done(views::navigate(ctx.host, a.label, a.url));
}

// Back, forward and reload run a script in the page itself, so the page's own history decides
// where they lead. An unknown label is an error.
Result<std::nullptr_t> webview_back(CommandContext& ctx, const LabelArgs& a) {
  return done(views::run_page_script(ctx.host, a.label, "history.back()"));
}
Result<std::nullptr_t> webview_forward(CommandContext& ctx, const LabelArgs& a) {
  return done(views::run_page_script(ctx.host, a.label, "history.forward()"));
}
Result<std::nullptr_t> webview_reload(CommandContext& ctx, const LabelArgs& a) {
  return done(views::run_page_script(ctx.host, a.label, "location.reload()"));
}

// Answered from the registry without asking the shell. An unknown label gives an empty string, not
// an error.
Result<WebviewUrlResult> webview_get_url(CommandContext&, const LabelArgs& a) { return WebviewUrlResult{views::url_of(a.label)}; }

// The answer is the value as JSON text, so a script that yields the string a returns it with its
// quotes. The call waits for the page up to the deadline, which is why the table registers it as
// blocking.
Result<std::string> webview_eval_with_result(CommandContext& ctx, const EvalArgs& a) {
  return views::evaluate(ctx.host, a.label, a.js, a.timeout_ms.value_or(15000));
}

// Returns the level really applied, which may differ from the one asked for: levels are clamped to
// -3 to 3, so 5 comes back as 3.
Result<double> webview_zoom_set(CommandContext& ctx, const ZoomArgs& a) {
  return views::apply_webview_zoom(ctx.host, a.label, a.level);
}

// A view without a level of its own also answers 0, so the caller cannot tell that from a level
// set to 0.
Result<double> webview_zoom_get(CommandContext&, const LabelArgs& a) { return views::webview_zoom_level(a.label).value_or(0.0); }

}  // namespace

std::span<const CommandSpec> table() {
  // Static, since the returned span only points at the array. A command is reachable by the string
  // given here, whatever its function is called.
  static const CommandSpec t[] = {
      {"webview_back", Mode::Async, command<&webview_back>},
      // Replacing a stale view waits a moment, and an evaluation waits for the page.
      {"webview_create", Mode::Blocking, command<&webview_create>},
      {"webview_destroy", Mode::Async, command<&webview_destroy>},
      {"webview_eval_with_result", Mode::Blocking, command<&webview_eval_with_result>},
      {"webview_forward", Mode::Async, command<&webview_forward>},
      {"webview_get_url", Mode::Async, command<&webview_get_url>},
      {"webview_list_native_labels", Mode::Async, command<&webview_list_native_labels>},
      {"webview_navigate", Mode::Async, command<&webview_navigate>},
      {"webview_reload", Mode::Async, command<&webview_reload>},
      {"webview_set_active", Mode::Async, command<&webview_set_active>},
      {"webview_set_bounds", Mode::Async, command<&webview_set_bounds>},
      {"webview_set_visible", Mode::Async, command<&webview_set_visible>},
      {"webview_zoom_get", Mode::Async, command<&webview_zoom_get>},
      {"webview_zoom_set", Mode::Async, command<&webview_zoom_set>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::embedded_webview
