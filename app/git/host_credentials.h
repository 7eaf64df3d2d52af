// Namespace paperloom_lib::commands::git_credentials, the path its callers name; it lives in app/git/.
// A host's git credentials as the front end manages them: the personal access
// token (set, asked after, removed, and tried against the host the way git
// would ask) and the SSH key pair (made, asked after, read, removed).
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace paperloom_lib::commands::git_credentials {

// What a token check against the host found; `status` is 0 when nothing was asked.
struct CredentialCheck {
  bool ok = false;
  int status = 0;
  std::string message;
};

// The username defaults to "git"; neither text may hold a line break.
paperloom_core::Status set_token(const std::string& host, const std::string& username, const std::string& token);
bool has_token(const std::string& host);
paperloom_core::Status delete_token(const std::string& host);
// Asks `repo_url` (https, on the credential's host) for its refs with the stored token.
paperloom_core::Result<CredentialCheck> test_token(const std::string& host, const std::string& repo_url);

// Makes and stores a new key pair for the host, replacing any; answers its public key.
paperloom_core::Result<std::string> generate_host_ssh_key(const std::string& host);
bool has_ssh_key(const std::string& host);
std::optional<std::string> ssh_public_key(const std::string& host);
paperloom_core::Status delete_ssh_key(const std::string& host);

}  // namespace paperloom_lib::commands::git_credentials
