/*
 * Runs the workspace state owner against a temporary folder and checks what it answers, writes and
 * announces. A test builds a Rig, puts a file in place where the case needs one, starts the owner,
 * subscribes a window label and sends edits written as JSON. Time is a manual clock, so the quiet
 * period before a save passes only when a test advances it, while events and delayed saves are
 * polled for in real time. The Rig's callbacks stand between the owner and the outside world,
 * which lets a test count writes, fail them on demand and read back events.
 */
#include "app/workspace/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/pipeline/atomic.h"
#include "testing/fixtures.h"

namespace paperloom_lib::workspace::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// Polls about every 2 ms, up to 5000 times, so a condition that stays false fails after roughly
// ten seconds or more. The condition runs many times and should therefore only look, not change
// anything.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return f();
}

// The text must be an action that read_action accepts. The check is an EXPECT because the ASSERT
// macros return without a value and cannot be used in a function that returns one.
WorkspaceAction act(std::string_view text) {
  auto r = actions::read_action(Json::parse(text));
  EXPECT_TRUE(r) << text;
  return *r;
}

// An owner on a manual clock that counts its writes and records its events.
struct Rig {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::atomic<int> writes{0};
  std::atomic<bool> disk_full{false};
  std::atomic<int> nudges{0};
  // Guards events, which the owner's callback fills while the test reads.
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, Json>> events;
  // Declared last so that it is destroyed first: its callbacks use the counters, the mutex, the
  // event list and the folder, which must all still exist while the owner shuts down.
  std::unique_ptr<Owner> owner;

  fs::path file() const { return dir / "paperloom.json"; }
  // Kept apart from construction so that a test can first write the file the owner is going to
  // find. The callbacks capture this, which ties them to the Rig's address.
  void start() {
    OwnerOptions o;
    o.clock = clock;
    o.write = [this](const fs::path& target, std::string_view bytes) -> Status {
      // Fails before the target is touched, so the file keeps its earlier content and the write is
      // not counted.
      if (disk_full) return std::unexpected(paperloom_core::Error::msg("No space left on device"));
      auto r = paperloom_core::pipeline::atomic::write_atomic_sync(target, bytes);
      if (!r) return std::unexpected(paperloom_core::Error::io(r.error()));
      ++writes;  // counted once the new file is in place
      return {};
    };
    o.emit_to = [this](const std::string& label, std::string_view event, const Json& payload) {
      std::lock_guard g(mu);
      events.emplace_back(label, std::string(event), payload);
    };
    o.nudge_readme = [this](const std::string&) { ++nudges; };
    owner = std::make_unique<Owner>(dir.path(), std::move(o));
  }
  RootHandle h() const { return owner->handle(); }
  // Returns a copy in the order of arrival, so the caller can compare it without holding the lock.
  std::vector<std::string> event_names(const std::string& label) {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& [l, e, p] : events)
      if (l == label) out.push_back(e);
    return out;
  }
  // Matches by prefix because the rest of the name varies. Directory order is unspecified, so an
  // index into the result means something only when there is exactly one entry.
  std::vector<fs::path> quarantined() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("paperloom.json.corrupt-")) out.push_back(e.path());
    return out;
  }
};

TEST(WorkspaceOwner, FreshFolderBecomesARoot) {
  Rig r;
  r.start();
  auto s = r.h().subscribe("main", r.dir.path().string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->lists.size(), 2u);
  EXPECT_EQ(s->settings.theme, "dark");
  EXPECT_TRUE(fs::is_directory(r.dir / ".paperloom"));
  auto stored = actions::migrate(Json::parse(read_file(r.file())));
  EXPECT_TRUE(stored.usable);
  EXPECT_EQ(stored.state.lists.size(), 2u);
  // Compared without polling: the first save is already done when subscribe answers.
  EXPECT_EQ(r.writes, 1);
}

