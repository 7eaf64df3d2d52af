// The clipboard for the front end, and pasting into web views: what the program
// itself last put on the clipboard (an image or a file) is handed to the page as a
// paste event; everything else goes through the browser engine's own Paste.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace paperloom_lib::shell {
class ShellHost;
}

namespace paperloom_lib::commands::ai_paste {

struct PendingImage {
  std::string png;  // the bytes exactly as the page passed them
};
struct PendingFile {
  std::string path;  // as the page passed it, not made absolute
};
using PendingPaste = std::variant<PendingImage, PendingFile>;

// Reads and clears the pending paste.
std::optional<PendingPaste> take_pending_paste();

// A PNG whose header announces more RGBA bytes than this is refused before it is
// decoded: the decoder would otherwise allocate whatever a file claims.
inline constexpr std::size_t kMaxClipboardImageBytes = std::size_t{128} << 20;

// "file://" + the path with every byte outside the URI-safe set percent-encoded.
std::string file_uri(std::string_view absolute_path);

// Pastes into the web view of `label`: the pending image or file as a paste event
// of the page, or else the engine's own Paste. The pending paste is taken either way.
paperloom_core::Status perform_paste(shell::ShellHost* host, const std::string& label);

// Focuses the chat composer of the web view of `label` (a child view or a main
// window), waits a moment, then pastes as perform_paste does.
paperloom_core::Status paste_into_label(shell::ShellHost* host, const std::string& label);

// The script that puts the caret into the page's chat composer.
const char* focus_composer_script();

// The largest file handed to a page as a paste.
inline constexpr std::size_t kMaxPasteBytes = 33'554'432;

}  // namespace paperloom_lib::commands::ai_paste
