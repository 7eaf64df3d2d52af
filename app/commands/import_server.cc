// import_bridge_take_pending: the imports the bridge and the deep links queued
// before the page was ready (app/servers/import_server.h).
#include "app/servers/import_server.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::import_server {
namespace {

Result<std::vector<BridgeRequestEvent>> import_bridge_take_pending(CommandContext&, const NoArgs&) {
  return inbox().take();
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"import_bridge_take_pending", Mode::Sync, command<&import_bridge_take_pending>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::import_server
