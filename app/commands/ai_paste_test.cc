/*
 * Runs the clipboard and paste commands by name against a fake host and a recording clipboard,
 * then checks what reached the clipboard and what reached the web view. A write command puts its
 * content on the clipboard and sets the pending paste, which the next edit_paste takes: an image
 * or file arrives as a script, anything else as a native paste. The pending paste and the picked
 * folders live outside the fixture's objects, so the fixture resets them around each test.
 */
#include "app/commands/ai_paste.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/shell/fake_host.h"
#include "core/fs/scope.h"
#include "core/pdf/pdf.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::ai_paste {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::error_text;

// A clipboard that keeps what was written; reads answer what a test put there.
struct RecordingClipboard final : shell::Clipboard {
  Status write_text(std::string_view t) override { return note("text", std::string(t)); }
  Status write_png(std::string_view p) override { return note("png", std::string(p)); }
  Status write_uri_list(std::string_view u) override { return note("uri-list", std::string(u)); }
  Result<std::optional<std::string>> read_text() override { return text; }
  Result<std::optional<std::string>> read_png() override { return png; }
  // A refused write returns before it is recorded, so writes holds just what the clipboard
  // accepted, in order.
  Status note(std::string kind, std::string value) {
    if (refuse) return std::unexpected(Error::msg("write clipboard: refused"));
    writes.emplace_back(std::move(kind), std::move(value));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> writes;
  std::optional<std::string> text, png;
  bool refuse = false;
};

// Encodes a real image, w x h pixels of four bytes each with every byte 200, as the array of
// numbers the command takes.
Json png_json(int w, int h) {
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 200);
  auto png = paperloom_core::pdf::detail::encode_png_rgba(rgba.data(), w, h);
  return Json(png);
}

// A PNG header announcing `w` x `h` pixels, with nothing decodable behind it.
Json png_header_only(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h}) {
    // Most significant byte first, as PNG stores its sizes: 20000 is 0x4E20 and becomes 00 00 4E
    // 20.
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
  }
  b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
  return Json(b);
}

// The context's label must match the view added to the host, since edit_paste finds its target by
// that label. The pending paste is taken and dropped both before and after, so neither an earlier
// test nor this one can leak an entry.
struct Clipboard : ::testing::Test {
  Clipboard() {
    ctx.events = paperloom_core::events::null_sink();
    ctx.host = &host;
    ctx.webview_label = "main";
    host.add("main");
    host.clipboard_for_test = &clip;
    (void)take_pending_paste();
    // The test's folder stands for one the user picked in a dialog.
    paperloom_core::files::note_picked(dir.path());
  }
  ~Clipboard() override {
    (void)take_pending_paste();
    // Withdraws the read permission given to the temporary folder, which would otherwise outlast
    // this test.
    paperloom_core::files::forget_noted_places();
  }
  shell::FakeHost host;
  RecordingClipboard clip;
  CommandContext ctx;
  paperloom_testing::TempDir dir;
};

TEST_F(Clipboard, WritesSetThePendingPasteThatTheNextPasteTakes) {
  const Json png = png_json(3, 2);
  ASSERT_TRUE(call(ctx, "clipboard_write_image_png", Json{{"bytes", png}}));
  // The image is pending, so it goes in through a script that builds a paste event; the flag
  // recorded with the paste is false.
  ASSERT_TRUE(call(ctx, "edit_paste"));
  ASSERT_EQ(host.pastes.size(), 1u);
  EXPECT_EQ(host.pastes[0], std::make_pair(std::string("main"), false)) << "a pending image is no native paste";
  ASSERT_EQ(host.scripts.size(), 1u);
  EXPECT_NE(host.scripts[0].second.find("\"image.png\""), std::string::npos);
  EXPECT_NE(host.scripts[0].second.find("type:\"image/png\""), std::string::npos);
  EXPECT_NE(host.scripts[0].second.find("new ClipboardEvent(\"paste\""), std::string::npos);
  // Taken: the second paste is the engine's own.
  ASSERT_TRUE(call(ctx, "edit_paste"));
  EXPECT_EQ(host.pastes.back(), std::make_pair(std::string("main"), true));
  // Still one script in total: the second paste added none.
  EXPECT_EQ(host.scripts.size(), 1u);

  // Text after an image: a native paste again.
  ASSERT_TRUE(call(ctx, "clipboard_write_image_png", Json{{"bytes", png}}));
  // Even empty text replaces the pending image, so the paste after it is native.
  ASSERT_TRUE(call(ctx, "clipboard_write_text", Json{{"text", ""}}));
  ASSERT_TRUE(call(ctx, "edit_paste"));
  EXPECT_EQ(host.pastes.back().second, true);
  EXPECT_EQ(host.scripts.size(), 1u);
  EXPECT_EQ(clip.writes.back(), std::make_pair(std::string("text"), std::string()));
}

