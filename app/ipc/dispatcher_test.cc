#include "app/ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "app/quick_entry/quick_entry.h"
#include "app/shell/fake_host.h"
#include "app/state.h"
#include "app/process/library.h"
#include "core/fs/chosen_roots.h"
#include "core/fs/scope.h"
#include "core/runtime.h"
#include "testing/fixtures.h"
#include "testing/git_fixtures.h"

namespace paperloom_lib {
namespace {

using paperloom_core::json::Json;

struct Answer {
  bool ok = false;
  Json value;
};

// Runs one call through the guard, as a page of `label` would, and waits for its answer.
struct CallResult {
  bool taken = false;
  bool answered_before_return = false;
  std::optional<Answer> answer;
};

class DispatcherTest : public ::testing::Test {
 protected:
  CallResult call(const std::string& label, const std::string& command, Json args = Json::object(),
                  bool trusted = true, std::chrono::seconds wait = std::chrono::seconds(5)) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    shell::IncomingCall c;
    c.webview_label = label;
    c.window_label = label;
    c.command = command;
    c.args = std::make_shared<const Json>(std::move(args));
    c.trusted_origin = trusted;
    c.answer = [promise, answered](bool ok, Json v) {
      answered->store(true);
      promise->set_value(Answer{ok, std::move(v)});
    };
    CallResult r;
    r.taken = ipc_guard::only_app_webviews(std::move(c), dispatch_);
    r.answered_before_return = answered->load();
    if (r.taken && fut.wait_for(wait) == std::future_status::ready) r.answer = fut.get();
    return r;
  }

  void SetUp() override {
    dispatch_.app.host = &host_;
    dispatch_.app.state = &state_;
    dispatch_.app.config = &config_;
    dispatch_.app.paths.data_dir = dir_.path();
    dispatch_.events = paperloom_core::events::null_sink();
  }

  paperloom_testing::TempDir dir_;
  shell::FakeHost host_;
  AppState state_;
  AppConfig config_ = build_context();
  Dispatch dispatch_;
};

TEST(IpcGuard, AdmitsOnlyTheApplicationsOwnWindowLabels) {
  for (std::string label : {"main", "main-1", "main-42", "main-007", "main-123456", "quick-entry"}) {
    EXPECT_TRUE(ipc_guard::label_allowed(label)) << label;
  }
  for (std::string label : {"main-", "main-1a", "main-x", "Main", "main-1 ", "quick-entry-2", "", "webview-1",
                            "main2", "MAIN"}) {
    EXPECT_FALSE(ipc_guard::label_allowed(label)) << label;
  }
}

TEST_F(DispatcherTest, RefusesOtherWebViewsAndForeignPagesAndLogsOnce) {
  paperloom_testing::LogCapture logs;
  auto embedded = call("webview-3", "app_platform");
  ASSERT_TRUE(embedded.taken);
  ASSERT_TRUE(embedded.answer);
  EXPECT_FALSE(embedded.answer->ok);
  EXPECT_EQ(embedded.answer->value, Json("app commands aren't available in embedded webviews"));
  // A name that does not exist gets the refusal too, not "not found".
  auto unknown = call("webview-3", "no_such_cmd");
  ASSERT_TRUE(unknown.answer);
  EXPECT_EQ(unknown.answer->value, Json("app commands aren't available in embedded webviews"));
  // A local web server shown in a main window is no page of ours.
  auto foreign = call("main", "app_platform", Json::object(), /*trusted=*/false);
  ASSERT_TRUE(foreign.answer);
  EXPECT_EQ(foreign.answer->value, Json("app commands aren't available in embedded webviews"));
  const auto records = logs.records();
  std::size_t refusals = 0;
  for (const auto& r : records) refusals += r.message == "refused an app command from an embedded webview";
  EXPECT_LE(refusals, 1u);  // once per process: an earlier test may have logged it already
}

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
  for (std::string name : std::vector<std::string>{"FS_TRASH", "fs_trash ", "fs_tras", "short", std::string(33, 'a'), std::string(35, 'a'),
                           "no_such_command"}) {
    auto r = call("main", name);
    EXPECT_FALSE(r.taken) << name;
  }
  EXPECT_EQ(lookup_command(std::string(33, 'a')), nullptr);
  EXPECT_NE(lookup_command("app_platform"), nullptr);
}

commands::Result<Json> answers_null(commands::CommandContext&, const Json&) { return Json(nullptr); }

