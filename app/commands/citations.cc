// The citation commands of the front end.
#include "app/commands/args.h"
#include "core/citations/styles.h"

namespace paperloom_lib::commands::citations {

namespace {

Result<Json> citation_styles_list(CommandContext&, const NoArgs&) {
  Json list = Json::array();
  for (const auto& s : paperloom_core::citations::styles::list_styles()) {
    list.push_back(paperloom_core::citations::styles::to_json(s));
  }
  return list;
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"citation_styles_list", Mode::Sync, command<&citation_styles_list>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::citations
