/*
 * Runs the attachment commands by name on a real temporary library and checks both their JSON
 * answers and the files they leave behind. The fixture gives each test a paper folder `p1` and a
 * second folder with source files to attach; its helpers wrap the arguments, make the call and
 * return the answer or the error text. State passes from call to call through `attachments.json`
 * in the paper folder, so most tests change the list and then read it again. The refusal tests
 * also check that files and list are as they were before.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/commands/command_test_util.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

namespace stdfs = std::filesystem;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;

// The members are built in the order they are declared: `folder` is made by `lib`, so `lib` has to
// stay above it. `src` is ready by the time the constructor's body notes its path.
struct AttachmentCommands : ::testing::Test {
  AttachmentCommands() { paperloom_core::files::note_picked(src.path()); }  // the files the researcher picked
  // The noted places are not kept in the fixture. Without this they would still count as picked in
  // the next test.
  ~AttachmentCommands() override { paperloom_core::files::forget_noted_places(); }
  TempLibrary lib;
  TempDir src;
  stdfs::path folder = lib.paper_dir("p1");
  CommandContext ctx;

  std::string dir() const { return folder.string(); }
  // A failed call is reported but does not stop the test. The caller then gets a null value, so
  // checks that follow may fail as well; the first report is the one to read.
  Json ok(std::string_view name, const Json& args) {
    auto r = call(ctx, name, args);
    EXPECT_THAT(r, IsOk()) << name;
    return r ? *r : Json();
  }
  // Fails the test if the command succeeds, and prints the answer it gave. Otherwise returns the
  // error text for the caller to compare.
  std::string fails(std::string_view name, const Json& args) {
    auto r = call(ctx, name, args);
    EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump() : "");
    return error_text(r);
  }
  Json list() { return ok("attachments_list", {{"folderPath", dir()}}); }
  stdfs::path source(const std::string& name, std::string_view content = "bytes") {
    write_file(src / name, content);
    return src / name;
  }
  // Sends `pdf` as the kind unless `extra` names one, even for a name like `notes`. That does no
  // harm, as the stored kind is worked out from the file's name.
  Json add_file(const std::string& name, Json extra = Json::object()) {
    extra["folderPath"] = dir();
    if (!extra.contains("kind")) extra["kind"] = "pdf";
    extra["localPath"] = source(name).string();
    return ok("attachments_add", {{"args", extra}});
  }
  Json add_link(const std::string& url) {
    return ok("attachments_add", {{"args", {{"folderPath", dir()}, {"kind", "web_url"}, {"url", url}}}});
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    // Kept in a variable because the loop runs over a part of it. Looping over `list()["items"]`
    // directly would refer into a temporary that is already destroyed.
    const Json listed = list();
    for (const auto& e : listed["items"]) out.push_back(e["id"]);
    return out;
  }
};

TEST_F(AttachmentCommands, ListingSynthesisesAnOldFolderAndWritesNothing) {
  // A PDF without an `attachments.json` beside it is the older layout; the list is then made up
  // from the folder's content on each reading.
  write_file(folder / "paper.pdf", "%PDF");
  const Json l = list();
  EXPECT_EQ(l["synthesized"], true);
  ASSERT_EQ(l["items"].size(), 1u);
  EXPECT_EQ(l["items"][0]["kind"], "pdf");
  EXPECT_EQ(l["items"][0]["isMain"], true);
  EXPECT_FALSE(stdfs::exists(folder / "attachments.json"));
  // A paper folder that does not exist yet lists as empty and is no error. Adding to such a folder
  // does fail, as a later test shows.
  const Json missing = ok("attachments_list", {{"folderPath", (lib.root() / "not-yet").string()}});
  EXPECT_EQ(missing.dump(), R"({"items":[],"synthesized":true})");
}

TEST_F(AttachmentCommands, AddingFilesAndLinks) {
  // The first entry becomes main even without makeMain; a taken name gets a counter.
  write_file(folder / "report.txt", "old");
  const Json first = add_file("report.txt");
  // The loose `report.txt` is not an entry of the list, so the new one gets order 0. Its name is
  // taken all the same, and the copy must not overwrite it.
  EXPECT_EQ(first["path"], "report (1).txt");
  EXPECT_EQ(first["isMain"], true);
  EXPECT_EQ(first["order"], 0);
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(add_file("report.txt")["path"], "report (2).txt");
  // The counter goes before the ending, and at the end of a name that has none. The leading dot of
  // `.bibrc` does not start an ending, hence `.bibrc (1)`.
  EXPECT_EQ(add_file("notes")["path"], "notes");
  EXPECT_EQ(add_file("notes")["path"], "notes (1)");
  EXPECT_EQ(add_file(".bibrc")["path"], ".bibrc");
  EXPECT_EQ(add_file(".bibrc")["path"], ".bibrc (1)");
  // The kind follows the stored name, whatever the argument said.
  EXPECT_EQ(add_file("slides.pptx")["kind"], "pptx");
  // The ending is compared without regard to case, and it wins over the `image` that was sent.
  EXPECT_EQ(add_file("SCAN.PDF", {{"kind", "image"}})["kind"], "pdf");
  const Json blank_title = add_file("t.txt", {{"title", "   "}});
  EXPECT_TRUE(blank_title["title"].is_null());
  EXPECT_EQ(blank_title["isMain"], false);
  // Eight entries came before: two each of `report`, `notes` and `.bibrc`, then the slides and the
  // scan. They hold orders 0 to 7.
  EXPECT_EQ(blank_title["order"], 8);
  EXPECT_EQ(read_file(folder / "report (1).txt"), "bytes");

  const Json link = add_link("  https://example.org/x  ");
  EXPECT_EQ(link["url"], "https://example.org/x");
  EXPECT_TRUE(link["path"].is_null());
  EXPECT_EQ(link["kind"], "web_url");
  // makeMain puts the entry first and renumbers the rest.
  const Json main = add_file("main.pdf", {{"makeMain", true}});
  EXPECT_EQ(main["order"], 0);
  const Json l = list();
  EXPECT_EQ(l["synthesized"], false);
  EXPECT_EQ(l["items"][0]["id"], main["id"]);
  // Counts the flags over the whole list: the new main entry has to take the flag from `report
  // (1).txt`, not add a second one.
  int mains = 0;
  for (std::size_t i = 0; i < l["items"].size(); ++i) {
    EXPECT_EQ(l["items"][i]["order"], i);
    mains += l["items"][i]["isMain"].get<bool>();
  }
  EXPECT_EQ(mains, 1);
}

// The first change to a folder of the older layout writes its synthesised
// list out once, with the new entry after it (and the new file not twice).
TEST_F(AttachmentCommands, AddingToAnOldFolder) {
  write_file(folder / "paper.pdf", "%PDF");
  const Json added = add_file("figure.png");
  // The made-up entry for `paper.pdf` holds order 0 and is main, so the figure comes after it.
  EXPECT_EQ(added["order"], 1);
  const Json items = list()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["path"], "paper.pdf");
  EXPECT_EQ(items[0]["isMain"], true);
  EXPECT_EQ(items[1]["path"], "figure.png");
  // A first PDF added to an empty folder is listed once.
  const auto other = lib.paper_dir("p2");
  // A list made up from the folder after the copy would already hold `a.pdf`, and the new entry
  // would then make it two.
  ok("attachments_add", {{"args", {{"folderPath", other.string()}, {"kind", "pdf"}, {"localPath", source("a.pdf").string()}}}});
  EXPECT_EQ(ok("attachments_list", {{"folderPath", other.string()}})["items"].size(), 1u);
}

TEST_F(AttachmentCommands, AddingFailuresChangeNothing) {
  const std::string d = dir();
  // Each row breaks one rule and gives the exact message. A blank url counts as missing, the path
  // in the fifth row is trimmed before it is looked up, and `/` is absolute but has no last part
  // to name the copy after.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"folderPath", (lib.root() / "gone").string()}, {"kind", "pdf"}, {"localPath", "/x"}},
       "paper folder not found: " + (lib.root() / "gone").string()},
      {{{"folderPath", d}, {"kind", "web_url"}, {"url", "  "}}, "url is required for kind=web_url"},
      {{{"folderPath", d}, {"kind", "pdf"}}, "local_path is required for local-file kinds"},
      {{{"folderPath", d}, {"kind", "pdf"}, {"localPath", "relative.pdf"}}, "local_path must be an absolute path"},
      {{{"folderPath", d}, {"kind", "pdf"}, {"localPath", " /no/such.pdf "}}, "file not found: /no/such.pdf"},
      {{{"folderPath", d}, {"kind", "pdf"}, {"localPath", "/"}}, "local_path has no filename"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(fails("attachments_add", {{"args", args}}), want) << args.dump();
  // Neither a list nor a copied file may be left from the six refusals.
  EXPECT_TRUE(stdfs::is_empty(folder));
  // An unknown kind fails while the arguments are read, before the handler runs. The message
  // therefore names the command and the `args` key, and the test compares just its beginning.
  EXPECT_TRUE(fails("attachments_add", {{"args", {{"folderPath", d}, {"kind", "movie"}}}})
                  .starts_with("invalid args `args` for command `attachments_add`: unknown variant `movie`"));
}

// A paper that import put in a subfolder of the library keeps its attachments
// like any other; a folder in a hidden folder of the library is no paper folder.
TEST_F(AttachmentCommands, APaperInASubfolderOfTheLibraryIsAPaperFolder) {
  const stdfs::path nested = lib.root() / "Reading" / "2024" / "p2";
  stdfs::create_directories(nested);
  // `dir()` and the helpers built on it read `folder` at each call, so from here on they work on
  // the nested paper.
  folder = nested;
  add_file("notes.pdf");
  EXPECT_EQ(ids().size(), 1u) << list().dump();
  EXPECT_TRUE(stdfs::exists(nested / "attachments.json"));
  const std::string hidden = (lib.root() / ".git" / "p3").string();
  // The folder is created so that its place under `.git` is the reason for the refusal and not its
  // absence.
  stdfs::create_directories(hidden);
  EXPECT_EQ(fails("attachments_list", {{"folderPath", hidden}}), "not a paper folder of a library: " + hidden);
}

TEST_F(AttachmentCommands, PathsFromThePageStayInsideThePaperFolder) {
  TempDir elsewhere;
  write_file(elsewhere / "victim.txt", "keep");
  // Folders that are no paper folder of a library are refused outright.
  for (const auto& bad : {elsewhere.path().string(), lib.root().string(), lib.hidden().string(), std::string("p1"),
                          (folder / ".." / ".." / elsewhere.path().filename()).string()}) {
    // Tried here: a folder outside, the library's root, its hidden folder, a relative path, and a
    // path that starts in the paper folder and climbs out with `..`. The message repeats the path
    // as it was sent.
    EXPECT_EQ(fails("attachments_list", {{"folderPath", bad}}), "not a paper folder of a library: " + bad);
    EXPECT_EQ(fails("attachments_add", {{"args", {{"folderPath", bad}, {"kind", "web_url"}, {"url", "u"}}}}),
              "not a paper folder of a library: " + bad);
  }
  EXPECT_FALSE(stdfs::exists(elsewhere / "attachments.json"));
  // Entries whose stored path leads out delete nothing when removed or replaced.
  const std::string victim = (elsewhere / "victim.txt").string();
  // The list is written by hand because the commands would not store such paths. Entry `a` holds
  // an absolute path, entry `b` one that climbs out with `../..`.
  write_file(folder / "attachments.json",
             R"({"version":1,"items":[
               {"id":"a","kind":"text","path":")" + victim + R"(","url":null,"title":null,"isMain":true,"order":0,"mimeType":null,"addedAt":1},
               {"id":"b","kind":"text","path":"../../)" + elsewhere.path().filename().string() + R"(/victim.txt","url":null,"title":null,"isMain":false,"order":1,"mimeType":null,"addedAt":1}]})");
  // Both calls succeed: the entry itself is removed or given its new file, and just the deletion
  // of the old file outside is left undone. Refusing the call would leave the page with an entry
  // it cannot get rid of.
  ok("attachments_remove", {{"args", {{"folderPath", dir()}, {"attachmentId", "a"}}}});
  ok("attachments_replace_file", {{"args", {{"folderPath", dir()}, {"attachmentId", "b"}, {"localPath", source("n.txt").string()}}}});
  EXPECT_EQ(read_file(elsewhere / "victim.txt"), "keep");
  // The user's credential stores are never copied in.
  const stdfs::path home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  // The test does not create this file. Where it is absent, the refusal shows that the path is
  // judged before the check that answers `file not found`.
  const std::string key = (home / ".ssh" / "id_ed25519").string();
  EXPECT_EQ(fails("attachments_add", {{"args", {{"folderPath", dir()}, {"kind", "other"}, {"localPath", key}}}}),
            "access denied: path is a protected credential location");
}

TEST_F(AttachmentCommands, RemoveRenameReorderAndSetMain) {
  // The list starts as `a`, `b`, `c` with orders 0 to 2 and `a` as the main entry. `b` is a link
  // and has no file in the folder.
  const std::string a = add_file("a.pdf")["id"];
  const std::string b = add_link("https://b.example")["id"];
  const std::string c = add_file("c.png")["id"];
  const std::string d = dir();

  const Json renamed = ok("attachments_rename", {{"args", {{"folderPath", d}, {"attachmentId", c}, {"title", " Figure "}}}});
  EXPECT_EQ(renamed[2]["title"], "Figure");
  EXPECT_EQ(renamed[2]["path"], "c.png");
  // The arguments are given as an array here, read in the order folder, id, title. The null title
  // clears the one set just above.
  EXPECT_TRUE(ok("attachments_rename", {{"args", Json::array({d, c, nullptr})}})[2]["title"].is_null());

  // The main entry keeps its place.
  const Json main = ok("attachments_set_main", {{"args", {{"folderPath", d}, {"attachmentId", c}}}});
  EXPECT_EQ(main[2]["id"], c);
  EXPECT_EQ(main[2]["isMain"], true);
  EXPECT_EQ(main[0]["isMain"], false);

  EXPECT_EQ(fails("attachments_reorder", {{"args", {{"folderPath", d}, {"orderedIds", {a, b}}}}}),
            "ordered_ids length (2) doesn't match attachment count (3)");
  const std::string before = read_file(folder / "attachments.json");
  // Three ids for three entries pass the count, so the repeated `a` has to be noticed on its own.
  // Accepting it would drop `b` from the list. An id already used up is reported as unknown.
  EXPECT_EQ(fails("attachments_reorder", {{"args", {{"folderPath", d}, {"orderedIds", {a, a, c}}}}}),
            "unknown id in reorder: " + a);
  EXPECT_EQ(read_file(folder / "attachments.json"), before);
  const Json reordered = ok("attachments_reorder", {{"args", {{"folderPath", d}, {"orderedIds", {c, a, b}}}}});
  EXPECT_EQ(reordered[0]["id"], c);
  EXPECT_EQ(reordered[2]["order"], 2);
  EXPECT_EQ(ids(), (std::vector<std::string>{c, a, b}));

  for (const char* cmd : {"attachments_remove", "attachments_rename", "attachments_set_main"}) {
    EXPECT_EQ(fails(cmd, {{"args", {{"folderPath", d}, {"attachmentId", "nope"}}}}), "attachment not found: nope");
  }
  // Removing the main entry flags the next; a link deletes no file; a file already gone is fine.
  const Json rest = ok("attachments_remove", {{"args", {{"folderPath", d}, {"attachmentId", c}}}});
  EXPECT_FALSE(stdfs::exists(folder / "c.png"));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0]["isMain"], true);
  EXPECT_EQ(rest[0]["order"], 0);
  // Takes the file away behind the list's back; the entry must still be removable.
  stdfs::remove(folder / "a.pdf");
  EXPECT_EQ(ok("attachments_remove", {{"args", {{"folderPath", d}, {"attachmentId", a}}}}).size(), 1u);
  EXPECT_EQ(ok("attachments_remove", {{"args", {{"folderPath", d}, {"attachmentId", b}}}}), Json::array());
  EXPECT_EQ(list()["items"], Json::array());
  // An emptied list remains a stored one. It is not mistaken for a folder without a list, whose
  // entries would be made up again.
  EXPECT_EQ(list()["synthesized"], false);
}

TEST_F(AttachmentCommands, ReplacingTheFileBehindAnEntry) {
  const Json first = add_file("draft.pdf", {{"title", "Draft"}});
  const std::string id = first["id"];
  // The entry keeps its id and title; path and kind follow the new file, and the old copy is
  // deleted.
  const Json changed = ok("attachments_replace_file",
                          {{"args", {{"folderPath", dir()}, {"attachmentId", id}, {"localPath", source("final.docx").string()}}}});
  EXPECT_EQ(changed["path"], "final.docx");
  EXPECT_EQ(changed["kind"], "docx");
  EXPECT_EQ(changed["title"], "Draft");
  EXPECT_EQ(changed["id"], id);
  EXPECT_FALSE(stdfs::exists(folder / "draft.pdf"));
  // The old file missing and a new one of the same name: same name, nothing deleted.
  stdfs::remove(folder / "final.docx");
  // Old and new path are equal here, so deleting the old file after the copy would delete the new
  // one. The content `v2` below shows that it survived.
  const Json again = ok("attachments_replace_file",
                        {{"args", {{"folderPath", dir()}, {"attachmentId", id}, {"localPath", source("final.docx", "v2").string()}}}});
  EXPECT_EQ(again["path"], "final.docx");
  EXPECT_EQ(read_file(folder / "final.docx"), "v2");
  EXPECT_EQ(fails("attachments_replace_file", {{"args", {{"folderPath", dir()}, {"attachmentId", id}, {"localPath", "  "}}}}),
            "local_path is empty");
  EXPECT_EQ(fails("attachments_replace_file",
                  {{"args", {{"folderPath", dir()}, {"attachmentId", "nope"}, {"localPath", source("x.pdf").string()}}}}),
            "attachment not found: nope");
  // An unknown id has to be found out before the file is copied, or `x.pdf` would stay in the
  // folder without an entry.
  EXPECT_FALSE(stdfs::exists(folder / "x.pdf"));
}

TEST_F(AttachmentCommands, AnUnreadableListIsNeverReplaced) {
  // If broken content were taken for an empty list, the next change would write a new list over it
  // and the old entries would be lost. So even listing fails, and the text has to be unchanged
  // after all the calls.
  write_file(folder / "attachments.json", "{ not json");
  const std::string d = dir();
  const std::vector<std::pair<std::string, Json>> cases = {
      {"attachments_list", {{"folderPath", d}}},
      {"attachments_add", {{"args", {{"folderPath", d}, {"kind", "web_url"}, {"url", "u"}}}}},
      {"attachments_remove", {{"args", {{"folderPath", d}, {"attachmentId", "a"}}}}},
      {"attachments_rename", {{"args", {{"folderPath", d}, {"attachmentId", "a"}}}}},
      {"attachments_reorder", {{"args", {{"folderPath", d}, {"orderedIds", Json::array()}}}}},
      {"attachments_set_main", {{"args", {{"folderPath", d}, {"attachmentId", "a"}}}}},
  };
  // Just the start of the message is compared; what follows `parse ` is left open.
  for (const auto& [name, args] : cases) EXPECT_TRUE(fails(name, args).starts_with("parse ")) << name;
  EXPECT_EQ(read_file(folder / "attachments.json"), "{ not json");
}

// Many additions at once: each one is in the list afterwards.
TEST_F(AttachmentCommands, ConcurrentChangesAreAllKept) {
  constexpr int kCalls = 16;
  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // `std::launch::async` starts each call on a thread of its own; with the default policy they
    // could be put off until `get()` and run one by one. Each has its own context, so the
    // fixture's `ctx` is not shared between threads, and `i` is captured by value because the loop
    // goes on changing it.
    calls.push_back(std::async(std::launch::async, [this, i] {
      CommandContext c;
      return call(c, "attachments_add",
                  {{"args", {{"folderPath", dir()}, {"kind", "web_url"}, {"url", "https://x/" + std::to_string(i)}}}});
    }));
  }
  for (auto& f : calls) EXPECT_TRUE(f.get().has_value());
  // Adding reads the list, appends and writes it back. If two calls read the same state, the later
  // write would drop the other's entry, and fewer than 16 would be left.
  EXPECT_EQ(list()["items"].size(), std::size_t(kCalls));
}

}  // namespace
}  // namespace paperloom_lib::commands
