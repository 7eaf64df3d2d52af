// Linked files of a Zotero library: the base folder a profile keeps for paths
// stored as "attachments:...", read from the Zotero profile folder
// (`profiles.ini`, then the chosen profile's `prefs.js`), the resolution of a
// stored path on this machine, and the default data folder. Blocking file
// work that never fails: whatever cannot be found gives nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace paperloom_core::fetch::zotero::linked {

namespace fs = std::filesystem;

// ~/.zotero/zotero; nothing when the home folder is unknown.
std::optional<fs::path> profile_root();
// The chosen profile's `extensions.zotero.baseAttachmentPath`, trimmed.
std::optional<fs::path> base_dir_in(const fs::path& profile_root, const std::optional<fs::path>& data_dir);
// (dataDir, baseAttachmentPath) of a prefs.js text.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_prefs(std::string_view text);
// One JavaScript string literal at the start (after blanks): its value and the rest.
std::optional<std::pair<std::string, std::string_view>> js_string(std::string_view text);
bool same_dir(const fs::path& a, const fs::path& b);
// A stored linked path on this machine; only the text is looked at.
std::optional<fs::path> resolve(std::string_view stored, const std::optional<fs::path>& base);
std::optional<std::string> file_name(std::string_view stored);
// The chosen profile's `extensions.zotero.dataDir` (an absolute path), trimmed.
std::optional<fs::path> data_dir_in(const fs::path& profile_root);
// The data folder the profile names, else ~/Zotero, as text; empty when the home folder is unknown.
std::string default_data_dir();

}  // namespace paperloom_core::fetch::zotero::linked
