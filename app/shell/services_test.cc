/*
 * Checks the service commands through a fake host, the key-value store on real files in a
 * temporary folder, and the reading and writing of saved window states. The command tests go
 * through one helper that builds a call, runs the handler and hands back its answer. Much of the
 * weight lies on malformed input: members of the wrong type must read as absent, and broken files
 * must count as empty.
 */
#include "app/shell/services.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/shell/fake_host.h"
#include "app/shell/kv_store.h"
#include "app/shell/window_state.h"
#include "testing/fixtures.h"

namespace paperloom_lib::shell {
namespace {

// ok starts as false, so a call that is never answered reads as a failure.
struct Answer {
  bool ok = false;
  Json value;
};

// Runs one command as if the page in the given window had sent it. The answer is written to a
// local variable, so it must come before the handler returns; the dialog test therefore depends on
// the fake host running posted work at once. The expectation inside holds for refused calls too,
// since the handler still claims them.
Answer service(FakeHost& host, const std::string& window, const std::string& command, Json args = Json::object(),
               bool local = true) {
  Answer out;
  IncomingCall call;
  call.webview_label = call.window_label = window;
  call.command = command;
  call.args = std::make_shared<const Json>(std::move(args));
  call.trusted_origin = local;
  call.answer = [&](bool ok, Json v) { out = {ok, std::move(v)}; };
  EXPECT_TRUE(handle_service_command(call, host, ServiceInfo{"Orvanta", "1.1.117", "com.paperloom"}));
  return out;
}

TEST(ServiceCommandCalls, EventsWindowsAndFacts) {
  FakeHost host;
  auto main = host.add("main");
  host.add("main-2");
  EXPECT_TRUE(service(host, "main", "plugin:event|listen", Json{{"event", "x:y"}}).ok);
  EXPECT_TRUE(service(host, "main", "plugin:event|emit", Json{{"event", "pl:settings-changed"}, {"payload", 1}}).ok);
  EXPECT_TRUE(
      service(host, "main", "plugin:event|emit_to", Json{{"target", "main-2"}, {"event", "pl:doc-changed"}}).ok);
  // An event name with a blank in it is refused, and it must leave no trace: the count below
  // covers only the two good calls.
  EXPECT_FALSE(service(host, "main", "plugin:event|emit", Json{{"event", "no good"}}).ok);
  const auto events = host.emitted_events();
  ASSERT_EQ(events.size(), 2u);
  // An empty target marks an event sent to every window.
  EXPECT_EQ(events[0].target, "");
  EXPECT_EQ(events[1].target, "main-2");
  // emit_to was called without a payload, which arrives as null.
  EXPECT_EQ(events[1].payload, Json(nullptr));

  EXPECT_EQ(service(host, "main", "plugin:app|version").value, Json("1.1.117"));
  EXPECT_EQ(service(host, "main", "plugin:app|identifier").value, Json("com.paperloom"));
  EXPECT_TRUE(service(host, "main", "plugin:window|minimize").ok);
  EXPECT_TRUE(service(host, "main", "plugin:window|set_title", Json{{"value", "x"}}).ok);
  // The window is reached without a "label" argument, through the label of the calling window.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"minimize", "title"}));
  EXPECT_EQ(service(host, "main", "plugin:window|is_fullscreen").value, Json(false));

  // The quick-entry window has the event commands only, so the call is refused before any window
  // is looked up.
  const Answer refused = service(host, "quick-entry", "plugin:window|close");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("plugin:window|close not allowed"));
  // The same command from the same window is refused once the page is not of the application's own
  // origin.
  EXPECT_FALSE(service(host, "main", "plugin:window|close", Json::object(), /*local=*/false).ok);
  EXPECT_FALSE(service(host, "main", "plugin:window|set_size").ok);
}

TEST(ServiceCommandCalls, TheShellOpenerTakesOnlyWebMailAndPhoneLinks) {
  FakeHost host;
  std::vector<std::string> opened;
  host.on_open = [&](std::string_view t) -> Status {
    opened.emplace_back(t);
    return {};
  };
  for (const char* ok : {"https://example.org", "HTTP://e.org", "mailto:a@b.c", "tel:1", "sms:1"}) {
    EXPECT_TRUE(service(host, "main", "plugin:shell|open", Json{{"path", ok}}).ok) << ok;
  }
  // Covers a known scheme outside the list, a plain path, two other schemes and a text with no
  // colon at all.
  for (const char* refused : {"file:///etc/passwd", "/etc/passwd", "javascript:x", "zotero://select", "x"}) {
    EXPECT_FALSE(service(host, "main", "plugin:shell|open", Json{{"path", refused}}).ok) << refused;
  }
  // Five is the number of accepted links, so none of the refused ones reached the opener.
  EXPECT_EQ(opened.size(), 5u);
}

TEST(ServiceCommandCalls, TheStoreKeepsValuesInFilesOfItsFolder) {
  paperloom_testing::TempDir dir;
  FileKeyValueStore store(dir.path());
  ASSERT_TRUE(store.set("prefs.json", "theme", Json("dark")));
  EXPECT_EQ(store.get("prefs.json", "theme").value(), std::optional<Json>(Json("dark")));
  // A second store object has an empty cache, so the value can only come from the file.
  FileKeyValueStore reopened(dir.path());
  EXPECT_EQ(reopened.get("prefs.json", "theme").value(), std::optional<Json>(Json("dark")));
  ASSERT_TRUE(reopened.remove("prefs.json", "theme"));
  EXPECT_EQ(reopened.get("prefs.json", "theme").value(), std::optional<Json>());
  // The slash makes the name invalid, so the call fails before anything is written; the next line
  // looks for the file where the path would have led.
  EXPECT_FALSE(store.set("../escape", "k", Json(1)));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape"));
  // The name must be one that this store object has not loaded yet, as a cached store is not read
  // from disk again.
  std::ofstream(dir / "broken.json") << "{not json";
  EXPECT_EQ(store.get("broken.json", "k").value(), std::optional<Json>());
}

TEST(ServiceCommandCalls, DialogArgumentsOfAnotherTypeReadAsAbsent) {
  FakeHost host;
  host.add("main");
  struct Case {
    const char* args;
    DialogKind kind;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    std::optional<std::string> title;
  };
  // In the last row "odd" and [1] are dropped because they are not objects, and 3 is dropped from
  // the extensions. The entry with wrongly typed members and the empty object both stay as blank
  // filters, which makes three in all.
  const Case cases[] = {
      {R"({"directory":true,"title":"Pick"})", DialogKind::Folder, {}, "Pick"},
      {R"({"multiple":true,"directory":"yes","title":7})", DialogKind::OpenFiles, {}, std::nullopt},
      {R"({"directory":null,"multiple":1,"filters":"pdf"})", DialogKind::OpenFile, {}, std::nullopt},
      {R"({"filters":[{"name":"PDF","extensions":["pdf",3,"PDF"]},"odd",[1],{"name":5,"extensions":"pdf"},{}]})",
       DialogKind::OpenFile,
       {{"PDF", {"pdf", "PDF"}}, {"", {}}, {"", {}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(service(host, "main", "plugin:dialog|open", Json::parse(c.args)).ok) << c.args;
    ASSERT_TRUE(host.last_dialog()) << c.args;
    const DialogRequest& req = *host.last_dialog();
    EXPECT_EQ(req.kind, c.kind) << c.args;
    EXPECT_EQ(req.title, c.title) << c.args;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    for (const auto& f : req.filters) filters.emplace_back(f.name, f.extensions);
    EXPECT_EQ(filters, c.filters) << c.args;
  }
}

TEST(WindowStateFileTest, MembersOfAnotherTypeKeepTheirDefaults) {
  paperloom_testing::TempDir dir;
  const auto file = dir / ".window-state.json";
  // Each member of the wrong type stands beside good ones, to show that one bad value does not
  // spoil the rest of its entry.
  std::ofstream(file) << R"({"main":{"width":"wide","height":700,"x":1.5,"y":-4,"maximized":1,"visible":false},)"
                         R"("main-2":[900,600],"main-3":{"width":4294967396,"fullscreen":true}})";
  WindowStateFile states(file);
  auto main = states.get("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->width, 0);
  EXPECT_EQ(main->height, 700);
  // 1.5 is a number but not a whole one, so the position stays unset.
  EXPECT_FALSE(main->x);
  EXPECT_EQ(main->y, -4);
  EXPECT_FALSE(main->maximized);
  EXPECT_FALSE(main->visible);
  // An entry that is an array gives no state at all, unlike an object with bad members.
  EXPECT_FALSE(states.get("main-2"));
  // A number past the range of a size is no size at all, not its low 32 bits.
  auto third = states.get("main-3");
  ASSERT_TRUE(third);
  // 4294967396 is 2^32 + 100, so cutting it to 32 bits would give 100 here instead of 0.
  EXPECT_EQ(third->width, 0);
  EXPECT_TRUE(third->fullscreen);
}

TEST(WindowStateFileTest, RoundTripAndABadFileStartsAfresh) {
  paperloom_testing::TempDir dir;
  // The "state" folder does not exist yet, so saving has to create it.
  const auto file = dir / "state" / ".window-state.json";
  {
    WindowStateFile states(file);
    states.put("main", SavedWindowState{1200, 800, 10, 20, true, false, false});
    ASSERT_TRUE(states.save());
  }
  // A new object on the same path shows that the values come from the file and not from memory.
  WindowStateFile again(file);
  auto s = again.get("main");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 1200);
  EXPECT_EQ(s->y, 20);
  EXPECT_TRUE(s->maximized);
  EXPECT_FALSE(s->visible);
  EXPECT_FALSE(again.get("main-2"));
  // The array is never closed, so the text does not parse and the entry saved before is gone.
  std::ofstream(file, std::ios::trunc) << "[1,2";
  WindowStateFile broken(file);
  EXPECT_FALSE(broken.get("main"));
}

}  // namespace
}  // namespace paperloom_lib::shell