// The ten edits fall at 0, 100, ... 900 ms and the loop leaves the clock at 1000 ms. Each edit
// restarts the 250 ms wait, so the save is due at 1150 ms and not at 250 ms.
TEST(WorkspaceOwner, BurstIsWrittenOnceAfterTheQuietPeriod) {
  Rig r;
  r.start();
  ASSERT_TRUE(r.h().subscribe("main", ""));
  ASSERT_EQ(r.writes, 1);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(r.h().mutate(act(R"({"type":"createWorkspace","id":"w)" + std::to_string(i) + R"(","name":"n","createdAt":1})")));
    r.clock->advance(100ms);
  }
  r.clock->advance(149ms);  // 249 ms after the tenth
  // A real pause that gives a premature save time to show up; it does not move the manual clock.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.writes, 1);
  r.clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return r.writes == 2; }));
  auto stored = actions::migrate(Json::parse(read_file(r.file())));
  EXPECT_EQ(stored.state.workspaces.size(), 10u);
  // With no new edit, a further ten seconds must not cause another save.
  r.clock->advance(10s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.writes, 2);
}

TEST(WorkspaceOwner, EventsGoToEverySubscriberByLabel) {
  Rig r;
  r.start();
  ASSERT_TRUE(r.h().subscribe("a", "/spelled/one"));
  ASSERT_TRUE(r.h().subscribe("b", "/spelled/two"));
  // Subscribing the same label again must not double its events: b is expected to get one per
  // edit, as a does.
  ASSERT_TRUE(r.h().subscribe("b", "/spelled/two"));
  auto s = r.h().mutate(act(R"({"type":"createWorkspace","id":"w","name":"n","createdAt":1})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->workspaces.size(), 1u);
  ASSERT_TRUE(eventually([&] { return r.event_names("a").size() == 1 && r.event_names("b").size() == 1; }));
  EXPECT_EQ(r.event_names("a"), std::vector<std::string>{"workspace:state-changed"});
  EXPECT_EQ(r.event_names("b"), std::vector<std::string>{"workspace:state-changed"});
  {
    std::lock_guard g(r.mu);
    for (const auto& [label, event, payload] : r.events) {
      // Each subscriber gets the root back in the spelling it subscribed with, followed by the
      // state.
      EXPECT_EQ(payload[0], label == "a" ? "/spelled/one" : "/spelled/two");
      EXPECT_EQ(payload[1]["workspaces"][0]["id"], "w");
    }
  }
  r.h().unsubscribe("a");
  ASSERT_TRUE(r.h().mutate(act(R"({"type":"renameWorkspace","id":"w","name":"m"})")));
  // The second event for b shows that the rename was announced, and only then is a's count
  // checked.
  ASSERT_TRUE(eventually([&] { return r.event_names("b").size() == 2; }));
  EXPECT_EQ(r.event_names("a").size(), 1u);
}

TEST(WorkspaceOwner, NewerSchemaIsNeverWritten) {
  Rig r;
  // Version 6 is one above the 5 that the owner hands out. The extra key and the compact layout
  // make a rewrite visible in the byte comparison at the end.
  const std::string text = R"({"schemaVersion":6,"workspaces":[],"shortcuts":{},"settings":{"theme":"future"},"more":1})";
  write_file(r.file(), text);
  r.start();
  auto s = r.h().subscribe("main", "R");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->settings.theme, "future");
  EXPECT_EQ(s->schemaVersion, 5u);
  ASSERT_TRUE(r.h().mutate(act(R"({"type":"createWorkspace","id":"w","name":"n","createdAt":1})")));
  // One read-only notice comes before the edit's state-changed event and another follows it, so
  // the window is told again that its edit will not be saved.
  ASSERT_TRUE(eventually([&] { return r.event_names("main").size() == 3; }));
  EXPECT_EQ(r.event_names("main"),
            (std::vector<std::string>{"workspace:read-only", "workspace:state-changed", "workspace:read-only"}));
  r.clock->advance(1s);
  // The flush reports success although nothing is written; the write count stays 0.
  EXPECT_TRUE(r.h().flush());
  // Must come before the file is read, since destroying the owner is the last chance for a save.
  r.owner.reset();  // the exit save
  EXPECT_EQ(read_file(r.file()), text);
  EXPECT_EQ(r.writes, 0);
}

TEST(WorkspaceOwner, DamagedFilesAreSetAsideNeverReplaced) {
  struct Case {
    const char* content;
    bool set_aside;
  };
  // The third and fifth cases differ only in the version: the same misplaced workspaces object is
  // damage in version 5, but in version 6 the file stays where it is. A version given as a string
  // is not damage either.
  const Case cases[] = {
      {"{", true},
      {"[1,2]", true},
      {R"({"schemaVersion":5,"workspaces":{},"shortcuts":{},"settings":{"theme":"d"}})", true},
      {"\xff\xfe{}", true},
      {R"({"schemaVersion":6,"workspaces":{},"shortcuts":{},"settings":{"theme":"d"}})", false},
      {R"({"schemaVersion":"5","workspaces":[],"shortcuts":{},"settings":{"theme":"d"}})", false},
  };
  for (const auto& c : cases) {
    Rig r;
    write_file(r.file(), c.content);
    r.start();
    auto s = r.h().subscribe("main", "");
    ASSERT_TRUE(s);
    auto aside = r.quarantined();
    if (c.set_aside) {
      ASSERT_EQ(aside.size(), 1u) << c.content;
      EXPECT_EQ(read_file(aside[0]), c.content);
      // The creation time is taken from the answer because the test cannot know it; everything
      // else must equal the default state.
      EXPECT_EQ(*s, actions::default_state_at(s->lists[0].createdAt)) << c.content;
      ASSERT_TRUE(r.h().flush());
      EXPECT_TRUE(actions::migrate(Json::parse(read_file(r.file()))).usable);
    } else {
      EXPECT_TRUE(aside.empty()) << c.content;
      r.owner.reset();
      // For the file whose version is the string "5", only the absence of a set-aside copy is
      // checked, not its final bytes.
      if (std::string_view(c.content).find("\"5\"") == std::string_view::npos) {
        EXPECT_EQ(read_file(r.file()), c.content);
      }
    }
  }
}

// Calls the loader directly, twice in quick succession, so the names of the set-aside files must
// differ even when the time in them does not.
TEST(WorkspaceOwner, TwoDamagedFilesInOneSecondBothSurvive) {
  TempDir dir;
  write_file(dir / "paperloom.json", "{first");
  (void)load_root_state(dir.path());
  write_file(dir / "paperloom.json", "{second");
  (void)load_root_state(dir.path());
  // Collects contents instead of names: if the second file had replaced the first, only one entry
  // would be left.
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("paperloom.json.corrupt-")) kept.insert(read_file(e.path()));
  EXPECT_EQ(kept, (std::set<std::string>{"{first", "{second"}));
}

