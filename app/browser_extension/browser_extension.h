// Namespace paperloom_lib::commands::browser_extension, the path its callers name; it lives in app/browser_extension/.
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

// The bridge's port that the written files carry (the extension calls
// http://127.0.0.1:PORT): the one the running bridge listens on, else the one it
// is to take (PAPERLOOM_BRIDGE_PORT, else 53117).
inline constexpr std::uint16_t kDefaultBridgePort = 53117;
std::uint16_t configured_bridge_port();
std::uint16_t bridge_port();
// Told by the bridge once it listens.
void set_bridge_port(std::uint16_t port);
// A built-in file as written to the folder: the bridge's address is the port's.
std::string written_bytes(const BuiltinFile& f, std::uint16_t port);

struct NotInstalled {};
struct UpToDate {};
struct Updated {
  std::optional<std::string> from;
};
using SyncOutcome = std::variant<NotInstalled, UpToDate, Updated>;
// Runs of sync are serialised; each file is written whole to a temporary sibling
// and renamed, the manifest last.
paperloom_core::Result<SyncOutcome> sync(const std::filesystem::path& dir, bool force);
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
// The bundled version, the managed folder and its version, and the copies seen.
ExtensionStatus status();

}  // namespace paperloom_lib::commands::browser_extension
