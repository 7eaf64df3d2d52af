/*
 * Runs the updater commands against a local HTTPS server with its own certificate authority and
 * signing keys, and a plain file that plays the running AppImage. A test publishes a feed and an
 * installer, calls the commands by name, then looks at the answer, the requests the server
 * counted, the cache folder, the image file and the exit asked of the host. The release found by a
 * check is kept by the process between commands, so the order check, download, install matters and
 * the fixture clears it before each test. A last pair of tests really re-executes a process to
 * prove the restart.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/commands/command_test_util.h"
#include "app/updater/feed.h"
#include "app/updater/install.h"
#include "app/updater/minisign.h"
#include "app/updater/test_keys.h"
#include "app/process/config.h"
#include "app/process/restart.h"
#include "app/settings/settings.h"
#include "app/shell/fake_host.h"
#include "core/text/base64.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/process.h"
#include "testing/refused_port.h"

extern char** environ;

namespace paperloom_lib::commands::updater {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The whole flow against an HTTPS update server with a test CA and keys.
class UpdaterFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.paths.config_dir = home_ / "config";
    ctx_.paths.app_cache_dir = home_ / "cache";
    ctx_.config = &config_;
    ctx_.events = sink_;
    ctx_.host = &host_;
    config_ = build_context();
    // The key a development build is given: in the program's own configuration,
    // never in a file.
    config_.updater_pubkey = keys_.pubkey_b64();
    target_ = home_ / "prefix" / "Orvanta.AppImage";
    write_file(target_, "old image");
    fs::permissions(target_, fs::perms(0755));
    // Kept so that TearDown can put it back; the variable belongs to the whole test process.
    if (const char* was = std::getenv("APPIMAGE")) appimage_before_ = was;
    ::setenv("APPIMAGE", target_.c_str(), 1);
    set_settings({});
    // No pending release from an earlier test.
    server_.respond("GET", "/none.json", FakeHttpServer::json("", 204));
    (void)call(ctx_, "updater_check", {{"endpoint", server_.base_url() + "/none.json"}});
    // Forgets the request made just above, so a test counts only its own.
    server_.clear_requests();
  }
  void TearDown() override {
    appimage_before_ ? ::setenv("APPIMAGE", appimage_before_->c_str(), 1) : ::unsetenv("APPIMAGE");
  }
  // Starts from the certificate file the server needs and lays extra over it, so a test may
  // replace even that entry. The block is built anew each time: calling with {} drops what an
  // earlier call added.
  void set_settings(Json extra) {
    Json d = {{"updaterCaFile", server_.ca_file().string()}};
    for (auto& [k, v] : extra.items()) d[k] = v;
    ASSERT_TRUE(settings::write_extra(ctx_.paths, "diagnostics", d));
  }
  // Offers version 2.0.0 with a signature made over the installer argument. A test can then
  // respond again on installer_path_ with other bytes, and the feed's signature no longer matches
  // them.
  void publish(const std::string& installer, const std::string& name = "Orvanta-2.0.0.AppImage", bool legacy = false) {
    installer_path_ = "/dl/" + name;
    server_.respond("GET", installer_path_, {200, installer, "application/octet-stream"});
    Json feed = {{"version", "2.0.0"}, {"notes", "New things"}, {"pub_date", "2025-01-15T12:30:00Z"},
                 {"platforms", {{"linux-x86_64-appimage", {{"url", server_.base_url() + installer_path_},
                                                           {"signature", keys_.sign(installer, legacy)}}}}}};
    server_.respond("GET", "/updates/app/linux-x86_64/latest.json", FakeHttpServer::json(feed.dump()));
  }
  // The spaces and the placeholders are deliberate: the command must trim the address and fill in
  // target and arch, giving /updates/app/linux-x86_64/latest.json, the one path at which publish
  // answers.
  Result<Json> check() { return call(ctx_, "updater_check", {{"endpoint", "  " + server_.base_url() + "/updates/app/{{target}}-{{arch}}/latest.json  "}}); }
  std::size_t downloads() const { return server_.count("GET", installer_path_); }

  // Declared first because keys_ and server_ are built with paths inside it. Members are destroyed
  // in reverse, so the folder outlives both.
  TempDir home_;
  Keys keys_{home_ / "keys"};
  FakeHttpServer server_{home_ / "tls"};
  AppConfig config_;
  CommandContext ctx_;
  shell::FakeHost host_;
  std::shared_ptr<paperloom_testing::RecordingSink> sink_ = std::make_shared<paperloom_testing::RecordingSink>();
  fs::path target_;
  std::string installer_path_;
  std::optional<std::string> appimage_before_;
};

TEST_F(UpdaterFlow, CheckDownloadInstallRestart) {
  const std::string image(300000, 'N');
  publish(image);
  auto info = check();
  ASSERT_TRUE(info) << error_text(info);
  // The running version comes from build_context, and the feed's date, 2025-01-15T12:30:00Z, is
  // answered in a different form. downloaded is false because nothing is cached yet.
  EXPECT_EQ(*info, Json::parse(R"({"version":"2.0.0","currentVersion":"1.1.117","notes":"New things",
                                   "date":"2025-01-15 12:30:00.0 +00:00:00","downloaded":false,"installable":true})"));
  ASSERT_TRUE(call(ctx_, "updater_download")) ;
  const auto progress = sink_->payloads("updater://progress");
  ASSERT_FALSE(progress.empty());
  // The last event must report the whole image, 300000 of 300000 bytes, or a progress bar would
  // stop short.
  EXPECT_EQ(progress.back()["downloaded"], image.size());
  EXPECT_EQ(progress.back()["total"], image.size());
  EXPECT_EQ(read_file(home_ / "cache" / "updates" / "Orvanta-2.0.0.AppImage"), image);
  // The kept release and its file are recognised by a new check, so the page can offer the install
  // straight away.
  EXPECT_EQ((*check())["downloaded"], true);
  ASSERT_TRUE(call(ctx_, "updater_download"));  // held: no second request
  EXPECT_EQ(downloads(), 1u);

  // Opened before the install, to tell replacing the file from writing into it: a descriptor on
  // the old file keeps its bytes only if a new file took over the name.
  const int old_fd = ::open(target_.c_str(), O_RDONLY);
  ASSERT_TRUE(call(ctx_, "updater_install"));
  EXPECT_EQ(downloads(), 1u);  // from memory
  EXPECT_EQ(read_file(target_), image);
  struct stat st{};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // The new image has to be executable like the old one, or the restart could not run it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  char old[16] = {};
  // Nine bytes is the length of "old image". The buffer is zeroed, so the text is terminated for
  // the comparison below.
  EXPECT_EQ(::pread(old_fd, old, sizeof old, 0), 9);
  EXPECT_STREQ(old, "old image");  // the running image's open file keeps its bytes
  ::close(old_fd);
  // The install ends by asking the host to exit with code 0 and leaving the path to start next,
  // which take_restart hands out.
  EXPECT_EQ(host_.exit_code, 0);
  EXPECT_EQ(take_restart(), target_);
  // The install used up the kept release, so a second one needs a new check.
  EXPECT_EQ(error_text(call(ctx_, "updater_install")), "no pending update - call updater_check first");
}

TEST_F(UpdaterFlow, NoUpdateStatusesAndRefusedEndpoints) {
  EXPECT_EQ(error_text(call(ctx_, "updater_download")), "no pending update - call updater_check first");
  // A leftover of a broken download. The check below finds no update and clears the folder, this
  // file included.
  write_file(home_ / "cache" / "updates" / "stale.AppImage.partial", "x");
  server_.respond("GET", "/updates/app/linux-x86_64/latest.json", FakeHttpServer::json("", 204));
  EXPECT_EQ(check(), Json(nullptr));
  EXPECT_TRUE(fs::is_empty(home_ / "cache" / "updates"));
  // The same version as the running one is no update, although the feed is well formed. This feed
  // also gives url and signature at the top level and not under platforms.
  server_.respond("GET", "/updates/app/linux-x86_64/latest.json", FakeHttpServer::json(R"({"version":"1.1.117","url":"u","signature":"s"})"));
  EXPECT_EQ(check(), Json(nullptr));
  for (int status : {404, 500}) {
    server_.respond("GET", "/updates/app/linux-x86_64/latest.json", FakeHttpServer::json("{}", status));
    EXPECT_THAT(error_text(check()), StartsWith("update check failed: ")) << status;
  }
  // Blank once trimmed, so it fails as an address and not as a connection.
  EXPECT_THAT(error_text(call(ctx_, "updater_check", {{"endpoint", "  "}})),
              StartsWith("The update server address is not a full web address: "));
  // The scheme alone is refused here; the text differs from the one for a server that cannot be
  // reached.
  EXPECT_EQ(error_text(call(ctx_, "updater_check", {{"endpoint", "http://127.0.0.1:1/x.json"}})),
            "The update server address must begin with https:// (it is http://127.0.0.1:1/x.json)");
  // The system's authorities do not know the test CA.
  set_settings({{"updaterCaFile", (home_ / "missing.pem").string()}});
  // A valid release is published so that the certificate is the only reason left for the check to
  // fail.
  publish("x");
  EXPECT_EQ(error_text(check()),
            "update check failed: the update server at 127.0.0.1 could not be reached securely (its certificate is not "
            "one this computer trusts).");
}

// A server that cannot be reached is said in words, not in the transport's.
TEST_F(UpdaterFlow, AnUnreachableServerIsSaidInWords) {
  // Kept alive for the whole test, so its port goes on refusing. The port must not be 0, which
  // would mean that none was obtained.
  const paperloom_testing::RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  const int closed = refused.port();
  EXPECT_EQ(error_text(call(ctx_, "updater_check", {{"endpoint", "https://127.0.0.1:" + std::to_string(closed) + "/x.json"}})),
            "update check failed: couldn't reach the update server at 127.0.0.1. Check this computer's internet "
            "connection, then try again.");
}

// The feed is read within bounds, as every outside answer is: a larger one is
// cut off at 1 MiB, a silent one given up after ten seconds, and an error
// quotes only the start of what the feed held.
TEST_F(UpdaterFlow, TheFeedIsReadWithinBoundsAndAnErrorQuotesLittleOfIt) {
  const std::string feed = "/updates/app/linux-x86_64/latest.json";
  const std::string past_the_bound = "update check failed: response body exceeds the limit of 1048576 bytes";
  // Two MiB of version text in one body, twice the bound of 1048576 bytes.
  server_.respond("GET", feed, FakeHttpServer::json(R"({"version": "x)" + std::string(2u << 20, 'y') + R"("})"));
  EXPECT_EQ(error_text(check()), past_the_bound);
  FakeHttpServer::Response endless;
  // 64 pieces of 64 KiB make 4 MiB of blanks. JSON allows any amount of leading space, so no parse
  // error can end this early: the bound has to count across pieces.
  endless.pieces.assign(64, std::string(64u << 10, ' '));
  server_.respond("GET", feed, endless);
  EXPECT_EQ(error_text(check()), past_the_bound);
  // 600000 characters stay under the bound, so the feed is read in full and the version itself is
  // refused. The error quotes 64 characters of it, the x and 63 of the y, then an ellipsis.
  server_.respond("GET", feed, FakeHttpServer::json(R"({"version": "x)" + std::string(600000, 'y') + R"("})"));
  EXPECT_EQ(error_text(check()), "update check failed: the update feed's version is not a version: x" + std::string(63, 'y') + "…");

  FakeHttpServer::Response silent;
  // The server sends the beginning of an object and then nothing, without closing, so only the
  // idle limit can end the check.
  silent.pieces = {R"({"version": )"};
  silent.stall = true;
  server_.respond("GET", feed, silent);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(check()), "update check failed: nothing arrived for 10000 ms");
  // Leaves room above the ten seconds for a slow machine, yet fails if the wait were started a
  // second time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// A release signed with a key this program does not trust is refused at the
// check: it is never announced, and nothing can download or install it.
TEST_F(UpdaterFlow, AReleaseOfAnUntrustedKeyIsRefusedAtTheCheck) {
  TempDir elsewhere;
  Keys stranger(elsewhere / "k");
  // The program trusts another key than the one the release is signed with.
  config_.updater_pubkey = stranger.pubkey_b64();
  publish("image");
  paperloom_testing::LogCapture logs;
  // The answer names the version but is an error, so a page has no release to show.
  EXPECT_EQ(error_text(check()), "Version 2.0.0 is not offered: it is signed with a key this program does not trust");
  EXPECT_EQ(error_text(call(ctx_, "updater_download")), "no pending update - call updater_check first");
  EXPECT_EQ(error_text(call(ctx_, "updater_install")), "no pending update - call updater_check first");
  // The refusal comes from the feed's signature alone; the installer is never requested.
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn, "updater: release refused at the check"), 1u);
  // A release offered earlier is forgotten when the next check refuses it.
  config_.updater_pubkey = keys_.pubkey_b64();
  // The same feed passes once the program's key is the signer's. This puts a release in memory for
  // the next check to drop.
  ASSERT_TRUE(check());
  config_.updater_pubkey = stranger.pubkey_b64();
  // A refused check must clear the kept release, or the download below would still fetch what was
  // just refused.
  EXPECT_FALSE(check());
  EXPECT_EQ(error_text(call(ctx_, "updater_download")), "no pending update - call updater_check first");
}

TEST_F(UpdaterFlow, BadSignatureAndStalledBodyFailTheDownload) {
  publish("the real image");
  server_.respond("GET", installer_path_, {200, "a changed image", "application/octet-stream"});
  // The check passes, since the signature was made with the right key. That it does not fit the
  // bytes can only show once they have been downloaded.
  ASSERT_TRUE(check());
  EXPECT_THAT(error_text(call(ctx_, "updater_download")), StartsWith("download failed: installer signature verification failed: "));
  // A body that fails verification must not be left under the installer's name, where a later
  // check would count it as downloaded.
  EXPECT_FALSE(fs::exists(home_ / "cache" / "updates" / "Orvanta-2.0.0.AppImage"));
  FakeHttpServer::Response stalled{200, std::string(100000, 'S'), "application/octet-stream"};
  // The body stops after 1000 of its 100000 bytes for 3000 ms. With the timeout set to 500 ms
  // below, the download has to give up before the rest comes.
  stalled.pause_at = 1000;
  stalled.pause_ms = 3000;
  server_.respond("GET", installer_path_, stalled);
  set_settings({{"updaterTimeoutMs", 500}});
  EXPECT_THAT(error_text(call(ctx_, "updater_download")), StartsWith("download failed: "));
  // The entry stayed: a later download tries again without a check.
  set_settings({});
  server_.respond("GET", installer_path_, {200, "the real image", "application/octet-stream"});
  // The two failures did not use up the release. Only the server's answer and the timeout changed,
  // and no check was made in between.
  EXPECT_TRUE(call(ctx_, "updater_download"));
}

// What the settings file says about trust is not read: a key and an install
// target written there (by a page's file call, say) change nothing.
TEST_F(UpdaterFlow, TheSettingsFileNamesNeitherTheKeyNorTheInstallTarget) {
  fs::create_directories(home_ / "planted-keys");
  Keys planted{home_ / "planted-keys"};
  const fs::path elsewhere = home_ / "bin" / "tool";
  write_file(elsewhere, "a program of the user's");
  // Neither entry may have an effect: the key comes from config_ and the install target from
  // APPIMAGE.
  set_settings({{"updaterPublicKey", planted.pubkey_b64()}, {"updateInstallTarget", elsewhere.string()}});
  // An installer signed by the planted key is refused...
  const std::string evil = "an image signed by the planted key";
  installer_path_ = "/dl/Orvanta-2.0.0.AppImage";
  server_.respond("GET", installer_path_, {200, evil, "application/octet-stream"});
  // Written out by hand because publish signs with keys_, and this feed needs the planted
  // signature.
  Json feed = {{"version", "2.0.0"}, {"platforms", {{"linux-x86_64-appimage", {{"url", server_.base_url() + installer_path_},
                                                                                {"signature", planted.sign(evil, false)}}}}}};
  server_.respond("GET", "/updates/app/linux-x86_64/latest.json", FakeHttpServer::json(feed.dump()));
  EXPECT_EQ(error_text(check()), "Version 2.0.0 is not offered: it is signed with a key this program does not trust");
  EXPECT_EQ(error_text(call(ctx_, "updater_download")), "no pending update - call updater_check first");
  EXPECT_EQ(error_text(call(ctx_, "updater_install")), "no pending update - call updater_check first");
  // installer_path_ was set by hand above, so this counts requests for the planted installer.
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(read_file(target_), "old image");
  // ...and one signed by the program's key replaces the running image, not the named file.
  publish("the real image");
  ASSERT_TRUE(check());
  // No download came first: an install with nothing in hand fetches the installer itself.
  ASSERT_TRUE(call(ctx_, "updater_install"));
  EXPECT_EQ(read_file(target_), "the real image");
  EXPECT_EQ(read_file(elsewhere), "a program of the user's");
  (void)take_restart();
}

TEST_F(UpdaterFlow, ACachedInstallerIsVerifiedBeforeItIsInstalled) {
  // The legacy kind of signature goes through the same check, download and install.
  publish("image two", "Orvanta-2.0.0.AppImage", /*legacy=*/true);
  ASSERT_TRUE(check());
  ASSERT_TRUE(call(ctx_, "updater_download"));
  ASSERT_TRUE(call(ctx_, "updater_clear_cache"));
  EXPECT_TRUE(fs::is_empty(home_ / "cache" / "updates"));
  // Clearing drops the copy in memory along with the files; otherwise the release would still
  // count as downloaded. The count of two below confirms that the bytes were fetched again.
  EXPECT_EQ((*check())["downloaded"], false);
  ASSERT_TRUE(call(ctx_, "updater_download"));
  EXPECT_EQ(downloads(), 2u);
  // A new run: nothing in memory, a cached file changed on disk.
  (void)call(ctx_, "updater_clear_cache");
  // One character differs and the length is the same, nine bytes, so a comparison of sizes would
  // not notice. Only the signature can.
  write_file(home_ / "cache" / "updates" / "Orvanta-2.0.0.AppImage", "image twX");
  // The check reports that a file is there; it does not vouch for its content. Verification waits
  // for the install.
  EXPECT_EQ((*check())["downloaded"], true);
  paperloom_testing::LogCapture logs;
  // Empties the record, so any progress seen afterwards belongs to the install's own download.
  sink_->clear();
  // The path through the install: the cached file fails verification, a warning is logged, the
  // installer is fetched a third time and verified, and that copy is installed. A bad cache costs
  // a download and is no error for the user.
  ASSERT_TRUE(call(ctx_, "updater_install"));
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn, "updater: cached installer failed verification: installer signature verification failed: the signature does not match the installer"), 1u);
  EXPECT_EQ(downloads(), 3u);
  EXPECT_FALSE(sink_->payloads("updater://progress").empty());
  EXPECT_EQ(read_file(target_), "image two");
  // The changed file was replaced too, so the next run does not meet it again.
  EXPECT_EQ(read_file(home_ / "cache" / "updates" / "Orvanta-2.0.0.AppImage"), "image two");
  (void)take_restart();
}

