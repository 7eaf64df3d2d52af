// The guard of paths that come from the page: the well-known credential stores
// of the home folder stay out of reach of every file the front end names.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace paperloom_core::files {

inline constexpr std::string_view kProtectedText = "access denied: path is a protected credential location";

// The user's home folder: $HOME when set and not empty, else the password database.
std::optional<std::filesystem::path> home_dir();
// The path with links resolved as far as it exists; the part below the deepest
// existing ancestor is normalised lexically, so "new/../.ssh" cannot slip past.
// Nothing when no ancestor resolves.
std::optional<std::filesystem::path> resolve_for_guard(const std::filesystem::path& path);
// Nothing when the path may be used, else the refusal.
Status guard_path(const std::filesystem::path& path);
Status guard_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

}  // namespace paperloom_core::files
