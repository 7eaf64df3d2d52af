// Namespace paperloom_lib::commands::git_credentials, the path its callers name; it lives in app/git/.
// Git credentials of hosting services, kept in the desktop keychain under the
// service "com.paperloom.git": a personal access token per host and an SSH key
// pair per host; and how git is handed them for one run (the token as an
// authorization header bound to the URL's origin, through git's configuration
// environment; the SSH key as the only identity ssh offers, with host keys
// checked against the program's own known-hosts file).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/git_cli/run.h"
#include "core/error.h"

namespace paperloom_lib::commands::git_credentials {

inline constexpr std::string_view kService = "com.paperloom.git";

namespace store {
std::optional<std::string> get(const std::string& account);
std::optional<std::string> set(const std::string& account, std::string_view value);  // error text
std::optional<std::string> remove(const std::string& account);                     // error text
}  // namespace store

std::optional<std::string> normalize_host(std::string_view text);
std::optional<std::string> host_from_url(std::string_view url);
std::optional<std::pair<std::string, std::string>> pat_for_host(std::string_view host);
// Empty, or "-c" and the authorization header assignment for the URL's origin.
std::vector<std::string> pat_config_args_for_url(std::string_view url);

std::string base64(std::string_view bytes);
// Overwrites a text that held a secret, then empties it.
void wipe_secret(std::string& s);

struct StoredSshKey {
  std::string public_key;   // "ssh-ed25519 AAAA…"
  std::string private_key;  // OpenSSH private-key file, unencrypted
};
std::optional<StoredSshKey> ssh_key_for_host(std::string_view host);
// A new Ed25519 pair for the host (not stored); an error text on failure.
paperloom_core::Result<StoredSshKey> generate_ssh_key();

// What one git run against a remote needs: configuration arguments (leading
// "-c" pairs, which the runner moves into git's environment), environment
// variables, and the temporary files they name, removed when the last copy goes.
struct RemoteAccess {
  std::vector<std::string> config_args;
  std::vector<git_cli::EnvVar> env;
  std::shared_ptr<void> files;
};

// For an https URL the stored token; for an SSH URL the stored key of its host
// and the known-hosts file of the host's trusted key.
RemoteAccess remote_access_for_url(std::string_view url);
// The same for the remote a pull or push in `cwd` talks to.
RemoteAccess remote_access_for_folder(const std::filesystem::path& cwd);

// What a failed clone, fetch or push of `url` tells the user, from git's
// standard error; nothing when git said something else. `had_token`: a stored
// token went along.
std::optional<std::string> remote_failure_text(std::string_view url, bool had_token, std::string_view err);

}  // namespace paperloom_lib::commands::git_credentials