TEST_F(UpdaterFlow, OutsideAnAppImageNothingIsTouched) {
  // Without the variable there is no image to replace. TearDown restores its former value.
  unsetenv("APPIMAGE");
  publish("image");
  auto info = check();
  ASSERT_TRUE(info) << error_text(info);
  EXPECT_EQ((*info)["installable"], false);  // said before anything is downloaded
  EXPECT_THAT(error_text(call(ctx_, "updater_install")), HasSubstr("was not started from an AppImage"));
  EXPECT_EQ(read_file(target_), "old image");
  // No exit was asked for: a refused install must leave the program running.
  EXPECT_FALSE(host_.exit_code);
}

// Runs only inside the child of the restart test: re-executes into the script.
TEST(RestartChild, Main) {
  // In an ordinary run of the suite the variable is unset and the test skips itself; only the test
  // below sets it, in the child's environment.
  const char* script = std::getenv("PL_RESTART_INTO");
  if (!script) GTEST_SKIP() << "only run as the restart child";
  // On success this does not return, because the process image is replaced. The failure line is
  // reached only when the exec did not work.
  exec_restart(script, {"--start-hidden", "a b"});
  FAIL() << "exec failed";
}

// Starts this test binary again with a filter for the child test, which re-executes into a small
// script. The script's output file then shows which program ran and with which arguments.
TEST(UpdaterRestart, TheProcessReExecutesIntoTheInstalledProgram) {
  TempDir dir;
  // Writes its own path and then each argument on a line of its own into a file beside it. An
  // argument holding a space shows whether arguments are split on the way.
  write_file(dir / "app", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/args\"\n");
  fs::permissions(dir / "app", fs::perms(0755));
  std::vector<std::string> env;
  // The child gets this process's environment plus two entries. All strings must be in env before
  // the pointers are taken below, as a later push_back could move them and leave envp dangling.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("PL_RESTART_INTO=" + (dir / "app").string());
  // Turns off the leak report in an AddressSanitizer build, where it could change the child's exit
  // status; other builds ignore it.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The link leads to the running executable, so the child is this same binary wherever it was
  // built.
  std::string self = "/proc/self/exe", filter = "--gtest_filter=RestartChild.Main";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the child's standard output to /dev/null, to keep its test report out of this one.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // An exec keeps the process id, so this one wait covers both the test binary and the script it
  // turns into.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Four values in order: the script's path, the option, then "a b" on a single line, which proves
  // that it arrived as one argument.
  EXPECT_EQ(read_file(dir / "args"), (dir / "app").string() + "\n--start-hidden\na b\n");
}

}  // namespace
}  // namespace paperloom_lib::commands::updater
