// ZIP containers for document tests (docx, pptx, xlsx, ods, epub), written with libzip.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace paperloom_testing {

// Writes the entries, in this order, into a new archive at `path`.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace paperloom_testing
