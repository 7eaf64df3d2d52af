// The page process of a web view ends (here killed with SIGKILL, as a crash
// of the web engine ends it): the shell tells of the end and loads the same
// address again, in a main window, in a panel that shares the main window's
// process, and in a child view laid over the main window. Without that the
// views keep their last frame and never load again.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/shell/child_webviews.h"
#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/gtk/one_page_assets.h"
#include "app/shell/page_reload.h"
#include "testing/fixtures.h"

namespace paperloom_lib::shell::gtk {
namespace {

constexpr const char* kPageProcessScheme = "paperloom-page-process-test";

// Says "ready" with its window and its address's fragment at every load.
constexpr const char* kReadyPage = R"(<!doctype html><html><body><script>
window.addEventListener("load", function () {
  var label = window.__plWindow ? window.__plWindow.label : "?";
  document.dispatchEvent(new CustomEvent("pl:bridge-call",
    {detail: JSON.stringify({id: 1, cmd: "ready", args: {label: label, hash: location.hash}})}));
});
</script></body></html>)";

// (state, parent) of a process; nothing once it has gone.
std::optional<std::pair<char, pid_t>> process_stat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  char state = text[close + 2];
  pid_t parent = static_cast<pid_t>(std::stol(text.substr(close + 4)));
  return std::make_pair(state, parent);
}

// The web engine's page processes that this test process started (its
// descendants, never another program's), by their program's file name.
std::set<pid_t> own_page_processes() {
  std::set<pid_t> out;
  const pid_t me = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::ifstream cmd(entry.path() / "cmdline");
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (std::filesystem::path(argv0).filename() != "WebKitWebProcess") continue;
    auto s = process_stat(pid);
    if (!s || s->first == 'Z') continue;
    for (pid_t up = s->second; up > 1;) {
      if (up == me) {
        out.insert(pid);
        break;
      }
      auto above = process_stat(up);
      if (!above) break;
      up = above->second;
    }
  }
  return out;
}

