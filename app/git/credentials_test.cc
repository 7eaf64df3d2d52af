// Namespace paperloom_lib::commands::git_credentials, the path its callers name; it lives in app/git/.
// Git credentials without the keychain: the host texts and the SSH key files.
#include "app/git/credentials.h"

#include <gtest/gtest.h>

#include "app/git/host_keys.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/process.h"

namespace paperloom_lib::commands::git_credentials {
namespace {

using paperloom_testing::IsOk;

using paperloom_testing::read_file;
using paperloom_testing::run_process;
using paperloom_testing::write_file;
namespace fs = std::filesystem;

TEST(GitCredentialHosts, NormalizeHostsAndTakeThemFromUrls) {
  const std::pair<const char*, std::optional<std::string>> hosts[] = {
      {"  WWW.Example.COM.. ", "example.com"}, {"www.www.example.com", "www.example.com"},
      {"www.", std::nullopt},                  {"ex ample.com", std::nullopt},
      {"a/b", std::nullopt},                   {"\u00a0Host\u3000", "host"},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : hosts) EXPECT_EQ(normalize_host(text), want) << text;

  const std::pair<const char*, std::optional<std::string>> urls[] = {
      {"git@GitHub.com:u/r.git", "github.com"},
      {"https://user:pw@www.Example.org:8443/u/r.git?x=1#f", "example.org"},
      {"https://h.example", "h.example"},
      {"/local/path", std::nullopt},
  };
  for (const auto& [url, want] : urls) EXPECT_EQ(host_from_url(url), want) << url;
  EXPECT_EQ(base64("git:tok"), "Z2l0OnRvaw==");
  EXPECT_EQ(base64(""), "");
}

TEST(GitSshKeys, AGeneratedKeyIsAnOpenSshKeyPairThatSshKeygenReads) {
  paperloom_testing::TempDir dir;
  auto key = generate_ssh_key();
  ASSERT_THAT(key, IsOk());
  EXPECT_TRUE(key->public_key.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA")) << key->public_key;
  EXPECT_EQ(key->public_key.find(' ', 12), std::string::npos) << "no comment expected";
  EXPECT_TRUE(key->private_key.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(key->private_key.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
  EXPECT_EQ(key->private_key.find('\r'), std::string::npos);
  write_file(dir / "id", key->private_key);
  fs::permissions(dir / "id", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  auto derived = run_process({"ssh-keygen", "-y", "-f", (dir / "id").string()});
  ASSERT_EQ(derived.exit_code, 0) << derived.err;
  EXPECT_EQ(derived.out, key->public_key + "\n");
  auto other = generate_ssh_key();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->public_key, key->public_key);
}

TEST(GitSshKeys, FingerprintsMatchWhatSshKeygenPrints) {
  paperloom_testing::TempDir dir;
  ASSERT_EQ(run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "k").string()}).exit_code, 0);
  const std::string pub = read_file(dir / "k.pub");
  const auto blob = pub.substr(pub.find(' ') + 1, pub.find(' ', pub.find(' ') + 1) - pub.find(' ') - 1);
  auto printed = run_process({"ssh-keygen", "-l", "-E", "sha256", "-f", (dir / "k.pub").string()});
  const auto at = printed.out.find("SHA256:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(host_keys::fingerprint_of(blob), printed.out.substr(at, 50));
  EXPECT_EQ(host_keys::fingerprint_of("abc"), std::nullopt);
}

}  // namespace
}  // namespace paperloom_lib::commands::git_credentials
