#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/commands/command_test_util.h"
#include "app/updater/feed.h"
#include "app/updater/install.h"
#include "app/updater/minisign.h"
#include "app/process/config.h"
#include "app/process/restart.h"
#include "app/settings/settings.h"
#include "app/shell/fake_host.h"
#include "core/text/base64.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/process.h"

extern char** environ;

namespace paperloom_lib::commands::updater {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::read_file;
using paperloom_testing::run_process;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

template <class T>
std::string err_of(const paperloom_core::Result<T>& r) {
  return r ? std::string() : r.error().display();
}

std::string b64(std::string_view s) { return paperloom_core::text::base64_encode(s); }

// A minisign key pair made for the test, and signatures of files with it.
struct Keys {
  explicit Keys(const fs::path& dir) : dir_(dir) {
    auto r = run_process({"minisign", "-G", "-W", "-f", "-p", (dir / "k.pub").string(), "-s", (dir / "k.sec").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  std::string pubkey_b64() const { return b64(read_file(dir_ / "k.pub")); }
  std::string sign(std::string_view bytes, bool legacy = false) const {
    write_file(dir_ / "payload", bytes);
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "k.sec").string(), "-m", (dir_ / "payload").string(),
                                     "-x", (dir_ / "payload.minisig").string(), "-t", "release 2.0.0"};
    if (legacy) argv.push_back("-l");
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return b64(read_file(dir_ / "payload.minisig"));
  }
  fs::path dir_;
};

TEST(UpdaterSignature, FullMinisignVerification) {
  TempDir dir;
  Keys keys(dir / "a");
  Keys other(dir / "b");
  const std::string installer = "an installer\n";
  for (bool legacy : {false, true}) {
    const std::string sig = keys.sign(installer, legacy);
    EXPECT_TRUE(verify_installer(installer, sig, keys.pubkey_b64())) << legacy;
    auto changed = verify_installer("an installer!", sig, keys.pubkey_b64());
    ASSERT_FALSE(changed);
    EXPECT_THAT(changed.error().display(), StartsWith("installer signature verification failed: "));
    auto wrong_key = verify_installer(installer, sig, other.pubkey_b64());
    ASSERT_FALSE(wrong_key);
    EXPECT_THAT(wrong_key.error().display(), HasSubstr("another key"));
  }
  // The trusted comment is covered by the global signature.
  auto text = paperloom_core::text::base64::decode_padded(keys.sign(installer));
  std::string sig_text(text->begin(), text->end());
  const auto at = sig_text.find("release 2.0.0");
  ASSERT_NE(at, std::string::npos);
  sig_text.replace(at, 13, "release 9.9.9");
  auto forged = verify_installer(installer, b64(sig_text), keys.pubkey_b64());
  ASSERT_FALSE(forged);
  EXPECT_THAT(forged.error().display(), HasSubstr("trusted comment"));
  EXPECT_THAT(verify_installer(installer, "not base64!", keys.pubkey_b64()).error().display(), StartsWith("invalid signature base64: "));
  EXPECT_THAT(verify_installer(installer, b64("junk"), keys.pubkey_b64()).error().display(), StartsWith("bad update signature: "));
  EXPECT_THAT(verify_installer(installer, keys.sign(installer), "@@").error().display(), StartsWith("invalid pubkey base64: "));
  // The built-in key reads as a key: a signature of another key fails on its id.
  const auto built_in = build_context().updater_pubkey;
  EXPECT_THAT(verify_installer(installer, keys.sign(installer), built_in).error().display(), HasSubstr("another key"));
}

TEST(UpdaterFeed, TemplatesVersionsNamesAndDates) {
  EXPECT_EQ(expand_endpoint_template("https://h/u/{{target}}/{{arch}}/{{current_version}}/{{target}}", "1.1.117"),
            "https://h/u/linux/x86_64/1.1.117/linux");
  EXPECT_EQ(compare_versions("1.2.0", "1.1.117"), 1);
  EXPECT_EQ(compare_versions("1.1.117", "1.1.117"), 0);
  EXPECT_EQ(compare_versions("1.2.0-rc.1", "1.2.0"), -1);
  EXPECT_EQ(compare_versions("1.2.0-rc.2", "1.2.0-rc.10"), -1);
  EXPECT_EQ(compare_versions("v2.0.0+build", "2.0.0"), 0);
  Release r;
  r.version = "1.2.0";
  for (const auto& [url, name] : std::vector<std::pair<std::string, std::string>>{
           {"https://h/d/", "installer-1.2.0-linux-x86_64"},
           {"https://h/d/app:latest*.AppImage", "app_latest_.AppImage"},
           {"https://h/d/..AppImage.", "AppImage"},
           {"https://h/d/...", "update-installer"},
           {"https://h/d/a%20b.AppImage?x=1", "a%20b.AppImage"}}) {
    r.url = url;
    EXPECT_EQ(cache_file_name(r), name) << url;
  }
  EXPECT_EQ(release_date_text("2025-01-15T12:30:00Z"), "2025-01-15 12:30:00.0 +00:00:00");
  EXPECT_EQ(release_date_text("2025-01-15T02:03:04.250+02:00"), "2025-01-15 2:03:04.25 +02:00:00");
  auto bad_date = parse_feed(R"({"version":"2.0.0","pub_date":"yesterday","url":"u","signature":"s"})", "1.0.0");
  EXPECT_THAT(err_of(bad_date), StartsWith("invalid value for `pub_date`"));
  auto feed = parse_feed(R"({"version":"v2.0.0","platforms":{"linux-x86_64":{"url":"b","signature":"sb"},
                             "linux-x86_64-appimage":{"url":"a"}}})", "1.0.0");
  ASSERT_TRUE(feed && *feed);
  EXPECT_EQ((*feed)->url, "b");  // the first entry with both a URL and a signature
  EXPECT_FALSE((*feed)->notes);
  // An unsigned newer release is refused as unsigned, not as a missing platform.
  struct Case {
    const char* feed;
    const char* error;
  } refused[] = {
      {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"b"}}})", "Version 2.0.0 is not offered: it is not signed"},
      {R"({"version":"2.0.0","url":"b"})", "Version 2.0.0 is not offered: it is not signed"},
      {R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"b","signature":"s"}}})",
       "the update feed has no entry for linux-x86_64"},
  };
  for (const auto& c : refused) EXPECT_EQ(err_of(parse_feed(c.feed, "1.0.0")), c.error) << c.feed;
  auto old_unsigned = parse_feed(R"({"version":"0.9.0","platforms":{"linux-x86_64":{"url":"b"}}})", "1.0.0");
  ASSERT_TRUE(old_unsigned);
  EXPECT_FALSE(*old_unsigned);
}

