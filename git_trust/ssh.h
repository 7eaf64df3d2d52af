// SSH host keys the program trusts: the published keys of well-known git hosting
// services, built in, and the keys the user trusted, kept as one list.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace paperloom_git_trust::ssh {

struct HostKey {
  std::string key_type;     // as the user gave it; not checked
  std::string fingerprint;  // "SHA256:" and 43 Base64 characters
  bool operator==(const HostKey&) const = default;
};

class KnownHosts {
 public:
  // Parses the stored text: {"hosts": {host: {keyType, fingerprint}}}; an error text when it does not read.
  static std::optional<KnownHosts> from_json(std::string_view text, std::string* error = nullptr);

  std::optional<HostKey> get(std::string_view host) const;
  // An error text, or nothing when the key was added or replaced.
  std::optional<std::string> trust(std::string_view host, HostKey key);
  bool forget(std::string_view host);
  std::string to_json() const;
  const std::map<std::string, HostKey>& hosts() const { return hosts_; }

 private:
  std::map<std::string, HostKey> hosts_;  // byte-wise ascending
};

struct PinnedService {
  std::string_view name;                          // "GitHub"
  std::span<const std::string_view> hosts;        // its SSH host names
  std::span<const std::string_view> fingerprints;  // its published host key fingerprints
};

// Trim, drop trailing dots, ASCII lower case.
std::string trust_host(std::string_view host);
bool is_ssh_url(std::string_view text);
std::optional<std::string> ssh_host(std::string_view url);
// The port of an ssh:// URL with one; 22 otherwise.
int ssh_port(std::string_view url);
const PinnedService* pinned(std::string_view host);
bool valid_fingerprint(std::string_view fingerprint);

}  // namespace paperloom_git_trust::ssh
