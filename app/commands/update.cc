// The updater's commands.
#include "app/commands/args.h"
#include "app/process/config.h"

namespace paperloom_lib::commands::update {

namespace {

Result<std::string> update_server_default_url(CommandContext&, const NoArgs&) {
  // The qualification is needed: the bare name would find this handler, which hides the function
  // of the same name in the outer namespace.
  return paperloom_lib::update_server_default_url();
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"update_server_default_url", Mode::Sync, command<&update_server_default_url>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::update
