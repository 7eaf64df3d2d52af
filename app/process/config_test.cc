/*
 * Pins the values build_context compiles in and checks the data that goes with them: the version's
 * order, the layout of the updater key and the icon files. Sizes are asserted before bytes are
 * indexed, because a failed ASSERT leaves the test while an EXPECT goes on. The icon tests read
 * the source tree, so they need it at run time.
 */
#include "app/process/config.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>

#include "core/text/base64.h"
#include "testing/fixtures.h"

namespace paperloom_lib {
namespace {

namespace b64 = paperloom_core::text::base64;

// Reads four bytes, highest first: 00 00 01 00 gives 256. The step through unsigned char keeps
// bytes from 0x80 up from being sign-extended into the higher bits. The caller makes sure that at
// + 3 is inside the text.
std::uint32_t be32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// A file that cannot be opened gives an empty string, so callers check the size before they look
// at the content.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AppConfigRecord, IdentityTemplateAndServices) {
  const AppConfig c = build_context();
  EXPECT_EQ(c.product_name, "Orvanta");
  EXPECT_EQ(c.version, "1.1.117");
  EXPECT_EQ(c.identifier, "com.paperloom");
  EXPECT_EQ(c.package_name, "paperloom");
  EXPECT_EQ(c.dev_url, "http://localhost:5173/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"paperloom"});

  ASSERT_EQ(c.windows.size(), 1u);
  const shell::WindowConfig* w = c.main_window();
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->create);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Orvanta");
  EXPECT_EQ(std::pair(w->width, w->height), std::pair(1400, 900));
  EXPECT_EQ(w->min_width, 900);
  EXPECT_EQ(w->min_height, 600);
  // build_context sets none of these seven, so this line pins the defaults of shell::WindowConfig;
  // the same goes for fullscreen and maximized below.
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable && w->focus && w->visible &&
              w->decorations);
  EXPECT_FALSE(w->fullscreen || w->maximized || w->drag_drop_enabled);
  ASSERT_TRUE(w->background_color);
  EXPECT_EQ(w->background_color->r, 0x24);
  EXPECT_EQ(w->background_color->g, 0x24);
  EXPECT_EQ(w->background_color->b, 0x24);
  EXPECT_EQ(w->background_color->a, 0xFF);

  ASSERT_EQ(c.updater_endpoints.size(), 1u);
  const std::string& endpoint = c.updater_endpoints[0];
  // Only the scheme and the path are pinned, not the host. The placeholders must still be
  // unexpanded in the configuration.
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/updates/app/{{target}}-{{arch}}/latest.json")) << endpoint;
}

