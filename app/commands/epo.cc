// Patent search at the EPO's Open Patent Services (core/search/epo.h).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/epo.h"
#include "core/universe_settings.h"

namespace paperloom_lib::commands::epo {

namespace {

namespace e = paperloom_core::search::epo;

Result<Json> epo_search(CommandContext&, const Json& args) {
  auto a = arg<e::EpoSearchArgs>(args, "epo_search", "args");
  if (!a) return std::unexpected(std::move(a.error()));
  return on_blocking_pool([&]() -> Result<Json> {
    auto settings = paperloom_core::universe_settings::UniverseSettings::load(a->root_path);
    auto hits = e::search_patents(a->query, settings.epo, a->limit);
    if (!hits) return std::unexpected(std::move(hits.error()));
    return paperloom_core::search::to_json(*hits);
  });
}

Result<Json> epo_check_credentials(CommandContext&, const Json& args) {
  auto a = arg<e::EpoCheckCredentialsArgs>(args, "epo_check_credentials", "args");
  if (!a) return std::unexpected(std::move(a.error()));
  return on_blocking_pool([&]() -> Result<Json> {
    if (auto r = e::check_credentials(*a); !r) return std::unexpected(std::move(r.error()));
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
