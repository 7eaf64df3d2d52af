/*
 * Derives the default library's path from the application's data folder and creates it on request.
 */
#include "app/process/library.h"

namespace paperloom_lib {

std::filesystem::path default_library_path(const AppPaths& paths) { return paths.app_data_dir / "library"; }

paperloom_core::Result<std::filesystem::path> ensure_default_library(const AppPaths& paths) {
  const auto root = default_library_path(paths);
  std::error_code ec;
  // Creates the missing parents too, root among them. Folders that already exist are no error, so
  // repeated calls succeed.
  std::filesystem::create_directories(root / ".paperloom", ec);
  if (ec) {
    return std::unexpected(paperloom_core::Error::msg("cannot create the default library " + root.string() + ": " +
                                                      ec.message()));
  }
  return root;
}

}  // namespace paperloom_lib
