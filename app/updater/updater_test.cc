// Namespace paperloom_lib::commands::updater, the path its callers name; it lives in app/updater/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/process/config.h"
#include "app/updater/feed.h"
#include "app/updater/install.h"
#include "app/updater/minisign.h"
#include "app/updater/test_keys.h"
#include "core/text/base64.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::commands::updater {
namespace {

// The test's own folders and files, and the tools it runs.
using namespace paperloom_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Gives the error's display text, or an empty string for a success, so a call that wrongly
// succeeds fails the text comparison instead of reading an error that isn't there.
template <class T>
std::string err_of(const paperloom_core::Result<T>& r) {
  return r ? std::string() : r.error().display();
}

// Signs one installer in both signature forms the test keys can make and expects each to verify,
// then spoils one input at a time: the content, the key, the trusted comment and the encodings.
TEST(UpdaterSignature, FullMinisignVerification) {
  TempDir dir;
  Keys keys(dir / "a");
  Keys other(dir / "b");
  const std::string installer = "an installer\n";
  for (bool legacy : {false, true}) {
    const std::string sig = keys.sign(installer, legacy);
    EXPECT_TRUE(verify_installer(installer, sig, keys.pubkey_b64())) << legacy;
    // The same 13 bytes but for the last one, so the refusal can't come from a difference in
    // length.
    auto changed = verify_installer("an installer!", sig, keys.pubkey_b64());
    ASSERT_FALSE(changed);
    EXPECT_THAT(changed.error().display(), StartsWith("installer signature verification failed: "));
    auto wrong_key = verify_installer(installer, sig, other.pubkey_b64());
    ASSERT_FALSE(wrong_key);
    // A signature by a different key is told apart from a bad one, so the message can say which it
    // was.
    EXPECT_THAT(wrong_key.error().display(), HasSubstr("another key"));
  }
  // The trusted comment is covered by the global signature.
  auto text = paperloom_core::text::base64::decode_padded(keys.sign(installer));
  // The signature travels as base64 around minisign's text, so it is decoded here, edited as text
  // and encoded again below.
  std::string sig_text(text->begin(), text->end());
  const auto at = sig_text.find("release 2.0.0");
  ASSERT_NE(at, std::string::npos);
  // Both strings are 13 characters long, so only the version digits change and the rest of the
  // signature text stays as signed. The assertion above matters: replace throws if it is given
  // npos.
  sig_text.replace(at, 13, "release 9.9.9");
  auto forged = verify_installer(installer, b64(sig_text), keys.pubkey_b64());
  ASSERT_FALSE(forged);
  EXPECT_THAT(forged.error().display(), HasSubstr("trusted comment"));
  // Each of the next three inputs fails at its own stage: the signature's outer base64, the
  // minisign text inside it, and the base64 of the public key.
  EXPECT_THAT(verify_installer(installer, "not base64!", keys.pubkey_b64()).error().display(), StartsWith("invalid signature base64: "));
  EXPECT_THAT(verify_installer(installer, b64("junk"), keys.pubkey_b64()).error().display(), StartsWith("bad update signature: "));
  EXPECT_THAT(verify_installer(installer, keys.sign(installer), "@@").error().display(), StartsWith("invalid pubkey base64: "));
  // The built-in key reads as a key: a signature of another key fails on its id.
  const auto built_in = build_context().updater_pubkey;
  EXPECT_THAT(verify_installer(installer, keys.sign(installer), built_in).error().display(), HasSubstr("another key"));
}

TEST(UpdaterFeed, TemplatesVersionsNamesAndDates) {
  // The target placeholder stands twice in the template to show that every occurrence is replaced,
  // not just the first.
  EXPECT_EQ(expand_endpoint_template("https://h/u/{{target}}/{{arch}}/{{current_version}}/{{target}}", "1.1.117"),
            "https://h/u/linux/x86_64/1.1.117/linux");
  // Components compare as numbers from the left: the minor version 2 beats 1, so the 117 after it
  // no longer counts.
  EXPECT_EQ(compare_versions("1.2.0", "1.1.117"), 1);
  EXPECT_EQ(compare_versions("1.1.117", "1.1.117"), 0);
  // A pre-release ranks below its own release. Its numeric parts also compare as numbers: as text,
  // rc.10 would sort before rc.2.
  EXPECT_EQ(compare_versions("1.2.0-rc.1", "1.2.0"), -1);
  EXPECT_EQ(compare_versions("1.2.0-rc.2", "1.2.0-rc.10"), -1);
  // A leading v and the build metadata after the plus sign take no part in the comparison.
  EXPECT_EQ(compare_versions("v2.0.0+build", "2.0.0"), 0);
  Release r;
  r.version = "1.2.0";
  // The name comes from the last path segment of the URL. An empty segment gives a name built from
  // the version and platform, a colon or star becomes an underscore, outer dots are dropped, and a
  // name of nothing but dots falls back to a fixed one. The query is cut off, while %20 stays
  // encoded.
  for (const auto& [url, name] : std::vector<std::pair<std::string, std::string>>{
           {"https://h/d/", "installer-1.2.0-linux-x86_64"},
           {"https://h/d/app:latest*.AppImage", "app_latest_.AppImage"},
           {"https://h/d/..AppImage.", "AppImage"},
           {"https://h/d/...", "update-installer"},
           {"https://h/d/a%20b.AppImage?x=1", "a%20b.AppImage"}}) {
    r.url = url;
    EXPECT_EQ(cache_file_name(r), name) << url;
  }
  // The text keeps the feed's own offset instead of converting to UTC. The hour has no leading
  // zero, and the fraction loses its trailing zeros but keeps at least one digit: .250 becomes
  // .25, and no fraction becomes .0.
  EXPECT_EQ(release_date_text("2025-01-15T12:30:00Z"), "2025-01-15 12:30:00.0 +00:00:00");
  EXPECT_EQ(release_date_text("2025-01-15T02:03:04.250+02:00"), "2025-01-15 2:03:04.25 +02:00:00");
  // A date that can't be read fails the whole feed, even though its version, URL and signature are
  // all present.
  auto bad_date = parse_feed(R"({"version":"2.0.0","pub_date":"yesterday","url":"u","signature":"s"})", "1.0.0");
  EXPECT_THAT(err_of(bad_date), StartsWith("invalid value for `pub_date`"));
  // The more specific appimage entry has no signature, so the plain linux-x86_64 entry is chosen.
  auto feed = parse_feed(R"({"version":"v2.0.0","platforms":{"linux-x86_64":{"url":"b","signature":"sb"},
                             "linux-x86_64-appimage":{"url":"a"}}})", "1.0.0");
  // Two levels are checked: that parsing succeeded, and that it found a newer release.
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
  // The version is judged before the signature: 0.9.0 is older than 1.0.0, so the answer is a
  // success holding nothing, not a complaint that the release is unsigned.
  auto old_unsigned = parse_feed(R"({"version":"0.9.0","platforms":{"linux-x86_64":{"url":"b"}}})", "1.0.0");
  ASSERT_TRUE(old_unsigned);
  EXPECT_FALSE(*old_unsigned);
}

