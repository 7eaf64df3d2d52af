// ZIP containers for document tests (docx, pptx, xlsx, ods, epub), written with
// libzip, and source archives (tar.gz or zip) written with libarchive.
#pragma once

#include <cstdint>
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

// BIFF12 records for hand-made binary workbooks (.xlsb).
namespace xlsb {
// A record: its type and length as 7-bit varints, then the body.
std::string rec(std::uint32_t type, const std::string& body);
// Four bytes, little-endian.
std::string u32(std::uint32_t v);
// A length-prefixed UTF-16LE text of ASCII characters.
std::string wide(const std::string& ascii);
}  // namespace xlsb

}  // namespace paperloom_testing
