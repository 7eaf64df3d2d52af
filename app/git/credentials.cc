// Namespace paperloom_lib::commands::git_credentials, the path its callers name; it lives in app/git/.
#include "app/git/credentials.h"

#include <initializer_list>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/git/runner.h"
#include "app/git/host_keys.h"
#include "app/crypto/random.h"
#include "app/keychain/secret_service.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/text/unicode.h"
#include "git_trust/ssh.h"
#include "core/text/base64.h"

namespace paperloom_lib::commands::git_credentials {
namespace {

namespace fs = std::filesystem;
namespace unicode = paperloom_core::text::unicode;
namespace trust = paperloom_git_trust::ssh;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "paperloom_lib::commands::git_credentials";

struct StoredCred {
  std::string username;
  std::string token;
};
struct StoredKeyRecord {
  std::string public_key;
  std::string private_key;
};

bool has_whitespace(std::string_view s) {
  for (char32_t c : unicode::decode(s)) {
    if (unicode::is_whitespace(c)) return true;
  }
  return false;
}

keychain::Entry entry(const std::string& account) { return {std::string(kService), account}; }

}  // namespace
}  // namespace paperloom_lib::commands::git_credentials

template <>
struct paperloom_core::json::Record<paperloom_lib::commands::git_credentials::StoredCred> {
  using T = paperloom_lib::commands::git_credentials::StoredCred;
  static constexpr std::string_view name = "StoredCred";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(field("username", &T::username), field("token", &T::token));
};
template <>
struct paperloom_core::json::Record<paperloom_lib::commands::git_credentials::StoredKeyRecord> {
  using T = paperloom_lib::commands::git_credentials::StoredKeyRecord;
  static constexpr std::string_view name = "StoredSshKey";
  static constexpr bool sequence_form = false;
  static constexpr auto fields =
      std::make_tuple(field("public", &T::public_key), field("private", &T::private_key));
};

namespace paperloom_lib::commands::git_credentials {

namespace store {

std::optional<std::string> get(const std::string& account) {
  if (!keychain::ensure_store()) return std::nullopt;
  auto r = keychain::read(entry(account));
  if (!r) return std::nullopt;
  return *r;
}

std::optional<std::string> set(const std::string& account, std::string_view value) {
  if (auto init = keychain::ensure_store(); !init) return "keychain unavailable: " + init.error().display();
  auto r = keychain::write(entry(account), value);
  if (r) return std::nullopt;
  return (r.error().kind == keychain::WriteError::Kind::Unavailable ? "keychain unavailable: "
                                                                    : "keychain write failed: ") +
         r.error().message;
}

std::optional<std::string> remove(const std::string& account) {
  if (auto init = keychain::ensure_store(); !init) return "keychain unavailable: " + init.error().display();
  auto r = keychain::remove(entry(account));
  if (r) return std::nullopt;
  return (r.error().kind == keychain::WriteError::Kind::Unavailable ? "keychain unavailable: "
                                                                    : "keychain delete failed: ") +
         r.error().message;
}

}  // namespace store

std::optional<std::string> normalize_host(std::string_view text) {
  // The "www." prefix goes before the trailing dots, so that "www." alone is no host.
  std::string h = unicode::to_lower(unicode::trim(text));
  if (unicode::char_count(h) > 3 && h.starts_with("www.")) h.erase(0, 4);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h.find('/') != std::string::npos || has_whitespace(h)) return std::nullopt;
  return h;
}

