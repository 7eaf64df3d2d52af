// The file dialogs through GTK's own chooser on a virtual display, driven as a
// person would with xdotool: find the window by its title, give it the focus (the
// virtual display has no window manager), type a path, press Return or Escape.
#include "app/shell/gtk/file_chooser.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/shell/gtk/main_loop_test_util.h"
#include "testing/fixtures.h"

namespace paperloom_lib::shell::gtk {
namespace {

namespace fs = std::filesystem;

using testing::post_to_main_loop;

bool serve_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return testing::serve_main_loop_until(done, limit);
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Finds the dialog by its title and gives it the focus, as a shell line.
std::string focus(const std::string& title) {
  return "id=$(timeout 20 xdotool search --sync --onlyvisible --name " + quoted("^" + title + "$") +
         " | head -n 1) && xdotool windowfocus --sync \"$id\"";
}

// Focuses the dialog and presses the keys until the dialog has gone, as a shell
// line. On a loaded machine the chooser may still be filling its folder view when
// the first keys arrive, and it takes the focus back from the location entry once
// it has; the keys are then pressed again rather than the dialog left open. A
// dialog that took its answer is unmapped only when the loaded machine gets to
// it, so each try waits up to 10 s for it to go before pressing them again.
std::string drive(const std::string& title, const std::string& steps) {
  const std::string gone = "! xdotool search --onlyvisible --name " + quoted("^" + title + "$") + " >/dev/null";
  return "( " + focus(title) + " || exit 1; for try in 1 2 3 4; do xdotool windowfocus --sync \"$id\"; sleep 0.3; " +
         steps + "; for wait in $(seq 40); do sleep 0.25; if " + gone + "; then exit 0; fi; done; done; exit 1 )";
}

std::string type_path(const std::string& path) {
  return "xdotool key ctrl+l && sleep 0.2 && xdotool type --delay 10 " + quoted(path) +
         " && sleep 0.3 && xdotool key Return";
}

struct FileChooserInSession : ::testing::Test {
  void SetUp() override {
    PL_REQUIRE_DESKTOP_SESSION();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: this suite runs under xvfb-run";
    ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is not installed (scripts/deps)";
    fs::create_directories(dir.path() / "papers" / "deep folder");
    for (const char* name : {"a.pdf", "b.pdf", "notes.md"}) std::ofstream(dir.path() / "papers" / name) << "x";
  }

  // Shows the dialog from another thread (as a command on the blocking pool does)
  // while the driver answers it and this thread runs the main loop.
  Result<DialogAnswer> ask(const DialogRequest& req, const std::string& driver) {
    std::atomic<bool> done{false};
    Result<DialogAnswer> answer = DialogAnswer();
    std::thread asker([&] {
      answer = dialogs.run(req);
      done = true;
    });
    std::atomic<int> driven{-1};
    std::thread driver_thread([&] { driven = std::system(driver.c_str()); });
    // The loop is served until the driver has seen the dialog go too: its window
    // is only unmapped once the loop runs again after the answer. The driver may
    // take up to 20 s to find the dialog and then four tries of up to 12 s each on
    // a loaded machine; the loop is served at least that long, or a second try
    // that would have answered is cut off by the test itself.
    serve_until([&] { return done.load() && driven.load() != -1; }, std::chrono::seconds(90));
    const bool finished = done.load();
    if (!finished) dialogs.cancel_all();
    serve_until([&] { return done.load(); });
    asker.join();
    driver_thread.join();
    EXPECT_TRUE(finished) << "the dialog was never answered";
    EXPECT_EQ(driven.load(), 0) << driver;
    return answer;
  }

