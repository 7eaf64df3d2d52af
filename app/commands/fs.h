#pragma once
// Guarded file access and file watching for the front end. Every command that
// names a path passes it through `guard_path` (reading, testing, listing,
// watching) or `guard_write` (creating, writing, renaming, trashing), which keep
// the credential stores, the kernel's process files and the start-up files out
// of reach; writes
// are recorded so the front end's own watch does not report them back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command.h"
#include "core/error.h"
#include "core/events.h"
#include "core/fs/guard.h"
#include "core/fs/os_error.h"

namespace paperloom_lib::commands::fs {

namespace stdfs = std::filesystem;

using paperloom_core::files::kProtectedText;

// The text of a failed file operation as the front end shows it: for an
// operating-system failure the system's message followed by " (os error N)".
inline std::string map_err(const paperloom_core::error::IoError& err) { return paperloom_core::files::os_error_text(err); }

// ---- guard (core/fs/guard.h) ----

using paperloom_core::files::guard_path;
using paperloom_core::files::home_dir;
using paperloom_core::files::resolve_for_guard;

// ---- reading and listing ----

// Valid UTF-8 as it is; otherwise the encoding is guessed and the bytes decoded,
// malformed sequences becoming U+FFFD.
std::string decode_text_bytes(std::string_view bytes);

struct DirEntry {
  std::string name;
  bool is_directory = false;
  std::string path;
};

struct DirTreeNode {
  std::string name;
  std::string path;
  bool is_directory = false;
  std::optional<std::vector<DirTreeNode>> children;
};

struct ListDirTreeOptions {
  std::optional<std::uint64_t> max_entries;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::vector<std::string>> ignore_dirs;
  std::optional<bool> include_hidden;
};

std::vector<DirEntry> list_dir(const std::string& dir_path);
std::optional<DirTreeNode> list_dir_tree(const std::string& root_path, const ListDirTreeOptions& opts);

// ---- trash and dropped files ----

// Moves the path to the desktop trash (XDG Trash through GIO). A missing path is
// success. Where no trash can take it, the failure is reported and nothing is
// deleted: a permanent removal is never the silent stand-in for the trash.
Status trash_path(const stdfs::path& path);

// Writes a dropped file into a fresh private folder (0700) of the temporary folder
// and answers its path.
Result<std::string> stage_dropped_file(std::string_view name,
                                                           std::string_view data_base64);

// ---- watching ----

// "<mtime ms>:<size>" of the file (links followed), or "missing".
std::string stat_sig(const stdfs::path& path);
// The path with links, "." and ".." resolved, or unchanged when that fails.
stdfs::path canonical(const stdfs::path& path);
// Marks the current signature of the file as the application's own write, for
// every watch of that file.
void record_self_write(const stdfs::path& path);

// Brackets one write of the application to a watched file. While it lasts, the
// watches of that file hold back their judgement, so a batch that arrives
// between the rename and the record cannot report our own write; at its end the
// write is recorded (when it succeeded) and a held-back batch is judged.
class SelfWrite {
 public:
  explicit SelfWrite(const stdfs::path& path);
  ~SelfWrite();  // a write that never called succeeded() counts as failed
  SelfWrite(const SelfWrite&) = delete;
  SelfWrite& operator=(const SelfWrite&) = delete;
  void succeeded();

 private:
  void finish(bool ok);
  stdfs::path path_;
  std::vector<std::uint64_t> ids_;
  bool finished_ = false;
};

// Starts a watch of one file; its changes are sent to `sink` as "fs:file-changed"
// with the watch id. Answers the id.
Result<std::uint64_t> watch_file(const std::string& file_path,
                                                     paperloom_core::events::SinkPtr sink);
Status unwatch_file(std::uint64_t id);

std::span<const CommandSpec> table();

}  // namespace paperloom_lib::commands::fs
