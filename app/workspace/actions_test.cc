/*
 * Checks the workspace state along the path its data takes: a stored file is migrated and written
 * back, a JSON action is read into its variant, and apply turns a state and an action into the
 * next state. Times and fresh ids are mostly passed in as fixed values, so stamps can be compared
 * exactly. The apply tests send their actions through the real action reader, so a change in the
 * reader's rules can break them as well. Within one apply test the steps build on each other, so
 * their order matters.
 */
#include "app/workspace/actions.h"

#include <gtest/gtest.h>
#include "testing/matchers.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_lib::workspace::actions {
namespace {

Json J(std::string_view text) { return Json::parse(text); }

// Migrates at the fixed time 42, which then shows up in any default list the migration adds. The
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value; after a failure the test goes on with the default state.
RootStateDTO read_ok(std::string_view text) {
  auto m = migrate_at(J(text), 42);
  EXPECT_TRUE(m.usable) << text;
  return m.state;
}

// An older version with neither `lists` nor `folders`; the theme differs from the default one, so
// a fallback to the default state would show.
const char* kBase = R"({"schemaVersion":3,"workspaces":[],"shortcuts":{},"settings":{"theme":"solar"}})";

// Absence of the `lists` key, not emptiness, is what brings in the default lists.
TEST(WorkspaceStateFile, OlderFileGetsDefaultListsOnlyWhenListsAbsent) {
  auto s = read_ok(kBase);
  EXPECT_EQ(s.schemaVersion, 5u);
  ASSERT_EQ(s.lists.size(), 2u);
  EXPECT_EQ(s.lists[0].id, "list-want-to-read");
  EXPECT_EQ(s.lists[0].name, "Want to read");
  EXPECT_EQ(s.lists[0].icon, "bookmark");
  EXPECT_TRUE(s.lists[0].pinned);
  EXPECT_EQ(s.lists[1].id, "list-favorites");
  EXPECT_EQ(s.lists[1].icon, "star");
  EXPECT_FALSE(s.lists[1].pinned);
  EXPECT_EQ(s.lists[1].order, 1);
  // 42 is the time read_ok passes in: lists added by the migration are stamped with the
  // migration's time.
  EXPECT_EQ(s.lists[0].createdAt, 42);
  EXPECT_EQ(s.lists[1].updatedAt, 42);
  EXPECT_EQ(s.settings.theme, "solar");
  // The stored 3 must not survive: the written file carries the current version.
  EXPECT_NE(to_pretty_text(s).find("\"schemaVersion\": 5"), std::string::npos);

  // The same old version with `lists` present but empty. It stays empty, so someone who deleted
  // all lists does not get the default ones back.
  auto empty = read_ok(R"({"schemaVersion":3,"workspaces":[],"lists":[],"shortcuts":{},"settings":{"theme":"x"}})");
  EXPECT_TRUE(empty.lists.empty());
}

TEST(WorkspaceStateFile, UnusableValuesGiveTheDefaultState) {
  // The first four are valid JSON but no object. The last is an object of the current version
  // whose `workspaces` is an object instead of an array, which shows that one bad field gives up
  // the whole state and not just that field.
  for (const char* text : {"[]", "\"x\"", "null", "3", R"({"schemaVersion":5,"workspaces":{},"shortcuts":{},"settings":{"theme":"d"}})"}) {
    auto m = migrate_at(J(text), 7);
    EXPECT_FALSE(m.usable) << text;
    // Compares whole states, so no readable part of the bad input, such as the theme "d", may leak
    // into the result.
    EXPECT_EQ(m.state, default_state_at(7)) << text;
  }
  EXPECT_EQ(default_state_at(7).settings.theme, "dark");
  EXPECT_TRUE(default_state_at(7).workspaces.empty());
}

TEST(WorkspaceStateFile, StoredVersion) {
  // A version above the current 5 is reported as it stands, not cut down to 5 or turned into 0.
  EXPECT_EQ(stored_version(J(R"({"schemaVersion":6})")), 6u);
  EXPECT_EQ(stored_version(J(R"({"schemaVersion":"5"})")), 0u);
  // A number written with a fraction counts as floating point, so 6.0 is not the integer 6 and
  // gives 0.
  EXPECT_EQ(stored_version(J(R"({"schemaVersion":6.0})")), 0u);
  EXPECT_EQ(stored_version(J(R"({"schemaVersion":-2})")), 0u);
  EXPECT_EQ(stored_version(J(R"({})")), 0u);
  EXPECT_EQ(stored_version(J(R"([6])")), 0u);
}

// Records that must fail the whole state, and ones that must read.
TEST(WorkspaceStateFile, FieldRules) {
  // Each member is tried in an otherwise valid state of the current version, so it alone decides
  // whether the state is usable.
  struct Case {
    const char* member;  // spliced into the base object
    bool usable;
  };
  // `order` is a 32-bit integer: 1.0 fails as floating point, and 3000000000 fails because it
  // exceeds 2147483647. A fault deep inside, such as a widget without `config` or a three-element
  // layout, fails the entire state. The last two cases use the array form of a workspace, which
  // has ten fields: ten elements read, eleven do not.
  const Case cases[] = {
      {R"("workspaces":[{"id":"w","name":"W","widgets":[],"createdAt":1,"updatedAt":2}])", true},  // order defaults
      {R"("workspaces":[{"id":"w","name":"W","createdAt":1,"updatedAt":2}])", false},              // widgets required
      {R"("workspaces":[{"id":"w","name":"W","widgets":[],"order":1.0,"createdAt":1,"updatedAt":2}])", false},
      {R"("workspaces":[{"id":"w","name":"W","widgets":[],"order":3000000000,"createdAt":1,"updatedAt":2}])", false},
      {R"("folders":[{"id":"f","name":"F","createdAt":1,"updatedAt":2}])", false},  // folder order required
      {R"("folders":[{"id":"f","name":"F","order":0,"createdAt":1,"updatedAt":2}])", true},
      {R"("lists":[{"id":"l","name":"L","createdAt":1,"updatedAt":2}])", true},  // items default
      {R"("workspaces":[{"id":"w","name":"W","widgets":[{"id":"x","type":"t","createdAt":1}],"createdAt":1,"updatedAt":2}])", false},
      {R"("workspaces":[{"id":"w","name":"W","widgets":[{"id":"x","type":"t","config":null,"layout":[0,0,4],"createdAt":1}],"createdAt":1,"updatedAt":2}])", false},
      {R"("workspaces":[["w","W",null,null,[],null,null,0,1,2,9]])", false},  // too long
      {R"("workspaces":[["w","W",null,null,[],null,null,0,1,2]])", true},
  };
  for (const auto& c : cases) {
    // The empty `workspaces` in the base keeps the folder and list cases valid, since that key is
    // required.
    std::string text = std::string(R"({"schemaVersion":5,"shortcuts":{},"settings":{"theme":"d"},"workspaces":[],)") + c.member + "}";
    // a later "workspaces" member replaces the empty one above
    auto doc = paperloom_core::json::parse_value(text, {paperloom_core::json::Duplicates::LastWins});
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(migrate_at(*doc, 1).usable, c.usable) << c.member;
  }
}

TEST(WorkspaceStateFile, WrittenFormKeepsItsRules) {
  // Input chosen for what must change on writing: two unknown members, shortcut keys out of order,
  // one folder with a null parent and one with none, a null workspace layout, a widget layout in
  // array form, and a configuration with unsorted nested members.
  auto s = read_ok(R"({"schemaVersion":5,"activeWorkspaceId":"w","extra":1,"shortcuts":{"b":"1","a":"2","B":"3"},
    "settings":{"theme":"d"},
    "folders":[{"id":"f1","name":"F","parentId":null,"order":0,"createdAt":1,"updatedAt":1},
               {"id":"f2","name":"G","order":1,"createdAt":1,"updatedAt":1}],
    "workspaces":[{"id":"w","name":"W","layout":null,"createdAt":1,"updatedAt":2,"widgets":[
      {"id":"x","type":"t","config":null,"layout":[0,0,4,3],"createdAt":1},
      {"id":"y","type":"t","config":{"z":1,"a":{"d":1,"c":2}},"createdAt":1}]}]})");
  const std::string text = to_pretty_text(s);
  EXPECT_EQ(text.find("activeWorkspaceId"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // Shortcuts come out in the byte order of std::map, where upper case precedes lower case: "B",
  // "a", "b".
  EXPECT_NE(text.find("\"shortcuts\": {\n    \"B\": \"3\",\n    \"a\": \"2\",\n    \"b\": \"1\"\n  }"), std::string::npos) << text;
  // both folders write their missing parent as null; the workspace writes none
  std::size_t nulls = 0;
  for (auto at = text.find("\"parentId\": null"); at != std::string::npos; at = text.find("\"parentId\": null", at + 1)) ++nulls;
  EXPECT_EQ(nulls, 2u);
  // The text ends with the closing brace; no newline follows it.
  EXPECT_EQ(text.back(), '}');
  const std::string compact = to_compact_text(s);
  // the workspace has no layout and no parent: neither key is written for it
  auto ws = compact.substr(compact.find("\"workspaces\""), compact.find("\"folders\"") - compact.find("\"workspaces\""));
  // The layout came in as `[0,0,4,3]` and is written as an object; the absent minimums leave no
  // keys behind. The searched slice stops before `"folders"`, because the folders' own null
  // parents would otherwise upset the `parentId` check below.
  EXPECT_NE(ws.find(R"("layout":{"x":0,"y":0,"w":4,"h":3})"), std::string::npos) << ws;
  // Null is kept for a configuration but dropped for a layout: the first is a required free value,
  // the second an optional one where null means absent.
  EXPECT_NE(ws.find(R"("config":null)"), std::string::npos);
  EXPECT_NE(ws.find(R"("config":{"a":{"c":2,"d":1},"z":1})"), std::string::npos) << ws;
  EXPECT_EQ(ws.find("parentId"), std::string::npos);
  EXPECT_EQ(ws.find(R"("layout":null)"), std::string::npos);
  // The start and the end together pin the key order of the root record.
  EXPECT_TRUE(compact.starts_with(R"({"schemaVersion":5,"workspaces":)"));
  EXPECT_TRUE(compact.ends_with(R"("settings":{"theme":"d"}})"));
}

TEST(WorkspaceStateFile, Helpers) {
  // 1 s gives 1000 ms and 999999999 ns gives 999 ms: the remainder is cut off, not rounded up to
  // 2000.
  EXPECT_EQ(millis_from(1, 999999999), 1999);
  EXPECT_EQ(millis_from(-1, 5), 0);
  // One second is 1000000000 ns, which is 3b9aca00 in hexadecimal, with no prefix and no padding.
  EXPECT_EQ(hex_nanos_from(1, 0), "3b9aca00");
  EXPECT_EQ(hex_nanos_from(0, 0), "0");
  EXPECT_EQ(hex_nanos_from(-3, 0), "0");
  // Guards the unit: a reading in seconds would be about a thousand times too small to pass.
  EXPECT_GT(now_millis(), 1700000000000);

  RootStateDTO s;
  // With no siblings the first order is 0.
  EXPECT_EQ(next_order(s, std::nullopt), 0);
  s.folders.push_back({"f", "F", std::string("P"), 4, 0, 0});
  s.workspaces.push_back({"w", "W", {}, {}, {}, {}, std::string("P"), 7, 0, 0});
  s.workspaces.push_back({"v", "V", {}, {}, {}, {}, std::string("Q"), 9, 0, 0});
  s.workspaces.push_back({"t", "T", {}, {}, {}, {}, std::nullopt, 2, 0, 0});
  // Folders and workspaces under one parent share a single sequence. Under P stand a folder at 4
  // and a workspace at 7, so the next order is 8; the 9 under Q does not count.
  EXPECT_EQ(next_order(s, std::string("P")), 8);
  // No parent means the top level, not every node: only "t" with order 2 stands there, so the
  // result is 3.
  EXPECT_EQ(next_order(s, std::nullopt), 3);

  // C lies in B and B in A, while D and E name each other as parent and never reach a root.
  std::vector<SpaceFolderDTO> f = {{"A", "", std::nullopt, 0, 0, 0}, {"B", "", "A", 0, 0, 0}, {"C", "", "B", 0, 0, 0},
                                   {"D", "", "E", 0, 0, 0}, {"E", "", "D", 0, 0, 0}};
  // A folder belongs to its own subtree, which is what lets a move of a folder into itself be
  // refused.
  EXPECT_TRUE(is_folder_in_subtree(f, "A", "A"));
  EXPECT_TRUE(is_folder_in_subtree(f, "A", "C"));
  EXPECT_FALSE(is_folder_in_subtree(f, "C", "A"));
  EXPECT_FALSE(is_folder_in_subtree(f, "A", "nothing"));
  EXPECT_FALSE(is_folder_in_subtree(f, "A", "D"));  // a stored cycle ends the walk
}

// ---- the action reader ----

struct ReaderCase {
  const char* action;
  // Null stands for the unknown-variant message, which is put together from kTags instead of being
  // spelled out in the table.
  const char* error;  // empty: reads
};

// The tags in the order of the WorkspaceAction alternatives. A new action must be added here at
// the same place, or the expected message no longer matches.
const std::string kTags =
    "`createWorkspace`, `renameWorkspace`, `deleteWorkspace`, `reorderWorkspaces`, `setWorkspaceColor`, "
    "`createFolder`, `renameFolder`, `deleteFolder`, `moveNode`, `addWidget`, `removeWidget`, `setWorkspaceLayout`, "
    "`updateWidgetConfig`, `updateWidgetTitle`, `setShortcutBinding`, `createList`, `renameList`, `deleteList`, "
    "`setListPinned`, `setListIcon`, `reorderLists`, `addToList`, `removeFromList`, `reorderListItems`";

TEST(WorkspaceActionReader, Messages) {
  // Covers both forms of an action. In an object, unknown members are ignored and wrong types are
  // reported in key order. In an array the tag comes first and the fields follow in declared
  // order, so the third value of createList is its time but that of createFolder is its parent,
  // where 1 is no string. Lengths in messages leave out the tag. A trailing optional may be
  // missing for createList and createWorkspace, but setListIcon demands both elements.
  // 9223372036854775808 is one more than an i64 can hold.
  const ReaderCase cases[] = {
      {R"({"type":"renameList","id":"l","name":"n","pinned":"x"})", ""},
      {R"({"type":"createWorkspace","id":"w1","name":"A","createdAt":1})", ""},
      {R"({"type":"createWorkspace","id":"w1","name":"A","createdAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"createWorkspace","id":"w1","name":"A","createdAt":"12"})", "invalid type: string \"12\", expected i64"},
      {R"({"type":"createWorkspace","id":"w1","name":"A","createdAt":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"type":"createWorkspace","id":"w1","name":"A","createdAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"createWorkspace","id":"w1","name":"A","createdAt":-5})", ""},
      {R"({"type":"setListIcon","id":"l1"})", ""},
      {R"({"type":"setListPinned","id":"l1","pinned":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"moveNode","id":"w3","kind":"workspace"})", ""},
      {R"({"type":"deleteWorkspace"})", "missing field `id`"},
      {R"({"type":"DeleteWorkspace"})", nullptr},
      {R"({"id":"x"})", "missing field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"updateWidgetTitle","workspaceId":"w","title":"t"})", "missing field `widgetId`"},
      {R"({"type":"updateWidgetTitle"})", "missing field `workspaceId`"},
      {R"({"type":"reorderWorkspaces","ids":[]})", ""},
      {R"({"type":"reorderWorkspaces","ids":["w1",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"type":"reorderWorkspaces","ids":"w1"})", "invalid type: string \"w1\", expected a sequence"},
      {R"({"type":"setWorkspaceLayout","workspaceId":"w","layout":null})", ""},
      {R"({"type":"addWidget","workspaceId":"w","widget":{"id":"x","config":1,"createdAt":1}})", "missing field `type`"},
      {R"({"type":"addWidget","workspaceId":"w","widget":{"id":"x","type":"t","createdAt":1}})", "missing field `config`"},
      // members are taken in key order: `id` is reported before `name`
      {R"({"type":"renameWorkspace","name":3,"id":4})", "invalid type: integer `4`, expected a string"},
      {R"(["deleteWorkspace","w1"])", ""},
      {R"(["renameList","l1"])", "invalid length 1, expected struct variant WorkspaceAction::RenameList with 2 elements"},
      {R"(["deleteList"])", "invalid length 0, expected struct variant WorkspaceAction::DeleteList with 1 element"},
      {R"(["deleteList","l1","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["renameList","l1","a","b"])", "invalid length 3, expected 2 elements in sequence"},
      {R"([])", "missing field `type`"},
      {R"([7])", "invalid type: integer `7`, expected variant identifier"},
      {R"(["createList","l1","A",1])", ""},
      {R"(["createWorkspace","w","A",1])", ""},
      {R"(["createFolder","x1","A",1])", "invalid type: integer `1`, expected a string"},
      {R"(["setListIcon","l1"])", "invalid length 1, expected struct variant WorkspaceAction::SetListIcon with 2 elements"},
      {R"(["moveNode","x2","folder",null,"x7"])", ""},
      {"null", "invalid type: null, expected internally tagged enum WorkspaceAction"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum WorkspaceAction"},
  };
  for (const auto& c : cases) {
    auto r = read_action(J(c.action));
    // Null has to be ruled out first, because the next branch reads the first character of the
    // text to see whether it is empty.
    if (c.error == nullptr) {
      EXPECT_THAT(r, HasError("unknown variant `DeleteWorkspace`, expected one of " + kTags)) << c.action;
    } else if (*c.error == 0) {
      EXPECT_THAT(r, IsOk()) << c.action;
    } else {
      EXPECT_THAT(r, HasError(std::string(c.error))) << c.action;
    }
  }
}

