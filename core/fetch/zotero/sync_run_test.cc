/*
 * Runs whole syncs against an in-process fake Zotero server and a temporary library, then checks
 * the result, the files and link records on disk, the stored state and the requests the server
 * received. The fixture points the API address at the fake and replaces real retry sleeps with a
 * recorder. A typical test seeds the fake, runs once to import and link the papers, changes one
 * side or both, and runs again. That first run matters because it stores the base values and
 * versions the later merge compares with. Some cases use their own library and server, and a few
 * exercise the patch, state and link-scan functions directly.
 */
#include "core/fetch/zotero/sync_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/fetch/metadata_writer.h"
#include "core/fetch/zotero/import.h"
#include "core/fetch/zotero/web.h"
#include "core/net/endpoints.h"
#include "core/events.h"
#include "core/tasks.h"
#include "testing/fixtures.h"
#include "testing/zotero_fixtures.h"
#include "testing/zotero_web_fake.h"

namespace paperloom_core::fetch::zotero::sync::run_tests {
namespace {

using json::Json;
using link::FieldView;
using paperloom_testing::FakeHttpServer;
using paperloom_testing::FakeZoteroWeb;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

// Puts a recorder in place of the web client's sleeper, so waits the server asks for are noted and
// take no time. The installed lambda captures this, so the object has to outlive the requests that
// may sleep; the destructor puts an empty function back. The mutex allows a request on one thread
// while a test reads on another.
class NoWaits {
 public:
  NoWaits() {
    web::set_sleeper_for_tests([this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      // The hook runs with mu_ held. A hook that called waits() would lock the same non-recursive
      // mutex again and hang.
      if (on_wait_) on_wait_();
    });
  }
  ~NoWaits() { web::set_sleeper_for_tests({}); }
  // Returns a copy made under the lock, so the caller can compare it while further waits are being
  // recorded.
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Assigned without the lock, so set it before starting the request whose wait it should observe.
  std::function<void()> on_wait_;

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Builds a journal article with every field the sync tests touch. The empty abstract, DOI and url
// are deliberate keys: a patch leaves out a field the item does not have, as the build_patch test
// shows for an abstract.
Json article(const std::string& key, const std::string& title, Json more = Json::object()) {
  Json f = {{"title", title},
            {"creators", Json::array({{{"creatorType", "author"}, {"firstName", "Ada"}, {"lastName", "Lovelace"}}})},
            {"publicationTitle", "Journal of Tests"},
            {"abstractNote", ""},
            {"date", "2021"},
            {"DOI", ""},
            {"url", ""},
            {"tags", Json::array({{{"tag", "ml"}}})},
            {"collections", Json::array()}};
  // Keys in `more` replace the defaults or are added next to them, so {"date", "1999"} would
  // override only the date.
  for (auto it = more.begin(); it != more.end(); ++it) f[it.key()] = it.value();
  return FakeZoteroWeb::object(key, "journalArticle", f);
}

class ZoteroSync : public ::testing::Test {
 protected:
  // The user id and key here have to match those in args(), or the fake refuses the run. Member
  // order matters too: `base` reads api.base_url() while it is constructed, and it is destroyed
  // before `api`, so the override ends while the server still exists.
  FakeZoteroWeb api{"55", "secret"};
  net::ScopedBase base{net::endpoints::kZoteroApi, api.base_url()};
  NoWaits waits;
  TempLibrary lib;

  // Arguments that match the fixture's fake and library. Tests change single fields of the
  // returned copy, such as root_path when they use a library of their own.
  ZoteroSyncArgs args(std::string mode = "two_way") const {
    ZoteroSyncArgs a;
    a.root_path = lib.root().string();
    a.source = "web";
    a.user_id = "55";
    a.api_key = "secret";
    a.mode = std::move(mode);
    return a;
  }
  ZoteroSyncResult go(const ZoteroSyncArgs& a) { return sync(a, {}, nullptr); }
  // Passes a task handle through, which is how a test can cancel a running sync; go() passes null.
  ZoteroSyncResult go_with(const ZoteroSyncArgs& a, const tasks::TaskHandle* task) { return sync(a, {}, task); }
  ZoteroSyncResult go() { return go(args()); }

