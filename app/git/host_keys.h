// Namespace paperloom_lib::commands::git_credentials::host_keys, the path its callers name; it lives in app/git/.
// The SSH host keys the user trusted, kept in the keychain beside the git
// credentials, and the known-hosts lines that make ssh accept exactly the
// trusted or pinned keys of a host.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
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

struct KnownHostKey {
  std::string host;
  std::string key_type;
  std::string fingerprint;
};

// Pinned: the program knows the host's keys itself; trusted: the user accepted one.
enum class HostTrust { Pinned, Trusted };

struct HostKeyCheck {
  std::string host;
  HostTrust trust = HostTrust::Trusted;
  std::optional<KnownHostKey> key;
};

// How the host of an SSH remote URL is trusted; an error for any other URL and
// for a host neither pinned nor trusted.
paperloom_core::Result<HostKeyCheck> check_host_key(std::string_view url);
// The user's acceptance of a host's key, and its withdrawal, kept in the keychain.
paperloom_core::Status trust_host(const std::string& host, const std::string& key_type, const std::string& fingerprint);
paperloom_core::Status forget_host(const std::string& host);
std::vector<KnownHostKey> known_host_keys();

// "SHA256:…" of a key's Base64 blob as ssh prints it; nothing when it is no Base64.
std::optional<std::string> fingerprint_of(std::string_view base64_blob);

}  // namespace paperloom_lib::commands::git_credentials::host_keys
