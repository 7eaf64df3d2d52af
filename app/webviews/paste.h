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
class Clipboard;
class ShellHost;
}

namespace paperloom_lib::webviews {

struct PendingImage {
  std::string png;  // the bytes exactly as the page passed them
};
struct PendingFile {
  std::string path;  // as the page passed it, not made absolute
};
using PendingPaste = std::variant<PendingImage, PendingFile>;

// The desktop's clipboard for the front end. The writers record what they put
// there as the pending paste (text clears it); a failed write leaves it as it
// was. A missing clipboard fails with "open clipboard: no desktop clipboard".
paperloom_core::Status write_text(shell::Clipboard* clipboard, std::string_view text);
// Refuses no bytes, a file that is no PNG and one that announces too many pixels.
paperloom_core::Status write_png(shell::Clipboard* clipboard, std::string png);
// A reference to a local file, which must exist.
paperloom_core::Status write_file_url(shell::Clipboard* clipboard, const std::string& path);
paperloom_core::Result<std::optional<std::string>> read_text(shell::Clipboard* clipboard);
paperloom_core::Result<std::optional<std::string>> read_png(shell::Clipboard* clipboard);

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

}  // namespace paperloom_lib::webviews
