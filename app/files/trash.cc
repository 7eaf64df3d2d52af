// Namespace paperloom_lib::commands::fs, the path its callers name; it lives in app/files/.
#include "app/files/trash.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <optional>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fs/guard.h"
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

namespace {

// Opens the folder `name` below `dir` (made 0700 when missing), never through a link.
int trash_own_folder(int dir, const char* name) {
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return -1;
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct TrashFolders {
  paperloom_core::files::GuardedFile files, info;
  dev_t dev = 0;
  std::optional<stdfs::path> top;  // a top folder's trash records paths relative to it
};

// The trash's two folders inside `trash` (its descriptor, taken over); the error number otherwise.
std::expected<TrashFolders, int> trash_folders_in(int trash) {
  paperloom_core::files::GuardedFile held(trash);
  if (held.fd() < 0) return std::unexpected(errno);
  TrashFolders t;
  t.files = paperloom_core::files::GuardedFile(trash_own_folder(held.fd(), "files"));
  if (t.files.fd() < 0) return std::unexpected(errno);
  t.info = paperloom_core::files::GuardedFile(trash_own_folder(held.fd(), "info"));
  if (t.info.fd() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(t.files.fd(), &st) != 0) return std::unexpected(errno);
  t.dev = st.st_dev;
  return t;
}

// The home's trash: "Trash" in the data folder ($XDG_DATA_HOME, else ~/.local/share).
std::expected<TrashFolders, int> home_trash() {
  std::optional<stdfs::path> data;
  if (const char* v = std::getenv("XDG_DATA_HOME"); v != nullptr && *v == '/') data = stdfs::path(v);
  else if (auto home = paperloom_core::files::home_dir()) data = *home / ".local" / "share";
  if (!data) return std::unexpected(ENOENT);
  std::error_code ec;
  stdfs::create_directories(*data, ec);
  paperloom_core::files::GuardedFile base(::open(data->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.fd() < 0) return std::unexpected(errno);
  return trash_folders_in(trash_own_folder(base.fd(), "Trash"));
}

std::optional<stdfs::path> fd_real_path(int fd) {
  std::error_code ec;
  stdfs::path p = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !p.is_absolute()) return std::nullopt;
  return p;
}

// The trash of the file system `folder` lies on, in its top folder: ".Trash/<uid>"
// when the administrator made a shared ".Trash" (a sticky folder, not a link),
// else ".Trash-<uid>" of this user's own.
std::expected<TrashFolders, int> top_trash(int folder) {
  struct stat here {};
  if (::fstat(folder, &here) != 0) return std::unexpected(errno);
  paperloom_core::files::GuardedFile top(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.fd() < 0) return std::unexpected(errno);
  for (int depth = 0; depth < 4096; ++depth) {
    paperloom_core::files::GuardedFile up(::openat(top.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {}, cur {};
    if (up.fd() < 0 || ::fstat(up.fd(), &st) != 0 || ::fstat(top.fd(), &cur) != 0) return std::unexpected(errno);
    if (st.st_dev != here.st_dev || (st.st_ino == cur.st_ino && st.st_dev == cur.st_dev)) break;
    top = std::move(up);
  }
  const auto top_path = fd_real_path(top.fd());
  if (!top_path) return std::unexpected(ENOENT);
  const std::string uid = std::to_string(::getuid());
  struct stat shared {};
  if (::fstatat(top.fd(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX)) {
    paperloom_core::files::GuardedFile dot(::openat(top.fd(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dot.fd() >= 0) {
      auto t = trash_folders_in(trash_own_folder(dot.fd(), uid.c_str()));
      if (t) {
        t->top = *top_path;
        return t;
      }
    }
  }
  const std::string own = ".Trash-" + uid;
  const int trash = trash_own_folder(top.fd(), own.c_str());
  struct stat st {};
  if (trash >= 0 && (::fstat(trash, &st) != 0 || st.st_uid != ::getuid())) {
    ::close(trash);
    return std::unexpected(EPERM);
  }
  auto t = trash_folders_in(trash);
  if (t) t->top = *top_path;
  return t;
}

std::string trash_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

Status trash_failure(const stdfs::path& original, const std::string& reason) {
  return std::unexpected(Error::msg(fmt::format(
      "Error during a `trash` operation: Unknown {{ description: {} }}",
      debug_quoted(fmt::format("failed to move {} to the Trash ({}); nothing was deleted",
                               paperloom_core::text::to_valid_utf8(original.native()), reason)))));
}

}  // namespace

Status trash_entry(int folder, const std::string& name, const stdfs::path& original) {
  struct stat entry {};
  if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return trash_failure(original, std::strerror(errno));
  }
  auto trash = home_trash();
  if (!trash) return trash_failure(original, "no trash folder could be made in the data folder: " + std::string(std::strerror(trash.error())));
  if (trash->dev != entry.st_dev) {
    // A file on another file system goes to that file system's own trash, so
    // it is moved, never copied.
    trash = top_trash(folder);
    if (!trash) return trash_failure(original, "no trash on its file system: " + std::string(std::strerror(trash.error())));
  }
  stdfs::path recorded = original;
  if (trash->top) recorded = original.lexically_relative(*trash->top);
  gchar* escaped = g_uri_escape_string(recorded.c_str(), "/", FALSE);
  const std::string info_text = "[Trash Info]\nPath=" + std::string(escaped) + "\nDeletionDate=" + trash_time_now() + "\n";
  g_free(escaped);
  for (int n = 1; n < 10000; ++n) {
    const std::string trashed = n == 1 ? name : name + "." + std::to_string(n);
    const std::string info_name = trashed + ".trashinfo";
    // The record first, made new: a name another trashing took is never reused.
    const int info = ::openat(trash->info.fd(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (info < 0) {
      if (errno == EEXIST) continue;
      return trash_failure(original, std::strerror(errno));
    }
    const bool written = ::write(info, info_text.data(), info_text.size()) == static_cast<ssize_t>(info_text.size()) &&
                         ::fsync(info) == 0;
    const int write_err = errno;
    ::close(info);
    if (!written) {
      ::unlinkat(trash->info.fd(), info_name.c_str(), 0);
      return trash_failure(original, std::strerror(write_err));
    }
    if (::renameat2(folder, name.c_str(), trash->files.fd(), trashed.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    ::unlinkat(trash->info.fd(), info_name.c_str(), 0);
    if (err == EEXIST) continue;
    // Something else moved it away meanwhile; then the wish is fulfilled.
    if (err == ENOENT) return {};
    return trash_failure(original, std::strerror(err));
  }
  return trash_failure(original, "every name in the trash is taken");
}

Status trash_path(const stdfs::path& path) {
  if (path_is_absent(path)) return {};
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const stdfs::path trimmed(text);
  const stdfs::path parent = trimmed.has_parent_path() ? trimmed.parent_path() : stdfs::path(".");
  paperloom_core::files::GuardedFile folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd() < 0) {
    if (path_is_absent(path)) return {};
    return trash_failure(path, std::strerror(errno));
  }
  std::error_code ec;
  stdfs::path original = stdfs::absolute(trimmed, ec);
  if (auto real = fd_real_path(folder.fd())) original = *real / trimmed.filename();
  return trash_entry(folder.fd(), trimmed.filename().native(), original);
}

Status trash_judged(const paperloom_core::files::Beneath& at) {
  auto parent = paperloom_core::files::open_parent(at, false);
  if (!parent) {
    const auto& e = parent.error();
    // Nothing there is no failure.
    if (e.kind() == paperloom_core::error::Kind::Io && (e.io_code().value() == ENOENT || e.io_code().value() == ENOTDIR)) return {};
    if (e.kind() == paperloom_core::error::Kind::Io) return trash_failure(at.resolved, std::strerror(e.io_code().value()));
    return std::unexpected(parent.error());
  }
  return trash_entry(parent->folder.fd(), parent->name, at.resolved);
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