// What a check can know before the installer is fetched: whose key signed the release.
TEST(UpdaterSignature, TheCheckRefusesAnotherKeysOrADamagedSignature) {
  TempDir dir;
  Keys keys(dir / "a");
  Keys other(dir / "b");
  EXPECT_TRUE(check_release_signature(keys.sign("x"), keys.pubkey_b64()));
  EXPECT_TRUE(check_release_signature(keys.sign("x", /*legacy=*/true), keys.pubkey_b64()));
  auto text = paperloom_core::text::base64::decode_padded(keys.sign("x"));
  std::string forged(text->begin(), text->end());
  forged.replace(forged.find("release 2.0.0"), 13, "release 9.9.9");
  struct Case {
    std::string signature, key, error;
  } cases[] = {
      {other.sign("x"), keys.pubkey_b64(), "it is signed with a key this program does not trust"},
      {b64(forged), keys.pubkey_b64(), "its signature was not made with the key this program trusts"},
      {b64("junk"), keys.pubkey_b64(), "its signature is damaged or is not a minisign signature"},
      {"not base64!", keys.pubkey_b64(), "its signature is damaged or is not a minisign signature"},
      {keys.sign("x"), "@@", "this program's update key is missing or damaged, so no release can be trusted"},
  };
  for (const auto& c : cases) {
    auto r = check_release_signature(c.signature, c.key);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
}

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
    if (const char* was = std::getenv("APPIMAGE")) appimage_before_ = was;
    ::setenv("APPIMAGE", target_.c_str(), 1);
    set_settings({});
    // No pending release from an earlier test.
    server_.respond("GET", "/none.json", FakeHttpServer::json("", 204));
    (void)call(ctx_, "updater_check", {{"endpoint", server_.base_url() + "/none.json"}});
    server_.clear_requests();
  }
  void TearDown() override {
    appimage_before_ ? ::setenv("APPIMAGE", appimage_before_->c_str(), 1) : ::unsetenv("APPIMAGE");
  }
  void set_settings(Json extra) {
    Json d = {{"updaterCaFile", server_.ca_file().string()}};
    for (auto& [k, v] : extra.items()) d[k] = v;
    ASSERT_TRUE(settings::write_extra(ctx_.paths, "diagnostics", d));
  }
  void publish(const std::string& installer, const std::string& name = "Orvanta-2.0.0.AppImage", bool legacy = false) {
    installer_path_ = "/dl/" + name;
    server_.respond("GET", installer_path_, {200, installer, "application/octet-stream"});
    Json feed = {{"version", "2.0.0"}, {"notes", "New things"}, {"pub_date", "2025-01-15T12:30:00Z"},
                 {"platforms", {{"linux-x86_64-appimage", {{"url", server_.base_url() + installer_path_},
                                                           {"signature", keys_.sign(installer, legacy)}}}}}};
    server_.respond("GET", "/updates/app/linux-x86_64/latest.json", FakeHttpServer::json(feed.dump()));
  }
  Result<Json> check() { return call(ctx_, "updater_check", {{"endpoint", "  " + server_.base_url() + "/updates/app/{{target}}-{{arch}}/latest.json  "}}); }
  std::size_t downloads() const { return server_.count("GET", installer_path_); }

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
  EXPECT_EQ(*info, Json::parse(R"({"version":"2.0.0","currentVersion":"1.1.117","notes":"New things",
                                   "date":"2025-01-15 12:30:00.0 +00:00:00","downloaded":false,"installable":true})"));
  ASSERT_TRUE(call(ctx_, "updater_download")) ;
  const auto progress = sink_->payloads("updater://progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["downloaded"], image.size());
  EXPECT_EQ(progress.back()["total"], image.size());
  EXPECT_EQ(read_file(home_ / "cache" / "updates" / "Orvanta-2.0.0.AppImage"), image);
  EXPECT_EQ((*check())["downloaded"], true);
  ASSERT_TRUE(call(ctx_, "updater_download"));  // held: no second request
  EXPECT_EQ(downloads(), 1u);

  const int old_fd = ::open(target_.c_str(), O_RDONLY);
  ASSERT_TRUE(call(ctx_, "updater_install"));
  EXPECT_EQ(downloads(), 1u);  // from memory
  EXPECT_EQ(read_file(target_), image);
  struct stat st{};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  char old[16] = {};
  EXPECT_EQ(::pread(old_fd, old, sizeof old, 0), 9);
  EXPECT_STREQ(old, "old image");  // the running image's open file keeps its bytes
  ::close(old_fd);
  EXPECT_EQ(host_.exit_code, 0);
  EXPECT_EQ(take_restart(), target_);
  EXPECT_EQ(error_text(call(ctx_, "updater_install")), "no pending update - call updater_check first");
}

