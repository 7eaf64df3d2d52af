/*
 * Calls the shell commands by name against a fake desktop and checks both what reaches the opener
 * and what the page gets as its answer. The fixture's host notes the targets it is given and can
 * be told to fail, so one call can be judged from both ends. The tests go through the link
 * schemes, the paths with their errors, and the files written for printing with their names and
 * permissions. The last test does without a host.
 */
#include "app/shell/desktop_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/shell/fake_host.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::shell_ops {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::error_text;

struct ShellOps : ::testing::Test {
  ShellOps() {
    ctx.events = paperloom_core::events::null_sink();
    ctx.host = &host;
    // The target is noted before the failure is returned, so `opened` also grows when open_fails
    // is set; the print test relies on that to find the file of a failed open. The callback holds
    // `this`, so it belongs to this one fixture.
    host.on_open = [this](std::string_view target) -> Status {
      opened.emplace_back(target);
      if (open_fails) return std::unexpected(Error::msg("no handler for it"));
      return {};
    };
  }
  shell::FakeHost host;
  CommandContext ctx;
  std::vector<std::string> opened;
  bool open_fails = false;
};

TEST_F(ShellOps, OnlyWebMailPhoneAndMessageLinksAreOpened) {
  // The upper-case entry shows that the scheme is matched without regard to case, while the
  // comparison with `opened` below shows that the text itself is passed on unchanged.
  const std::vector<std::string> allowed = {"https://example.org/a?b#c", "http://127.0.0.1:8080/", "HTTPS://EXAMPLE.ORG",
                                            "mailto:someone@example.org?subject=Hi", "tel:+4912345", "sms:+4912345"};
  for (const char* command : {"shell_open_external", "shell_open_in_app_browser", "shell_open_in_app_window"}) {
    // Emptied for each command, so the comparison covers the links of one command and their order.
    opened.clear();
    for (const auto& url : allowed) {
      auto r = call(ctx, command, Json{{"url", url}});
      ASSERT_TRUE(r) << command << " " << url << ": " << error_text(r);
      EXPECT_TRUE(r->is_null());
    }
    EXPECT_EQ(opened, allowed) << command;
  }
  opened.clear();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"file:///etc/passwd", "\"file\""},          {"javascript:alert(1)", "\"javascript\""},
      {"zotero://select/items/1", "\"zotero\""},   {"Smb://host/share", "\"smb\""},
      {"x-scheme-handler-of-any-kind:go", "\"x-scheme-handler-of-any-kind\""},
  };
  for (const char* command : {"shell_open_external", "shell_open_in_app_browser", "shell_open_in_app_window"}) {
    for (const auto& [url, scheme] : refused) {
      const std::string e = error_text(call(ctx, command, Json{{"url", url}}));
      EXPECT_NE(e.find(scheme), std::string::npos) << command << " " << url << ": " << e;
    }
    // A bare path, an empty text, a host without a scheme and a colon with nothing before it all
    // get the same answer.
    for (const char* url : {"/etc/passwd", "", "www.example.org", ":nothing"}) {
      EXPECT_NE(error_text(call(ctx, command, Json{{"url", url}})).find("names no scheme"), std::string::npos) << url;
    }
  }
  // `opened` was last emptied before the refusals, so this covers all three commands: a refused
  // link does not reach the opener at all.
  EXPECT_TRUE(opened.empty());
}

