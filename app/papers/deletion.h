// Deleting one paper of a library: its folder goes to the trash, its row leaves
// the index and the papers that link to it forget the link.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/db/papers.h"
#include "core/error.h"

namespace paperloom_lib::papers {

// Nothing when `folder` may be trashed as a paper of `root`: it lies directly
// below the root (links resolved) and is not the library's own data folder.
// Otherwise the refusal text.
std::optional<std::string> refuse_paper_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

// Sends a folder to the desktop trash; a missing folder is success.
using Trasher = std::function<paperloom_core::Status(const std::filesystem::path&)>;

// Deletes the paper and answers what the deletion touched. Every failure of the
// index is its display text; a trashed folder whose row stays is said so.
paperloom_core::Result<paperloom_core::db::papers::DeletePreview> delete_paper(const std::string& root_path,
                                                                               const std::string& paper_id,
                                                                               const Trasher& trash);

}  // namespace paperloom_lib::papers
