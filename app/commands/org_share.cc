// org_share_*: the disk and transfer steps of organisation shares (app/share/org_share.h).
#include "app/share/org_share.h"

#include "app/commands/args.h"

// The quoted names are the JSON keys callers use, often spelled differently from the members
// (filePath for file_path). Renaming a member is a local change; renaming a key breaks callers.
PL_ARGS_RECORD(paperloom_lib::commands::org_share::HashArgs, field("root", &T::root), field("paths", &T::paths));
PL_ANSWER_RECORD(paperloom_lib::commands::org_share::OrgShareFile, field("path", &T::path), field("sha256", &T::sha256),
                 field("size", &T::size));
PL_ARGS_RECORD(paperloom_lib::commands::org_share::OrgShareUploadArgs, field("url", &T::url), field("token", &T::token),
               field("filePath", &T::file_path));
PL_ARGS_RECORD(paperloom_lib::commands::org_share::StagingArgs, field("root", &T::root),
               field("shareUuid", &T::share_uuid));
PL_ARGS_RECORD(paperloom_lib::commands::org_share::OrgShareDownloadArgs, field("url", &T::url),
               field("token", &T::token), field("destRoot", &T::dest_root), field("path", &T::path),
               field("sha256", &T::sha256));
PL_ARGS_RECORD(paperloom_lib::commands::org_share::OrgShareInstallPaperArgs, field("root", &T::root),
               field("stagingDir", &T::staging_dir));
PL_ANSWER_RECORD(paperloom_lib::commands::org_share::OrgShareInstallReply, field("paperId", &T::paper_id),
                 field("folderPath", &T::folder_path));
PL_ARGS_RECORD(paperloom_lib::commands::org_share::DiscardArgs, field("root", &T::root),
               field("stagingDir", &T::staging_dir));

namespace paperloom_lib::commands::org_share {
namespace {

// Hashing, preparing and discarding take their record directly, so its keys stand at the top level
// of the call. The other three take InArgs, which expects the record under "args". Changing one
// form for the other changes what callers must send.
Result<std::vector<OrgShareFile>> org_share_hash_files(CommandContext&, const HashArgs& a) { return hash_files(a); }
Result<UploadReply> org_share_upload_blob(CommandContext&, const InArgs<OrgShareUploadArgs>& in) {
  return upload_blob(in.args);
}
Result<std::string> org_share_prepare_staging(CommandContext&, const StagingArgs& a) { return prepare_staging(a); }
// Success has nothing to report, so the answer is null; only a failure carries content.
Result<std::nullptr_t> org_share_download_blob(CommandContext&, const InArgs<OrgShareDownloadArgs>& in) {
  return download_blob(in.args);
}
Result<OrgShareInstallReply> org_share_install_paper(CommandContext&, const InArgs<OrgShareInstallPaperArgs>& in) {
  return install_paper(in.args);
}
Result<std::nullptr_t> org_share_discard_staging(CommandContext&, const DiscardArgs& a) { return discard_staging(a); }

}  // namespace

// The handlers above have internal linkage, so other files reach them through this table and the
// names in it.
std::span<const CommandSpec> table() {
  // Static because the returned span only points at the array, which must outlive the call. Each
  // handler works on the disk or the network, so each is wrapped in blocking_command and marked
  // Async.
  static const CommandSpec t[] = {
      {"org_share_discard_staging", Mode::Async, blocking_command<&org_share_discard_staging>},
      {"org_share_download_blob", Mode::Async, blocking_command<&org_share_download_blob>},
      {"org_share_hash_files", Mode::Async, blocking_command<&org_share_hash_files>},
      {"org_share_install_paper", Mode::Async, blocking_command<&org_share_install_paper>},
      {"org_share_prepare_staging", Mode::Async, blocking_command<&org_share_prepare_staging>},
      {"org_share_upload_blob", Mode::Async, blocking_command<&org_share_upload_blob>},
  };
  // The array converts to a span of its full length, so a new entry needs no count changed.
  return t;
}

}  // namespace paperloom_lib::commands::org_share
