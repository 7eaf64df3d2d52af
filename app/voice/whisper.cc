#include "app/voice/whisper.h"

#include <ggml.h>
#include <whisper.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "app/voice/cpu.h"
#include "core/log.h"

namespace paperloom_lib::voice::whisper {
namespace {

void to_log(ggml_log_level, const char* text, void*) {
  if (text == nullptr) return;
  std::string_view t(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (!t.empty()) paperloom_core::log::trace("paperloom_lib::voice::whisper", "whisper: " + std::string(t));
}

// whisper.cpp aborts the process on some header values it cannot use (a
// weight type it does not know, attention heads that do not divide the width):
// a damaged file that still begins with ggml's magic is refused here instead.
bool sane_header(const std::filesystem::path& model) {
  std::ifstream in(model, std::ios::binary);
  std::int32_t h[12] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  if (in.gcount() != static_cast<std::streamsize>(sizeof h)) return false;
  const std::int32_t n_vocab = h[1], audio_ctx = h[2], audio_state = h[3], audio_head = h[4], audio_layer = h[5],
                     text_ctx = h[6], text_state = h[7], text_head = h[8], text_layer = h[9], mels = h[10], ftype = h[11];
  auto within = [](std::int32_t v, std::int32_t hi) { return v > 0 && v <= hi; };
  if (!within(n_vocab, 1 << 20) || !within(audio_ctx, 1 << 16) || !within(text_ctx, 1 << 16) ||
      !within(audio_state, 1 << 16) || !within(text_state, 1 << 16) || !within(audio_head, 1024) ||
      !within(text_head, 1024) || !within(audio_layer, 1024) || !within(text_layer, 1024) || !within(mels, 1024))
    return false;
  if (audio_state % audio_head != 0 || text_state % text_head != 0) return false;
  if (ftype < 0) return false;
  return ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype % GGML_QNT_VERSION_FACTOR)) != GGML_TYPE_COUNT;
}

}  // namespace

std::expected<Context, std::string> load(const std::filesystem::path& model) {
  static const bool quiet = [] {
    whisper_log_set(&to_log, nullptr);
    return true;
  }();
  (void)quiet;
  // Every use of the recogniser starts here: on a processor it was not built for,
  // nothing of it runs.
  if (auto can = cpu::require_recogniser(); !can) return std::unexpected(can.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model, ec)) return std::unexpected("no model file at " + model.string());
  if (!has_ggml_magic(model) || !sane_header(model))
    return std::unexpected(model.filename().string() + " is not a whisper model");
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
