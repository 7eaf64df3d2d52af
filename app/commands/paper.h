// paper_*: the commands on one paper of a library (paper.cc). Declared here is
// the guard the deletion trusts before it sends a folder to the trash.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace paperloom_lib::commands::paper {

// Nothing when `folder` may be trashed as a paper of `root`: it lies directly
// below the root (links resolved) and is not the library's own data folder.
// Otherwise the refusal text.
std::optional<std::string> refuse_paper_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

}  // namespace paperloom_lib::commands::paper
