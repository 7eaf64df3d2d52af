#include "app/files/operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/watcher/files.h"
#include "core/fs/chosen_roots.h"
#include "core/fs/guard.h"
#include "core/fs/os_error.h"
#include "core/fs/read.h"
#include "core/fs/scope.h"
#include "core/pipeline/atomic.h"

namespace paperloom_lib::files {

namespace {

namespace stdfs = std::filesystem;
using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::Status;
using paperloom_core::error::IoError;

Error os_error(int err) { return Error::msg(paperloom_core::files::os_error_text(IoError::from_errno(err))); }
Error io_failure(const IoError& err) { return Error::msg(paperloom_core::files::os_error_text(err)); }

Status create_parent(const stdfs::path& path) {
  const stdfs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_failure(IoError(ec)));
  return {};
}

}  // namespace

Result<std::string> read_file(const std::string& file_path) {
  // Opened once inside the allowed places and read from that descriptor.
  auto bytes = paperloom_core::files::read_front_file(file_path);
  if (!bytes && bytes.error().kind() == paperloom_core::error::Kind::Io) {
    // Nothing was opened to judge: the name is judged, so that a missing file
    // outside the allowed places is refused like any other there.
    if (auto g = paperloom_core::files::guard_front_read(file_path); !g) return std::unexpected(g.error());
    return std::unexpected(os_error(bytes.error().io_code().value()));
  }
  return bytes;
}

Status write_file(const std::string& file_path, std::string_view bytes) {
  if (auto p = create_parent(file_path); !p) return std::unexpected(p.error());
  watcher::files::SelfWrite self_write(file_path);
  struct stat written {};
  auto w = paperloom_core::pipeline::atomic::write_atomic_sync(file_path, bytes, {.written = &written});
  if (!w) return std::unexpected(io_failure(w.error()));
  self_write.succeeded(written);
  return {};
}

bool exists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

Status create_file(const std::string& file_path) {
  if (auto p = create_parent(file_path); !p) return std::unexpected(p.error());
  const int fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  ::close(fd);
  return {};
}

Status create_dir(const std::string& dir_path) {
  if (exists(dir_path)) return std::unexpected(Error::msg("Already exists: " + dir_path));
  return ensure_dir(dir_path);
}

Status ensure_dir(const std::string& dir_path) {
  std::error_code ec;
  stdfs::create_directories(dir_path, ec);
  if (ec) return std::unexpected(io_failure(IoError(ec)));
  return {};
}

namespace {
std::function<void()>& before_rename() {
  static std::function<void()> hook;
  return hook;
}
void run_before_rename() {
  if (auto& hook = before_rename()) hook();
}
}  // namespace

void set_before_rename_for_tests(std::function<void()> hook) { before_rename() = std::move(hook); }

Status rename_no_replace(const std::string& old_path, const std::string& new_path) {
  const Error already = Error::msg("Already exists: " + new_path);
  if (exists(new_path)) return std::unexpected(already);
  run_before_rename();
  // No replacing: a file that appears at the target meanwhile is not lost.
  if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return std::unexpected(already);
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error(errno));
  // A file system without the no-replace flag: the plain rename.
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

namespace {

using paperloom_core::files::GuardedFile;
using paperloom_core::files::OpenParent;

// A system failure in the room's words; a refusal as it is.
Error room_error(Error e) {
  if (e.kind() == paperloom_core::error::Kind::Io) return os_error(e.io_code().value());
  return e;
}

Result<OpenParent> parent_of(const Beneath& at, bool make_missing) {
  auto p = paperloom_core::files::open_parent(at, make_missing);
  if (!p) return std::unexpected(room_error(std::move(p.error())));
  return p;
}

bool entry_there(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

Status write_file(const Beneath& at, std::string_view bytes) {
  PL_ASSIGN_OR_RETURN(OpenParent parent, parent_of(at, true));
  watcher::files::SelfWrite self_write(at.shown.native());
  struct stat written {};
  auto w = paperloom_core::pipeline::atomic::write_atomic_at(parent.folder.fd(), parent.name, bytes, {.written = &written});
  if (!w) return std::unexpected(io_failure(w.error()));
  self_write.succeeded(written);
  return {};
}

Status copy_into(int source, const Beneath& at) {
  PL_ASSIGN_OR_RETURN(OpenParent parent, parent_of(at, false));
  auto c = paperloom_core::pipeline::atomic::copy_fd_atomic_at(source, parent.folder.fd(), parent.name);
  if (!c) return std::unexpected(io_failure(c.error()));
  return {};
}

Result<bool> exists(const Beneath& at) {
  auto entry = paperloom_core::files::open_entry(at, O_PATH);
  if (!entry) {
    const auto& e = entry.error();
    if (e.kind() == paperloom_core::error::Kind::Io) {
      const int code = e.io_code().value();
      if (code == ENOENT || code == ENOTDIR) return false;
    }
    return std::unexpected(room_error(entry.error()));
  }
  return true;
}

Status create_file(const Beneath& at) {
  PL_ASSIGN_OR_RETURN(OpenParent parent, parent_of(at, true));
  const int fd = ::openat(parent.folder.fd(), parent.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  ::close(fd);
  return {};
}

Status create_dir(const Beneath& at) {
  PL_ASSIGN_OR_RETURN(OpenParent parent, parent_of(at, true));
  const Error already = Error::msg("Already exists: " + at.shown.native());
  if (entry_there(parent.folder.fd(), parent.name)) return std::unexpected(already);
  if (::mkdirat(parent.folder.fd(), parent.name.c_str(), 0777) != 0) {
    if (errno == EEXIST) return std::unexpected(already);
    return std::unexpected(os_error(errno));
  }
  return {};
}

Status ensure_dir(const Beneath& at) {
  PL_ASSIGN_OR_RETURN(OpenParent parent, parent_of(at, true));
  if (::mkdirat(parent.folder.fd(), parent.name.c_str(), 0777) == 0) return {};
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::fstatat(parent.folder.fd(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return {};
  }
  return std::unexpected(os_error(err));
}

Result<bool> make_new_folder(const paperloom_core::files::NewFolder& fresh) {
  auto made = paperloom_core::files::make_new_folder(fresh);
  if (!made) return std::unexpected(room_error(std::move(made.error())));
  return made->made;
}

Status rename_no_replace(const Beneath& from, const Beneath& to) {
  const Error already = Error::msg("Already exists: " + to.shown.native());
  PL_ASSIGN_OR_RETURN(OpenParent source, parent_of(from, false));
  PL_ASSIGN_OR_RETURN(OpenParent target, parent_of(to, false));
  if (entry_there(target.folder.fd(), target.name)) return std::unexpected(already);
  run_before_rename();
  // No replacing: a file that appears at the target meanwhile is not lost.
  if (::renameat2(source.folder.fd(), source.name.c_str(), target.folder.fd(), target.name.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno == EEXIST) return std::unexpected(already);
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error(errno));
  // A file system without the no-replace flag: the plain rename, still between the two folders judged.
  if (::renameat(source.folder.fd(), source.name.c_str(), target.folder.fd(), target.name.c_str()) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

}  // namespace paperloom_lib::files