TEST_F(UpdaterFlow, NoUpdateStatusesAndRefusedEndpoints) {
  EXPECT_EQ(error_text(call(ctx_, "updater_download")), "no pending update - call updater_check first");
  write_file(home_ / "cache" / "updates" / "stale.AppImage.partial", "x");
  server_.respond("GET", "/updates/app/linux-x86_64/latest.json", FakeHttpServer::json("", 204));
  EXPECT_EQ(check(), Json(nullptr));
  EXPECT_TRUE(fs::is_empty(home_ / "cache" / "updates"));
  server_.respond("GET", "/updates/app/linux-x86_64/latest.json", FakeHttpServer::json(R"({"version":"1.1.117","url":"u","signature":"s"})"));
  EXPECT_EQ(check(), Json(nullptr));
  for (int status : {404, 500}) {
    server_.respond("GET", "/updates/app/linux-x86_64/latest.json", FakeHttpServer::json("{}", status));
    EXPECT_THAT(error_text(check()), StartsWith("update check failed: ")) << status;
  }
  EXPECT_THAT(error_text(call(ctx_, "updater_check", {{"endpoint", "  "}})),
              StartsWith("The update server address is not a full web address: "));
  EXPECT_EQ(error_text(call(ctx_, "updater_check", {{"endpoint", "http://127.0.0.1:1/x.json"}})),
            "The update server address must begin with https:// (it is http://127.0.0.1:1/x.json)");
  // The system's authorities do not know the test CA.
  set_settings({{"updaterCaFile", (home_ / "missing.pem").string()}});
  publish("x");
  EXPECT_THAT(error_text(check()), StartsWith("update check failed: "));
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
  EXPECT_EQ(error_text(check()), "Version 2.0.0 is not offered: it is signed with a key this program does not trust");
  EXPECT_EQ(error_text(call(ctx_, "updater_download")), "no pending update - call updater_check first");
  EXPECT_EQ(error_text(call(ctx_, "updater_install")), "no pending update - call updater_check first");
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn, "updater: release refused at the check"), 1u);
  // A release offered earlier is forgotten when the next check refuses it.
  config_.updater_pubkey = keys_.pubkey_b64();
  ASSERT_TRUE(check());
  config_.updater_pubkey = stranger.pubkey_b64();
  EXPECT_FALSE(check());
  EXPECT_EQ(error_text(call(ctx_, "updater_download")), "no pending update - call updater_check first");
}