TEST(WorkspaceOwner, FailedFlushIsReportedAndTheEditsStay) {
  Rig r;
  r.start();
  ASSERT_TRUE(r.h().subscribe("main", ""));
  ASSERT_TRUE(r.h().mutate(act(R"({"type":"addToList","listId":"list-favorites","paperIds":["p1"]})")));
  // Set only after subscribe, because a fresh folder is saved during that call and would meet the
  // failure too.
  r.disk_full = true;
  auto f = r.h().flush();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display(), "No space left on device");
  EXPECT_EQ(r.nudges, 0);
  r.disk_full = false;
  // No edit is sent again: the one from before the failed flush must still be pending and reach
  // the file now.
  ASSERT_TRUE(r.h().flush());
  EXPECT_EQ(r.nudges, 1);
  auto stored = actions::migrate(Json::parse(read_file(r.file())));
  EXPECT_EQ(stored.state.lists[1].items.size(), 1u);
}

// Workspace edits are saved without a nudge; a list edit nudges once, after its save and not when
// the edit is answered.
TEST(WorkspaceOwner, ReadmeIsNudgedOnlyAfterListsReachTheDisk) {
  Rig r;
  r.start();
  ASSERT_TRUE(r.h().subscribe("main", ""));
  ASSERT_TRUE(r.h().mutate(act(R"({"type":"createWorkspace","id":"w","name":"n","createdAt":1})")));
  ASSERT_TRUE(r.h().mutate(act(R"({"type":"renameWorkspace","id":"w","name":"m"})")));
  r.clock->advance(250ms);
  // The first save came with subscribe, and both workspace edits share the second.
  ASSERT_TRUE(eventually([&] { return r.writes == 2; }));
  EXPECT_EQ(r.nudges, 0);
  ASSERT_TRUE(r.h().mutate(act(R"({"type":"addToList","listId":"list-favorites","paperIds":["p1"]})")));
  EXPECT_EQ(r.nudges, 0);
  r.clock->advance(250ms);
  ASSERT_TRUE(eventually([&] { return r.nudges == 1; }));
  ASSERT_TRUE(r.h().flush());
  EXPECT_EQ(r.nudges, 1);
}