  // Scans the library again on each call, so the record returned is what is on disk now. Call it
  // again after a run rather than keeping an old copy. A paper marked as deleted in Zotero is
  // still found.
  LinkedPaper paper(const std::string& key) const {
    for (auto& lp : scan_links(lib.root())) {
      if (lp.link.key == key) return lp;
    }
    // Marks the test as failed but lets it continue with an empty record, whose folder is an empty
    // path.
    ADD_FAILURE() << "no paper linked to " << key;
    return {};
  }
  // Imitates a user's edit by parsing the metadata, changing it and writing the whole file back.
  // The link record is untouched, so its base still has the old value and the next run can
  // recognise the difference as local.
  void edit_local(const std::string& key, const std::function<void(metadata_writer::MetadataYaml&)>& change) const {
    const auto folder = paper(key).folder;
    auto m = metadata_writer::try_parse(read_file(folder / "metadata.yaml"));
    // In a helper, ASSERT leaves only the helper. The test is marked as failed but its body goes
    // on.
    ASSERT_TRUE(m);
    change(*m);
    write_file(folder / "metadata.yaml", m->render());
  }
  // Reads one field from disk. Only title and venue are known here; another name gives an empty
  // string, so extend this before checking a new field with it.
  std::string local_field(const std::string& key, const std::string& what) const {
    auto m = metadata_writer::try_parse(read_file(paper(key).folder / "metadata.yaml"));
    // A distinct text, so a file that does not parse cannot pass for a field that is merely empty.
    if (!m) return "<unreadable>";
    if (what == "title") return m->title;
    if (what == "venue") return m->venue.value_or("");
    return "";
  }
  // Counts requests of one method since the last clear_requests(), or since the fake started if
  // there was none.
  std::size_t requests(std::string_view method) {
    std::size_t n = 0;
    for (const auto& r : api.server().requests()) n += r.method == method;
    return n;
  }
  // Every file of the library but the state file, with its modification time.
  std::map<std::string, fs::file_time_type> stamps() const {
    std::map<std::string, fs::file_time_type> out;
    for (const auto& e : fs::recursive_directory_iterator(lib.root())) {
      // The state file is left out so that a run which saves nothing but its own state still
      // compares equal to the stamps taken before it.
      if (e.is_regular_file() && e.path().filename() != "zotero-sync.json") out[e.path().string()] = e.last_write_time();
    }
    return out;
  }
};

// Three runs over the same items: a first import, an incremental run with nothing to do, and a
// forced full run. The state stored by the first is what lets the second stop after one request.
TEST_F(ZoteroSync, AFirstRunImportsAndAnUnchangedRunAsksOnceAndWritesNothing) {
  api.add_top(article("PAPER001", "Deep Nets"));
  api.add_top(article("PAPER002", "Shallow Nets"));
  api.add_child("PAPER002", FakeZoteroWeb::object("NOTE0001", "note", {{"note", "<p>Read <b>this</b></p>"}}));
  auto first = go();
  ASSERT_TRUE(first.ok) << first.error.value_or("");
  EXPECT_TRUE(first.full);
  EXPECT_EQ(first.imported, 2u);
  EXPECT_EQ(scan_links(lib.root()).size(), 2u);
  auto state = load_state(lib.root());
  EXPECT_EQ(state.library, "users/55");
  EXPECT_EQ(state.library_version, api.library_version());
  EXPECT_EQ(state.known.size(), 2u);
  EXPECT_EQ(state.last_error, std::nullopt);

  // Taken after the import and compared by modification time, so even a rewrite with identical
  // content would show up, within the file system's time resolution.
  const auto before = stamps();
  api.server().clear_requests();
  auto second = go();
  ASSERT_TRUE(second.ok) << second.error.value_or("");
  EXPECT_FALSE(second.full);
  EXPECT_EQ(second.checked, 0u);
  EXPECT_EQ(api.server().requests().size(), 1u);
  EXPECT_EQ(stamps(), before);

  // A full re-read merges every item again, and still sends and writes nothing.
  auto a = args();
  a.full = true;
  auto full = go(a);
  ASSERT_TRUE(full.ok) << full.error.value_or("");
  EXPECT_EQ(full.checked, 2u);
  // The log was last cleared before the second run, so this covers both the incremental and the
  // full run.
  EXPECT_EQ(requests("PATCH"), 0u);
  EXPECT_EQ(full.updated, 0u);
}

// A sync killed while it wrote a link leaves "zotero.json.tmp.<pid>.<n>"
// behind; the next run sweeps what a dead writer left, in every paper folder,
// and keeps what a live one is writing.
TEST_F(ZoteroSync, TheNextRunSweepsTheTemporariesOfAKilledRun) {
  api.add_top(article("PAPER001", "Deep Nets"));
  auto first = go();
  ASSERT_TRUE(first.ok) << first.error.value_or("");
  const fs::path linked = paper("PAPER001").folder;
  const fs::path unlinked = lib.paper_dir("not-linked");
  write_file(unlinked / "metadata.yaml", "title: T\n");
  // Forking and reaping a child yields a process id that was real and is now gone. Without the
  // waitpid the child would linger as a zombie and its id would still count as existing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running the exit handlers and buffered output it
  // inherited from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // a writer that is gone
  const std::string dead = "zotero.json.tmp." + std::to_string(child) + ".7";
  // Uses the id of the test process itself, so the sweep has to recognise this writer as still
  // running.
  const std::string live = "zotero.json.tmp." + std::to_string(::getpid()) + ".999999";
  // Both folders get both files, since the sweep must also reach a paper that has no link record.
  for (const fs::path& folder : {linked, unlinked}) {
    write_file(folder / dead, "{\"key\": \"half");
    write_file(folder / live, "{");
  }
  auto second = go();
  ASSERT_TRUE(second.ok) << second.error.value_or("");
  for (const fs::path& folder : {linked, unlinked}) {
    EXPECT_FALSE(fs::exists(folder / dead)) << folder;
    EXPECT_TRUE(fs::exists(folder / live)) << folder;
    fs::remove(folder / live);
  }
  // The finished link file shares the prefix of the temporaries and must not be swept with them.
  EXPECT_TRUE(fs::exists(linked / "zotero.json"));
}

// Follows one local edit through a push and the run after it. The version protects against
// overwriting a newer item, and the moved base stops the same edit from being sent twice.
TEST_F(ZoteroSync, ALocalTitleEditIsSentUnderTheItemsVersionAndOnlyOnce) {
  api.add_top(article("PAPER001", "Deep Nets"));
  ASSERT_TRUE(go().ok);
  // Read before the push, because the PATCH has to name the version the edit was based on, while a
  // successful write raises it.
  const auto version = api.data_of("PAPER001")["version"].get<std::uint64_t>();
  edit_local("PAPER001", [](auto& m) { m.title = "Deeper Nets"; });
  auto r = go();
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.pushed, 1u);
  ASSERT_EQ(api.patches().size(), 1u);
  // The body holds the changed field alone, so the push cannot overwrite other fields of the item.
  EXPECT_EQ(api.patches()[0].second, (Json{{"title", "Deeper Nets"}}));
  for (const auto& q : api.server().requests()) {
    if (q.method == "PATCH") { EXPECT_EQ(q.header("if-unmodified-since-version"), std::to_string(version)); }
  }
  EXPECT_EQ(api.data_of("PAPER001")["title"], "Deeper Nets");
  auto lk = paper("PAPER001").link;
  EXPECT_EQ(lk.item_version, api.library_version());
  // A push leaves the remote hash empty. The run that next reads the item fills it in, as the end
  // of this test checks.
  EXPECT_EQ(lk.remote_hash, "");
  // The base now equals the local title, so the next merge sees no local change.
  EXPECT_EQ(lk.base_local.title, "Deeper Nets");