TEST(PageProcessInDesktop, AKilledPageProcessIsToldAndEachViewLoadsItsAddressAgain) {
  PL_REQUIRE_DESKTOP_SESSION();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  paperloom_testing::TempDir dir;
  OnePageAssets assets(kReadyPage);

  Options options;
  options.app_id = "com.paperloom.PageProcessTest.p" + std::to_string(::getpid());
  options.scheme = kPageProcessScheme;
  options.assets = assets.table();
  options.data_dir = dir / "data";
  options.cache_dir = dir / "cache";
  options.window_state_file = dir / "window-state.json";
  options.store_dir = dir / "store";
  options.navigation_allowed = [](const std::string& url) { return has_scheme(url, kPageProcessScheme); };

  std::unique_ptr<GtkShell> shell;
  std::vector<std::string> ready;  // "label hash", in order
  std::vector<std::string> ended;  // labels told of an end
  std::vector<PageProcessEnd> why;
  int child_loads = 0;
  std::set<pid_t> killed;
  std::set<pid_t> again;  // the page processes once every view loaded again
  bool child_made = false;
  std::string failure;
  auto loads_of = [&](const std::string& what) {
    int n = 0;
    for (const auto& r : ready) n += r == what;
    return n;
  };
  // Once every view shows its page the first time, their processes are killed;
  // once each has loaded again, the program quits.
  auto step = [&] {
    if (killed.empty() && loads_of("main #tab-7") == 1 && loads_of("panel #p") == 1 && child_loads == 1) {
      killed = own_page_processes();
      if (killed.empty()) {
        failure = "no page process of this test was found";
        shell->request_exit(1);
        return;
      }
      for (pid_t pid : killed) ::kill(pid, SIGKILL);
      return;
    }
    if (!killed.empty() && loads_of("main #tab-7") == 2 && loads_of("panel #p") == 2 && child_loads == 2) {
      again = own_page_processes();
      shell->request_exit(0);
    }
  };
  Hooks hooks;
  hooks.setup = [&]() -> Status {
    WindowConfig main;
    main.label = "main";
    main.url = "index.html#tab-7";
    if (auto built = shell->build_window(main, BuildOptions{}); !built) return std::unexpected(built.error());
    WindowConfig panel;
    panel.label = "panel";
    panel.url = "index.html#p";
    panel.role = WindowRole::Panel;
    if (auto built = shell->build_window(panel, BuildOptions{}); !built) return std::unexpected(built.error());
    return {};
  };
  hooks.command = [&](IncomingCall call) -> bool {
    if (call.command != "ready") return false;
    ready.push_back(call.args->value("label", "") + " " + call.args->value("hash", ""));
    call.answer(true, Json(nullptr));
    if (!child_made && loads_of("main #tab-7") == 1) {
      child_made = true;
      shell::ChildViewSpec spec;
      spec.label = "child";
      spec.parent_window = "main";
      spec.url = shell->page_url("index.html#child");
      spec.rect = {0, 0, 200, 100};
      spec.handlers.load_finished = [&](const std::string&) {
        ++child_loads;
        step();
      };
      if (auto st = shell->child_webviews()->create(spec); !st) {
        failure = "the child view was not made: " + st.error().display();
        shell->request_exit(1);
      }
    }
    step();
    return true;
  };
  hooks.page_process_ended = [&](const std::string& label, PageProcessEnd end) {
    ended.push_back(label);
    why.push_back(end);
  };

  shell = create_shell(std::move(options), std::move(hooks));
  // A page that never comes back fails the test, not the run.
  g_timeout_add_seconds(
      60,
      +[](gpointer p) -> gboolean {
        static_cast<GtkShell*>(p)->request_exit(2);
        return G_SOURCE_REMOVE;
      },
      shell.get());
  const int status = shell->run({"paperloom-page-process-test"});
  ASSERT_EQ(failure, "");
  EXPECT_EQ(status, 0) << "the pages did not all load again; loads: " << ready.size() << ", child " << child_loads;
  ASSERT_FALSE(killed.empty()) << "the pages did not load the first time";
  // Each window loaded the address it showed, fragment and all, a second time.
  EXPECT_EQ(loads_of("main #tab-7"), 2);
  EXPECT_EQ(loads_of("panel #p"), 2);
  EXPECT_EQ(child_loads, 2);
  // As many page processes as before the end, none of them an old one: the
  // panel's page came back in the main window's new process, not in one more.
  EXPECT_EQ(again.size(), killed.size()) << "page processes before the end: " << killed.size() << ", after: " << again.size();
  for (pid_t pid : again) EXPECT_EQ(killed.count(pid), 0u) << "process " << pid << " outlived its kill";
  // The windows (not the child view, whose page is no window's) were told, as crashes.
  EXPECT_EQ(std::multiset<std::string>(ended.begin(), ended.end()), (std::multiset<std::string>{"main", "panel"}));
  for (auto e : why) EXPECT_EQ(e, PageProcessEnd::Crashed);
  shell.reset();
}

// The first ends within a minute are answered at once, then each further one
// waits twice as long, up to half a minute; ends a minute apart start afresh.
TEST(PageReloadPacer, AtOnceThenSlowerAndSlowerThenAfreshAfterAQuietMinute) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  PageReloadPacer pacer;
  const auto t0 = PageReloadPacer::Clock::time_point{} + std::chrono::hours(1);
  const std::pair<int, long long> ends[] = {
      {0, 0}, {1, 0}, {2, 0}, {3, 1000}, {4, 2000}, {5, 4000}, {6, 8000}, {7, 16000}, {8, 30000}, {9, 30000},
  };
  for (const auto& [at, wait] : ends) {
    EXPECT_EQ(pacer.ended(t0 + seconds(at)), milliseconds(wait)) << "the end at " << at << " s";
  }
  EXPECT_EQ(pacer.recent(), 10u);
  // A minute after the last end, the run is over.
  EXPECT_EQ(pacer.ended(t0 + seconds(9 + 60)), milliseconds(0));
  EXPECT_EQ(pacer.recent(), 1u);
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
