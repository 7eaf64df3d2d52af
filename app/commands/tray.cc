// tray_set_tabs: the page's open tabs for the tray menu (app/linux_tray/).
#include "app/linux_tray/actions.h"

#include <nlohmann/json.hpp>

#include "app/commands/args.h"

namespace paperloom_lib::commands::tray {

namespace {

struct TraySetTabsArgs {
  std::vector<linux_tray::TrayTab> tabs;
};

Result<std::nullptr_t> tray_set_tabs(CommandContext& ctx, const TraySetTabsArgs& a) {
  // The handle is put together from the parts of this call's context. Null tells the page that the
  // tabs were handed over, not that the menu has been redrawn.
  linux_tray::set_tabs(AppHandle{ctx.host, ctx.state, ctx.config, ctx.paths}, a.tabs);
  return nullptr;
}

}  // namespace

}  // namespace paperloom_lib::commands::tray

// Describes one tab, and stands ahead of the next record because that one's `tabs` is a list of
// these. A tab needs `id` and `title`, while `active` may be left out.
PL_ARGS_RECORD(paperloom_lib::linux_tray::TrayTab, field("id", &T::id), field("title", &T::title),
               opt_field("active", &T::active));
PL_ARGS_RECORD(paperloom_lib::commands::tray::TraySetTabsArgs, field("tabs", &T::tabs));

namespace paperloom_lib::commands::tray {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"tray_set_tabs", Mode::Sync, command<&tray_set_tabs>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::tray