  // The next run reads the item its own write changed, and sends nothing more.
  auto again = go();
  ASSERT_TRUE(again.ok) << again.error.value_or("");
  EXPECT_EQ(api.patches().size(), 1u);
  EXPECT_EQ(local_field("PAPER001", "title"), "Deeper Nets");
  EXPECT_FALSE(paper("PAPER001").link.remote_hash.empty());
}

// A refused push must leave both the user's file and the link's base alone. With the base still at
// "Deep Nets" and the file at "Deeper Nets", the edit counts as unsent and goes out again on the
// next run.
TEST_F(ZoteroSync, ARefusedPushKeepsTheEditPendingAndNamesTheReason) {
  struct Case {
    int status;
    std::string body;
    // A 412 means the item changed since it was read, which is no failure to report: the edit just
    // waits. A 400 is reported once.
    std::size_t failures;
  };
  const std::string long_body(1000, 'x');
  for (const auto& c : {Case{412, "", 0}, Case{400, long_body, 1}}) {
    SCOPED_TRACE(c.status);
    TempLibrary fresh;
    FakeZoteroWeb web{"55", "secret"};
    // Overrides the fixture's address for this loop pass, so each case talks to its own fake and
    // starts with no history.
    net::ScopedBase b{net::endpoints::kZoteroApi, web.base_url()};
    web.add_top(article("PAPER001", "Deep Nets"));
    auto a = args();
    a.root_path = fresh.root().string();
    ASSERT_TRUE(go(a).ok);
    fs::path folder;
    for (auto& lp : scan_links(fresh.root())) folder = lp.folder;
    auto m = metadata_writer::try_parse(read_file(folder / "metadata.yaml"));
    m->title = "Deeper Nets";
    write_file(folder / "metadata.yaml", m->render());
    const auto version = link::read_link(folder)->item_version;
    // Answers just one PATCH; the run after this one gets the fake's normal reply.
    web.queue("PATCH", web.path("/items/PAPER001"), FakeHttpServer::json(c.body, c.status));
    auto r = go(a);
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.pushed, 0u);
    ASSERT_EQ(r.failures.size(), c.failures);
    // The server's text is cut for the report: a body of 1000 characters leaves 300 after the
    // "push: HTTP 400: " prefix.
    if (c.failures) { EXPECT_EQ(r.failures[0].reason, "push: HTTP 400: " + std::string(300, 'x')); }
    EXPECT_NE(read_file(folder / "metadata.yaml").find("Deeper Nets"), std::string::npos);
    auto lk = link::read_link(folder);
    EXPECT_EQ(lk->base_local.title, "Deep Nets");
    EXPECT_EQ(lk->item_version, version);
    // Offered again: the next run sends it and Zotero takes it.
    auto next = go(a);
    EXPECT_EQ(next.pushed, 1u);
    EXPECT_EQ(web.data_of("PAPER001")["title"], "Deeper Nets");
  }
}

// Both sides change the venue after the first run, so neither equals the stored base and one has
// to win. An empty choice lets Zotero win; "LOCAL" shows that the local choice is accepted in
// capitals.
TEST_F(ZoteroSync, ConflictsGoToTheChosenSideAndAreReported) {
  for (std::string winner : {"", "LOCAL"}) {
    SCOPED_TRACE(winner);
    TempLibrary fresh;
    FakeZoteroWeb web{"55", "secret"};
    net::ScopedBase b{net::endpoints::kZoteroApi, web.base_url()};
    web.add_top(article("PAPER001", "Deep Nets"));
    auto a = args();
    a.root_path = fresh.root().string();
    a.conflict = winner;
    ASSERT_TRUE(go(a).ok);
    fs::path folder = scan_links(fresh.root()).at(0).folder;
    auto m = metadata_writer::try_parse(read_file(folder / "metadata.yaml"));
    m->venue = "Local Venue";
    write_file(folder / "metadata.yaml", m->render());
    web.edit("PAPER001", "publicationTitle", "Zotero Venue");
    auto r = go(a);
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    // The conflict is reported with both values whichever side wins, so the losing value can still
    // be seen.
    ASSERT_EQ(r.conflicts.size(), 1u);
    const auto& c = r.conflicts[0];
    EXPECT_EQ(c.field, "venue");
    EXPECT_EQ(c.local, "Local Venue");
    EXPECT_EQ(c.remote, "Zotero Venue");
    const bool local = winner == "LOCAL";
    EXPECT_EQ(c.winner, local ? "local" : "zotero");
    EXPECT_EQ(metadata_writer::try_parse(read_file(folder / "metadata.yaml"))->venue,
              local ? "Local Venue" : "Zotero Venue");
    // A local win has to be sent to Zotero, which costs one PATCH. A Zotero win only rewrites the
    // local file.
    EXPECT_EQ(web.patches().size(), local ? 1u : 0u);
    EXPECT_EQ(web.data_of("PAPER001")["publicationTitle"], local ? "Local Venue" : "Zotero Venue");
  }
}

// Checks that a run which is not two-way takes Zotero's changes and keeps local edits to itself.
TEST_F(ZoteroSync, PullOnlyBringsZoteroChangesAndSendsNothing) {
  api.add_top(article("PAPER001", "Deep Nets"));
  api.add_top(article("PAPER002", "Shallow Nets"));
  ASSERT_TRUE(go(args("pull")).ok);
  edit_local("PAPER001", [](auto& m) { m.title = "Mine"; });
  api.edit("PAPER002", "title", "Shallower Nets");
  api.edit("PAPER002", "tags", Json::array({{{"tag", "ml"}}, {{"tag", "new"}}}));
  // This spelling is not taken as two_way, so the pending title of PAPER001 stays unsent. Unlike
  // the conflict choice, the mode depends on upper and lower case.
  auto r = go(args("Two_Way"));
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(requests("PATCH"), 0u);
  EXPECT_EQ(r.updated, 1u);
  EXPECT_EQ(local_field("PAPER002", "title"), "Shallower Nets");
  EXPECT_EQ(read_file(paper("PAPER002").folder / "tags.yaml"), "tags:\n  - \"ml\"\n  - \"new\"\n");
  EXPECT_EQ(local_field("PAPER001", "title"), "Mine");
  // PAPER001 differs from Zotero but this run wrote nothing to it, so it is not listed.
  EXPECT_EQ(r.changed_paper_ids, std::vector<std::string>{paper("PAPER002").paper_id});
}

// Guards against marking a library as deleted when the wrong account or folder answers. Five gone
// out of five are marked; six of eleven, more than half, are not; six of twelve, exactly half,
// are. The last two cases differ by one item, which pins the limit.
TEST_F(ZoteroSync, ItemsGoneFromZoteroAreMarkedUnlessTooManyVanishAtOnce) {
  struct Case {
    int live, missing, marked;
  };
  for (const auto& c : {Case{5, 5, 5}, Case{11, 6, 0}, Case{12, 6, 6}}) {
    SCOPED_TRACE(c.live);
    TempLibrary fresh;
    FakeZoteroWeb web{"55", "secret"};
    net::ScopedBase b{net::endpoints::kZoteroApi, web.base_url()};
    for (int i = 0; i < c.live; ++i) web.add_top(article(fmt::format("PAPER{:03d}", i), fmt::format("Paper {}", i)));
    auto a = args();
    a.root_path = fresh.root().string();
    ASSERT_TRUE(go(a).ok);
    for (int i = 0; i < c.missing; ++i) web.remove(fmt::format("PAPER{:03d}", i));
    // Forces the whole library to be read again instead of only the changes since the stored
    // version.
    a.full = true;
    auto r = go(a);
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.removed_in_zotero, static_cast<std::uint64_t>(c.marked));
    int marked = 0;
    for (auto& lp : scan_links(fresh.root())) marked += lp.link.deleted_remote;
    EXPECT_EQ(marked, c.marked);
    if (c.marked == 0) {
      // The refusal is one failure for the whole batch, not one for each paper, and the run itself
      // still succeeds.
      ASSERT_EQ(r.failures.size(), 1u);
      EXPECT_EQ(r.failures[0].reason,
                "6 linked items are missing from Zotero; not treating them as deleted. Check the Zotero account or "
                "data folder.");
    }
  }
}

// A refused key and an unreachable server are said in the program's own words, with what to do.
TEST_F(ZoteroSync, AFailedRunSaysWhatHappenedAndWhatToDo) {
  // The fake accepts only "secret", so this run is refused for its key.
  auto refused = args();
  refused.api_key = "wrong";
  auto r = go(refused);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, std::optional<std::string>("Zotero refused the API key. Make a key that may read this library at "
                                                "zotero.org/settings/keys and save it here."));
  auto local = args();
  local.source = "local";
  // A path inside the temporary library that nothing creates. The message repeats it, so the user
  // can see which folder was tried.
  local.data_dir = (lib.root() / "no-zotero").string();
  r = go(local);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, std::optional<std::string>(
                         "There is no folder " + local.data_dir +
                         ". Choose the folder that holds zotero.sqlite; Zotero names its data folder under Settings ▸ "
                         "Advanced ▸ Files and Folders."));
}

