// Where git history may come from when a page's call names the address: a
// clone's, a pull's or push's operand, a library's remote. Hosts are reached
// over the network (https://, http://, ssh://, git:// or [user@]host:path); a
// folder of this computer (a path or a file:// URL) only when it is another
// library or a folder the user picked in a folder dialog of this run, so no
// page can have a credential store or a dotfiles repository copied into a
// library that a sync then pushes on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace paperloom_lib::git_cli {

// The folder an address names on this computer (relative ones against `base`,
// the folder git runs in), or nothing when it names a host.
std::optional<std::filesystem::path> local_source(std::string_view address, const std::filesystem::path& base);

// Nothing when a page may name `address` as a source of history for a git run
// in `base`, else the refusal in the user's words.
std::optional<std::string> source_refusal(std::string_view address, const std::filesystem::path& base);

}  // namespace paperloom_lib::git_cli
