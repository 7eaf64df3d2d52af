// Namespace paperloom_lib::commands::updater, the path its callers name; it lives in app/updater/.
// Putting a verified installer in place of the application's image: the image
// itself, or the one regular `.AppImage` member of a gzip-compressed tar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_lib::commands::updater {

// The largest image taken from an archive.
inline constexpr std::uint64_t kMaxImageBytes = 2ull << 30;

// The AppImage inside a tar.gz installer, or the installer itself when it is no
// gzip stream. Links, devices and oversized members are refused.
paperloom_core::Result<std::string> image_from_installer(std::string_view installer,
                                                         std::uint64_t max_bytes = kMaxImageBytes);

// Replaces `target` by the image in one rename of a temporary sibling with the
// mode 0755; on failure the old file stays as it was. The errors are plain reasons.
paperloom_core::Status install_image(const std::filesystem::path& target, std::string_view installer);

}  // namespace paperloom_lib::commands::updater
