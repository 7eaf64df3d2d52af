#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "app/commands/command_test_util.h"
#include "app/keychain/secret_store.h"
#include "app/shell/fake_host.h"
#include "core/fetch/zotero/link.h"
#include "core/fetch/zotero/sync.h"
#include "core/fetch/zotero/web.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/zotero_fixtures.h"
#include "testing/zotero_web_fake.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using testing::call;
using testing::error_text;
namespace net = paperloom_core::net;
namespace web = paperloom_core::fetch::zotero::web;

// Retries wait through this instead of the clock.
class RecordedWaits {
 public:
  RecordedWaits() {
    web::set_sleeper_for_tests([this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    });
  }
  ~RecordedWaits() { web::set_sleeper_for_tests({}); }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

Json web_test(const std::string& user, const std::string& key) {
  auto r = call("zotero_test_web", {{"args", {{"userId", user}, {"apiKey", key}}}});
  EXPECT_TRUE(r) << error_text(r);
  return r ? *r : Json();
}

TEST(ZoteroTestLocal, CountsOrSaysWhy) {
  TempDir tmp;
  {
    paperloom_testing::zotero::ZoteroDataDir z(tmp / "Zotero");
    auto item = z.add_item("book", "BOOK0001");
    z.add_attachment(item, "ATT00001", 0, "application/pdf", "storage:a.pdf");
  }
  auto ok = call("zotero_test_local", {{"args", {{"dataDir", (tmp / "Zotero").string()}}}});
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(ok->dump(), R"({"ok":true,"error":null,"itemCount":2,"attachmentCount":1})");
  auto missing = call("zotero_test_local", {{"args", Json::array({(tmp / "none").string()})}});
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["error"], "There is no folder " + (tmp / "none").string() +
                                    ". Choose the folder that holds zotero.sqlite; Zotero names its data folder under "
                                    "Settings ▸ Advanced ▸ Files and Folders.");
  EXPECT_TRUE((*missing)["itemCount"].is_null());
}

TEST(ZoteroTestWeb, RetriesJudgesTheFinalStatusAndChecksTheUserId) {
  FakeHttpServer api;
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  RecordedWaits waits;
  FakeHttpServer::Response busy;
  busy.status = 503;
  busy.headers = {{"Retry-After", "1"}};
  FakeHttpServer::Response fine;
  fine.headers = {{"Total-Results", "42"}};
  api.respond_sequence("GET", "/users/123/items", {busy, fine});
  auto r = web_test(" 123 ", "secret");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["itemCount"], 42);
  EXPECT_EQ(waits.waits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(reqs[0].header("zotero-api-version"), "3");
  EXPECT_EQ(reqs[0].param("limit"), "1");

  FakeHttpServer::Response refused;
  refused.status = 403;
  api.respond("GET", "/users/7/items", refused);
  r = web_test("7", "bad");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "Zotero refused the API key. Make a key that may read this library at "
                       "zotero.org/settings/keys and save it here.");

  FakeHttpServer::Response limited;
  limited.status = 429;
  limited.headers = {{"Retry-After", "100000"}};
  api.respond("GET", "/users/8/items", limited);
  r = web_test("8", "k");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(api.count("GET", "/users/8/items"), 4u);
  for (auto w : waits.waits()) EXPECT_LE(w, web::kMaxServerWait);

  FakeHttpServer::Response unimplemented;
  unimplemented.status = 501;
  api.respond("GET", "/users/9/items", unimplemented);
  EXPECT_EQ(web_test("9", "k")["ok"], false);
  EXPECT_EQ(api.count("GET", "/users/9/items"), 1u);

  {
    net::ScopedBase nobody(net::endpoints::kZoteroApi, "http://127.0.0.1:9");
    EXPECT_EQ(web_test("10", "k")["error"],
              "Couldn't reach the Zotero web library. Check the connection to the internet, then test again.");
  }

  EXPECT_EQ(web_test("   ", "k")["error"], "user id is empty");
  EXPECT_EQ(web_test("1/../../groups/2", "k")["error"], "user id must be digits only");
  EXPECT_EQ(web_test("5", "  ")["error"], "API key is empty");
}

