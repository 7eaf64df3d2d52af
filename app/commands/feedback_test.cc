#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/chosen_roots.h"
#include "app/commands/command_test_util.h"
#include "app/diagnostics/system_profile.h"
#include "app/settings/settings.h"
#include "core/account/session.h"
#include "core/fs/scope.h"
#include "core/text/base64.h"
#include "app/commands/http.h"
#include "core/net/http.h"
#include "testing/fake_http.h"
#include "testing/git_servers.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The stand-in account service (testing/account_service/standin.py), which
// parses the multipart form as the real service would and gives it back.
class StandIn {
 public:
  // Port 0 lets the system pick a free port, and the number it chose is then read from the log.
  // The login that follows fetches the token which the tests pass as apiKey.
  StandIn() : proc_({"python3", (paperloom_testing::source_dir() / "testing/account_service/standin.py").string(), "--port", "0",
                     "--no-mfa", "--user", "ana@example.org:secret"},
                    dir_ / "standin.log"),
              port_(paperloom_testing::wait_for_listening(dir_ / "standin.log")) {
    // The checks here are EXPECT and not ASSERT, because ASSERT returns from the function and
    // cannot be used in a constructor. After a failed start the token stays empty and the test
    // goes on.
    EXPECT_NE(port_, 0) << "the stand-in did not start";
    paperloom_core::net::Request login;
    login.method = "POST";
    login.url = url() + "/api/auth/login";
    login.headers = {{"Content-Type", "application/json"}};
    login.body = R"({"email":"ana@example.org","password":"secret"})";
    auto r = http::client().send(login);
    EXPECT_TRUE(r && r->ok());
    if (r && r->ok()) token_ = Json::parse(r->body).value("token", "");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& token() const { return token_; }
  // Asks the service anew each time and lists the submissions in the order they came. A failed
  // request gives an empty list.
  Json received() const {
    auto r = http::client().get(url() + "/__standin/feedback");
    return r && r->ok() ? Json::parse(r->body)["feedback"] : Json::array();
  }

 private:
  // Members are built in this order, and the constructor relies on it: the folder has to exist
  // before the process writes its log there, and the process has to run before its port can be
  // read.
  TempDir dir_;
  paperloom_testing::BackgroundProcess proc_;
  int port_;
  std::string token_;
};

// Signed in to `site` while it lasts, with the test's folders picked in a dialog.
struct SignedIn {
  // The stored token is a fixed text, not one the service gave out. Feedback carries the apiKey of
  // the call, so the session matters here only for the site it names.
  explicit SignedIn(const std::string& site, std::vector<fs::path> picked = {}) {
    paperloom_core::account::session::store_session("session-token", site);
    for (const auto& p : picked) paperloom_core::files::note_picked(p);
  }
  // Session and noted places outlive a test unless they are cleared, and a later test that expects
  // to be signed out would then find a session.
  ~SignedIn() {
    paperloom_core::account::session::store_session(std::nullopt, std::nullopt);
    paperloom_core::files::forget_noted_places();
  }
};

// Builds a call's arguments from defaults. A key in `extra` replaces the default of the same name
// or is added, and the whole goes under "args".
Json feedback(const std::string& base, Json extra = Json::object()) {
  Json a = {{"baseUrl", base}, {"apiKey", " session "}, {"anonymous", false}, {"comment", "Great app\n\nDiagnostics: x"},
            {"attachmentPaths", Json::array()}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return {{"args", a}};
}

TEST(Feedback, TheFormTheServiceReceives) {
  TempDir dir;
  StandIn site;
  SignedIn signed_in(site.url(), {dir.path()});
  write_file(dir / "paper.pdf", "%PDF-1.4 tiny");
  // An ending with no known type, to bring out the fallback application/octet-stream.
  write_file(dir / "trace.zzq", std::string(70000, 'z'));
  // The blanks and slashes around the address and the key must be trimmed, or the address would
  // not match the signed-in site and the service would not know the key.
  auto r = call("submit_feedback", feedback("  " + site.url() + "///  ",
                                            {{"apiKey", " " + site.token() + " "}, {"name", " Ada "}, {"email", "ada@example.org"},
                                             {"appVersion", " 1.1.117 "}, {"platform", "  "}, {"overallRating", 5},
                                             {"attachmentPaths", {(dir / "paper.pdf").string(), (dir / "trace.zzq").string()}}}));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["status"], 201);
  EXPECT_EQ(Json::parse((*r)["body"].get<std::string>())["message"], "Thanks for the feedback.");
  const Json got = site.received().at(0);
  // The platform is missing from the list because it held only blanks. The encoding comes before
  // the comment it describes.
  EXPECT_EQ(got["order"], Json::parse(R"(["is_anonymous","comment_encoding","comment","name","email","app_version",
                                          "overall_rating","attachments[]","attachments[]"])"));
  EXPECT_EQ(got["fields"]["is_anonymous"], "0");
  EXPECT_EQ(got["fields"]["comment"], "Great app\n\nDiagnostics: x");  // sent as Base64
  // The name keeps its blanks, while the app version below loses them.
  EXPECT_EQ(got["fields"]["name"], " Ada ");
  EXPECT_EQ(got["fields"]["app_version"], "1.1.117");
  EXPECT_EQ(got["fields"]["overall_rating"], "5");
  // "%PDF-1.4 tiny" is 13 bytes long.
  EXPECT_EQ(got["files"][0], Json::parse(R"({"name":"attachments[]","filename":"paper.pdf","type":"application/pdf","size":13})"));
  EXPECT_EQ(got["files"][1]["type"], "application/octet-stream");
  EXPECT_EQ(got["files"][1]["size"], 70000);
}

TEST(Feedback, AnonymousRatingsAndAnswers) {
  StandIn site;
  std::optional<SignedIn> signed_in(std::in_place, site.url());
  // Anonymous feedback drops the name and email even when the call gives them, and a rating of 6
  // is left out without an error. An empty comment is still sent.
  auto r = call("submit_feedback", feedback(site.url(), {{"apiKey", site.token()}, {"anonymous", true}, {"name", "Ada"},
                                                         {"email", "a@b"}, {"comment", ""}, {"overallRating", 6}}));
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_TRUE(call("submit_feedback", feedback(site.url(), {{"apiKey", site.token()}, {"name", ""}, {"email", "a@b"}, {"overallRating", 0}})));
  const Json got = site.received();
  EXPECT_EQ(got[0]["order"], Json::parse(R"(["is_anonymous","comment_encoding","comment"])"));
  EXPECT_EQ(got[0]["fields"]["is_anonymous"], "1");
  EXPECT_EQ(got[0]["fields"]["comment"], "");
  // Not anonymous this time: the email is sent, while the empty name and the rating of 0 are left
  // out.
  EXPECT_EQ(got[1]["order"], Json::parse(R"(["is_anonymous","comment_encoding","comment","email"])"));
  // The service's refusals come back as answers, not errors.
  auto refused = call("submit_feedback", feedback(site.url(), {{"apiKey", "not-a-session"}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["status"], 401);
  FakeHttpServer other;
  // The old session has to end before the new one begins. Its destructor clears the store, and
  // would wipe the new session if it ran later.
  signed_in.reset();
  signed_in.emplace(other.base_url());
  other.respond("POST", "/api/feedback", FakeHttpServer::json(R"({"error":"too short"})", 422));
  EXPECT_EQ(call("submit_feedback", feedback(other.base_url())), Json::parse(R"({"ok":false,"status":422,"body":"{\"error\":\"too short\"}"})"));
  other.respond("POST", "/api/feedback", FakeHttpServer::json("", 204));
  EXPECT_EQ(call("submit_feedback", feedback(other.base_url())), Json::parse(R"({"ok":true,"status":204,"body":""})"));
  // A rating of 300 fails the whole call, unlike the 6 and 0 above, which were only left out.
  EXPECT_FALSE(call("submit_feedback", feedback(other.base_url(), {{"overallRating", 300}})));
}

TEST(Feedback, RefusedBeforeSending) {
  FakeHttpServer site;
  SignedIn signed_in(site.base_url());
  // With address and key both missing, the address is reported: "///" has nothing left once its
  // slashes are trimmed.
  EXPECT_EQ(error_text(call("submit_feedback", feedback("///", {{"apiKey", "  "}}))), "missing base url");
  EXPECT_EQ(error_text(call("submit_feedback", feedback(site.base_url(), {{"apiKey", "  "}}))), "missing api key");
  EXPECT_THAT(error_text(call("submit_feedback", feedback(site.base_url(), {{"attachmentPaths", {"/nonexistent/x.pdf"}}}))),
              StartsWith("failed to read attachment /nonexistent/x.pdf: No such file"));
  EXPECT_EQ(error_text(call("submit_feedback", feedback("http://example.invalid"))),
            "feedback goes only to the account site " + site.base_url() + ", not to http://example.invalid");
  // None of the four refused calls may have reached the server.
  EXPECT_TRUE(site.requests().empty());
}

// The feedback goes only to the site the user signed in to, whatever address
// the call names, and carries only files of a library or picked in a dialog,
// never a key, named or reached through a link.
TEST(Feedback, OnlyToTheSignedInSiteAndOnlyFilesThePageMayUse) {
  TempDir dir;
  FakeHttpServer site, elsewhere;
  // Both servers would accept feedback, so every refusal below is the program's own, and a request
  // sent to the wrong place would show up in the record.
  site.respond("POST", "/api/feedback", FakeHttpServer::json("", 204));
  elsewhere.respond("POST", "/api/feedback", FakeHttpServer::json("", 204));
  // No SignedIn exists yet, so there is no site the feedback could go to.
  EXPECT_EQ(error_text(call("submit_feedback", feedback(site.base_url()))), "sign in to the account site to send feedback");
  const fs::path lib = dir / "lib", home = dir / "home";
  fs::create_directories(lib / ".paperloom");
  paperloom_core::files::choose_root_for_run(lib);  // picked as a library
  write_file(home / ".ssh" / "id_ed25519", "KEY");
  write_file(lib / "shot.png", "png");
  write_file(dir / "loose.txt", "loose");
  // The link lies inside the library, where files may be read, but leads to the key outside it.
  // Only a check of the target can refuse it.
  fs::create_symlink(home / ".ssh" / "id_ed25519", lib / "key.txt");
  const char* old_home = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  {
    SignedIn signed_in(site.base_url());
    EXPECT_EQ(error_text(call("submit_feedback", feedback(elsewhere.base_url()))),
              "feedback goes only to the account site " + site.base_url() + ", not to " + elsewhere.base_url());
    const std::string denied = "access denied: path is a protected credential location";
    // The key in the home folder is neither in a library nor picked, yet it gets the credential
    // message, so that check goes before the one on places.
    const std::pair<fs::path, std::string> refused[] = {
        {home / ".ssh" / "id_ed25519", denied},
        {lib / "key.txt", denied},
        {dir / "loose.txt", "not allowed to read " + (dir / "loose.txt").string() +
                                ": only files inside a library, the program's own export folder, or picked in a file dialog are used"}};
    for (const auto& [path, why] : refused) {
      EXPECT_EQ(error_text(call("submit_feedback", feedback(site.base_url(), {{"attachmentPaths", {path.string()}}}))),
                "failed to read attachment " + path.string() + ": " + why);
    }
    EXPECT_TRUE(site.requests().empty());
    EXPECT_TRUE(elsewhere.requests().empty());
    // The slash at the end of the address makes no difference to the comparison with the signed-in
    // site.
    ASSERT_TRUE(call("submit_feedback", feedback(site.base_url() + "/", {{"attachmentPaths", {(lib / "shot.png").string()}}})));
    EXPECT_EQ(site.requests().size(), 1u);
    // The same file was refused a moment ago; being noted as picked is all that changes.
    paperloom_core::files::note_picked(dir / "loose.txt");
    ASSERT_TRUE(call("submit_feedback", feedback(site.base_url(), {{"attachmentPaths", {(dir / "loose.txt").string()}}})));
  }
  // If HOME was not set before, it is removed again, since an empty value is not the same as none.
  old_home ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
  EXPECT_TRUE(elsewhere.requests().empty());
}

// ---- system profile, memory, battery --------------------------------------------------

TEST(SystemProfile, DistributionLabels) {
  using O = std::optional<std::string>;
  namespace sp = system_profile;
  // Only the part of the version before the dot is kept: "24.04" gives 24.
  EXPECT_EQ(sp::os_version_from("ID=ubuntu\nVERSION_ID=\"24.04\"\n", std::nullopt), O("ubuntu-24"));
  EXPECT_EQ(sp::os_version_from("ID=arch\n", std::nullopt), O("arch"));
  // The name is cut to 16 characters and the version to 6, so "abcdefghij-klmnopqrs" becomes
  // "abcdefghij-klmno" and 12345678 becomes 123456.
  EXPECT_EQ(sp::os_version_from("ID=abcdefghij-klmnopqrs\nVERSION_ID=12345678\n", std::nullopt), O("abcdefghij-klmno-123456"));
  EXPECT_EQ(sp::os_version_from("ID=\"Open SUSE!\"\n", std::nullopt), O("opensuse"));
  // No character of this name may stay in a label, so there is no label at all, not an empty one.
  EXPECT_EQ(sp::os_version_from("ID=\u00e9\u00e9\n", std::nullopt), std::nullopt);
  // Without the first text the release comes from the second, and the name is plain "linux".
  EXPECT_EQ(sp::os_version_from(std::nullopt, "DISTRIB_RELEASE=22.04\n"), O("linux-22"));
  auto p = call("system_profile");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["os"], "linux");
  // Holds only where the tests run on 64-bit x86.
  EXPECT_EQ((*p)["arch"], "x86_64");
  EXPECT_GT((*p)["totalMemoryBytes"].get<std::uint64_t>(), 0u);
}

TEST(SystemProfile, MemoryCountsEachProcessOfTheTreeOnce) {
  TempDir dir;
  const long page = ::sysconf(_SC_PAGESIZE);
  // 10 (the program) with a thread folder and children 11 and 12; 12 has 13; 20 is unrelated.
  auto proc = [&](long pid, long ppid, long pages, bool statm = true) {
    const fs::path d = dir / std::to_string(pid);
    // A thread folder, such as 10/task/1010 for process 10. Threads share their process's memory,
    // so counting them too would make the sum too large.
    fs::create_directories(d / "task" / std::to_string(pid + 1000));
    std::string stat = std::to_string(pid) + " (some prog) S " + std::to_string(ppid);
    // Fields 1 to 4 are the pid, name, state and parent. Zeros fill 5 to 23, which puts the
    // resident pages in field 24. The name holds a blank, so splitting the line at blanks alone
    // would shift every field after it.
    for (int f = 5; f <= 23; ++f) stat += " 0";
    stat += " " + std::to_string(pages) + " 0\n";
    write_file(d / "stat", stat);
    if (statm) write_file(d / "statm", "999 " + std::to_string(pages) + " 0 0 0 0 0\n");
  };
  proc(10, 1, 100);
  proc(11, 10, 10);
  // Without statm the pages have to come from the stat line, and the 20 still count in the sum
  // below.
  proc(12, 10, 20, /*statm=*/false);
  proc(13, 12, 1);
  proc(20, 1, 5000);
  write_file(dir / "meminfo", "MemTotal: 1 kB\n");
  // The sum is 131 pages, or 536576 bytes with pages of 4096. Process 13 counts as a grandchild,
  // and the 5000 pages of process 20 stay out.
  EXPECT_EQ(system_profile::memory_in_use(dir.path(), 10), static_cast<std::uint64_t>((100 + 10 + 20 + 1) * page));
  // A process that is not there gives no value rather than 0.
  EXPECT_EQ(system_profile::memory_in_use(dir.path(), 99), std::nullopt);
  // The real program: its own resident memory at least, counted once however many threads it has.
  auto real = call("app_memory_usage");
  ASSERT_TRUE(real);
  EXPECT_GT(real->get<std::uint64_t>(), 0u);
}

TEST(Battery, FromAPowerSupplyFolder) {
  TempDir home;
  CommandContext ctx;
  ctx.paths.config_dir = home / "config";
  const fs::path ps = home / "ps";
  // The command takes its folder from this setting, so the test does not depend on the machine's
  // own battery.
  ASSERT_TRUE(settings::write_extra(ctx.paths, "diagnostics", Json{{"powerSupplyDir", ps.string()}}));
  EXPECT_FALSE(call(ctx, "battery_status"));  // no folder: the facility's error
  auto supply = [&](const std::string& name, std::map<std::string, std::string> files) {
    fs::create_directories(ps / name);
    for (const auto& [k, v] : files) write_file(ps / name / k, v + "\n");
  };
  supply("AC", {{"type", "Mains"}, {"online", "1"}});
  // The folder can be read but holds no battery, which is a null answer and not an error.
  EXPECT_EQ(call(ctx, "battery_status"), Json(nullptr));
  // Scope "Device" marks the battery of an attached device such as a mouse, so its 5 percent must
  // not pass for the computer's.
  supply("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}, {"status", "Discharging"}});
  EXPECT_EQ(call(ctx, "battery_status"), Json(nullptr));
  // There is no capacity file, so the percentage comes from the energy: 456 of 1000 is 45.6,
  // rounded to 46.
  supply("BAT0", {{"type", "Battery"}, {"energy_now", "456"}, {"energy_full", "1000"}, {"status", "Discharging"}});
  EXPECT_EQ(call(ctx, "battery_status"), Json::parse(R"({"percent":46,"charging":false})"));
  // A full battery is reported as charging, though its status is not "Charging".
  write_file(ps / "BAT0" / "status", "Full\n");
  write_file(ps / "BAT0" / "energy_now", "1000\n");
  EXPECT_EQ(call(ctx, "battery_status"), Json::parse(R"({"percent":100,"charging":true})"));
}

}  // namespace
}  // namespace paperloom_lib::commands
