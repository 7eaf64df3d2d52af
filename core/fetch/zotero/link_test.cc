/*
 * Exercises the link file from both ends: what write_link stores must come back through read_link,
 * and what render prints must come back through parse_zotero_link. Tests that touch the disk work
 * in a temporary folder of their own, while the parser and merge tests run on values in memory.
 * The merge part covers single values, sets and a whole FieldView, with `push` deciding whether a
 * local change may reach the remote side.
 */
#include "core/fetch/zotero/link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_core::fetch::zotero::link {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// The second write passes the same link, whose `synced_at` is still empty while the stored one is
// filled. It must report false and leave the bytes as they were, because the time of
// synchronisation does not count as a change.
TEST(ZoteroLink, WrittenOnceAndReadBack) {
  TempDir dir;
  auto l = ZoteroLink::make("users/1", "ABCD2345");
  l.files = {"F1"};
  ASSERT_THAT(write_link(dir.path(), l), paperloom_testing::IsOkAndHolds(true));
  const auto text = read_file(dir / "zotero.json");
  EXPECT_EQ(text.substr(0, 2), "{\n");
  EXPECT_NE(text.find("\"annotations\": {},"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = read_link(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->schema, 1u);
  EXPECT_EQ(back->files, std::vector<std::string>{"F1"});
  EXPECT_FALSE(back->synced_at.empty());
  EXPECT_THAT(write_link(dir.path(), l), paperloom_testing::IsOkAndHolds(false));
  EXPECT_EQ(read_file(dir / "zotero.json"), text);

  // A missing `schema` reads as 0, which tells such a text apart from the written link above,
  // whose schema is 1.
  EXPECT_EQ(parse_zotero_link("{\"key\":\"K\"}")->schema, 0u);
  EXPECT_FALSE(parse_zotero_link("{\"key\":\"K\",\"key\":\"L\"}"));
  EXPECT_FALSE(parse_zotero_link("{\"key\":5}"));
  EXPECT_FALSE(parse_zotero_link("{\"key\":\"K\"} x"));
  // The text parses, but an empty key counts as no key, so read_link returns nothing.
  write_file(dir / "zotero.json", "{\"key\":\"\"}");
  EXPECT_FALSE(read_link(dir.path()));
  auto r = write_link(dir / "missing", l);
  ASSERT_FALSE(r);
  // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(r.error().display().rfind("write zotero.json: ", 0), 0u);
}

TEST(ZoteroLink, APipeInTheLinksPlaceIsReplacedAndNeverWaitedOn) {
  TempDir dir;
  const auto file = dir / "zotero.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Opening a pipe for reading blocks until a writer appears, so the call runs on its own thread
  // with a time limit. The future's destructor waits for that thread too, so simply leaving the
  // test would hang just the same.
  auto written = std::async(std::launch::async, [&] { return write_link(dir.path(), ZoteroLink::make("users/1", "ABCD2345")); });
  if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // A writer lets the blocked read end, so that the test fails instead of hanging.
    const int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    ADD_FAILURE() << "the link's read waited for a writer of the pipe";
  }
  EXPECT_THAT(written.get(), paperloom_testing::IsOkAndHolds(true));
  EXPECT_TRUE(fs::is_regular_file(file));
  ASSERT_TRUE(read_link(dir.path()));
  EXPECT_EQ(read_link(dir.path())->key, "ABCD2345");
}

TEST(ZoteroLink, ReadBackWholeAndUnderTheReadersRules) {
  auto l = ZoteroLink::make("users/1", "ABCD2345");
  // The largest 64-bit value must survive exactly; a detour through a double would round it. The
  // table below refuses the number one higher.
  l.item_version = 18446744073709551615ull;
  l.remote_hash = "rh";
  l.base_local.title = "T \"q\" \u00e9";
  l.base_local.authors = {"A", "B"};
  l.base_local.collections = {"C1"};
  l.base_remote.tags = {"x", "y"};
  l.base_remote.doi = "10.1/x";
  l.annotations = {{"AN1", "h1"}, {"AN2", "h2"}};
  l.notes_hash = "nh";
  l.attachments = {"AT1"};
  l.attachments_hash = "ah";
  l.files = {"F1", "F2"};
  l.deleted_remote = true;
  l.synced_at = "2024-01-01T00:00:00+00:00";
  auto back = parse_zotero_link(render(l));
  ASSERT_TRUE(back);
  // This comparison includes `synced_at`, unlike the one write_link makes, so a field lost by
  // either render or the parser shows up here.
  EXPECT_EQ(*back, l);

  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // An empty error text is found in any message, so those rows only demand a refusal. Unknown
  // fields are skipped, yet a repeated name inside them is still an error. 4294967296 is 2^32, one
  // more than the 32-bit `schema` can hold.
  const Case cases[] = {
      {R"({"key":"K","extra":{"a":[1,{"b":null}],"c":true},"baseLocal":{"title":"T","more":{"x":[]}}})", nullptr},
      {R"({"key":"K","extra":{"a":1,"a":2}})", "duplicate field `a`"},
      {R"({"key":"K","baseLocal":{"title":"A","title":"B"}})", "duplicate field `title`"},
      {R"({"key":"K","schema":-1})", "invalid type for `schema`"},
      {R"({"key":"K","schema":1.0})", "invalid type for `schema`"},
      {R"({"key":"K","schema":4294967296})", "invalid type for `schema`"},
      {R"({"key":"K","itemVersion":"3"})", "invalid type for `itemVersion`"},
      {R"({"key":"K","baseLocal":[]})", "invalid type for `baseLocal`"},
      {R"({"key":"K","baseRemote":{"authors":"A"}})", "invalid type for `authors`"},
      {R"({"key":"K","baseRemote":{"tags":["a",1]}})", "invalid type for `tags`"},
      {R"({"key":"K","annotations":{"A":1}})", "invalid type for `annotations`"},
      {R"({"key":"K","annotations":[]})", "invalid type for `annotations`"},
      {R"({"key":"K","files":{"a":"b"}})", "invalid type for `files`"},
      {R"({"key":"K","deletedRemote":"true"})", "invalid type for `deletedRemote`"},
      {R"({"key":"K","library":null})", "invalid type for `library`"},
      {R"(["key"])", "zotero.json is not an object"},
      {" \n{\"key\":\"K\",\"baseLocal\":{\"title\":\"T\"}}\t\r\n ", nullptr},
      {R"({"key":"K","t":"\ud800"})", ""},
      {"{\"key\":\"K\xff\"}", ""},
      {R"({"key":"K","schema":1e0})", "invalid type for `schema`"},
      {R"({"key":"K","schema":01})", ""},
      {R"({"key":"K","itemVersion":18446744073709551616})", "invalid type for `itemVersion`"},
      {R"({"key":"K",})", ""},
      {R"({"key":"K"}{})", ""},
      {"{\"key\":\"K\tT\"}", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_zotero_link(c.text);
    // Rows that must read share these two checks, so a new one needs key `K` and a local title
    // `T`.
    if (!c.error) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->key, "K");
      EXPECT_EQ(r->base_local.title, "T");
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.text << ": " << r.error().display();
  }
  // Escapes of every kind read as the parser reads them.
  auto esc = parse_zotero_link(R"({"key":"K\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t","baseRemote":{"tags":["caf\u00e9","x"]}})");
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->key, "K\xC3\xA9\xF0\x9F\x98\x80/\"\\\b\f\n\r\t");
  EXPECT_EQ(esc->base_remote.tags, (std::vector<std::string>{"caf\xC3\xA9", "x"}));
}