TEST(WorkspaceActionReader, KeepsWhatCame) {
  auto r = read_action(J(R"({"type":"addToList","listId":"l","paperIds":["p1","p1"]})"));
  ASSERT_TRUE(r);
  // The reader keeps repeated ids as they came; dropping the second "p1" is left to apply.
  EXPECT_EQ(std::get<AddToList>(*r).paperIds.size(), 2u);
  // The positions after the tag are id, kind, parentId and beforeId, so the null means no parent
  // and "x7" is the sibling to go before.
  auto m = read_action(J(R"(["moveNode","x2","folder",null,"x7"])"));
  ASSERT_TRUE(m);
  const auto& mv = std::get<MoveNode>(*m);
  EXPECT_EQ(mv.kind, "folder");
  EXPECT_FALSE(mv.parentId);
  EXPECT_EQ(mv.beforeId, "x7");
  auto w = read_action(J(R"({"type":"createWorkspace","id":"w1","name":"A","createdAt":1,"parentId":null})"));
  ASSERT_TRUE(w);
  // A null parent in the object form reads the same as a missing one.
  EXPECT_FALSE(std::get<CreateWorkspace>(*w).parentId);
}

// ---- apply ----

WorkspaceAction A(std::string_view text) {
  auto r = read_action(J(text));
  EXPECT_TRUE(r) << text;
  return *r;
}

