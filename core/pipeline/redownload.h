// The second stage of every per-paper run: an arXiv paper whose PDF is missing
// or does not open is downloaded again; a broken file in the way is kept under
// a backup name (and put back when the download fails).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace paperloom_core::pipeline::redownload {

// The fresh PDF's path, nothing when there was nothing to do, or the failure.
Result<std::optional<std::filesystem::path>> maybe_redownload(std::string_view paper_id,
                                                              const std::filesystem::path& folder,
                                                              const std::optional<std::string>& pdf_path,
                                                              const std::optional<std::string>& arxiv_id);

}  // namespace paperloom_core::pipeline::redownload
