// zoom_set_level: the page's choice of the app zoom (app/zoom/zoom.h).
#include "app/zoom/zoom.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::zoom {

namespace {

struct ZoomSetLevelArgs {
  double level = 0;
};

// The app calls take an AppHandle, so the context's four parts are copied into one. The level is
// passed on unchecked here; an error comes back through apply_zoom_level's Result.
Result<double> zoom_set_level(CommandContext& ctx, const ZoomSetLevelArgs& a) {
  AppHandle app;
  app.host = ctx.host;
  app.state = ctx.state;
  app.config = ctx.config;
  app.paths = ctx.paths;
  return apply_zoom_level(app, a.level);
}

}  // namespace

}  // namespace paperloom_lib::commands::zoom

// Stands at global scope, so the type is named in full.
PL_ARGS_RECORD(paperloom_lib::commands::zoom::ZoomSetLevelArgs, field("level", &T::level));

namespace paperloom_lib::commands::zoom {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"zoom_set_level", Mode::Async, command<&zoom_set_level>},
  };
  // The array is static, so the span stays valid after the return.
  return t;
}

}  // namespace paperloom_lib::commands::zoom
