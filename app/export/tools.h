// Namespace paperloom_lib::commands::export_tools, the path its callers name; it lives in app/export/.
// The two outside programs of document export, Pandoc and Typst: where a usable
// copy is (the program's own managed copy first, then the search path and the
// usual install folders), the pinned release the program may download, and the
// pieces of that download (the tools folder, the archive's one member).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_lib {
struct AppPaths;
class Channel;
}

namespace paperloom_lib::commands::export_tools {

enum class ExportTool { Pandoc, Typst };
inline constexpr ExportTool kAllTools[] = {ExportTool::Pandoc, ExportTool::Typst};

std::string_view exe(ExportTool tool);  // "pandoc", "typst"
std::optional<ExportTool> tool_from_name(std::string_view name);

enum class ArchiveKind { Zip, TarGz, TarXz };

struct PinnedRelease {
  std::string version;
  std::string path;    // below the tool's release endpoint
  ArchiveKind kind = ArchiveKind::TarGz;
  std::string sha256;  // 64 lower-case hex digits; empty when this build knows no published digest
  double size = 0;
};

// The table compiled in, unless the setting PAPERLOOM_EXPORT_TOOLS_PINNED (a JSON
// object keyed by tool: {"version", "path", "kind": "tar.gz"|"tar.xz"|"zip",
// "sha256", "size"}) names the tool.
PinnedRelease pinned(ExportTool tool);

struct ToolVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
  std::string text() const;
  bool operator==(const ToolVersion&) const = default;
};

enum class ToolSource { Downloaded, Installed };

// The oldest version export works with, as "3.2".
std::string minimum_text(ExportTool tool);
// How to get a usable copy by hand: what is needed, from where, and what to do after.
std::string install_hint(ExportTool tool);
// Whether the pinned release can be downloaded: only with its published digest.
bool downloadable(const PinnedRelease& pin);

struct LocatedTool {
  std::optional<std::filesystem::path> path;
  ToolVersion version;
  ToolSource source = ToolSource::Installed;
  std::optional<std::string> outdated;
};

std::optional<ToolVersion> parse_version(std::string_view text, ExportTool tool);
std::vector<std::filesystem::path> install_dirs();
std::expected<std::filesystem::path, std::string> tools_dir(const AppPaths& paths);
std::filesystem::path downloaded_path(const std::filesystem::path& tools, ExportTool tool, std::string_view version);
void remove_other_versions(const std::filesystem::path& tools, ExportTool tool,
                           const std::optional<std::filesystem::path>& keep);
std::string hex_lower(std::string_view bytes);
std::expected<void, std::string> extract_member(const std::filesystem::path& archive, ArchiveKind kind,
                                                std::string_view member, const std::filesystem::path& target);

std::optional<ToolVersion> probe(const std::filesystem::path& path, ExportTool tool);
LocatedTool locate(const AppPaths& paths, ExportTool tool, bool refresh);
void forget(ExportTool tool);

// ---- the managed copies (tool_downloads.cc) ----

struct ToolDownload {
  std::string version;
  double size_bytes = 0;
};
struct ToolStatus {
  std::string tool;
  std::string source;  // "downloaded", "installed" or "missing"
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> outdated;
  // Offered only where it can succeed: a checked release, and no usable copy installed.
  std::optional<ToolDownload> download;
  bool downloaded = false;
  std::string needed;   // the oldest usable version
  std::string install;  // how to install one by hand
};

ToolStatus status(const AppPaths& paths, ExportTool tool, bool refresh);
// Removes the managed copies of the tool: its status after.
std::expected<ToolStatus, std::string> remove_tool(const AppPaths& paths, ExportTool tool);
// Downloads, checks and installs the pinned release, with progress and the
// outcome on `channel`; `id` names it for cancel_download. One at a time per tool.
std::expected<ToolStatus, std::string> download_tool(const AppPaths& paths, ExportTool tool, const std::string& id,
                                                     Channel& channel);
void cancel_download(const std::string& id);

}  // namespace paperloom_lib::commands::export_tools
