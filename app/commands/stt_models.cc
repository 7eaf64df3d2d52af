// stt_model_*: downloading, cancelling, listing and deleting the whisper models
// (app/voice/local_models.h, app/voice/stt_models.h).
#include "app/voice/stt_models.h"

#include "app/commands/args.h"
#include "app/voice/local_models.h"
#include "app/voice/stt.h"

namespace paperloom_lib::commands::stt_models {
namespace lm = local_models;

// The page sends two keys side by side: `channel` names where messages go while the download runs,
// `args` says what to fetch. The command's own answer comes at the end and tells success or
// failure.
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

}  // namespace paperloom_lib::commands::stt_models

PL_ARGS_RECORD(paperloom_lib::commands::stt_models::DownloadCall, field("channel", &T::channel), field("args", &T::args));
PL_ARGS_RECORD(paperloom_lib::commands::stt_models::IdArgs, field("id", &T::id));
PL_ARGS_RECORD(paperloom_lib::commands::stt_models::FileArgs, field("file", &T::file));

namespace paperloom_lib::commands::stt_models {

namespace {

Result<std::nullptr_t> stt_model_download(CommandContext& ctx, const DownloadCall& call) {
  // Settled before the channel is opened, so a folder that cannot be found is reported through the
  // answer alone.
  auto dir = whisper_models_dir(ctx.paths);
  if (!dir) return std::unexpected(Error::msg(dir.error()));
  Channel channel = Channel::open(ctx, call.channel);
  // Runs to its end within this call, which is why the table wraps the command in
  // blocking_command. The expected format is derived from the file name; tts_download makes the
  // same call with false.
  auto r = lm::run_download(*dir, call.args, lm::format_for(call.args.file, true), channel);
  if (!r) return std::unexpected(Error::msg(r.error()));
  return nullptr;
}

Result<std::nullptr_t> stt_model_download_cancel(CommandContext&, const IdArgs& a) {
  // The answer is null whether or not the id belongs to a running download. The download itself
  // ends in its own call, which gives its own answer.
  lm::cancel(a.id);
  return nullptr;
}

Result<std::vector<lm::InstalledModel>> stt_models_list_installed(CommandContext& ctx, const NoArgs&) {
  auto dir = whisper_models_dir(ctx.paths);
  if (!dir) return std::unexpected(Error::msg(dir.error()));
  return lm::list_installed_in(*dir, "bin");
}

Result<std::nullptr_t> stt_model_delete(CommandContext& ctx, const FileArgs& a) {
  // A loaded model goes first; a session still decoding keeps its own handle.
  stt::engine().unload_if_spec(a.file);
  auto dir = whisper_models_dir(ctx.paths);
  if (!dir) return std::unexpected(Error::msg(dir.error()));
  auto r = lm::delete_in(*dir, a.file);
  if (!r) return std::unexpected(Error::msg(r.error()));
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> table() {
  // Cancelling is the one entry without blocking_command: it has to get through while a download
  // still occupies its worker.
  static const CommandSpec t[] = {
      {"stt_model_delete", Mode::Async, blocking_command<&stt_model_delete>},
      {"stt_model_download", Mode::Async, blocking_command<&stt_model_download>},
      {"stt_model_download_cancel", Mode::Sync, command<&stt_model_download_cancel>},
      {"stt_models_list_installed", Mode::Async, blocking_command<&stt_models_list_installed>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::stt_models
