// The settings of the diagnostics and update commands, in the per-user
// settings file under "diagnostics" (never in a library's own settings, which
// git carries): the updater's verification key and certificate authorities,
// where an update is installed, and the kernel's power-supply folder.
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
  std::string updater_public_key;                  // "updaterPublicKey"; the built-in key by default
  std::optional<std::filesystem::path> updater_ca_file;  // "updaterCaFile"
  std::chrono::milliseconds updater_timeout{std::chrono::minutes(30)};  // "updaterTimeoutMs"
  std::optional<std::filesystem::path> install_target;  // "updateInstallTarget"; else $APPIMAGE
  std::filesystem::path power_supply_dir = "/sys/class/power_supply";  // "powerSupplyDir"
};

DiagnosticsSettings read_settings(const AppPaths& paths, const AppConfig* config);

}  // namespace paperloom_lib::commands::diagnostics