// Trashing is a mark on the link, not a deletion: metadata and link stay on disk, while the paper
// leaves the result's `papers` list. Because the link survives, restoring the item reconnects the
// same folder.
TEST_F(ZoteroSync, AnItemTrashedInZoteroMarksItsPaperAndKeepsItsFiles) {
  api.add_top(article("PAPER001", "Deep Nets"));
  ASSERT_TRUE(go().ok);
  const auto folder = paper("PAPER001").folder;
  api.trash("PAPER001");
  auto r = go();
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.removed_in_zotero, 1u);
  ASSERT_EQ(r.removed_papers.size(), 1u);
  // The lookup still works here because scan_links also returns links marked as deleted.
  EXPECT_EQ(r.removed_papers[0].paper_id, paper("PAPER001").paper_id);
  EXPECT_EQ(r.removed_papers[0].title, "Deep Nets");
  EXPECT_TRUE(link::read_link(folder)->deleted_remote);
  EXPECT_TRUE(fs::exists(folder / "metadata.yaml"));
  EXPECT_TRUE(r.papers.empty());
  // Restored from the trash: the paper links again.
  api.edit("PAPER001", "deleted", 0);
  auto back = go();
  EXPECT_FALSE(link::read_link(folder)->deleted_remote);
  EXPECT_EQ(back.papers.size(), 1u);
}

// Keys and user ids become part of request paths, so their form has to be checked before a request
// is built. A bad key fails one paper, while a bad user id fails the run.
TEST_F(ZoteroSync, IdsThatAreNotZoterosFormNeverReachARequest) {
  api.add_top(article("PAPER001", "Deep Nets"));
  ASSERT_TRUE(go().ok);
  // A link record that travelled with the library names a key with a path in it.
  auto lk = paper("PAPER001").link;
  const auto folder = lib.paper_dir("smuggled");
  write_file(folder / "metadata.yaml", "title: Smuggled\n");
  // Pasted into a path unchecked, this key would climb out of the user's items and name a group
  // instead.
  lk.key = "ABC/../../groups/1";
  ASSERT_TRUE(link::write_link(folder, lk));
  // The title differs from the base copied with the link, so the sync has an edit to push and must
  // use the key.
  auto m = metadata_writer::try_parse(read_file(folder / "metadata.yaml"));
  m->title = "Changed";
  write_file(folder / "metadata.yaml", m->render());
  api.server().clear_requests();
  auto r = go();
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].key, "ABC/../../groups/1");
  EXPECT_EQ(r.failures[0].reason, "fetch before push: invalid item key 'ABC/../../groups/1'");
  for (const auto& q : api.server().requests()) EXPECT_EQ(q.path.find(".."), std::string::npos) << q.path;

  auto bad = args();
  bad.user_id = "55/../1";
  api.server().clear_requests();
  auto refused = go(bad);
  // With no valid user id there is no library to read, so the run ends before its first request.
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Couldn't read the Zotero web library: user id must be digits only");
  EXPECT_TRUE(api.server().requests().empty());
}

// If the broken file were read as an empty tag list, the merge would take "ml" as removed by the
// user and send that removal to Zotero. Failing the paper prevents this.
TEST_F(ZoteroSync, AnUnreadableTagsFileFailsThatPaperAndRemovesNoZoteroTag) {
  api.add_top(article("PAPER001", "Deep Nets"));
  ASSERT_TRUE(go().ok);
  write_file(paper("PAPER001").folder / "tags.yaml", "tags: [unclosed\n");
  // Changes the item in Zotero, so the incremental run has a reason to read it and meets the
  // broken file.
  api.edit("PAPER001", "title", "Deep Nets, revised");
  auto r = go();
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].reason, "tags.yaml is unreadable");
  EXPECT_EQ(requests("PATCH"), 0u);
  EXPECT_EQ(api.data_of("PAPER001")["tags"].size(), 1u);
  // The failed item is read again next time: the stored position did not move.
  EXPECT_LT(load_state(lib.root()).library_version, api.library_version());
}

TEST_F(ZoteroSync, StateFileRulesAndItsRecords) {
  struct Case {
    const char* text;
    bool parses;
  };
  // The text must be exactly one JSON object, without repeated keys. Fields may be absent, so "{}"
  // parses, and unknown ones such as "x" are ignored. The version must be a whole number of zero
  // or more, so -1, 1.5 and "3" are refused, and a collection needs its name.
  for (const auto& c : {Case{"", false}, Case{"null", false}, Case{"{} {}", false}, Case{"{}", true},
                        Case{R"({"libraryVersion": -1})", false}, Case{R"({"libraryVersion": 1.5})", false},
                        Case{R"({"libraryVersion": "3"})", false}, Case{R"({"source": "web", "source": "web"})", false},
                        Case{R"({"collections": [{"key": "A", "name": "n"}]})", true},
                        Case{R"({"collections": [{"key": "A"}]})", false}, Case{R"({"lastError": null, "x": 1})", true}}) {
    EXPECT_EQ(parse_state(c.text).has_value(), c.parses) << c.text;
  }
  SyncState s;
  // The keys differ only in case, to show that they stay separate entries.
  s.known = {{"b", "p2"}, {"B", "p1"}};
  s.collections = {{"A", std::nullopt, "n"}};
  const std::string text = render_state(s);
  EXPECT_TRUE(text.starts_with("{\n  \"source\": \"\",\n  \"library\": \"\",\n  \"libraryVersion\": 0,\n  \"lastSync\": \"\",\n"
                               "  \"lastError\": null,\n  \"collections\": [\n    {\n      \"key\": \"A\",\n"))
      << text;
  // Keys are written in byte order, where capitals come before small letters, so "B" precedes "b".
  EXPECT_LT(text.find("\"B\""), text.find("\"b\""));
  // Writing and parsing again must give an equal state, or each run would lose part of what the
  // one before recorded.
  EXPECT_EQ(parse_state(text), s);

  ZoteroSyncResult res;
  // Forty characters end inside the fourth key, enough to fix the order of the first ones and to
  // show that an absent error is written as null.
  EXPECT_EQ(json::write(res).dump().substr(0, 40), R"({"ok":true,"error":null,"full":false,"ch)");
  // Empty lists are written as [] rather than left out, so a reader finds the keys in every
  // result.
  EXPECT_NE(json::write(res).dump().find(R"("conflicts":[],"failures":[],"changedPaperIds":[],"collections":[],)"),
            std::string::npos);
}

