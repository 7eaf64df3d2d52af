// Namespace paperloom_lib::commands::git_credentials::host_keys, the path its callers name; it lives in app/git/.
#include "app/git/host_keys.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "app/git/credentials.h"
#include "app/git_cli/run.h"
#include "core/log.h"

namespace paperloom_lib::commands::git_credentials::host_keys {
namespace {

namespace trust = paperloom_git_trust::ssh;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "paperloom_lib::commands::git_credentials";

std::unexpected<paperloom_core::Error> fail(std::string text) {
  return std::unexpected(paperloom_core::Error::msg(std::move(text)));
}

KnownHostKey known_key(const std::string& host, const trust::HostKey& key) {
  return KnownHostKey{host, key.key_type, key.fingerprint};
}

}  // namespace

std::mutex& known_hosts_lock() {
  static std::mutex mu;
  return mu;
}

trust::KnownHosts ssh_known_hosts() {
  auto stored = store::get(std::string(kAccount));
  if (!stored) return {};
  std::string error;
  auto parsed = trust::KnownHosts::from_json(*stored, &error);
  if (!parsed) {
    paperloom_core::log::warn(kTarget, "corrupt known hosts: " + error + "; ignoring the stored SSH host keys");
    return {};
  }
  return std::move(*parsed);
}

std::optional<std::string> fingerprint_of(std::string_view blob64) {
  if (blob64.empty() || blob64.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> raw(blob64.size() / 4 * 3);
  const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(blob64.data()),
                                static_cast<int>(blob64.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  for (auto it = blob64.rbegin(); it != blob64.rend() && *it == '='; ++it) --len;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(raw.data(), len, digest);
  std::string text = base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::optional<std::string> known_hosts_lines(const std::string& host, int port) {
  std::vector<std::string> wanted;
  if (const auto* service = trust::pinned(host)) {
    wanted.assign(service->fingerprints.begin(), service->fingerprints.end());
  } else if (auto key = ssh_known_hosts().get(host)) {
    wanted.push_back(key->fingerprint);
  } else {
    return std::nullopt;
  }
  std::string lines;
  // A host text that begins with "-" would be an option of ssh-keyscan; such a
  // host gets no lines, so ssh refuses it.
  if (host.empty() || host.starts_with('-')) return lines;
  auto scan = git_cli::run_program({"ssh-keyscan", "-T", "10", "-p", std::to_string(port), "--", host}, {20s, {}});
  if (!scan) {
    paperloom_core::log::warn(kTarget, "ssh-keyscan failed: " + scan.error().text(), {{"host", host}});
    return lines;
  }
  std::size_t pos = 0;
  const std::string& out = scan->out;
  while (pos < out.size()) {
    const auto nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    if (line.empty() || line.front() == '#') continue;
    // "<host or [host]:port> <type> <base64>"
    const auto a = line.find(' ');
    const auto b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    const auto c = line.find(' ', b + 1);
    const auto fp = fingerprint_of(std::string_view(line).substr(b + 1, c == std::string::npos ? c : c - b - 1));
    if (fp && std::find(wanted.begin(), wanted.end(), *fp) != wanted.end()) lines += line + "\n";
  }
  return lines;
}

paperloom_core::Result<HostKeyCheck> check_host_key(std::string_view url) {
  auto host = trust::ssh_host(url);
  if (!host) return fail("not an SSH remote URL");
  if (trust::pinned(*host)) return HostKeyCheck{*host, HostTrust::Pinned, std::nullopt};
  if (auto key = ssh_known_hosts().get(*host)) return HostKeyCheck{*host, HostTrust::Trusted, known_key(*host, *key)};
  return fail("desktop git checks SSH host keys with the system ssh");
}

paperloom_core::Status trust_host(const std::string& host, const std::string& key_type, const std::string& fingerprint) {
  std::lock_guard lock(known_hosts_lock());
  auto list = ssh_known_hosts();
  if (auto err = list.trust(host, {key_type, fingerprint})) return fail(*err);
  if (auto err = store::set(std::string(kAccount), list.to_json())) return fail(*err);
  return {};
}

paperloom_core::Status forget_host(const std::string& host) {
  std::lock_guard lock(known_hosts_lock());
  auto list = ssh_known_hosts();
  (void)list.forget(host);
  if (auto err = store::set(std::string(kAccount), list.to_json())) return fail(*err);
  return {};
}

std::vector<KnownHostKey> known_host_keys() {
  std::vector<KnownHostKey> out;
  const auto list = ssh_known_hosts();
  for (const auto& [host, key] : list.hosts()) out.push_back(known_key(host, key));
  return out;
}

}  // namespace paperloom_lib::commands::git_credentials::host_keys
