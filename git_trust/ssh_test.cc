/*
 * Checks the URL helpers, the user's key list and the built-in table through the public functions
 * of ssh.h. The list test runs one KnownHosts through refusals, additions, a removal and a JSON
 * round trip, so its steps depend on their order. The table test applies to the built-in keys the
 * same format check that trust applies to a user's.
 */
#include "git_trust/ssh.h"

#include <gtest/gtest.h>

namespace paperloom_git_trust::ssh {
namespace {

// Well formed but no real key: 7 characters of prefix and 43 of Base64 make the required 50.
const std::string kFp = "SHA256:" + std::string(43, 'A');

TEST(SshUrls, TellSshRemotesAndTheirHosts) {
  const std::pair<const char*, bool> urls[] = {
      {"ssh://git@h/r.git", true},      {"git+ssh://h/r", true},     {"ssh+git://h/r", true},
      {"https://h/r.git", false},       {"git@h:u/r.git", true},     {"./a/b:c", false},
      {":path", false},                 {"  git@h:r  ", true},       {"file:///x", false},
  };
  for (const auto& [url, want] : urls) EXPECT_EQ(is_ssh_url(url), want) << url;

  const std::pair<const char*, std::optional<std::string>> hosts[] = {
      {"ssh://user@Example.COM:2222/path/r.git", "example.com"},
      {"git@GitHub.com:u/r.git", "github.com"},
      {"ssh://h.example.../r", "h.example"},
      {"https://h/r", std::nullopt},
      {"ssh:///r", std::nullopt},
  };
  for (const auto& [url, want] : hosts) EXPECT_EQ(ssh_host(url), want) << url;
  EXPECT_EQ(ssh_port("ssh://u@h:2222/r"), 2222);
  EXPECT_EQ(ssh_port("git@h:r"), 22);
  // Five digits get through the digit loop; the final range check then falls back to 22.
  EXPECT_EQ(ssh_port("ssh://h:99999/r"), 22);
}

TEST(KnownHostsList, TrustChecksHostAndFingerprintAndStoresNormalizedHosts) {
  KnownHosts list;
  struct Case {
    std::string host, fingerprint;
    std::optional<std::string> error;
  };
  // The first three fail on the host, the next two on a pinned service, and the last four on the
  // fingerprint: 49 characters, 51, a lower-case prefix, and padding in the 50th place.
  const Case cases[] = {
      {"  ", kFp, "invalid host ''"},
      {"a b", kFp, "invalid host 'a b'"},
      {"a/b", kFp, "invalid host 'a/b'"},
      {"GitHub.com.", kFp, "github.com uses GitHub's published host keys"},
      {"altssh.gitlab.com", kFp, "altssh.gitlab.com uses GitLab's published host keys"},
      {"h", kFp.substr(0, 49), "invalid fingerprint '" + kFp.substr(0, 49) + "'"},
      {"h", kFp + "A", "invalid fingerprint '" + kFp + "A'"},
      {"h", "sha256:" + std::string(43, 'A'), "invalid fingerprint 'sha256:" + std::string(43, 'A') + "'"},
      {"h", kFp.substr(0, 49) + "=", "invalid fingerprint '" + kFp.substr(0, 49) + "='"},
  };
  for (const auto& c : cases) EXPECT_EQ(list.trust(c.host, {"ssh-ed25519", c.fingerprint}), c.error) << c.host;
  // All the cases share one list, so this shows that no refusal left an entry behind.
  EXPECT_TRUE(list.hosts().empty());

  EXPECT_EQ(list.trust(" Git.Example.ORG. ", {"ssh-ed25519", kFp}), std::nullopt);
  EXPECT_EQ(list.trust("a.example", {"ssh-rsa", "SHA256:" + std::string(42, 'b') + "+"}), std::nullopt);
  EXPECT_EQ(list.get("GIT.example.org")->key_type, "ssh-ed25519");
  // The entries come out sorted by host, "a.example" first, although it was added second.
  EXPECT_EQ(list.to_json(), R"({"hosts":{"a.example":{"keyType":"ssh-rsa","fingerprint":"SHA256:)" +
                                std::string(42, 'b') + R"(+"},"git.example.org":{"keyType":"ssh-ed25519","fingerprint":")" +
                                kFp + R"("}}})");
  EXPECT_TRUE(list.forget("GIT.EXAMPLE.ORG"));
  // The entry went with the call above, which spelled the host in capitals, so nothing is left to
  // erase.
  EXPECT_FALSE(list.forget("git.example.org"));

  auto back = KnownHosts::from_json(list.to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->hosts(), list.hosts());
  std::string error;
  // This is valid JSON without the hosts field, and the error text has to name that field.
  EXPECT_FALSE(KnownHosts::from_json("{}", &error).has_value());
  EXPECT_NE(error.find("hosts"), std::string::npos) << error;
  // Leaving out the error pointer covers its null default on the failing path.
  EXPECT_FALSE(KnownHosts::from_json("not json").has_value());
}

TEST(PinnedHosts, NameTheServicesAndCarryWellFormedFingerprints) {
  const std::pair<const char*, const char*> hosts[] = {
      {"github.com", "GitHub"},       {"ssh.github.com", "GitHub"},        {"gitlab.com", "GitLab"},
      {"altssh.gitlab.com", "GitLab"}, {"bitbucket.org", "Bitbucket"},     {"altssh.bitbucket.org", "Bitbucket"},
      {"codeberg.org", "Codeberg"},
  };
  for (const auto& [host, name] : hosts) {
    const auto* service = pinned(host);
    ASSERT_NE(service, nullptr) << host;
    EXPECT_EQ(service->name, name);
    // The built-in fingerprints never pass through trust, so a mistyped length or character would
    // show up here.
    for (auto fp : service->fingerprints) EXPECT_TRUE(valid_fingerprint(fp)) << fp;
  }
  EXPECT_EQ(pinned("www.github.com"), nullptr);
  EXPECT_EQ(pinned("example.org"), nullptr);
}

}  // namespace
}  // namespace paperloom_git_trust::ssh
