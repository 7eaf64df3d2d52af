// File stamps (size and modification time) as the graph's fingerprint hashes
// them, looked up without reading any content.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace paperloom_core::graph::stamps {

struct FileStamp {
  bool exists = false;
  std::uint64_t size = 0;
  std::int64_t sec = -1;
  std::uint32_t nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` (links followed), looked up from the folder `dir` when the
// path is relative; missing or unreadable is "no stamp".
FileStamp stamp_of(const char* path, int dir = AT_FDCWD);

// The stamp as stamp_of() takes it, and whether the path is a plain file or
// nothing at all (a link, a folder, a device, or a path that could not be
// examined for another reason than its absence is not plain).
struct OwnStamp {
  FileStamp stamp;
  bool plain = false;
};
OwnStamp own_stamp_of(const char* path);
// The same for many paths, shared out as stamps_of() shares them.
std::vector<OwnStamp> own_stamps_of(const std::string& root_path, const std::vector<std::string>& paths);

// The device and inode of what `path` names (links followed); false when it
// cannot be examined.
bool identity_of(const char* path, std::uint64_t& dev, std::uint64_t& ino);

// The stamps of many paths, those inside the library looked up from its folder.
std::vector<FileStamp> stamps_of(const std::string& root_path, const std::vector<std::string>& paths);

// How many look-ups the two above have made in this process (tests).
std::size_t lookups_for_tests();

}  // namespace paperloom_core::graph::stamps
