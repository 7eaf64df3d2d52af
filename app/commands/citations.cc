// The citation commands of the front end.
#include "app/commands/args.h"
#include "core/citations/styles.h"

namespace paperloom_lib::commands::citations {

namespace {

Result<std::vector<paperloom_core::citations::styles::StyleInfo>> citation_styles_list(CommandContext&, const NoArgs&) {
  return paperloom_core::citations::styles::list_styles();
}

}  // namespace

std::span<const CommandSpec> table() {
  // The array is a function-local static because the span returned below only points at it: the
  // entries have to outlive the call that hands them out.
  static const CommandSpec t[] = {
      {"citation_styles_list", Mode::Sync, command<&citation_styles_list>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::citations
