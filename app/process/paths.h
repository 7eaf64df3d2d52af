// The per-user folders of the application. Computed from the environment (HOME and
// the XDG variables), so tests and `paperloom-invoke` choose them by setting those.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace paperloom_lib {

struct AppPaths {
  std::filesystem::path config_dir;      // <config>/paperloom: settings.json
  std::filesystem::path data_dir;        // <data>/paperloom: windows.json, logs/
  std::filesystem::path log_dir;         // <data>/paperloom/logs (temporary folder when there is no data folder)
  std::filesystem::path app_config_dir;  // <config>/com.paperloom
  std::filesystem::path app_data_dir;    // <data>/com.paperloom
  std::filesystem::path app_cache_dir;   // <cache>/com.paperloom

  // `identifier` is the application identifier of the compiled configuration.
  static AppPaths from_environment(std::string_view identifier = "com.paperloom");
};

// The user's base folders: the XDG variable when set and absolute, else the usual folder in HOME.
std::optional<std::filesystem::path> user_config_dir();
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace paperloom_lib
