// Note assets inlined as data URLs (notes_inline_assets).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command.h"
#include "core/fs/guard.h"

namespace paperloom_lib::commands::notes {

// Larger files are left out: a note's picture, not a video.
inline constexpr std::uint64_t kMaxAssetBytes = 20ull << 20;
// The most file bytes one answer carries.
inline constexpr std::uint64_t kMaxAnswerBytes = 64ull << 20;

// The media type by the text after the last "." of the whole text (ASCII case
// ignored); "application/octet-stream" when none of the image types.
std::string mime_for_ext(std::string_view name);

// The file behind `path`, opened once, when it may be inlined: a regular file
// of at most `max_bytes` inside a library root (where its descriptor leads),
// not in a hidden folder of it and not a protected credential location.
// Nothing otherwise.
std::optional<paperloom_core::files::GuardedFile> readable_asset(const std::string& path, std::uint64_t max_bytes);

}  // namespace paperloom_lib::commands::notes