TEST_F(ShellOps, PathsGoToTheOpenerUnchangedAndItsFailureIsTheAnswer) {
  // The test's folder stands for one the user picked in a dialog.
  paperloom_testing::TempDir dir;
  paperloom_core::files::note_picked(dir.path());
  const std::string file = (dir / "a b.pdf").string(), folder = dir.path().string();
  ASSERT_TRUE(call(ctx, "shell_open_path", Json{{"path", file}}));
  ASSERT_TRUE(call(ctx, "shell_open_path", Json{{"path", folder}}));
  EXPECT_EQ(opened, (std::vector<std::string>{file, folder}));
  open_fails = true;
  // The file does not exist, yet the error is the opener's own: the guard lets the path through
  // because its folder was picked, and existence is left to the opener.
  EXPECT_EQ(error_text(call(ctx, "shell_open_path", Json{{"path", (dir / "nowhere").string()}})), "no handler for it");
  // The picked folder is noted outside the fixture, so it has to be dropped by hand or it would
  // still count in later tests.
  paperloom_core::files::forget_noted_places();
  // With the picks forgotten a link still gets as far as the opener; picked places matter for
  // paths, not for links.
  EXPECT_EQ(error_text(call(ctx, "shell_open_external", Json{{"url", "https://e.org"}})), "no handler for it");
  EXPECT_NE(error_text(call(ctx, "shell_open_path", Json::object())).find("invalid args"), std::string::npos);
}

TEST_F(ShellOps, PrintablePagesAreWrittenToAPrivateFolderAndOpened) {
  // The accented letter makes the comparison below cover text beyond ASCII.
  const std::string html = "<!doctype html><meta charset=utf-8><p>Caf\u00e9";
  ASSERT_TRUE(call(ctx, "shell_open_html_for_print", Json{{"html", html}, {"title", "Notes: draft"}}));
  ASSERT_EQ(opened.size(), 1u);
  const fs::path file = opened[0];
  const std::string name = file.filename().string();
  // The colon of the title becomes a dash, and another dash parts the title from the number.
  EXPECT_TRUE(name.starts_with("Notes- draft-")) << name;
  EXPECT_TRUE(name.ends_with(".html")) << name;
  // "Notes- draft-" is 13 characters and ".html" is 5, so what is left between them is the number.
  // The checks on the name above must stay in step with these two lengths.
  const std::string digits = name.substr(13, name.size() - 13 - 5);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  std::stringstream content;
  content << std::ifstream(file).rdbuf();
  EXPECT_EQ(content.str(), html);

  // Not a fixed name in the shared temporary folder: a folder of its own, ours alone.
  const fs::path dir = file.parent_path();
  EXPECT_EQ(dir.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(dir.filename().string().starts_with("paperloom-print-")) << dir;
  // A name still ending in the X's would mean that the template was never filled in.
  EXPECT_NE(dir.filename().string(), "paperloom-print-XXXXXX");
  struct stat st {};
  // lstat does not follow a symbolic link, so the checks below hold for the folder itself and not
  // for something it points to.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // None of the group and other bits may be set; the owner's bits are left open here, unlike the
  // folder's exact 0700 above.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A handler that cannot start leaves the file where it is.
  open_fails = true;
  const std::string e = error_text(call(ctx, "shell_open_html_for_print", Json{{"html", "x"}, {"title", ""}}));
  EXPECT_EQ(e, "open temp html: no handler for it");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(fs::exists(opened[1]));
  // An empty title falls back to "export" as the start of the name.
  EXPECT_TRUE(fs::path(opened[1]).filename().string().starts_with("export-"));
  // The second print goes into the folder of the first: one folder is kept between calls.
  EXPECT_EQ(fs::path(opened[1]).parent_path(), dir);

  // The folder swept away meanwhile: the next print makes a new one.
  fs::remove_all(dir);
  open_fails = false;
  ASSERT_TRUE(call(ctx, "shell_open_html_for_print", Json{{"html", "y"}, {"title", "t"}}));
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_TRUE(fs::exists(opened[2]));
  // The print folder lies directly in the system's temporary folder and not in a TempDir, so the
  // test removes it itself.
  fs::remove_all(fs::path(opened[2]).parent_path());
}

// This `call` gets no context and so has no desktop. The path was not picked either, yet the
// answer is about the desktop, because shell_open_path asks for the opener before it runs the
// guard.
TEST(ShellOpsWithoutDesktop, SayTheyNeedIt) {
  EXPECT_NE(testing::error_text(testing::call("shell_open_path", Json{{"path", "/x"}})).find("needs the desktop"),
            std::string::npos);
}

}  // namespace
}  // namespace paperloom_lib::commands::shell_ops
