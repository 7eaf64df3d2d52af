// The SSH host keys the user trusted, kept in the keychain beside the git
// credentials, and the known-hosts lines that make ssh accept exactly the
// trusted or pinned keys of a host.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "git_trust/ssh.h"

namespace paperloom_lib::commands::git_credentials::host_keys {

inline constexpr std::string_view kAccount = "ssh-known-hosts/v1";

// Held around every read-modify-write of the trusted list.
std::mutex& known_hosts_lock();
paperloom_git_trust::ssh::KnownHosts ssh_known_hosts();

// For a pinned or trusted host: the host keys it presents now (ssh-keyscan)
// whose fingerprints match the pinned or trusted ones, as known-hosts lines;
// empty when none matches, so ssh refuses the host. Nothing for any other host.
std::optional<std::string> known_hosts_lines(const std::string& host, int port);

// "SHA256:…" of a key's Base64 blob as ssh prints it; nothing when it is no Base64.
std::optional<std::string> fingerprint_of(std::string_view base64_blob);

}  // namespace paperloom_lib::commands::git_credentials::host_keys
