/*
 * Builds the settings from defaults, the compiled configuration and the "diagnostics" object of
 * the per-user file; a missing or ill-typed entry leaves its default standing.
 */
#include "app/commands/diagnostics_settings.h"

#include "app/process/config.h"
#include "app/settings/settings.h"
#include "core/json/read.h"

namespace paperloom_lib::commands::diagnostics {

DiagnosticsSettings read_settings(const AppPaths& paths, const AppConfig* config) {
  DiagnosticsSettings s;
  if (config) s.updater_public_key = config->updater_pubkey;
  const auto app = settings::read_settings(paths);
  auto it = app.extra.find("diagnostics");
  if (it == app.extra.end() || !it->second.is_object()) return s;
  const auto& d = it->second;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto v = d.find(key);
    // An empty string counts as absent, so it cannot blank out the default power-supply folder.
    if (v == d.end() || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
    return v->get<std::string>();
  };
  if (auto v = text("updaterCaFile")) s.updater_ca_file = *v;
  if (auto v = text("powerSupplyDir")) s.power_supply_dir = *v;
  // A negative, fractional or quoted number is passed over and the 30 minutes stay.
  if (auto v = d.find("updaterTimeoutMs"); v != d.end() && v->is_number_unsigned()) {
    s.updater_timeout = std::chrono::milliseconds(v->get<std::uint64_t>());
  }
  return s;
}

}  // namespace paperloom_lib::commands::diagnostics
