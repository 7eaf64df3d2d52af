// Widget commands of the desktop that have nothing to do on this platform.
#include "app/commands/args.h"

namespace paperloom_lib::commands::widgets {

namespace {

constexpr std::size_t kIndexLimit = 4194304;
constexpr std::size_t kSnapshotLimit = 65536;

Result<Json> nothing(CommandContext&, const Json&) { return Json(nullptr); }

Result<Json> publish(const Json& args, std::string_view command, std::size_t limit, std::string_view what) {
  auto json = arg<std::string>(args, command, "json");
  if (!json) return std::unexpected(std::move(json.error()));
  if (json->size() > limit) {
    return std::unexpected(Error::msg(std::string(what) + " is " + std::to_string(json->size()) + " bytes, over the " +
                                      std::to_string(limit) + "-byte limit"));
  }
  return Json(nullptr);  // nothing reads it on this platform
}

Result<Json> widget_publish_index(CommandContext&, const Json& args) {
  return publish(args, "widget_publish_index", kIndexLimit, "library index");
}

Result<Json> widget_publish_snapshot(CommandContext&, const Json& args) {
  return publish(args, "widget_publish_snapshot", kSnapshotLimit, "widget snapshot");
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"widget_clear_index", Mode::Sync, &nothing},
      {"widget_clear_snapshot", Mode::Sync, &nothing},
      {"widget_publish_index", Mode::Sync, &widget_publish_index},
      {"widget_publish_snapshot", Mode::Sync, &widget_publish_snapshot},
  };
  return t;
}

}  // namespace paperloom_lib::commands::widgets
