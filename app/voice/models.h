// The speech detector's model folder, "voice-models" in the application data
// folder, the choice of the Kokoro model file, and the models' warm-up.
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

// Loads the recogniser's and the synthesizer's models on threads of their own
// ("voice-prewarm-asr", "voice-prewarm-tts") ahead of use, each only when its
// files are there; fails only when a models folder cannot be made.
std::expected<void, std::string> prewarm(const AppPaths& paths, const std::string& stt_model, const std::string& voice,
                                         const std::string& tts_model);

}  // namespace paperloom_lib::voice::commands
