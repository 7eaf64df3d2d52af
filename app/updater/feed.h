// Namespace paperloom_lib::commands::updater, the path its callers name; it lives in app/updater/.
// The update feed and the installer cache's names: what a check reads from the
// update server, how a release compares with the running version, and where
// its installer is kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_lib::commands::updater {

struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // "2025-01-15 12:30:00.0 +00:00:00"
  std::string url;
  std::string signature;
};

std::string expand_endpoint_template(std::string_view tmpl, std::string_view current_version);

// -1, 0 or 1 by major, minor and patch, then pre-release (a release is newer
// than its pre-releases); build metadata is ignored. Nothing for a non-version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The release of the feed for this platform; nothing when it is not newer than
// `current_version`. Errors name what the feed lacks.
paperloom_core::Result<std::optional<Release>> parse_feed(std::string_view body, std::string_view current_version);

// An RFC 3339 time as the release's date text; nothing when it does not parse.
std::optional<std::string> release_date_text(std::string_view rfc3339);

std::string cache_file_name(const Release& release);
void prune_cache_except(const std::filesystem::path& dir, const std::optional<std::string>& keep);

}  // namespace paperloom_lib::commands::updater
