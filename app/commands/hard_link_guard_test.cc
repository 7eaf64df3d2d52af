// A hard link inside a library to a protected file is that file: every command
// that reads or sends a file the page names refuses it as it refuses the key,
// while a file with several names of the library's own is read as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/fs/chosen_roots.h"
#include "app/commands/command_test_util.h"
#include "core/fs/guard.h"
#include "core/text/base64.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::commands {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::FakeHttpServer;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HardLinkGuard : public ::testing::Test {
 protected:
  HardLinkGuard() {
    write_file(home / ".ssh/id_ed25519", kKey);
    write_file(lib / "notes/own.md", kOwn);
    fs::create_directories(lib / ".paperloom");
    paperloom_core::files::choose_root_for_run(lib);  // picked as a library
    // Same file system: the temporary folder holds both.
    fs::create_hard_link(home / ".ssh/id_ed25519", lib / "notes/key.png");
    fs::create_hard_link(lib / "notes/own.md", lib / "notes/own-again.png");
    server.respond("POST", "/upload", FakeHttpServer::json(R"({"ok":1})"));
  }

  struct Reader {
    std::string name;
    // The command's answer for the file at `rel` in the library.
    std::function<Result<Json>(const std::string& rel)> read;
  };

  std::vector<Reader> readers() {
    const std::string enc_key = paperloom_core::text::base64::encode(std::vector<std::uint8_t>(32, 9),
                                                                     paperloom_core::text::base64::Alphabet::UrlSafe,
                                                                     paperloom_core::text::base64::Padding::Without);
    auto at = [this](const std::string& rel) { return (lib / rel).string(); };
    return {
        {"fs_read_text", [=, this](const std::string& rel) { return call(ctx, "fs_read_text", {{"filePath", at(rel)}}); }},
        {"fs_read_binary", [=, this](const std::string& rel) { return call(ctx, "fs_read_binary", {{"filePath", at(rel)}}); }},
        {"assistant_read_file",
         [=, this](const std::string& rel) { return call(ctx, "assistant_read_file", {{"rootPath", lib.string()}, {"path", rel}}); }},
        {"notes_inline_assets",
         [=, this](const std::string& rel) -> Result<Json> {
           auto r = call(ctx, "notes_inline_assets", {{"paths", {at(rel)}}});
           // An asset that may not be read is left out of the answer.
           if (r && !r->contains(at(rel))) return std::unexpected(Error::msg(std::string(paperloom_core::files::kProtectedText)));
           return r;
         }},
        {"org_share_upload_blob",
         [=, this](const std::string& rel) {
           return call(ctx, "org_share_upload_blob",
                       {{"args", {{"url", server.base_url() + "/upload"}, {"token", "t"}, {"filePath", at(rel)}}}});
         }},
        {"web_share_upload_file",
         [=, this](const std::string& rel) {
           return call(ctx, "web_share_upload_file",
                       {{"args",
                         {{"url", server.base_url() + "/upload"},
                          {"token", "t"},
                          {"encKey", enc_key},
                          {"fileId", "f1"},
                          {"source", {{"path", at(rel)}}}}}});
         }},
    };
  }

  // The text fs_read_text answers, or its refusal.
  std::string read_text(const fs::path& p) {
    auto r = call(ctx, "fs_read_text", {{"filePath", p.string()}});
    return r && r->is_string() ? r->get<std::string>() : "refused: " + error_text(r);
  }

  // Whether the key's bytes went anywhere: an answer or the upload site.
  bool leaked(const Result<Json>& r) {
    const std::string b64 = paperloom_core::text::base64_encode(kKey);
    if (r && (r->dump().find(kKey) != std::string::npos || r->dump().find(b64) != std::string::npos)) return true;
    for (const auto& req : server.requests()) {
      if (req.body.find(kKey) != std::string::npos) return true;
      for (const auto& [_, part] : req.parts)
        if (part.content.find(kKey) != std::string::npos) return true;
    }
    return false;
  }

  static constexpr std::string_view kKey = "-----BEGIN OPENSSH PRIVATE KEY----- FAKE-KEY-0123456789";
  static constexpr std::string_view kOwn = "# Own note";
  TempDir tmp;
  fs::path home = tmp / "home", lib = home / "lib";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
  ScopedEnv data_env{"XDG_DATA_HOME", (home / ".local/share").string()};
  FakeHttpServer server;
  CommandContext ctx;
};

TEST_F(HardLinkGuard, ALinkToAKeyIsRefusedByEveryReaderAndSender) {
  const std::string denied(paperloom_core::files::kProtectedText);
  for (const auto& reader : readers()) {
    server.clear_requests();
    const auto r = reader.read("notes/key.png");
    EXPECT_EQ(error_text(r), denied) << reader.name;
    EXPECT_FALSE(leaked(r)) << reader.name;
    EXPECT_TRUE(server.requests().empty()) << reader.name;
  }
  // A file of the library's own with two names is cleared and read.
  for (const auto& reader : readers()) {
    const auto r = reader.read("notes/own-again.png");
    EXPECT_TRUE(r) << reader.name << ": " << error_text(r);
  }
}

// The key's other names are found wherever in the protected folders they lie,
// and one that the guard cannot look through leaves no file with several names
// cleared (as long as it stays closed).
TEST_F(HardLinkGuard, AFileWithSeveralNamesIsClearedOnlyWhenEveryProtectedPlaceWasSeen) {
  const std::string denied(paperloom_core::files::kProtectedText);
  write_file(home / ".gnupg/private-keys-v1.d/deep/k.key", "GPG-SECRET");
  fs::create_hard_link(home / ".gnupg/private-keys-v1.d/deep/k.key", lib / "notes/gpg.txt");
  EXPECT_EQ(error_text(call(ctx, "fs_read_text", {{"filePath", (lib / "notes/gpg.txt").string()}})), denied);

  write_file(lib / "notes/single.md", kOwn);
  fs::create_directories(home / ".aws/closed");
  fs::permissions(home / ".aws/closed", fs::perms::none);
  {
    paperloom_testing::WithoutFilePowers ordinary;
    ASSERT_EQ(ordinary.problem(), "") << ordinary.kept();
    EXPECT_EQ(error_text(call(ctx, "fs_read_text", {{"filePath", (lib / "notes/own-again.png").string()}})), denied);
    // A file with one name is judged by its name alone.
    EXPECT_EQ(read_text(lib / "notes/single.md"), kOwn);
  }
  fs::permissions(home / ".aws/closed", fs::perms::owner_all);
  EXPECT_EQ(read_text(lib / "notes/own-again.png"), kOwn);
}

}  // namespace
}  // namespace paperloom_lib::commands
