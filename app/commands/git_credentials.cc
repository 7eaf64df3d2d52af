// Git credentials of hosting services (tokens and SSH keys per host) and the SSH
// host keys the user trusts; the logic lives in app/commands/git_credentials/.
#include <nlohmann/json.hpp>
#include <span>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/git/runner.h"
#include "app/commands/git_credentials/credentials.h"
#include "app/commands/git_credentials/host_keys.h"
#include "core/net/http.h"
#include "core/text/unicode.h"
#include "git_trust/ssh.h"

namespace paperloom_lib::commands::git_credentials {
namespace {

namespace unicode = paperloom_core::text::unicode;
namespace trust = paperloom_git_trust::ssh;
using namespace std::chrono_literals;

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::msg(std::move(text))); }

// What a token check against the host found; `status` is 0 when nothing was asked.
struct CredentialCheck {
  bool ok = false;
  int status = 0;
  std::string message;
};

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

struct GitCredentialSetArgs {
  std::string host;
  std::string username;
  std::string token;
};

Result<std::nullptr_t> cmd_set(CommandContext&, const GitCredentialSetArgs& args) {
  auto h = normalize_host(args.host);
  if (!h) return fail("invalid host");
  const std::string t(unicode::trim(args.token));
  if (t.empty()) return fail("token is empty");
  std::string u(unicode::trim(args.username));
  if (t.find_first_of("\r\n") != std::string::npos || u.find_first_of("\r\n") != std::string::npos) {
    return fail("credential contains invalid characters");
  }
  if (u.empty()) u = "git";
  Json rec;
  rec["username"] = u;
  rec["token"] = t;
  if (auto err = store::set(*h, rec.dump())) return fail(*err);
  return nullptr;
}

struct GitCredentialHasArgs {
  std::string host;
};

Result<bool> cmd_has(CommandContext&, const GitCredentialHasArgs& args) {
  auto h = normalize_host(args.host);
  return h && store::get(*h).has_value();
}

struct GitCredentialDeleteArgs {
  std::string host;
};

Result<std::nullptr_t> cmd_delete(CommandContext&, const GitCredentialDeleteArgs& args) {
  auto h = normalize_host(args.host);
  if (!h) return fail("invalid host");
  if (auto err = store::remove(*h)) return fail(*err);
  return nullptr;
}

