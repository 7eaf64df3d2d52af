#include "app/voice/whisper.h"

#include <whisper.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "core/log.h"

namespace paperloom_lib::voice::whisper {
namespace {

void to_log(ggml_log_level, const char* text, void*) {
  if (text == nullptr) return;
  std::string_view t(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (!t.empty()) paperloom_core::log::trace("paperloom_lib::voice::whisper", "whisper: " + std::string(t));
}

}  // namespace

std::expected<Context, std::string> load(const std::filesystem::path& model) {
  static const bool quiet = [] {
    whisper_log_set(&to_log, nullptr);
    return true;
  }();
  (void)quiet;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model, ec)) return std::unexpected("no model file at " + model.string());
  if (!has_ggml_magic(model)) return std::unexpected(model.filename().string() + " is not a whisper model");
  auto params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), params);
  if (ctx == nullptr) return std::unexpected("whisper.cpp could not load " + model.filename().string());
  return Context(ctx, &whisper_free);
}

bool has_ggml_magic(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::uint32_t magic = 0;
  in.read(reinterpret_cast<char*>(&magic), sizeof magic);
  return in.gcount() == sizeof magic && magic == 0x67676d6cu;
}

}  // namespace paperloom_lib::voice::whisper