// The version compares as a semantic version, not as text: 1.1.99 is older.
TEST(AppConfigRecord, TheRunningVersionComparesAsASemanticVersion) {
  const AppConfig c = build_context();
  EXPECT_EQ(c.semver, (SemVer{1, 1, 117}));
  EXPECT_LT(c.semver, *parse_semver("1.1.118"));
  EXPECT_GT(c.semver, *parse_semver("1.1.99"));
  // Each text breaks the form in its own way: a part missing, text after the end, a leading zero,
  // an empty part, nothing at all, and a letter in front.
  for (const char* bad : {"1.1", "1.1.117-beta", "01.1.1", "1..1", "", "v1.1.1"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

// The updater's key is a minisign public-key file as minisign writes it: the
// comment line naming the key id (55 characters) and a key line of 56, the
// Base64 of the Ed25519 tag, the same id (little-endian) and 32 bytes.
TEST(AppConfigRecord, TheUpdaterKeyIsAMinisignPublicKeyFile) {
  const AppConfig c = build_context();
  // 152 Base64 characters are 38 groups of four, or 114 bytes, less one for the padding: 113. That
  // is 55 for the comment, 56 for the key line and a newline after each.
  ASSERT_EQ(c.updater_pubkey.size(), 152u);
  auto file = b64::decode_padded(c.updater_pubkey);
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_EQ(file->size(), 113u);
  const std::string text(file->begin(), file->end());
  const auto nl = text.find('\n');
  ASSERT_EQ(nl, 55u);
  ASSERT_EQ(text.back(), '\n');
  const std::string comment = text.substr(0, nl);
  const std::string key_line = text.substr(nl + 1, 56);
  ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key ")) << comment;
  auto key = b64::decode_padded(key_line);
  ASSERT_TRUE(key);
  // 56 characters without padding give 42 bytes: 2 for the tag, 8 for the id, 32 for the key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
  std::string id_hex;
  // The id lies in bytes 2 to 9, lowest first, so it is read backwards to match the hex digits in
  // the comment: bytes 01 02 ... 08 would print as 0807060504030201.
  for (int i = 9; i >= 2; --i) id_hex += fmt::format("{:02X}", (*key)[static_cast<std::size_t>(i)]);
  EXPECT_EQ(comment.substr(comment.size() - 16), id_hex);
}

// The default window icon is the first packaging icon, compiled in, and decodes to
// 32 x 32 pixels of RGBA: 4,096 bytes.
TEST(AppConfigRecord, TheDefaultIconIsTheFirstPackagingIconAndDecodes) {
  const AppConfig c = build_context();
  // Takes the path from icons[0], so reordering the icon list without changing the embedded bytes
  // fails here.
  const std::string on_disk = read_file(paperloom_testing::source_dir() / "app" / c.icons[0]);
  ASSERT_FALSE(on_disk.empty());
  EXPECT_EQ(c.default_icon_png, on_disk);

  struct Reader {
    std::string_view data;
    std::size_t at = 0;
  } reader{c.default_icon_png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) -> cairo_status_t {
        // A lambda passed as a C callback can capture nothing, so the read position travels
        // through the closure pointer.
        auto* r = static_cast<Reader*>(closure);
        // The position moves only after this test, so it never passes the size and the subtraction
        // cannot wrap.
        if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r->data.data() + r->at, length, out);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  // Cairo picks this format for a PNG with alpha; an opaque one would come out as RGB24.
  EXPECT_EQ(cairo_image_surface_get_format(s), CAIRO_FORMAT_ARGB32);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  EXPECT_EQ(std::pair(w, h), std::pair(32, 32));
  EXPECT_EQ(w * h * 4, 4096);
  cairo_surface_destroy(s);
}

// Every packaging icon is there with the size its name promises.
TEST(AppConfigRecord, ThePackagingIconsExistWithTheirSizes) {
  const auto dir = paperloom_testing::source_dir() / "app";
  struct Png {
    const char* name;
    std::uint32_t side;
  };
  for (const Png& p : {Png{"icons/32x32.png", 32}, Png{"icons/128x128.png", 128}, Png{"icons/128x128@2x.png", 256}}) {
    const std::string png = read_file(dir / p.name);
    // 33 bytes are the 8-byte PNG signature and the complete 25-byte IHDR chunk, which covers the
    // reads up to byte 25 below.
    ASSERT_GE(png.size(), 33u) << p.name;
    EXPECT_EQ(png.substr(1, 3), "PNG") << p.name;
    // IHDR holds the width at byte 16 and the height at byte 20, both big-endian; byte 25 is the
    // colour type.
    EXPECT_EQ(be32(png, 16), p.side) << p.name;
    EXPECT_EQ(be32(png, 20), p.side) << p.name;
    EXPECT_EQ(png[25], 6) << p.name << ": RGBA";
  }
  const std::string icns = read_file(dir / "icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // An icns header states the length of the whole file, so a cut-off file fails here.
  EXPECT_EQ(be32(icns, 4), icns.size());
  const std::string ico = read_file(dir / "icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_GT(static_cast<unsigned char>(ico[4]), 0);
}

}  // namespace
}  // namespace paperloom_lib
