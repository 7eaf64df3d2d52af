// Namespace paperloom_lib::commands::fs, the path its callers name; it lives in app/files/.
// Moving files to the desktop trash, and staging files dropped onto a window.
// Below the rest of the file room: the library clones' clean-up trashes
// through it too, while the file commands' watches build on the libraries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs/beneath.h"

namespace paperloom_lib::commands::fs {

// Moves the path to the desktop trash (the XDG trash of the home, or of the
// top folder of another file system). A missing path is success. Where no
// trash can take it, the failure is reported and nothing is deleted: a
// permanent removal is never the silent stand-in for the trash.
paperloom_core::Status trash_path(const std::filesystem::path& path);
// The same for the entry `name` of the open folder `folder` (a descriptor):
// the entry moved is the one in that very folder, whatever its name leads to
// meanwhile. `original` is where it lies, links resolved, as the trash records it.
paperloom_core::Status trash_entry(int folder, const std::string& name, const std::filesystem::path& original);
// The entry of a judged page path (core/fs/beneath.h), through its folder's descriptor.
paperloom_core::Status trash_judged(const paperloom_core::files::Beneath& at);

// Writes a dropped file into a fresh private folder (0700) of the temporary folder
// and answers its path.
paperloom_core::Result<std::string> stage_dropped_file(std::string_view name, std::string_view data_base64);

}  // namespace paperloom_lib::commands::fs
