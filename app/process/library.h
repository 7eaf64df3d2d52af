// The default library: a folder in the application's data folder, created on the
// first start, so that a fresh installation opens on a library right away.
#pragma once

#include <filesystem>

#include "app/process/paths.h"
#include "core/error.h"

namespace paperloom_lib {

std::filesystem::path default_library_path(const AppPaths& paths);
// Creates the folder and its hidden data folder when missing; gives its path.
paperloom_core::Result<std::filesystem::path> ensure_default_library(const AppPaths& paths);

}  // namespace paperloom_lib