// The CA file git itself trusts for https (GIT_SSL_CAINFO or http.sslCAInfo):
// the test asks whether git would get in, so it trusts what git trusts.
std::optional<std::filesystem::path> git_ca_file() {
  if (const char* env = std::getenv("GIT_SSL_CAINFO"); env && *env) return std::filesystem::path(env);
  auto o = git::spawn_git("/", git::argv({"config", "--global", "--get", "--path", "http.sslCAInfo"}), {5s, {}});
  const std::string path(unicode::trim(o.out));
  if (o.exit_code != 0 || path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

struct GitCredentialTestArgs {
  std::string host;
  std::string repo_url;
};

Result<CredentialCheck> cmd_test(CommandContext&, const GitCredentialTestArgs& args) {
  auto h = normalize_host(args.host);
  if (!h) return fail("invalid host");
  std::string url(unicode::trim(args.repo_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return fail("repo URL is empty");
  if (!url.starts_with("https://")) return fail("validation requires an https:// URL");
  auto url_host = host_from_url(url);
  if (!url_host || *url_host != *h) return fail("repo URL host does not match the credential host");
  auto answer = [](bool ok, int status, std::string message) { return CredentialCheck{ok, status, std::move(message)}; };
  auto cred = pat_for_host(*h);
  if (!cred) return answer(false, 0, "no stored credential for this host");

  paperloom_core::net::ClientOptions options;
  options.timeout = 20s;
  options.ca_file = git_ca_file();
  const paperloom_core::net::Client client(options);
  paperloom_core::net::Request req;
  req.url = url + "/info/refs?service=git-upload-pack";
  req.headers = {{"Authorization", "Basic " + base64(cred->first + ":" + cred->second)},
                 {"User-Agent", "git/2.40 (paperloom)"}};
  req.max_body_bytes = 0;  // the status is all that counts
  auto r = client.send(req);
  if (!r) return fail("network error: " + r.error().display());
  const int status = r->status;
  if (status >= 200 && status <= 299) return answer(true, status, "authenticated");
  if (status == 401 || status == 403) {
    return answer(false, status,
                  "authentication failed \u2014 check the token and that it has repository read/write scope");
  }
  if (status == 404) {
    return answer(false, status, "not found \u2014 the token may lack access to this repository, or the URL is wrong");
  }
  return answer(false, status, "unexpected response from server (HTTP " + std::to_string(status) + ")");
}

struct GitSshGenerateArgs {
  std::string host;
};

Result<std::string> cmd_ssh_generate(CommandContext&, const GitSshGenerateArgs& args) {
  auto h = normalize_host(args.host);
  if (!h) return fail("invalid host");
  auto key = generate_ssh_key();
  if (!key) return std::unexpected(std::move(key.error()));
  Json rec;
  rec["public"] = key->public_key;
  rec["private"] = key->private_key;
  std::string text = rec.dump();
  auto err = store::set("ssh:" + *h, text);
  wipe_secret(text);
  wipe_secret(key->private_key);
  if (err) return fail(*err);
  return std::move(key->public_key);
}

struct GitSshHasArgs {
  std::string host;
};

Result<bool> cmd_ssh_has(CommandContext&, const GitSshHasArgs& args) {
  auto h = normalize_host(args.host);
  return h && store::get("ssh:" + *h).has_value();
}

struct GitSshPublicArgs {
  std::string host;
};

Result<std::optional<std::string>> cmd_ssh_public(CommandContext&, const GitSshPublicArgs& args) {
  auto key = ssh_key_for_host(args.host);
  if (!key) return std::nullopt;
  wipe_secret(key->private_key);
  return std::move(key->public_key);
}

struct GitSshDeleteArgs {
  std::string host;
};

Result<std::nullptr_t> cmd_ssh_delete(CommandContext&, const GitSshDeleteArgs& args) {
  auto h = normalize_host(args.host);
  if (!h) return fail("invalid host");
  if (auto err = store::remove("ssh:" + *h)) return fail(*err);
  return nullptr;
}

KnownHostKey known_key(const std::string& host, const trust::HostKey& key) {
  return KnownHostKey{host, key.key_type, key.fingerprint};
}

struct GitSshHostKeyCheckArgs {
  std::string url;
};

Result<HostKeyCheck> cmd_host_key_check(CommandContext&, const GitSshHostKeyCheckArgs& args) {
  auto host = trust::ssh_host(args.url);
  if (!host) return fail("not an SSH remote URL");
  if (trust::pinned(*host)) return HostKeyCheck{*host, HostTrust::Pinned, std::nullopt};
  if (auto key = host_keys::ssh_known_hosts().get(*host)) {
    return HostKeyCheck{*host, HostTrust::Trusted, known_key(*host, *key)};
  }
  return fail("desktop git checks SSH host keys with the system ssh");
}

struct GitSshTrustHostArgs {
  std::string host;
  std::string key_type;
  std::string fingerprint;
};

Result<std::nullptr_t> cmd_trust_host(CommandContext&, const GitSshTrustHostArgs& args) {
  std::lock_guard lock(host_keys::known_hosts_lock());
  auto list = host_keys::ssh_known_hosts();
  if (auto err = list.trust(args.host, {args.key_type, args.fingerprint})) return fail(*err);
  if (auto err = store::set(std::string(host_keys::kAccount), list.to_json())) return fail(*err);
  return nullptr;
}

struct GitSshForgetHostArgs {
  std::string host;
};

Result<std::nullptr_t> cmd_forget_host(CommandContext&, const GitSshForgetHostArgs& args) {
  std::lock_guard lock(host_keys::known_hosts_lock());
  auto list = host_keys::ssh_known_hosts();
  (void)list.forget(args.host);
  if (auto err = store::set(std::string(host_keys::kAccount), list.to_json())) return fail(*err);
  return nullptr;
}

Result<std::vector<KnownHostKey>> cmd_known_hosts(CommandContext&, const NoArgs&) {
  std::vector<KnownHostKey> out;
  const auto list = host_keys::ssh_known_hosts();
  for (const auto& [host, key] : list.hosts()) out.push_back(known_key(host, key));
  return out;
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
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitSshHostKeyCheckArgs, field("repoUrl", &T::url));
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitSshTrustHostArgs, field("host", &T::host), field("keyType", &T::key_type), field("fingerprint", &T::fingerprint));
PL_ARGS_RECORD(paperloom_lib::commands::git_credentials::GitSshForgetHostArgs, field("host", &T::host));
PL_ANSWER_RECORD(paperloom_lib::commands::git_credentials::CredentialCheck, field("ok", &T::ok),
                 field("status", &T::status), field("message", &T::message));
PL_ANSWER_RECORD(paperloom_lib::commands::git_credentials::KnownHostKey, field("host", &T::host),
                 field("keyType", &T::key_type), field("fingerprint", &T::fingerprint));
PL_ANSWER_RECORD(paperloom_lib::commands::git_credentials::HostKeyCheck, field("host", &T::host),
                 field("trust", &T::trust), field("key", &T::key));

namespace paperloom_core::json {
template <>
struct Variants<paperloom_lib::commands::git_credentials::HostTrust> {
  using H = paperloom_lib::commands::git_credentials::HostTrust;
  static constexpr std::string_view name = "HostTrust";
  static constexpr std::array<std::pair<std::string_view, H>, 2> values = {{{"pinned", H::Pinned}, {"trusted", H::Trusted}}};
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::git_credentials {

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
