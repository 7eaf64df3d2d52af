// The Kokoro synthesis models' folder, "kokoro-tts" in the application data
// folder: models (".onnx"), voice style files ("<voice>.bin") and the phrase cache.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/process/paths.h"

namespace paperloom_lib::commands::tts {

std::expected<std::filesystem::path, std::string> kokoro_dir(const AppPaths& paths);

// A voice file's voice name: its name without the trailing ".bin", repeatedly.
std::string voice_name(std::string_view file);

struct TtsAssets {
  std::vector<std::string> models;
  std::vector<std::string> voices;
};

}  // namespace paperloom_lib::commands::tts
