// The front end's file operations, once the file commands have checked the
// paths: reads, atomic writes that the file watches know as our own, creation
// and renaming without replacing what is there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs/beneath.h"

namespace paperloom_lib::files {

// The whole file, read through the credential guard (core/fs/guard.h) so the
// file judged is the file read; a failure is the system's text or the refusal.
paperloom_core::Result<std::string> read_file(const std::string& file_path);
// Writes the bytes whole (parents made), marked as this program's own write.
paperloom_core::Status write_file(const std::string& file_path, std::string_view bytes);
// Exists, links followed.
bool exists(const std::string& path);
// A new empty file (parents made); an existing one is a failure.
paperloom_core::Status create_file(const std::string& file_path);
// A new folder with its parents; "Already exists: <path>" when something is there.
paperloom_core::Status create_dir(const std::string& dir_path);
// The folder and its parents, whether or not it is there already.
paperloom_core::Status ensure_dir(const std::string& dir_path);
// Renames without replacing: "Already exists: <new path>" when the target is there.
paperloom_core::Status rename_no_replace(const std::string& old_path, const std::string& new_path);

// The same acts on a path the page gave, judged once (core/fs/beneath.h): each
// acts in the folder that was judged, through its descriptor, and a link met
// on the way refuses it. Writes, creations and folders are judged with the
// last entry followed; a rename's and a trash's entries as themselves.
using paperloom_core::files::Beneath;
paperloom_core::Status write_file(const Beneath& at, std::string_view bytes);
paperloom_core::Result<bool> exists(const Beneath& at);
paperloom_core::Status create_file(const Beneath& at);
paperloom_core::Status create_dir(const Beneath& at);
paperloom_core::Status ensure_dir(const Beneath& at);
paperloom_core::Status rename_no_replace(const Beneath& from, const Beneath& to);
// A new library's folder judged once (core/fs/beneath.h), made below its held
// place: true when this call made it (empty, the researcher's new library).
paperloom_core::Result<bool> make_new_folder(const paperloom_core::files::NewFolder& fresh);
// Runs between a rename's look at its target and the rename itself (both forms
// above), so a test can put a file there at that moment; none by default.
void set_before_rename_for_tests(std::function<void()> hook);
// A copy of the open file `source` whole at the judged place.
paperloom_core::Status copy_into(int source, const Beneath& at);

}  // namespace paperloom_lib::files
