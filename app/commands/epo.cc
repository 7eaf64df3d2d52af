// Patent search at the EPO's Open Patent Services (core/search/epo.h).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/epo.h"
#include "core/universe_settings.h"

namespace paperloom_lib::commands::epo {

namespace {

namespace e = paperloom_core::search::epo;

// The settings are loaded anew on each call from the root the caller names, inside the pool job
// along with the search itself. The lambda captures `call` by reference, which holds because
// on_blocking_pool hands back the job's own result, so the job has ended before `call` goes away.
Result<std::vector<paperloom_core::search::SearchHit>> epo_search(CommandContext&, const InArgs<e::EpoSearchArgs>& call) {
  return on_blocking_pool([&]() -> Result<std::vector<paperloom_core::search::SearchHit>> {
    auto settings = paperloom_core::universe_settings::UniverseSettings::load(call.args.root_path);
    return e::search_patents(call.args.query, settings.epo, call.args.limit);
  });
}

Result<std::nullptr_t> epo_check_credentials(CommandContext&, const InArgs<e::EpoCheckCredentialsArgs>& call) {
  return on_blocking_pool([&]() -> Result<std::nullptr_t> {
    // Success carries nothing but null, so the page learns the outcome only from whether an error
    // came back.
    if (auto r = e::check_credentials(call.args); !r) return std::unexpected(std::move(r.error()));
    return nullptr;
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