TEST_F(Clipboard, BadWritesFailAndLeaveThePendingPaste) {
  const fs::path report = dir.path() / "Report.PDF";
  std::ofstream(report) << "%PDF-1.4 x";
  ASSERT_TRUE(call(ctx, "clipboard_write_file_url", Json{{"path", report.string()}}));
  // Counted after the one good write; the rejected ones below must leave the number unchanged.
  const std::size_t writes = clip.writes.size();
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // The larger header guards the size arithmetic too: its width times height times four bytes
  // exceeds 64 bits. The smaller one would need 1.6 billion bytes once decoded. In both cases the
  // error names the announced size.
  const std::vector<Case> cases = {
      {"clipboard_write_image_png", Json{{"bytes", Json::array()}}, "png bytes were empty"},
      {"clipboard_write_image_png", Json{{"bytes", Json({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10})}}, "decode png: "},
      // A header that claims a huge image is refused before anything is decoded.
      {"clipboard_write_image_png", Json{{"bytes", png_header_only(20000, 20000)}}, "decode png: an image of 20000x20000"},
      {"clipboard_write_image_png", Json{{"bytes", png_header_only(0xFFFFFFFF, 0xFFFFFFFF)}}, "decode png: an image of"},
      {"clipboard_write_file_url", Json{{"path", ""}}, "path was empty"},
      {"clipboard_write_file_url", Json{{"path", (dir.path() / "gone.pdf").string()}}, "write clipboard: "},
  };
  for (const auto& c : cases) {
    const std::string e = error_text(call(ctx, c.command, c.args));
    EXPECT_TRUE(e.starts_with(c.error)) << c.command << ": " << e;
  }
  EXPECT_EQ(clip.writes.size(), writes);
  // Here the arguments are fine and the clipboard itself refuses. The text must then not displace
  // the pending file, as a successful text write would.
  clip.refuse = true;
  EXPECT_EQ(error_text(call(ctx, "clipboard_write_text", Json{{"text", "x"}})), "write clipboard: refused");
  clip.refuse = false;
  // The file is still the one pending: pasted as a PDF file.
  ASSERT_TRUE(call(ctx, "edit_paste"));
  ASSERT_EQ(host.scripts.size(), 1u);
  EXPECT_NE(host.scripts[0].second.find("\"Report.PDF\""), std::string::npos);
  EXPECT_NE(host.scripts[0].second.find("type:\"application/pdf\""), std::string::npos);
}

TEST_F(Clipboard, AFileGoesUpAsOnePercentEncodedUriOfItsCanonicalPath) {
  const fs::path folder = dir.path() / "a b#c";
  fs::create_directories(folder);
  const fs::path file = folder / "\u00e9t\u00e9 100%.pdf";
  std::ofstream(file) << "x";
  // The path below goes through the link, up by "..", and through the link again. Resolved step by
  // step it ends in "a b#c", so the URI must name that folder and neither "link" nor "..".
  fs::create_directory_symlink(folder, dir.path() / "link");
  ASSERT_TRUE(call(ctx, "clipboard_write_file_url",
                   Json{{"path", (dir.path() / "link" / ".." / "link" / "\u00e9t\u00e9 100%.pdf").string()}}));
  ASSERT_FALSE(clip.writes.empty());
  EXPECT_EQ(clip.writes.back().first, "uri-list");
  // The space, # and % are escaped, and é becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(clip.writes.back().second,
            "file://" + fs::canonical(dir.path()).string() + "/a%20b%23c/%C3%A9t%C3%A9%20100%25.pdf");
  // Called directly with a made-up path: control characters, brackets, quotes and the like are
  // escaped, while the slash and marks such as ~ ! $ & + = : @ stay as they are.
  EXPECT_EQ(file_uri("/x/\x01\x7f[]{}|\\^`;<>?\"~!$&'()*+,=:@"), "file:///x/%01%7F%5B%5D%7B%7D%7C%5C%5E%60%3B%3C%3E%3F%22~!$&'()*+,=:@");
}