TEST(WorkspaceOwner, ReloadKeepsEditsOfTheQuietPeriod) {
  Rig r;
  r.start();
  ASSERT_TRUE(r.h().subscribe("main", "R"));
  // Leaves nothing pending, so the edit called local is the only one the reload has to carry over.
  ASSERT_TRUE(r.h().flush());
  // a pull brings a workspace from another device...
  auto theirs = actions::apply(actions::default_state(), act(R"({"type":"createWorkspace","id":"remote","name":"r","createdAt":1})"));
  write_file(r.file(), actions::to_pretty_text(theirs));
  // ...while this window made an edit that is not on disk yet
  ASSERT_TRUE(r.h().mutate(act(R"({"type":"createWorkspace","id":"local","name":"l","createdAt":2})")));
  auto s = r.h().reload();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->workspaces.size(), 2u);
  // The file's state is the base and the pending edit is applied on top, hence remote before
  // local.
  EXPECT_EQ(s->workspaces[0].id, "remote");
  EXPECT_EQ(s->workspaces[1].id, "local");
  ASSERT_TRUE(eventually([&] { return !r.event_names("main").empty(); }));
  EXPECT_EQ(r.event_names("main").back(), "workspace:state-changed");
  EXPECT_GE(r.nudges, 1);
  ASSERT_TRUE(r.h().flush());
  EXPECT_EQ(actions::migrate(Json::parse(read_file(r.file()))).state.workspaces.size(), 2u);
  // once saved, a reload re-applies nothing
  write_file(r.file(), actions::to_pretty_text(theirs));
  auto again = r.h().reload();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->workspaces.size(), 1u);
}

TEST(WorkspaceOwner, StoppedOwnerAnswersChannelClosed) {
  Rig r;
  r.start();
  // The handle is taken before the shutdown and stays usable after it: calls answer with an error
  // and do not hang.
  auto h = r.h();
  h.shutdown();
  auto f = h.flush();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display(), "channel closed");
  auto m = h.mutate(act(R"({"type":"deleteList","id":"x"})"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), "channel closed");
  h.unsubscribe("main");  // never fails
}

TEST(WorkspaceRoots, OneOwnerPerFolderWhateverTheSpelling) {
  TempDir dir;
  fs::create_directories(dir / "lib" / "sub");
  fs::create_symlink(dir / "lib", dir / "link");
  const std::string plain = (dir / "lib").string();
  // Looking up does not create an owner; the first handle_for_root call does.
  EXPECT_FALSE(try_handle_for_root(plain));
  auto a = handle_for_root(nullptr, plain);
  // The spellings cover trailing slashes, a step down and back up, a symbolic link and a dot. The
  // link can only be matched by asking the file system, so the folders are made first.
  for (const std::string& other : {plain + "/", plain + "//", (dir / "lib" / "sub" / "..").string(), (dir / "link").string(),
                                   (dir / "lib" / ".").string()}) {
    auto t = try_handle_for_root(other);
    ASSERT_TRUE(t) << other;
    EXPECT_TRUE(t->same_owner(a)) << other;
    EXPECT_TRUE(handle_for_root(nullptr, other).same_owner(a)) << other;
  }
  EXPECT_FALSE(handle_for_root(nullptr, (dir / "lib" / "sub").string()).same_owner(a));
  ASSERT_TRUE(a.subscribe("main", plain));
  ASSERT_TRUE(a.flush());
  EXPECT_TRUE(fs::exists(dir / "lib" / "paperloom.json"));
  a.shutdown();
  // The lambda negates the result, so this waits for a flush that fails, which means that the
  // handle given out for the folder leads to a stopped owner.
  EXPECT_TRUE(eventually([&] { return !handle_for_root(nullptr, plain).flush(); }));
  EXPECT_EQ(canonical_root(plain + "/"), plain);
}

}  // namespace
}  // namespace paperloom_lib::workspace::state
