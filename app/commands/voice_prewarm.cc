// voice_prewarm: the recogniser and the synthesizer load their models on
// threads of their own ahead of use (app/voice/models.h); the command answers at once.
#include "app/commands/args.h"
#include "app/voice/models.h"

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

Result<std::nullptr_t> voice_prewarm(CommandContext& ctx, const InArgs<VoicePrewarmArgs>& call) {
  const VoicePrewarmArgs& a = call.args;
  auto r = voice::commands::prewarm(ctx.paths, a.stt_model, a.voice, a.tts_model);
  if (!r) return std::unexpected(Error::msg(r.error()));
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
