// Git credentials through their commands, in the desktop session (suites named
// *InSession): tokens and keys in the real keychain used against a real HTTPS
// git server and a real sshd.
#include "core/fs/chosen_roots.h"
#include "app/git/credentials.h"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "app/git/host_keys.h"
#include "app/universe/git_autocommit/cycle.h"
#include "core/fs/scope.h"
#include "testing/git_fixtures.h"
#include "testing/git_servers.h"
#include "testing/process.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::git_credentials {
namespace {

using paperloom_testing::IsOk;

using paperloom_testing::GitSandbox;
using paperloom_testing::read_file;
using paperloom_testing::run_process;
using testing::call;
using testing::error_text;
namespace fs = std::filesystem;

// Runs the commands by name, as the front end does, with a sandbox for repositories and servers.
// The keychain is not part of the sandbox: an entry left there outlives the test and can upset the
// next one, which is why the tests delete the tokens, keys and trusted hosts they store.
class GitCredentialsInSession : public ::testing::Test {
 protected:
  void SetUp() override {
    PL_REQUIRE_DESKTOP_SESSION();
    // The clones go into a folder the user picked for them.
    paperloom_core::files::note_picked(sandbox.root());
  }
  // GoogleTest calls this after a failed ASSERT in the test body too, so the picked folder does
  // not stay noted for later tests.
  void TearDown() override { paperloom_core::files::forget_noted_places(); }
  // GoogleTest builds a new fixture for each test, so repositories and served folders are not
  // shared between tests.
  GitSandbox sandbox;
  CommandContext ctx;
  // Expects the command itself to succeed, not the git run behind it: a clone that git refused
  // still passes here and shows its failure in exitCode. After an error the test goes on with a
  // null Json, on which a conversion such as get<bool>() throws.
  Json ok(std::string_view name, const Json& args) {
    auto r = call(ctx, name, args);
    EXPECT_THAT(r, IsOk()) << name;
    return r ? *r : Json();
  }
};

TEST_F(GitCredentialsInSession, TokensAreStoredPerHostAndBecomeAHeaderBoundToTheOrigin) {
  // Each of these three calls has a single bad argument, so the error text shows which check
  // refused it.
  EXPECT_EQ(error_text(call(ctx, "git_credential_set", {{"host", "a b"}, {"username", ""}, {"token", "t"}})),
            "invalid host");
  EXPECT_EQ(error_text(call(ctx, "git_credential_set", {{"host", "h.example"}, {"username", ""}, {"token", "  "}})),
            "token is empty");
  EXPECT_EQ(error_text(call(ctx, "git_credential_set", {{"host", "h.example"}, {"username", "a\nb"}, {"token", "t"}})),
            "credential contains invalid characters");
  // Two of the refused calls named this host, so false shows that a refusal stores nothing. It
  // also needs a keychain without an entry left from an earlier run.
  EXPECT_FALSE(ok("git_credential_has", {{"host", "h.example"}}).get<bool>());

  ok("git_credential_set", {{"host", "WWW.H.Example."}, {"username", ""}, {"token", " tok "}});
  EXPECT_TRUE(ok("git_credential_has", {{"host", "h.example"}}).get<bool>());
  // Reads the entry with a separate program, so the stored form itself is checked: the attributes
  // it is found by and the exact JSON text. A change to either would lose the tokens users already
  // have.
  auto stored = run_process({"secret-tool", "lookup", "service", "com.paperloom.git", "username", "h.example"});
  EXPECT_EQ(stored.out, R"({"username":"git","token":"tok"})");
  // The token is looked up by host alone, so port 8443 does not matter for finding it, but the
  // header's key keeps the port and drops the path. Git then sends the header to that origin only.
  // The value encodes "git:tok", which is Z2l0OnRvaw==.
  EXPECT_EQ(pat_config_args_for_url("https://H.example:8443/u/r.git"),
            (std::vector<std::string>{"-c", "http.https://h.example:8443/.extraHeader=Authorization: Basic " +
                                                base64("git:tok")}));

  // Basic authentication splits at the first colon, so "a:b" with token t would arrive as user a
  // and password "b:t". Storing such a name succeeds, but no header is made from it.
  ok("git_credential_set", {{"host", "colon.example"}, {"username", "a:b"}, {"token", "t"}});
  EXPECT_TRUE(pat_config_args_for_url("https://colon.example/r.git").empty());

  ok("git_credential_delete", {{"host", "h.example"}});
  ok("git_credential_delete", {{"host", "colon.example"}});
  EXPECT_FALSE(ok("git_credential_has", {{"host", "h.example"}}).get<bool>());
  EXPECT_TRUE(pat_config_args_for_url("https://h.example/r.git").empty());
}

TEST_F(GitCredentialsInSession, TheCredentialTestAndGitUseTheTokenAgainstARealHttpsServer) {
  const auto repos = sandbox / "repos";
  fs::create_directories(repos);
  const auto work = sandbox.make_repo("work");
  // Fills the served repository from a working one by its local path, so the content is there
  // before any token is involved.
  sandbox.git(work, {"push", "-q", sandbox.make_bare("repos/r.git").string(), "main:main"});
  paperloom_testing::GitHttpsServer server(sandbox / "https", repos);
  ASSERT_TRUE(server.started()) << server.error();
  // The server's certificate is signed by its own authority, which git accepts only when told of
  // this file.
  sandbox.set_env("GIT_SSL_CAINFO", server.ca_file().string());
  // This gives the server three outcomes: the accepted header gets in, the refused one is answered
  // with 403, and any other with 401. The cases below count on that difference.
  server.accept_authorization("Basic " + base64("alice:tok-123"));
  server.refuse_authorization("Basic " + base64("alice:revoked"));
  const std::string host = "127.0.0.1";
  const std::string url = server.base_url() + "/git/r.git";

  // The URL is judged before the keychain is consulted: no token is stored yet, and still the
  // first two calls fail on the scheme and on the host. Only the third, with a fitting URL,
  // reports the missing token.
  EXPECT_EQ(error_text(call(ctx, "git_credential_test", {{"host", host}, {"repoUrl", "http://127.0.0.1/r"}})),
            "validation requires an https:// URL");
  EXPECT_EQ(error_text(call(ctx, "git_credential_test", {{"host", "other.example"}, {"repoUrl", url}})),
            "repo URL host does not match the credential host");
  EXPECT_EQ(ok("git_credential_test", {{"host", host}, {"repoUrl", url}}).dump(),
            R"({"ok":false,"status":0,"message":"no stored credential for this host"})");

  struct Case {
    std::string token, path;
    int status;
    bool accepted;
  };
  // The first row also covers a trailing slash after the repository name. The last has a good
  // token and still counts as not ok, since the check is about reaching this repository and not
  // about the token alone.
  const Case cases[] = {{"tok-123", "/git/r.git/", 200, true},
                        {"nope", "/git/r.git", 401, false},
                        {"revoked", "/git/r.git", 403, false},
                        {"tok-123", "/git/missing.git", 404, false}};
  for (const auto& c : cases) {
    // Storing again for the same host overwrites the previous row's token, so no delete is needed
    // between rows.
    ok("git_credential_set", {{"host", host}, {"username", "alice"}, {"token", c.token}});
    const Json r = ok("git_credential_test", {{"host", host}, {"repoUrl", server.base_url() + c.path}});
    EXPECT_EQ(r["status"], c.status) << r.dump();
    EXPECT_EQ(r["ok"], c.accepted) << r.dump();
  }
  // Sets the good token explicitly, so that the steps below do not depend on which row came last.
  ok("git_credential_set", {{"host", host}, {"username", "alice"}, {"token", "tok-123"}});
  EXPECT_EQ(ok("git_credential_test", {{"host", host}, {"repoUrl", url}})["message"], "authenticated");

  // Clone, push and pull with the stored token.
  const auto dest = sandbox / "dest";
  fs::create_directories(dest);
  const Json cloned = ok("git_clone", {{"destDir", dest.string()}, {"repoUrl", url}, {"progress", "__CHANNEL__:1"}});
  ASSERT_EQ(cloned["exitCode"], 0) << cloned.dump();
  EXPECT_EQ(read_file(dest / "r" / "README.md"), "# work\n");
  fs::create_directories(dest / "r" / ".paperloom");  // opened as a library
  paperloom_core::files::choose_root_for_run(dest / "r");  // picked as a library
  sandbox.commit_file(dest / "r", "pushed.txt", "over https\n");
  const Json pushed = ok("git_push", {{"cwd", (dest / "r").string()}});
  EXPECT_EQ(pushed["exitCode"], 0) << pushed.dump();
  EXPECT_EQ(sandbox.git(repos / "r.git", {"show", "main:pushed.txt"}).out, "over https\n");
  // The working repository never received pushed.txt, so this commit and the clone's last one both
  // follow the first commit. The forced push puts later.txt on the server in place of pushed.txt,
  // and the pull has to cope with diverged histories instead of a plain fast-forward.
  sandbox.commit_file(work, "later.txt", "later\n");
  sandbox.git(work, {"push", "-q", (repos / "r.git").string(), "main:main", "--force"});
  const Json pulled = ok("git_pull", {{"cwd", (dest / "r").string()}});
  EXPECT_EQ(pulled["exitCode"], 0) << pulled.dump();
  // The stored token never lands in the clone's configuration.
  EXPECT_EQ(read_file(dest / "r" / ".git" / "config").find("tok-123"), std::string::npos);
  // The header carries the token in Base64, so a search for the plain text alone would miss it in
  // that form.
  EXPECT_EQ(read_file(dest / "r" / ".git" / "config").find(base64("alice:tok-123")), std::string::npos);

  // Without a token the server refuses the clone, and nothing stays behind.
  ok("git_credential_delete", {{"host", host}});
  // Needs a folder name of its own: dest/r exists already, and the clone would be refused for that
  // before reaching the server.
  const Json refused = ok("git_clone", {{"destDir", dest.string()}, {"repoUrl", url}, {"folderName", "again"},
                                        {"progress", "__CHANNEL__:2"}});
  EXPECT_NE(refused["exitCode"], 0);
  EXPECT_FALSE(fs::exists(dest / "again"));
}

TEST_F(GitCredentialsInSession, TheBackgroundSyncFetchesAndPushesWithTheStoredToken) {
  namespace sync = universe::git_autocommit;
  const auto repos = sandbox / "repos";
  fs::create_directories(repos);
  const auto work = sandbox.make_repo("work");
  sandbox.git(work, {"push", "-q", sandbox.make_bare("repos/lib.git").string(), "main:main"});
  paperloom_testing::GitHttpsServer server(sandbox / "https", repos);
  ASSERT_TRUE(server.started()) << server.error();
  sandbox.set_env("GIT_SSL_CAINFO", server.ca_file().string());
  server.accept_authorization("Basic " + base64("alice:tok-123"));
  server.refuse_authorization("Basic " + base64("alice:revoked"));
  const std::string host = "127.0.0.1";
  const std::string url = server.base_url() + "/git/lib.git";
  // The clone needs the working token; the loop below then takes it away or replaces it, so that
  // only the sync meets the failure.
  ok("git_credential_set", {{"host", host}, {"username", "alice"}, {"token", "tok-123"}});
  const auto dest = sandbox / "dest";
  fs::create_directories(dest);
  const Json cloned = ok("git_clone", {{"destDir", dest.string()}, {"repoUrl", url}, {"progress", "__CHANNEL__:1"}});
  ASSERT_EQ(cloned["exitCode"], 0) << cloned.dump();
  const auto root = dest / "lib";
  sync::Settings settings;
  settings.enabled = true;
  auto sink = paperloom_testing::recording_sink();

  // Each failure reads in the program's words, for the sync's answer and its event.
  struct Case {
    // Without a value the stored token is deleted for that round, which is the case of a user who
    // never saved one.
    std::optional<std::string> token;
    std::string said;
  };
  // The first case makes the server ask for credentials, the second makes it reject the ones sent.
  // The user has to do something different in each, so the messages must not be swapped or merged.
  const Case failures[] = {
      {std::nullopt, "The remote at 127.0.0.1 asks for a sign-in: save a token for 127.0.0.1 in Settings \u25b8 Git accounts."},
      {"revoked", "The remote at 127.0.0.1 refused the token saved for it: check it in Settings \u25b8 Git accounts."},
  };
  for (const auto& c : failures) {
    if (c.token) ok("git_credential_set", {{"host", host}, {"username", "alice"}, {"token", *c.token}});
    else ok("git_credential_delete", {{"host", host}});
    // The text differs in each round because git has nothing to commit when a file is unchanged.
    // The commit also leaves something to send, so that pushed being false below means the push
    // did not happen and not that there was nothing to push.
    sandbox.commit_file(root, "waiting.txt", "not yet sent: " + c.said + "\n");
    // Drops the events of the previous round, which could otherwise satisfy the search below.
    sink->clear();
    const auto rep = sync::run_once(sink, root.string(), settings);
    EXPECT_EQ(rep.pull_error, c.said);
    EXPECT_FALSE(rep.pushed);
    bool surfaced = false;
    // Looks through all recorded events, since the failure need not be the only one or the last.
    for (const auto& e : sink->payloads(sync::kEvent)) surfaced |= e["kind"] == "pullFailed" && e["error"] == c.said;
    EXPECT_TRUE(surfaced) << c.said;
  }

  ok("git_credential_set", {{"host", host}, {"username", "alice"}, {"token", "tok-123"}});
  // Only written, not committed: the sync has to make the commit itself. Its push also carries the
  // waiting.txt commits of the failed rounds.
  paperloom_testing::write_file(root / "paper.md", "synced over https\n");
  const auto rep = sync::run_once(sink, root.string(), settings);
  EXPECT_EQ(rep.pull_error, std::nullopt);
  EXPECT_EQ(rep.push_error, std::nullopt);
  EXPECT_TRUE(rep.pushed);
  EXPECT_EQ(sandbox.git(repos / "lib.git", {"show", "main:paper.md"}).out, "synced over https\n");
  // Equal commits on both sides show that nothing is left unsent, which finding paper.md on the
  // server would not prove.
  EXPECT_EQ(sandbox.git(root, {"rev-parse", "HEAD"}).out, sandbox.git(repos / "lib.git", {"rev-parse", "main"}).out);
  // The token stays out of the library's configuration.
  EXPECT_EQ(read_file(root / ".git" / "config").find("tok-123"), std::string::npos);
  EXPECT_EQ(read_file(root / ".git" / "config").find(base64("alice:tok-123")), std::string::npos);
  ok("git_credential_delete", {{"host", host}});
}

TEST_F(GitCredentialsInSession, SshKeysAreGeneratedReplacedAndRead) {
  // Asking for the key of an invalid host answers null, while generating one for "a/b" at the end
  // of this test is an error.
  EXPECT_TRUE(ok("git_ssh_public", {{"host", "a b"}}).is_null());
  const std::string first = ok("git_ssh_generate", {{"host", "keys.example"}});
  // The same host in another spelling: capitals and a final dot are dropped, so this replaces the
  // first key instead of adding a second entry.
  const std::string second = ok("git_ssh_generate", {{"host", "KEYS.example."}});
  EXPECT_NE(first, second);
  EXPECT_EQ(ok("git_ssh_public", {{"host", "keys.example"}}), second);
  EXPECT_TRUE(ok("git_ssh_has", {{"host", "keys.example"}}).get<bool>());
  ok("git_ssh_delete", {{"host", "keys.example"}});
  EXPECT_FALSE(ok("git_ssh_has", {{"host", "keys.example"}}).get<bool>());
  EXPECT_TRUE(ok("git_ssh_public", {{"host", "keys.example"}}).is_null());
  EXPECT_EQ(error_text(call(ctx, "git_ssh_generate", {{"host", "a/b"}})), "invalid host");
}

TEST_F(GitCredentialsInSession, HostTrustIsStoredCheckedAndForgotten) {
  // Has the length of a real fingerprint: a SHA-256 digest of 32 bytes takes 44 Base64 characters,
  // the last of which is padding that ssh leaves out, so 43 remain.
  const std::string fp = "SHA256:" + std::string(43, 'Q');
  const Json pinned = ok("git_ssh_host_key_check", {{"repoUrl", "git@github.com:u/r.git"}});
  EXPECT_EQ(pinned.dump(), R"({"host":"github.com","trust":"pinned","key":null})");
  // A pinned host cannot be given another key, even one of a valid form; otherwise the user's
  // entry could override the pinned ones.
  EXPECT_EQ(error_text(call(ctx, "git_ssh_trust_host", {{"host", "github.com"}, {"keyType", "ssh-ed25519"}, {"fingerprint", fp}})),
            "github.com uses GitHub's published host keys");
  EXPECT_EQ(error_text(call(ctx, "git_ssh_host_key_check", {{"repoUrl", "https://h/r"}})), "not an SSH remote URL");
  // A host that is neither pinned nor trusted is an error here, not a third trust value in the
  // answer.
  EXPECT_EQ(error_text(call(ctx, "git_ssh_host_key_check", {{"repoUrl", "ssh://git@trust.example/r"}})),
            "desktop git checks SSH host keys with the system ssh");

  // Stored as trust.example without a port, so the check below finds it from a URL with port 2222.
  ok("git_ssh_trust_host", {{"host", "Trust.Example."}, {"keyType", "ssh-ed25519"}, {"fingerprint", fp}});
  const Json trusted = ok("git_ssh_host_key_check", {{"repoUrl", "ssh://git@trust.example:2222/r"}});
  EXPECT_EQ(trusted["trust"], "trusted");
  EXPECT_EQ(trusted["key"]["fingerprint"], fp);
  EXPECT_EQ(ok("git_ssh_known_hosts", Json::object()).dump(),
            R"([{"host":"trust.example","keyType":"ssh-ed25519","fingerprint":")" + fp + R"("}])");
  // Forgetting normalizes the host as trusting does, so the capitals still reach the entry.
  ok("git_ssh_forget_host", {{"host", "TRUST.EXAMPLE"}});
  EXPECT_EQ(ok("git_ssh_known_hosts", Json::object()), Json::array());

  // A stored list that does not read counts as empty and is replaced on the next trust.
  ASSERT_FALSE(store::set(std::string(host_keys::kAccount), "not json").has_value());
  EXPECT_EQ(ok("git_ssh_known_hosts", Json::object()), Json::array());
  ok("git_ssh_trust_host", {{"host", "new.example"}, {"keyType", "ssh-rsa"}, {"fingerprint", fp}});
  // One entry shows that the unreadable text was replaced and that the new list can be read back.
  EXPECT_EQ(ok("git_ssh_known_hosts", Json::object()).size(), 1u);
  ok("git_ssh_forget_host", {{"host", "new.example"}});
}

TEST_F(GitCredentialsInSession, SshUsesTheGeneratedKeyAndOnlyTheTrustedHostKey) {
  const auto bare = sandbox.make_bare("served.git", sandbox.make_repo("served-work"));
  paperloom_testing::SshServer sshd(sandbox / "sshd");
  ASSERT_TRUE(sshd.started()) << sshd.error();
  const std::string host = "127.0.0.1";
  const std::string url = sshd.url_for(bare);
  const auto dest = sandbox / "dest";
  fs::create_directories(dest);
  // Each call takes a new folder name because an existing target is refused before ssh runs. The
  // exit code is left to the caller, as two of the three clones are meant to fail.
  auto clone = [&](const std::string& name) {
    return ok("git_clone", {{"destDir", dest.string()}, {"repoUrl", url}, {"folderName", name},
                            {"progress", "__CHANNEL__:3"}});
  };

  const std::string pub = ok("git_ssh_generate", {{"host", host}});
  // Both directions have to be set up before the clone: the server learns the device's public key,
  // and the device learns the server's host key. Lacking either, ssh ends the connection.
  sshd.authorize(pub);
  ok("git_ssh_trust_host", {{"host", host}, {"keyType", "ssh-ed25519"}, {"fingerprint", sshd.host_key_fingerprint()}});

  const Json cloned = clone("over-ssh");
  ASSERT_EQ(cloned["exitCode"], 0) << cloned.dump();
  EXPECT_EQ(read_file(dest / "over-ssh" / "README.md"), "# served-work\n");
  sandbox.commit_file(dest / "over-ssh", "from-ssh.txt", "ssh\n");
  fs::create_directories(dest / "over-ssh" / ".paperloom");  // opened as a library
  paperloom_core::files::choose_root_for_run(dest / "over-ssh");  // picked as a library
  const Json pushed = ok("git_push", {{"cwd", (dest / "over-ssh").string()}});
  EXPECT_EQ(pushed["exitCode"], 0) << pushed.dump();
  EXPECT_EQ(sandbox.git(bare, {"show", "main:from-ssh.txt"}).out, "ssh\n");

  // A host presenting a key other than the trusted one is refused.
  ok("git_ssh_trust_host", {{"host", host}, {"keyType", "ssh-ed25519"}, {"fingerprint", "SHA256:" + std::string(43, 'x')}});
  const Json wrong_host = clone("wrong-host");
  EXPECT_NE(wrong_host["exitCode"], 0);
  // Said in the program's words, not ssh's "Host key verification failed".
  EXPECT_EQ(wrong_host["stderr"], "The remote at 127.0.0.1 showed a host key this device does not trust.")
      << wrong_host.dump();
  EXPECT_FALSE(fs::exists(dest / "wrong-host"));

  // Without the generated key nothing else gets in: it was that key that ssh used.
  ok("git_ssh_trust_host", {{"host", host}, {"keyType", "ssh-ed25519"}, {"fingerprint", sshd.host_key_fingerprint()}});
  ok("git_ssh_delete", {{"host", host}});
  const Json no_key = clone("no-key");
  EXPECT_NE(no_key["exitCode"], 0);
  EXPECT_EQ(no_key["stderr"],
            "The remote at 127.0.0.1 refused this device's SSH key: add the key from Settings \u25b8 Git accounts to "
            "your account there.")
      << no_key.dump();
  // The key pair was deleted above, so the trusted host is the last entry of this test in the
  // keychain.
  ok("git_ssh_forget_host", {{"host", host}});
}

}  // namespace
}  // namespace paperloom_lib::commands::git_credentials
