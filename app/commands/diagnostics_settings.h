// The settings of the diagnostics and update commands, in the per-user
// settings file under "diagnostics" (never in a library's own settings, which
// git carries): the updater's certificate authorities, its time limit and the
// kernel's power-supply folder. The updater's verification key is the one
// compiled into the program and the install target is the running image:
// neither is a setting, since either would decide what code runs next.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/process/paths.h"

namespace paperloom_lib {
struct AppConfig;
}

namespace paperloom_lib::commands::diagnostics {

struct DiagnosticsSettings {
  std::string updater_public_key;                  // the compiled-in key (AppConfig), never from the file
  std::optional<std::filesystem::path> updater_ca_file;  // "updaterCaFile"
  std::chrono::milliseconds updater_timeout{std::chrono::minutes(30)};  // "updaterTimeoutMs"
  std::filesystem::path power_supply_dir = "/sys/class/power_supply";  // "powerSupplyDir"
};

DiagnosticsSettings read_settings(const AppPaths& paths, const AppConfig* config);

}  // namespace paperloom_lib::commands::diagnostics
