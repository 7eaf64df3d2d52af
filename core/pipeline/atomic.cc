/*
 * Replaces files so that a reader sees either the old content or the complete new one. Data goes
 * to a uniquely named temporary, is synced, and is renamed over the target; the folder is synced
 * afterwards so that the rename itself lasts. That folder sync can be postponed in two ways: by a
 * process-wide set of deferred folders, which also postpones the file syncs, or by a per-thread
 * FolderSyncScope, which gathers the syncs of one folder into one. Temporary names carry the
 * writer's process id, so the sweeps can tell leftovers of dead processes from files still being
 * written.
 */
#include "core/pipeline/atomic.h"

#include "core/testpoint/pause.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "core/runtime.h"
#include "core/text/utf8.h"

namespace paperloom_core::pipeline::atomic {

// Shared by the whole process; together with the process id it keeps temporary names of concurrent
// writers apart.
std::atomic<std::uint64_t> TMP_SEQ{0};

namespace {

// Call this straight after the failing call, before close or unlink can overwrite errno.
IoError last_os_error() { return IoError::from_errno(errno); }

// Splits a target into its folder and final name, with the texts callers rely on
// when one of them is missing. Trailing slashes do not count as a component.
struct Parts {
  fs::path parent;
  fs::path name;
};

// Gives "/a" and "b" for "/a/b/", and an empty parent for a bare "b", which means the current
// folder. "/" has no parent and "." or ".." no usable name; both are invalid input.
std::expected<Parts, IoError> split_target(const fs::path& target, std::string_view what) {
  std::string s = target.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  fs::path p(s);
  // The text goes to logs and the front end, so it must be valid UTF-8 whatever the path's bytes.
  std::string shown = text::to_valid_utf8(target.native());
  if (s.empty() || p == p.root_path()) {
    return std::unexpected(IoError::invalid_input(std::string(what) + ": path has no parent: " + shown));
  }
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoError::invalid_input(std::string(what) + ": path has no file name: " + shown));
  }
  return Parts{p.parent_path(), name};
}

fs::path join(const fs::path& folder, const std::string& name) { return folder.empty() ? fs::path(name) : folder / name; }

IoResult<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take only part of the buffer, so the loop advances by what was accepted. Zero
    // bytes accepted is turned into an error, since repeating it could loop forever.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(IoError(std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(last_os_error());
  }
  return {};
}

struct Deferred {
  std::mutex m;
  // Keys come from folder_key, so inserting, erasing and looking up must all go through it.
  std::set<fs::path> folders;  // lexically normal
};
Deferred& deferred() {
  static auto* d = new Deferred;  // never destroyed: writers may run at exit
  return *d;
}

// One spelling a folder: "a/b", "a/b/" and "a/b/." alike.
fs::path folder_key(const fs::path& folder) {
  // Purely lexical: symlinks are not resolved, and a relative and an absolute spelling of one
  // folder give different keys.
  fs::path n = folder.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// After the rename, the folder entry itself must reach the disk, or a power cut
// could bring back the old file after the write was reported done; in a folder
// whose owner syncs it before publishing it, that one sync covers every entry.
thread_local FolderSyncScope* t_scope = nullptr;
std::atomic<std::uint64_t> g_folder_syncs{0};

void sync_folder_now(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: by now the rename has taken place, so a folder that cannot be opened or synced
  // does not turn the write into a failure.
  if (fd < 0) return;
  (void)fsync_fd(fd);
  ::close(fd);
  g_folder_syncs.fetch_add(1, std::memory_order_relaxed);
}

void fsync_folder(const fs::path& folder) {
  // Deferral comes first: a folder in the set gets no sync here and marks no scope as due.
  if (folder_sync_deferred(folder)) return;
  if (t_scope && t_scope->takes(folder)) return;
  sync_folder_now(folder);
}

// The bytes of a file in a deferred folder start toward the disk now; the sync
// that waits for them comes with the folder's.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

IoResult<void> rename_over(const fs::path& from, const fs::path& to) {
  // Rename replaces the target in one step, but only within one file system; copy_atomic_sync has
  // a second route for when it fails.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace

void defer_folder_sync(const fs::path& folder) {
  auto& d = deferred();
  std::lock_guard lock(d.m);
  d.folders.insert(folder_key(folder));
}

void end_deferred_folder_sync(const fs::path& folder) {
  auto& d = deferred();
  std::lock_guard lock(d.m);
  d.folders.erase(folder_key(folder));
}

IoResult<void> sync_deferred_folder(const fs::path& folder) {
  // The mark goes first, so writes that start from now on sync themselves and do not count on this
  // pass.
  end_deferred_folder_sync(folder);
  IoResult<void> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // is_regular_file follows links, so symlinks need their own test. Subfolders are not entered.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // The first error is kept and the loop carries on, so one unreadable file does not leave the
      // others unsynced.
      if (out) out = std::unexpected(last_os_error());
      continue;
    }
    auto r = fsync_fd(fd);
    ::close(fd);
    if (!r && out) out = std::unexpected(r.error());
  }
  if (ec && out) out = std::unexpected(IoError(ec));
  // Last, so that the entries reach the disk after the contents they name.
  sync_folder_now(folder);
  return out;
}