// Without a readable state the sync cannot tell a new item from one whose paper the user removed
// earlier. The run therefore imports neither kind, keeps the links it has and reports what
// happened.
TEST_F(ZoteroSync, ADamagedStateFileIsKeptAsideAndThatRunImportsNothing) {
  api.add_top(article("PAPER001", "Deep Nets"));
  ASSERT_TRUE(go().ok);
  // Not yet linked, so an ordinary run would import it; here it has to stay out.
  api.add_top(article("PAPER002", "Removed Long Ago"));
  write_file(lib.hidden() / "zotero-sync.json", "{ not json");
  auto r = go();
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.imported, 0u);
  ASSERT_FALSE(r.failures.empty());
  EXPECT_NE(r.failures.back().reason.find("kept aside"), std::string::npos);
  int kept = 0;
  for (const auto& e : fs::directory_iterator(lib.hidden())) {
    if (e.path().filename().string().starts_with("zotero-sync.json.corrupt-")) {
      ++kept;
      // The damaged text is kept byte for byte, so its content can still be recovered by hand.
      EXPECT_EQ(read_file(e.path()), "{ not json");
    }
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(scan_links(lib.root()).size(), 1u);
}

// The run loads the state at its start and saves it at its end, while another caller may write the
// folder map in between. Saving the loaded copy would undo that write, so the map on disk has to
// win.
TEST_F(ZoteroSync, FoldersSavedDuringARunSurviveItAndAFailedSaveIsNoSuccess) {
  api.add_top(article("PAPER001", "Deep Nets"));
  const std::map<std::string, std::string> folders{{"COLL0001", "reading"}};
  auto during = [&](const ZoteroProgress& p) {
    // Saves during the items phase, which falls between the run's load and its own save.
    if (p.phase == "items") (void)set_collection_folders(lib.root(), folders);
  };
  auto r = sync(args(), during, nullptr);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(load_state(lib.root()).collection_folders, folders);

  // The state file's place is taken by a folder while the run works.
  auto block = [&](const ZoteroProgress& p) {
    // The state is written after "done" is reported, so blocking the file at this point hits the
    // final save.
    if (p.phase != "done") return;
    fs::remove(lib.hidden() / "zotero-sync.json");
    // The inner folder keeps the blocking one from being empty, so it can be neither replaced by a
    // rename nor removed as an empty folder.
    fs::create_directories(lib.hidden() / "zotero-sync.json" / "x");
  };
  auto failed = sync(args(), block, nullptr);
  // The papers were processed, yet the run reports failure, since a position that was not saved
  // must not pass for a finished sync.
  EXPECT_FALSE(failed.ok);
  ASSERT_TRUE(failed.error);
  EXPECT_NE(failed.error->find("write zotero-sync.json"), std::string::npos) << *failed.error;
}

TEST_F(ZoteroSync, TheFolderMapOnDiskWhenARunEndsIsTheOneItSaves) {
  api.add_top(article("PAPER001", "Deep Nets"));
  using Folders = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Folders before;
    // No value means nobody saves during the run. An empty map is a real save that clears the
    // folders, and the two must not be confused.
    std::optional<Folders> during;
    Folders after;
  };
  const Folders reading{{"COLL0001", "reading"}};
  for (const auto& c : {Case{"kept", reading, std::nullopt, reading}, Case{"emptied", reading, Folders{}, Folders{}},
                        Case{"changed", reading, Folders{{"COLL0001", "later"}}, Folders{{"COLL0001", "later"}}},
                        Case{"added", Folders{}, reading, reading}}) {
    // The cases share one library, so each begins by setting the map it expects to find.
    ASSERT_TRUE(set_collection_folders(lib.root(), c.before)) << c.name;
    bool saved = false;
    auto during = [&](const ZoteroProgress& p) {
      // Saves at the last moment before the run writes its state, and only once even if the phase
      // is reported again.
      if (p.phase != "done" || !c.during || saved) return;
      saved = true;
      EXPECT_TRUE(set_collection_folders(lib.root(), *c.during)) << c.name;
    };
    auto r = sync(args(), during, nullptr);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error.value_or("");
    EXPECT_EQ(load_state(lib.root()).collection_folders, c.after) << c.name;
  }
}

// One folder for each way a paper can fail to count as linked, next to those that do count. It
// needs no server, so it does not use the fixture.
TEST(ZoteroLinkScan, FoldersWithARegularLinkAndAMetadataFileOnly) {
  TempLibrary lib;
  auto paper = [&](const std::string& id, bool metadata = true) {
    const auto folder = lib.paper_dir(id);
    if (metadata) write_file(folder / "metadata.yaml", "title: T\n");
    return folder;
  };
  auto linked = [&](const std::string& id, bool metadata = true) {
    const auto folder = paper(id, metadata);
    // The key is derived from the folder name, so the result shows which folder's link was really
    // read.
    EXPECT_TRUE(link::write_link(folder, link::ZoteroLink::make("users/55", "K" + id)));
    return folder;
  };
  linked("a-linked");
  linked("b-no-metadata", false);
  fs::create_directories(linked("c-metadata-folder", false) / "metadata.yaml");
  fs::create_directories(paper("d-link-folder") / "zotero.json");
  // Opening a pipe for reading waits until someone writes to it. The scan therefore has to look at
  // the file type first, or this test would hang.
  ASSERT_EQ(::mkfifo((paper("e-link-pipe") / "zotero.json").c_str(), 0600), 0);
  write_file(paper("f-keyless") / "zotero.json", R"({"key": ""})");
  write_file(paper("g-unparsable") / "zotero.json", "{");
  // A symlink to a regular link file is accepted, so this folder reports the key of the one it
  // points to, and two papers carry the same key.
  fs::create_symlink(linked("h-linked-elsewhere") / "zotero.json", paper("i-link-through-symlink") / "zotero.json");
  linked(".hidden");
  std::vector<std::string> ids;
  for (const auto& lp : scan_links(lib.root())) ids.push_back(lp.paper_id + "=" + lp.link.key);
  // Comparing vectors also fixes the order of the result, which follows the folder names here.
  EXPECT_EQ(ids, (std::vector<std::string>{"a-linked=Ka-linked", "h-linked-elsewhere=Kh-linked-elsewhere",
                                           "i-link-through-symlink=Kh-linked-elsewhere"}));
}

TEST_F(ZoteroSync, OneRunPerFolderHoweverItIsNamed) {
  api.add_top(article("PAPER001", "Deep Nets"));
  // Claims the folder under its canonical path, while the run below names it with a trailing
  // slash. Both spellings have to lead to the same claim, or two runs could write one library at
  // once.
  auto held = try_begin(fs::canonical(lib.root()).string());
  ASSERT_TRUE(held);
  auto a = args();
  a.root_path = lib.root().string() + "/";
  auto r = go(a);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "A Zotero sync or import is already running for this universe.");
  EXPECT_EQ(r.imported, 0u);
  // The claim is checked before the network is used.
  EXPECT_TRUE(api.server().requests().empty());
}

