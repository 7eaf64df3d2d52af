// The speech detector's model folder, "voice-models" in the application data
// folder, and the choice of the Kokoro model file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/process/paths.h"

namespace paperloom_lib::voice::commands {

std::expected<std::filesystem::path, std::string> voice_models_dir(const AppPaths& paths);

// The model file to use in `folder` for `model` (blank: "model.onnx") and `voice`,
// when both files are there and neither name leaves the folder.
std::optional<std::string> kokoro_model(const std::filesystem::path& folder, std::string_view model, std::string_view voice);

// The Silero model's expected SHA-256 digest: built in, replaced by tests that
// serve another file.
std::string silero_sha256();
void set_silero_sha256(std::optional<std::string> digest);

}  // namespace paperloom_lib::voice::commands
