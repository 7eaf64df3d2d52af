// The loopback server against Debian's Chromium (one launch, driven by
// ui/testing/loopback-browser.mjs): web pages of other origins are refused on
// every route, the add-in's origin searches with its token, and the managed
// extension folder, loaded into the browser, hands a link over. The bridge takes
// any free port, and the extension folder is written for that port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/browser_extension/browser_extension.h"
#include "app/servers/import_server.h"
#include "app/servers/word_addin/word_addin.h"
#include "app/settings/settings.h"
#include "app/shell/fake_host.h"
#include "core/db/test_util.h"
#include "core/net/endpoints.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::commands::import_server {
namespace {

namespace fs = std::filesystem;

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(LoopbackInChromium, PagesRefusedAddinServedExtensionImports) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  paperloom_testing::TempDir home;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  AppPaths paths = AppPaths::from_environment();
  paperloom_testing::TempLibrary lib;
  paperloom_testing::write_file(lib.root() / "paperloom.json", "{}");
  ASSERT_TRUE(settings::update_settings(paths, [&](settings::AppSettings& s) {
    s.last_root = lib.root().string();
    return true;
  }));
  {
    auto conn = paperloom_core::db::testing::must_open(lib.root());
    auto p = paperloom_core::db::testing::paper("p1", "Attention is all you need", {"Ada Lovelace"});
    p.folder_path = lib.paper_dir("p1").string();
    paperloom_core::db::testing::must_upsert(conn, p);
    (void)conn.close();
  }

  const std::uint16_t site_port = free_port();
  paperloom_core::net::ScopedBase site(paperloom_core::net::endpoints::kAddinSite, "http://127.0.0.1:" + std::to_string(site_port));
  shell::FakeHost host;
  host.add("main");
  auto core = std::make_shared<word_addin::state::WordCore>();
  core->set_enabled(true);
  const std::string token = word_addin::state::new_token();
  core->add_connection({"c1", "Word", 1, word_addin::state::sha256_hex(token)});
  word_addin::api::ApiState st;
  st.core = core;
  st.host = word_addin::app_host(paths, &host);
  st.version = "9.9.9";
  auto server = serve_loopback(paths, &host, 0, st);
  ASSERT_TRUE(server.has_value()) << server.error().display();
  const std::uint16_t bridge_port = (*server)->port();
  ASSERT_NE(bridge_port, 0);
  browser_extension::set_bridge_port(bridge_port);
  auto dir = browser_extension::set_up();
  browser_extension::set_bridge_port(0);
  ASSERT_TRUE(dir.has_value()) << dir.error().display();
  browser_extension::clear_seen_for_test();

  auto run = paperloom_testing::run_process(
      {"node", (paperloom_testing::source_dir() / "ui/testing/loopback-browser.mjs").string(), std::to_string(bridge_port),
       std::to_string(site_port), token, dir->string()},
      {}, std::chrono::seconds(240));
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto out = nlohmann::json::parse(run.out.substr(run.out.rfind("\n{") == std::string::npos ? 0 : run.out.rfind("\n{") + 1));

  // Another origin: every JSON call is stopped at the preflight or refused, and
  // no no-cors post queues an import.
  for (const auto& r : out["foreign"]) {
    EXPECT_EQ(r["cors"], "blocked") << r.dump();
  }
  // The add-in's origin, with its token.
  EXPECT_EQ(out["addin"]["status"], 200);
  EXPECT_EQ(out["addin"]["authorized"], true);
  ASSERT_EQ(out["addin"]["body"]["results"].size(), 1u);
  EXPECT_EQ(out["addin"]["body"]["results"][0]["id"], "p1");
  // The extension: its status call carried the header of the managed copy, and
  // its import reached the app as the one import request.
  EXPECT_EQ(out["extension"]["status"]["ok"], true) << out["extension"].dump();
  EXPECT_EQ(out["extension"]["answer"]["code"], "queued") << out["extension"].dump();
  auto seen = browser_extension::seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].browser, "chrome");
  EXPECT_TRUE(seen[0].managed);
  EXPECT_EQ(seen[0].install_type, "development");
  std::vector<std::string> imported;
  for (const auto& e : host.emitted_events()) {
    if (e.event == "import-bridge:request") imported.push_back(e.payload["url"].get<std::string>());
  }
  EXPECT_EQ(imported, std::vector<std::string>{"https://arxiv.org/abs/2401.00003"});
  browser_extension::clear_seen_for_test();
}

}  // namespace
}  // namespace paperloom_lib::commands::import_server
