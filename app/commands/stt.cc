// stt_warm_model: the dictation engine's warm-up (app/voice/stt.h).
#include "app/voice/stt.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::stt {
namespace {

struct WarmArgs {
  std::string model;
};

}  // namespace
}  // namespace paperloom_lib::commands::stt

PL_ARGS_RECORD(paperloom_lib::commands::stt::WarmArgs, field("model", &T::model));

namespace paperloom_lib::commands::stt {
namespace {

Result<std::nullptr_t> stt_warm_model(CommandContext& ctx, const WarmArgs& a) {
  // Nothing about the outcome is passed on: the page gets null once warm_model returns, so that
  // answer does not prove that the model is loaded.
  warm_model(ctx.paths, a.model);
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> table() {
  // Static, because the span handed out refers to this array after the function has returned.
  static const CommandSpec t[] = {
      {"stt_warm_model", Mode::Async, command<&stt_warm_model>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::stt