TEST(ZoteroConnector, PingAnswersWithinItsLimit) {
  FakeHttpServer connector;
  {
    net::ScopedBase base(net::endpoints::kZoteroConnector, connector.base_url());
    connector.respond("GET", "/connector/ping", FakeHttpServer::Response{200, "Zotero is running", "text/plain"});
    EXPECT_EQ(*call("zotero_local_connector_ping"), true);
    FakeHttpServer::Response silent;
    silent.delay_ms = 4000;
    connector.respond("GET", "/connector/ping", silent);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(*call("zotero_local_connector_ping"), false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  }
  net::ScopedBase nobody(net::endpoints::kZoteroConnector, "http://127.0.0.1:9");
  EXPECT_EQ(*call("zotero_local_connector_ping"), false);
}

TEST(ZoteroPushLocal, SendsInBatchesAndSkipsLinkedPapers) {
  FakeHttpServer connector;
  net::ScopedBase base(net::endpoints::kZoteroConnector, connector.base_url());
  int calls = 0;
  connector.on("POST", "/connector/saveItems", [&](const FakeHttpServer::Request&) {
    return ++calls == 2 ? FakeHttpServer::Response{500, std::string(400, 'e'), "text/plain"} : FakeHttpServer::Response{201, ""};
  });
  TempLibrary lib;
  auto linked = lib.paper_dir("linked");
  paperloom_testing::write_file(linked / "metadata.yaml", "title: \"L\"\n");
  ASSERT_TRUE(paperloom_core::fetch::zotero::link::write_link(linked, paperloom_core::fetch::zotero::link::ZoteroLink::make("users/1", "K")));
  Json items = Json::array();
  std::vector<std::string> ids;
  for (int i = 0; i < 121; ++i) {
    items.push_back(Json{{"itemType", "journalArticle"}, {"title", "P" + std::to_string(i)}});
    ids.push_back(i == 0 ? "linked" : "p" + std::to_string(i));
  }
  auto r = call("zotero_push_local", {{"args", {{"items", items}, {"rootPath", lib.root().string()}, {"paperIds", ids}}}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["alreadyLinked"], 1);
  EXPECT_EQ((*r)["pushed"], 70);
  EXPECT_EQ((*r)["failed"], 50);
  ASSERT_EQ((*r)["errors"].size(), 1u);
  EXPECT_EQ((*r)["errors"][0], "HTTP 500: " + std::string(300, 'e') + "\u2026");
  auto reqs = connector.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto body = paperloom_core::json::parse_value(reqs[0].body).value();
  EXPECT_EQ(body["items"].size(), 50u);
  EXPECT_EQ(body["sessionID"].get<std::string>().size(), 36u);
  EXPECT_EQ(reqs[0].header("x-zotero-connector-api-version"), "2");

  auto outside = call("zotero_push_local", {{"args", {{"items", items}, {"rootPath", "/tmp"}}}});
  EXPECT_FALSE(outside);
}

TEST(ZoteroPushWeb, LinksCreatedItemsAddsNotesAndReportsRefusals) {
  FakeHttpServer api;
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  TempLibrary lib;
  auto folder = lib.paper_dir("paper-a");
  paperloom_testing::write_file(folder / "metadata.yaml", "title: \"A\"\n");
  std::vector<std::string> bodies;
  api.on("POST", "/users/55/items", [&](const FakeHttpServer::Request& req) {
    bodies.push_back(req.body);
    if (bodies.size() == 1) {
      return FakeHttpServer::json(R"({"successful":{"0":{"key":"ABCD2345","version":3,"data":{"itemType":"journalArticle","title":"A"}}},
        "success":{"0":"ABCD2345"},"failed":{"1":{"code":413,"message":"Request too large"}}})");
    }
    if (bodies.size() == 2) return FakeHttpServer::json("[]");
    return FakeHttpServer::json("not json");
  });
  Json items = Json::array({Json{{"itemType", "journalArticle"}, {"title", "A"}, {"notes", Json::array({"one", Json{{"note", " two "}}, 3})}},
                            Json{{"itemType", "book"}, {"title", "B"}}});
  auto r = call("zotero_push_web", {{"args", {{"userId", "55"}, {"apiKey", "k"}, {"items", items},
                                             {"rootPath", lib.root().string()}, {"paperIds", {"paper-a", "nope"}}}}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["pushed"], 1);
  EXPECT_EQ((*r)["failed"], 1);
  EXPECT_EQ((*r)["errors"], Json::array({"code 413: Request too large"}));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].find("notes"), std::string::npos);
  auto notes = paperloom_core::json::parse_value(bodies[1]).value();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["note"], "two");
  EXPECT_EQ(notes[0]["parentItem"], "ABCD2345");
  auto l = paperloom_core::fetch::zotero::link::read_link(folder);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->library, "users/55");
  EXPECT_EQ(l->key, "ABCD2345");

  // Already linked now: skipped. A 2xx answer that says nothing readable sends nothing.
  auto again = call("zotero_push_web", {{"args", {{"userId", "55"}, {"apiKey", "k"}, {"items", Json::array({items[0], items[1]})},
                                                 {"rootPath", lib.root().string()}, {"paperIds", {"paper-a", "nope"}}}}});
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ((*again)["alreadyLinked"], 1);
  EXPECT_EQ((*again)["pushed"], 0);
  EXPECT_EQ((*again)["errors"], Json::array({"unrecognised Zotero write response"}));
  EXPECT_EQ(error_text(call("zotero_push_web", {{"args", {{"userId", " "}, {"items", Json::array()}}}})), "user id is empty");
}