std::optional<std::string> host_from_url(std::string_view url) {
  std::string_view s = unicode::trim(url);
  if (const auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  if (const auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  s = s.substr(0, s.find_first_of("#/?"));
  s = s.substr(0, s.find(':'));
  return normalize_host(s);
}

std::optional<std::pair<std::string, std::string>> pat_for_host(std::string_view host) {
  auto h = normalize_host(host);
  if (!h) return std::nullopt;
  auto stored = store::get(*h);
  if (!stored) return std::nullopt;
  auto cred = paperloom_core::json::read_text<StoredCred>(*stored);
  if (!cred || cred->token.empty()) return std::nullopt;
  if (cred->username.empty()) cred->username = "git";
  return std::pair{std::move(cred->username), std::move(cred->token)};
}

std::string base64(std::string_view bytes) { return paperloom_core::text::base64_encode(bytes); }

std::vector<std::string> pat_config_args_for_url(std::string_view url) {
  auto host = host_from_url(url);
  if (!host) return {};
  auto cred = pat_for_host(*host);
  if (!cred) return {};
  std::string_view a = unicode::trim(url);
  if (const auto p = a.find("://"); p != std::string_view::npos) a.remove_prefix(p + 3);
  if (const auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  a = unicode::trim(a.substr(0, a.find_first_of("#/?")));
  const std::string authority = (!a.empty() && !has_whitespace(a)) ? unicode::to_lower(a) : *host;
  const auto& [user, token] = *cred;
  if (user.find_first_of("\n\r :") != std::string::npos || token.find_first_of("\n\r ") != std::string::npos) return {};
  return {"-c", "http.https://" + authority + "/.extraHeader=Authorization: Basic " + base64(user + ":" + token)};
}

// --- SSH keys ---------------------------------------------------------------

namespace {

void put_u32(std::string& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
}
void put_string(std::string& b, std::string_view s) {
  put_u32(b, static_cast<std::uint32_t>(s.size()));
  b.append(s);
}

void wipe(std::string& s) { wipe_secret(s); }

}  // namespace

void wipe_secret(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

paperloom_core::Result<StoredSshKey> generate_ssh_key() {
  if (sodium_init() < 0) return std::unexpected(paperloom_core::Error::msg("key generation failed: libsodium did not start"));
  auto check = crypto::random_bytes(4);
  auto seed = crypto::random_bytes(32);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];  // seed followed by the public key, as OpenSSH keeps it
  if (crypto_sign_seed_keypair(pk, sk, seed.data()) != 0) {
    sodium_memzero(seed.data(), seed.size());
    return std::unexpected(paperloom_core::Error::msg("key generation failed: the seed was refused"));
  }
  sodium_memzero(seed.data(), seed.size());
  const std::string_view pk_view(reinterpret_cast<const char*>(pk), sizeof pk);

  std::string blob;
  put_string(blob, "ssh-ed25519");
  put_string(blob, pk_view);

  const std::uint32_t checkint = (std::uint32_t{check[0]} << 24) | (std::uint32_t{check[1]} << 16) |
                                 (std::uint32_t{check[2]} << 8) | std::uint32_t{check[3]};
  std::string priv;
  put_u32(priv, checkint);
  put_u32(priv, checkint);
  put_string(priv, "ssh-ed25519");
  put_string(priv, pk_view);
  put_string(priv, std::string_view(reinterpret_cast<const char*>(sk), sizeof sk));
  sodium_memzero(sk, sizeof sk);
  put_string(priv, "");  // no comment
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);

  std::string file("openssh-key-v1", 15);  // the magic includes its terminating zero
  put_string(file, "none");
  put_string(file, "none");
  put_string(file, "");
  put_u32(file, 1);
  put_string(file, blob);
  put_string(file, priv);
  wipe(priv);

  std::string encoded = base64(file);
  wipe(file);
  std::string armoured = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < encoded.size(); i += 70) {
    armoured.append(encoded, i, 70);
    armoured.push_back('\n');
  }
  armoured += "-----END OPENSSH PRIVATE KEY-----\n";
  wipe(encoded);
  return StoredSshKey{"ssh-ed25519 " + base64(blob), std::move(armoured)};
}

std::optional<StoredSshKey> ssh_key_for_host(std::string_view host) {
  auto h = normalize_host(host);
  if (!h) return std::nullopt;
  auto stored = store::get("ssh:" + *h);
  if (!stored) return std::nullopt;
  auto rec = paperloom_core::json::read_text<StoredKeyRecord>(*stored);
  if (!rec || rec->private_key.empty()) return std::nullopt;
  return StoredSshKey{std::move(rec->public_key), std::move(rec->private_key)};
}

// --- What one git run is handed -----------------------------------------------

namespace {

// A private folder for the files of one run (the key, the known hosts),
// removed when the run's last copy of the access goes.
struct RunFiles {
  fs::path dir;
  ~RunFiles() {
    if (dir.empty()) return;
    std::error_code ec;
    // Overwrite the key before unlinking; the folder is ours alone.
    if (fs::exists(dir / "id", ec)) {
      const auto size = fs::file_size(dir / "id", ec);
      if (!ec) {
        const int fd = ::open((dir / "id").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
          const std::string zeros(size, '\0');
          (void)::write(fd, zeros.data(), zeros.size());
          ::close(fd);
        }
      }
    }
    fs::remove_all(dir, ec);
  }
};

std::shared_ptr<RunFiles> make_run_files() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  fs::path base = runtime && *runtime && fs::is_directory(runtime, ec) ? fs::path(runtime) : fs::temp_directory_path(ec);
  std::string templ = (base / "paperloom-git-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return nullptr;  // mode 0700
  auto files = std::make_shared<RunFiles>();
  files->dir = templ;
  return files;
}

bool write_private(const fs::path& p, std::string_view content) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

RemoteAccess remote_access_for_url(std::string_view url) {
  RemoteAccess access;
  if (!trust::is_ssh_url(url)) {
    // Tokens travel only as configuration through git's environment; an old git
    // would need them on its command line, where every user's `ps` sees them.
    if (git_cli::config_env_supported()) {
      access.config_args = pat_config_args_for_url(url);
    } else if (!pat_config_args_for_url(url).empty()) {
      paperloom_core::log::warn(kTarget, "git is older than 2.31; the stored token is not used");
    }
    return access;
  }
  auto host = trust::ssh_host(url);
  if (!host) return access;
  auto key = ssh_key_for_host(*host);
  auto known = host_keys::known_hosts_lines(*host, trust::ssh_port(url));
  if (!key && !known) return access;  // the user's own ssh setup decides
  auto files = make_run_files();
  if (!files) return access;
  std::string command = "ssh";
  if (key) {
    if (!write_private(files->dir / "id", key->private_key)) return access;
    // Only this key is offered, whatever the user's agent or ssh configuration holds.
    command += " -i " + shell_quote((files->dir / "id").string()) + " -o IdentitiesOnly=yes -o IdentityAgent=none";
  }
  if (known) {
    if (!write_private(files->dir / "known_hosts", *known)) return access;
    // The host must present the key the program trusts; nothing is learned on the way.
    command += " -o UserKnownHostsFile=" + shell_quote((files->dir / "known_hosts").string()) +
               " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o UpdateHostKeys=no";
  }
  access.env = {{"GIT_SSH_COMMAND", command},
                {"GIT_SSH_VARIANT", "ssh"},
                {std::string(git_cli::kRunFilesVariable), files->dir.string()}};
  access.files = std::move(files);
  return access;
}

RemoteAccess remote_access_for_folder(const fs::path& cwd) {
  // The address of the remote that a plain pull or push uses; no network.
  auto o = git::spawn_git(cwd, git::argv({"ls-remote", "--get-url"}), {5s, {}});
  if (o.exit_code != 0) return {};
  return remote_access_for_url(unicode::trim(o.out));
}

namespace {

bool says_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> remote_failure_text(std::string_view url, bool had_token, std::string_view err) {
  // The address as shown: without any user or password written into it.
  std::string shown(unicode::trim(url));
  if (const auto scheme = shown.find("://"); scheme != std::string::npos) {
    const auto rest = scheme + 3;
    const auto at_sign = shown.find('@', rest);
    if (at_sign != std::string::npos && at_sign < shown.find('/', rest)) shown.erase(rest, at_sign + 1 - rest);
  }
  const auto found = shown.find("://") != std::string::npos || shown.find('@') != std::string::npos
                         ? host_from_url(url)
                         : std::nullopt;
  const std::string host = found.value_or(shown);
  const std::string at = (found ? "The remote at " : "The remote ") + host;
  if (says_any(err, {"could not read Username", "could not read Password", "Authentication failed",
                     "The requested URL returned error: 401", "The requested URL returned error: 403"})) {
    if (had_token) return at + " refused the token saved for it: check it in Settings \u25b8 Git accounts.";
    return at + " asks for a sign-in: save a token for " + host + " in Settings \u25b8 Git accounts.";
  }
  if (says_any(err, {"Permission denied (publickey"})) {
    return at + " refused this device's SSH key: add the key from Settings \u25b8 Git accounts to your account there.";
  }
  if (says_any(err, {"Host key verification failed"})) {
    return at + " showed a host key this device does not trust.";
  }
  if (says_any(err, {"SSL certificate problem", "server certificate verification failed", "certificate verify failed"})) {
    return at + " showed a certificate this computer does not trust.";
  }
  if (says_any(err, {"Could not resolve host", "Failed to connect", "Connection refused", "Connection timed out",
                     "Could not connect", "Network is unreachable"})) {
    return "Couldn't reach " + (found ? "the remote at " + host : shown) + ".";
  }
  if (says_any(err, {"Repository not found", "The requested URL returned error: 404",
                     "does not appear to be a git repository"})) {
    return "There is no git repository at " + shown + ".";
  }
  return std::nullopt;
}

}  // namespace paperloom_lib::commands::git_credentials
