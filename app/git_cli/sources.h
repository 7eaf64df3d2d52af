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
#include <vector>

namespace paperloom_lib::git_cli {

// How git reads an address that names this computer: every place it may
// open (the path as named, its ".git", the name with ".git" added; "~" and
// "~user" expanded as git expands them; relative ones against the folder git
// runs in). Nothing local for a host's address.
struct LocalSource {
  bool local = false;
  bool tilde = false;       // the path starts with "~"
  bool unresolved = false;  // a "~user" of no known user
  std::vector<std::filesystem::path> places;
};
LocalSource local_candidates(std::string_view address, const std::filesystem::path& base);

// The folder an address names on this computer (relative ones against `base`,
// the folder git runs in), or nothing when it names a host.
std::optional<std::filesystem::path> local_source(std::string_view address, const std::filesystem::path& base);

// Nothing when a page may name `address` as a source of history for a git run
// in `base`, else the refusal in the user's words.
std::optional<std::string> source_refusal(std::string_view address, const std::filesystem::path& base);

// The remotes of the repository that holds `cwd`, each address (fetch and
// push) with the remote's name, as the repository's configuration stores them.
struct RemoteAddress {
  std::string name;
  std::string address;
};
std::vector<RemoteAddress> remote_addresses(const std::filesystem::path& cwd);

// Nothing when every address of the remote `name` (of every remote without a
// name) may be a source of history for a run in `cwd`, else the refusal.
std::optional<std::string> remotes_refusal(const std::filesystem::path& cwd, const std::optional<std::string>& name);

}  // namespace paperloom_lib::git_cli
