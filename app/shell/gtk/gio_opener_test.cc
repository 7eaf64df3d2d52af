// The opener with the desktop's real lookup: a recorder program is made the
// default handler of web links, PDF files, folders and HTML files in the private
// session's mimeapps.list, and the test reads what it was started with.
#include "app/shell/gtk/gio_opener.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/shell/fake_host.h"
#include "testing/fixtures.h"
#include "core/fs/scope.h"

namespace paperloom_lib::shell::gtk {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

// The lines the recorder wrote, once it has written `n` of them (or after 20 s).
std::vector<std::string> wait_for_lines(const fs::path& log, std::size_t n) {
  std::vector<std::string> lines;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    lines.clear();
    std::istringstream in(read_file(log));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lines;
}

// GIO hands a local file to a program as its path, or as its file URI.
fs::path path_of(const std::string& uri) {
  if (uri.starts_with("/")) return uri;
  char* p = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  fs::path out = p ? p : ("(not a file URI) " + uri);
  g_free(p);
  return out;
}

// A file manager on the session bus: owns org.freedesktop.FileManager1 and
// records the items it was asked to show.
class FileManagerStub {
 public:
  FileManagerStub() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return owned_ || failed_; });
  }
  ~FileManagerStub() {
    g_main_context_invoke(ctx_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool owned() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void run() {
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* call, gpointer self) {
          auto* me = static_cast<FileManagerStub*>(self);
          gchar** uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(^as&s)", &uris, &startup);
          {
            std::lock_guard lock(me->mu_);
            for (gchar** u = uris; u && *u; ++u) me->shown_.emplace_back(*u);
          }
          g_strfreev(uris);
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr, nullptr, {}};
    const guint object = bus ? g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                                 info->interfaces[0], &vtable, this, nullptr, nullptr)
                             : 0;
    const guint name = bus ? g_bus_own_name_on_connection(
                                 bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 [](GDBusConnection*, const gchar*, gpointer self) {
                                   auto* me = static_cast<FileManagerStub*>(self);
                                   std::lock_guard lock(me->mu_);
                                   me->owned_ = true;
                                   me->cv_.notify_all();
                                 },
                                 [](GDBusConnection*, const gchar*, gpointer self) {
                                   auto* me = static_cast<FileManagerStub*>(self);
                                   std::lock_guard lock(me->mu_);
                                   me->failed_ = true;
                                   me->cv_.notify_all();
                                 },
                                 this, nullptr)
                           : 0;
    if (!bus) {
      std::lock_guard lock(mu_);
      failed_ = true;
      cv_.notify_all();
    }
    g_main_loop_run(loop_);
    if (name) g_bus_unown_name(name);
    if (object) g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(info);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(ctx_);
  }

  GMainContext* ctx_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(ctx_, FALSE);
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool owned_ = false, failed_ = false;
  std::vector<std::string> shown_;
};

// Runs in a session of its own (its CTest entry): the desktop's handler lookup
// reads the XDG folders once, so nothing before it may have looked.
TEST(OpenerInDesktop, StartsTheDefaultHandlerOfEachKind) {
  PL_REQUIRE_DESKTOP_SESSION();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(config && data);
  paperloom_testing::TempDir dir;
  const fs::path log = dir.path() / "received.txt";
  fs::create_directories(fs::path(data) / "applications");
  const fs::path recorder = dir.path() / "recorder.sh";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  std::ofstream(fs::path(data) / "applications" / "pl-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string() << " %u\n"
      << "MimeType=x-scheme-handler/https;application/pdf;inode/directory;text/html;\nNoDisplay=true\n";
  fs::create_directories(config);
  std::ofstream(fs::path(config) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=pl-recorder.desktop\napplication/pdf=pl-recorder.desktop\n"
      << "inode/directory=pl-recorder.desktop\ntext/html=pl-recorder.desktop\n";
  const fs::path pdf = dir.path() / "a paper.pdf";
  std::ofstream(pdf) << "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
  const fs::path html = dir.path() / "page.html";
  std::ofstream(html) << "<!doctype html><title>x</title>";

  FakeHost host;
  GioOpener opener;
  host.on_open = [&opener](std::string_view target) { return opener.open(target); };
  commands::CommandContext ctx;
  ctx.events = paperloom_core::events::null_sink();
  ctx.host = &host;
  using commands::testing::call;
  using commands::testing::error_text;
  // The files handed to the desktop are ones the researcher picked.
  paperloom_core::files::note_picked(dir.path());
  auto r = call(ctx, "shell_open_external", Json{{"url", "https://example.org/a%20b?q=1"}});
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(wait_for_lines(log, 1).size(), 1u);
  r = call(ctx, "shell_open_path", Json{{"path", pdf.string()}});
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(wait_for_lines(log, 2).size(), 2u);
  r = call(ctx, "shell_open_path", Json{{"path", dir.path().string()}});
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(wait_for_lines(log, 3).size(), 3u);
  r = call(ctx, "shell_open_html_for_print", Json{{"html", "<p>print me"}, {"title", "Week 3"}});
  ASSERT_TRUE(r) << error_text(r);
  const auto lines = wait_for_lines(log, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "https://example.org/a%20b?q=1");
  // GIO hands a program that takes URLs (%u) a file's URI.
  EXPECT_EQ(path_of(lines[1]), pdf);
  EXPECT_EQ(path_of(lines[2]), dir.path());
  const fs::path printed = path_of(lines[3]);
  EXPECT_EQ(read_file(printed), "<p>print me");
  EXPECT_TRUE(printed.filename().string().starts_with("Week 3-")) << printed;
  fs::remove_all(printed.parent_path());
  // A refused scheme never reaches the desktop.
  EXPECT_NE(error_text(call(ctx, "shell_open_external", Json{{"url", "file://" + pdf.string()}})).find("\"file\""),
            std::string::npos);
  // A scheme no program takes (no default browser for http here) says so in words, not GIO's.
  const std::string unhandled = error_text(call(ctx, "shell_open_external", Json{{"url", "http://example.org/"}}));
  EXPECT_NE(unhandled.find("no default web browser is set up on this computer"), std::string::npos) << unhandled;
  EXPECT_EQ(unhandled.find("Operation not supported"), std::string::npos) << unhandled;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(wait_for_lines(log, 4).size(), 4u);

  // Revealing: with no file manager on the bus, the item's folder is opened.
  host.on_reveal = [&opener](std::string_view target) { return opener.reveal(target); };
  r = call(ctx, "share_reveal", Json{{"path", pdf.string()}});
  ASSERT_TRUE(r) << error_text(r);
  const auto after = wait_for_lines(log, 5);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(path_of(after[4]), fs::canonical(dir.path()));
  // With one, it is asked to show the item itself (by its canonical file URI).
  fs::create_symlink(pdf, dir.path() / "link.pdf");
  {
    FileManagerStub manager;
    ASSERT_TRUE(manager.owned());
    r = call(ctx, "share_reveal", Json{{"path", (dir.path() / "link.pdf").string()}});
    ASSERT_TRUE(r) << error_text(r);
    const auto shown = manager.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(path_of(shown[0]), fs::canonical(pdf));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(wait_for_lines(log, 5).size(), 5u);
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
