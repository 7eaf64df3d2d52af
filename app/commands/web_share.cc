// web_share_derive_keys, web_share_upload_file, web_share_file_sizes: web
// shares sealed on this machine (app/share/web_share.h).
#include "app/share/web_share.h"

#include "app/commands/args.h"
#include "app/share/org_share.h"  // the upload reply's record

// A page gives no salt: these two keys are all that is read, and the salt comes back in the answer
// beside the keys.
PL_ARGS_RECORD(paperloom_lib::commands::web_share::DeriveArgs, field("password", &T::password),
               field("iterations", &T::iterations));
// The salt and the iteration count travel with both keys, so that one reply holds what is needed
// to derive the same keys again from the password.
PL_ANSWER_RECORD(paperloom_lib::commands::web_share::WebShareKeys, field("salt", &T::salt),
                 field("iterations", &T::iterations), field("encKey", &T::enc_key), field("accessKey", &T::access_key));
PL_ARGS_RECORD(paperloom_lib::commands::web_share::WebShareSource, field("path", &T::path), field("text", &T::text),
               field("base64", &T::base64));
// encKey has the same spelling here as in the answer of web_share_derive_keys, so the page can
// hand it on unchanged; accessKey is not among the upload's arguments.
PL_ARGS_RECORD(paperloom_lib::commands::web_share::WebShareUploadArgs, field("url", &T::url), field("token", &T::token),
               field("encKey", &T::enc_key), field("fileId", &T::file_id), field("source", &T::source));
PL_ARGS_RECORD(paperloom_lib::commands::web_share::SizesArgs, field("paths", &T::paths));

namespace paperloom_lib::commands::web_share {
namespace {

Result<WebShareKeys> web_share_derive_keys(CommandContext&, const DeriveArgs& a) { return derive_keys(a); }

// Takes its arguments inside the InArgs wrapper, unlike the other two commands, and hands
// upload_file the record within.
Result<chunked_upload::UploadReply> web_share_upload_file(CommandContext&, const InArgs<WebShareUploadArgs>& in) {
  return upload_file(in.args);
}

Result<std::vector<std::uint64_t>> web_share_file_sizes(CommandContext&, const SizesArgs& a) { return file_sizes(a); }

}  // namespace

std::span<const CommandSpec> table() {
  // The two commands that work on files go through blocking_command, the key derivation through
  // command. The array is static because the returned span points into it.
  static const CommandSpec t[] = {
      {"web_share_derive_keys", Mode::Async, command<&web_share_derive_keys>},
      {"web_share_file_sizes", Mode::Async, blocking_command<&web_share_file_sizes>},
      {"web_share_upload_file", Mode::Async, blocking_command<&web_share_upload_file>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::web_share
