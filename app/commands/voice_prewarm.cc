// voice_prewarm: the recogniser and the synthesizer load their models on
// threads of their own ahead of use; the command answers at once.
#include <pthread.h>

#include <thread>

#include "app/commands/args.h"
#include "app/commands/stt.h"
#include "app/commands/stt_models.h"
#include "app/commands/tts.h"
#include "app/commands/voice_models.h"

namespace paperloom_lib::commands::voice_prewarm {

struct VoicePrewarmArgs {
  std::string stt_model;
  std::string voice;
  std::string tts_model;
};

}  // namespace paperloom_lib::commands::voice_prewarm

PL_ARGS_RECORD(paperloom_lib::commands::voice_prewarm::VoicePrewarmArgs, field("sttModel", &T::stt_model),
               field("voice", &T::voice), field("ttsModel", &T::tts_model));

namespace paperloom_lib::commands::voice_prewarm {
namespace {

namespace fs = std::filesystem;

template <class F>
void detached(const char* name, F body) {
  try {
    std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error&) {
  }
}

bool plain_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name != "." && name != "..";
}

Result<std::nullptr_t> voice_prewarm(CommandContext& ctx, const InArgs<VoicePrewarmArgs>& call) {
  const VoicePrewarmArgs& a = call.args;
  auto whisper = stt_models::whisper_models_dir(ctx.paths);
  if (!whisper) return std::unexpected(Error::msg(whisper.error()));
  auto kokoro = tts::kokoro_dir(ctx.paths);
  if (!kokoro) return std::unexpected(Error::msg(kokoro.error()));
  std::error_code ec;
  if (plain_name(a.stt_model) && fs::is_regular_file(*whisper / a.stt_model, ec))
    detached("voice-prewarm-asr", [dir = *whisper, spec = a.stt_model] { stt::prewarm_recognizer(dir, spec); });
  if (auto model = voice::commands::kokoro_model(*kokoro, a.tts_model, a.voice))
    detached("voice-prewarm-tts", [dir = *kokoro, voice = a.voice, model = *model] {
      tts::prewarm_synthesizer(dir, voice, model);
    });
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"voice_prewarm", Mode::Async, command<&voice_prewarm>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::voice_prewarm
