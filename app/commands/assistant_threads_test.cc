// The saved chats' files on a real temporary library: files and their blobs
// are written whole into `.paperloom/ai/threads` and nowhere else, names that
// could lead out are refused, links are never followed, and a damaged file is
// put aside under a name of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

Json blob(const std::string& name, const std::string& text) { return Json{{"name", name}, {"text", text}}; }

// Goes through the command by its name and JSON keys, so the argument records are tested along
// with the storage. Without `blobs` it sends an empty array, which on a rewrite drops the
// attachments the chat had.
Result<Json> write(const TempLibrary& lib, const std::string& name, const std::string& text, Json blobs = Json::array()) {
  return testing::call("assistant_thread_write", Json{{"rootPath", lib.root().string()}, {"name", name}, {"text", text}, {"blobs", blobs}});
}

Result<Json> list(const TempLibrary& lib) { return testing::call("assistant_threads_list", Json{{"rootPath", lib.root().string()}}); }

TEST(AssistantThreads, WritesListsAndRemovesThreadsWithTheirBlobs) {
  TempLibrary lib;
  const fs::path folder = lib.hidden() / "ai/threads";
  auto none = list(lib);  // before the first chat the folder does not exist
  ASSERT_TRUE(none) << testing::error_text(none);
  EXPECT_EQ(*none, Json::array());

  // `b-1` is written before `a-2` so that the order expected from the list below, `a-2` first,
  // cannot come from the order of writing.
  ASSERT_TRUE(write(lib, "b-1.json", R"({"v":1})", Json::array({blob("x1", "picture one"), blob("x2", "picture two")})));
  ASSERT_TRUE(write(lib, "a-2.json", R"({"v":2})"));
  // The attachments' folder takes the chat's name with `.json` replaced: `b-1.json` keeps its
  // blobs in `b-1.blobs`.
  EXPECT_EQ(read_file(folder / "b-1.blobs/x1"), "picture one");
  EXPECT_FALSE(fs::exists(folder / "a-2.blobs"));  // no blobs, no folder
  // Two entries the list has to pass over: a file with another ending, and a folder whose name
  // ends like a chat's.
  write_file(folder / "notes.txt", "not a chat");
  fs::create_directories(folder / "odd.json");

  auto files = list(lib);
  ASSERT_TRUE(files);
  // The text comes back as a plain string, exactly as written. The command does not turn it into a
  // JSON object, hence the escaped quotes.
  EXPECT_EQ(*files, Json::parse(R"([{"name":"a-2.json","text":"{\"v\":2}"},{"name":"b-1.json","text":"{\"v\":1}"}])"));

  auto one = testing::call("assistant_thread_blob", Json{{"rootPath", lib.root().string()}, {"name", "b-1.json"}, {"blob", "x2"}});
  ASSERT_TRUE(one) << testing::error_text(one);
  EXPECT_EQ((*one)["text"], "picture two");

  // A rewrite keeps the blobs it names and drops the others; without any the folder goes.
  ASSERT_TRUE(write(lib, "b-1.json", R"({"v":3})", Json::array({blob("x2", "picture two")})));
  EXPECT_FALSE(fs::exists(folder / "b-1.blobs/x1"));
  EXPECT_TRUE(fs::exists(folder / "b-1.blobs/x2"));
  ASSERT_TRUE(write(lib, "b-1.json", R"({"v":4})"));
  EXPECT_FALSE(fs::exists(folder / "b-1.blobs"));

  // The write before this one left the chat without blobs. It gets one again, so that the delete
  // has both a file and a folder to take away.
  ASSERT_TRUE(write(lib, "b-1.json", "{}", Json::array({blob("x3", "p")})));
  auto gone = testing::call("assistant_thread_delete", Json{{"rootPath", lib.root().string()}, {"name", "b-1.json"}});
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["removed"], true);
  EXPECT_FALSE(fs::exists(folder / "b-1.json"));
  EXPECT_FALSE(fs::exists(folder / "b-1.blobs"));
  // Deleting twice is no error: the second call succeeds too and says `removed: false`.
  auto again = testing::call("assistant_thread_delete", Json{{"rootPath", lib.root().string()}, {"name", "b-1.json"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["removed"], false);
}

TEST(AssistantThreads, ADamagedFileIsPutAsideUnderANewName) {
  TempLibrary lib;
  const fs::path folder = lib.hidden() / "ai/threads";
  // The write takes text that is not valid JSON, which is how the test gets a damaged file without
  // going round the command.
  ASSERT_TRUE(write(lib, "t.json", "{not json"));
  auto aside = [&] { return testing::call("assistant_thread_set_aside", Json{{"rootPath", lib.root().string()}, {"name", "t.json"}}); };
  auto first = aside();
  ASSERT_TRUE(first) << testing::error_text(first);
  EXPECT_EQ((*first)["name"], "t.json.corrupt");
  EXPECT_EQ(read_file(folder / "t.json.corrupt"), "{not json");
  EXPECT_FALSE(fs::exists(folder / "t.json"));
  // A second damaged file of the same name does not replace the first.
  ASSERT_TRUE(write(lib, "t.json", "[broken"));
  // `t.json.corrupt` is taken by now, so the name gets a counter before the last ending, starting
  // at 2.
  auto second = aside();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["name"], "t.json.2.corrupt");
  EXPECT_EQ(read_file(folder / "t.json.corrupt"), "{not json");
  // The second call moved `t.json` away, so a third finds nothing to put aside. That is an error
  // here, unlike a repeated delete.
  EXPECT_EQ(testing::error_text(aside()), "No such saved chat: t.json");
  auto files = list(lib);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, Json::array());  // put-aside files are not listed again
}

