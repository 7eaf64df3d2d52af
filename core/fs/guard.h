// The guard of paths that come from the page: the well-known credential stores
// of the home folder stay out of reach of every file the front end names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_core::files {

inline constexpr std::string_view kProtectedText = "access denied: path is a protected credential location";
// The refusal of a name with a NUL character in it, the NUL shown as "\0".
std::string nul_refusal(std::string_view path);

// The user's home folder: $HOME when set and not empty, else the password database.
std::optional<std::filesystem::path> home_dir();
// The path with links resolved as far as it exists; the part below the deepest
// existing ancestor is normalised lexically, so "new/../.ssh" cannot slip past.
// Nothing when no ancestor resolves.
std::optional<std::filesystem::path> resolve_for_guard(const std::filesystem::path& path);
// Nothing when the path may be used, else the refusal. `guard_path` is the
// guard of reading (and of anything that names a file): the credential folders,
// the keyrings, git's credential stores and the kernel's process files.
Status guard_path(const std::filesystem::path& path);
Status guard_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);
// The guard of creating, writing, renaming or removing: the above, and the
// shell's start-up files and the desktop's autostart entries, which would run
// what was written at the next log-in.
Status guard_write(const std::filesystem::path& path);
Status guard_write(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

}  // namespace paperloom_core::files
