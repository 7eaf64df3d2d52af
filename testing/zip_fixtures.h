// ZIP containers for document tests (docx, pptx, xlsx, ods, epub), written with
// libzip, and source archives (tar.gz or zip) written with libarchive.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace paperloom_testing {

// Writes the entries, in this order, into a new archive at `path`.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries);

struct ArchiveItem {
  std::string name;
  std::string content;
  enum Kind { File, Dir, Symlink, Fifo, Hardlink } kind = File;
  std::string link;
};

// An archive made with libarchive's writer, which happily records what a
// careful reader must refuse (links, devices, climbing names).
std::string make_archive(const std::vector<ArchiveItem>& items, bool zip);

}  // namespace paperloom_testing