// The first part queues two refusals and checks the waits they lead to. The second cancels during
// a wait and checks that the request ends instead of being sent again.
TEST_F(ZoteroSync, ServerWaitsAreCappedAndACancelEndsThem) {
  api.queue(api.path("/items"), [] {
    auto r = FakeHttpServer::json("\"slow down\"", 429);
    // In seconds this would be more than a day, so the recorded wait has to be the cap,
    // web::kMaxServerWait.
    r.headers.push_back({"Retry-After", "100000"});
    return r;
  }());
  api.queue(api.path("/items"), [] {
    auto r = FakeHttpServer::json("\"busy\"", 503);
    // The header may also hold a date instead of seconds. The recorded wait for this reply is two
    // seconds.
    r.headers.push_back({"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"});
    return r;
  }());
  api.add_top(article("PAPER001", "Deep Nets"));
  auto r = go();
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(waits.waits(), (std::vector<std::chrono::milliseconds>{web::kMaxServerWait, std::chrono::seconds(2)}));

  std::atomic<bool> stop = false;
  // Sets the flag from inside the recorded wait, so the cancel arrives exactly while the request
  // is waiting.
  waits.on_wait_ = [&] { stop = true; };
  // Only one refusal is queued, so a second attempt would be answered normally. The error expected
  // below therefore shows that no retry went through.
  api.queue(api.path("/items"), [] {
    auto r = FakeHttpServer::json("\"slow down\"", 429);
    r.headers.push_back({"Retry-After", "30"});
    return r;
  }());
  web::SendOptions o;
  o.url = api.base_url() + api.path("/items?limit=1&format=versions");
  o.api_key = "secret";
  o.cancelled = [&] { return stop.load(); };
  auto res = web::send_request(o);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().display(), "cancelled");
}

// The first, full read of a library the server keeps waiting does not keep a
// cancelled sync: it ends within about a second of the cancel.
TEST_F(ZoteroSync, ACancelEndsAFullReadTheServerKeepsWaiting) {
  api.add_top(article("PAPER001", "Deep Nets"));
  FakeHttpServer::Response slow = FakeHttpServer::json("[]");
  // Longer than the 1500 ms allowed below, so a sync that sat out the reply would fail the check.
  slow.delay_ms = 4000;
  api.queue(api.path("/items/top"), slow);
  auto task = tasks::TaskBuilder{"zotero.sync", "Syncing", true, std::nullopt, std::nullopt}.start(events::null_sink());
  std::chrono::steady_clock::time_point cancelled_at{};
  std::thread cancel([&] {
    // Cancelled once the read is waiting on the server.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      bool waiting = false;
      for (const auto& r : api.server().requests()) waiting = waiting || r.path == api.path("/items/top");
      if (waiting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancelled_at = std::chrono::steady_clock::now();
    tasks::cancel(task.id());
  });
  auto r = go_with(args(), &task);
  const auto ended = std::chrono::steady_clock::now();
  // Has to come before cancelled_at is read: the thread writes that variable without a lock, and
  // the join makes the value visible here.
  cancel.join();
  task.done();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, std::optional<std::string>("The sync was cancelled before anything changed."));
  EXPECT_LT(ended - cancelled_at, std::chrono::milliseconds(1500));
  // The cancel came before the listing was answered, so not even a partial import may be left.
  EXPECT_TRUE(scan_links(lib.root()).empty());
}

// Several changes below one paper must lead to one read of that paper. Afterwards the stored
// version has to be current, so that an idle run needs a single request.
TEST_F(ZoteroSync, IncrementalRunsReadEachChangedItemOnceAndNothingWhenCurrent) {
  api.add_top(article("PAPER001", "Deep Nets"));
  api.add_top(article("PAPER002", "Shallow Nets"));
  api.add_child("PAPER001", FakeZoteroWeb::object("PDF00001", "attachment",
                                                  {{"linkMode", "linked_url"}, {"url", "https://example.org/p.pdf"}}));
  ASSERT_TRUE(go().ok);
  // Two new notes and a highlight on the linked attachment: PAPER001 is read once,
  // and the highlight's parent is known from the link without asking.
  api.add_child("PAPER001", FakeZoteroWeb::object("NOTE0001", "note", {{"note", "<p>one</p>"}}));
  api.add_child("PAPER001", FakeZoteroWeb::object("NOTE0002", "note", {{"note", "<p>two</p>"}}));
  // Changes a note that is already new, so the same parent is reached through several changed
  // children.
  api.edit("NOTE0001", "note", "<p>one, again</p>");
  api.add_annotation(FakeZoteroWeb::object("ANNOT001", "annotation",
                                           {{"parentItem", "PDF00001"}, {"annotationType", "highlight"},
                                            {"annotationText", "x"}, {"annotationSortIndex", "1"}}));
  api.edit("ANNOT001", "annotationComment", "c");
  api.server().clear_requests();
  auto r = go();
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_FALSE(r.full);
  EXPECT_EQ(api.server().count("GET", api.path("/items/PAPER001")), 1u);
  // The link record already says which paper this attachment belongs to.
  EXPECT_EQ(api.server().count("GET", api.path("/items/PDF00001")), 0u);
  EXPECT_EQ(api.server().count("GET", api.path("/items/PAPER002")), 0u);
  // Two new notes on the same paper count as one update.
  EXPECT_EQ(r.notes_updated, 1u);
  EXPECT_NE(read_file(paper("PAPER001").folder / "notes.md").find("one, again"), std::string::npos);
  EXPECT_EQ(load_state(lib.root()).library_version, api.library_version());
  // Nothing changed since: one request, and the items phase is empty.
  api.server().clear_requests();
  auto idle = go();
  EXPECT_EQ(api.server().requests().size(), 1u);
  EXPECT_EQ(idle.checked, 0u);
}

// A document that is not a PDF is the paper's text too, and a web link is an
// attachment added like a file.
TEST_F(ZoteroSync, AttachmentsAddedBySyncCountWebLinksAndGiveDocumentsTheirText) {
  api.add_top(article("PAPER001", "Deep Nets"));
  ASSERT_TRUE(go().ok);
  // Added after the first sync, so both attachments arrive through an incremental run and not
  // through the import.
  api.add_child("PAPER001", FakeZoteroWeb::object("DOC00001", "attachment",
                                                  {{"linkMode", "imported_file"},
                                                   {"contentType", "text/markdown"},
                                                   {"filename", "draft.md"}}));
  // Gives the attachment its content, which the sync reads to fill fulltext.txt.
  api.set_file("DOC00001", "# Draft\n\nThe words of the draft.\n");
  api.add_child("PAPER001", FakeZoteroWeb::object("LINK0001", "attachment",
                                                  {{"linkMode", "linked_url"}, {"url", "https://example.org/page"}}));
  auto r = go();
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.attachments_added, 2u);
  // The Markdown file and the web link count as attachments only; neither is a PDF.
  EXPECT_EQ(r.pdfs_added, 0u);
  const auto folder = paper("PAPER001").folder;
  ASSERT_TRUE(fs::exists(folder / "fulltext.txt"));
  EXPECT_NE(read_file(folder / "fulltext.txt").find("The words of the draft."), std::string::npos);
}

