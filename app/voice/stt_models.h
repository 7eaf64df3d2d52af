// Namespace paperloom_lib::commands::stt_models, the path its callers name; it lives in app/voice/ (defined in stt.cc).
// The whisper recognition models' folder, "whisper-models" in the application data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/process/paths.h"

namespace paperloom_lib::commands::stt_models {

std::expected<std::filesystem::path, std::string> whisper_models_dir(const AppPaths& paths);

}  // namespace paperloom_lib::commands::stt_models
