/*
 * Calls the share, shell and clipboard commands by name with a fake desktop host that records what
 * it is asked to open or reveal. The fixture marks its temporary folder as picked by the user,
 * which is what lets the read and write guards accept paths inside it. E-mail is tested on both
 * routes: the xdg-email composer when there are attachments, and a mailto: link when there are
 * none or the composer fails. Some tests change MAILER or PATH for the whole process, so they must
 * not run in parallel threads with others.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/share/linux.h"
#include "app/shell/fake_host.h"
#include "core/events.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::share {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using testing::error_text;

// The recorded lists are the evidence in most tests: an empty one proves that nothing reached the
// desktop. A mailto: link and a printed file both land in `opened`, since both go through the
// host's opener.
struct Share : ::testing::Test {
  TempDir dir;
  shell::FakeHost host;
  CommandContext ctx;
  std::mutex mu;
  std::vector<std::string> opened, revealed;
  void SetUp() override {
    ctx.events = paperloom_core::events::null_sink();
    ctx.host = &host;
    // The test's folder stands for one the user picked in a dialog.
    paperloom_core::files::note_picked(dir.path());
    // The hooks append under the lock; the tests read the lists without it, after the command has
    // returned.
    host.on_open = [this](std::string_view u) {
      std::lock_guard lock(mu);
      opened.emplace_back(u);
      return Status{};
    };
    host.on_reveal = [this](std::string_view p) {
      std::lock_guard lock(mu);
      revealed.emplace_back(p);
      return Status{};
    };
  }
  // Picked places are kept outside the fixture, so without this a later test would inherit access
  // to this folder.
  void TearDown() override { paperloom_core::files::forget_noted_places(); }
  // Hides the free function of the same name, so that each command in these tests runs with this
  // fixture's host.
  Result<Json> call(std::string_view name, const Json& args) { return testing::call(ctx, name, args); }
};

TEST_F(Share, SaveCopyCopiesContentAndModeAndRefusesTheSameFileByAnyName) {
  const fs::path src = dir / "a" / "b.pdf";
  write_file(src, "%PDF-original");
  ::chmod(src.c_str(), 0640);
  ASSERT_TRUE(call("share_save_copy", {{"source", src.string()}, {"destination", (dir / "copy.pdf").string()}}));
  EXPECT_EQ(read_file(dir / "copy.pdf"), "%PDF-original");
  // The copy takes the source's permission bits, not the defaults for a new file.
  EXPECT_EQ(paperloom_testing::file_mode(dir / "copy.pdf"), 0640u);

  fs::create_symlink(src, dir / "link.pdf");
  fs::create_hard_link(src, dir / "hard.pdf");
  fs::create_directories(dir / "c");
  fs::create_symlink(dir / "a", dir / "alias");
  // The first two are caught by comparing path components, with "." and empty ones dropped. The
  // others differ as text, since ".." is kept there, and are caught because stat gives the same
  // device and inode.
  const std::string same[] = {(dir / "a" / "." / "b.pdf").string(), (dir / "a//b.pdf").string(), (dir / "link.pdf").string(),
                              (dir / "hard.pdf").string(), (dir / "c" / ".." / "a" / "b.pdf").string(),
                              (dir / "alias" / "b.pdf").string()};
  for (const auto& d : same) {
    EXPECT_EQ(error_text(call("share_save_copy", {{"source", src.string()}, {"destination", d}})),
              "source and destination are the same file")
        << d;
  }
  // Renaming a copy over one of these names could destroy or detach the source, so its content is
  // checked after all the refusals.
  EXPECT_EQ(read_file(src), "%PDF-original");

  // The missing folder is not created. The failure comes from opening the destination's parent, so
  // it carries the "copy to" prefix.
  const auto missing_folder = (dir / "nope" / "x.pdf").string();
  const auto text = error_text(call("share_save_copy", {{"source", src.string()}, {"destination", missing_folder}}));
  EXPECT_TRUE(text.starts_with("copy to " + missing_folder + ": ")) << text;
  EXPECT_EQ(error_text(call("share_save_copy", {{"source", (dir / "a").string()}, {"destination", (dir / "z").string()}})),
            (dir / "a").string() + " is not a file");
  // Replacing an existing copy leaves no temporary sibling behind.
  write_file(dir / "copy.pdf", "older");
  ASSERT_TRUE(call("share_save_copy", {{"source", src.string()}, {"destination", (dir / "copy.pdf").string()}}));
  EXPECT_EQ(read_file(dir / "copy.pdf"), "%PDF-original");
  // Temporary siblings have ".copy-" in their name and sit beside the destination, so looking
  // through this one folder is enough.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename().string().find(".copy-"), std::string::npos);
}

TEST_F(Share, MailtoLinksEncodeSubjectBodyAndEveryRecipient) {
  struct Case {
    Json request;
    std::string link;
    std::uint32_t files;
  };
  // A missing attachment is skipped and leaves no files, so the composer is not tried. In the
  // query a space becomes "+", "&" becomes %26 and "é" becomes its two UTF-8 bytes, %C3%A9. In the
  // address part "+" and "@" stay as they are and a bare comma separates recipients.
  const Case cases[] = {
      {{{"attachments", {(dir / "missing.pdf").string()}}}, "mailto:?subject=&body=", 1},
      {Json::object(), "mailto:?subject=&body=", 0},
      {{{"subject", "Hello world"}, {"body", "a&b"}}, "mailto:?subject=Hello+world&body=a%26b", 0},
      {{{"to", {"a@x.org", "b+c@y.org"}}, {"subject", "é"}}, "mailto:a@x.org,b+c@y.org?subject=%C3%A9&body=", 0},
      {{{"to", {"a@x.org?bcc=spy@z.org"}}}, "mailto:a@x.org%3Fbcc%3Dspy%40z.org?subject=&body=", 0},
  };
  for (const auto& c : cases) {
    // Each case looks at the first link, so the links of earlier cases have to go.
    opened.clear();
    auto r = call("share_email", {{"request", c.request}});
    if (c.request.contains("to") && c.request["to"][0] == "a@x.org?bcc=spy@z.org") {
      // Two "@": not one address, refused before anything opens.
      EXPECT_EQ(error_text(r), "not an e-mail address: a@x.org?bcc=spy@z.org");
      EXPECT_TRUE(opened.empty());
      continue;
    }
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, Json({{"ok", true}, {"backend", "mailto"}, {"fileCount", 0}}));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], c.link);
  }
  // A recipient carrying "?" without a second "@" is encoded, so it adds no field.
  opened.clear();
  // The single "@" gets this past the address check, and encode_recipient then turns "?" (0x3F)
  // into %3F and "=" (0x3D) into %3D.
  ASSERT_TRUE(call("share_email", {{"request", {{"to", {"a?bcc=b@x.org"}}}}}));
  EXPECT_EQ(opened.at(0), "mailto:a%3Fbcc%3Db@x.org?subject=&body=");
}

TEST(ShareRecipients, OnlyPlainAddressesPass) {
  // The domain needs no dot, so "x@y" passes.
  for (std::string_view ok : {"a@b.org", "first.last+tag@sub.example.com", "x@y"}) EXPECT_TRUE(paperloom_lib::share::linux::valid_recipient(ok)) << ok;
  // A leading "-" is refused even in an otherwise valid address, because the mail program could
  // take it for an option. Whitespace and line breaks are refused in any position.
  for (std::string_view bad : {"", "--attach", "-a@b.org", "a b@c.org", "a@b@c", "@b.org", "a@", "noat", "a@b\n.org", "a\t@b"}) {
    EXPECT_FALSE(paperloom_lib::share::linux::valid_recipient(bad)) << bad;
  }
}

// Debian's xdg-email, with the mail program of the session replaced by a
// script that records the link it is given.
struct XdgEmail : Share {
  fs::path record;
  std::optional<std::string> old_mailer;
  void SetUp() override {
    Share::SetUp();
    if (::access("/usr/bin/xdg-email", X_OK) != 0) GTEST_SKIP() << "xdg-email is not installed";
    record = dir / "mailer.out";
    // The script writes to a temporary name and then renames it, so the record never exists half
    // written while a test polls for it.
    write_file(dir / "mailer.sh", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir / "mailer.tmp").string() + "\"\nmv \"" +
                                      (dir / "mailer.tmp").string() + "\" \"" + record.string() + "\"\n");
    ::chmod((dir / "mailer.sh").c_str(), 0755);
    // The value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* m = std::getenv("MAILER")) old_mailer = m;
    ::setenv("MAILER", (dir / "mailer.sh").c_str(), 1);
  }
  void TearDown() override {
    // A variable that was unset is removed again instead of being set to an empty text. The casts
    // to void discard both results and give the two arms one type.
    old_mailer ? (void)::setenv("MAILER", old_mailer->c_str(), 1) : (void)::unsetenv("MAILER");
  }
  // The composer runs on its own; the test waits for its record (bounded only for a failing test).
  std::string recorded() {
    // Checks every 20 ms and gives up after 60 s with an empty string, which then fails the
    // caller's checks on the link.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(record) ? read_file(record) : std::string();
  }
};

TEST_F(XdgEmail, AttachmentsGoToTheComposerBeforeTheRecipients) {
  write_file(dir / "paper.pdf", "%PDF");
  auto r = call("share_email", {{"request",
                                 {{"to", {"a@x.org", "b@y.org"}},
                                  {"subject", "Paper"},
                                  {"attachments", {(dir / "paper.pdf").string(), (dir / "gone.pdf").string()}}}}});
  ASSERT_TRUE(r) << error_text(r);
  // Two attachments were requested, but gone.pdf is not a regular file and is dropped, so the
  // count is 1.
  EXPECT_EQ(*r, Json({{"ok", true}, {"backend", "email"}, {"fileCount", 1}}));
  const std::string link = recorded();
  // The composer's link puts the first recipient in the address part and the second in a "to="
  // field, unlike the comma-separated list that email() builds itself.
  EXPECT_TRUE(link.starts_with("mailto:a@x.org?")) << link;
  EXPECT_NE(link.find("subject=Paper"), std::string::npos) << link;
  EXPECT_NE(link.find("to=b@y.org"), std::string::npos) << link;
  EXPECT_NE(link.find("attach="), std::string::npos) << link;
  EXPECT_NE(link.find("paper.pdf"), std::string::npos) << link;
  // The fallback link must not open as well, or the user would get two drafts.
  EXPECT_TRUE(opened.empty());
}

TEST_F(XdgEmail, ARecipientCannotBecomeAnOptionThatAttachesAnotherFile) {
  write_file(dir / "paper.pdf", "%PDF");
  write_file(dir / "id_rsa", "PRIVATE KEY");
  // Passed on as arguments, these two recipients would read as an option and its value, and would
  // attach the key file.
  auto r = call("share_email", {{"request",
                                 {{"to", {"--attach", (dir / "id_rsa").string()}},
                                  {"attachments", {(dir / "paper.pdf").string()}}}}});
  EXPECT_EQ(error_text(r), "not an e-mail address: --attach");
  EXPECT_TRUE(opened.empty());
  // Goes around the check in email() to show that compose_email refuses such recipients on its own
  // too.
  auto direct = paperloom_lib::share::linux::compose_email("", "", {"--attach", (dir / "id_rsa").string()},
                                                           {(dir / "paper.pdf").string()});
  EXPECT_FALSE(direct);
  // The composer would run as a separate process, so one started by mistake gets a moment to write
  // its record before the check that there is none.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record));
}

// A session without a mail program: xdg-email ends at once with its "a tool
// is missing" status, and the desktop may have no handler for mailto: links.
TEST_F(Share, WithoutAMailProgramTheEmailSaysSo) {
  // This folder is put at the front of PATH below, so the script is found before any installed
  // xdg-email.
  write_file(dir / "bin/xdg-email", "#!/bin/sh\necho 'xdg-email: no method available for opening mailto:' >&2\nexit 3\n");
  ::chmod((dir / "bin/xdg-email").c_str(), 0755);
  write_file(dir / "paper.pdf", "%PDF");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  // Restores PATH from a destructor, because a failing ASSERT returns from the test early and
  // would skip a plain statement at the end.
  struct Restore {
    std::string path;
    ~Restore() { ::setenv("PATH", path.c_str(), 1); }
  } restore{old_path};
  const Json request = {{"request", {{"subject", "Paper"}, {"attachments", {(dir / "paper.pdf").string()}}}}};

  const auto composed = paperloom_lib::share::linux::compose_email("Paper", "", {}, {(dir / "paper.pdf").string()});
  ASSERT_FALSE(composed);
  // The exit status becomes readable text here. email() only logs it and moves on to the mailto:
  // link.
  EXPECT_EQ(composed.error().display(), "xdg-email: no mail program is set up (exit 3)");
  // A handler of mailto: links still opens, without the file.
  auto r = call("share_email", request);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, Json({{"ok", true}, {"backend", "mailto"}, {"fileCount", 1}}));
  // The link carries the subject and body only; the attachment has no place in it.
  EXPECT_EQ(opened, std::vector<std::string>{"mailto:?subject=Paper&body="});
  // No handler either: said in so many words, not as the desktop's error.
  host.on_open = [](std::string_view) -> Status {
    return std::unexpected(paperloom_core::Error::msg("Failed to find default application for content type 'x-scheme-handler/mailto'"));
  };
  // The desktop's own message goes to the log, and the caller gets the fixed sentence.
  EXPECT_EQ(error_text(call("share_email", request)), "No mail program is set up on this computer.");
}

// A clipboard that keeps what was put on it.
struct KeptClipboard final : shell::Clipboard {
  // Text, images and file lists all end up in one list, so a single check for emptiness covers
  // every kind of write.
  Status write_text(std::string_view t) override { return keep(t); }
  Status write_png(std::string_view p) override { return keep(p); }
  Status write_uri_list(std::string_view u) override { return keep(u); }
  Result<std::optional<std::string>> read_text() override { return std::optional<std::string>(); }
  Result<std::optional<std::string>> read_png() override { return std::optional<std::string>(); }
  Status keep(std::string_view v) {
    kept.emplace_back(v);
    return {};
  }
  std::vector<std::string> kept;
};

// The opener, the file manager, the printer and the clipboard all hand a path
// to programs that read it: a place the page could not read itself, named
// directly or through a link in a picked folder, never leaves.
TEST_F(Share, NothingOutsideTheAllowedPlacesGoesToTheDesktop) {
  TempDir outside;
  write_file(outside / "diary.md", "private");
  fs::create_directories(outside / "private");
  write_file(dir / "p.pdf", "%PDF");
  // The link itself lies in the picked folder, so only a check that follows it to its target can
  // refuse it.
  fs::create_symlink(outside / "diary.md", dir / "link.md");
  KeptClipboard clip;
  host.clipboard_for_test = &clip;
  // The folder is refused with the same text as the files, even by print: the read guard comes
  // before the check for a regular file, so the answer does not reveal what kind of thing lies
  // there.
  const std::vector<std::string> refused = {(outside / "diary.md").string(), (outside / "private").string(),
                                            (dir / "link.md").string(), "/etc/passwd"};
  for (const auto& path : refused) {
    const std::vector<std::pair<std::string, Json>> calls = {
        {"share_print", {{"request", {{"path", path}}}}},
        {"share_reveal", {{"path", path}}},
        {"shell_open_path", {{"path", path}}},
        {"clipboard_write_file_url", {{"path", path}}},
    };
    for (const auto& [command, args] : calls) {
      const std::string e = error_text(call(command, args));
      // The error repeats the path as it was given, so for the link it does not disclose the
      // target.
      EXPECT_TRUE(e.starts_with("not allowed to read " + path + ":")) << command << " " << path << ": " << e;
    }
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(revealed.empty());
  EXPECT_TRUE(clip.kept.empty());
  // What lies in a picked place still goes.
  const std::string inside = (dir / "p.pdf").string();
  ASSERT_TRUE(call("share_print", {{"request", {{"path", inside}}}}));
  ASSERT_TRUE(call("shell_open_path", {{"path", inside}}));
  ASSERT_TRUE(call("share_reveal", {{"path", inside}}));
  ASSERT_TRUE(call("clipboard_write_file_url", {{"path", inside}}));
  // Printing and opening each add one entry, hence the same path twice.
  EXPECT_EQ(opened, (std::vector<std::string>{inside, inside}));
  EXPECT_EQ(revealed, std::vector<std::string>{inside});
  EXPECT_EQ(clip.kept.size(), 1u);
}

TEST_F(Share, PrintRevealNativeAndIncoming) {
  write_file(dir / "p.pdf", "%PDF");
  // The anchor is accepted in the request, but print() uses only the path.
  ASSERT_TRUE(call("share_print", {{"request", {{"path", (dir / "p.pdf").string()}, {"anchor", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4.5}}}}}}));
  EXPECT_EQ(opened, std::vector<std::string>{(dir / "p.pdf").string()});
  // The folder is in a picked place and passes the guard, so here the check for a regular file is
  // what refuses it.
  EXPECT_EQ(error_text(call("share_print", {{"request", {{"path", dir.path().string()}}}})), dir.path().string() + " is not a file");
  EXPECT_FALSE(call("share_print", {{"request", Json::object()}}));

  ASSERT_TRUE(call("share_reveal", {{"path", (dir / "p.pdf").string()}}));
  EXPECT_EQ(revealed, std::vector<std::string>{(dir / "p.pdf").string()});
  // A missing file in a picked folder passes the guard too, and the stat that follows reports it
  // as gone.
  EXPECT_EQ(error_text(call("share_reveal", {{"path", (dir / "gone.pdf").string()}})), (dir / "gone.pdf").string() + " no longer exists");

  // Empty text and files that do not exist count as nothing to share. A request with real content
  // gets past that check and meets the platform's refusal instead.
  EXPECT_EQ(error_text(call("share_native", {{"request", {{"text", ""}}}})), "nothing to share");
  EXPECT_EQ(error_text(call("share_native", {{"request", {{"files", {(dir / "gone").string()}}}}})), "nothing to share");
  EXPECT_EQ(error_text(call("share_native", {{"request", {{"files", {(dir / "p.pdf").string()}}}}})),
            "no OS share sheet on this platform");
  // A request may also come as an array in field order: files, text, url, title, anchor. The third
  // entry is the url.
  EXPECT_EQ(error_text(call("share_native", {{"request", Json::array({nullptr, nullptr, "https://x", nullptr, nullptr})}})),
            "no OS share sheet on this platform");
  // With nothing waiting, the reply is an empty list and not an error, and asking again gives the
  // same.
  EXPECT_EQ(*call("incoming_share_take_pending", Json::object()), Json::array());
  EXPECT_EQ(*call("incoming_share_take_pending", Json::object()), Json::array());
}

}  // namespace
}  // namespace paperloom_lib::commands::share
