// The loopback server as the browser extension, the Word add-in and web pages
// meet it: real sockets, a real settings file and library index, the fake shell.
#include "app/servers/import_server.h"

#include <gtest/gtest.h>

#include <source_location>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/browser_extension/browser_extension.h"
#include "app/commands/command_test_util.h"
#include "app/servers/http.h"
#include "app/servers/word_addin/word_addin.h"
#include "app/settings/settings.h"
#include "app/shell/fake_host.h"
#include "core/citations/render.h"
#include "core/db/test_util.h"
#include "core/net/endpoints.h"
#include "testing/fixtures.h"
#include "testing/raw_http.h"
#include "testing/reconnect_flood.h"
#include "testing/slow_flood.h"

namespace paperloom_lib::commands::import_server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using paperloom_testing::http_bytes;
using paperloom_testing::RawConnection;
using paperloom_testing::RawReply;

// The CORS tests compare origins with this string byte for byte. It has no trailing slash because
// an Origin header carries none, and kSite plus "/" is one of the values the tests expect to be
// refused.
constexpr const char* kSite = "https://addin.example.test";
// Ends in its own CRLF, so it can be joined with other header lines, as in `auth + kJson`. Every
// header string handed to req() must likewise consist of complete lines.
constexpr const char* kJson = "Content-Type: application/json\r\n";