bool folder_sync_deferred(const fs::path& folder) {
  if (folder.empty()) return false;
  auto& d = deferred();
  std::lock_guard lock(d.m);
  // The test for an empty set saves building a key in the usual case of no deferred folders.
  return !d.folders.empty() && d.folders.contains(folder_key(folder));
}

// Scopes nest on a thread: the new one becomes current and remembers the one before it, which the
// destructor puts back.
FolderSyncScope::FolderSyncScope(const fs::path& folder) : key_(folder_key(folder)), previous_(t_scope) {
  t_scope = this;
}

FolderSyncScope::~FolderSyncScope() {
  finish();
  if (t_scope == this) t_scope = previous_;
}

void FolderSyncScope::finish() {
  // Runs at most once, so an explicit call followed by the destructor syncs a single time. If no
  // write was taken, nothing is synced.
  if (finished_) return;
  finished_ = true;
  if (due_.exchange(false)) sync_folder_now(key_);
}

// Closes the scope without syncing. A true result means a sync is still owed, and the caller has
// taken it on.
bool FolderSyncScope::hand_over() {
  if (finished_) return false;
  finished_ = true;
  return due_.exchange(false);
}

void sync_folder(const fs::path& folder) { sync_folder_now(folder_key(folder)); }

bool FolderSyncScope::takes(const fs::path& folder) {
  // Only the scope's own folder is accepted. A finished scope refuses, so later writes sync for
  // themselves and their sync is not lost.
  if (finished_ || folder.empty() || folder_key(folder) != key_) return false;
  due_.store(true);
  return true;
}

FolderSyncScope* FolderSyncScope::current() { return t_scope; }

// The current scope is thread-local, so work moved to another thread would not see it. Carry
// installs it there and restores that thread's own scope afterwards.
FolderSyncScope::Carry::Carry(FolderSyncScope* scope) : previous_(t_scope) { t_scope = scope; }
FolderSyncScope::Carry::~Carry() { t_scope = previous_; }

std::uint64_t folder_syncs_done() { return g_folder_syncs.load(std::memory_order_relaxed); }

std::string temp_name(const fs::path& target) {
  std::uint64_t seq = TMP_SEQ.fetch_add(1);
  // For example "paper.pdf.tmp.4242.7" for process 4242 and sequence number 7; temp_writer reads
  // this form back, so the two must change together.
  return target.filename().string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(seq);
}

std::optional<long> temp_writer(std::string_view name) {
  // Searching from the end finds the marker temp_name added, even if the file's own name contains
  // ".tmp." too. A match at position 0 is refused, since no file name stands before it.
  const auto at = name.rfind(".tmp.");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + 5);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 19 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) return std::nullopt;
  return std::stol(std::string(rest.substr(0, dot)));
}

