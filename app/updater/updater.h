// Namespace paperloom_lib::commands::updater, the path its callers name; it lives in app/updater/.
// The update service: a check of the update feed, the download of the
// installer into the cache, and the install (after a signature check) with the
// restart. The release the last check found is this process's pending update.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/events.h"

namespace paperloom_lib::shell {
class ShellHost;
}

namespace paperloom_lib::commands::updater {

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  bool downloaded = false;
  // Whether this copy can install it: it runs from an AppImage (or has an
  // install target set); otherwise the update is installed the way the
  // program was.
  bool installable = false;
};

// The bounds of the update check's read of the feed.
inline constexpr std::uint64_t kMaxFeedBytes = 1u << 20;
inline constexpr std::chrono::milliseconds kFeedTimeout{std::chrono::seconds(30)};
inline constexpr std::chrono::milliseconds kFeedStallLimit{std::chrono::seconds(10)};

// What one call of the service runs with.
struct Service {
  std::string running_version;
  std::filesystem::path cache_dir;  // where installers are kept
  // The trusted key, the certificate authorities and the time limit of the
  // update server's requests.
  std::string public_key;
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds timeout{std::chrono::minutes(30)};
  paperloom_core::events::SinkPtr events;  // "updater://progress"
  shell::ShellHost* host = nullptr;        // asked to exit after an install
};

// Nothing when the server offers no newer release; a release whose signature is
// not by the trusted key is refused.
paperloom_core::Result<std::optional<UpdateInfo>> check(const Service& service, std::string_view endpoint);
paperloom_core::Status download(const Service& service);
// Installs the pending release over the AppImage this process runs from and
// restarts into it.
paperloom_core::Status install(const Service& service);
void clear_cache(const std::filesystem::path& cache_dir);

}  // namespace paperloom_lib::commands::updater