TEST(ZoteroLink, ThreeWayMerge) {
  auto s = merge_scalar("L", "R", "L", "R", false, false);
  EXPECT_EQ(s.local, "L");
  EXPECT_EQ(s.remote, "R");
  // Only the local side moved. Without `push` the remote value and its base both stay `R`, so the
  // local change is still visible to a later merge.
  s = merge_scalar("L2", "R", "L", "R", false, false);
  EXPECT_EQ(s.remote, "R");
  EXPECT_EQ(s.base_remote, "R");
  // Both sides moved away from their bases, which makes a conflict; with `local_wins` false the
  // remote value replaces the local one.
  s = merge_scalar("L2", "R2", "L", "R", false, true);
  ASSERT_TRUE(s.conflict);
  EXPECT_EQ(s.conflict->winner, "zotero");
  EXPECT_EQ(s.local, "R2");
  // `x` is new locally and removed remotely. The addition wins, and with `push` it is put back on
  // the remote side.
  auto sets = merge_set({"x"}, {}, {}, {"x"}, true);
  EXPECT_EQ(sets.local, std::vector<std::string>{"x"});
  EXPECT_EQ(sets.remote, std::vector<std::string>{"x"});
  sets = merge_set({"x"}, {}, {}, {"x"}, false);
  EXPECT_TRUE(sets.remote.empty());

  MergeInput in;
  in.local.title = "T";
  in.base_local.title = "T";
  in.base_remote.title = "T";
  // A title emptied remotely does not wipe the local one. The local base does become empty, so a
  // merge starting from this outcome sees `T` as a local change.
  in.remote.title = "";
  in.base_local.collections = {"C1"};
  auto out = merge(in);
  EXPECT_EQ(out.local.title, "T");
  EXPECT_EQ(out.remote.title, "");
  EXPECT_EQ(out.base_local.title, "");
  EXPECT_EQ(out.local.collections, std::vector<std::string>{"C1"});  // untracked: not a local removal

  FieldView v;
  v.tags = {" b ", "a", "b", ""};
  v.doi = " 10.1000/ABC ";
  // Tags are trimmed, emptied of blanks, sorted and freed of duplicates: " b " and "b" become one
  // entry after "a".
  EXPECT_EQ(v.normalized().tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.normalized().doi, "10.1000/abc");
}

}  // namespace
}  // namespace paperloom_core::fetch::zotero::link