TEST_F(Clipboard, PendingFilesArePastedUpTo32MiB) {
  struct Case {
    std::string name;
    std::size_t size;
    std::string type;  // empty: refused
  };
  // The type follows the extension. A name that is only ".pdf" has no extension, so it gets the
  // general type, as do a name without a dot and an ending not known. The last two rows sit on
  // either side of the limit, which is itself still allowed.
  const std::vector<Case> cases = {
      {"notes", 5, "application/octet-stream"},
      {".pdf", 5, "application/octet-stream"},
      {"archive.tar.gz", 5, "application/octet-stream"},
      {"exact.pdf", kMaxPasteBytes, "application/pdf"},
      {"over.pdf", kMaxPasteBytes + 1, ""},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.path() / c.name;
    { std::ofstream touch(p); }
    // Sets the length without writing the content, so the 32 MiB files cost little to make.
    fs::resize_file(p, c.size);
    ASSERT_TRUE(call(ctx, "clipboard_write_file_url", Json{{"path", p.string()}}));
    // The host is shared by all rows, so the scripts are cleared for the count of one to hold per
    // file.
    host.scripts.clear();
    auto r = call(ctx, "edit_paste");
    if (c.type.empty()) {
      // The limit is 32 x 1024 x 1024 = 33554432 bytes, and this file is one byte over.
      EXPECT_EQ(error_text(r), p.string() + " is too large to paste (33554433 bytes)");
      EXPECT_TRUE(host.scripts.empty());
    } else {
      ASSERT_TRUE(r) << c.name << ": " << error_text(r);
      ASSERT_EQ(host.scripts.size(), 1u) << c.name;
      EXPECT_NE(host.scripts[0].second.find("type:\"" + c.type + "\""), std::string::npos) << c.name;
      // The name is looked for in its JSON form, quotes included, as it stands in the script.
      EXPECT_NE(host.scripts[0].second.find(Json(c.name).dump()), std::string::npos) << c.name;
    }
    fs::remove(p);
  }
  // Deleted after the write: the stat fails, and the pending entry is gone.
  const fs::path gone = dir.path() / "gone.pdf";
  std::ofstream(gone) << "x";
  ASSERT_TRUE(call(ctx, "clipboard_write_file_url", Json{{"path", gone.string()}}));
  // The write command needs the file to exist, so it is removed only afterwards.
  fs::remove(gone);
  EXPECT_TRUE(error_text(call(ctx, "edit_paste")).starts_with("stat " + gone.string() + ": "));
  // A failed paste uses up the entry as well; the next one would be native instead of repeating
  // the error.
  EXPECT_FALSE(take_pending_paste());
}

TEST_F(Clipboard, ReadsAnswerWhatTheClipboardHoldsOrNull) {
  // An empty clipboard is a successful call with a null answer.
  EXPECT_TRUE(call(ctx, "clipboard_read_text")->is_null());
  EXPECT_TRUE(call(ctx, "clipboard_read_image_png")->is_null());
  clip.text = "h\u00e9llo";
  // Four bytes are no complete image, yet they come back unchanged: reading doesn't decode the
  // PNG.
  clip.png = std::string("\x89PNG", 4);
  EXPECT_EQ(*call(ctx, "clipboard_read_text"), Json("h\u00e9llo"));
  auto png = call(ctx, "clipboard_read_image_png");
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, Json({0x89, 'P', 'N', 'G'}));
  // A host without a clipboard is an error, unlike the empty clipboard above.
  host.clipboard_for_test = nullptr;
  EXPECT_TRUE(error_text(call(ctx, "clipboard_read_text")).starts_with("open clipboard: "));
}

}  // namespace
}  // namespace paperloom_lib::commands::ai_paste
