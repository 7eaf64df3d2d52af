// The program's one way of replacing a file: the new content goes completely into
// a temporary sibling, is flushed to disk, takes the permission bits of the file it
// replaces and is renamed over the target, so a reader sees the whole old file or
// the whole new one. Copies into a library are staged in its `.paperloom/partial`.
#pragma once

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

// A folder whose owner makes its entries durable with one sync of the folder
// before it publishes the folder (a paper folder built in the staging folder and
// then renamed into the library): while it is named here, a write or copy whose
// target lies directly in it syncs the file's bytes but leaves the folder's
// sync to that owner. The owner ends the deferral before or when it publishes,
// or when it drops the folder.
void defer_folder_sync(const fs::path& folder);
void end_deferred_folder_sync(const fs::path& folder);
bool folder_sync_deferred(const fs::path& folder);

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