// Editing or deleting a highlight in Zotero reaches the paper's annotations.
TEST_F(ZoteroSync, AHighlightEditedOrDeletedInZoteroIsReplacedOrRemoved) {
  api.add_top(article("PAPER001", "Deep Nets"));
  api.add_child("PAPER001", FakeZoteroWeb::object("LINK0001", "attachment",
                                                  {{"linkMode", "linked_url"}, {"url", "https://example.org/p.pdf"}}));
  api.add_annotation(FakeZoteroWeb::object("ANNOT001", "annotation",
                                           {{"parentItem", "LINK0001"}, {"annotationType", "highlight"},
                                            {"annotationText", "first words"}, {"annotationSortIndex", "1"}}));
  api.add_annotation(FakeZoteroWeb::object("ANNOT002", "annotation",
                                           {{"parentItem", "LINK0001"}, {"annotationType", "highlight"},
                                            {"annotationText", "second words"}, {"annotationSortIndex", "2"}}));
  ASSERT_TRUE(go().ok);
  const auto notes = paper("PAPER001").folder / "notes.md";
  ASSERT_NE(read_file(notes).find("> first words"), std::string::npos);
  api.edit("ANNOT001", "annotationText", "first words, corrected");
  // Removed in the same run as the edit above, so one rewrite of the notes must both replace a
  // highlight and drop one.
  api.remove("ANNOT002");
  auto r = go();
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  // One edited and one deleted highlight on the same paper count as one change.
  EXPECT_EQ(r.annotations_changed, 1u);
  const auto text = read_file(notes);
  EXPECT_NE(text.find("> first words, corrected"), std::string::npos) << text;
  EXPECT_EQ(text.find("second words"), std::string::npos) << text;
  api.remove("ANNOT001");
  ASSERT_TRUE(go().ok);
  // With the last highlight gone, its marked section has to leave the notes as well, not stay
  // behind empty.
  EXPECT_EQ(read_file(notes).find("zotero-annotations"), std::string::npos) << read_file(notes);
}

TEST_F(ZoteroSync, NotesThatCouldNotBeWrittenAreWrittenByTheNextRun) {
  api.add_top(article("PAPER001", "Deep Nets"));
  ASSERT_TRUE(go().ok);
  const auto folder = paper("PAPER001").folder;
  // Kept to show that a failed write does not move the hash. If it did, the next run would take
  // the notes as written and skip them.
  const auto old_hash = paper("PAPER001").link.notes_hash;
  fs::remove(folder / "notes.md");
  // A folder that is not empty stands where the file belongs, so writing notes.md fails whatever
  // the permissions are.
  fs::create_directories(folder / "notes.md" / "blocked");
  api.add_child("PAPER001", FakeZoteroWeb::object("NOTE0001", "note", {{"note", "<p>keep me</p>"}}));
  auto r = go();
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_TRUE(r.failures[0].reason.starts_with("notes: ")) << r.failures[0].reason;
  EXPECT_EQ(paper("PAPER001").link.notes_hash, old_hash);
  // Clears the way. Nothing changes in Zotero between the two runs, so the second one has only the
  // unwritten notes to act on.
  fs::remove_all(folder / "notes.md");
  auto again = go();
  ASSERT_TRUE(again.ok) << again.error.value_or("");
  EXPECT_EQ(again.notes_updated, 1u);
  EXPECT_NE(read_file(folder / "notes.md").find("keep me"), std::string::npos);
}

// Calls the patch functions directly on a hand-built item. The item's own fields decide where a
// value may go, and entries the library does not model have to survive the push.
TEST_F(ZoteroSync, PatchesCarryOnlyWhatTheItemHas) {
  // The item has no abstract, holds its venue in conferenceName and leaves publicationTitle empty.
  // It also has an editor and a creator whose type is "Author" with a capital, which does not
  // count as an author.
  const Json data = {{"title", "T"},
                     {"conferenceName", "Conf"},
                     {"publicationTitle", ""},
                     {"creators", Json::array({{{"creatorType", "author"}, {"firstName", "Ada"}, {"lastName", "Lovelace"}},
                                               {{"creatorType", "editor"}, {"name", "Ed"}},
                                               {{"creatorType", "Author"}, {"name", "Odd"}}})},
                     {"tags", Json::array({{{"tag", "A"}, {"type", 1}}, {{"tag", "B"}}})}};
  FieldView cur;
  cur.title = "T";
  cur.authors = {"Ada Lovelace"};
  cur.venue = "Conf";
  cur.tags = {"A", "B"};
  FieldView target = cur;
  target.abstract = "An abstract";
  target.venue = "Conf 2";
  // One name for each way of splitting: at the comma, at the last space for several words, a
  // single word kept whole under "name", and one author the item already has.
  target.authors = {"Turing, Alan", "Grace Brewster Hopper", "Plato", "Ada Lovelace"};
  target.tags = {"A", "C"};
  target.collections = {"COLL0001"};
  auto p = build_patch(data, cur, target);
  // The item has no field for the abstract, so it is reported as unsent instead of being added to
  // the body.
  EXPECT_EQ(p.unsent, std::vector<std::string>{"abstract"});
  EXPECT_EQ(p.body["conferenceName"], "Conf 2");
  EXPECT_FALSE(p.body.contains("publicationTitle"));
  // The author list replaces the item's authors and comes first; the editor and the oddly typed
  // creator follow unchanged.
  EXPECT_EQ(p.body["creators"],
            (Json::array({{{"creatorType", "author"}, {"lastName", "Turing"}, {"firstName", "Alan"}},
                          {{"creatorType", "author"}, {"firstName", "Grace Brewster"}, {"lastName", "Hopper"}},
                          {{"creatorType", "author"}, {"name", "Plato"}},
                          {{"creatorType", "author"}, {"firstName", "Ada"}, {"lastName", "Lovelace"}},
                          {{"creatorType", "editor"}, {"name", "Ed"}},
                          {{"creatorType", "Author"}, {"name", "Odd"}}})));
  // Tag A keeps its type because the existing entry is reused. B is dropped, and C is added with a
  // tag name only.
  EXPECT_EQ(p.body["tags"], (Json::array({{{"tag", "A"}, {"type", 1}}, {{"tag", "C"}}})));
  // Collections are sent although the item data has no such key, unlike the abstract.
  EXPECT_EQ(p.body["collections"], Json::array({"COLL0001"}));
  EXPECT_FALSE(p.body.contains("title"));

  // Unpush: the item keeps its value; pending keeps the old local base.
  link::MergeOutcome out{target, target, target, target, {}};
  FieldView old_base = cur;
  // Takes the venue back after a refusal: the remote view and both bases return to "Conf", while
  // the local view keeps "Conf 2". Local and base now differ, so the edit stays pending. The
  // unknown field name is ignored.
  unpush(out, cur, old_base, {"venue", "nonsense"}, true);
  EXPECT_EQ(out.remote.venue, "Conf");
  EXPECT_EQ(out.base_remote.venue, "Conf");
  EXPECT_EQ(out.base_local.venue, "Conf");
  EXPECT_EQ(out.local.venue, "Conf 2");
  // With false the local base keeps the merged value, so the abstract does not count as pending
  // and is not offered again by each run.
  unpush(out, cur, old_base, {"abstract"}, false);
  EXPECT_EQ(out.base_local.abstract, "An abstract");

  EXPECT_EQ(changed_fields(cur, cur), std::vector<std::string>{});
  FieldView other = cur;
  other.url = "u";
  other.title = "x";
  // The names come in a fixed field order, not in the order the fields were set above.
  EXPECT_EQ(changed_fields(cur, other), (std::vector<std::string>{"title", "url"}));
  FieldView with_col = cur;
  with_col.collections = {"K"};
  // A difference in collections counts only for keys given in the third argument; K is ignored
  // until it is listed there.
  EXPECT_FALSE(local_changed(with_col, cur, {}));
  EXPECT_TRUE(local_changed(with_col, cur, {"K"}));
}