// What a check can know before the installer is fetched: whose key signed the release.
TEST(UpdaterSignature, TheCheckRefusesAnotherKeysOrADamagedSignature) {
  TempDir dir;
  Keys keys(dir / "a");
  Keys other(dir / "b");
  // Only the signature and the key are passed in, not the signed content, so this works before any
  // download.
  EXPECT_TRUE(check_release_signature(keys.sign("x"), keys.pubkey_b64()));
  EXPECT_TRUE(check_release_signature(keys.sign("x", /*legacy=*/true), keys.pubkey_b64()));
  auto text = paperloom_core::text::base64::decode_padded(keys.sign("x"));
  std::string forged(text->begin(), text->end());
  // The edited trusted comment breaks the global signature, which can be checked without the
  // installer.
  forged.replace(forged.find("release 2.0.0"), 13, "release 9.9.9");
  struct Case {
    // Text that isn't base64 and base64 that isn't a signature share one message here, while
    // verify_installer reports them separately.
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

// A tar.gz installer made with tar(1): `.AppImage` member kinds.
std::string targz(const fs::path& dir, const std::function<void(const fs::path&)>& fill) {
  fs::create_directories(dir / "in");
  fill(dir / "in");
  // With -C and a dot the members are stored relative to the input folder, as ./README for
  // example, so the temporary path doesn't get into the archive.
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
  // Falling back to an empty string turns a failed extraction into a plain mismatch instead of an
  // access to a missing value.
  EXPECT_EQ(image_from_installer(good).value_or(""), "image from tar");
  // The image is 14 bytes, so a limit of 4 must refuse it rather than return a shortened image.
  EXPECT_THAT(err_of(image_from_installer(good, 4)), HasSubstr("larger than 4 bytes"));
  // The member's name fits but its type does not: a symbolic link is refused, so an archive can't
  // point the install at some other file.
  const auto link = targz(dir / "link", [](const fs::path& in) { fs::create_symlink("/etc/passwd", in / "Orvanta.AppImage"); });
  EXPECT_THAT(err_of(image_from_installer(link)), HasSubstr("is not a regular file"));
  const auto none = targz(dir / "none", [](const fs::path& in) { write_file(in / "x", "y"); });
  EXPECT_THAT(err_of(image_from_installer(none)), HasSubstr("holds no .AppImage"));
  // A failed install leaves the old file as it was.
  write_file(dir / "t.AppImage", "old");
  // The link archive holds no usable image, so this install fails before the target is replaced.
  EXPECT_FALSE(install_image(dir / "t.AppImage", link));
  EXPECT_EQ(read_file(dir / "t.AppImage"), "old");
  // Installing only replaces an existing file: a missing target is an error and isn't created.
  EXPECT_FALSE(install_image(dir / "missing.AppImage", "new"));
  EXPECT_FALSE(fs::exists(dir / "missing.AppImage"));
  // The archive's own bytes are passed in, and what lands in the target is the image unpacked from
  // them.
  ASSERT_TRUE(install_image(dir / "t.AppImage", good));
  EXPECT_EQ(read_file(dir / "t.AppImage"), "image from tar");
  // Neither the failed installs nor the successful one may leave a temporary file beside the
  // target.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tmp.")));
}

}  // namespace
}  // namespace paperloom_lib::commands::updater
