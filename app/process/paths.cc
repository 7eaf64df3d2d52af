/*
 * Derives the per-user folders from environment variables and creates none of them. One lookup
 * serves the three base folders, and `from_environment` puts the temporary folder in place of a
 * base that has no answer.
 */
#include "app/process/paths.h"

#include <cstdlib>
#include <string>

namespace paperloom_lib {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> xdg(const char* var, const char* fallback) {
  // A relative value counts as unset: `XDG_CONFIG_HOME=conf` with `HOME=/home/u` gives
  // `/home/u/.config`.
  if (const char* v = std::getenv(var); v && v[0] == '/') return fs::path(v);
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return fs::path(home) / fallback;
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> user_config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> user_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> user_cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }

AppPaths AppPaths::from_environment(std::string_view identifier) {
  const std::string kIdentifier(identifier);
  AppPaths p;
  fs::path tmp = fs::temp_directory_path();
  fs::path config = user_config_dir().value_or(tmp);
  auto data = user_data_dir();
  fs::path cache = user_cache_dir().value_or(tmp);
  p.config_dir = config / "paperloom";
  p.data_dir = data.value_or(tmp) / "paperloom";
  p.log_dir = (data ? *data : tmp) / "paperloom" / "logs";
  p.app_config_dir = config / kIdentifier;
  p.app_data_dir = data.value_or(tmp) / kIdentifier;
  p.app_cache_dir = cache / kIdentifier;
  return p;
}

}  // namespace paperloom_lib