bool writer_gone(long pid) {
  // Must come before kill, for which zero and negative numbers mean process groups.
  if (pid <= 0) return true;
  if (pid == static_cast<long>(::getpid())) return false;
  // Signal 0 only probes. Just ESRCH proves that the process is gone; a refusal for lack of
  // permission means it exists.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::size_t sweep_dead_temporaries(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto pid = temp_writer(name);
    if (!pid || !writer_gone(*pid)) continue;
    std::error_code type_ec;
    // Directories are left alone even if their name fits. For a symlink, the link is removed and
    // not what it points to.
    if (!it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

long folder_writer(std::string_view name) {
  const auto dash = name.find('-');
  // Takes the digits before the first dash, so "4242-x" gives 4242. Eighteen digits at most always
  // fit a 64-bit long. A name without such a prefix gives 0, which writer_gone reports as gone.
  if (dash == std::string_view::npos || dash == 0 || dash > 18) return 0;
  if (name.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return std::stol(std::string(name.substr(0, dash)));
}

std::size_t sweep_dead_folders(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Entries without a process id at the front are removed as well, so the folder must hold
    // nothing that should survive a sweep.
    if (!writer_gone(folder_writer(it->path().filename().string()))) continue;
    std::error_code rm;
    // On failure remove_all returns the largest unsigned value, which is above zero, so the error
    // code has to be tested too.
    if (fs::remove_all(it->path(), rm) > 0 && !rm) ++removed;
  }
  return removed;
}

void keep_destination_mode(const fs::path& target, const fs::path& temp) {
  struct stat st{};
  // With no existing target, the temporary keeps the mode it was created with.
  if (::stat(target.c_str(), &st) != 0) return;
  while (::chmod(temp.c_str(), st.st_mode & 07777) != 0) {
    if (errno != EINTR) return;
  }
}

IoResult<void> write_atomic_sync(const fs::path& target, std::string_view bytes, WriteOptions options) {
  auto parts = split_target(target, "atomic write");
  if (!parts) return std::unexpected(parts.error());
  // Placed beside the target, so the rename stays within one folder.
  fs::path temp = join(parts->parent, temp_name(parts->name));

  unsigned create_mode = options.mode ? *options.mode : 0666;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
  if (fd < 0) return std::unexpected(last_os_error());

  // Any failure from here on removes the temporary file: a leftover would be
  // committed by the library's git sync.
  auto fail = [&](IoError e) -> IoResult<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  // The umask trims the mode given to open: 0666 under umask 022 becomes 0644. An explicitly
  // requested mode is therefore set again on the descriptor.
  if (options.mode && ::fchmod(fd, *options.mode) != 0) return fail(last_os_error());
  if (auto r = write_all(fd, bytes); !r) return fail(r.error());
  testpoint::pause_point("atomic:write", target.native());
  // The data must be on disk before the rename, or a crash could leave the new name with
  // incomplete content. In a deferred folder, sync_deferred_folder takes over that wait.
  if (folder_sync_deferred(parts->parent)) {
    start_writeback(fd);
  } else if (auto r = fsync_fd(fd); !r) {
    return fail(r.error());
  }
  if (options.written && ::fstat(fd, options.written) != 0) *options.written = {};
  if (::close(fd) != 0) {
    // The descriptor is released even when close reports an error, so fail must not close it
    // again: another thread may already have the same number.
    fd = -1;
    return fail(last_os_error());
  }
  fd = -1;
  // Done before the rename, so the new file does not appear under the target name with other
  // permissions first.
  if (!options.mode) keep_destination_mode(target, temp);
  if (auto r = rename_over(temp, target); !r) return fail(r.error());
  fsync_folder(parts->parent);
  return {};
}

namespace {

// Writes a temporary beside `name` in `folder` with `fill`, then renames it
// over `name`; the temporary goes again on any failure.
template <class Fill>
IoResult<void> replace_at(int folder, const std::string& name, unsigned create_mode, std::optional<unsigned> exact_mode, Fill fill,
                          struct stat* written = nullptr) {
  // The name has to be a single component, because a slash could lead out of the folder behind the
  // descriptor.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(IoError::invalid_input("atomic write: not a file name: " + text::to_valid_utf8(name)));
  }
  const std::string temp = temp_name(fs::path(name));
  // O_EXCL makes the open fail if the name exists, so the file is always one this call created.
  int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
  if (fd < 0) return std::unexpected(last_os_error());
  auto fail = [&](IoError e) -> IoResult<void> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(folder, temp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (exact_mode) {
    if (::fchmod(fd, *exact_mode) != 0) return fail(last_os_error());
  } else {
    // The permission bits of the file it replaces, as the named write keeps them.
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 07777);
  }
  if (auto r = fill(fd); !r) return fail(r.error());
  // This path always syncs both file and folder; neither the deferred set nor a scope is
  // consulted.
  if (auto r = fsync_fd(fd); !r) return fail(r.error());
  if (written && ::fstat(fd, written) != 0) *written = {};
  if (::close(fd) != 0) {
    fd = -1;
    return fail(last_os_error());
  }
  fd = -1;
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return fail(last_os_error());
  // The folder's entry reaches the disk before the write is reported done.
  const int dir = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync_fd(dir);
    ::close(dir);
    g_folder_syncs.fetch_add(1, std::memory_order_relaxed);
  }
  return {};
}

}  // namespace

IoResult<void> write_atomic_at(int folder, const std::string& name, std::string_view bytes, WriteOptions options) {
  return replace_at(folder, name, options.mode ? *options.mode : 0666, options.mode,
                    [&](int fd) { return write_all(fd, bytes); }, options.written);
}

