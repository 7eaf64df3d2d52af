// Namespace paperloom_lib::commands::org_share_receive, the path its callers name; it lives in app/share/.
// Receiving an organisation share into what the library already holds: a shared
// paper merged into an existing one, and a shared note placed into a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::commands::org_share_receive {

using paperloom_core::Result;

struct MergeArgs {
  std::string root, staging_dir, paper_folder;
  std::optional<std::string> from;
};
struct MergeReply {
  bool notes_added = false;
  std::uint64_t highlights_added = 0;
  std::uint64_t tags_added = 0;
  std::vector<std::string> artefacts;
};
struct NoteArgs {
  std::string root, staging_dir, folder;
  std::optional<std::string> title;
};
struct NoteReply {
  std::string note_path;
  std::uint64_t assets = 0;
};

// The notes, highlights, tags and artefacts of the staged paper added to the
// paper folder; nothing already there is overwritten.
Result<MergeReply> merge_paper(const MergeArgs& a);
// The staged note (and its pictures) placed into `folder` of the library.
Result<NoteReply> install_note(const NoteArgs& a);

}  // namespace paperloom_lib::commands::org_share_receive
