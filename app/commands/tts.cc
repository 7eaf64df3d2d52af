// tts_synth, and tts_download*, tts_model_delete, tts_assets_installed: the
// Kokoro model and voice files in "kokoro-tts".
#include "app/voice/tts.h"

#include <cstring>

#include "core/runtime.h"

#include "app/commands/args.h"
#include "app/voice/local_models.h"

namespace paperloom_lib::commands::tts {
namespace lm = local_models;

struct DownloadCall {
  ChannelArg channel;
  lm::DownloadArgs args;
};
struct IdArgs {
  std::string id;
};
struct FileArgs {
  std::string file;
};

}  // namespace paperloom_lib::commands::tts

// All four keys are required, and they are expected inside an outer `args` object, since tts_synth
// takes them as InArgs.
PL_ARGS_RECORD(paperloom_lib::commands::tts::TtsSynthArgs, field("text", &T::text), field("voice", &T::voice),
               field("speed", &T::speed), field("model", &T::model));
PL_ARGS_RECORD(paperloom_lib::commands::tts::DownloadCall, field("channel", &T::channel), field("args", &T::args));
PL_ARGS_RECORD(paperloom_lib::commands::tts::IdArgs, field("id", &T::id));
PL_ARGS_RECORD(paperloom_lib::commands::tts::FileArgs, field("file", &T::file));
PL_ANSWER_RECORD(paperloom_lib::commands::tts::TtsAssets, field("models", &T::models), field("voices", &T::voices));

namespace paperloom_lib::commands::tts {

namespace {

Result<std::nullptr_t> tts_download(CommandContext& ctx, const DownloadCall& call) {
  // As with the dictation models, a folder that cannot be found ends the call before the channel
  // is opened.
  auto dir = kokoro_dir(ctx.paths);
  if (!dir) return std::unexpected(Error::msg(dir.error()));
  Channel channel = Channel::open(ctx, call.channel);
  auto r = lm::run_download(*dir, call.args, lm::format_for(call.args.file, false), channel);
  if (!r) return std::unexpected(Error::msg(r.error()));
  return nullptr;
}

Result<std::nullptr_t> tts_download_cancel(CommandContext&, const IdArgs& a) {
  // Nothing is said about whether the id was known; the download that is stopped reports through
  // its own call.
  lm::cancel(a.id);
  return nullptr;
}

// The answer is the samples as little-endian 32-bit floats (mono, 24 kHz).
Result<Bytes> tts_synth(CommandContext& ctx, const InArgs<TtsSynthArgs>& a) {
  const AppPaths paths = ctx.paths;
  // Waits for the worker, so borrowing `paths` and `a` is fine. The result has two layers: the
  // outer one fails when the job itself could not be run to its end, the inner one when synthesis
  // reports an error.
  auto job = paperloom_core::runtime::run_blocking([&] { return synth_blocking(paths, a.args); });
  if (!job) return std::unexpected(Error::msg("TTS worker failed: " + job.error().display()));
  auto& samples = *job;
  if (!samples) return std::unexpected(Error::msg(samples.error()));
  Bytes out;
  // Sized in bytes, not samples: one second of sound is 24000 samples of 4 bytes, so 96000 bytes.
  out.data.resize(samples->size() * sizeof(float));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes. Empty sound is thus an empty answer and not an error.
  if (!samples->empty()) std::memcpy(out.data.data(), samples->data(), out.data.size());
  return out;
}

Result<std::nullptr_t> tts_model_delete(CommandContext& ctx, const FileArgs& a) {
  // The folder is looked up before the model is unloaded, so a failed lookup leaves a loaded model
  // in use; stt_model_delete does these two steps the other way round.
  auto dir = kokoro_dir(ctx.paths);
  if (!dir) return std::unexpected(Error::msg(dir.error()));
  // A loaded model keeps its file's session; the next synthesis must not use it.
  engine().unload_if_spec(a.file);
  auto r = lm::delete_in(*dir, a.file);
  if (!r) return std::unexpected(Error::msg(r.error()));
  return nullptr;
}

Result<TtsAssets> tts_assets_installed(CommandContext& ctx, const NoArgs&) {
  auto dir = kokoro_dir(ctx.paths);
  if (!dir) return std::unexpected(Error::msg(dir.error()));
  TtsAssets out;
  // Models and voices share one folder and are told apart by "onnx" and "bin". A model is listed
  // by its file name, which is also what tts_model_delete takes.
  for (auto& m : lm::list_installed_in(*dir, "onnx")) out.models.push_back(std::move(m.file));
  // Voices are listed by the name that voice_name makes of the file, not by the file itself.
  for (auto& v : lm::list_installed_in(*dir, "bin")) out.voices.push_back(voice_name(v.file));
  return out;
}

}  // namespace

std::span<const CommandSpec> table() {
  // tts_synth is a plain command although it takes long, because it moves its work to a blocking
  // worker itself; the file commands leave that to blocking_command.
  static const CommandSpec t[] = {
      {"tts_assets_installed", Mode::Async, blocking_command<&tts_assets_installed>},
      {"tts_download", Mode::Async, blocking_command<&tts_download>},
      {"tts_download_cancel", Mode::Sync, command<&tts_download_cancel>},
      {"tts_model_delete", Mode::Async, blocking_command<&tts_model_delete>},
      {"tts_synth", Mode::Async, command<&tts_synth>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::tts