// Copies from the source's current offset to its end and leaves the descriptor open. The file
// starts as 0600 and gets the source's permission bits before any content is written.
IoResult<std::uint64_t> copy_fd_atomic_at(int source, int folder, const std::string& name) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return std::unexpected(last_os_error());
  std::uint64_t copied = 0;
  auto r = replace_at(folder, name, 0600, st.st_mode & 07777, [&](int fd) -> IoResult<void> {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(source, buf, sizeof buf);
      if (n == 0) return {};
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_os_error());
      }
      if (auto w = write_all(fd, std::string_view(buf, static_cast<std::size_t>(n))); !w) return w;
      copied += static_cast<std::uint64_t>(n);
    }
  });
  if (!r) return std::unexpected(r.error());
  return copied;
}

IoResult<void> write_atomic(const fs::path& target, std::string_view bytes, WriteOptions options) {
  // Read on the calling thread, before the work moves to one where another scope, or none, may be
  // current.
  FolderSyncScope* scope = FolderSyncScope::current();
  auto r = runtime::run_blocking([&] {
    FolderSyncScope::Carry carried(scope);
    return write_atomic_sync(target, bytes, options);
  });
  if (!r) return std::unexpected(IoError::other("background task failed"));
  return *r;
}

std::expected<std::uint64_t, CopyFailure> copy_then_rename(const fs::path& source, const fs::path& temp,
                                                           const fs::path& destination) {
  auto fail = [&](IoError e, CopyStage stage) -> std::expected<std::uint64_t, CopyFailure> {
    ::unlink(temp.c_str());
    // The stage tells the caller whether a second try elsewhere makes sense: copy_atomic_sync
    // makes one only after a failed rename.
    return std::unexpected(CopyFailure{std::move(e), stage});
  };
  std::error_code ec;
  // A plain copy of the platform: content plus the source's permission bits.
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(IoError(ec), CopyStage::Copy);
  auto size = fs::file_size(temp, ec);
  if (ec) return fail(IoError(ec), CopyStage::Copy);
  int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error(), CopyStage::Copy);
  testpoint::pause_point("atomic:copy", destination.native());
  IoResult<void> synced;
  if (folder_sync_deferred(destination.parent_path())) {
    start_writeback(fd);
  } else {
    synced = fsync_fd(fd);
  }
  ::close(fd);
  if (!synced) return fail(synced.error(), CopyStage::Copy);
  if (auto r = rename_over(temp, destination); !r) return fail(r.error(), CopyStage::Rename);
  fsync_folder(destination.parent_path());
  return size;
}

IoResult<std::uint64_t> copy_atomic_sync(const fs::path& source, const fs::path& destination) {
  auto parts = split_target(destination, "atomic copy");
  if (!parts) return std::unexpected(parts.error());
  std::string name = temp_name(parts->name);
  fs::path beside = join(parts->parent, name);

  // Stage inside the nearest library's hidden folder, so a half-made copy never
  // shows up among the paper's files.
  std::optional<fs::path> staged;
  std::error_code ec;
  fs::path folder = parts->parent.empty() ? fs::path(".") : parts->parent;
  // Climbs towards the root: for "lib/a/b.pdf" it looks in "lib/a", then "lib", then the current
  // folder. It ends at a path that is its own parent, such as "/", or at an empty one.
  for (fs::path dir = folder;; dir = dir.parent_path()) {
    if (fs::is_directory(dir / ".paperloom", ec)) {
      fs::path partial = dir / ".paperloom" / "partial";
      fs::create_directories(partial, ec);
      // If the staging folder cannot be made, `staged` stays empty and the copy is made beside the
      // destination. Libraries further up are not tried.
      if (!ec || fs::is_directory(partial)) staged = partial / name;
      break;
    }
    if (dir == dir.parent_path() || dir.empty()) break;
  }

  if (staged) {
    auto r = copy_then_rename(source, *staged, destination);
    if (r) return *r;
    // A failed copy is returned at once. After a failed rename the staged file is already deleted,
    // so the second copy starts again from the source.
    if (r.error().stage != CopyStage::Rename) return std::unexpected(r.error().error);
    // The library's hidden folder is on another file system: copy again beside the destination.
  }
  auto r = copy_then_rename(source, beside, destination);
  if (!r) return std::unexpected(r.error().error);
  return *r;
}

IoResult<std::uint64_t> copy_atomic(const fs::path& source, const fs::path& destination) {
  fs::path s = source, d = destination;
  FolderSyncScope* scope = FolderSyncScope::current();
  auto r = runtime::run_blocking([&] {
    FolderSyncScope::Carry carried(scope);
    return copy_atomic_sync(s, d);
  });
  if (!r) return std::unexpected(IoError::other(r.error().display()));
  return *r;
}

}  // namespace paperloom_core::pipeline::atomic
