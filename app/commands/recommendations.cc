// recommend_by_cocitation: outside works the chosen papers cite, ranked and
// diversified, from the library index and the papers' OpenAlex sidecars
// (app/commands/recommendations/). No request leaves the machine.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/recommendations/rows.h"

namespace paperloom_lib::commands::recommendations {
namespace {

Result<RecommendationResponse> cocitation_command(CommandContext&, const InArgs<CocitationArgs>& call) {
  return recommend_by_cocitation(call.args);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"recommend_by_cocitation", Mode::Async, blocking_command<&cocitation_command>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::recommendations
