// Git credentials of hosting services (tokens and SSH keys per host) and the SSH
// host keys the user trusts; the logic lives in app/git/ (host_credentials.h,
// host_keys.h).
#include <nlohmann/json.hpp>
#include <span>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/git/host_credentials.h"
#include "app/git/host_keys.h"

namespace paperloom_lib::commands::git_credentials {
namespace {

using host_keys::HostKeyCheck;
using host_keys::KnownHostKey;

// Its members are filled from the JSON arguments by way of the PL_ARGS_RECORD lists further down,
// as for the other argument structs here, so a new member needs an entry there too.
struct GitCredentialSetArgs {
  std::string host;
  std::string username;
  std::string token;
};

// An error from set_token leaves through PL_TRY as the command's own error. Success has no value
// to report, so the answer is nullptr.
Result<std::nullptr_t> cmd_set(CommandContext&, const GitCredentialSetArgs& args) {
  // The arguments go on unchecked because set_token judges them: a host "a b" comes back as
  // "invalid host", a blank token as "token is empty".
  PL_TRY(set_token(args.host, args.username, args.token));
  return nullptr;
}

struct GitCredentialHasArgs {
  std::string host;
};

// A host without a token is a normal answer, false, and not an error.
Result<bool> cmd_has(CommandContext&, const GitCredentialHasArgs& args) { return has_token(args.host); }

struct GitCredentialDeleteArgs {
  std::string host;
};

Result<std::nullptr_t> cmd_delete(CommandContext&, const GitCredentialDeleteArgs& args) {
  PL_TRY(delete_token(args.host));
  return nullptr;
}

struct GitCredentialTestArgs {
  std::string host;
  std::string repo_url;
};

// There are two kinds of failure. A URL that is not https or names another host is an error, while
// a check that ran without success is an answer with ok false; with no stored token its status is
// 0.
Result<CredentialCheck> cmd_test(CommandContext&, const GitCredentialTestArgs& args) {
  return test_token(args.host, args.repo_url);
}

struct GitSshGenerateArgs {
  std::string host;
};

// Answers with the public key, the text to register at the host. Calling it again for the same
// host replaces the key, so a public key registered earlier stops matching.
Result<std::string> cmd_ssh_generate(CommandContext&, const GitSshGenerateArgs& args) {
  return generate_host_ssh_key(args.host);
}

struct GitSshHasArgs {
  std::string host;
};

Result<bool> cmd_ssh_has(CommandContext&, const GitSshHasArgs& args) { return has_ssh_key(args.host); }

struct GitSshPublicArgs {
  std::string host;
};

// An empty optional becomes JSON null. That covers a host without a key and also an invalid host
// such as "a b", which cmd_ssh_generate would refuse with an error.
Result<std::optional<std::string>> cmd_ssh_public(CommandContext&, const GitSshPublicArgs& args) {
  return ssh_public_key(args.host);
}

struct GitSshDeleteArgs {
  std::string host;
};

Result<std::nullptr_t> cmd_ssh_delete(CommandContext&, const GitSshDeleteArgs& args) {
  PL_TRY(delete_ssh_key(args.host));
  return nullptr;
}

struct GitSshHostKeyCheckArgs {
  std::string url;
};

// Takes a whole remote URL, where the other host key commands take a bare host; a URL that is not
// SSH is an error.
Result<HostKeyCheck> cmd_host_key_check(CommandContext&, const GitSshHostKeyCheckArgs& args) {
  return host_keys::check_host_key(args.url);
}

struct GitSshTrustHostArgs {
  std::string host;
  std::string key_type;
  std::string fingerprint;
};

// Trusting a host again replaces its earlier fingerprint. A host with pinned keys, such as
// github.com, is refused.
Result<std::nullptr_t> cmd_trust_host(CommandContext&, const GitSshTrustHostArgs& args) {
  PL_TRY(host_keys::trust_host(args.host, args.key_type, args.fingerprint));
  return nullptr;
}

struct GitSshForgetHostArgs {
  std::string host;
};

Result<std::nullptr_t> cmd_forget_host(CommandContext&, const GitSshForgetHostArgs& args) {
  PL_TRY(host_keys::forget_host(args.host));
  return nullptr;
}

// A stored list that cannot be read is answered as an empty list, not as an error.
Result<std::vector<KnownHostKey>> cmd_known_hosts(CommandContext&, const NoArgs&) {
  return host_keys::known_host_keys();
}

}  // namespace

}  // namespace paperloom_lib::commands::git_credentials

PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitCredentialSetArgs, field("host", &T::host), field("username", &T::username), field("token", &T::token));
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitCredentialHasArgs, field("host", &T::host));
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitCredentialDeleteArgs, field("host", &T::host));
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitCredentialTestArgs, field("host", &T::host), field("repoUrl", &T::repo_url));
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitSshGenerateArgs, field("host", &T::host));
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitSshHasArgs, field("host", &T::host));
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitSshPublicArgs, field("host", &T::host));
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitSshDeleteArgs, field("host", &T::host));
// The JSON key is repoUrl although the member is called url; callers depend on the key, so
// renaming the member must leave it alone.
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitSshHostKeyCheckArgs, field("repoUrl", &T::url));
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitSshTrustHostArgs, field("host", &T::host), field("keyType", &T::key_type), field("fingerprint", &T::fingerprint));
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitSshForgetHostArgs, field("host", &T::host));
// The order of the fields is the order in the answer's JSON text, which the tests compare
// literally.
PL_ANSWER_RECORD(paperloom_lib::commands::git_credentials::CredentialCheck, field("ok", &T::ok),
                 field("status", &T::status), field("message", &T::message));
PL_ANSWER_RECORD(paperloom_lib::commands::git_credentials::host_keys::KnownHostKey, field("host", &T::host),
                 field("keyType", &T::key_type), field("fingerprint", &T::fingerprint));
// For a pinned host key is null, since the user stored none for it.
PL_ANSWER_RECORD(paperloom_lib::commands::git_credentials::host_keys::HostKeyCheck, field("host", &T::host),
                 field("trust", &T::trust), field("key", &T::key));

namespace paperloom_core::json {
// A specialization has to be declared in a namespace enclosing the primary template, hence the
// switch of namespace, and before the first use that would instantiate it, hence its place ahead
// of table().
template <>
struct Variants<paperloom_lib::commands::git_credentials::host_keys::HostTrust> {
  using H = paperloom_lib::commands::git_credentials::host_keys::HostTrust;
  static constexpr std::string_view name = "HostTrust";
  // The size is written out, so a further pair does not compile until the 2 is raised.
  static constexpr std::array<std::pair<std::string_view, H>, 2> values = {{{"pinned", H::Pinned}, {"trusted", H::Trusted}}};
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::git_credentials {

// The array is static because the returned span only points at it and must stay valid after the
// call. Each handler is a template argument of blocking_command, so its argument and answer types
// are settled at compile time. A handler without a row here cannot be called by name. The rows are
// kept in alphabetical order.
std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"git_credential_delete", Mode::Async, blocking_command<&cmd_delete>},
      {"git_credential_has", Mode::Async, blocking_command<&cmd_has>},
      {"git_credential_set", Mode::Async, blocking_command<&cmd_set>},
      {"git_credential_test", Mode::Async, blocking_command<&cmd_test>},
      {"git_ssh_delete", Mode::Async, blocking_command<&cmd_ssh_delete>},
      {"git_ssh_forget_host", Mode::Async, blocking_command<&cmd_forget_host>},
      {"git_ssh_generate", Mode::Async, blocking_command<&cmd_ssh_generate>},
      {"git_ssh_has", Mode::Async, blocking_command<&cmd_ssh_has>},
      {"git_ssh_host_key_check", Mode::Async, blocking_command<&cmd_host_key_check>},
      {"git_ssh_known_hosts", Mode::Async, blocking_command<&cmd_known_hosts>},
      {"git_ssh_public", Mode::Async, blocking_command<&cmd_ssh_public>},
      {"git_ssh_trust_host", Mode::Async, blocking_command<&cmd_trust_host>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::git_credentials