// Uses a desktop data folder as the source. Even with two_way requested, local edits stay in the
// library and the web fake receives no request.
TEST_F(ZoteroSync, TheLocalDatabasePullsIntoLinkedPapersAndNeverSends) {
  TempDir data;
  paperloom_testing::zotero::ZoteroDataDir z(data.path() / "zotero");
  auto item = z.add_item("journalArticle", "LOCAL001", {{"title", "From The Desktop"}, {"date", "2020"}});
  z.add_tag(item, "desk");
  auto a = args("two_way");
  a.source = "local";
  a.data_dir = z.dir().string();
  auto first = go(a);
  ASSERT_TRUE(first.ok) << first.error.value_or("");
  EXPECT_TRUE(first.full);
  EXPECT_EQ(first.imported, 1u);
  z.exec("UPDATE itemDataValues SET value = 'From The Desktop, Revised' WHERE value = 'From The Desktop'");
  // Another field than the one changed in Zotero, so both edits have to survive the merge without
  // a conflict.
  edit_local("LOCAL001", [](auto& m) { m.venue = "Local Venue"; });
  auto second = go(a);
  ASSERT_TRUE(second.ok) << second.error.value_or("");
  EXPECT_EQ(local_field("LOCAL001", "title"), "From The Desktop, Revised");
  EXPECT_EQ(local_field("LOCAL001", "venue"), "Local Venue");
  EXPECT_TRUE(api.server().requests().empty());
  EXPECT_EQ(load_state(lib.root()).source, "local");
}

// A chain of collections each inside the one before, imported and then synced:
// both take time and room that grow with the chain, not with its square. Every
// folder stays within the nesting and path length a file system takes.
// The time is judged against a chain a quarter as deep in the same run, so a
// slow or loaded machine changes both alike: in proportion the deep one takes
// four times as long, with the square sixteen times.
TEST_F(ZoteroSync, ADeepChainOfCollectionsTakesTimeAndRoomInProportion) {
  constexpr int kDepth = 3000;
  // Imports and syncs a chain of `depth` into `root` from `web`: the time taken.
  auto chain = [this](FakeZoteroWeb& web, const fs::path& root, int depth) -> std::chrono::milliseconds {
    web.add_top(article("PAPER001", "Deep Nets"));
    for (int i = 0; i < depth; ++i) {
      // Each collection names the one before it as its parent, the first has none, and only the
      // deepest holds the paper.
      web.add_collection(fmt::format("C{:07d}", i), fmt::format("Level {}", i),
                         i + 1 == depth ? std::vector<std::string>{"PAPER001"} : std::vector<std::string>{},
                         i == 0 ? std::string() : fmt::format("C{:07d}", i - 1));
    }
    // Started after the fake has been filled, so only the import and the sync are timed.
    const auto start = std::chrono::steady_clock::now();
    ZoteroImportArgs in{root.string(), "web", "55", "secret", ""};
    auto rep = import_items(in, {}, nullptr);
    EXPECT_TRUE(rep.ok) << rep.error.value_or("");
    EXPECT_EQ(rep.collections_imported, static_cast<std::size_t>(depth));
    auto a = args();
    a.root_path = root.string();
    auto run = go(a);
    EXPECT_TRUE(run.ok) << run.error.value_or("");
    EXPECT_EQ(run.collections.size(), static_cast<std::size_t>(depth));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  std::chrono::milliseconds quarter{};
  {
    TempLibrary shallow;
    FakeZoteroWeb web{"55", "secret"};
    net::ScopedBase b{net::endpoints::kZoteroApi, web.base_url()};
    quarter = chain(web, shallow.root(), kDepth / 4);
  }
  const auto took = chain(api, lib.root(), kDepth);
  // Times from a run that failed say nothing about growth, so the comparison is skipped.
  if (HasFailure()) return;
  // Eight lies between the fourfold time of proportional growth and the sixteenfold time of square
  // growth, leaving a factor of two for noise on either side. The minimum of 1 ms avoids a limit
  // of zero.
  EXPECT_LT(took.count(), 8 * std::max<std::int64_t>(quarter.count(), 1))
      << "import and sync of the chain: " << took.count() << " ms, of a quarter of it " << quarter.count() << " ms";

  const auto state = sync::status(lib.root());
  ASSERT_EQ(state.collection_folders.size(), static_cast<std::size_t>(kDepth));
  std::size_t longest = 0;
  for (const auto& [key, folder] : state.collection_folders) {
    longest = std::max(longest, folder.size());
    // With an error code, a path the system refuses counts as no folder instead of throwing.
    std::error_code ec;
    EXPECT_TRUE(fs::is_directory(lib.root() / folder, ec)) << folder.substr(0, 80);
  }
  // Measured on the path relative to the library root. Nesting all 3000 names would give more than
  // 30,000 characters.
  EXPECT_LE(longest, 1024u);
  // The saved state holds each collection once with a short folder name.
  EXPECT_LT(fs::file_size(lib.root() / ".paperloom" / "zotero-sync.json"), 2'000'000u);
  // The chain's last collection holds the paper.
  const auto last = state.collection_folders.at(fmt::format("C{:07d}", kDepth - 1));
  std::size_t links = 0;
  // Counts the link files in the deepest folder. Exactly one is expected, so the sync after the
  // import must not have added a second.
  for (const auto& e : fs::directory_iterator(lib.root() / last)) links += e.path().extension() == ".paperlink";
  EXPECT_EQ(links, 1u);
}

}  // namespace
}  // namespace paperloom_core::fetch::zotero::sync::run_tests