  paperloom_testing::TempDir dir;
  std::thread::id main_thread = std::this_thread::get_id();
  FileChooserDialogs dialogs{post_to_main_loop, [this] { return std::this_thread::get_id() == main_thread; }};
};

TEST_F(FileChooserInSession, EachKindOfDialogAnswersWhatWasTyped) {
  const fs::path papers = dir.path() / "papers";
  struct Case {
    DialogKind kind;
    std::string keys;
    std::optional<std::string> file_name;
    std::vector<PickedItem> expected;
  };
  const std::vector<Case> cases = {
      {DialogKind::OpenFile, type_path((papers / "a.pdf").string()), {}, {{(papers / "a.pdf").string(), false}}},
      {DialogKind::OpenFiles, type_path((papers / "b.pdf").string()), {}, {{(papers / "b.pdf").string(), false}}},
      // Folder: Return opens the typed folder; the Select button then takes it.
      {DialogKind::Folder, type_path((papers / "deep folder").string()) + " && sleep 0.5 && xdotool key alt+s", {},
       {{(papers / "deep folder").string(), false}}},
      // Save: the name field has the focus and holds the proposed name; a full path replaces it.
      {DialogKind::Save,
       "xdotool key ctrl+a && xdotool type --delay 10 " + quoted((papers / "deep folder" / "out.bib").string()) +
           " && sleep 0.3 && xdotool key Return",
       "notes.md",
       {{(papers / "deep folder" / "out.bib").string(), false}}},
  };
  for (const auto& c : cases) {
    DialogRequest req{.kind = c.kind, .file_name = c.file_name};
    if (c.kind == DialogKind::OpenFile) req.filters.push_back({"PDF", {"pdf"}});
    auto r = ask(req, drive(default_dialog_title(c.kind), c.keys));
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->has_value()) << default_dialog_title(c.kind) << ": cancelled";
    EXPECT_EQ(**r, c.expected) << default_dialog_title(c.kind) << " got " << ((*r)->empty() ? "" : (*r)->front().value);
  }
}

TEST_F(FileChooserInSession, EscapeCancels) {
  for (DialogKind kind : {DialogKind::OpenFile, DialogKind::Save}) {
    auto r = ask(DialogRequest{.kind = kind}, drive(default_dialog_title(kind), "xdotool key Escape"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value()) << default_dialog_title(kind);
  }
}

TEST_F(FileChooserInSession, TwoDialogsOpenAtOnceAreAnsweredEachOnItsOwn) {
  const fs::path papers = dir.path() / "papers";
  std::atomic<int> done{0};
  Result<DialogAnswer> first = DialogAnswer(), second = DialogAnswer();
  std::thread a([&] {
    first = dialogs.run(DialogRequest{.kind = DialogKind::OpenFile, .title = std::string("First")});
    ++done;
  });
  std::thread b([&] {
    second = dialogs.run(DialogRequest{.kind = DialogKind::OpenFile, .title = std::string("Second")});
    ++done;
  });
  // The second is answered while the first is still open, then the first.
  std::atomic<int> driven{-1};
  std::thread driver([&] {
    driven = std::system((focus("First") + " && " + drive("Second", type_path((papers / "b.pdf").string())) +
                          " && " + drive("First", type_path((papers / "a.pdf").string())))
                             .c_str());
  });
  serve_until([&] { return done.load() == 2 && driven.load() != -1; });
  const bool finished = done.load() == 2;
  if (!finished) dialogs.cancel_all();
  serve_until([&] { return done.load() == 2; });
  a.join();
  b.join();
  driver.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(driven.load(), 0);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->front().value, (papers / "a.pdf").string());
  EXPECT_EQ((*second)->front().value, (papers / "b.pdf").string());
}

// At the end of the event loop an open dialog is answered as cancelled: its
// waiter does not hang the exit.
TEST_F(FileChooserInSession, ClosingAnswersOpenDialogsAsCancelled) {
  std::atomic<bool> done{false};
  Result<DialogAnswer> answer = DialogAnswer(std::vector<PickedItem>{});
  std::thread asker([&] {
    answer = dialogs.run(DialogRequest{.kind = DialogKind::Folder, .title = std::string("Left open")});
    done = true;
  });
  std::atomic<int> shown{-1};
  std::thread watcher([&] { shown = std::system("timeout 20 xdotool search --sync --onlyvisible --name '^Left open$' >/dev/null"); });
  EXPECT_TRUE(serve_until([&] { return shown.load() != -1; }));
  watcher.join();
  EXPECT_EQ(shown.load(), 0);
  dialogs.cancel_all();
  ASSERT_TRUE(serve_until([&] { return done.load(); }, std::chrono::seconds(10)));
  asker.join();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->has_value());
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