TEST(CommandIndex, FindsANameOfAnyLengthInTheTableAndNothingElse) {
  // Lengths the application's table has never had (1, 7, 33, 40) as well as common ones.
  std::vector<std::string> names;
  for (std::size_t n : {1u, 7u, 8u, 12u, 32u, 33u, 34u, 40u}) names.push_back(std::string(n - 1, 'c') + "d");
  names.push_back("ab_" + std::string(9, 'x'));  // a second name of length 12
  std::vector<commands::CommandSpec> table;
  for (const auto& n : names) table.emplace_back(n, commands::Mode::Sync, &answers_null);
  CommandIndex index(table);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(index.find(names[i]), &table[i]) << names[i];
  for (std::string unknown : {std::string(), std::string("c"), std::string(7, 'c'), std::string(11, 'c') + "e",
                              std::string(32, 'd'), std::string(41, 'c'), std::string(2, 'c') + "d",
                              "AB_" + std::string(9, 'x')}) {
    EXPECT_EQ(index.find(unknown), nullptr) << unknown;
  }
  EXPECT_EQ(CommandIndex({}).find("app_platform"), nullptr);
}

TEST(CommandIndex, RepeatedNamesAreFoundOnceEach) {
  std::vector<commands::CommandSpec> table;
  for (std::string_view n : {"a_one", "b_two", "b_two", "b_two", "c_three", "d_four", "d_four"}) {
    table.emplace_back(n, commands::Mode::Sync, &answers_null);
  }
  EXPECT_EQ(commands::repeated_names(table), (std::vector<std::string_view>{"b_two", "d_four"}));
  EXPECT_EQ(commands::repeated_names(std::span(table).first(2)), std::vector<std::string_view>{});
}

TEST(CommandIndex, TheApplicationsLookupFindsEveryCommandOfItsTable) {
  EXPECT_EQ(commands::repeated_names(commands::all_commands()), std::vector<std::string_view>{});
  for (const auto& command : commands::all_commands()) {
    EXPECT_EQ(lookup_command(command.name), &command) << command.name;
    EXPECT_EQ(lookup_command(std::string(command.name) + "_"), commands::find_command(std::string(command.name) + "_"));
  }
}

TEST_F(DispatcherTest, SyncCommandsAnswerBeforeTheHandlerReturns) {
  auto r = call("main-2", "app_platform");
  ASSERT_TRUE(r.taken);
  EXPECT_TRUE(r.answered_before_return);
  ASSERT_TRUE(r.answer);
  EXPECT_TRUE(r.answer->ok);
  EXPECT_EQ(r.answer->value, Json("linux"));
}

TEST_F(DispatcherTest, AsyncCommandsAnswerFromTheRuntime) {
  auto r = call("quick-entry", "task_list");
  ASSERT_TRUE(r.taken);
  ASSERT_TRUE(r.answer);
  EXPECT_TRUE(r.answer->ok);
  EXPECT_TRUE(r.answer->value.is_array());
}

// Commands that only wait (a keychain prompt nobody answers, a hung chat turn, a
// sign-in): more of them than the asynchronous runtime has threads, and more than
// the blocking pool keeps, and a quick command still answers at once.
std::shared_future<void> g_waiting_release;
std::atomic<unsigned> g_waiting_started{0};

commands::Result<Json> waits_for_release(commands::CommandContext&, const Json&) {
  ++g_waiting_started;
  g_waiting_release.wait();
  return Json("released");
}

TEST_F(DispatcherTest, AQuickCommandAnswersAtOnceWhileManyCommandsWait) {
  paperloom_testing::LogCapture logs;
  static const commands::CommandSpec waiting{"test_wait_for_release", commands::Mode::Async, &waits_for_release};
  std::promise<void> release;
  g_waiting_release = release.get_future().share();
  g_waiting_started = 0;
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  };
  std::vector<std::future<Answer>> waited;
  {
    Release on_exit{release};
    const unsigned count = paperloom_core::runtime::async_threads() + 24;
    for (unsigned i = 0; i < count; ++i) {
      auto promise = std::make_shared<std::promise<Answer>>();
      waited.push_back(promise->get_future());
      shell::IncomingCall c;
      c.command = std::string(waiting.name);
      c.args = std::make_shared<const Json>(Json::object());
      c.trusted_origin = true;
      c.answer = [promise](bool ok, Json v) { promise->set_value(Answer{ok, std::move(v)}); };
      dispatch_command(waiting, std::move(c), dispatch_);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_waiting_started.load() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(g_waiting_started.load(), count) << "every waiting command runs, none queues behind another";

    const auto before = std::chrono::steady_clock::now();
    auto quick = call("quick-entry", "task_list");
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(quick.answer) << "the quick command queued behind the waiting ones";
    EXPECT_TRUE(quick.answer->ok);
    EXPECT_LT(took, std::chrono::milliseconds(500));
    for (const auto& r : logs.records()) EXPECT_NE(r.message, "command waited for a free worker");
  }
  for (auto& w : waited) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(w.get().value, Json("released"));
  }
}

