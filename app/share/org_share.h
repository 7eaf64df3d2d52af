// Namespace paperloom_lib::commands::org_share, the path its callers name; it lives in app/share/.
// Organisation shares: the disk and transfer steps of sending papers to members
// of an organisation and receiving them. Every path that arrives from a share is
// confined to the folder it belongs to, and received files land only in a
// staging folder directly inside <library>/.paperloom/incoming.
#pragma once

#include <filesystem>
#include <string>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/chunked_upload/chunked_upload.h"
#include "core/error.h"
#include "core/json/record.h"

namespace paperloom_core::net {
class Client;
}

namespace paperloom_lib::commands::org_share {

// The one client of share transfers (connect 30 s, 900 s per whole request),
// built on first use; a failure to build is kept and answered by every transfer.
paperloom_core::Result<const paperloom_core::net::Client*> transfer_client();

// base joined with the "/"-separated segments of rel, or "unsafe path in share: "
// + rel for an empty path, a backslash or NUL, a drive prefix, an empty, "." or
// ".." segment, or a segment ".git" or ".paperloom" (which would plant a
// repository or a library marker inside a paper folder). Touches no file.
paperloom_core::Result<std::filesystem::path> resolve_inside(std::string_view base, std::string_view rel);

// Nothing when `staging` is a folder directly inside root/.paperloom/incoming of
// a library root (compared component by component), else "not a share staging folder".
paperloom_core::Status check_staging(std::string_view root, std::string_view staging);

// The partial file of a download: the target's whole name + ".partial-download",
// so targets that differ only in their extension never share one.
std::filesystem::path partial_path(const std::filesystem::path& target);

// ---- the steps the org_share_* commands run ----

struct HashArgs {
  std::string root;
  std::vector<std::string> paths;
};
struct OrgShareFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};
struct OrgShareUploadArgs {
  std::string url, token, file_path;
};
struct StagingArgs {
  std::string root;
  std::string share_uuid;
};
struct OrgShareDownloadArgs {
  std::string url, token, dest_root, path, sha256;
};
struct OrgShareInstallPaperArgs {
  std::string root, staging_dir;
};
struct OrgShareInstallReply {
  std::string paper_id;
  std::string folder_path;
};
struct DiscardArgs {
  std::string root;
  std::string staging_dir;
};

using chunked_upload::UploadReply;
using paperloom_core::Result;

// The digests and sizes of library files (paths relative to the root, none leading out of it).
Result<std::vector<OrgShareFile>> hash_files(const HashArgs& a);
Result<UploadReply> upload_blob(const OrgShareUploadArgs& a);
// A fresh, empty staging folder <root>/.paperloom/incoming/<share id>.
Result<std::string> prepare_staging(const StagingArgs& a);
// One file into a staging folder, kept only when its digest matches.
Result<std::nullptr_t> download_blob(const OrgShareDownloadArgs& a);
// The staged paper becomes a paper folder of the library under a new id.
Result<OrgShareInstallReply> install_paper(const OrgShareInstallPaperArgs& a);
Result<std::nullptr_t> discard_staging(const DiscardArgs& a);

}  // namespace paperloom_lib::commands::org_share

PL_JSON_RECORD(paperloom_lib::chunked_upload::UploadReply, field("ok", &T::ok), field("status", &T::status),
               field("body", &T::body));
