#pragma once

// A loaded whisper model, shared (reference-counted) by dictation and voice
// sessions; each user decodes on a whisper state of its own.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

struct whisper_context;

namespace paperloom_lib::voice::whisper {

using Context = std::shared_ptr<whisper_context>;

// Loads the ggml model file on the CPU. whisper.cpp's and ggml's own
// diagnostics go to the log at trace level instead of standard error.
std::expected<Context, std::string> load(const std::filesystem::path& model);

// Whether the file begins with the magic of ggml's model files: what a model
// download checks before it renames the file into place.
bool has_ggml_magic(const std::filesystem::path& file);

}  // namespace paperloom_lib::voice::whisper
