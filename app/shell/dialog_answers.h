// Namespace paperloom_lib::commands::dialog, the path its callers name; it lives in app/shell/.
// What the file-dialog commands make of the shell's dialog answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/host.h"
#include "core/error.h"

namespace paperloom_lib::commands::dialog {

// One entry of a dialog's filter choice as the page passes it.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The request with each filter added in order, exactly as passed.
shell::DialogRequest with_filters(shell::DialogRequest request, const std::optional<std::vector<FileFilter>>& filters);
// One picked item as text: a path (invalid UTF-8 replaced), a URL unchanged.
std::string path_to_string(const shell::PickedItem& item);
// Local paths of the picked items; a file URL is made a local path. Fails with
// "unreadable file URL: " + URL for a file URL that names no local path, else with
// "can't open " + the first URL of another scheme.
paperloom_core::Result<std::vector<std::string>> resolve_picked(const std::vector<shell::PickedItem>& items);
// What the user picked may be written and read by the page's later calls, in
// this run and after a restart: each absolute path is granted (core/fs/scope.h).
void note_picked(const std::vector<std::string>& paths);
// The local path of a "file://" URL (empty host or localhost), percent-decoded.
std::optional<std::string> file_url_to_path(std::string_view url);

}  // namespace paperloom_lib::commands::dialog