TEST_F(UpdaterFlow, BadSignatureAndStalledBodyFailTheDownload) {
  publish("the real image");
  server_.respond("GET", installer_path_, {200, "a changed image", "application/octet-stream"});
  ASSERT_TRUE(check());
  EXPECT_THAT(error_text(call(ctx_, "updater_download")), StartsWith("download failed: installer signature verification failed: "));
  EXPECT_FALSE(fs::exists(home_ / "cache" / "updates" / "Orvanta-2.0.0.AppImage"));
  FakeHttpServer::Response stalled{200, std::string(100000, 'S'), "application/octet-stream"};
  stalled.pause_at = 1000;
  stalled.pause_ms = 3000;
  server_.respond("GET", installer_path_, stalled);
  set_settings({{"updaterTimeoutMs", 500}});
  EXPECT_THAT(error_text(call(ctx_, "updater_download")), StartsWith("download failed: "));
  // The entry stayed: a later download tries again without a check.
  set_settings({});
  server_.respond("GET", installer_path_, {200, "the real image", "application/octet-stream"});
  EXPECT_TRUE(call(ctx_, "updater_download"));
}

// What the settings file says about trust is not read: a key and an install
// target written there (by a page's file call, say) change nothing.
TEST_F(UpdaterFlow, TheSettingsFileNamesNeitherTheKeyNorTheInstallTarget) {
  fs::create_directories(home_ / "planted-keys");
  Keys planted{home_ / "planted-keys"};
  const fs::path elsewhere = home_ / "bin" / "tool";
  write_file(elsewhere, "a program of the user's");
  set_settings({{"updaterPublicKey", planted.pubkey_b64()}, {"updateInstallTarget", elsewhere.string()}});
  // An installer signed by the planted key is refused...
  const std::string evil = "an image signed by the planted key";
  installer_path_ = "/dl/Orvanta-2.0.0.AppImage";
  server_.respond("GET", installer_path_, {200, evil, "application/octet-stream"});
  Json feed = {{"version", "2.0.0"}, {"platforms", {{"linux-x86_64-appimage", {{"url", server_.base_url() + installer_path_},
                                                                                {"signature", planted.sign(evil, false)}}}}}};
  server_.respond("GET", "/updates/app/linux-x86_64/latest.json", FakeHttpServer::json(feed.dump()));
  EXPECT_EQ(error_text(check()), "Version 2.0.0 is not offered: it is signed with a key this program does not trust");
  EXPECT_EQ(error_text(call(ctx_, "updater_download")), "no pending update - call updater_check first");
  EXPECT_EQ(error_text(call(ctx_, "updater_install")), "no pending update - call updater_check first");
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(read_file(target_), "old image");
  // ...and one signed by the program's key replaces the running image, not the named file.
  publish("the real image");
  ASSERT_TRUE(check());
  ASSERT_TRUE(call(ctx_, "updater_install"));
  EXPECT_EQ(read_file(target_), "the real image");
  EXPECT_EQ(read_file(elsewhere), "a program of the user's");
  (void)take_restart();
}

