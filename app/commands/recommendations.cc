// Recommendations of outside works for chosen library papers
// (app/discovery/recommendations/): recommend_by_cocitation from the library
// index and the papers' OpenAlex sidecars, no request leaving the machine;
// recommend_by_citation_chasing and recommend_by_related_works through OpenAlex.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/discovery/recommendations/rows.h"

namespace paperloom_lib::commands::recommendations {
namespace {

Result<RecommendationResponse> cocitation_command(CommandContext&, const InArgs<CocitationArgs>& call) {
  return recommend_by_cocitation(call.args);
}

Result<RecommendationResponse> citation_chasing_command(CommandContext&, const InArgs<CitationChasingArgs>& call) {
  return recommend_by_citation_chasing(call.args);
}

Result<RecommendationResponse> related_works_command(CommandContext&, const InArgs<RelatedWorksArgs>& call) {
  return recommend_by_related_works(call.args);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"recommend_by_citation_chasing", Mode::Async, blocking_command<&citation_chasing_command>},
      {"recommend_by_cocitation", Mode::Async, blocking_command<&cocitation_command>},
      {"recommend_by_related_works", Mode::Async, blocking_command<&related_works_command>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::recommendations
