// Namespace paperloom_lib::commands::shell_ops, the path its callers name; it lives in app/shell/.
// Handing links, files and printable pages to the desktop's own programs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_lib::shell {
class ShellHost;
class Opener;
}

namespace paperloom_lib::commands::shell_ops {

// Opens a link with the desktop's default handler. Only web, mail, telephone and
// text-message links (http, https, mailto, tel, sms) are opened: any other scheme
// (file:, a custom handler's) is refused with the scheme named, so a link from a
// pulled note or a web page can never start a program of its choosing. Files go
// through `shell_open_path`.
paperloom_core::Status shell_open_external(shell::ShellHost* host, std::string_view url);

// The scheme of a link, in lower case; empty when it has none.
std::string link_scheme(std::string_view url);

// The print file's name stem from its title: letters, digits, spaces, "-" and "_"
// kept, everything else "-", trimmed of spaces, "export" when empty, at most 80 bytes.
std::string sanitize_title(std::string_view title);

// The desktop's opener; "opening links and files needs the desktop" without one.
paperloom_core::Result<shell::Opener*> opener_of(shell::ShellHost* host);

// The print file's name: the title's stem, the time in milliseconds, ".html".
std::string print_file_name(std::string_view title);
// Writes the page (0600) into the process's own print folder, made once by
// mkdtemp, and answers its path. Blocks: run it on the blocking pool.
paperloom_core::Result<std::filesystem::path> write_print_file(std::string_view name, std::string_view html);

}  // namespace paperloom_lib::commands::shell_ops
