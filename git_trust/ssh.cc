/*
 * Keeps the SSH host keys a user has trusted, knows those of some git services, and picks host and
 * port out of remote URLs. The user's keys live in the map inside KnownHosts, loaded by from_json,
 * changed by trust and forget, and written by to_json; the services' keys sit in a constant table
 * that pinned searches. trust refuses a host found in that table, while get reads the user's map
 * alone, so a caller that wants the published keys has to ask pinned. Lookups pass through
 * trust_host, so letter case, outer blanks and trailing dots make no difference.
 */
#include "git_trust/ssh.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json/read.h"
#include "core/text/unicode.h"

namespace paperloom_git_trust::ssh {
namespace {

namespace unicode = paperloom_core::text::unicode;

// Host names and key fingerprints as the services publish them.
constexpr std::string_view kGitHubHosts[] = {"github.com", "ssh.github.com"};
constexpr std::string_view kGitHubKeys[] = {"SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU",
                                            "SHA256:p2QAMXNIC1TJYWeIOttrVc98/R1BUFWu3/LiyKgUfQM",
                                            "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s"};
constexpr std::string_view kGitLabHosts[] = {"gitlab.com", "altssh.gitlab.com"};
constexpr std::string_view kGitLabKeys[] = {"SHA256:eUXGGm1YGsMAS7vkcx6JOJdOGHPem5gQp4taiCfCLB8",
                                            "SHA256:HbW3g8zUjNSksFbqTiUWPWg2Bq1x8xdGUrliXFzSnUw",
                                            "SHA256:ROQFvPThGrW4RuWLoL9tq9I9zJ42fK4XywyRtbOz/EQ"};
constexpr std::string_view kBitbucketHosts[] = {"bitbucket.org", "altssh.bitbucket.org"};
constexpr std::string_view kBitbucketKeys[] = {"SHA256:ybgmFkzwOSotHTHLJgHO0QN8L0xErw6vd0VhFA9m3SM",
                                               "SHA256:FC73VB6C4OQLSCrjEayhMp9UMxS97caD/Yyi2bhW/J0",
                                               "SHA256:46OSHA1Rmj8E8ERTC6xkNcmGOw9oFxYr0WF6zWW8l1E"};
constexpr std::string_view kCodebergHosts[] = {"codeberg.org"};
constexpr std::string_view kCodebergKeys[] = {"SHA256:6QQmYi4ppFS4/+zSZ5S4IU+4sa6rwvQ4PbhCtPEBekQ",
                                              "SHA256:T9FYDEHELhVkulEKKwge5aVhVTbqCW0MIRwAfpARs/E",
                                              "SHA256:mIlxA9k46MmM6qdJOdMnAQpzGxF4WIVVL+fj+wZbw0g"};

// The spans point into the constant arrays above, which last as long as the program, so a pointer
// returned by pinned never dangles.
const PinnedService kPinned[] = {
    {"GitHub", kGitHubHosts, kGitHubKeys},
    {"GitLab", kGitLabHosts, kGitLabKeys},
    {"Bitbucket", kBitbucketHosts, kBitbucketKeys},
    {"Codeberg", kCodebergHosts, kCodebergKeys},
};

// The stored shape of one entry, spelled as in the JSON; from_json moves its strings into a
// HostKey.
struct StoredKey {
  std::string keyType;
  std::string fingerprint;
};
struct StoredHosts {
  std::map<std::string, StoredKey> hosts;
};

bool has_whitespace(std::string_view s) {
  // Decoding first means a white space character of several UTF-8 bytes is tested as one code
  // point, not byte by byte.
  for (char32_t c : unicode::decode(s)) {
    if (unicode::is_whitespace(c)) return true;
  }
  return false;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace
}  // namespace paperloom_git_trust::ssh

// A template can be specialised only from a namespace that encloses it, so the ssh namespace is
// closed around these two. They must also come before from_json, whose read_text call uses them.
template <>
struct paperloom_core::json::Record<paperloom_git_trust::ssh::StoredKey> {
  using T = paperloom_git_trust::ssh::StoredKey;
  static constexpr std::string_view name = "HostKey";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(field("keyType", &T::keyType), field("fingerprint", &T::fingerprint));
};
template <>
struct paperloom_core::json::Record<paperloom_git_trust::ssh::StoredHosts> {
  using T = paperloom_git_trust::ssh::StoredHosts;
  static constexpr std::string_view name = "KnownHosts";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(field("hosts", &T::hosts));
};

namespace paperloom_git_trust::ssh {

std::string trust_host(std::string_view host) {
  // Trimming has to come before the dots: in " Git.Example.ORG. " the last dot is at the end only
  // once the blank is gone. The result is "git.example.org"; a host of dots alone becomes empty.
  std::string_view s = unicode::trim(host);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return unicode::ascii_lower(s);
}

bool valid_fingerprint(std::string_view fp) {
  // A SHA-256 digest has 32 bytes, or 256 bits, which at 6 bits a character takes 43 Base64
  // characters; with the 7 of the prefix that makes 50. A trailing "=" is refused.
  return fp.size() == 50 && fp.starts_with("SHA256:") && std::all_of(fp.begin() + 7, fp.end(), is_base64_char);
}

std::optional<KnownHosts> KnownHosts::from_json(std::string_view text, std::string* error) {
  auto r = paperloom_core::json::read_text<StoredHosts>(text);
  if (!r) {
    if (error) *error = r.error().display();
    return std::nullopt;
  }
  KnownHosts out;
  for (auto& [host, key] : r->hosts) out.hosts_[host] = HostKey{std::move(key.keyType), std::move(key.fingerprint)};
  return out;
}

std::optional<HostKey> KnownHosts::get(std::string_view host) const {
  auto it = hosts_.find(trust_host(host));
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> KnownHosts::trust(std::string_view host, HostKey key) {
  const std::string h = trust_host(host);
  // The checks and the messages use the normalised host, so "GitHub.com." is reported as
  // "github.com". Each refusal returns before the map is touched.
  if (h.empty() || h.find('/') != std::string::npos || has_whitespace(h)) return "invalid host '" + h + "'";
  if (const auto* service = pinned(h)) return h + " uses " + std::string(service->name) + "'s published host keys";
  if (!valid_fingerprint(key.fingerprint)) return "invalid fingerprint '" + key.fingerprint + "'";
  hosts_[h] = std::move(key);
  return std::nullopt;
}

bool KnownHosts::forget(std::string_view host) { return hosts_.erase(trust_host(host)) > 0; }

std::string KnownHosts::to_json() const {
  // Starting from object() makes an empty list print as {"hosts":{}}; a default-constructed value
  // would print null. The ordered type keeps keyType ahead of fingerprint.
  nlohmann::ordered_json hosts = nlohmann::ordered_json::object();
  for (const auto& [host, key] : hosts_) {
    nlohmann::ordered_json k;
    k["keyType"] = key.key_type;
    k["fingerprint"] = key.fingerprint;
    hosts[host] = std::move(k);
  }
  nlohmann::ordered_json j;
  j["hosts"] = std::move(hosts);
  return j.dump();
}

bool is_ssh_url(std::string_view text) {
  const std::string_view s = unicode::trim(text);
  if (const auto scheme = s.find("://"); scheme != std::string_view::npos) {
    const auto name = s.substr(0, scheme);
    return name == "ssh" || name == "git+ssh" || name == "ssh+git";
  }
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // A slash before the first colon marks a local path: "./a/b:c" is refused, "git@h:u/r.git"
  // accepted.
  return s.substr(0, colon).find('/') == std::string_view::npos;
}

std::optional<std::string> ssh_host(std::string_view url) {
  if (!is_ssh_url(url)) return std::nullopt;
  std::string_view s = unicode::trim(url);
  if (const auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  s = s.substr(0, s.find('/'));
  if (const auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  s = s.substr(0, s.find(':'));
  s = unicode::trim(s);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return unicode::ascii_lower(s);
}

int ssh_port(std::string_view url) {
  std::string_view s = unicode::trim(url);
  const auto scheme = s.find("://");
  // In the host:path form the text after the colon is a path, so no port is read from it.
  if (scheme == std::string_view::npos) return 22;
  s.remove_prefix(scheme + 3);
  s = s.substr(0, s.find('/'));
  if (const auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return 22;
  int port = 0;
  for (char c : s.substr(colon + 1)) {
    // The range test runs before the next digit is added, so port never exceeds 655359 and a long
    // run of digits cannot overflow the int.
    if (c < '0' || c > '9' || port > 65535) return 22;
    port = port * 10 + (c - '0');
  }
  return port > 0 && port <= 65535 ? port : 22;
}

const PinnedService* pinned(std::string_view host) {
  const std::string h = trust_host(host);
  for (const auto& service : kPinned) {
    if (std::find(service.hosts.begin(), service.hosts.end(), h) != service.hosts.end()) return &service;
  }
  return nullptr;
}

}  // namespace paperloom_git_trust::ssh
