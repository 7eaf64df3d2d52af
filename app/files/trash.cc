// Namespace paperloom_lib::commands::fs, the path its callers name; it lives in app/files/.
#include "app/files/trash.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fs/os_error.h"
#include "core/fs/scope.h"
#include "core/text/base64.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::fs {

namespace stdfs = std::filesystem;
using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::Status;

namespace {

std::atomic<std::uint64_t> DROP_SEQ{0};

// Debug-style rendering of a text, quoted and escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// True only when the path's own entry (links not followed) is not there.
bool path_is_absent(const stdfs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string os_error_text(int err) {
  return paperloom_core::files::os_error_text(paperloom_core::error::IoError::from_errno(err));
}


}  // namespace

Status trash_path(const stdfs::path& path) {
  if (path_is_absent(path)) return {};
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  const std::string reason = error != nullptr && error->message ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  // Something else may have removed it meanwhile; then the wish is fulfilled.
  if (path_is_absent(path)) return {};
  return std::unexpected(Error::msg(fmt::format(
      "Error during a `trash` operation: Unknown {{ description: {} }}",
      debug_quoted(fmt::format("failed to move {} to the Trash ({}); nothing was deleted",
                         paperloom_core::text::to_valid_utf8(path.native()), reason)))));
}

Result<std::string> stage_dropped_file(std::string_view name,
                                                           std::string_view data_base64) {
  auto bytes = paperloom_core::text::base64::decode_padded(data_base64);
  if (!bytes) return std::unexpected(Error::msg("dropped file is not valid base64: " + bytes.error().display()));

  const stdfs::path given(name);
  const stdfs::path last = given.filename();
  std::string file_name = "dropped-file";
  if (!last.empty() && last != "." && last != ".." &&
      paperloom_core::text::is_valid_utf8(last.native())) {
    file_name = last.native();
  }

  const std::uint64_t seq = DROP_SEQ.fetch_add(1);
  std::error_code ec;
  const stdfs::path tmp = stdfs::temp_directory_path(ec);
  if (ec) return std::unexpected(Error::msg(paperloom_core::files::os_error_text(paperloom_core::error::IoError(ec))));
  // A fresh private folder per drop: mkdtemp picks an unpredictable name and
  // creates it 0700, so nobody else can plant or read files in it.
  std::string templ =
      (tmp / fmt::format("orvanta-dropped-{}-{}-XXXXXX", ::getpid(), seq)).native();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(Error::msg(os_error_text(errno)));
  const int dir_fd = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_fd < 0) return std::unexpected(Error::msg(os_error_text(errno)));
  const int fd = ::openat(dir_fd, file_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int open_err = errno;
  ::close(dir_fd);
  if (fd < 0) return std::unexpected(Error::msg(os_error_text(open_err)));
  std::size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::msg(os_error_text(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(Error::msg(os_error_text(errno)));
  const stdfs::path staged = stdfs::path(templ) / file_name;
  // A dropped file counts as picked: the page's next calls may read and import it.
  paperloom_core::files::note_picked(staged);
  return paperloom_core::text::to_valid_utf8(staged.native());
}

}  // namespace paperloom_lib::commands::fs
