// voice_vad_download*, voice_assets: the Silero speech detector's model and the
// summary of every installed voice model (app/voice/models.h).
#include "app/voice/models.h"

#include "app/commands/args.h"
#include "app/voice/local_models.h"
#include "app/voice/stt_models.h"
#include "app/voice/tts.h"
#include "core/net/endpoints.h"

namespace paperloom_lib::voice::types {
// What voice_assets answers. The defaults are the answer for a machine with nothing installed: two
// empty lists and two false flags. whisper carries file names as found on disk, while
// kokoro_voices carries names already passed through tts::voice_name.
struct VoiceAssets {
  std::vector<std::string> whisper;
  bool kokoro_model = false;
  std::vector<std::string> kokoro_voices;
  bool vad = false;
};
}  // namespace paperloom_lib::voice::types

namespace paperloom_lib::commands::voice_models {
struct ChannelCall {
  ChannelArg channel;
};
}  // namespace paperloom_lib::commands::voice_models

PL_ARGS_RECORD(paperloom_lib::commands::voice_models::ChannelCall, field("channel", &T::channel));
PL_ANSWER_RECORD(paperloom_lib::voice::types::VoiceAssets, field("whisper", &T::whisper),
                 field("kokoroModel", &T::kokoro_model), field("kokoroVoices", &T::kokoro_voices), field("vad", &T::vad));

namespace paperloom_lib::commands::voice_models {
namespace {
namespace lm = local_models;
using paperloom_lib::voice::types::VoiceAssets;

// Shared by the download and its cancel: the cancel reaches a running download through this id, so
// both must pass the same one.
constexpr std::string_view kVadId = "voice-vad";

// Runs the whole download inside the call and answers when it has ended. A folder error returns
// before the channel is opened.
Result<std::nullptr_t> voice_vad_download(CommandContext& ctx, const ChannelCall& call) {
  auto dir = voice::commands::voice_models_dir(ctx.paths);
  if (!dir) return std::unexpected(Error::msg(dir.error()));
  Channel channel = Channel::open(ctx, call.channel);
  const std::string url = paperloom_core::net::base(paperloom_core::net::endpoints::kSileroVad);
  // Asked for on each call rather than kept, so a digest set by a test takes effect on the next
  // download.
  const std::string digest = voice::commands::silero_sha256();
  // The file name must stay the one voice_assets looks for, or a finished download would still be
  // reported as absent.
  auto r = lm::run_url_download(*dir, lm::UrlDownloadSpec{kVadId, "silero_vad.onnx", url, digest, lm::ModelFormat::Onnx},
                                channel);
  if (!r) return std::unexpected(Error::msg(r.error()));
  return nullptr;
}

// The answer is null whatever lm::cancel found, so cancelling when no download is running is not
// reported as an error.
Result<std::nullptr_t> voice_vad_download_cancel(CommandContext&, const NoArgs&) {
  lm::cancel(kVadId);
  return nullptr;
}

// Looks in three folders in turn. Failing to get the path of any of them fails the whole command,
// and what was gathered before is dropped.
Result<VoiceAssets> voice_assets(CommandContext& ctx, const NoArgs&) {
  VoiceAssets out;
  auto whisper = stt_models::whisper_models_dir(ctx.paths);
  if (!whisper) return std::unexpected(Error::msg(whisper.error()));
  for (auto& m : lm::list_installed_in(*whisper, "bin")) out.whisper.push_back(std::move(m.file));
  auto kokoro = tts::kokoro_dir(ctx.paths);
  if (!kokoro) return std::unexpected(Error::msg(kokoro.error()));
  for (auto& v : lm::list_installed_in(*kokoro, "bin")) out.kokoro_voices.push_back(tts::voice_name(v.file));
  std::error_code ec;
  // With the error_code form a missing file or folder gives false instead of throwing. ec itself
  // is not read.
  out.kokoro_model = std::filesystem::is_regular_file(*kokoro / "model.onnx", ec);
  auto vad = voice::commands::voice_models_dir(ctx.paths);
  if (!vad) return std::unexpected(Error::msg(vad.error()));
  out.vad = std::filesystem::is_regular_file(*vad / "silero_vad.onnx", ec);
  return out;
}

}  // namespace

// The span points into a static array, so it stays valid after the return.
std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"voice_assets", Mode::Async, blocking_command<&voice_assets>},
      {"voice_vad_download", Mode::Async, blocking_command<&voice_vad_download>},
      {"voice_vad_download_cancel", Mode::Sync, command<&voice_vad_download_cancel>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::voice_models
