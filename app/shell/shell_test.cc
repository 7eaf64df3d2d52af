/*
 * Checks which event names, addresses, asset paths, commands and store names the shell accepts and
 * which it refuses. The asset tests share a fixture that compresses plain strings with Brotli into
 * an in-memory table and then look paths up in it as a page request would. The other tests call
 * the deciding functions directly, with accepted and refused inputs side by side, without building
 * a window.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "app/shell/assets.h"
#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/host.h"
#include "app/shell/kv_store.h"
#include "app/shell/services.h"
#include "app/shell/url.h"

namespace paperloom_lib::shell {
namespace {

TEST(EventName, LettersDigitsOfAnyScriptAndFourMarks) {
  // Between them the names use the four marks: colon, slash, hyphen and underscore. The last one
  // ends in an Arabic-Indic digit, so digits are not limited to ASCII.
  for (std::string ok : {"task:update", "updater://progress", "routines://wake", "pl:main-window:external-nav",
                         "webview:title:main-2", "a_b", "über:änderung", "事件:更新", "x1:٣"}) {
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  }
  // The last string is not valid UTF-8 and must be refused, not read as letters.
  for (std::string bad : {"", "task update", "task.update", "a\tb", "x?", "a;b", "\xff\xfe"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
  }
}

TEST(Url, PartsThatWindowRulesLookAt) {
  auto u = parse_url("HTTP://LocalHost:5173/x?y#z");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 5173);
  auto about = parse_url("about:blank");
  ASSERT_TRUE(about);
  // No double slash follows the colon, so the host is absent and not an empty string.
  EXPECT_FALSE(about->host);
  auto v6 = parse_url("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_FALSE(parse_url("no scheme here"));
  EXPECT_FALSE(parse_url("http://host:99999/"));
}

TEST(OwnOrigin, OnlyTheEmbeddedFrontEndOrTheDevelopmentServer) {
  const std::optional<std::string> none;
  EXPECT_TRUE(gtk::is_own_origin("paperloom-app://localhost/index.html", "paperloom-app", none));
  EXPECT_FALSE(gtk::is_own_origin("paperloom-app://evil/index.html", "paperloom-app", none));
  EXPECT_FALSE(gtk::is_own_origin("http://localhost:5173/", "paperloom-app", none));
  // Scheme and host match the development server, but port 8080 is not 5173; the path, as the next
  // check shows, plays no part.
  EXPECT_FALSE(gtk::is_own_origin("http://localhost:8080/", "paperloom-app", std::string("http://localhost:5173/")));
  EXPECT_TRUE(gtk::is_own_origin("http://localhost:5173/x", "paperloom-app", std::string("http://localhost:5173/")));
}

// A table like the generated one, from plain files.
class AssetsTest : public ::testing::Test {
 protected:
  void add(std::string path, std::string plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    // Goes in as the buffer's capacity and comes back as the compressed length, to which the
    // buffer is then cut.
    std::size_t size = out.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    // Held through a pointer because the entry keeps the address of the bytes: a short string
    // stored in the vector itself could move its bytes when the vector grows.
    blobs_.push_back(std::make_unique<std::string>(std::move(out)));
    paths_.push_back(std::make_unique<std::string>(std::move(path)));
    entries_.push_back(AssetEntry{*paths_.back(), reinterpret_cast<const unsigned char*>(blobs_.back()->data()),
                                  blobs_.back()->size(), plain.size()});
    // Sorted again after each add, so tests may add files in any order.
    std::sort(entries_.begin(), entries_.end(), [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
  }
  // Call it after the last add, since the table is built from the entries present at that moment.
  AssetTable table() const { return AssetTable{entries_}; }

  std::vector<std::unique_ptr<std::string>> blobs_, paths_;
  std::vector<AssetEntry> entries_;
};

TEST_F(AssetsTest, RequestPathsResolveWithTheWorkspacePageAsLastResort) {
  add("/index.html", "<!doctype html>workspace");
  add("/quick-entry.html", "<!doctype html>bar");
  add("/assets/main-abc.js", "console.log(1)");
  add("/assets/theme One Dark-x1.js", "export{}");
  add("/assets/empty-a.js", "");
  const auto t = table();
  struct Case {
    const char* request;
    const char* path;
    const char* mime;
  };
  // A missing script resolves to the workspace page and takes that page's type, text/html, not the
  // type its own extension suggests. "/Index.html" ends at the same page through this fallback, as
  // no entry has that spelling.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/quick-entry", "/quick-entry.html", "text/html"},
      {"/quick-entry/", "/quick-entry.html", "text/html"},
      {"/assets/theme%20One%20Dark-x1.js", "/assets/theme One Dark-x1.js", "text/javascript"},
      {"/assets/missing.js", "/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},
      {"/assets/empty-a.js", "/assets/empty-a.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    auto r = resolve_asset(t, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.path) << c.request;
    EXPECT_EQ(r->mime, c.mime) << c.request;
  }
  EXPECT_EQ(resolve_asset(t, "/assets/main-abc.js")->bytes, "console.log(1)");
  // A file that is present but empty resolves to empty bytes, which is not the same as being
  // absent.
  EXPECT_EQ(resolve_asset(t, "/assets/empty-a.js")->bytes, "");
}

TEST_F(AssetsTest, NothingWithoutTheWorkspacePageAndCorruptEntriesAreAbsent) {
  add("/a.js", "x");
  EXPECT_FALSE(resolve_asset(table(), "/b.js"));
  static const unsigned char junk[] = {0xff, 0x00, 0x12, 0x34};
  // The lengths are plausible but the bytes do not decompress, so the lookup must report no asset.
  AssetEntry bad{"/index.html", junk, sizeof junk, 4};
  AssetTable t{std::span<const AssetEntry>(&bad, 1)};
  EXPECT_FALSE(t.get("/index.html"));
}

TEST(AssetMime, SignatureFirstThenExtension) {
  // The PNG signature wins over the .jpg extension.
  EXPECT_EQ(asset_mime_type("/logo.jpg", "\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(asset_mime_type("/f.woff2", "wOF2...."), "font/woff2");
  EXPECT_EQ(asset_mime_type("/icon.svg", "<svg/>"), "image/svg+xml");
  EXPECT_EQ(asset_mime_type("/data.json", "{}"), "application/json");
  // Without a known signature or extension the type falls back to text/html.
  EXPECT_EQ(asset_mime_type("/cmaps/LICENSE", "text"), "text/html");
  EXPECT_EQ(asset_mime_type("/cmaps/78-H.bcmap", "\x01\x02"), "text/html");
  // The explicit length keeps the bytes after the leading NUL; built from the bare literal, the
  // string would be empty.
  EXPECT_EQ(asset_mime_type("/x.wasm", std::string("\0asm\1\0\0\0", 8)), "application/wasm");
}

TEST(ServiceCommands, MainWindowsGetTheirGrantsQuickEntryOnlyEvents) {
  // Pins the size of the grant list, so adding or removing a grant has to be repeated here.
  EXPECT_EQ(granted_service_command_count(), 141u);
  EXPECT_TRUE(service_command_allowed("plugin:window|close", "main", true));
  EXPECT_TRUE(service_command_allowed("plugin:window|close", "main-12", true));
  EXPECT_TRUE(service_command_allowed("plugin:window|close", "main-abc", true));
  EXPECT_FALSE(service_command_allowed("plugin:window|close", "quick-entry", true));
  EXPECT_TRUE(service_command_allowed("plugin:event|listen", "quick-entry", true));
  EXPECT_FALSE(service_command_allowed("plugin:dialog|open", "quick-entry", true));
  EXPECT_FALSE(service_command_allowed("plugin:window|close", "main", false));
  // A main window is "main" itself or "main-" with a suffix; without the hyphen the label gets
  // nothing.
  EXPECT_FALSE(service_command_allowed("plugin:window|close", "main2", true));
  for (std::string refused : {"plugin:window|set_size", "plugin:webview|create_webview", "plugin:shell|execute",
                              "plugin:opener|open_url", "plugin:autostart|enable", "plugin:deep-link|get_current"}) {
    EXPECT_FALSE(service_command_allowed(refused, "main", true)) << refused;
  }
}

TEST(KeyValueStore, StoreNamesCannotLeaveTheFolder) {
  for (std::string ok : {"settings.json", ".window-state", "a b"}) EXPECT_TRUE(is_valid_store_name(ok)) << ok;
  // The length 3 keeps the NUL inside the last name; otherwise it would shrink to "a", which is
  // valid.
  for (std::string bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_store_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace paperloom_lib::shell
