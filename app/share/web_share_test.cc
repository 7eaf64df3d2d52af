/*
 * Checks the web share code at two levels: the key derivation and sealing functions are called
 * directly, while deriving keys, uploading and sizing run as named commands with JSON arguments.
 * Fixed vectors pin the derivation, so a changed label, order or length shows up as a failure.
 * Upload tests send to a fake HTTP server and open the captured body with the same key, which ties
 * the command back to the sealing format. Tests that read files first note their temporary
 * directory as picked.
 */
#include "app/share/web_share.h"

#include <gtest/gtest.h>

#include "core/fs/scope.h"

#include "app/chunked_upload/chunked_upload.h"
#include "app/commands/command_test_util.h"
#include "core/text/base64.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::web_share {
namespace {

using paperloom_testing::FakeHttpServer;
using testing::call;
using testing::error_text;
namespace b64 = paperloom_core::text::base64;

// The high half of each byte comes first, so 0x6b becomes "6b".
std::string hex(const ByteVec& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}
// Reads two digits at a time, so "0a0b" gives the bytes 10 and 11; a lone last digit would be
// ignored.
ByteVec unhex(std::string_view h) {
  ByteVec out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
ByteVec bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }
// Meant for values the command itself returned: the decoded result is dereferenced without a
// check.
ByteVec from_url_b64(const Json& v) { return *b64::decode_unpadded(v.get<std::string>(), b64::Alphabet::UrlSafe); }

// The content of the one part of a multipart body.
std::string part_content(const FakeHttpServer::Request& r) {
  // A function that returns a value cannot use ASSERT, so the next line handles an empty map
  // itself.
  EXPECT_EQ(r.parts.size(), 1u);
  return r.parts.empty() ? std::string() : r.parts.begin()->second.content;
}

TEST(WebShareKeys, PrimitivesMatchPublishedVectors) {
  // RFC 7914 section 11 and the PBKDF2-HMAC-SHA-256 vectors of RFC 6070's form.
  EXPECT_EQ(hex(pbkdf2_sha256("password", bytes("salt"), 1, 32)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(hex(pbkdf2_sha256("password", bytes("salt"), 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // 64 bytes are two SHA-256 blocks, so this also covers the second PBKDF2 block, which the
  // 32-byte cases do not reach.
  EXPECT_EQ(hex(pbkdf2_sha256("passwd", bytes("salt"), 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // RFC 5869 test cases 1 and 3.
  EXPECT_EQ(hex(hkdf_sha256(ByteVec(22, 0x0b), unhex("000102030405060708090a0b0c"),
                            std::string_view("\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9", 10), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Takes the path where both salt and info are left out of the parameter list. The 42 bytes need
  // two expand rounds, 32 + 10.
  EXPECT_EQ(hex(hkdf_sha256(ByteVec(22, 0x0b), {}, "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// The expected keys fix the whole chain, and with it the format: if they change, a recipient who
// repeats the old derivation gets other keys.
TEST(WebShareKeys, DerivationIsPbkdf2ThenHkdfWithTheTwoLabels) {
  ByteVec salt(16);
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<std::uint8_t>(i);
  const ByteVec keys = derive("correct horse", salt, 100000);
  ASSERT_EQ(keys.size(), 64u);
  // Worked out independently (Python's hashlib and hmac).
  EXPECT_EQ(hex(ByteVec(keys.begin(), keys.begin() + 32)),
            "4268a156b9f2fab3003840526a7eaad8ed9e90fef3354bc7bd2203604695e4a1");
  EXPECT_EQ(hex(ByteVec(keys.begin() + 32, keys.end())),
            "b92286df03920e0196a3d95542072fd7cf5c73495dc8a9b2a0dc5144bdef62cf");
  EXPECT_EQ(derive("correct horse", salt, 100000), keys);
  // One trailing space gives other keys, so the password must not be trimmed on the way in.
  EXPECT_NE(derive("correct horse ", salt, 100000), keys);
}

TEST(WebShareKeys, TheCommandChecksItsArgumentsAndDrawsAFreshSalt) {
  struct Case {
    std::string password;
    std::uint32_t iterations;
    std::string error;
  };
  // The two counts lie one step outside the accepted range; 100000, used further down, is the
  // lowest accepted value.
  const Case refused[] = {
      {"", 100000, "A password is required."},
      {"pw", 99999, "iterations must be between 100000 and 5000000"},
      {"pw", 5000001, "iterations must be between 100000 and 5000000"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_text(call("web_share_derive_keys", {{"password", c.password}, {"iterations", c.iterations}})),
              c.error);
  }
  // A single space is not empty, so it passes the password check.
  auto a = call("web_share_derive_keys", {{"password", " "}, {"iterations", 100000}});
  auto b = call("web_share_derive_keys", {{"password", " "}, {"iterations", 100000}});
  ASSERT_TRUE(a && b) << error_text(a);
  const auto& ka = *a;
  EXPECT_EQ(ka["iterations"], 100000);
  // Without padding, 16 bytes take 22 characters (128 bits / 6, rounded up) and 32 bytes take 43.
  EXPECT_EQ(ka["salt"].get<std::string>().size(), 22u);
  EXPECT_EQ(ka["encKey"].get<std::string>().size(), 43u);
  EXPECT_EQ(ka["accessKey"].get<std::string>().size(), 43u);
  // Compares the order of the fields in the reply, not just their presence; sorted by name,
  // accessKey would come first.
  EXPECT_EQ(std::vector<std::string>({"salt", "iterations", "encKey", "accessKey"}),
            std::vector<std::string>({ka.begin().key(), std::next(ka.begin()).key(), std::next(ka.begin(), 2).key(),
                                      std::next(ka.begin(), 3).key()}));
  // Password and count are the same in both calls, so only the fresh salt can make the keys
  // differ.
  EXPECT_NE(ka["salt"], (*b)["salt"]);
  EXPECT_NE(ka["encKey"], (*b)["encKey"]);
  // The blank password is used as typed: the keys are the derivation of " ".
  const ByteVec again = derive(" ", from_url_b64(ka["salt"]), 100000);
  EXPECT_EQ(ByteVec(again.begin(), again.begin() + 32), from_url_b64(ka["encKey"]));
  EXPECT_EQ(ByteVec(again.begin() + 32, again.end()), from_url_b64(ka["accessKey"]));
}

TEST(WebShareSeal, LayoutNonceAndFileBinding) {
  const ByteVec key(32, 7);
  auto empty = seal(key, "f1", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  auto one = seal(key, "f1", "hello");
  auto two = seal(key, "f1", "hello");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->size(), 5u + 28u);
  // The same key, id and text still seal differently, because each call draws its own nonce.
  EXPECT_NE(*one, *two);
  EXPECT_EQ(open_sealed(key, "f1", *one).value_or("?"), "hello");
  EXPECT_EQ(open_sealed(key, "f1", *two).value_or("?"), "hello");
  // The id is part of the authenticated data, so a sealed file cannot be passed off as another one
  // under the same key.
  EXPECT_FALSE(open_sealed(key, "f2", *one));
  // 16 is a valid AES key length in general, but this format accepts 32 bytes only.
  for (std::size_t n : {31u, 33u, 16u, 0u}) {
    auto r = seal(ByteVec(n, 1), "f1", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid key");
  }
}

struct UploadFixture : ::testing::Test {
  FakeHttpServer server;
  paperloom_testing::TempDir dir;
  ByteVec key = ByteVec(32, 9);
  // Built from key, so key must stay declared before it: members are initialised in declaration
  // order.
  std::string enc_key = b64::encode(key, b64::Alphabet::UrlSafe, b64::Padding::Without);
  std::string url() const { return server.base_url() + "/api/web-shares/slug1/files/f1"; }
  // The token carries blanks on purpose, to show that the command trims it. An empty key_text
  // selects the fixture's own key, so this helper cannot send an empty key.
  Json args(Json source, std::string key_text = "") const {
    return {{"args",
             {{"url", url()}, {"token", "  tok \n"}, {"encKey", key_text.empty() ? enc_key : key_text}, {"fileId", "f1"},
              {"source", std::move(source)}}}};
  }
  void SetUp() override {
    paperloom_core::files::note_picked(dir.path());  // the files the researcher picked
    server.respond("POST", "/api/web-shares/slug1/files/f1", FakeHttpServer::json(R"({"ok":1})"));
  }
  // Drops the noted directory so that the permission does not carry over into later tests.
  void TearDown() override { paperloom_core::files::forget_noted_places(); }
};

TEST_F(UploadFixture, EachSourceIsSealedAndSentAndOpensWithTheKey) {
  paperloom_testing::write_file(dir / "a.pdf", "%PDF-1.7 body");
  // A null base64 counts as absent, so the second case still has one source; the empty text in the
  // last case counts as present.
  const std::pair<Json, std::string> cases[] = {
      {{{"path", (dir / "a.pdf").string()}}, "%PDF-1.7 body"},
      {{{"text", "plain words"}, {"base64", nullptr}}, "plain words"},
      {{{"base64", "aGVsbG8="}}, "hello"},
      {{{"text", ""}}, ""},
  };
  for (const auto& [source, plain] : cases) {
    // Each case expects exactly one request, so those of the case before must go first.
    server.clear_requests();
    auto r = call("web_share_upload_file", args(source));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, Json({{"ok", true}, {"status", 200}, {"body", R"({"ok":1})"}}));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
    const std::string sealed = part_content(reqs[0]);
    EXPECT_EQ(sealed.size(), plain.size() + 28);
    EXPECT_EQ(open_sealed(key, "f1", ByteVec(sealed.begin(), sealed.end())).value_or("?"), plain);
    // The plaintext must not appear in the body. An empty string would be found at position 0 of
    // any body, so that case searches for other bytes.
    EXPECT_EQ(sealed.find(plain.empty() ? "\x01\x02\x03" : plain), std::string::npos);
  }
}

TEST_F(UploadFixture, SealedBytesOverOneMiBAreChunked) {
  server.respond("POST", "/api/web-shares/slug1/files/f1/chunks/*", FakeHttpServer::json("{}"));
  // Sealing adds 28 bytes, so this text comes to exactly kChunkSize and goes in one request. The
  // next is one byte over and takes three.
  const std::string at_limit(chunked_upload::kChunkSize - 28, 'a');
  const std::string over(chunked_upload::kChunkSize - 27, 'a');
  ASSERT_TRUE(call("web_share_upload_file", args({{"text", at_limit}})));
  EXPECT_EQ(server.requests().size(), 1u);
  server.clear_requests();
  ASSERT_TRUE(call("web_share_upload_file", args({{"text", over}})));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(UploadFixture, BadArgumentsFailBeforeAnythingIsSent) {
  // The key cases cover padding, a character from the standard alphabet and a key that decodes but
  // is too short. With both text and path given, the count is refused before the path is read. For
  // the missing file only the path prefix is compared, as system text follows.
  const std::pair<Json, std::string> cases[] = {
      {args({{"text", "x"}}, enc_key + "="), "invalid encryption key"},
      {args({{"text", "x"}}, "+" + enc_key.substr(1)), "invalid encryption key"},
      {args({{"text", "x"}}, b64::encode(ByteVec(16, 1), b64::Alphabet::UrlSafe, b64::Padding::Without)), "invalid key"},
      {args({{"text", "x"}, {"path", "/tmp/x"}}), "f1: exactly one source is required"},
      {args(Json::object()), "f1: exactly one source is required"},
      {args({{"base64", "aGVsbG8"}}), "invalid base64 for f1: invalid length 7, expected a multiple of 4"},
      {args({{"path", (dir / "missing").string()}}), (dir / "missing").string() + ": "},
  };
  for (const auto& [a, error] : cases) {
    const auto text = error_text(call("web_share_upload_file", a));
    EXPECT_TRUE(text.starts_with(error)) << text;
    // No error may repeat the encryption key, not even when the key is what was wrong.
    EXPECT_EQ(text.find(enc_key), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(WebShareSizes, SizesInOrderOrTheFirstMissingPath) {
  paperloom_testing::TempDir dir;
  paperloom_core::files::note_picked(dir.path());
  paperloom_testing::write_file(dir / "a", "12345");
  paperloom_testing::write_file(dir / "b", "");
  EXPECT_EQ(*call("web_share_file_sizes", {{"paths", Json::array()}}), Json::array());
  EXPECT_EQ(*call("web_share_file_sizes", {{"paths", {(dir / "a").string(), (dir / "b").string()}}}), Json({5, 0}));
  // The first path is fine, yet the call fails as a whole and names the missing one.
  const auto missing = error_text(call("web_share_file_sizes", {{"paths", {(dir / "a").string(), (dir / "c").string()}}}));
  EXPECT_TRUE(missing.starts_with((dir / "c").string() + ": ")) << missing;
}

// A size tells about a file: a key's is no more answered than fs_exists answers
// whether the key is there.
TEST(WebShareSizes, TheCredentialGuardStandsBeforeTheSize) {
  paperloom_testing::TempDir dir;
  paperloom_core::files::note_picked(dir.path());
  paperloom_testing::write_file(dir / "home/.ssh/id_ed25519", "KEY");
  paperloom_testing::write_file(dir / "a", "12345");
  // A link with a harmless name must be judged by the file it leads to.
  std::filesystem::create_symlink(dir / "home/.ssh/id_ed25519", dir / "innocent");
  const char* old = std::getenv("HOME");
  // Copied before HOME is changed, since setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("HOME", (dir / "home").c_str(), 1);
  const std::string denied = "access denied: path is a protected credential location";
  EXPECT_EQ(error_text(call("web_share_file_sizes", {{"paths", {(dir / "a").string(), (dir / "home/.ssh/id_ed25519").string()}}})), denied);
  EXPECT_EQ(error_text(call("web_share_file_sizes", {{"paths", {(dir / "innocent").string()}}})), denied);
  EXPECT_EQ(error_text(call("fs_exists", {{"filePath", (dir / "home/.ssh/id_ed25519").string()}})), denied);
  // The checks above are EXPECTs, so a failed one still reaches this line and HOME is restored, or
  // unset if it was not set before.
  old ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace paperloom_lib::commands::web_share
