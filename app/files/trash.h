// Namespace paperloom_lib::commands::fs, the path its callers name; it lives in app/files/.
// Moving files to the desktop trash, and staging files dropped onto a window.
// Below the rest of the file room: the library clones' clean-up trashes
// through it too, while the file commands' watches build on the libraries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_lib::commands::fs {

// Moves the path to the desktop trash (XDG Trash through GIO). A missing path is
// success. Where no trash can take it, the failure is reported and nothing is
// deleted: a permanent removal is never the silent stand-in for the trash.
paperloom_core::Status trash_path(const std::filesystem::path& path);

// Writes a dropped file into a fresh private folder (0700) of the temporary folder
// and answers its path.
paperloom_core::Result<std::string> stage_dropped_file(std::string_view name, std::string_view data_base64);

}  // namespace paperloom_lib::commands::fs
