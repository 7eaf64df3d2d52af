/*
 * Drives the file dialog commands against a fake desktop: a test scripts what the dialog answers,
 * calls a command by name, then compares the request the fake host recorded or the JSON the page
 * would get. The fixture gives each test its own data folder, since a pick leaves a grant both on
 * disk and in memory. The last test sends its calls through the dispatcher instead, because it is
 * about which threads the waiting dialogs hold.
 */
#include "app/shell/dialog_answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/ipc/dispatcher.h"
#include "app/shell/fake_host.h"
#include "core/fs/scope.h"
#include "core/runtime.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::dialog {
namespace {

using shell::DialogAnswer;
using shell::DialogKind;
using shell::FakeHost;
using shell::PickedItem;
using testing::call;
using testing::error_text;

// The environment variable belongs to the whole process, so the old value is kept and put back, or
// the variable is removed again if it was not set. The destructor's body runs before the members
// go, so the temporary folder still exists while the noted places are forgotten.
struct Dialogs : ::testing::Test {
  Dialogs() {
    // A pick is kept in the program's data folder: this test's own.
    if (const char* old = std::getenv("XDG_DATA_HOME")) data_before = old;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ctx.events = paperloom_core::events::null_sink();
    ctx.host = &host;
  }
  // What the dialogs picked counts for the run: not for the next test.
  ~Dialogs() override {
    paperloom_core::files::forget_noted_places();
    if (data_before) ::setenv("XDG_DATA_HOME", data_before->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  paperloom_testing::TempDir data;
  std::optional<std::string> data_before;
  // Every dialog opened after this gets the same answer, whatever its kind, until another one is
  // set.
  void answer(DialogAnswer a) {
    host.answer_dialogs([a](const shell::DialogRequest&) -> Result<DialogAnswer> { return a; });
  }
  FakeHost host;
  CommandContext ctx;
};

TEST_F(Dialogs, EachCommandAsksForItsKindOfDialogWithWhatThePagePassed) {
  struct Case {
    const char* command;
    const char* args;
    DialogKind kind;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    std::optional<std::string> file_name;
  };
  // Absent, null and empty filters must all reach the dialog as no filters, and the unknown key
  // "x" in the last case must not fail the call. dialog_select_repository is not among the cases:
  // it sets a title, which the loop's last check refuses.
  const std::vector<Case> cases = {
      {"dialog_select_file", "{}", DialogKind::OpenFile, {}, {}},
      {"dialog_select_file", R"({"filters":null})", DialogKind::OpenFile, {}, {}},
      {"dialog_select_file", R"({"filters":[{"name":"PDF","extensions":["pdf"]},{"name":"Any","extensions":[]}]})",
       DialogKind::OpenFile, {{"PDF", {"pdf"}}, {"Any", {}}}, {}},
      {"dialog_select_files", R"({"filters":[]})", DialogKind::OpenFiles, {}, {}},
      {"dialog_select_files", R"({"filters":[{"name":"Text","extensions":["md","txt"]}]})", DialogKind::OpenFiles,
       {{"Text", {"md", "txt"}}}, {}},
      {"dialog_select_images", "{}", DialogKind::OpenFiles,
       {{"Images", {"png", "jpg", "jpeg", "gif", "webp", "heic", "bmp", "tiff"}}}, {}},
      {"dialog_select_folder", "{}", DialogKind::Folder, {}, {}},
      {"dialog_save_file", "{}", DialogKind::Save, {}, {}},
      {"dialog_save_file", R"({"opts":null})", DialogKind::Save, {}, {}},
      {"dialog_save_file", R"({"opts":{}})", DialogKind::Save, {}, {}},
      {"dialog_save_file", R"({"opts":{"defaultPath":"notes.md","filters":[{"name":"Markdown","extensions":["md"]}],"x":1}})",
       DialogKind::Save, {{"Markdown", {"md"}}}, "notes.md"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call(ctx, c.command, Json::parse(c.args))) << c.command << " " << c.args;
    ASSERT_TRUE(host.last_dialog());
    const auto& req = *host.last_dialog();
    EXPECT_EQ(req.kind, c.kind) << c.command << " " << c.args;
    // Filters are copied into plain pairs so that they can be compared, and printed on failure, as
    // ordinary containers.
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const auto& f : req.filters) got.emplace_back(f.name, f.extensions);
    EXPECT_EQ(got, c.filters) << c.command << " " << c.args;
    EXPECT_EQ(req.file_name, c.file_name) << c.command << " " << c.args;
    EXPECT_FALSE(req.title) << "the commands set no title of their own";
  }
}

TEST_F(Dialogs, AMalformedFilterIsAnArgumentErrorAndNoDialogOpens) {
  for (const char* args : {R"({"filters":[{"name":"PDF"}]})", R"({"filters":[{"extensions":["pdf"]}]})",
                           R"({"filters":[{"name":3,"extensions":["pdf"]}]})", R"({"filters":"pdf"})"}) {
    auto r = call(ctx, "dialog_select_file", Json::parse(args));
    EXPECT_FALSE(r) << args;
    EXPECT_NE(error_text(r).find("invalid args"), std::string::npos) << error_text(r);
  }
  // The arguments are read before the command's function runs, so the host must have recorded no
  // request at all after the four bad calls.
  EXPECT_TRUE(host.dialog_requests().empty());
}

// No answer is scripted, so the fake host's default stands for a cancelled dialog. Commands for
// one path then answer null, while those for several answer an empty array, which the page can
// loop over without a check.
TEST_F(Dialogs, CancellingAnswersNullOrAnEmptyList) {
  for (const char* c : {"dialog_select_file", "dialog_select_folder", "dialog_save_file"}) {
    auto r = call(ctx, c);
    ASSERT_TRUE(r) << c << error_text(r);
    EXPECT_TRUE(r->is_null()) << c << r->dump();
  }
  for (const char* c : {"dialog_select_files", "dialog_select_images"}) {
    auto r = call(ctx, c);
    ASSERT_TRUE(r) << c;
    EXPECT_EQ(*r, Json::array()) << c;
  }
}

TEST_F(Dialogs, PickedItemsBecomePathTexts) {
  // The flag beside each text says whether it is a URL. The file URL becomes a path with its
  // escapes decoded, %20 to a space and %23 to "#", and the byte 0xFF, which is never valid UTF-8,
  // becomes U+FFFD.
  answer(std::vector<PickedItem>{{"/home/r/a b.pdf", false}, {"file:///home/r/c%20d%23.pdf", true},
                                 {std::string("/home/r/bad\xff.pdf"), false}});
  EXPECT_EQ(*call(ctx, "dialog_select_files"),
            Json::parse(R"(["/home/r/a b.pdf", "/home/r/c d#.pdf", "/home/r/bad\ufffd.pdf"])"));
  // The host still answers with three items; the single-file command returns the first.
  EXPECT_EQ(*call(ctx, "dialog_select_file"), Json("/home/r/a b.pdf"));
  // Folder and save answers are taken as they come: a URL stays a URL.
  answer(std::vector<PickedItem>{{"sftp://host/share", true}});
  EXPECT_EQ(*call(ctx, "dialog_select_folder"), Json("sftp://host/share"));
  EXPECT_EQ(*call(ctx, "dialog_save_file"), Json("sftp://host/share"));
  // 0xC3 opens a two-byte sequence but a dot follows, so only that byte is replaced and ".md"
  // survives.
  answer(std::vector<PickedItem>{{std::string("/tmp/n\xc3.md"), false}});
  EXPECT_EQ(*call(ctx, "dialog_save_file"), Json("/tmp/n\ufffd.md"));
}

// A folder picked in a dialog stays the page's to read after a restart: the
// program keeps the grant in its own file, which the page cannot write.
TEST_F(Dialogs, APickedFolderIsStillGrantedAfterARestart) {
  // Two sibling folders are made and only "vault" is picked: the file in "other" shows that the
  // grant does not spread to the parent folder.
  paperloom_testing::TempDir picked;
  paperloom_testing::write_file(picked / "vault" / "a.md", "note");
  paperloom_testing::write_file(picked / "other" / "b.md", "other");
  answer(std::vector<PickedItem>{{(picked / "vault").native(), false}});
  ASSERT_TRUE(call(ctx, "dialog_select_folder"));
  paperloom_core::files::reload_granted_places();  // as a new start reads it
  EXPECT_TRUE(paperloom_core::files::read_front_file(picked / "vault" / "a.md").has_value());
  EXPECT_FALSE(paperloom_core::files::read_front_file(picked / "other" / "b.md").has_value());
  // The file of grants has to lie in this test's data folder, and writing to it on the page's
  // behalf must be refused; otherwise a page could grant itself places.
  const auto kept = paperloom_core::files::granted_places_file();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->native().starts_with(data.path().native()));
  EXPECT_FALSE(paperloom_core::files::guard_front_write(*kept).has_value());
}

TEST_F(Dialogs, ADialogThatFailsIsTheCommandsError) {
  host.answer_dialogs([](const shell::DialogRequest&) -> Result<DialogAnswer> {
    return std::unexpected(Error::msg("no display"));
  });
  // The message has to arrive word for word, with nothing added on its way through the pool and
  // the command.
  EXPECT_EQ(error_text(call(ctx, "dialog_select_images")), "no display");
}

// This form of call makes a context of its own whose host is null, so the command fails before any
// dialog is asked for.
TEST(DialogsWithoutDesktop, SayTheyNeedIt) {
  EXPECT_EQ(error_text(call("dialog_select_folder")), "file dialogs need the desktop");
}

// Dialogs left open wait on the blocking pool: however many there are, the
// runtime's workers stay free for every other command.
TEST_F(Dialogs, OpenDialogsNeverHoldTheRuntimeWorkers) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  std::atomic<int> on_pool{0};
  // The callback blocks its thread until the test releases it. Both counters go up before the
  // wait, and on_pool before waiting, so once waiting reaches 12 the pool count is final too.
  host.answer_dialogs([&](const shell::DialogRequest&) -> Result<DialogAnswer> {
    if (paperloom_core::runtime::on_blocking_thread()) ++on_pool;
    ++waiting;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return DialogAnswer(std::vector<PickedItem>{{"/picked", false}});
  });
  Dispatch dispatch;
  dispatch.app.host = &host;
  dispatch.events = paperloom_core::events::null_sink();
  constexpr int kDialogs = 12;  // more than the runtime has workers
  // The vector gets its full size at once, because each pending call keeps a reference to its
  // promise and growing the vector would move them.
  std::vector<std::promise<Json>> answers(kDialogs);
  auto send = [&](const char* name, std::promise<Json>& answer) {
    shell::IncomingCall call;
    call.webview_label = call.window_label = "main";
    call.command = name;
    call.args = std::make_shared<const Json>(Json::object());
    // The success flag is dropped: a failed call fulfils the promise as well, with its error as
    // the value.
    call.answer = [&answer](bool, Json v) { answer.set_value(std::move(v)); };
    ASSERT_TRUE(command_dispatcher(std::move(call), dispatch));
  };
  for (auto& p : answers) send("dialog_select_file", p);
  // Polling has a limit of 20 seconds, so if fewer than 12 dialogs can wait at once the test fails
  // instead of hanging.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waiting < kDialogs && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(waiting.load(), kDialogs);
  // An asynchronous command behind them still runs.
  std::promise<Json> other;
  // Only the arrival of an answer matters here, not its content, since the dialogs are all still
  // open at this point.
  send("universe_pick_folder", other);
  EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a command behind the open dialogs never ran";
  {
    // The flag changes under the mutex, so no dialog can check it, find it false and then miss the
    // notification before it sleeps.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& p : answers) EXPECT_EQ(p.get_future().get(), Json("/picked"));
  EXPECT_EQ(on_pool.load(), kDialogs);
}

}  // namespace
}  // namespace paperloom_lib::commands::dialog
