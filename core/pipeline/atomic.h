// The program's one way of replacing a file: the new content goes completely into
// a temporary sibling, is flushed to disk, takes the permission bits of the file it
// replaces and is renamed over the target, so a reader sees the whole old file or
// the whole new one. Copies into a library are staged in its `.paperloom/partial`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The write may be held by the calling thread's FolderSyncScope (see there)
  // when its target lies directly in the scope's folder. Only for files that the
  // owner reads back, during the scope, through `held_bytes` (json_util::read_file
  // does): anyone else sees the old file until the scope finishes.
  bool may_hold = false;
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
//
// A write that allows it (WriteOptions::may_hold) is held as well: its bytes go
// into the temporary file and start toward the disk at once, and finish() waits
// for all held files together (the first sync carries the others' journal
// entries), renames them in the order written and syncs the folder once. A file
// is renamed only after its own sync succeeded, so it is whole or absent after a
// crash; a held file that cannot be synced or renamed is dropped with its
// temporary file and named in finish()'s answer, with the step that wrote it.
class FolderSyncScope {
 public:
  explicit FolderSyncScope(const fs::path& folder);
  // An unfinished scope finishes here; its failures are logged by the owner only
  // when it calls finish() itself.
  ~FolderSyncScope();
  FolderSyncScope(const FolderSyncScope&) = delete;
  FolderSyncScope& operator=(const FolderSyncScope&) = delete;

  struct HeldFailure {
    fs::path target;
    std::string step;  // the step() current when the file was written
    IoError error;
  };
  // Lands the held files and makes the one folder sync, when a write was
  // deferred; the scope then defers and holds no more. Gives the held files that
  // did not land.
  std::vector<HeldFailure> finish();

  // Names the owner's current step; held writes carry it into their failures.
  void step(std::string name);

  // Stops being the calling thread's scope, so that its owner can finish it on
  // another thread while this one goes on with other work; what it holds stays
  // held until then, and this thread's later writes are its own again.
  void leave_thread();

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
  // Whether a write into `folder` may be held by this scope.
  bool holds(const fs::path& folder) const;
  // Takes over a written temporary file (its descriptor stays open until the
  // sync): a held file of the same target before it is dropped.
  void hold(fs::path target, fs::path temp, int fd, std::string bytes);
  // The bytes held for `target`, when it is held.
  std::optional<std::string> held(const fs::path& target) const;

 private:
  struct Held {
    fs::path target, temp;
    int fd = -1;
    std::string bytes;
    std::string step;
  };
  fs::path key_;
  std::atomic<bool> due_{false};
  bool finished_ = false;
  FolderSyncScope* previous_;
  mutable std::mutex m_;
  std::vector<Held> held_;
  std::string step_;
};

// What the calling thread's scope holds for `path`: the bytes a read of the file
// must see while its owner's write of it waits for the scope's end.
std::optional<std::string> held_bytes(const fs::path& path);

// Makes file syncs fail with the errno `fails` gives for a path (0: no failure),
// to check that a failed sync fails the write; null restores real syncs.
void set_file_sync_failure_for_tests(std::function<int(const fs::path&)> fails);

// Folder syncs this process has made so far (all writers).
std::uint64_t folder_syncs_done();

IoResult<void> write_atomic_sync(const fs::path& target, std::string_view bytes, WriteOptions options = {});
// The asynchronous form: the file work runs on the blocking pool. A job that
// cannot complete fails with "background task failed".
IoResult<void> write_atomic(const fs::path& target, std::string_view bytes, WriteOptions options = {});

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
