// discover: one search of several outside catalogues with several queries,
// fused into one ranked list with the library's papers marked
// (app/discovery/discover/).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/discovery/discover/run.h"

namespace paperloom_lib::commands::discover {
namespace {

Result<DiscoverResponse> discover_command(CommandContext& ctx, const InArgs<DiscoverArgs>& call) {
  return discover(call.args, ctx.events);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"discover", Mode::Async, blocking_command<&discover_command>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::discover