TEST(ZoteroDefaultDataDir, IsTheHomesZoteroFolder) {
  auto r = call("zotero_default_data_dir");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->get<std::string>().ends_with("/Zotero"));
}

// The key lives in the keychain: a settings save moves it there, and a test
// with an empty key uses it.
TEST(ZoteroKeyInSession, SettingsKeepTheKeyInTheKeychainOnly) {
  PL_REQUIRE_DESKTOP_SESSION();
  TempLibrary lib;
  Json settings = {{"zotero", {{"source", "web"}, {"user_id", "321"}, {"api_key", "s3cret"}}}};
  auto set = call("universe_settings_set", {{"args", {{"rootPath", lib.root().string()}, {"settings", settings}}}});
  ASSERT_TRUE(set) << error_text(set);
  EXPECT_EQ(paperloom_testing::read_file(lib.hidden() / "settings.json").find("s3cret"), std::string::npos);
  EXPECT_EQ(secret_store::store::get("zotero-api-key:321"), "s3cret");
  auto got = call("universe_settings_get", {{"args", Json::array({lib.root().string()})}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump().find("s3cret"), std::string::npos);

  FakeHttpServer api;
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  api.respond("GET", "/users/321/items", FakeHttpServer::json("[]"));
  EXPECT_EQ(web_test("321", "")["ok"], true);
  EXPECT_EQ(api.requests().at(0).header("authorization"), "Bearer s3cret");

  // A key an older version left in the file moves on the next read.
  paperloom_testing::write_file(lib.hidden() / "settings.json", R"({"zotero":{"user_id":"654","api_key":"old"}})");
  ASSERT_TRUE(call("universe_settings_get", {{"args", Json::array({lib.root().string()})}}));
  EXPECT_EQ(paperloom_testing::read_file(lib.hidden() / "settings.json").find("\"old\""), std::string::npos);
  EXPECT_EQ(secret_store::store::get("zotero-api-key:654"), "old");
  (void)secret_store::store::remove("zotero-api-key:321");
  (void)secret_store::store::remove("zotero-api-key:654");
}

// A web import with no key in the call reads the library with the one the
// keychain keeps for the user id, and answers its progress on the channel.
TEST(ZoteroKeyInSession, AWebImportUsesTheStoredKey) {
  PL_REQUIRE_DESKTOP_SESSION();
  TempLibrary lib;
  ASSERT_TRUE(secret_store::store::set("zotero-api-key:321", "s3cret"));
  paperloom_testing::FakeZoteroWeb api("321", "s3cret");
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  api.add_top(paperloom_testing::FakeZoteroWeb::object("BOOK0001", "book", {{"title", "A Web Book"}}));
  shell::FakeHost host;
  CommandContext ctx;
  ctx.host = &host;
  ctx.events = paperloom_core::events::null_sink();
  auto r = testing::call(ctx, "zotero_import",
                         {{"channel", "__CHANNEL__:4"},
                          {"args", {{"rootPath", lib.root().string()}, {"source", "web"}, {"userId", " 321 "}}}});
  (void)secret_store::store::remove("zotero-api-key:321");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["imported"], 1);
  EXPECT_EQ((*r)["error"], nullptr);
  for (const auto& req : api.server().requests()) EXPECT_EQ(req.header("authorization"), "Bearer s3cret");
  EXPECT_FALSE(host.channel_log().empty());
  EXPECT_EQ(r->dump().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace paperloom_lib::commands

namespace paperloom_lib::commands {
namespace {

TEST(ZoteroSyncState, StatusAndCollectionFolders) {
  paperloom_testing::TempLibrary lib;
  const std::string root = lib.root().string();
  auto st = testing::call("zotero_sync_status", {{"args", {{"rootPath", root}}}});
  ASSERT_TRUE(st) << testing::error_text(st);
  EXPECT_EQ(st->dump(),
            R"({"library":"","source":"","libraryVersion":0,"lastSync":"","lastError":null,"linkedPapers":0,"collectionFolders":{},"collections":[]})");
  paperloom_testing::write_file(lib.hidden() / "zotero-sync.json", R"({"library":"users/1","known":{"x":"p1"}})");
  ASSERT_TRUE(testing::call("zotero_sync_set_collection_folders", {{"args", {{"rootPath", root}, {"folders", {{"C1", "Reading/ML"}}}}}}));
  auto stored = paperloom_core::json::parse_value(paperloom_testing::read_file(lib.hidden() / "zotero-sync.json")).value();
  EXPECT_EQ(stored["collectionFolders"]["C1"], "Reading/ML");
  EXPECT_EQ(stored["known"]["x"], "p1");
  EXPECT_EQ(stored["library"], "users/1");
  for (const char* bad : {"/etc", "../out", "a/../../b", ""}) {
    auto r = testing::call("zotero_sync_set_collection_folders", {{"args", {{"rootPath", root}, {"folders", {{"C1", bad}}}}}});
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_FALSE(testing::call("zotero_sync_status", {{"args", {{"rootPath", "/tmp"}}}}));
}

}  // namespace
}  // namespace paperloom_lib::commands

namespace paperloom_lib::commands {
namespace {

// Collections through the commands: the folder map is stored, the status names
// Zotero's collections, the membership the pane derives from the mapped folders
// reaches Zotero as the item's collections, and Zotero's own collection changes
// come back per paper for the pane to apply.
TEST(ZoteroSyncCollections, MembershipReachesZoteroAndZoterosChangesComeBack) {
  using paperloom_testing::FakeZoteroWeb;
  paperloom_core::fetch::zotero::web::set_sleeper_for_tests([](std::chrono::milliseconds) {});
  paperloom_testing::TempLibrary lib;
  FakeZoteroWeb api("55", "secret");
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  auto item = [](const std::string& key, const std::string& title) {
    return FakeZoteroWeb::object(key, "journalArticle",
                                 {{"title", title}, {"date", "2020"}, {"tags", Json::array()}, {"collections", Json::array()}});
  };
  api.add_top(item("ITEMAAAA", "On Reading"));
  api.add_top(item("ITEMBBBB", "On Ferns"));
  api.add_collection("COLLREAD", "Reading", {});
  api.add_collection("COLLFERN", "Botany", {});
  shell::FakeHost host;
  CommandContext ctx;
  ctx.host = &host;
  ctx.events = paperloom_core::events::null_sink();
  const std::string root = lib.root().string();
  auto run = [&](Json membership) {
    Json a = {{"rootPath", root}, {"source", "web"}, {"userId", "55"}, {"apiKey", "secret"}, {"mode", "two_way"}};
    if (!membership.is_null()) a["membership"] = std::move(membership);
    auto r = testing::call(ctx, "zotero_sync", {{"channel", "__CHANNEL__:7"}, {"args", a}, {"background", true}});
    EXPECT_TRUE(r) << testing::error_text(r);
    EXPECT_EQ((*r)["ok"], true) << r->dump();
    return r ? *r : Json();
  };
  auto paper_of = [&](const Json& report, const std::string& id) {
    for (const auto& p : report["papers"]) {
      if (p["paperId"] == id) return p;
    }
    ADD_FAILURE() << "no entry for " << id << " in " << report["papers"].dump();
    return Json();
  };

  Json first = run(nullptr);
  ASSERT_EQ(first["imported"], 2);
  std::string p_read, p_fern;
  for (const auto& lp : paperloom_core::fetch::zotero::sync::scan_links(lib.root())) {
    (lp.link.key == "ITEMAAAA" ? p_read : p_fern) = lp.paper_id;
  }
  ASSERT_TRUE(testing::call("zotero_sync_set_collection_folders",
                            {{"args", {{"rootPath", root}, {"folders", {{"COLLREAD", "notes/Reading"}, {"COLLFERN", "notes/Botany"}}}}}}));
  auto st = testing::call("zotero_sync_status", {{"args", {{"rootPath", root}}}});
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["collectionFolders"], Json({{"COLLFERN", "notes/Botany"}, {"COLLREAD", "notes/Reading"}}));
  ASSERT_EQ((*st)["collections"].size(), 2u);
  EXPECT_EQ((*st)["collections"][0]["name"], "Reading");

  // The library puts one paper in Reading; in Zotero the other joins Botany.
  api.edit("ITEMBBBB", "collections", Json::array({"COLLFERN"}));
  Json second = run({{"COLLREAD", {p_read}}, {"COLLFERN", Json::array()}});
  const auto patches = api.patches();
  ASSERT_EQ(patches.size(), 1u) << second.dump();
  EXPECT_EQ(patches[0].first, "ITEMAAAA");
  EXPECT_EQ(patches[0].second["collections"], Json::array({"COLLREAD"}));
  EXPECT_EQ(api.data_of("ITEMAAAA")["collections"], Json::array({"COLLREAD"}));
  EXPECT_EQ(paper_of(second, p_fern)["added"], Json::array({"COLLFERN"}));
  EXPECT_EQ(paper_of(second, p_fern)["collections"], Json::array({"COLLFERN"}));
  EXPECT_EQ(paper_of(second, p_read)["collections"], Json::array({"COLLREAD"}));
  EXPECT_EQ(paper_of(second, p_read)["added"], Json::array());

  // The pane made the link in Botany: the next run has nothing to send or bring.
  Json third = run({{"COLLREAD", {p_read}}, {"COLLFERN", {p_fern}}});
  EXPECT_EQ(api.patches().size(), 1u) << third.dump();
  EXPECT_EQ(paper_of(third, p_fern)["added"], Json::array());

  // Taken out of the Reading folder: the item leaves the collection in Zotero.
  Json fourth = run({{"COLLREAD", Json::array()}, {"COLLFERN", {p_fern}}});
  ASSERT_EQ(api.patches().size(), 2u) << fourth.dump();
  EXPECT_EQ(api.patches()[1].second["collections"], Json::array());
  EXPECT_EQ(api.data_of("ITEMBBBB")["collections"], Json::array({"COLLFERN"}));
  paperloom_core::fetch::zotero::web::set_sleeper_for_tests({});
}

// The command runs a sync with the keychain's key, streams progress, keeps a
// task for a foreground run, and the key appears in no answer or message.
TEST(ZoteroKeyInSession, SyncRunsWithTheStoredKeyAndReportsAsATask) {
  PL_REQUIRE_DESKTOP_SESSION();
  paperloom_testing::TempLibrary lib;
  ASSERT_TRUE(secret_store::store::set("zotero-api-key:321", "s3cret"));
  paperloom_testing::FakeZoteroWeb api("321", "s3cret");
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  api.add_top(paperloom_testing::FakeZoteroWeb::object("BOOK0001", "book", {{"title", "A Web Book"}}));
  shell::FakeHost host;
  auto sink = std::make_shared<paperloom_testing::RecordingSink>();
  CommandContext ctx;
  ctx.host = &host;
  ctx.events = sink;
  auto r = testing::call(ctx, "zotero_sync",
                         {{"channel", "__CHANNEL__:5"},
                          {"args", {{"rootPath", lib.root().string()}, {"source", "web"}, {"userId", "321"}, {"mode", "two_way"}}},
                          {"background", false}});
  (void)secret_store::store::remove("zotero-api-key:321");
  ASSERT_TRUE(r) << testing::error_text(r);
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["imported"], 1);
  EXPECT_FALSE(host.channel_log().empty());
  bool task_seen = false;
  for (const auto& e : sink->events()) {
    EXPECT_EQ(e.payload.dump().find("s3cret"), std::string::npos);
    task_seen = task_seen || e.payload.dump().find("sync.zotero") != std::string::npos;
  }
  EXPECT_TRUE(task_seen);
  EXPECT_EQ(r->dump().find("s3cret"), std::string::npos);
  auto state = paperloom_testing::read_file(lib.hidden() / "zotero-sync.json");
  EXPECT_EQ(state.find("s3cret"), std::string::npos);

  // Without "mode" the command refuses before any work.
  auto bad = testing::call(ctx, "zotero_sync",
                           {{"channel", "__CHANNEL__:5"},
                            {"args", {{"rootPath", lib.root().string()}, {"source", "web"}}},
                            {"background", true}});
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace paperloom_lib::commands
