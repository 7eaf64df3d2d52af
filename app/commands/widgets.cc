// The widget commands: a page takes the route a widget link parked for it
// (app/widgets/router.h); publishing an index or a snapshot has nothing to feed
// on this platform, so only the size limits are checked.
#include "app/commands/widgets.h"

#include "app/commands/args.h"
#include "app/widgets/router.h"

namespace paperloom_lib::commands::widgets {
// The published text itself (JSON the page made); only its size is looked at.
struct PublishArgs {
  std::string json;
};
}  // namespace paperloom_lib::commands::widgets

PL_ARGS_RECORD(paperloom_lib::commands::widgets::PublishArgs, field("json", &T::json));

namespace paperloom_core::json {
template <>
struct Record<paperloom_lib::widgets::WidgetRouteDto> {
  using T = paperloom_lib::widgets::WidgetRouteDto;
  static constexpr std::string_view name = "WidgetRouteDto";
  static constexpr auto fields =
      std::make_tuple(field("route", &T::route), field("id", &T::id), field("path", &T::path), field("seq", &T::seq));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::widgets {

using paperloom_lib::widgets::WidgetRouteDto;
using paperloom_lib::widgets::inbox;

namespace {

Result<std::optional<WidgetRouteDto>> widget_take_pending_route(CommandContext& ctx, const NoArgs&) {
  return inbox().take(ctx.window_label, [&](const std::string& label) { return ctx.host && ctx.host->window(label); });
}

constexpr std::size_t kIndexLimit = 4194304;
constexpr std::size_t kSnapshotLimit = 65536;

Result<std::nullptr_t> nothing(CommandContext&, const NoArgs&) { return nullptr; }

Result<std::nullptr_t> publish(const PublishArgs& args, std::size_t limit, std::string_view what) {
  if (args.json.size() > limit) {
    return std::unexpected(Error::msg(std::string(what) + " is " + std::to_string(args.json.size()) +
                                      " bytes, over the " + std::to_string(limit) + "-byte limit"));
  }
  return nullptr;  // nothing reads it on this platform
}

Result<std::nullptr_t> widget_publish_index(CommandContext&, const PublishArgs& args) {
  return publish(args, kIndexLimit, "library index");
}

Result<std::nullptr_t> widget_publish_snapshot(CommandContext&, const PublishArgs& args) {
  return publish(args, kSnapshotLimit, "widget snapshot");
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"widget_clear_index", Mode::Sync, command<&nothing>},
      {"widget_clear_snapshot", Mode::Sync, command<&nothing>},
      {"widget_publish_index", Mode::Sync, command<&widget_publish_index>},
      {"widget_publish_snapshot", Mode::Sync, command<&widget_publish_snapshot>},
      {"widget_take_pending_route", Mode::Sync, command<&widget_take_pending_route>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::widgets
