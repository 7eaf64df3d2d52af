// The clipboard commands against the real X clipboard of a virtual display, with
// Debian's xclip as the other program on the desktop.
#include "app/shell/gtk/clipboard.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/shell/gtk/main_loop_test_util.h"
#include "app/shell/fake_host.h"
#include "core/fs/scope.h"
#include "core/pdf/pdf.h"
#include "testing/fixtures.h"

namespace paperloom_lib::shell::gtk {
namespace {

namespace fs = std::filesystem;
using commands::testing::call;
using commands::testing::error_text;

// Runs `f` on another thread while this one serves the main loop (the selection
// is served from there), and answers what it gave.
template <class F>
auto beside_main_loop(F f) -> decltype(f()) {
  std::atomic<bool> done{false};
  std::optional<decltype(f())> out;
  std::thread t([&] {
    out.emplace(f());
    done = true;
  });
  testing::serve_main_loop_until([&] { return done.load(); });
  t.join();
  return std::move(*out);
}

// A shell command's output and exit status.
std::pair<int, std::string> run_shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return {::pclose(p), out};
}

struct ClipboardInSession : ::testing::Test {
  void SetUp() override {
    PL_REQUIRE_DESKTOP_SESSION();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: this suite runs under xvfb-run";
    ASSERT_EQ(std::system("command -v xclip >/dev/null"), 0) << "xclip is not installed (scripts/deps)";
    host.add("main");
    host.clipboard_for_test = &clipboard;
    ctx.events = paperloom_core::events::null_sink();
    ctx.host = &host;
    // The files put on the clipboard are ones the researcher picked.
    paperloom_core::files::note_picked(dir.path());
  }
  void TearDown() override { paperloom_core::files::forget_noted_places(); }
  Result<Json> command(const char* name, const Json& args = Json::object()) {
    return beside_main_loop([&] {
      commands::CommandContext c = ctx;
      return call(c, name, args);
    });
  }
  std::pair<int, std::string> xclip(const std::string& args) {
    return beside_main_loop([&] { return run_shell("timeout 10 xclip -selection clipboard " + args); });
  }
  // Puts `file` up as `target` through xclip, and waits until the display names
  // xclip the owner: xclip forks into the background before it takes the
  // selection, so its own exit says nothing about who owns it yet.
  bool xclip_put(const fs::path& file, const std::string& target) {
    if (xclip("-t " + target + " -i '" + file.string() + "' >/dev/null 2>&1").first != 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (xclip("-o -t " + target + " 2>/dev/null | cmp -s - '" + file.string() + "'").first == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::thread::id main_thread = std::this_thread::get_id();
  GtkClipboardService clipboard{testing::post_to_main_loop,
                                [this] { return std::this_thread::get_id() == main_thread; }};
  FakeHost host;
  commands::CommandContext ctx;
  paperloom_testing::TempDir dir;
};

TEST_F(ClipboardInSession, TextGoesBothWays) {
  ASSERT_TRUE(command("clipboard_write_text", Json{{"text", "caf\u00e9 \u65e5\u672c"}}));
  EXPECT_EQ(xclip("-o -t UTF8_STRING"), std::make_pair(0, std::string("caf\u00e9 \u65e5\u672c")));
  const fs::path theirs = dir.path() / "theirs.txt";
  std::ofstream(theirs, std::ios::binary) << "from xclip";
  ASSERT_TRUE(xclip_put(theirs, "UTF8_STRING"));
  auto r = command("clipboard_read_text");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, Json("from xclip"));
}

TEST_F(ClipboardInSession, PngImagesGoBothWays) {
  // 3 x 2 pixels, each a colour of its own, one half transparent.
  std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                    10, 20, 30, 128, 40, 50, 60, 255, 70, 80, 90, 0};
  const auto png = paperloom_core::pdf::detail::encode_png_rgba(rgba.data(), 3, 2);
  ASSERT_TRUE(command("clipboard_write_image_png", Json{{"bytes", Json(png)}}));
  const fs::path got = dir.path() / "got.png";
  ASSERT_EQ(xclip("-o -t image/png > " + got.string()).first, 0);
  ASSERT_EQ(run_shell("file -b " + got.string()).second.substr(0, 30), "PNG image data, 3 x 2, 8-bit/c");

  // The reverse: a PNG put up by xclip, read back as a PNG of the same size.
  std::vector<std::uint8_t> big(64 * 40 * 4, 90);
  const auto theirs = paperloom_core::pdf::detail::encode_png_rgba(big.data(), 64, 40);
  const fs::path file = dir.path() / "theirs.png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(theirs.data()), theirs.size());
  ASSERT_TRUE(xclip_put(file, "image/png"));
  auto r = command("clipboard_read_image_png");
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_TRUE(r->is_array());
  const fs::path back = dir.path() / "back.png";
  {
    std::ofstream out(back, std::ios::binary);
    for (const auto& b : *r) out.put(static_cast<char>(b.get<int>()));
  }
  EXPECT_EQ(run_shell("file -b " + back.string()).second.substr(0, 32), "PNG image data, 64 x 40, 8-bit/c");
}

TEST_F(ClipboardInSession, AFileIsOfferedAsAUriListOnly) {
  const fs::path file = dir.path() / "a b" / "\u00e9.pdf";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  ASSERT_TRUE(command("clipboard_write_file_url", Json{{"path", file.string()}}));
  const std::string expected = "file://" + fs::canonical(dir.path()).string() + "/a%20b/%C3%A9.pdf";
  EXPECT_EQ(xclip("-o -t text/uri-list"), std::make_pair(0, expected));
  auto targets = xclip("-o -t TARGETS");
  EXPECT_NE(targets.second.find("text/uri-list"), std::string::npos) << targets.second;
  EXPECT_EQ(targets.second.find("UTF8_STRING"), std::string::npos) << targets.second;
}

TEST_F(ClipboardInSession, AnEmptyClipboardReadsAsNull) {
  // Our own empty list stands for "nothing": a clipboard without text or image.
  ASSERT_TRUE(command("clipboard_write_file_url", Json{{"path", dir.path().string()}}));
  auto text = command("clipboard_read_text");
  ASSERT_TRUE(text) << error_text(text);
  EXPECT_TRUE(text->is_null()) << text->dump();
  auto image = command("clipboard_read_image_png");
  ASSERT_TRUE(image) << error_text(image);
  EXPECT_TRUE(image->is_null());
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
