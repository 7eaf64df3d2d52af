// The managed copy of the browser extension on disk (the folder the user loads
// into the browser), the built-in files it is written from, and the record of
// extension copies that called the bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::commands::browser_extension {

struct BuiltinFile {
  std::string_view path;   // relative, forward slashes
  std::string_view bytes;
};
// The fifteen files, manifest first, in the order of writing.
const std::vector<BuiltinFile>& builtin_files();
const std::string& builtin_version();

// <config>/paperloom/browser-extensions/chrome, or nothing. (The configuration
// folder comes from the environment, as everywhere.)
std::optional<std::filesystem::path> managed_dir();
std::optional<std::string> folder_version(const std::filesystem::path& dir);
// Negative, zero or positive as a is older, equal or newer than b.
int compare_versions(std::string_view a, std::string_view b);

struct NotInstalled {};
struct UpToDate {};
struct Updated {
  std::optional<std::string> from;
};
using SyncOutcome = std::variant<NotInstalled, UpToDate, Updated>;
// A built-in file as written for a bridge on `port`: the manifest's host
// permission and the scripts' bridge address name that port.
std::string file_for_port(const BuiltinFile& f, std::uint16_t port);
// The loopback port the manifest in `dir` was written for, if it names one.
std::optional<std::uint16_t> folder_port(const std::filesystem::path& dir);
// Runs of sync are serialised; each file is written whole to a temporary sibling
// and renamed, the manifest last. A folder written for another bridge port is
// stale whatever its version. `port` defaults to the bridge's own.
paperloom_core::Result<SyncOutcome> sync(const std::filesystem::path& dir, bool force,
                                         std::optional<std::uint16_t> port = std::nullopt);
paperloom_core::Status write_atomic(const std::filesystem::path& path, std::string_view bytes);
paperloom_core::Result<std::filesystem::path> set_up();
void refresh_on_startup();

struct SeenExtension {
  std::string browser, version, install_type;
  bool managed = false;
  std::uint32_t seen_at_secs = 0;
  bool operator==(const SeenExtension&) const = default;
};
std::uint32_t now_secs();
std::optional<SeenExtension> parse_header(std::string_view value, std::uint32_t now);
void record_seen(SeenExtension e);
bool managed_copy_seen(std::string_view browser, std::uint32_t now, std::uint32_t max_age);
std::vector<SeenExtension> seen();
void clear_seen_for_test();

struct ExtensionStatus {
  std::string bundled_version;
  std::optional<std::string> folder, folder_version;
  std::vector<SeenExtension> seen;
};

}  // namespace paperloom_lib::commands::browser_extension