// Only with the whole blocking pool, at its limit, held by long waits does a
// command queue; the log names the command and how long it waited, and a prompt
// one does not.
TEST_F(DispatcherTest, ACommandQueuedBehindBusyWorkersSaysSoInTheLog) {
  paperloom_testing::LogCapture logs;
  auto waited_for = [&](std::string_view command) -> std::optional<long> {
    for (const auto& r : logs.records()) {
      if (r.message != "command waited for a free worker" || r.level != paperloom_core::log::Level::Warn) continue;
      if (const auto* c = r.field("command"); c && *c == command) return std::stol(*r.field("waited_ms"));
    }
    return std::nullopt;
  };
  ASSERT_TRUE(call("quick-entry", "task_list").answer);
  EXPECT_FALSE(waited_for("task_list"));

  const unsigned workers = paperloom_core::runtime::blocking_limit();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<unsigned> holding{0};
  std::vector<std::future<void>> held;
  for (unsigned i = 0; i < workers; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    held.push_back(done->get_future());
    ASSERT_TRUE(paperloom_core::runtime::post_blocking([&holding, released, done] {
      ++holding;
      released.wait();
      done->set_value();
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (holding.load() < workers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(holding.load(), workers);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    release.set_value();
  });
  auto queued = call("quick-entry", "task_list");
  releaser.join();
  for (auto& h : held) h.wait();
  ASSERT_TRUE(queued.answer);
  EXPECT_TRUE(queued.answer->ok);
  const auto waited = waited_for("task_list");
  ASSERT_TRUE(waited);
  EXPECT_GE(*waited, 500);
}

// The panel's page calls the application's own commands, as the main windows do;
// a page of another origin in that window does not.
TEST_F(DispatcherTest, TheQuickEntryPageReachesTheApplicationsCommands) {
  state_.quick_entry = std::make_shared<quick_entry::QuickEntryState>();
  host_.add("quick-entry")->visible = false;
  state_.quick_entry->open_requested = true;
  auto ready = call("quick-entry", "quick_entry_ready");
  ASSERT_TRUE(ready.answer);
  EXPECT_TRUE(ready.answer->ok);
  EXPECT_EQ(ready.answer->value, Json(nullptr));
  EXPECT_TRUE(state_.quick_entry->page_ready);
  EXPECT_TRUE(state_.quick_entry->visible) << "the waiting open was carried out";

  auto foreign = call("quick-entry", "quick_entry_hide", Json::object(), /*trusted=*/false);
  ASSERT_TRUE(foreign.answer);
  EXPECT_FALSE(foreign.answer->ok);
  EXPECT_EQ(foreign.answer->value, Json(std::string(ipc_guard::kRefusal)));
  EXPECT_TRUE(state_.quick_entry->visible);
}

TEST_F(DispatcherTest, ArgumentErrorsUseTheShellsTexts) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"window_set_mica", Json::object(),
       "invalid args `enabled` for command `window_set_mica`: command window_set_mica missing required key enabled"},
      {"window_set_mica", Json{{"enabled", "yes"}},
       "invalid args `enabled` for command `window_set_mica`: invalid type: string \"yes\", expected a boolean"},
      {"window_set_maximize_button_rect", Json{{"rect", Json{{"x", 1}, {"y", 2}, {"width", 3}}}},
       "invalid args `rect` for command `window_set_maximize_button_rect`: missing field `height`"},
      {"app_open_seeded_window", Json::object(),
       "invalid args `seeds` for command `app_open_seeded_window`: command app_open_seeded_window missing required "
       "key seeds"},
      {"workspace_watch", Json{{"rootPath", 5}},
       "invalid args `rootPath` for command `workspace_watch`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = call("main", c.command, c.args);
    ASSERT_TRUE(r.answer) << c.command;
    EXPECT_FALSE(r.answer->ok) << c.command;
    EXPECT_EQ(r.answer->value, Json(c.error)) << c.command;
  }
}

TEST_F(DispatcherTest, ConstantAnswersOfThisPlatform) {
  auto caps = call("main", "app_capabilities");
  ASSERT_TRUE(caps.answer);
  const Json& v = caps.answer->value;
  ASSERT_EQ(v.size(), 23u);
  EXPECT_EQ(v.begin().key(), "terminalLocal");
  EXPECT_EQ(v["platform"], "linux");
  EXPECT_EQ(v["biometricAuth"], false);
  auto mica = call("main", "window_set_mica", Json{{"enabled", true}});
  ASSERT_TRUE(mica.answer);
  EXPECT_EQ(mica.answer->value, (Json{{"supported", false}, {"enabled", false}, {"active", false}}));
  auto rect = call("main", "window_set_maximize_button_rect");
  ASSERT_TRUE(rect.answer);
  EXPECT_EQ(rect.answer->value, Json(nullptr));
  auto device = call("main", "ai_on_device_model_status");
  ASSERT_TRUE(device.answer);
  EXPECT_EQ(device.answer->value.dump(), R"({"available":false,"reason":"unsupported"})");
}

TEST_F(DispatcherTest, WindowTakeFreshAnswersTrueOnceForAFreshWindow) {
  state_.fresh.insert("main-2");
  EXPECT_EQ(call("main-2", "window_take_fresh").answer->value, Json(true));
  EXPECT_EQ(call("main-2", "window_take_fresh").answer->value, Json(false));
  EXPECT_EQ(call("main", "window_take_fresh").answer->value, Json(false));
}

TEST_F(DispatcherTest, AppQuitSavesTheExtraMainWindowsBeforeExiting) {
  host_.add("main");
  host_.add("main-2");
  host_.add("main-3");
  host_.add("quick-entry");
  auto r = call("main", "app_quit");
  ASSERT_TRUE(r.answer);
  EXPECT_EQ(r.answer->value, Json(nullptr));
  EXPECT_EQ(host_.exit_code, 0);
  std::ifstream in(dir_ / "windows.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"(["main-2","main-3"])");
}

// Only opening a library makes its data folder; every other command refuses a
// root that is not a library, and creates nothing there.
TEST_F(DispatcherTest, OnlyOpeningMakesALibraryAndOtherCommandsRefuseOtherFolders) {
  namespace fs = std::filesystem;
  const fs::path home = dir_ / "home", plain = dir_ / "plain";
  fs::create_directories(home / ".ssh");
  fs::create_directories(plain);
  const fs::path library = dir_ / "library";
  fs::create_directories(library / ".paperloom");
  std::optional<std::string> old_home;
  if (const char* h = std::getenv("HOME")) old_home = h;
  ::setenv("HOME", home.c_str(), 1);
  struct Restore {
    std::optional<std::string> v;
    ~Restore() { v ? (void)::setenv("HOME", v->c_str(), 1) : (void)::unsetenv("HOME"); }
  } restore{old_home};
  auto answer = [&](const std::string& command, Json args) {
    auto r = call("main", command, std::move(args));
    EXPECT_TRUE(r.answer) << command;
    return r.answer.value_or(Answer{});
  };
  const std::string refused = "not a library: " + plain.string() + " (open the folder as a library first)";
  struct Case {
    std::string command;
    Json args;
  };
  const Case others[] = {
      {"papers_list", {{"args", {{"rootPath", plain.string()}}}}},
      {"universe_settings_set", {{"args", {{"rootPath", plain.string()}, {"settings", Json::object()}}}}},
      {"universe_stats_get", {{"args", {{"rootPath", plain.string()}}}}},
      {"workspace_mutate", {{"rootPath", plain.string()}, {"action", {{"type", "noop"}}}}},
      {"universe_git_detect", {{"args", {{"rootPath", plain.string()}}}}},
      // A record may come as the list of its fields: the root is judged at its position.
      {"universe_settings_set", {{"args", Json::array({plain.string(), Json::object()})}}},
      {"papers_list", {{"args", Json::array({plain.string()})}}},
      // A library named where the command does not read it stands in for nothing.
      {"universe_settings_set", {{"rootPath", library.string()}, {"args", {{"rootPath", plain.string()}, {"settings", Json::object()}}}}},
      {"universe_stats_get", {{"rootPath", library.string()}, {"args", Json::array({plain.string()})}}},
  };
  for (const auto& c : others) {
    const auto a = answer(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, Json(refused)) << c.command;
  }
  EXPECT_TRUE(fs::is_empty(plain));
  // Letting go of a root never opened makes no folders at all.
  for (const char* command : {"workspace_unsubscribe", "universe_close", "universe_lock_release"}) {
    EXPECT_TRUE(answer(command, {{"rootPath", (plain / "never" / "made").string()}}).ok) << command;
  }
  EXPECT_FALSE(answer("workspace_unsubscribe", {{"rootPath", "relative/root"}}).ok);
  EXPECT_TRUE(fs::is_empty(plain));

  // The opening commands refuse what cannot be a library of the user's.
  const std::pair<std::string, std::string> bad_opens[] = {
      {"relative/lib", "rootPath must be an absolute path: relative/lib"},
      {(home / ".ssh").string(), (home / ".ssh").string() + " can't be a library: "},
      {"/proc", "/proc can't be a library: it holds your keys and passwords or the system's own files. "},
      {"/" + std::string(30000, 'a'), "rootPath is too long"},
      {(plain / "missing").string(), "no such folder: " + (plain / "missing").string()},
  };
  for (const auto& [root, text] : bad_opens) {
    for (const char* command : {"workspace_subscribe", "universe_lock_acquire"}) {
      const auto a = answer(command, {{"rootPath", root}, {"force", false}});
      EXPECT_FALSE(a.ok) << command << " " << root.substr(0, 40);
      EXPECT_TRUE(a.value.is_string() && a.value.get<std::string>().starts_with(text)) << command << " " << a.value.dump().substr(0, 300);
    }
  }
  EXPECT_TRUE(fs::is_empty(home / ".ssh"));
  EXPECT_FALSE(fs::exists(plain / "missing"));

  // Opening a folder the researcher picked makes it a library; then the others run.
  paperloom_core::files::choose_root_for_run(plain);
  const auto opened = answer("workspace_subscribe", {{"rootPath", plain.string()}});
  EXPECT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_TRUE(fs::is_directory(plain / ".paperloom"));
  const auto listed = answer("universe_stats_get", {{"args", {{"rootPath", plain.string()}}}});
  EXPECT_TRUE(listed.ok) << listed.value.dump();
  (void)answer("workspace_unsubscribe", {{"rootPath", plain.string()}});
}

// A folder becomes a library only where the researcher chose it. A page that
// names a folder never picked (forcing the lock or not), the documents folder,
// a link to a private folder or another account's folder outside the home
// makes no data folder there and reads nothing in it, and no data folder
// planted there makes it a library; nor are such folders kept as the last or
// recent library or given a bookmark. A folder picked in the folder dialog,
// one the picker made empty, a clone's new folder, the default library and a
// library of an earlier version's recent list open.
TEST_F(DispatcherTest, AFolderBecomesALibraryOnlyWhereTheResearcherChoseIt) {
  namespace fs = std::filesystem;
  namespace files = paperloom_core::files;
  paperloom_testing::GitSandbox sandbox;  // a home of its own, and git's settings in it
  const fs::path home = sandbox.home();
  struct Env {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const std::string& name, const std::optional<fs::path>& value) {
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    }
    ~Env() {
      for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        it->second ? (void)::setenv(it->first.c_str(), it->second->c_str(), 1) : (void)::unsetenv(it->first.c_str());
      }
      files::reload_chosen_roots();
      files::forget_noted_places();
    }
  } env;
  env.set("HOME", home);
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) env.set(var, std::nullopt);
  dispatch_.app.paths = AppPaths::from_environment();
  files::reload_chosen_roots();
  files::forget_noted_places();
  // A clone and a lock take their time on a busy machine.
  auto answer = [&](const std::string& command, Json args) {
    auto r = call("main", command, std::move(args), true, std::chrono::seconds(120));
    EXPECT_TRUE(r.answer) << command;
    return r.answer.value_or(Answer{});
  };
  auto text_of = [](const Answer& a) { return a.value.is_string() ? a.value.get<std::string>() : a.value.dump(); };
  auto says_how_to_open = [&](const Answer& a) {
    const std::string t = text_of(a);
    return !a.ok && t.find(std::string(files::kNotChosenMark)) != std::string::npos && t.find("\"Open a folder\"") != std::string::npos;
  };

  const fs::path priv = home / "Documents" / "private", other = sandbox / "other-account";
  paperloom_testing::write_file(priv / "diary.md", "dear diary");
  paperloom_testing::write_file(other / ".ssh" / "id_ed25519", "PRIVATE KEY");
  paperloom_testing::write_file(home / ".ssh" / "id_ed25519", "PRIVATE KEY");
  fs::create_directories(home / "Papers");
  fs::create_directory_symlink(priv, home / "Papers" / "plink");

  // An earlier version's recent list: its library with a data folder still opens.
  const fs::path old_lib = home / "Old Library";
  fs::create_directories(old_lib / ".paperloom");
  paperloom_testing::write_file(home / ".config" / "paperloom" / "settings.json",
                                Json{{"recentRoots", {old_lib.string()}}, {"lastRoot", old_lib.string()}}.dump());
  files::reload_chosen_roots();
  const auto old_opened = answer("universe_lock_acquire", {{"rootPath", old_lib.string()}, {"force", false}});
  EXPECT_TRUE(old_opened.ok && old_opened.value.value("acquired", false)) << old_opened.value.dump();

  const fs::path routes[] = {priv, home / "Documents", home / "Papers" / "plink", other};
  for (const auto& root : routes) {
    for (const bool force : {true, false}) {
      for (const char* command : {"universe_lock_acquire", "workspace_subscribe"}) {
        const auto a = answer(command, {{"rootPath", root.string()}, {"force", force}});
        EXPECT_TRUE(says_how_to_open(a)) << command << " " << root << " " << text_of(a);
      }
    }
    EXPECT_FALSE(fs::exists(root / ".paperloom")) << root;
    for (const char* command : {"app_set_last_root", "app_set_root_bookmark"}) {
      const auto a = answer(command, {{"rootPath", root.string()}, {"bookmark", "b"}});
      EXPECT_TRUE(says_how_to_open(a)) << command << " " << root << " " << text_of(a);
    }
  }
  EXPECT_FALSE(fs::exists(priv / ".paperloom"));
  for (const fs::path& secret : {priv / "diary.md", home / "Papers" / "plink" / "diary.md", other / ".ssh" / "id_ed25519"}) {
    EXPECT_FALSE(answer("fs_read_text", {{"filePath", secret.string()}}).ok) << secret;
  }
  // A folder that can be no library at all is refused as such, and is no last root either.
  for (const char* command : {"app_set_last_root", "app_set_root_bookmark"}) {
    const auto a = answer(command, {{"rootPath", (home / ".ssh").string()}, {"bookmark", "b"}});
    EXPECT_FALSE(a.ok) << command;
    EXPECT_NE(text_of(a).find(std::string(files::kRootRefusalMark)), std::string::npos) << text_of(a);
  }
  const std::string kept_settings = paperloom_testing::read_file(home / ".config" / "paperloom" / "settings.json");
  for (const std::string& name : {priv.string(), (home / ".ssh").string(), other.string(), (home / "Documents").string()}) {
    EXPECT_EQ(kept_settings.find("\"" + name + "\""), std::string::npos) << name;
  }
  // A data folder planted there by any means makes no library of it.
  fs::create_directories(priv / ".paperloom");
  const auto planted = answer("papers_list", {{"args", {{"rootPath", priv.string()}, {"page", 0}, {"pageSize", 1}}}});
  EXPECT_TRUE(says_how_to_open(planted)) << text_of(planted);
  EXPECT_FALSE(answer("fs_read_text", {{"filePath", (priv / "diary.md").string()}}).ok);
  EXPECT_FALSE(answer("universe_lock_acquire", {{"rootPath", priv.string()}, {"force", true}}).ok);
  fs::remove_all(priv / ".paperloom");

  // The chosen ones: picked in the folder dialog, made empty by the picker, a
  // clone's new folder, the default library.
  const fs::path picked = home / "Documents" / "Picked";
  fs::create_directories(picked);
  host_.answer_dialogs([&](const shell::DialogRequest&) -> paperloom_core::Result<shell::DialogAnswer> {
    return shell::DialogAnswer(std::vector<shell::PickedItem>{{picked.string(), false}});
  });
  EXPECT_EQ(answer("dialog_select_folder", Json::object()).value, Json(picked.string()));
  // A typed place, confirmed in the window (see the questions counted below).
  host_.answer_confirms([](const shell::ConfirmRequest&) -> paperloom_core::Result<bool> { return true; });
  const std::size_t asked = host_.confirm_requests().size();
  const fs::path made = home / "Papers" / "New Library";
  EXPECT_TRUE(answer("fs_ensure_dir", {{"dirPath", made.string()}}).ok);
  const auto bare = sandbox.make_bare("origin.git", sandbox.make_repo("origin-work"));
  files::note_picked(sandbox.root());  // the folder history is taken from
  const auto cloned = answer("git_clone", {{"destDir", (home / "Papers").string()}, {"repoUrl", bare.string()},
                                            {"folderName", "Cloned"}, {"progress", "__CHANNEL__:7"}});
  ASSERT_TRUE(cloned.ok && cloned.value.value("exitCode", -1) == 0) << cloned.value.dump();
  // The new library's typed place was asked about; the clone's lies in the
  // folder picked for its history, which holds this home.
  EXPECT_EQ(host_.confirm_requests().size(), asked + 1);
  const auto library = ensure_default_library(dispatch_.app.paths);
  ASSERT_TRUE(library);
  for (const fs::path& root : {picked, made, home / "Papers" / "Cloned", *library}) {
    const auto a = answer("universe_lock_acquire", {{"rootPath", root.string()}, {"force", false}});
    EXPECT_TRUE(a.ok && a.value.value("acquired", false)) << root << " " << a.value.dump();
    EXPECT_TRUE(fs::is_directory(root / ".paperloom")) << root;
    EXPECT_TRUE(answer("app_set_root_bookmark", {{"rootPath", root.string()}, {"bookmark", "b"}}).ok) << root;
    EXPECT_TRUE(answer("app_set_last_root", {{"rootPath", root.string()}}).ok) << root;
    (void)answer("universe_lock_release", {{"rootPath", root.string()}});
  }
  (void)answer("universe_lock_release", {{"rootPath", old_lib.string()}});
  // The choices are kept: after a new start they open, and nothing else does.
  files::reload_chosen_roots();
  EXPECT_TRUE(files::is_chosen_root(picked) && files::is_chosen_root(made) && files::is_chosen_root(old_lib));
  EXPECT_FALSE(files::is_chosen_root(priv));
  const Json saved = Json::parse(paperloom_testing::read_file(home / ".config" / "paperloom" / "settings.json"));
  EXPECT_EQ(saved.value("lastRoot", ""), library->string());
  EXPECT_EQ(saved["recentRoots"].size(), 5u);
}