// A home of its own: the configuration folder (settings.json, the managed
// extension folder) lies in a temporary folder for the test's length.
struct ScopedConfigHome {
  paperloom_testing::TempDir dir;
  // Empty when the variable was not set at all, which differs from being set to an empty string.
  // The destructor unsets it in the first case and puts the value back in the second.
  std::optional<std::string> old;
  ScopedConfigHome() {
    // The value is copied into a string before setenv runs, since the pointer from getenv may stop
    // being valid once the variable changes.
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) old = v;
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    fs::create_directories(dir / "config" / "paperloom");
  }
  // The destructor body runs before `dir` is destroyed, so the environment points back at the old
  // folder before the temporary one goes away.
  ~ScopedConfigHome() {
    if (old) {
      ::setenv("XDG_CONFIG_HOME", old->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
};

// The fixture shared by all tests here. GoogleTest builds a new one for each test, so each gets
// its own configuration folder, library, fake shell, pairing core and port. The order of the
// members matters: `home` must set XDG_CONFIG_HOME before `paths` reads the environment, and
// `host` must exist before `main_window` is added to it.
struct Loopback : ::testing::Test {
  ScopedConfigHome home;
  AppPaths paths = AppPaths::from_environment();
  paperloom_testing::TempLibrary lib;
  shell::FakeHost host;
  // The pointer is shared with the host, so a test can look in `calls` for the focus a request or
  // deep link should cause, or for its absence.
  std::shared_ptr<shell::FakeWindow> main_window = host.add("main");
  paperloom_core::net::ScopedBase site{paperloom_core::net::endpoints::kAddinSite, kSite};
  // A core of its own: the pairing rate window outlives a reset.
  std::shared_ptr<word_addin::state::WordCore> core =
      word_addin::instance().core = std::make_shared<word_addin::state::WordCore>();
  // Declared after `host` and `core`, so it is destroyed before them. Its routes hold a pointer to
  // `host`, which has to outlive the server.
  std::unique_ptr<servers::Server> server;
  std::uint16_t port = 0;

  // The inbox and the record of seen extensions are shared by the whole process, so they are
  // cleared before the server starts. If the inbox stayed ready from an earlier test, deep link
  // imports would be emitted at once where a test expects them to be buffered. The 110 second
  // pairing wait is far longer than the roughly 5 seconds the tests poll for a prompt, so a
  // pairing runs out only where a test restarts the server with a shorter wait.
  void SetUp() override {
    paperloom_testing::write_file(lib.root() / "paperloom.json", "{}");
    inbox().reset_for_test();
    browser_extension::clear_seen_for_test();
    start(std::chrono::seconds(110));
  }

  // May be called again in the middle of a test to change the pairing wait. The new server gets
  // the same `core`, so pairing state carries over, but it usually has another port. Connections
  // opened before the call belong to the old server.
  void start(std::chrono::milliseconds pair_wait) {
    // The old server is destroyed before the new one is made, so two servers do not work on the
    // same core and fake host at once.
    server.reset();
    word_addin::api::ApiState st;
    st.core = core;
    st.host = word_addin::app_host(paths, &host);
    st.version = "9.9.9";
    st.pair_wait = pair_wait;
    // Port 0 lets the system pick a free port, so tests do not collide with a running app on the
    // default port or with each other. The port chosen is read back below, and req() uses it.
    auto s = serve_loopback(paths, &host, 0, st);
    // A failed ASSERT leaves only this function, not the test that called it. On the first start
    // that means a null `server` and a `port` of 0.
    ASSERT_TRUE(s.has_value()) << s.error().display();
    server = std::move(*s);
    port = server->port();
  }

  // For the server, an open library is a lastRoot in settings.json that exists on disk. Tests call
  // this while the server is running and expect the very next answer to reflect it, so the routes
  // must not keep a value read at start.
  void open_library() {
    ASSERT_TRUE(settings::update_settings(paths, [&](settings::AppSettings& s) {
      s.last_root = lib.root().string();
      return true;
    }));
  }

  // Sends one request and waits for the whole answer, so it blocks for as long as the server holds
  // the reply back. Tests that must act while a request is pending use RawConnection instead. The
  // views may refer to temporary strings, which live until the call's full expression ends.
  RawReply req(std::string_view method, std::string_view target, std::string_view headers = "", std::string_view body = "") {
    return paperloom_testing::raw_request(port, http_bytes(method, target, headers, body));
  }
  // The default argument is evaluated at the call, so a failure is reported at the test's line
  // rather than here. After a failure the empty object lets later lookups such as `b["code"]` give
  // null instead of throwing.
  static json body(const RawReply& r, std::source_location at = std::source_location::current()) {
    // The `false` turns off parse exceptions: bad text gives a discarded value, which the next
    // line tests for.
    json j = json::parse(r.body, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "not a JSON answer: " << r.status << " " << r.head << "\n" << r.body;
      return json::object();
    }
    return j;
  }
  // Runs a front-end command on the same paths and fake host as the server, so commands and routes
  // work on one state. The arguments pass through text because the tests build them with
  // nlohmann::json while the command layer takes its own Json type.
  paperloom_core::Result<paperloom_core::json::Json> cmd(std::string_view name, const json& args = json::object()) {
    CommandContext ctx;
    ctx.paths = paths;
    ctx.host = &host;
    ctx.events = paperloom_core::events::null_sink();
    return testing::call(ctx, name, paperloom_core::json::Json::parse(args.dump()));
  }

  // Emitted events pile up over a whole test, so the counts taken from this list are totals since
  // the test began, not since the last request.
  std::vector<shell::FakeHost::Emitted> events(std::string_view name) const {
    std::vector<shell::FakeHost::Emitted> out;
    for (auto& e : host.emitted_events()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
};

// ---- the import bridge ----

TEST_F(Loopback, ImportWithoutLibraryAnswersNoWorkspace) {
  // The same link is queued in the next test once a library is open, so the refusal here can only
  // come from the missing library.
  auto r = req("POST", "/import", kJson, R"({"url":"https://arxiv.org/abs/2401.00001"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r)["code"], "no-workspace");
  EXPECT_EQ(body(r)["error"], "no workspace open - open one in the app first");
  EXPECT_TRUE(events("import-bridge:request").empty());
}

TEST_F(Loopback, ImportQueuesTheEventAndFocusesMain) {
  open_library();
  // The prefix is matched whatever its case, and "arxiv:" counts even with nothing after it. The
  // last link carries a PMLR address in its query and must still be classed by the OpenReview
  // address it starts with.
  struct Case {
    std::string url;
    std::string kind;
  } cases[] = {
      {"https://arxiv.org/abs/2401.00001", "arxiv"},
      {"ARXIV:2401.00001", "arxiv"},
      {"arxiv:", "arxiv"},
      {"https://openreview.net/forum?id=abc&x=https://proceedings.mlr.press/v202/smith23a.html", "openreview"},
  };
  for (const auto& c : cases) {
    // The title is a field the route does not use. It must be accepted without an error, and the
    // title in the answer stays null.
    auto r = req("POST", "/import", kJson, json{{"url", c.url}, {"title", "ignored"}}.dump());
    ASSERT_EQ(r.status, 200) << c.url;
    auto b = body(r);
    EXPECT_EQ(b["code"], "queued");
    EXPECT_EQ(b["kind"], c.kind) << c.url;
    EXPECT_TRUE(b["title"].is_null());
  }
  auto ev = events("import-bridge:request");
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].payload["url"], "https://arxiv.org/abs/2401.00001");
  // The requests named no folder, so the event carries the root of the last library as its target.
  EXPECT_EQ(ev[0].payload["parentDir"], lib.root().string());
  EXPECT_NE(std::find(main_window->calls.begin(), main_window->calls.end(), "focus"), main_window->calls.end());

  // An unsupported link is answered with status 200, so a caller has to read `code` to tell it
  // from a queued one. The URL is empty here, which is why the expected message ends right after
  // the colon and blank.
  auto unsupported = req("POST", "/import", kJson, R"({"url":""})");
  EXPECT_EQ(unsupported.status, 200);
  EXPECT_EQ(body(unsupported)["code"], "unsupported");
  EXPECT_EQ(body(unsupported)["error"], "unsupported URL: ");
}

TEST_F(Loopback, ImportFolderMustLieInAnOpenLibrary) {
  open_library();
  fs::create_directories(lib.root() / "inbox");
  paperloom_testing::TempDir elsewhere;
  // The root itself counts as inside the library. The path through ".." begins with the root's
  // text but leads to a sibling of it, so comparing raw text would wrongly accept it; the decision
  // has to rest on canonical paths. Missing and relative paths are refused with the same code.
  struct Case {
    std::string dir;
    int status;
    std::string code;
  } cases[] = {
      {(lib.root() / "inbox").string(), 200, "queued"},
      {lib.root().string(), 200, "queued"},
      {"", 200, "queued"},  // as if absent: the last library
      {elsewhere.path().string(), 400, "bad-folder"},
      {(lib.root() / ".." / "x").string(), 400, "bad-folder"},
      {"/does/not/exist", 400, "bad-folder"},
      {"relative/path", 400, "bad-folder"},
  };
  for (const auto& c : cases) {
    auto r = req("POST", "/import", kJson, json{{"url", "https://arxiv.org/abs/1"}, {"parentDir", c.dir}}.dump());
    EXPECT_EQ(r.status, c.status) << c.dir;
    EXPECT_EQ(body(r)["code"], c.code) << c.dir;
  }
  // A link inside the library that leads out of it is judged by where it leads.
  fs::create_directory_symlink(elsewhere.path(), lib.root() / "out");
  auto r = req("POST", "/import", kJson, json{{"url", "https://arxiv.org/abs/1"}, {"parentDir", (lib.root() / "out").string()}}.dump());
  EXPECT_EQ(body(r)["code"], "bad-folder");
}

TEST_F(Loopback, PagesOfOtherOriginsNeverQueueAnImport) {
  open_library();
  const std::string url = R"({"url":"https://arxiv.org/abs/2401.00001"})";
  // A form or no-cors post: text/plain or form data, with the page's origin.
  for (std::string headers : {"Origin: https://evil.example\r\nContent-Type: text/plain\r\n",
                              "Origin: https://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                              "Origin: null\r\nContent-Type: application/json\r\n", "Content-Type: text/plain\r\n"}) {
    auto r = req("POST", "/import", headers, url);
    // Either status will do, since some of these requests break both the origin rule and the
    // content type rule and the order of the checks is left open. The last header set has no
    // Origin, so it is refused for its content type alone.
    EXPECT_TRUE(r.status == 403 || r.status == 415) << headers << r.status;
    EXPECT_EQ(r.body.find("queued"), std::string::npos);
  }
  // The content type is right this time, so the foreign origin is the only ground for refusal and
  // the status can be checked exactly.
  EXPECT_EQ(req("POST", "/import", "Origin: https://evil.example\r\n" + std::string(kJson), url).status, 403);
  EXPECT_EQ(req("GET", "/status", "Origin: https://evil.example\r\n").status, 403);
  EXPECT_EQ(req("POST", "/extension/setup", "Origin: https://evil.example\r\n" + std::string(kJson), "{}").status, 403);
  EXPECT_TRUE(events("import-bridge:request").empty());
  // Two origins, whichever comes first: the extension's beside a page's.
  for (std::string two : {"Origin: chrome-extension://abcdef\r\nOrigin: https://evil.example\r\n",
                          "Origin: https://evil.example\r\nOrigin: chrome-extension://abcdef\r\n"}) {
    // The answer is 400 in both orders, which shows that neither the first nor the last Origin
    // header wins. A server that looked at just one of them would accept one of these orders.
    EXPECT_EQ(req("POST", "/import", two + kJson, url).status, 400) << two;
    EXPECT_EQ(req("GET", "/status", two).status, 400) << two;
  }
  EXPECT_TRUE(events("import-bridge:request").empty());
  // The extension's own origin passes.
  EXPECT_EQ(req("POST", "/import", "Origin: chrome-extension://abcdef\r\n" + std::string(kJson), url).status, 200);
  // The count covers the whole test, so a total of 1 also confirms that none of the earlier posts
  // queued anything.
  EXPECT_EQ(events("import-bridge:request").size(), 1u);
}

TEST_F(Loopback, FrameworkRefusals) {
  // The statuses separate the kinds of fault: 405 for a known path with the wrong method, 422 for
  // valid JSON of the wrong shape (no url, or a number as parentDir), 400 for text that is not
  // JSON, and 415 for a missing content type.
  EXPECT_EQ(req("GET", "/import").status, 405);
  EXPECT_EQ(req("POST", "/status", kJson, "{}").status, 405);
  EXPECT_EQ(req("POST", "/import", kJson, R"({"nourl":1})").status, 422);
  EXPECT_EQ(req("POST", "/import", kJson, R"({"url":"x","parentDir":5})").status, 422);
  EXPECT_EQ(req("POST", "/import", kJson, "not json").status, 400);
  EXPECT_EQ(req("POST", "/extension/setup", kJson, "").status, 400);
  EXPECT_EQ(req("POST", "/extension/setup", "", "{}").status, 415);
  // A body past the limit is refused unread.
  RawConnection c(port);
  // Only the header is sent, and the 50,000,000 bytes it announces do not follow. An answer within
  // 5 seconds therefore means the server decided on Content-Length alone; had it waited for the
  // body, the read would run out of time.
  c.send("POST /import HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\nContent-Length: 50000000\r\n\r\n");
  EXPECT_EQ(c.read(std::chrono::seconds(5)).status, 413);
}

// Import requests whose JSON bodies come in just above the server's floor rate
// fill every place of the bridge and come back when closed; the extension's
// status request and an import are still answered each time, where a bridge
// that kept the flood's places would close them unanswered.
TEST_F(Loopback, ImportBodiesJustAboveTheFloorRateLeaveTheBridgeToTheExtension) {
  open_library();
  // Each request's own time, before any flood.
  const std::string status = http_bytes("GET", "/status");
  const std::string import = http_bytes("POST", "/import", kJson, R"({"url":"https://arxiv.org/abs/2401.00001"})");
  // Timed on an idle server, so the bounds below scale with the speed of the machine. Both values
  // are dereferenced later, hence the ASSERT that they are present.
  const auto status_alone = paperloom_testing::slowest_alone(port, status, 200);
  const auto import_alone = paperloom_testing::slowest_alone(port, import, 200);
  ASSERT_TRUE(status_alone && import_alone);
  // The first flood just fills the bridge's 128 places; the second leaves 1000 - 128 = 872
  // connections over, competing for each place that comes free. That excess goes into the bounds
  // below.
  for (const std::size_t flooders : {std::size_t{128}, std::size_t{1000}}) {
    SCOPED_TRACE("flood of " + std::to_string(flooders));
    // Server and flood run in one process, so each connection takes two descriptors, one per end.
    // The larger flood asks for 2 * 1000 + 512 = 2512. The skip returns from the whole test, not
    // just this pass of the loop.
    if (!paperloom_testing::ensure_open_files(2 * flooders + 512)) GTEST_SKIP() << "too few open files allowed";
    paperloom_testing::SlowFlood flood(
        port, "POST /import HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"url\":\"",
        flooders, 4400, 100000, std::chrono::minutes(4), 'a');
    // Waits up to 1000 * 10 ms = 10 seconds for every flooder to start. Measuring earlier would
    // test a bridge that is only partly occupied.
    for (int i = 0; i < 1000 && !flood.all_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(flood.all_started());
    const double taken = paperloom_testing::reopened_per_second(flood, std::chrono::milliseconds(500));
    // The allowed time grows from the slower of the two idle times, the number of flooders without
    // a place and the measured rate at which they reopen.
    const auto bound = paperloom_testing::flood_bound(std::max(*status_alone, *import_alone),
                                                      flooders > 128 ? flooders - 128 : 0, taken);
    // Taken after the flood is up, so connections closed while it was starting do not count in the
    // comparison at the end.
    const auto closed_before = flood.closed_unanswered();
    int served = 0;
    for (int round = 0; round < 20; ++round) {
      // Even rounds ask for the status and odd ones post an import, ten of each. The request may
      // take twice the bound, so a slow answer is still received and reported with its time
      // instead of being cut off at the limit.
      const auto t = paperloom_testing::timed_request(port, round % 2 == 0 ? status : import, 2 * bound.bound);
      const auto judged = paperloom_testing::round_bound(bound, t.took, std::max(*status_alone, *import_alone), flooders > 128 ? flooders - 128 : 0, flood);
      EXPECT_EQ(t.reply.status, 200) << "round " << round << " after " << t.took.count() << " ms, " << judged.describe();
      EXPECT_LE(t.took, judged.bound) << "round " << round << ", " << judged.describe();
      if (t.reply.status == 200) ++served;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(served, 20);
    // The extension got in at the flood's expense, while it held the bridge.
    EXPECT_GT(flood.closed_unanswered(), closed_before);
    // A flood that had stopped by itself would make the good answers above meaningless.
    EXPECT_TRUE(flood.running());
    flood.stop();
  }
}

// A thousand connections that send nothing, or half a header, and come back
// the moment they are closed keep every place of the bridge taken and its
// queue of connections not yet accepted full; the extension's requests, sent
// whole at once, are still answered within a second (or the flood bound of
// their own time with no flood, on a machine slow enough to need it), 19 times
// of 20 at least.
TEST_F(Loopback, AThousandReconnectingConnectionsLeaveTheBridgeToTheExtension) {
  open_library();
  constexpr std::size_t kFlood = 1000;
  if (!paperloom_testing::ensure_open_files(2 * kFlood + 512)) GTEST_SKIP() << "too few open files allowed";
  const std::string status_bytes = http_bytes("GET", "/status");
  const std::string import_bytes = http_bytes("POST", "/import", kJson, R"({"url":"https://arxiv.org/abs/2401.00001"})");
  const auto status_alone = paperloom_testing::slowest_alone(port, status_bytes, 200);
  const auto import_alone = paperloom_testing::slowest_alone(port, import_bytes, 200);
  ASSERT_TRUE(status_alone && import_alone);
  for (const std::string& head : {std::string(), std::string("GET /status HTTP/1.1\r\nHost: 127.0")}) {
    SCOPED_TRACE(head.empty() ? "silent connections" : "half a header each");
    paperloom_testing::ReconnectFlood flood(port, head, kFlood);
    for (int i = 0; i < 1000 && !flood.all_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(flood.all_started());
    const auto bound = paperloom_testing::reconnect_bound(std::max(*status_alone, *import_alone), flood, kFlood, 128);
    const auto closed_before = flood.closed_by_server();
    // Ten status and ten import requests make 20 tries, and the sum below must reach 19, so a
    // single late answer of either kind is tolerated.
    const auto status = paperloom_testing::answered_within(port, status_bytes, 200, 10, bound.bound);
    const auto import = paperloom_testing::answered_within(port, import_bytes, 200, 10, bound.bound);
    EXPECT_GE(status.in_time + import.in_time, 19)
        << "status: " << status.describe() << "; import: " << import.describe() << "; " << bound.describe();
    // The flood held the bridge throughout: its places were taken back again and again.
    EXPECT_GT(flood.closed_by_server() - closed_before, kFlood);
    EXPECT_TRUE(flood.running());
  }
}

TEST_F(Loopback, StatusReportsLibraryAndExtension) {
  auto r = req("GET", "/status");
  ASSERT_EQ(r.status, 200);
  auto b = body(r);
  EXPECT_TRUE(b["lastRoot"].is_null());
  EXPECT_EQ(b["version"], "9.9.9");
  EXPECT_EQ(b["extension"]["version"], browser_extension::builtin_version());
  EXPECT_TRUE(b["extension"]["folderVersion"].is_null());
  EXPECT_FALSE(b["extension"]["managedCopySeen"]);

  open_library();
  auto managed = req("GET", "/status", "X-Orvanta-Extension: chrome/0.3.0; install=development; managed=1\r\n");
  EXPECT_EQ(body(managed)["lastRoot"], lib.root().string());
  EXPECT_TRUE(body(managed)["extension"]["managedCopySeen"]);
  // Without a header the browser counts as "chrome".
  EXPECT_TRUE(body(req("GET", "/status"))["extension"]["managedCopySeen"]);
  // Whether the managed copy was seen is kept per browser. Chrome reported managed=1 above, yet an
  // edge request with managed=0 must get false.
  auto other = req("GET", "/status", "X-Orvanta-Extension: edge/0.3.0; managed=0\r\n");
  EXPECT_FALSE(body(other)["extension"]["managedCopySeen"]);
  // A last root that was deleted is no library.
  fs::remove_all(lib.root());
  // settings.json still names the root at this point. Null is expected because the path is checked
  // for existence when the request is answered.
  EXPECT_TRUE(body(req("GET", "/status"))["lastRoot"].is_null());
}

TEST_F(Loopback, ExtensionSetupWritesTheManagedFolder) {
  // The setup route wants a JSON content type and body even though the object is empty;
  // FrameworkRefusals shows 400 for an empty body and 415 without the type.
  auto r = req("POST", "/extension/setup", "X-Orvanta-Extension: chrome/0.2.0; managed=0\r\n" + std::string(kJson), "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = body(r);
  const fs::path dir = *browser_extension::managed_dir();
  EXPECT_EQ(b["folder"], dir.string());
  EXPECT_TRUE(fs::exists(dir / "manifest.json"));
  EXPECT_TRUE(fs::exists(dir / "pdf-dark" / "content.js"));
  auto ev = events("browser-extension:setup");
  ASSERT_EQ(ev.size(), 1u);
  // The payload is the folder as a bare string, not an object as with the import event.
  EXPECT_EQ(ev[0].payload, dir.string());
  // The setup request's own extension header counts as a sighting. SetUp cleared the record, so
  // this one entry comes from that request.
  EXPECT_EQ(browser_extension::seen().size(), 1u);
}

// ---- deep links ----

TEST_F(Loopback, DeepLinkRoutesAndRefusals) {
  paperloom_testing::LogCapture log;
  AppHandle app;
  app.host = &host;
  app.paths = paths;
  handle_deep_link(app, "paperloom://open");
  handle_deep_link(app, "paperloom://import?url=");
  // The first url parameter decides. It is empty, so the link is refused although a usable one
  // follows, which brings the second warning's count to 2.
  handle_deep_link(app, "paperloom://import?url=&url=https://arxiv.org/abs/1");
  EXPECT_EQ(log.count(paperloom_core::log::Level::Warn, "deep link: unrecognized route (expected /import)"), 1u);
  EXPECT_EQ(log.count(paperloom_core::log::Level::Warn, "deep link: missing or empty url= parameter"), 2u);

  struct Case {
    std::string link;
    bool import;
  } routes[] = {{"paperloom://import?url=x", true}, {"paperloom:import?url=x", true}, {"paperloom://other/import/?url=x", true},
                {"paperloom://open", false}};
  for (const auto& c : routes) {
    auto p = parse_link(c.link);
    std::string path = p.path;
    while (path.starts_with('/')) path.erase(0, 1);
    while (path.ends_with('/')) path.pop_back();
    EXPECT_EQ((p.host && *p.host == "import") || path == "import", c.import) << c.link;
  }
  // Plus is a blank, %2B a plus.
  auto pairs = servers::form_pairs(parse_link("paperloom://import?a=1&url=https://arxiv.org/abs/1+2%2B3").query);
  // The pairs keep the order of the query, so index 1 is `url`, after `a`.
  EXPECT_EQ(pairs[1].second, "https://arxiv.org/abs/1 2+3");

  // addLibrary counts only in the fragment, so a link that has it in the query is reported as
  // having none. The next link has a fragment, but an empty value is treated like a missing
  // parameter.
  handle_excalidraw_library_deep_link(app, "paperloom://excalidraw-lib?addLibrary=x");
  handle_excalidraw_library_deep_link(app, "paperloom://excalidraw-lib#addLibrary=");
  EXPECT_EQ(log.count(paperloom_core::log::Level::Warn, "excalidraw library deep link: missing fragment"), 1u);
  EXPECT_EQ(log.count(paperloom_core::log::Level::Warn, "excalidraw library deep link: missing addLibrary param"), 1u);
  // Other parameters ahead of addLibrary are passed over, and the value is percent-decoded before
  // it is emitted, as the payload below shows.
  handle_excalidraw_library_deep_link(app, "paperloom://excalidraw-lib#token=1&addLibrary=https%3A%2F%2Flib.example%2Fa.json");
  auto ev = events("excalidraw:add-library");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, "https://lib.example/a.json");
}

TEST_F(Loopback, DeepLinkImportsWaitForTheFrontEnd) {
  paperloom_testing::LogCapture log;
  run_deep_link_import(paths, &host, "https://arxiv.org/abs/1");
  EXPECT_EQ(log.count(paperloom_core::log::Level::Warn, "deep link: no workspace open - ignoring import"), 1u);
  open_library();
  run_deep_link_import(paths, &host, "https://example.com/x");
  EXPECT_EQ(log.count(paperloom_core::log::Level::Warn, "deep link: unsupported URL: https://example.com/x"), 1u);
  // The front end has not asked for pending imports yet, so these three are held in the inbox in
  // the order they came.
  for (int i = 1; i <= 3; ++i) run_deep_link_import(paths, &host, "https://arxiv.org/abs/" + std::to_string(i));
  EXPECT_TRUE(events("import-bridge:request").empty());
  EXPECT_TRUE(main_window->calls.empty());  // a buffered import focuses nothing
  // Taking the pending imports does two things: it hands over what was buffered, and it marks the
  // front end as ready, so link 4 below is emitted directly and focuses the window.
  auto first = cmd("import_bridge_take_pending");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0]["url"], "https://arxiv.org/abs/1");
  EXPECT_EQ((*first)[2]["kind"], "arxiv");
  // Each buffered import is handed over once; a second take finds nothing.
  EXPECT_EQ(cmd("import_bridge_take_pending")->size(), 0u);
  run_deep_link_import(paths, &host, "https://arxiv.org/abs/4");
  ASSERT_EQ(events("import-bridge:request").size(), 1u);
  EXPECT_NE(std::find(main_window->calls.begin(), main_window->calls.end(), "focus"), main_window->calls.end());
}

// ---- the Word add-in API ----

struct WordApi : Loopback {
  std::string origin_header = std::string("Origin: ").append(kSite).append("\r\n");

  // Pairs through the route, answering the prompt through the command; the token.
  std::string pair(const std::string& label = "Word on test") {
    // The pairing request stays open until the user answers, so req() would block here. Instead
    // the request is sent on a connection of its own, the prompt is picked up from the emitted
    // events and allowed through the command, and only then is the reply read from the same
    // connection. Returns an empty string if no prompt appears in about 5 seconds.
    RawConnection c(port);
    // The blanks around the code are deliberate: the route has to accept it all the same. Letter
    // case is not forgiven, as the "ab12" refusal in a later test shows.
    c.send(http_bytes("POST", "/word/v1/pair", kJson, json{{"code", " AB12 "}, {"label", label}}.dump()));
    std::optional<json> prompt;
    for (int i = 0; i < 500 && !prompt; ++i) {
      auto ev = events("word-addin:pair-request");
      // Earlier prompts stay in the event list. On a second pairing `paired_` is 1, so the loop
      // waits for a second event instead of answering the first prompt again.
      if (ev.size() > paired_) prompt = ev.back().payload;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!prompt) return "";
    ++paired_;
    auto answered = cmd("word_addin_pair_respond", json{{"id", (*prompt)["id"]}, {"allow", true}});
    EXPECT_EQ(answered.value_or(false), true);
    auto r = c.read();
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r).value("token", "");
  }
  std::size_t paired_ = 0;
};

TEST_F(WordApi, CorsAllowsOnlyTheAddinSite) {
  ASSERT_TRUE(cmd("word_addin_enable").has_value());
  for (const char* path : {"/word/v1/search", "/word/v1/styles", "/word/v1/render", "/word/v1/items", "/word/v1/open",
                           "/word/v1/status", "/word/v1/pair"}) {
    // A preflight carries no token, as browsers send it without credentials, so it has to be
    // answered before any authorization check.
    auto pre = req("OPTIONS", path, origin_header + "Access-Control-Request-Method: POST\r\n");
    EXPECT_EQ(pre.status, 204) << path;
    EXPECT_EQ(pre.header("access-control-allow-origin"), kSite);
    EXPECT_EQ(pre.header("access-control-max-age"), "600");
    EXPECT_EQ(pre.header("access-control-allow-private-network"), "true");
  }
  // The origin must match exactly: a trailing slash, http in place of https or capital letters are
  // each enough for a refusal.
  for (std::string bad : {std::string("https://evil.example"), std::string(kSite) + "/", std::string("http://addin.example.test"), std::string("HTTPS://ADDIN.EXAMPLE.TEST")}) {
    auto r = req("GET", "/word/v1/styles", "Origin: " + bad + "\r\n");
    EXPECT_EQ(r.status, 403) << bad;
    EXPECT_EQ(r.body, R"({"code":"origin","error":"This page isn't allowed to use Orvanta.","ok":false})");
    EXPECT_FALSE(r.header("access-control-allow-origin").has_value());
    EXPECT_EQ(req("OPTIONS", "/word/v1/pair", "Origin: " + bad + "\r\n").status, 403);
  }
  // No origin: no CORS headers, the gates still apply.
  auto plain = req("OPTIONS", "/word/v1/search");
  EXPECT_EQ(plain.status, 204);
  EXPECT_FALSE(plain.header("access-control-allow-origin").has_value());
  // The refusal still carries the allow-origin header. Without it the browser would hide the
  // answer from the add-in page, which could not tell a missing token from a network failure.
  auto unauth = req("GET", "/word/v1/styles", origin_header);
  EXPECT_EQ(unauth.status, 401);
  EXPECT_EQ(unauth.header("access-control-allow-origin"), kSite);  // never "*", never another page's
  EXPECT_EQ(body(unauth)["code"], "unauthorized");
  // An unknown path behind the same layers.
  EXPECT_EQ(req("GET", "/nowhere", "Origin: https://evil.example\r\n").status, 403);
  EXPECT_EQ(req("GET", "/nowhere").status, 404);
}

TEST_F(WordApi, DisabledAnswersNotSetUpButStatus) {
  // Status is the one route that answers before the add-in is enabled, and the query does not
  // disturb the match. `authorized` is null here, where no token was sent; the pairing test gets
  // false for a wrong token.
  auto st = req("GET", "/word/v1/status?x=1");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.body, R"({"app":"Orvanta","authorized":null,"libraryOpen":false,"ok":true,"setUp":false,"transport":"http","version":"9.9.9"})");
  // Even an unknown path answers not-set-up while the add-in is disabled, so that check comes
  // before the plain 404.
  for (auto [m, p] : {std::pair{"POST", "/word/v1/pair"}, std::pair{"GET", "/word/v1/search"}, std::pair{"GET", "/nowhere"}}) {
    auto r = req(m, p, kJson, std::string(m) == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(body(r)["code"], "not-set-up") << p;
  }
}

TEST_F(WordApi, PairingGivesATokenKeptOnlyAsItsDigest) {
  ASSERT_TRUE(cmd("word_addin_enable").has_value());
  open_library();
  const std::string token = pair();
  ASSERT_EQ(token.size(), 64u);
  const std::string second = pair("Second");
  EXPECT_NE(token, second);
  // The stored settings hold the digest, never the token.
  const std::string stored = paperloom_testing::read_file(paths.config_dir / "settings.json");
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_NE(stored.find(word_addin::state::sha256_hex(token)), std::string::npos);
  auto settings = core->settings();
  ASSERT_EQ(settings.connections.size(), 2u);
  EXPECT_NE(settings.connections[0].id, settings.connections[1].id);

  // The scheme is accepted as "Bearer" or "bearer" but not in capitals, and blanks around the
  // token are dropped. A bare token, another scheme or an empty value gives 401.
  struct Case {
    std::string auth;
    int status;
  } cases[] = {{"Bearer " + token, 200}, {"bearer " + second, 200}, {"Bearer   " + token + "  ", 200}, {"BEARER " + token, 401},
               {"Basic " + token, 401},  {token, 401},               {"Bearer ", 401},                   {"Bearer x", 401}};
  for (const auto& c : cases) {
    auto r = req("GET", "/word/v1/styles", "Authorization: " + c.auth + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.auth;
  }
  auto st = body(req("GET", "/word/v1/status", "Authorization: Bearer " + token + "\r\n"));
  EXPECT_EQ(st["authorized"], true);
  EXPECT_EQ(st["libraryOpen"], true);
  EXPECT_EQ(body(req("GET", "/word/v1/status", "Authorization: Bearer nope\r\n"))["authorized"], false);
  auto status = cmd("word_addin_status");
  ASSERT_TRUE(status.has_value());
  // Set by the accepted requests above, not by the pairing itself being listed.
  EXPECT_FALSE((*status)["connections"][0]["lastUsedAt"].is_null());
  EXPECT_EQ((*status)["connections"][0]["label"], "Word on test");
  EXPECT_EQ(status->dump().find("tokenSha256"), std::string::npos);

  // Disconnect stops the token at once; remove turns everything off.
  const std::string first_id = settings.connections[0].id;
  ASSERT_TRUE(cmd("word_addin_disconnect", json{{"id", first_id}}).has_value());
  EXPECT_EQ(req("GET", "/word/v1/styles", "Authorization: Bearer " + token + "\r\n").status, 401);
  EXPECT_EQ(req("GET", "/word/v1/styles", "Authorization: Bearer " + second + "\r\n").status, 200);
  auto removed = cmd("word_addin_remove");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ((*removed)["enabled"], false);
  EXPECT_TRUE((*removed)["connections"].empty());
  // After removal the answer is not-set-up rather than unauthorized: with the add-in off, the
  // token is no longer looked at.
  EXPECT_EQ(body(req("GET", "/word/v1/styles", "Authorization: Bearer " + second + "\r\n"))["code"], "not-set-up");
}

TEST_F(WordApi, PairingRefusalsAndAnAbandonedWait) {
  ASSERT_TRUE(cmd("word_addin_enable").has_value());
  EXPECT_EQ(body(req("POST", "/word/v1/pair", kJson, R"({"code":"ab12"})"))["code"], "bad-code");
  EXPECT_EQ(req("POST", "/word/v1/pair", kJson, R"({"label":"x"})").status, 422);
  {
    // The inner block exists for this object: leaving it destroys the connection and closes the
    // socket while the pairing is still waiting.
    RawConnection waiting(port);
    waiting.send(http_bytes("POST", "/word/v1/pair", kJson, R"({"code":"WXYZ","label":"<b>Word</b>"})"));
    for (int i = 0; i < 500 && !core->pending_pairing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(core->pending_pairing().has_value());
    EXPECT_EQ(core->pending_pairing()->label, "<b>Word</b>");  // the page shows it as text
    // Only one pairing can wait at a time. A second add-in is told "busy" and does not replace the
    // first prompt.
    EXPECT_EQ(body(req("POST", "/word/v1/pair", kJson, R"({"code":"ABCD"})"))["code"], "busy");
  }  // the add-in leaves mid-wait
  std::optional<json> closed;
  // The server notices the closed socket on its own threads, so the event has to be polled for.
  for (int i = 0; i < 500 && !closed; ++i) {
    auto ev = events("word-addin:pair-closed");
    if (!ev.empty()) closed = ev.front().payload;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(core->pending_pairing().has_value());
  // The slot is free again at once.
  RawConnection next(port);
  next.send(http_bytes("POST", "/word/v1/pair", kJson, R"({"code":"ABCD"})"));
  for (int i = 0; i < 500 && !core->pending_pairing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(core->pending_pairing().has_value());
  // The answer names the prompt by its id, which ties it to this pairing and not to the abandoned
  // one before it.
  EXPECT_TRUE(cmd("word_addin_pair_respond", json{{"id", core->pending_pairing()->id}, {"allow", false}}).value());
  auto declined = next.read();
  EXPECT_EQ(declined.status, 403);
  EXPECT_EQ(body(declined)["code"], "declined");
}

TEST_F(WordApi, UnansweredPairingTimesOut) {
  // Replaces the server SetUp started, so that the wait ends after 300 ms and the blocking request
  // below returns by itself.
  start(std::chrono::milliseconds(300));
  ASSERT_TRUE(cmd("word_addin_enable").has_value());
  auto r = req("POST", "/word/v1/pair", kJson, R"({"code":"AB12"})");
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(body(r)["code"], "timeout");
  // The event tells the front end to drop the prompt, and must come exactly once.
  EXPECT_EQ(events("word-addin:pair-closed").size(), 1u);
  EXPECT_FALSE(core->pending_pairing().has_value());
}

TEST_F(WordApi, CitationRoutesReadTheOpenLibrary) {
  ASSERT_TRUE(cmd("word_addin_enable").has_value());
  const std::string token = pair();
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  // The token is valid, so the missing library is the only reason for this refusal.
  EXPECT_EQ(body(req("GET", "/word/v1/search?q=x", auth))["code"], "no-library");
  EXPECT_EQ(body(req("POST", "/word/v1/items", auth + kJson, R"({"ids":["a"]})"))["code"], "no-library");
  open_library();
  {
    auto conn = paperloom_core::db::testing::must_open(lib.root());
    for (auto [id, title] : {std::pair{"p1", "Attention is all you need"}, std::pair{"p2", "Attentive readers"},
                             std::pair{"p3", "Graph networks"}}) {
      auto p = paperloom_core::db::testing::paper(id, title, {"Ada Lovelace"});
      p.folder_path = lib.paper_dir(id).string();
      paperloom_core::db::testing::must_upsert(conn, p);
    }
    (void)conn.close();
  }
  // The close above ended the shared index worker; the server opens it afresh.
  auto all = body(req("GET", "/word/v1/search", auth));
  EXPECT_EQ(all["results"].size(), 3u);
  // A limit of 0 is raised to 1, while a limit that is not a number is refused with 400 further
  // down.
  auto one = body(req("GET", "/word/v1/search?limit=0", auth));
  EXPECT_EQ(one["results"].size(), 1u);
  auto prefix = body(req("GET", "/word/v1/search?q=atten", auth));
  EXPECT_EQ(prefix["results"].size(), 2u);
  // A single letter finds nothing, although two titles and the author's first name begin with it.
  EXPECT_EQ(body(req("GET", "/word/v1/search?q=a", auth))["results"].size(), 0u);
  EXPECT_EQ(req("GET", "/word/v1/search?limit=x", auth).status, 400);
  // A repeated parameter is an error on this route, unlike in deep links, where the first one
  // counts.
  EXPECT_EQ(req("GET", "/word/v1/search?q=a&q=b", auth).status, 400);

  // The repeated p1 is reported once and the empty id is dropped without being listed as missing.
  auto items = body(req("POST", "/word/v1/items", auth + kJson, R"({"ids":["p1","p1","","zz"]})"));
  // Unknown ids first, then those whose item cannot be built (p1 has no metadata).
  EXPECT_EQ(items["missing"], json::array({"zz", "p1"}));
  EXPECT_EQ(req("POST", "/word/v1/items", auth + kJson, "{}").status, 422);

  auto open = req("POST", "/word/v1/open", auth + kJson, R"({"id":"p2"})");
  EXPECT_EQ(open.body, R"({"ok":true})");
  ASSERT_EQ(events("word-addin:open-paper").size(), 1u);
  EXPECT_EQ(events("word-addin:open-paper")[0].payload["id"], "p2");
  EXPECT_EQ(body(req("POST", "/word/v1/open", auth + kJson, R"({"id":"nope"})"))["code"], "not-found");

  // One request covers three cases: w1 brings its own item data, ghost has data neither here nor
  // in the library, and the locale is unknown.
  const json render_body = {
      {"style", {{"id", "apa"}}},
      {"locale", "xx-YY"},
      {"clusters", json::array({{{"id", "c1"}, {"items", json::array({{{"id", "w1"}}})}},
                                {{"id", "c2"}, {"items", json::array({{{"id", "ghost"}}})}}})},
      {"items", json::array({{{"id", "w1"}, {"type", "book"}, {"title", "A book"},
                              {"author", json::array({{{"family", "Hopper"}, {"given", "Grace"}}})},
                              {"issued", {{"date-parts", json::array({json::array({1952})})}}}}})}};
  auto rendered = req("POST", "/word/v1/render", auth + kJson, render_body.dump());
  ASSERT_EQ(rendered.status, 200) << rendered.body;
  auto rb = body(rendered);
  EXPECT_EQ(rb["citations"][1]["text"], "[?]");
  EXPECT_EQ(rb["notInLibrary"], json::array({"w1", "ghost"}));  // w1 came with the request
  // An unknown locale does not fail the render; it yields a warning that names the locale.
  EXPECT_NE(rb["warnings"][0].get<std::string>().find("xx-YY"), std::string::npos);
  EXPECT_NE(rb["citations"][0]["text"].get<std::string>().find("Hopper"), std::string::npos);
  // The renders of one document by one add-in continue from the last one, with
  // the same answer as a render from nothing; another document starts its own.
  json doc = render_body;
  doc["document"] = "thesis.docx";
  ASSERT_EQ(req("POST", "/word/v1/render", auth + kJson, doc.dump()).status, 200);
  doc["clusters"].push_back({{"id", "c3"}, {"items", json::array({{{"id", "w1"}, {"locator", "4"}}})}});
  // The counter belongs to the whole process, so the test compares differences. The first
  // thesis.docx render starts the document, the second raises the count by one, and the one for
  // letter.docx leaves it unchanged.
  auto continued = paperloom_core::citations::render::continued_renders();
  auto more = body(req("POST", "/word/v1/render", auth + kJson, doc.dump()));
  EXPECT_EQ(paperloom_core::citations::render::continued_renders(), continued + 1);
  ASSERT_EQ(more["citations"].size(), 3u);
  EXPECT_NE(more["citations"][2]["text"].get<std::string>().find("p. 4"), std::string::npos) << more.dump();
  doc["document"] = "letter.docx";
  auto other = body(req("POST", "/word/v1/render", auth + kJson, doc.dump()));
  EXPECT_EQ(paperloom_core::citations::render::continued_renders(), continued + 1);
  EXPECT_EQ(other["citations"], more["citations"]);
  EXPECT_EQ(other["bibliography"], more["bibliography"]);
  auto unknown = body(req("POST", "/word/v1/render", auth + kJson, json{{"style", {{"id", "nope"}}}, {"clusters", json::array()}}.dump()));
  EXPECT_EQ(unknown["code"], "render");
  auto styles = body(req("GET", "/word/v1/styles", auth));
  EXPECT_FALSE(styles["styles"].empty());
  EXPECT_FALSE(styles["locales"].empty());
}

}  // namespace
}  // namespace paperloom_lib::commands::import_server
