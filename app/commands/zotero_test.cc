/*
 * Runs the Zotero commands by name with the JSON a page would send, then checks the answers
 * together with what is left in the library, in the keychain and at the server. Fake servers stand
 * in for Zotero's web API and its local connector; a ScopedBase points an endpoint at one of them
 * and has to be alive while the command runs. Local data folders come from a fixture that also
 * counts them as picked, so tests about refused folders move them elsewhere first. HOME, the retry
 * sleeper, picked folders and keychain entries outlive a single call, so the tests use fresh
 * temporary folders and put the other state back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "app/commands/command_test_util.h"
#include "app/keychain/secret_store.h"
#include "app/shell/fake_host.h"
#include "core/fetch/zotero/link.h"
#include "core/fetch/zotero/sync.h"
#include "core/fetch/zotero/web.h"
#include "core/fs/scope.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"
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
  // The sleeper captures this object, so it has to outlive the requests whose waits it records.
  // The lock covers a command that retries on another thread than the one reading the list.
  RecordedWaits() {
    web::set_sleeper_for_tests([this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    });
  }
  // An empty function takes the lambda out, which would otherwise point at a destroyed object.
  ~RecordedWaits() { web::set_sleeper_for_tests({}); }
  // Gives a copy made under the lock, so the caller can walk it while more waits are added.
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// A refused key or a bad user id still arrives as a successful call with ok false and an error
// text, so the expectation here holds for those too. If the command itself fails, a null Json
// comes back and the caller's field checks fail by comparison instead of reading an empty result.
Json web_test(const std::string& user, const std::string& key) {
  auto r = call("zotero_test_web", {{"args", {{"userId", user}, {"apiKey", key}}}});
  EXPECT_TRUE(r) << error_text(r);
  return r ? *r : Json();
}

TEST(ZoteroTestLocal, CountsOrSaysWhy) {
  TempDir tmp;
  {
    // The inner scope ends the fixture's life before the command opens the folder.
    paperloom_testing::zotero::ZoteroDataDir z(tmp / "Zotero");
    auto item = z.add_item("book", "BOOK0001");
    z.add_attachment(item, "ATT00001", 0, "application/pdf", "storage:a.pdf");
  }
  auto ok = call("zotero_test_local", {{"args", {{"dataDir", (tmp / "Zotero").string()}}}});
  ASSERT_TRUE(ok) << error_text(ok);
  // The attachment is counted as an item too: one book and its PDF make itemCount 2 and
  // attachmentCount 1. Comparing the whole dump also fixes the key order and the explicit null in
  // error.
  EXPECT_EQ(ok->dump(), R"({"ok":true,"error":null,"itemCount":2,"attachmentCount":1})");
  // A folder picked before and gone since.
  paperloom_core::files::note_picked(tmp / "none");
  // The arguments come as an array this time, and its first element fills dataDir. The pick above
  // matters: a missing folder that was never picked gets the refusal text instead of this one.
  auto missing = call("zotero_test_local", {{"args", Json::array({(tmp / "none").string()})}});
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["error"], "There is no folder " + (tmp / "none").string() +
                                    ". Choose the folder that holds zotero.sqlite; Zotero names its data folder under "
                                    "Settings ▸ Advanced ▸ Files and Folders.");
  EXPECT_TRUE((*missing)["itemCount"].is_null());
}

// Points HOME at a folder for one test, and back afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home) {
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  // A HOME that was not set before is removed again and not left as an empty string.
  ~ScopedHome() { old_ ? (void)::setenv("HOME", old_->c_str(), 1) : (void)::unsetenv("HOME"); }

 private:
  // Empty when HOME was not set at construction.
  std::optional<std::string> old_;
};

// A Zotero data folder at `at` that no pick names: one paper with its PDF in
// storage. Made in `scratch` (the fixture picks where it makes one), then moved.
void zotero_folder_at(const TempDir& scratch, const std::filesystem::path& at) {
  // A fixed name, free again after each move, so one scratch folder serves several calls in the
  // same test.
  const auto made = scratch / "made";
  {
    paperloom_testing::zotero::ZoteroDataDir z(made);
    auto item = z.add_item("journalArticle", "PAPER001", {{"title", "Burrows of the Quokka"}});
    z.add_attachment(item, "PDF00001", 0, "application/pdf", "storage:quokka.pdf");
  }
  // The fixture's row names storage:quokka.pdf under the key PDF00001; the file has to lie at
  // storage/PDF00001/quokka.pdf for an import to find it.
  std::filesystem::create_directories(made / "storage" / "PDF00001");
  paperloom_testing::pdf::write_pdf(made / "storage" / "PDF00001" / "quokka.pdf",
                                    {{paperloom_testing::pdf::text_page({"Quokkas dig burrows"})}});
  // rename does not create missing parents, so they are made first.
  std::filesystem::create_directories(at.parent_path());
  // The fixture's pick names the old place, scratch/made, so the folder arrives at its new path
  // without one.
  std::filesystem::rename(made, at);
}

// The message repeats the path as the page typed it. For a link that is the link's own path, not
// the target it was judged by.
std::string refusal(const std::string& typed) {
  return "Orvanta may not read " + typed +
         ": choose Zotero's data folder with \"Choose\u2026\" (a typed folder is read only inside a library, the "
         "program's own folders or a place picked before).";
}

// Import and sync get the same arguments, so one loop can compare them. Only zotero_sync takes a
// mode, without which it refuses to run, and the background flag beside the arguments. Events go
// to a null sink, so callers judge the answer and the library on disk.
Result<Json> local_run(const std::string& command, const TempLibrary& lib, const std::string& data_dir) {
  shell::FakeHost host;
  CommandContext ctx;
  ctx.host = &host;
  ctx.events = paperloom_core::events::null_sink();
  Json args = {{"rootPath", lib.root().string()}, {"source", "local"}, {"dataDir", data_dir}};
  if (command == "zotero_sync") args["mode"] = "two_way";
  Json call_args = {{"channel", "__CHANNEL__:6"}, {"args", args}};
  if (command == "zotero_sync") call_args["background"] = false;
  return testing::call(ctx, command, call_args);
}

// Where a page names Zotero's data folder, the program reads it only in the
// allowed places, judged where links lead, and says to choose the folder.
TEST(ZoteroDataFolder, ATypedFolderOutsideTheAllowedPlacesIsRefusedWithWhatToDo) {
  TempDir outside, scratch, picked;
  TempLibrary lib;
  const auto data = outside / "Zotero";
  // A complete data folder with a readable database, so a refusal below cannot be blamed on
  // missing content.
  zotero_folder_at(scratch, data);
  // A link from inside the library to the folder outside, and a picked folder
  // whose database is a link to the one outside.
  std::filesystem::create_directory_symlink(data, lib.root() / "zotero-link");
  // The pick covers the folder, but the database is judged by where its link leads, so the pick
  // does not help.
  std::filesystem::create_symlink(data / "zotero.sqlite", picked / "zotero.sqlite");
  paperloom_core::files::note_picked(picked.path());
  // Four ways to miss the allowed places: an existing folder outside, one that does not exist, a
  // link in the library and a picked folder with a linked database. The missing folder gets the
  // same refusal as the existing one, so the text does not tell them apart.
  const std::string cases[] = {data.string(), (outside / "nope").string(), (lib.root() / "zotero-link").string(),
                               picked.path().string()};
  for (const auto& typed : cases) {
    auto tested = call("zotero_test_local", {{"args", {{"dataDir", typed}}}});
    // The call succeeds and carries the refusal in its answer, so ok and error are what the checks
    // below look at.
    ASSERT_TRUE(tested) << error_text(tested);
    EXPECT_EQ((*tested)["ok"], false) << typed;
    EXPECT_EQ((*tested)["error"], refusal(typed));
    EXPECT_TRUE((*tested)["itemCount"].is_null()) << typed;
    // The test button, the import and the sync have to agree on a folder; a refusal in just one of
    // them would leave the others reading it.
    for (const char* command : {"zotero_import", "zotero_sync"}) {
      auto r = local_run(command, lib, typed);
      ASSERT_TRUE(r) << command << ": " << error_text(r);
      EXPECT_EQ((*r)["ok"], false) << command << " " << typed;
      EXPECT_EQ((*r)["error"], refusal(typed)) << command;
    }
  }
  // After eight refused runs, four folders by two commands, the library holds no paper linked to
  // Zotero.
  EXPECT_TRUE(paperloom_core::fetch::zotero::sync::scan_links(lib.root()).empty());
}

// The folder the program detects itself is read without a dialog, and so is
// one the researcher picked in the folder dialog; a profile that names the
// home folder as Zotero's gets no grant for it.
TEST(ZoteroDataFolder, TheDetectedAndThePickedFolderAreRead) {
  TempDir home, scratch, elsewhere;
  TempLibrary lib;
  zotero_folder_at(scratch, home / "Zotero");
  // Declared after the temporary home, so it is destroyed first and HOME never names a deleted
  // folder.
  ScopedHome scoped(home.path());
  const std::string detected = (home / "Zotero").string();
  // Read before the page asked for the detection too: a pane shown before the
  // folder existed still names it. Its neighbour is no detected folder.
  auto early = call("zotero_test_local", {{"args", {{"dataDir", detected + "/"}}}});
  ASSERT_TRUE(early) << error_text(early);
  // Passes without a call to zotero_default_data_dir, so reading does not depend on the grant made
  // there. The trailing slash in the typed path makes no difference either.
  EXPECT_EQ(early->at("ok"), true) << early->dump();
  zotero_folder_at(scratch, home / "Zotero copy");
  const std::string neighbour = (home / "Zotero copy").string();
  // "Zotero copy" begins with the same letters as the detected folder "Zotero", so a check that
  // compared paths as plain text prefixes would let it through.
  EXPECT_EQ(call("zotero_test_local", {{"args", {{"dataDir", neighbour}}}})->at("error"), refusal(neighbour));
  auto offered = call("zotero_default_data_dir");
  ASSERT_TRUE(offered) << error_text(offered);
  EXPECT_EQ(offered->get<std::string>(), detected);
  auto tested = call("zotero_test_local", {{"args", {{"dataDir", detected}}}});
  ASSERT_TRUE(tested) << error_text(tested);
  EXPECT_EQ(tested->dump(), R"({"ok":true,"error":null,"itemCount":2,"attachmentCount":1})");
  // The import reads its database and copies the stored PDF through the folder judged.
  auto imported = local_run("zotero_import", lib, detected);
  ASSERT_TRUE(imported) << error_text(imported);
  // Counts papers, not rows: the test above found two items, but the PDF comes in as part of its
  // paper.
  EXPECT_EQ((*imported)["imported"], 1) << imported->dump();
  auto papers = paperloom_core::fetch::zotero::sync::scan_links(lib.root());
  ASSERT_EQ(papers.size(), 1u);
  // The copy is named after the paper id, so quokka.pdf does not keep its name in the library.
  EXPECT_TRUE(std::filesystem::exists(papers[0].folder / (papers[0].paper_id + ".pdf")));

  // Picked in the folder dialog: the native side grants it.
  zotero_folder_at(scratch, elsewhere / "Zotero backup");
  const std::string chosen = (elsewhere / "Zotero backup").string();
  // Refused before the dialog, which shows that the later success comes from the pick and from
  // nothing set up earlier.
  EXPECT_EQ(call("zotero_test_local", {{"args", {{"dataDir", chosen}}}})->at("error"), refusal(chosen));
  shell::FakeHost host;
  CommandContext ctx;
  ctx.host = &host;
  // Answers the folder dialog in the researcher's place with the one chosen folder.
  host.answer_dialogs([&](const shell::DialogRequest&) -> Result<shell::DialogAnswer> {
    return std::vector<shell::PickedItem>{{chosen, false}};
  });
  // Called for its side effect, the grant; the folder it answers is not looked at.
  ASSERT_TRUE(call(ctx, "dialog_select_folder"));
  EXPECT_EQ(call("zotero_test_local", {{"args", {{"dataDir", chosen}}}})->at("ok"), true);

  // A profile naming the home folder itself: offered as Zotero says, never granted.
  paperloom_testing::write_file(home / ".zotero" / "zotero" / "profiles.ini",
                                "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\nDefault=1\n");
  // IsRelative=1 places the profile beside profiles.ini, so the preferences belong in abc.default
  // there. Their dataDir names the home folder itself.
  paperloom_testing::write_file(home / ".zotero" / "zotero" / "abc.default" / "prefs.js",
                                "user_pref(\"extensions.zotero.dataDir\", \"" + home.path().string() + "\");\n");
  // With a zotero.sqlite in place, the grant is not withheld merely because the folder has no
  // database.
  paperloom_testing::write_file(home / "zotero.sqlite", "");
  // The folder named in the profile wins over home/Zotero, which still exists and was detected
  // earlier in this test.
  EXPECT_EQ(call("zotero_default_data_dir")->get<std::string>(), home.path().string());
  EXPECT_EQ(call("zotero_test_local", {{"args", {{"dataDir", home.path().string()}}}})->at("error"),
            refusal(home.path().string()));
}

// Inside an allowed folder, a stored file is copied only where its descriptor
// leads into the allowed places; a database kept in a library (which a page
// may write) has its linked files judged so too.
TEST(ZoteroDataFolder, AStoredOrLinkedFileThatLeadsOutIsNotCopied) {
  TempDir outside, picked;
  TempLibrary lib;
  // Creates the parent folders as well, so it also builds the storage tree outside that the link
  // below points to.
  const auto pdf = [](const std::filesystem::path& at) {
    std::filesystem::create_directories(at.parent_path());
    paperloom_testing::pdf::write_pdf(at, {{paperloom_testing::pdf::text_page({"Private"})}});
  };
  {
    // Picked data folder whose storage is a link to a folder outside.
    const auto data = picked / "Zotero";
    paperloom_testing::zotero::ZoteroDataDir z(data);
    auto item = z.add_item("journalArticle", "STORED01", {{"title", "Stored Elsewhere"}});
    z.add_attachment(item, "PDF00001", 0, "application/pdf", "storage:private.pdf");
    // The storage folder has to go first, because a link cannot be created under a name that is
    // taken.
    std::filesystem::remove_all(data / "storage");
    pdf(outside / "storage" / "PDF00001" / "private.pdf");
    std::filesystem::create_directory_symlink(outside / "storage", data / "storage");
  }
  auto stored = local_run("zotero_import", lib, (picked / "Zotero").string());
  ASSERT_TRUE(stored) << error_text(stored);
  // The paper itself still comes in; just its file stays behind, and the report says why.
  EXPECT_EQ((*stored)["imported"], 1) << stored->dump();
  EXPECT_NE(stored->dump().find("its file lies outside the places Orvanta may read"), std::string::npos) << stored->dump();

  {
    // A database in the library: one linked file outside, one in the library.
    paperloom_testing::zotero::ZoteroDataDir z(lib.root() / "zotero");
    pdf(outside / "diary.pdf");
    pdf(lib.root() / "linked.pdf");
    auto out = z.add_item("journalArticle", "LINKED01", {{"title", "Linked Outside"}});
    // Attachments with a "storage:" path use 0 in this argument, those with an absolute path to a
    // linked file use 2. This one leads outside the library, the next one into it.
    z.add_attachment(out, "PDF00002", 2, "application/pdf", (outside / "diary.pdf").string());
    auto in = z.add_item("journalArticle", "LINKED02", {{"title", "Linked Inside"}});
    z.add_attachment(in, "PDF00003", 2, "application/pdf", (lib.root() / "linked.pdf").string());
  }
  auto linked = local_run("zotero_import", lib, (lib.root() / "zotero").string());
  ASSERT_TRUE(linked) << error_text(linked);
  // Both papers are imported. A file that may not be read costs a paper its PDF, not its place in
  // the import.
  EXPECT_EQ((*linked)["imported"], 2) << linked->dump();
  std::map<std::string, bool> has_pdf;
  // Looks at the disk instead of the report. Both imports went into the same library, so STORED01
  // from the first one is in the map too.
  for (const auto& p : paperloom_core::fetch::zotero::sync::scan_links(lib.root())) {
    has_pdf[p.link.key] = std::filesystem::exists(p.folder / (p.paper_id + ".pdf"));
  }
  EXPECT_EQ(has_pdf, (std::map<std::string, bool>{{"LINKED01", false}, {"LINKED02", true}, {"STORED01", false}}));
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
  // The first request gets 503, the second 200, and the answer follows the second.
  api.respond_sequence("GET", "/users/123/items", {busy, fine});
  // The blanks around the id are trimmed before the path is built: the server knows just
  // /users/123/items.
  auto r = web_test(" 123 ", "secret");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["itemCount"], 42);
  // One retry, one wait, and its length is the server's Retry-After of 1 second.
  EXPECT_EQ(waits.waits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(reqs[0].header("zotero-api-version"), "3");
  // One item is asked for and still 42 are reported: the count is read from the Total-Results
  // header, not from the body.
  EXPECT_EQ(reqs[0].param("limit"), "1");

  FakeHttpServer::Response refused;
  refused.status = 403;
  api.respond("GET", "/users/7/items", refused);
  r = web_test("7", "bad");
  EXPECT_EQ(r["ok"], false);
  // A 403 is turned into advice the reader can act on, not shown as a bare status.
  EXPECT_EQ(r["error"], "Zotero refused the API key. Make a key that may read this library at "
                       "zotero.org/settings/keys and save it here.");

  FakeHttpServer::Response limited;
  limited.status = 429;
  limited.headers = {{"Retry-After", "100000"}};
  api.respond("GET", "/users/8/items", limited);
  r = web_test("8", "k");
  EXPECT_EQ(r["ok"], false);
  // A server that keeps answering 429 gets four requests, the first and three retries, and then
  // the test gives up.
  EXPECT_EQ(api.count("GET", "/users/8/items"), 4u);
  // A Retry-After of 100000 seconds is more than a day, so each wait is cut to kMaxServerWait. The
  // list still includes the 1 second from user 123, which fits the limit as well.
  for (auto w : waits.waits()) EXPECT_LE(w, web::kMaxServerWait);

  FakeHttpServer::Response unimplemented;
  unimplemented.status = 501;
  api.respond("GET", "/users/9/items", unimplemented);
  EXPECT_EQ(web_test("9", "k")["ok"], false);
  // 501 is a server error like 503 but is not retried: a single request and the test is over.
  EXPECT_EQ(api.count("GET", "/users/9/items"), 1u);

  {
    // Nothing is expected to listen on this port, so the connection fails and no status ever
    // arrives. That case has its own message, about the connection and not about the key.
    net::ScopedBase nobody(net::endpoints::kZoteroApi, "http://127.0.0.1:9");
    EXPECT_EQ(web_test("10", "k")["error"],
              "Couldn't reach the Zotero web library. Check the connection to the internet, then test again.");
  }

  EXPECT_EQ(web_test("   ", "k")["error"], "user id is empty");
  // The id becomes part of the request path. Without the digits rule /users/1/../../groups/2 would
  // lead to /groups/2, another library than the one named.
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
    // The delay is longer than the 3500 ms checked below, so a false within that time comes from
    // the command's own limit and not from the late reply.
    silent.delay_ms = 4000;
    connector.respond("GET", "/connector/ping", silent);
    // The steady clock keeps the measurement free of changes to the system time.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(*call("zotero_local_connector_ping"), false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  }
  net::ScopedBase nobody(net::endpoints::kZoteroConnector, "http://127.0.0.1:9");
  // No Zotero running is an ordinary answer, false, and not a failed command.
  EXPECT_EQ(*call("zotero_local_connector_ping"), false);
}

TEST(ZoteroPushLocal, SendsInBatchesAndSkipsLinkedPapers) {
  FakeHttpServer connector;
  net::ScopedBase base(net::endpoints::kZoteroConnector, connector.base_url());
  int calls = 0;
  connector.on("POST", "/connector/saveItems", [&](const FakeHttpServer::Request&) {
    // The second batch alone fails, with a body longer than the error text may be; the others are
    // accepted.
    return ++calls == 2 ? FakeHttpServer::Response{500, std::string(400, 'e'), "text/plain"} : FakeHttpServer::Response{201, ""};
  });
  TempLibrary lib;
  auto linked = lib.paper_dir("linked");
  paperloom_testing::write_file(linked / "metadata.yaml", "title: \"L\"\n");
  // The link is what marks a paper as already in Zotero; the push looks for it by paper id under
  // the library root.
  ASSERT_TRUE(paperloom_core::fetch::zotero::link::write_link(linked, paperloom_core::fetch::zotero::link::ZoteroLink::make("users/1", "K")));
  Json items = Json::array();
  std::vector<std::string> ids;
  for (int i = 0; i < 121; ++i) {
    items.push_back(Json{{"itemType", "journalArticle"}, {"title", "P" + std::to_string(i)}});
    // Ids and items are matched by position, so item 0 belongs to the linked paper. The p1 to p120
    // ids have no folder in the library and are pushed all the same.
    ids.push_back(i == 0 ? "linked" : "p" + std::to_string(i));
  }
  auto r = call("zotero_push_local", {{"args", {{"items", items}, {"rootPath", lib.root().string()}, {"paperIds", ids}}}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["alreadyLinked"], 1);
  // Of 121 items one is linked, which leaves 120 in batches of 50, 50 and 20. The second batch
  // fails, so 50 + 20 = 70 are pushed and 50 failed.
  EXPECT_EQ((*r)["pushed"], 70);
  EXPECT_EQ((*r)["failed"], 50);
  ASSERT_EQ((*r)["errors"].size(), 1u);
  // The 400 characters of the server's body are cut to 300 and an ellipsis is added.
  EXPECT_EQ((*r)["errors"][0], "HTTP 500: " + std::string(300, 'e') + "\u2026");
  auto reqs = connector.requests();
  // Three requests for three batches: the failed one is not sent again and does not keep the last
  // from going out.
  ASSERT_EQ(reqs.size(), 3u);
  auto body = paperloom_core::json::parse_value(reqs[0].body).value();
  EXPECT_EQ(body["items"].size(), 50u);
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(body["sessionID"].get<std::string>().size(), 36u);
  EXPECT_EQ(reqs[0].header("x-zotero-connector-api-version"), "2");

  auto outside = call("zotero_push_local", {{"args", {{"items", items}, {"rootPath", "/tmp"}}}});
  // A root that is no library fails the command itself, unlike a refused batch, which is counted
  // in the answer.
  EXPECT_FALSE(outside);
}

TEST(ZoteroPushWeb, LinksCreatedItemsAddsNotesAndReportsRefusals) {
  FakeHttpServer api;
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  TempLibrary lib;
  auto folder = lib.paper_dir("paper-a");
  paperloom_testing::write_file(folder / "metadata.yaml", "title: \"A\"\n");
  std::vector<std::string> bodies;
  // Answers by turn: the first post creates the items, the second carries their notes, the third
  // belongs to the repeated push further down.
  api.on("POST", "/users/55/items", [&](const FakeHttpServer::Request& req) {
    bodies.push_back(req.body);
    if (bodies.size() == 1) {
      // Zotero keys its answer by position in the request: "0" is paper A, created as ABCD2345,
      // and "1" is the book, refused with code 413.
      return FakeHttpServer::json(R"({"successful":{"0":{"key":"ABCD2345","version":3,"data":{"itemType":"journalArticle","title":"A"}}},
        "success":{"0":"ABCD2345"},"failed":{"1":{"code":413,"message":"Request too large"}}})");
    }
    if (bodies.size() == 2) return FakeHttpServer::json("[]");
    return FakeHttpServer::json("not json");
  });
  // Three kinds of notes: a plain string, an object with a note field and a number. The number is
  // dropped and the text of the object is trimmed.
  Json items = Json::array({Json{{"itemType", "journalArticle"}, {"title", "A"}, {"notes", Json::array({"one", Json{{"note", " two "}}, 3})}},
                            Json{{"itemType", "book"}, {"title", "B"}}});
  auto r = call("zotero_push_web", {{"args", {{"userId", "55"}, {"apiKey", "k"}, {"items", items},
                                             {"rootPath", lib.root().string()}, {"paperIds", {"paper-a", "nope"}}}}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["pushed"], 1);
  EXPECT_EQ((*r)["failed"], 1);
  // Just the refused item is listed; the empty answer to the notes adds no error.
  EXPECT_EQ((*r)["errors"], Json::array({"code 413: Request too large"}));
  ASSERT_EQ(bodies.size(), 2u);
  // Notes are taken out of the item and sent afterwards, because as child items they need the
  // parent's key, which Zotero gives out in its first answer.
  EXPECT_EQ(bodies[0].find("notes"), std::string::npos);
  auto notes = paperloom_core::json::parse_value(bodies[1]).value();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["note"], "two");
  EXPECT_EQ(notes[0]["parentItem"], "ABCD2345");
  // The created key is written into the paper's folder, which is how the next push recognises it.
  auto l = paperloom_core::fetch::zotero::link::read_link(folder);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->library, "users/55");
  EXPECT_EQ(l->key, "ABCD2345");

  // Already linked now: skipped. A 2xx answer that says nothing readable sends nothing.
  auto again = call("zotero_push_web", {{"args", {{"userId", "55"}, {"apiKey", "k"}, {"items", Json::array({items[0], items[1]})},
                                                 {"rootPath", lib.root().string()}, {"paperIds", {"paper-a", "nope"}}}}});
  ASSERT_TRUE(again) << error_text(again);
  // Paper A is held back by its new link, so the book goes out alone and receives the unreadable
  // answer. It is not counted as pushed, although the HTTP status was good.
  EXPECT_EQ((*again)["alreadyLinked"], 1);
  EXPECT_EQ((*again)["pushed"], 0);
  EXPECT_EQ((*again)["errors"], Json::array({"unrecognised Zotero write response"}));
  // The blank user id is reported first, although the key is missing as well and there is nothing
  // to push.
  EXPECT_EQ(error_text(call("zotero_push_web", {{"args", {{"userId", " "}, {"items", Json::array()}}}})), "user id is empty");
}

TEST(ZoteroDefaultDataDir, IsTheHomesZoteroFolder) {
  auto r = call("zotero_default_data_dir");
  ASSERT_TRUE(r);
  // HOME is left as the machine has it, so just the end of the path can be checked.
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
  // The save took the key out of the settings before they were written to the library's hidden
  // folder.
  EXPECT_EQ(paperloom_testing::read_file(lib.hidden() / "settings.json").find("s3cret"), std::string::npos);
  // Keychain entries are named by user id, so keys of several Zotero users can stand side by side.
  EXPECT_EQ(secret_store::store::get("zotero-api-key:321"), "s3cret");
  auto got = call("universe_settings_get", {{"args", Json::array({lib.root().string()})}});
  ASSERT_TRUE(got);
  // Reading the settings does not bring the key back to the page either.
  EXPECT_EQ(got->dump().find("s3cret"), std::string::npos);

  FakeHttpServer api;
  net::ScopedBase base(net::endpoints::kZoteroApi, api.base_url());
  api.respond("GET", "/users/321/items", FakeHttpServer::json("[]"));
  EXPECT_EQ(web_test("321", "")["ok"], true);
  // The page sent an empty key, and the request carried the stored one for user 321.
  EXPECT_EQ(api.requests().at(0).header("authorization"), "Bearer s3cret");

  // A key an older version left in the file moves on the next read.
  paperloom_testing::write_file(lib.hidden() / "settings.json", R"({"zotero":{"user_id":"654","api_key":"old"}})");
  ASSERT_TRUE(call("universe_settings_get", {{"args", Json::array({lib.root().string()})}}));
  // Searched with its quotes, so the three letters inside some other word would not count as the
  // key.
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
  // The user id has blanks around it while the keychain entry has none, so it must be trimmed
  // before the key is looked up.
  auto r = testing::call(ctx, "zotero_import",
                         {{"channel", "__CHANNEL__:4"},
                          {"args", {{"rootPath", lib.root().string()}, {"source", "web"}, {"userId", " 321 "}}}});
  (void)secret_store::store::remove("zotero-api-key:321");
  // Checked after the key is removed, so a failed assertion does not leave the entry in the
  // keychain.
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["imported"], 1);
  EXPECT_EQ((*r)["error"], nullptr);
  // Looks at the whole run and not just its first request, since an import may ask for more than
  // the item list.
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
  // A library that never synced has no state file. The status then answers with empty fields
  // instead of an error.
  EXPECT_EQ(st->dump(),
            R"({"library":"","source":"","libraryVersion":0,"lastSync":"","lastError":null,"linkedPapers":0,"collectionFolders":{},"collections":[]})");
  // "known" is state the folder command has no say in; it is here to show that the command changes
  // its own field and keeps the rest of the file.
  paperloom_testing::write_file(lib.hidden() / "zotero-sync.json", R"({"library":"users/1","known":{"x":"p1"}})");
  ASSERT_TRUE(testing::call("zotero_sync_set_collection_folders", {{"args", {{"rootPath", root}, {"folders", {{"C1", "Reading/ML"}}}}}}));
  auto stored = paperloom_core::json::parse_value(paperloom_testing::read_file(lib.hidden() / "zotero-sync.json")).value();
  EXPECT_EQ(stored["collectionFolders"]["C1"], "Reading/ML");
  EXPECT_EQ(stored["known"]["x"], "p1");
  EXPECT_EQ(stored["library"], "users/1");
  // An absolute path, one that starts above the library, one that climbs out midway and an empty
  // one. In a/../../b the first ".." cancels a, and the second leaves the library.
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
  // Replaces the clock, so a retry in any of the four runs would not slow the test; the last line
  // takes it out again.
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
  // One two-way sync in the pane's manner. Membership maps a collection key to the ids of the
  // papers in its mapped folder; with null the key is left out altogether, as before any folder is
  // mapped.
  auto run = [&](Json membership) {
    Json a = {{"rootPath", root}, {"source", "web"}, {"userId", "55"}, {"apiKey", "secret"}, {"mode", "two_way"}};
    if (!membership.is_null()) a["membership"] = std::move(membership);
    auto r = testing::call(ctx, "zotero_sync", {{"channel", "__CHANNEL__:7"}, {"args", a}, {"background", true}});
    EXPECT_TRUE(r) << testing::error_text(r);
    EXPECT_EQ((*r)["ok"], true) << r->dump();
    return r ? *r : Json();
  };
  // Finds a paper's entry by id, so the checks do not depend on the order of the report. A missing
  // entry is recorded as a failure with the whole list, and null is returned.
  auto paper_of = [&](const Json& report, const std::string& id) {
    for (const auto& p : report["papers"]) {
      if (p["paperId"] == id) return p;
    }
    ADD_FAILURE() << "no entry for " << id << " in " << report["papers"].dump();
    return Json();
  };

  // Both papers have to be in the library before membership can name them, since their ids come
  // into being with the import.
  Json first = run(nullptr);
  ASSERT_EQ(first["imported"], 2);
  std::string p_read, p_fern;
  // The report is not needed to tell the papers apart: the link in each folder carries the Zotero
  // key.
  for (const auto& lp : paperloom_core::fetch::zotero::sync::scan_links(lib.root())) {
    (lp.link.key == "ITEMAAAA" ? p_read : p_fern) = lp.paper_id;
  }
  ASSERT_TRUE(testing::call("zotero_sync_set_collection_folders",
                            {{"args", {{"rootPath", root}, {"folders", {{"COLLREAD", "notes/Reading"}, {"COLLFERN", "notes/Botany"}}}}}}));
  auto st = testing::call("zotero_sync_status", {{"args", {{"rootPath", root}}}});
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["collectionFolders"], Json({{"COLLFERN", "notes/Botany"}, {"COLLREAD", "notes/Reading"}}));
  ASSERT_EQ((*st)["collections"].size(), 2u);
  // Reading comes first, although Botany precedes it by name and COLLFERN precedes COLLREAD by
  // key, so the list is sorted by neither.
  EXPECT_EQ((*st)["collections"][0]["name"], "Reading");

  // The library puts one paper in Reading; in Zotero the other joins Botany.
  api.edit("ITEMBBBB", "collections", Json::array({"COLLFERN"}));
  // The membership says Botany is empty while Zotero has just put ITEMBBBB there. The two sides
  // disagree, and the sync has to work out which of them changed since the first run.
  Json second = run({{"COLLREAD", {p_read}}, {"COLLFERN", Json::array()}});
  const auto patches = api.patches();
  // A single patch, for the paper added on the library side. An additional one for ITEMBBBB would
  // mean that the empty Botany list had undone Zotero's change.
  ASSERT_EQ(patches.size(), 1u) << second.dump();
  EXPECT_EQ(patches[0].first, "ITEMAAAA");
  EXPECT_EQ(patches[0].second["collections"], Json::array({"COLLREAD"}));
  EXPECT_EQ(api.data_of("ITEMAAAA")["collections"], Json::array({"COLLREAD"}));
  // "added" names what is new from Zotero, for the pane to apply; "collections" is the full
  // membership after the run.
  EXPECT_EQ(paper_of(second, p_fern)["added"], Json::array({"COLLFERN"}));
  EXPECT_EQ(paper_of(second, p_fern)["collections"], Json::array({"COLLFERN"}));
  EXPECT_EQ(paper_of(second, p_read)["collections"], Json::array({"COLLREAD"}));
  // This change began in the library, so it is not reported back as something to apply.
  EXPECT_EQ(paper_of(second, p_read)["added"], Json::array());

  // The pane made the link in Botany: the next run has nothing to send or bring.
  Json third = run({{"COLLREAD", {p_read}}, {"COLLFERN", {p_fern}}});
  // The fake keeps its patches from run to run, so a count that stays at 1 means this run sent
  // none.
  EXPECT_EQ(api.patches().size(), 1u) << third.dump();
  EXPECT_EQ(paper_of(third, p_fern)["added"], Json::array());

  // Taken out of the Reading folder: the item leaves the collection in Zotero.
  Json fourth = run({{"COLLREAD", Json::array()}, {"COLLFERN", {p_fern}}});
  ASSERT_EQ(api.patches().size(), 2u) << fourth.dump();
  EXPECT_EQ(api.patches()[1].second["collections"], Json::array());
  // The other paper's collection is untouched by the removal.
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
  // Records the events instead of dropping them, so the task and the text of each message can be
  // examined.
  auto sink = std::make_shared<paperloom_testing::RecordingSink>();
  CommandContext ctx;
  ctx.host = &host;
  ctx.events = sink;
  auto r = testing::call(ctx, "zotero_sync",
                         {{"channel", "__CHANNEL__:5"},
                          {"args", {{"rootPath", lib.root().string()}, {"source", "web"}, {"userId", "321"}, {"mode", "two_way"}}},
                          {"background", false}});
  (void)secret_store::store::remove("zotero-api-key:321");
  // Comes after the keychain entry is removed, so a failure here leaves no key behind.
  ASSERT_TRUE(r) << testing::error_text(r);
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["imported"], 1);
  EXPECT_FALSE(host.channel_log().empty());
  bool task_seen = false;
  for (const auto& e : sink->events()) {
    EXPECT_EQ(e.payload.dump().find("s3cret"), std::string::npos);
    // A foreground run shows up as a task, recognised by sync.zotero somewhere in an event's
    // payload; one such event is enough.
    task_seen = task_seen || e.payload.dump().find("sync.zotero") != std::string::npos;
  }
  EXPECT_TRUE(task_seen);
  EXPECT_EQ(r->dump().find("s3cret"), std::string::npos);
  auto state = paperloom_testing::read_file(lib.hidden() / "zotero-sync.json");
  // The sync state is kept in the library's hidden folder, so the key must not be written there
  // either.
  EXPECT_EQ(state.find("s3cret"), std::string::npos);

  // Without "mode" the command refuses before any work.
  auto bad = testing::call(ctx, "zotero_sync",
                           {{"channel", "__CHANNEL__:5"},
                            {"args", {{"rootPath", lib.root().string()}, {"source", "web"}}},
                            {"background", true}});
  // The missing mode fails the command itself, where trouble during a run would come back as an
  // answer with ok false.
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace paperloom_lib::commands