TEST_F(UpdaterFlow, ACachedInstallerIsVerifiedBeforeItIsInstalled) {
  publish("image two", "Orvanta-2.0.0.AppImage", /*legacy=*/true);
  ASSERT_TRUE(check());
  ASSERT_TRUE(call(ctx_, "updater_download"));
  ASSERT_TRUE(call(ctx_, "updater_clear_cache"));
  EXPECT_TRUE(fs::is_empty(home_ / "cache" / "updates"));
  EXPECT_EQ((*check())["downloaded"], false);
  ASSERT_TRUE(call(ctx_, "updater_download"));
  EXPECT_EQ(downloads(), 2u);
  // A new run: nothing in memory, a cached file changed on disk.
  (void)call(ctx_, "updater_clear_cache");
  write_file(home_ / "cache" / "updates" / "Orvanta-2.0.0.AppImage", "image twX");
  EXPECT_EQ((*check())["downloaded"], true);
  paperloom_testing::LogCapture logs;
  sink_->clear();
  ASSERT_TRUE(call(ctx_, "updater_install"));
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn, "updater: cached installer failed verification: installer signature verification failed: the signature does not match the installer"), 1u);
  EXPECT_EQ(downloads(), 3u);
  EXPECT_FALSE(sink_->payloads("updater://progress").empty());
  EXPECT_EQ(read_file(target_), "image two");
  EXPECT_EQ(read_file(home_ / "cache" / "updates" / "Orvanta-2.0.0.AppImage"), "image two");
  (void)take_restart();
}

// A tar.gz installer made with tar(1): `.AppImage` member kinds.
std::string targz(const fs::path& dir, const std::function<void(const fs::path&)>& fill) {
  fs::create_directories(dir / "in");
  fill(dir / "in");
  auto r = run_process({"tar", "-czf", (dir / "out.tar.gz").string(), "-C", (dir / "in").string(), "."});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_file(dir / "out.tar.gz");
}

TEST(UpdaterInstall, TarMembersAndTargets) {
  TempDir dir;
  const auto good = targz(dir / "good", [](const fs::path& in) {
    write_file(in / "README", "r");
    write_file(in / "Orvanta.AppImage", "image from tar");
  });
  EXPECT_EQ(image_from_installer(good).value_or(""), "image from tar");
  EXPECT_THAT(err_of(image_from_installer(good, 4)), HasSubstr("larger than 4 bytes"));
  const auto link = targz(dir / "link", [](const fs::path& in) { fs::create_symlink("/etc/passwd", in / "Orvanta.AppImage"); });
  EXPECT_THAT(err_of(image_from_installer(link)), HasSubstr("is not a regular file"));
  const auto none = targz(dir / "none", [](const fs::path& in) { write_file(in / "x", "y"); });
  EXPECT_THAT(err_of(image_from_installer(none)), HasSubstr("holds no .AppImage"));
  // A failed install leaves the old file as it was.
  write_file(dir / "t.AppImage", "old");
  EXPECT_FALSE(install_image(dir / "t.AppImage", link));
  EXPECT_EQ(read_file(dir / "t.AppImage"), "old");
  EXPECT_FALSE(install_image(dir / "missing.AppImage", "new"));
  EXPECT_FALSE(fs::exists(dir / "missing.AppImage"));
  ASSERT_TRUE(install_image(dir / "t.AppImage", good));
  EXPECT_EQ(read_file(dir / "t.AppImage"), "image from tar");
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tmp.")));
}

TEST_F(UpdaterFlow, OutsideAnAppImageNothingIsTouched) {
  unsetenv("APPIMAGE");
  publish("image");
  auto info = check();
  ASSERT_TRUE(info) << error_text(info);
  EXPECT_EQ((*info)["installable"], false);  // said before anything is downloaded
  EXPECT_THAT(error_text(call(ctx_, "updater_install")), HasSubstr("was not started from an AppImage"));
  EXPECT_EQ(read_file(target_), "old image");
  EXPECT_FALSE(host_.exit_code);
}

// Runs only inside the child of the restart test: re-executes into the script.
TEST(RestartChild, Main) {
  const char* script = std::getenv("PL_RESTART_INTO");
  if (!script) GTEST_SKIP() << "only run as the restart child";
  exec_restart(script, {"--start-hidden", "a b"});
  FAIL() << "exec failed";
}

TEST(UpdaterRestart, TheProcessReExecutesIntoTheInstalledProgram) {
  TempDir dir;
  write_file(dir / "app", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/args\"\n");
  fs::permissions(dir / "app", fs::perms(0755));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("PL_RESTART_INTO=" + (dir / "app").string());
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=RestartChild.Main";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir / "args"), (dir / "app").string() + "\n--start-hidden\na b\n");
}

}  // namespace
}  // namespace paperloom_lib::commands::updater
