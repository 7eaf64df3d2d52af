// Namespace paperloom_lib::commands::fs, the path its callers name; it lives in app/files/.
#pragma once
// Guarded file access and file watching for the front end. Every command that
// names a path passes it through `guard_front_read` (reading, testing, listing,
// watching) or `guard_front_write` (creating, writing, renaming, trashing), which
// keep the credential stores, the kernel's process files and the start-up files
// out of reach; writes
// are recorded so the front end's own watch does not report them back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/files/trash.h"
#include "app/watcher/files.h"
#include "core/error.h"
#include "core/events.h"
#include "core/fs/beneath.h"
#include "core/fs/guard.h"
#include "core/fs/os_error.h"
#include "core/fs/scope.h"

namespace paperloom_lib::commands::fs {

namespace stdfs = std::filesystem;

using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::Status;
using paperloom_core::files::kProtectedText;

// The text of a failed file operation as the front end shows it: for an
// operating-system failure the system's message followed by " (os error N)".
inline std::string map_err(const paperloom_core::error::IoError& err) { return paperloom_core::files::os_error_text(err); }

// ---- guard (core/fs/guard.h) ----

using paperloom_core::files::guard_path;
using paperloom_core::files::home_dir;
using paperloom_core::files::resolve_for_guard;
// Creating, writing, renaming and trashing: the floor (credentials, start-up
// entries, git's configuration, the program's own folders), then only inside a
// library, the export folder or a place picked in a file dialog (core/fs/scope.h).
using paperloom_core::files::guard_front_write;
// Reading, testing, listing and watching: only inside a library, the program's
// own folders or a place picked or dropped, and never a credential store.
using paperloom_core::files::guard_front_read;

// ---- reading and listing ----

// Valid UTF-8 as it is; otherwise the encoding is guessed and the bytes decoded,
// malformed sequences becoming U+FFFD.
std::string decode_text_bytes(std::string_view bytes);
// The bytes decoded from the charset a label names (an HTTP content type's
// "charset", say), undecodable bytes becoming U+FFFD. Labels read the way browsers
// read them: "iso-8859-1" is windows-1252, "shift_jis" Windows' Shift_JIS. A label
// nobody knows decodes as UTF-8.
std::string decode_charset(std::string_view label, std::string_view bytes);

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

// The folder of a judged path (core/fs/beneath.h) listed through its
// descriptor: names and their own types; nothing when it is not there.
Result<std::vector<DirEntry>> list_dir(const paperloom_core::files::Beneath& at, const std::string& dir_path);
// A tree walked the same way, one folder descriptor to the next; a link is
// looked into only when the place it leads to is one the page may read.
// Nothing when the root is not there.
Result<std::optional<DirTreeNode>> list_dir_tree(const paperloom_core::files::Beneath& at, const std::string& root_path,
                                                 const ListDirTreeOptions& opts);

// ---- trash and dropped files (app/files/trash.h) ----

// ---- watching (app/watcher/files.h) ----

using paperloom_lib::watcher::files::canonical;
using paperloom_lib::watcher::files::record_self_write;
using paperloom_lib::watcher::files::SelfWrite;
using paperloom_lib::watcher::files::stat_sig;
using paperloom_lib::watcher::files::unwatch_file;
using paperloom_lib::watcher::files::watch_file;

}  // namespace paperloom_lib::commands::fs