// Where a library may be, whichever command makes, opens, locks or accepts it:
// never the home folder or above it, a dot-folder of home, or the XDG homes;
// in the program's own data folder, any folder but its own entries. Inside a
// library that may be, the page's writes still never reach git's hooks or a
// start-up file.
TEST_F(DispatcherTest, ALibraryIsNeverAFolderOfStartUpOrProgramFiles) {
  namespace fs = std::filesystem;
  namespace files = paperloom_core::files;
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  fs::create_directories(dir_ / "repos");
  // The environment of one round, put back at the end of the test.
  struct Env {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const std::string& name, const std::optional<fs::path>& value) {
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    }
    ~Env() {
      for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        it->second ? (void)::setenv(it->first.c_str(), it->second->c_str(), 1) : (void)::unsetenv(it->first.c_str());
      }
    }
  } env;
  env.set("HOME", home);
  // Typed places are confirmed in the window: the places judged here are the rule's.
  host_.answer_confirms([](const shell::ConfirmRequest&) -> paperloom_core::Result<bool> { return true; });
  auto read_text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::ofstream(home / ".bashrc") << "# mine\n";
  auto answer = [&](const std::string& command, Json args) {
    auto r = call("main", command, std::move(args));
    EXPECT_TRUE(r.answer) << command;
    return r.answer.value_or(Answer{});
  };
  auto refused_as_root = [](const Answer& a, const fs::path& root) {
    return !a.ok && a.value.is_string() && a.value.get<std::string>().starts_with(root.string() + " " + std::string(files::kRootRefusalMark));
  };
  struct Case {
    fs::path root;
    bool allowed;
  };
  // Each round: the XDG homes at their places in home, then elsewhere.
  for (const bool xdg_elsewhere : {false, true}) {
    const fs::path xdg = dir_ / (xdg_elsewhere ? "xdg" : "unused");
    const fs::path config = xdg_elsewhere ? xdg / "config" : home / ".config";
    const fs::path data = xdg_elsewhere ? xdg / "data" : home / ".local/share";
    const fs::path cache = xdg_elsewhere ? xdg / "cache" : home / ".cache";
    const fs::path state = xdg_elsewhere ? xdg / "state" : home / ".local/state";
    for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", config}, {"XDG_DATA_HOME", data},
                                      {"XDG_CACHE_HOME", cache}, {"XDG_STATE_HOME", state}}) {
      env.set(name, xdg_elsewhere ? std::optional<fs::path>(value) : std::nullopt);
    }
    const fs::path program = data / "com.paperloom";
    // The program's data folder as a started program finds it from these homes.
    dispatch_.app.paths.app_data_dir = program;
    const std::string round = xdg_elsewhere ? "XDG elsewhere: " : "XDG in home: ";
    const Case cases[] = {
        {home, false},
        {"/", false},
        {dir_.path(), false},  // above home, as /home is
        {home / ".config", false},
        {home / ".local", false},
        {home / ".cache", false},
        {home / ".ssh", false},
        {home / ".local/lib/python3.11/site-packages", false},
        {data / "foo", false},
        {config / "x", false},
        {state / "s", false},
        {cache / "c", false},
        {program, false},
        {program / "tools", false},
        {program / "webkit", false},
        {program / "library", true},  // the default library
        {program / "My Library", true},
        {home / "Papers", true},
        {dir_ / "elsewhere" / "Papers", true},
    };
    for (const auto& c : cases) {
      const std::string label = round + c.root.string();
      const bool made_by_hand = fs::exists(c.root);
      if (!made_by_hand) {
        fs::create_directories(c.root.parent_path());
        // Making the folder as the picker does, then cloning into its place.
        const auto made = answer("fs_ensure_dir", {{"dirPath", c.root.string()}});
        EXPECT_EQ(made.ok, c.allowed) << label << " " << made.value.dump();
        if (!c.allowed) { EXPECT_TRUE(refused_as_root(made, c.root)) << label << " " << made.value.dump(); }
        EXPECT_EQ(fs::exists(c.root), c.allowed) << label;
        fs::remove_all(c.root);
        // The picker's folder dialog gives the place the library is made in;
        // in the program's own data folder no pick is needed.
        if (c.root.parent_path() != program) paperloom_core::files::note_picked(c.root.parent_path());
        const auto cloned = answer("git_clone", {{"destDir", c.root.parent_path().string()},
                                                 {"repoUrl", "https://127.0.0.1:1/none.git"},
                                                 {"folderName", c.root.filename().string()}, {"progress", "__CHANNEL__:7"}});
        // The pick was for this clone only: the checks after it judge the place alone.
        paperloom_core::files::forget_noted_places();
        // An allowed place is tried (and the unreachable address answers its exit code).
        EXPECT_EQ(cloned.ok, c.allowed) << label << " " << cloned.value.dump();
        if (!c.allowed) { EXPECT_TRUE(refused_as_root(cloned, c.root)) << label << " " << cloned.value.dump(); }
        EXPECT_FALSE(fs::exists(c.root)) << label;
        fs::create_directories(c.root);
      }
      // Opening and locking: only an allowed folder gets a data folder.
      for (const char* command : {"universe_lock_acquire", "workspace_subscribe"}) {
        const auto a = answer(command, {{"rootPath", c.root.string()}, {"force", true}});
        EXPECT_EQ(a.ok, c.allowed) << label << " " << command << " " << a.value.dump();
        if (!c.allowed) { EXPECT_TRUE(refused_as_root(a, c.root)) << label << " " << command << " " << a.value.dump(); }
      }
      EXPECT_EQ(fs::is_directory(c.root / ".paperloom"), c.allowed) << label;
      // A data folder planted where no library may be makes none.
      std::error_code ec;
      if (c.root != "/") fs::create_directory(c.root / ".paperloom", ec);
      if (c.root != "/" && fs::is_directory(c.root / ".paperloom")) {
        const auto stats = answer("universe_stats_get", {{"args", {{"rootPath", c.root.string()}}}});
        EXPECT_EQ(stats.ok, c.allowed) << label << " " << stats.value.dump();
        if (!c.allowed) { EXPECT_TRUE(refused_as_root(stats, c.root)) << label << " " << stats.value.dump(); }
        const fs::path probe = c.root / "probe-dir" / "usercustomize.py";
        const auto wrote = answer("fs_write_text", {{"filePath", probe.string()}, {"contents", "x"}});
        EXPECT_EQ(wrote.ok, c.allowed) << label << " " << wrote.value.dump();
        EXPECT_EQ(fs::exists(probe), c.allowed) << label;
      }
      if (c.allowed) {
        // Inside a library that may be: never git's hooks, never a start-up file through a link.
        fs::create_symlink(home / ".bashrc", c.root / "rc");
        for (const fs::path& target : {c.root / ".git" / "hooks" / "post-checkout", c.root / "rc",
                                       c.root / ".." / "tools" / "pandoc"}) {
          const auto wrote = answer("fs_write_text", {{"filePath", target.string()}, {"contents", "x"}});
          EXPECT_FALSE(wrote.ok) << label << " " << target;
        }
        EXPECT_EQ(read_text(home / ".bashrc"), "# mine\n") << label;
        (void)answer("workspace_unsubscribe", {{"rootPath", c.root.string()}});
        (void)answer("universe_lock_release", {{"rootPath", c.root.string()}});
      }
      if (!made_by_hand) fs::remove_all(c.root);
      else if (c.root != "/") fs::remove_all(c.root / ".paperloom", ec);
    }
  }
  // What the researcher reads when the picker's folder is a settings folder.
  const auto a = answer("universe_lock_acquire", {{"rootPath", (home / ".config").string()}, {"force", true}});
  EXPECT_EQ(a.value, Json((home / ".config").string() + " can't be a library: your programs keep their settings and start-up files in " +
                          (home / ".config").string() + ". Choose a folder of your own, such as " + (home / "Papers").string() +
                          ", or a new folder in " + (dir_ / "xdg" / "data" / "com.paperloom").string() + "."));
}

}  // namespace
}  // namespace paperloom_lib
