#include "core/fs/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

namespace paperloom_core::files {

namespace {

// Reads an open file to its end and closes it; `st` is its status, taken once opened.
IoResult<std::string> read_open(int fd, const struct stat& st) {
  std::string data;
  // The size is only a hint: files that grow or shrink while read, and files
  // of /proc that report 0, are read to their end all the same.
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

IoResult<std::string> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(EISDIR));
  }
  return read_open(fd, st);
}

IoResult<std::string> read_regular(const std::filesystem::path& path) {
  // Opening a pipe to read waits for a writer; without blocking it does not, and
  // the status then tells what it is. A regular file reads the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "not a regular file: " + path.string()));
  }
  return read_open(fd, st);
}

namespace {

namespace stdfs = std::filesystem;

// The nearest folder at or above the file's folder, as written (not resolved),
// that holds a `.paperloom` folder.
std::optional<stdfs::path> library_of(const stdfs::path& file) {
  const stdfs::path abs = file.is_absolute() ? file : stdfs::absolute(file);
  for (stdfs::path dir = abs.parent_path();; dir = dir.parent_path()) {
    struct stat st {};
    if (::lstat((dir / ".paperloom").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

}  // namespace

bool inside_its_library(const stdfs::path& path) {
  const auto root = library_of(path);
  if (!root) return true;
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(path, ec);
  if (ec) return true;  // nothing there to read
  const stdfs::path real_root = stdfs::canonical(*root, ec);
  if (ec) return false;
  const auto rel = real.lexically_relative(real_root);
  return !rel.empty() && *rel.begin() != "..";
}

IoResult<std::string> read_sidecar(const stdfs::path& path, std::uintmax_t max_bytes) {
  if (!inside_its_library(path)) {
    return std::unexpected(IoError::from_errno(ENOENT, "refused: " + path.string() + " leads outside the library"));
  }
  const std::string ext = path.extension().string();
  if (ext == ".yaml" || ext == ".yml") max_bytes = std::min(max_bytes, kMaxYamlSidecarBytes);
  if (ext == ".json") max_bytes = std::min(max_bytes, kMaxJsonSidecarBytes);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return std::unexpected(IoError::from_errno(
        EFBIG, "file too large: " + path.string() + " holds " + std::to_string(st.st_size) + " bytes, more than the " +
                   std::to_string(max_bytes) + " read"));
  }
  return read_all(path);
}

}  // namespace paperloom_core::files
