// The program's one way of replacing a file: the new content goes completely into
// a temporary sibling, is flushed to disk, takes the permission bits of the file it
// replaces and is renamed over the target, so a reader sees the whole old file or
// the whole new one. Copies into a library are staged in its `.paperloom/partial`.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_core::pipeline::atomic {

namespace fs = std::filesystem;

// Process-wide sequence of temporary names; the first temporary file uses 0.
extern std::atomic<std::uint64_t> TMP_SEQ;

struct WriteOptions {
  // Files holding secrets: the temporary file is created with exactly these bits
  // and the replaced file's bits are not carried over, so the content is never
  // readable by others, not even for a moment.
  std::optional<unsigned> mode;
  // When set, receives the status of the file as written, taken from its own
  // descriptor before the rename: what the target is once the write is done,
  // even if another program changes the target right after.
  struct stat* written = nullptr;
};

// "<name>.tmp.<pid>.<seq>", taking the next sequence number.
std::string temp_name(const fs::path& target);

// The writer's process id when `name` is a temporary name as above.
std::optional<long> temp_writer(std::string_view name);
// No process of this id runs (this process always runs).
bool writer_gone(long pid);
// Removes the temporary files in `folder` (not below it) whose writer is gone:
// what a killed write left. Gives how many went.
std::size_t sweep_dead_temporaries(const fs::path& folder);

// A staging folder's entries are named "<pid>-<anything>" after the process
// that made them: its process id; 0 for a name without one (a writer that
// cannot be told, so gone).
long folder_writer(std::string_view name);
// Removes the entries of `folder` (with all they hold) whose writer is gone:
// what a killed process left staged. Gives how many went.
std::size_t sweep_dead_folders(const fs::path& folder);

// A folder nobody sees until its owner publishes it whole (a paper folder built
// in the staging folder and then renamed into the library): while it is named
// here, a write or copy whose target lies directly in it only starts its bytes
// toward the disk and leaves the syncs of the file and of the folder to the
// owner, who makes all of them with sync_deferred_folder before publishing. The
// writes' disk work then overlaps instead of waiting one sync after another.
// The owner ends the deferral before or when it publishes, or when it drops the
// folder.
void defer_folder_sync(const fs::path& folder);
void end_deferred_folder_sync(const fs::path& folder);
bool folder_sync_deferred(const fs::path& folder);
// Ends the deferral and syncs every file directly in `folder`, then the folder:
// the first failure of a file's sync is the answer.
IoResult<void> sync_deferred_folder(const fs::path& folder);

// While one owner writes several files into a folder it already has (a paper
// run writing its sidecars), the folder's sync after each rename is left to one
// sync when the owner is done: every file still appears whole or not at all, and
// the folder entries reach the disk before the owner reports the work done.
// Only writes this thread asks for are deferred (also those it hands to the
// blocking pool); another writer into the same folder still syncs it at once.
class FolderSyncScope {
 public:
  explicit FolderSyncScope(const fs::path& folder);
  ~FolderSyncScope();
  FolderSyncScope(const FolderSyncScope&) = delete;
  FolderSyncScope& operator=(const FolderSyncScope&) = delete;
  // The one sync, when a write was deferred; the scope then defers no more.
  void finish();
  // Ends the scope without syncing: whether a sync is due, which the caller then
  // makes itself (sync_folder) before it reports the work done.
  bool hand_over();

  // The scope of the calling thread, or null; a job run for it on another
  // thread carries it there with Carry.
  static FolderSyncScope* current();
  class Carry {
   public:
    explicit Carry(FolderSyncScope* scope);
    ~Carry();
    Carry(const Carry&) = delete;
    Carry& operator=(const Carry&) = delete;

   private:
    FolderSyncScope* previous_;
  };

  // Whether a sync of `folder` is left to this scope (it is then marked due).
  bool takes(const fs::path& folder);

 private:
  fs::path key_;
  std::atomic<bool> due_{false};
  bool finished_ = false;
  FolderSyncScope* previous_;
};

// Syncs the folder's entries to the disk now.
void sync_folder(const fs::path& folder);

// Folder syncs this process has made so far (all writers).
std::uint64_t folder_syncs_done();

IoResult<void> write_atomic_sync(const fs::path& target, std::string_view bytes, WriteOptions options = {});
// The asynchronous form: the file work runs on the blocking pool. A job that
// cannot complete fails with "background task failed".
IoResult<void> write_atomic(const fs::path& target, std::string_view bytes, WriteOptions options = {});

// The same inside a folder already open (`folder`, a descriptor of it opened
// with O_PATH or for reading): the temporary file (named as `temp_name` names
// it, so the sweep of dead writers finds it) and the rename stay in that very
// folder, whatever its name leads to meanwhile. `name` is one entry name.
IoResult<void> write_atomic_at(int folder, const std::string& name, std::string_view bytes, WriteOptions options = {});
// The rest of the open file `source` copied whole to `name` in `folder` the
// same way; the copy takes the source's permission bits. Gives the bytes copied.
IoResult<std::uint64_t> copy_fd_atomic_at(int source, int folder, const std::string& name);

IoResult<std::uint64_t> copy_atomic_sync(const fs::path& source, const fs::path& destination);
IoResult<std::uint64_t> copy_atomic(const fs::path& source, const fs::path& destination);

enum class CopyStage { Copy, Rename };
struct CopyFailure {
  IoError error;
  CopyStage stage;
};
std::expected<std::uint64_t, CopyFailure> copy_then_rename(const fs::path& source, const fs::path& temp,
                                                           const fs::path& destination);

// Gives `temp` the permission bits of `target` when it exists; failures are ignored.
void keep_destination_mode(const fs::path& target, const fs::path& temp);

}  // namespace paperloom_core::pipeline::atomic