TEST(AssistantThreads, NamesThatLeadOutAreRefused) {
  TempLibrary lib;
  // An empty `blob` means that the write carries no attachments, so the refusal has to come from
  // the chat's name. The rows with a blob use the valid name `a.json`, which leaves the
  // attachment's name as the one thing to refuse.
  struct Case {
    std::string name;
    std::string blob;
    std::string error;
  };
  const Case cases[] = {
      {"../x.json", "", "Not the name of a saved chat: ../x.json"},
      {"a/b.json", "", "Not the name of a saved chat: a/b.json"},
      {"..", "", "Not the name of a saved chat: .."},
      {"a.txt", "", "Not the name of a saved chat: a.txt"},
      {"", "", "Not the name of a saved chat: "},
      {"a.json", "..", "Not the name of a saved chat's attachment: .."},
      {"a.json", ".", "Not the name of a saved chat's attachment: ."},
      {"a.json", "../../../escape", "Not the name of a saved chat's attachment: ../../../escape"},
      {"a.json", "sub/x", "Not the name of a saved chat's attachment: sub/x"},
  };
  for (const auto& c : cases) {
    auto blobs = c.blob.empty() ? Json::array() : Json::array({blob(c.blob, "x")});
    // The message repeats the refused name as it was sent; for the empty name it ends in the colon
    // and a space.
    EXPECT_EQ(testing::error_text(write(lib, c.name, "{}", blobs)), c.error) << c.name << " " << c.blob;
  }
  // Both blobs would land in the same file `a.blobs/x`, and one text would be lost, so the whole
  // write is refused.
  EXPECT_EQ(testing::error_text(write(lib, "a.json", "{}", Json::array({blob("x", "1"), blob("x", "2")}))),
            "Two attachments of a saved chat are named x");
  // Five refused writes above named `a.json`: four with a bad attachment name and the one with two
  // equal names. No file may be left from them, so the names have to be checked before the chat is
  // written.
  EXPECT_FALSE(fs::exists(lib.hidden() / "ai/threads/a.json"));

  // A folder that exists but is no library. The write must not turn it into one by creating
  // `.paperloom` on its way to the threads folder.
  TempDir plain;
  auto r = testing::call("assistant_thread_write", Json{{"rootPath", plain.path().string()}, {"name", "a.json"}, {"text", "{}"}, {"blobs", Json::array()}});
  EXPECT_EQ(testing::error_text(r), "Not a library (no .paperloom folder): " + plain.path().string());
  EXPECT_FALSE(fs::exists(plain / ".paperloom"));
}

TEST(AssistantThreads, LinksAreNeverFollowed) {
  // `plant` puts one link on the path to the chat, at a different depth in each case. The lambdas
  // capture nothing, so they convert to plain function pointers.
  struct Case {
    const char* label;
    void (*plant)(const fs::path& hidden, const fs::path& outside);
  };
  const Case cases[] = {
      {"ai folder is a link", [](const fs::path& h, const fs::path& o) { fs::create_symlink(o, h / "ai"); }},
      {"threads folder is a link", [](const fs::path& h, const fs::path& o) {
         fs::create_directories(h / "ai");
         fs::create_symlink(o, h / "ai/threads");
       }},
      {"blobs folder is a link", [](const fs::path& h, const fs::path& o) {
         fs::create_directories(h / "ai/threads");
         fs::create_symlink(o, h / "ai/threads/a.blobs");
       }},
      {"the file is a link", [](const fs::path& h, const fs::path& o) {
         fs::create_directories(h / "ai/threads");
         fs::create_symlink(o / "a.json", h / "ai/threads/a.json");
       }},
  };
  for (const auto& c : cases) {
    // Both folders are made anew for each case, since a link left from one case would stand in the
    // way of the next.
    TempLibrary lib;
    TempDir outside;
    write_file(outside / "a.json", "outside");
    c.plant(lib.hidden(), outside.path());
    EXPECT_FALSE(write(lib, "a.json", "{}", Json::array({blob("x", "p")}))) << c.label;
    // Where a followed link would show: through the threads folder or the file itself it would
    // overwrite `a.json` outside, and through the blobs folder it would leave `x` there.
    EXPECT_EQ(read_file(outside / "a.json"), "outside") << c.label;
    EXPECT_FALSE(fs::exists(outside / "x")) << c.label;
    EXPECT_FALSE(fs::exists(outside / "a.blobs")) << c.label;
    auto files = list(lib);
    // A linked folder refuses the listing; a linked file is left out of it.
    if (files) {
      EXPECT_EQ(*files, Json::array()) << c.label;
    }
    // The blob asked for is `a.json` on purpose. With `a.blobs` linked to the outside folder,
    // `a.blobs/a.json` does exist there, so following the link would answer with the text
    // "outside" and not with an error.
    auto b = testing::call("assistant_thread_blob", Json{{"rootPath", lib.root().string()}, {"name", "a.json"}, {"blob", "a.json"}});
    EXPECT_FALSE(b) << c.label;
  }
}

TEST(AssistantThreads, AnEntryThatCannotBeLookedAtIsLeftOutOfTheList) {
  // A link whose target is gone, or a file removed between the folder's listing
  // and its look-up, is passed over: the other chats still list.
  TempLibrary lib;
  ASSERT_TRUE(write(lib, "a.json", "{}"));
  const fs::path folder = lib.hidden() / "ai/threads";
  // `b.json` has a chat's ending, so its name alone does not rule it out; it drops out because the
  // link's target does not exist.
  fs::create_symlink(folder / "gone.json", folder / "b.json");
  auto files = list(lib);
  ASSERT_TRUE(files) << testing::error_text(files);
  EXPECT_EQ(*files, Json::parse(R"([{"name":"a.json","text":"{}"}])"));
}

}  // namespace
}  // namespace paperloom_lib::commands