// A state under test with its own clock. The starting state is stamped 5 and apply stamps 1000, so
// a changed record can be told from an untouched one. It starts with the two default lists and no
// workspaces.
struct Fixed {
  ApplyClock clock{[] { return std::int64_t{1000}; }, [] { return std::string("fresh"); }};
  RootStateDTO s = default_state_at(5);
  // Moves the state into apply and puts the result in its place, so a reference obtained from ws
  // or folder before a run must not be used after it.
  void run(std::string_view action) { s = apply(std::move(s), A(action), clock); }
  // Gives the first workspace with this id, which matters where a test holds two with the same
  // one. A missing id throws, and gtest reports that as a failure of the running test.
  const WorkspaceDTO& ws(const std::string& id) const {
    for (const auto& w : s.workspaces)
      if (w.id == id) return w;
    throw std::runtime_error("no workspace " + id);
  }
  const SpaceFolderDTO& folder(const std::string& id) const {
    for (const auto& f : s.folders)
      if (f.id == id) return f;
    throw std::runtime_error("no folder " + id);
  }
};

TEST(WorkspaceApply, DeletingTheLastWorkspaceLeavesSpaceOne) {
  Fixed f;
  f.run(R"({"type":"createWorkspace","id":"w","name":"W","createdAt":3})");
  // A new workspace takes both times from the action, not from the clock, which would give 1000.
  EXPECT_EQ(f.ws("w").updatedAt, 3);
  // A missing target changes nothing, even though this is the last workspace left.
  f.run(R"({"type":"deleteWorkspace","id":"nothing"})");
  ASSERT_EQ(f.s.workspaces.size(), 1u);
  // Deleting the only workspace puts a new one in its place, with the id and the time taken from
  // the clock passed to apply, so the state is not left without one.
  f.run(R"({"type":"deleteWorkspace","id":"w"})");
  ASSERT_EQ(f.s.workspaces.size(), 1u);
  EXPECT_EQ(f.s.workspaces[0].name, "Space 1");
  EXPECT_EQ(f.s.workspaces[0].id, "fresh");
  EXPECT_EQ(f.s.workspaces[0].order, 0);
  EXPECT_EQ(f.s.workspaces[0].createdAt, 1000);
  // the real clock gives a hexadecimal id
  auto real = apply(f.s, A(R"({"type":"deleteWorkspace","id":"fresh"})"));
  // This call used the overload without a clock, so the id comes from fallback_random_id and holds
  // only lower-case hexadecimal digits.
  EXPECT_EQ(real.workspaces[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(WorkspaceApply, DeletingAFolderMovesItsChildrenUp) {
  Fixed f;
  f.run(R"({"type":"createFolder","id":"A","name":"A","createdAt":1})");
  f.run(R"({"type":"createFolder","id":"x","name":"x","parentId":"A","createdAt":1})");
  f.run(R"({"type":"createFolder","id":"B","name":"B","parentId":"A","createdAt":1})");
  f.run(R"({"type":"createWorkspace","id":"y","name":"y","parentId":"A","createdAt":1})");
  f.run(R"({"type":"createFolder","id":"C","name":"C","parentId":"B","createdAt":1})");
  f.run(R"({"type":"createWorkspace","id":"W","name":"W","parentId":"B","createdAt":1})");
  // x, B and y were created under A in this order and got 0, 1 and 2, folders and workspaces
  // counted together.
  EXPECT_EQ(f.folder("B").order, 1);
  EXPECT_EQ(f.ws("y").order, 2);
  f.run(R"({"type":"deleteFolder","id":"B"})");
  EXPECT_EQ(f.folder("C").parentId, "A");
  // The children of B go to the end of its parent A. The highest order left there is 2, held by y,
  // so C gets 3 and W gets 4; their old orders 0 and 1 inside B are given up.
  EXPECT_EQ(f.folder("C").order, 3);
  EXPECT_EQ(f.folder("C").updatedAt, 1000);
  EXPECT_EQ(f.ws("W").order, 4);
  EXPECT_EQ(f.ws("W").parentId, "A");
  // A, x and C remain; only B itself is gone.
  EXPECT_EQ(f.s.folders.size(), 3u);
}

TEST(WorkspaceApply, MoveNode) {
  Fixed f;
  f.run(R"({"type":"createFolder","id":"A","name":"A","createdAt":1})");
  f.run(R"({"type":"createFolder","id":"B","name":"B","parentId":"A","createdAt":1})");
  const auto before = f.s;
  // B lies inside A, so this move would close a cycle. It is ignored, and the comparison of the
  // full state shows that not even updatedAt changes.
  f.run(R"({"type":"moveNode","id":"A","kind":"folder","parentId":"B"})");
  EXPECT_EQ(f.s, before);
  f.run(R"({"type":"moveNode","id":"A","kind":"folder","parentId":"A"})");
  EXPECT_EQ(f.s, before);

  // children of P with orders 5, 5 (created at 1 and 2) and 7; X goes before the 7
  Fixed g;
  // Stored on purpose in an order that matches neither `order` nor `createdAt`, so a result that
  // merely follows the vector would fail.
  g.s.workspaces = {{"c7", "", {}, {}, {}, {}, "P", 7, 0, 0},
                    {"c5b", "", {}, {}, {}, {}, "P", 5, 2, 0},
                    {"c5a", "", {}, {}, {}, {}, "P", 5, 1, 0},
                    {"X", "", {}, {}, {}, {}, std::nullopt, 0, 0, 0}};
  g.run(R"({"type":"moveNode","id":"X","kind":"workspace","parentId":"P","beforeId":"c7"})");
  // Siblings are ranked by order and, where that ties, by createdAt: c5a, c5b, c7. X goes in
  // before c7, and the whole row is then numbered afresh from 0, which closes the gap between 5
  // and 7.
  EXPECT_EQ(g.ws("c5a").order, 0);
  EXPECT_EQ(g.ws("c5b").order, 1);
  EXPECT_EQ(g.ws("X").order, 2);
  EXPECT_EQ(g.ws("c7").order, 3);
  EXPECT_EQ(g.ws("X").parentId, "P");
  EXPECT_EQ(g.ws("X").updatedAt, 1000);
  // c7 went from order 7 to 3 and still keeps its old stamp: only the moved node counts as
  // updated.
  EXPECT_EQ(g.ws("c7").updatedAt, 0);
  // a beforeId naming the node itself or no sibling appends it
  g.run(R"({"type":"moveNode","id":"X","kind":"workspace","parentId":"P","beforeId":"X"})");
  EXPECT_EQ(g.ws("X").order, 3);
  g.run(R"({"type":"moveNode","id":"c5a","kind":"workspace","parentId":"P","beforeId":"zz"})");
  // The unknown "zz" sends c5a to the end, and the others close up: c5b 0, c7 1, X 2, c5a 3.
  EXPECT_EQ(g.ws("c5a").order, 3);
  EXPECT_EQ(g.ws("c5b").order, 0);
}

TEST(WorkspaceApply, ListsAndWidgets) {
  Fixed f;
  f.run(R"({"type":"createList","id":"list-favorites","name":"again","createdAt":9})");
  // The id is already taken by a default list, so the action is ignored and does not rename that
  // list.
  EXPECT_EQ(f.s.lists.size(), 2u);
  f.run(R"({"type":"createList","id":"L","name":"L","createdAt":9})");
  EXPECT_EQ(f.s.lists[2].order, 2);
  EXPECT_FALSE(f.s.lists[2].pinned);
  f.run(R"({"type":"addToList","listId":"L","paperIds":["p","p"]})");
  // The second "p" of the same action is dropped: a list holds a paper once.
  EXPECT_EQ(f.s.lists[2].items.size(), 1u);
  EXPECT_EQ(f.s.lists[2].updatedAt, 1000);
  // Sets the stamp back by hand, so the next check can tell whether the action touched the list.
  // The same trick is used again further down.
  f.s.lists[2].updatedAt = 1;
  f.run(R"({"type":"addToList","listId":"L","paperIds":["p"]})");
  // "p" was already there, so nothing was added and the time stays.
  EXPECT_EQ(f.s.lists[2].updatedAt, 1);
  f.run(R"({"type":"addToList","listId":"L","paperIds":["q","r"]})");
  f.s.lists[2].updatedAt = 1;
  f.run(R"({"type":"reorderListItems","listId":"L","paperIds":["r"]})");
  ASSERT_EQ(f.s.lists[2].items.size(), 3u);
  // Ids named in the action come first and the rest follow in their old order: p, q, r becomes r,
  // p, q. Leaving out a paper does not remove it.
  EXPECT_EQ(f.s.lists[2].items[0].paperId, "r");
  EXPECT_EQ(f.s.lists[2].items[1].paperId, "p");
  EXPECT_EQ(f.s.lists[2].updatedAt, 1000);
  f.s.lists[2].updatedAt = 1;
  f.run(R"({"type":"reorderLists","ids":["L","list-want-to-read","L"]})");
  // L is named at positions 0 and 2, and the later one wins. Only the `order` values change, not
  // the places in the vector, so L is still found at index 2.
  EXPECT_EQ(f.s.lists[2].order, 2);
  EXPECT_EQ(f.s.lists[0].order, 1);
  // Reordering lists, unlike reordering the items of one, leaves updatedAt alone.
  EXPECT_EQ(f.s.lists[2].updatedAt, 1);
  f.run(R"({"type":"removeFromList","listId":"L","paperIds":["p","zz"]})");
  // "zz" is not in the list and is passed over; only "p" goes.
  EXPECT_EQ(f.s.lists[2].items.size(), 2u);
  f.run(R"({"type":"setListIcon","id":"L"})");
  EXPECT_FALSE(f.s.lists[2].icon);
  f.run(R"({"type":"setListPinned","id":"L","pinned":true})");
  EXPECT_TRUE(f.s.lists[2].pinned);
  f.run(R"({"type":"deleteList","id":"list-want-to-read"})");
  // A default list can be deleted like any other and does not come back.
  EXPECT_EQ(f.s.lists.size(), 2u);

  f.run(R"({"type":"createWorkspace","id":"w","name":"W","createdAt":3})");
  f.run(R"({"type":"createWorkspace","id":"w","name":"dup","createdAt":3})");
  // Unlike lists and widgets, a workspace with a repeated id is added all the same. The lookups
  // below find the first one, named "W".
  EXPECT_EQ(f.s.workspaces.size(), 2u);
  f.run(R"({"type":"addWidget","workspaceId":"w","widget":{"id":"x","type":"t","config":{"b":1,"a":2},"createdAt":1}})");
  f.run(R"({"type":"addWidget","workspaceId":"w","widget":{"id":"x","type":"other","config":null,"createdAt":1}})");
  ASSERT_EQ(f.ws("w").widgets.size(), 1u);
  // The second widget has the id of the first and is ignored, so the type stays "t".
  EXPECT_EQ(f.ws("w").widgets[0].type, "t");
  // The members came as b, a and were sorted while the action was read.
  EXPECT_EQ(f.ws("w").widgets[0].config.value.dump(), R"({"a":2,"b":1})");
  f.run(R"({"type":"updateWidgetTitle","workspaceId":"w","widgetId":"x","title":""})");
  // An empty title is stored as a present, empty value; it does not clear the title.
  EXPECT_EQ(f.ws("w").widgets[0].title, "");
  f.run(R"({"type":"setShortcutBinding","action":"open","accelerator":"Ctrl+O"})");
  f.run(R"({"type":"setShortcutBinding","action":"open","accelerator":""})");
  // An empty accelerator replaces the binding but keeps its entry, so `at` still finds the action.
  EXPECT_EQ(f.s.shortcuts.at("open"), "");
  f.run(R"({"type":"setWorkspaceColor","id":"w","color":"red"})");
  EXPECT_EQ(f.ws("w").color, "red");
  f.run(R"({"type":"reorderWorkspaces","ids":["nothing"]})");
  EXPECT_EQ(f.s.workspaces[0].name, "W");
  f.run(R"({"type":"removeWidget","workspaceId":"w","widgetId":"x"})");
  EXPECT_TRUE(f.ws("w").widgets.empty());
}

}  // namespace
}  // namespace paperloom_lib::workspace::actions
