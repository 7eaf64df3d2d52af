// Patent search at the EPO's Open Patent Services (core/search/epo.h).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/epo.h"
#include "core/universe_settings.h"

namespace paperloom_lib::commands::epo {

namespace {

namespace e = paperloom_core::search::epo;

Result<Json> epo_search(CommandContext&, const InArgs<e::EpoSearchArgs>& call) {
  return on_blocking_pool([&]() -> Result<Json> {
    auto settings = paperloom_core::universe_settings::UniverseSettings::load(call.args.root_path);
    auto hits = e::search_patents(call.args.query, settings.epo, call.args.limit);
    if (!hits) return std::unexpected(std::move(hits.error()));
    return paperloom_core::search::to_json(*hits);
  });
}

Result<Json> epo_check_credentials(CommandContext&, const InArgs<e::EpoCheckCredentialsArgs>& call) {
  return on_blocking_pool([&]() -> Result<Json> {
    if (auto r = e::check_credentials(call.args); !r) return std::unexpected(std::move(r.error()));
    return Json(nullptr);
  });
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"epo_search", Mode::Async, command<&epo_search>},
      {"epo_check_credentials", Mode::Async, command<&epo_check_credentials>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::epo
