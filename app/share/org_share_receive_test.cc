/*
 * Drives the receiving commands by name through `call` with JSON arguments, on a temporary
 * library, and checks both the reply and the files on disk. A test asks for a staging folder,
 * fills it as a share would arrive, then merges it into a paper or installs its note. The merge
 * and note steps rename files out of staging, so a folder that was used successfully has to be
 * prepared and filled again. Refusals are checked by their text and by what stayed untouched.
 */
#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::org_share_receive {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;

struct OrgShareReceive : ::testing::Test {
  TempLibrary lib;
  std::string root() const { return lib.root().string(); }
  // The same default id is used on each call, so a second call gives the same folder, emptied
  // again. EXPECT is used because ASSERT needs a void function; after a failure the caller gets an
  // empty path.
  fs::path staging(const std::string& id = "abc-123") const {
    auto r = call("org_share_prepare_staging", {{"root", root()}, {"shareUuid", id}});
    EXPECT_TRUE(r) << testing::error_text(r);
    return r ? fs::path(r->get<std::string>()) : fs::path();
  }
  // `from` is Json rather than a string so that a test can also send null, which arrives as no
  // sender.
  Result<Json> merge(const fs::path& dir, const fs::path& paper, const Json& from = "Ben") const {
    return call("org_share_merge_paper",
                {{"args", {{"root", root()}, {"stagingDir", dir.string()}, {"paperFolder", paper.string()}, {"from", from}}}});
  }
  Result<Json> note(const fs::path& dir, const fs::path& folder, const Json& title = nullptr) const {
    return call("org_share_install_note",
                {{"args", {{"root", root()}, {"stagingDir", dir.string()}, {"folder", folder.string()}, {"title", title}}}});
  }
};

// The receiver's paper, and a share of the same paper from a colleague.
struct OrgShareMerge : OrgShareReceive {
  fs::path paper;
  // The values are chosen for the merge rules: notes without a final newline, a highlight id the
  // share also uses, a key the merge does not know, one artefact that will differ and one that
  // will be identical.
  void SetUp() override {
    paper = lib.paper_dir("p1");
    write_file(paper / "metadata.yaml", "title: mine\n");
    write_file(paper / "notes.md", "my notes");
    write_file(paper / "annotations.json",
               R"({"highlights":[{"id":"a","text":"mine"}],"freeText":[],"extra":{"kept":true}})");
    write_file(paper / "tags.yaml", "tags:\n  - \"x\"\n");
    write_file(paper / "artefacts" / "fig.png", "my figure");
    write_file(paper / "artefacts" / "same.txt", "same");
  }
  void fill(const fs::path& dir) const {
    write_file(dir / "metadata.yaml", "title: theirs\n");
    write_file(dir / "notes.md", "their notes\n\n");
    // Id "a" is already held with another text, "b" and "c" are new, and the entry without an id
    // can never be matched, so it is skipped.
    write_file(dir / "annotations.json",
               R"({"highlights":[{"id":"a","text":"theirs"},{"id":"b","text":"new"},{"text":"no id"}],"freeText":[{"id":"c"}]})");
    write_file(dir / "tags.yaml", "tags:\n  - \"y\"\n  - \"x\"\n");
    write_file(dir / "artefacts" / "fig.png", "their figure");
    write_file(dir / "artefacts" / "same.txt", "same");
    write_file(dir / "artefacts" / "sub" / "data.csv", "1,2");
  }
};

TEST_F(OrgShareMerge, AddsTheirNotesNewHighlightsTagsAndArtefactsKeepingEverythingHeld) {
  auto dir = staging();
  fill(dir);
  auto r = merge(dir, paper);
  ASSERT_TRUE(r) << error_text(r);
  // Two highlights are "b" plus "c", since freeText entries are counted too. The one new tag is
  // "y". same.txt is missing from the list because its bytes are already there.
  EXPECT_EQ(*r, Json::parse(R"({"notesAdded":true,"highlightsAdded":2,"tagsAdded":1,
                                "artefacts":["artefacts/fig (2).png","artefacts/sub/data.csv"]})"));
  // "my notes" first gets its missing newline, then a blank line; the two newlines ending the
  // shared text are cut to one.
  EXPECT_EQ(read_file(paper / "notes.md"), "my notes\n\n## Notes from Ben\n\ntheir notes\n");
  const auto ann = Json::parse(read_file(paper / "annotations.json"));
  EXPECT_EQ(ann["highlights"], Json::parse(R"([{"id":"a","text":"mine"},{"id":"b","text":"new"}])"));
  EXPECT_EQ(ann["freeText"], Json::parse(R"([{"id":"c"}])"));
  EXPECT_EQ(ann["extra"], Json::parse(R"({"kept":true})"));
  EXPECT_EQ(read_file(paper / "tags.yaml"), "tags:\n  - \"x\"\n  - \"y\"\n");
  EXPECT_EQ(read_file(paper / "artefacts" / "fig.png"), "my figure");
  EXPECT_EQ(read_file(paper / "artefacts" / "fig (2).png"), "their figure");
  EXPECT_EQ(read_file(paper / "artefacts" / "sub" / "data.csv"), "1,2");
  EXPECT_EQ(read_file(paper / "metadata.yaml"), "title: mine\n");

  // The same share merged again adds nothing.
  dir = staging();
  fill(dir);
  r = merge(dir, paper);
  ASSERT_TRUE(r) << error_text(r);
  // The notes section is found whole, and the ids and tags are known. For fig.png the search
  // passes the differing fig.png, meets equal bytes in "fig (2).png" and stops there.
  EXPECT_EQ(*r, Json::parse(R"({"notesAdded":false,"highlightsAdded":0,"tagsAdded":0,"artefacts":[]})"));
  EXPECT_EQ(read_file(paper / "notes.md"), "my notes\n\n## Notes from Ben\n\ntheir notes\n");
  EXPECT_FALSE(fs::exists(paper / "artefacts" / "fig (3).png"));
}

TEST_F(OrgShareMerge, TheSenderIsOneLineAndAColleagueWhenUnknown) {
  const auto other = lib.paper_dir("p2");
  write_file(other / "metadata.yaml", "title: two\n");
  for (const auto& [from, heading] : std::vector<std::pair<Json, std::string>>{
           {nullptr, "## Notes from a colleague"}, {" \n ", "## Notes from a colleague"}, {"Ben\n# Evil", "## Notes from Ben # Evil"}}) {
    // Without this a later round would append to the earlier section. Removing a file that is not
    // there is no error, so the first round passes as well.
    fs::remove(other / "notes.md");
    const auto dir = staging();
    write_file(dir / "notes.md", "shared");
    ASSERT_TRUE(merge(dir, other, from));
    EXPECT_EQ(read_file(other / "notes.md"), heading + "\n\nshared\n");
  }
  // Blank shared notes add no section.
  fs::remove(other / "notes.md");
  const auto dir = staging();
  // Trimming leaves nothing, so notes.md is not even created.
  write_file(dir / "notes.md", " \n\n");
  auto r = merge(dir, other);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)["notesAdded"].get<bool>());
  EXPECT_FALSE(fs::exists(other / "notes.md"));
}

TEST_F(OrgShareMerge, AFileThatCannotBeMergedLeavesThePaperAsItWas) {
  // Valid JSON, but an array: it has no place for highlights, and replacing it would lose what it
  // held.
  write_file(paper / "annotations.json", "[1, 2]");
  auto dir = staging();
  fill(dir);
  EXPECT_EQ(error_text(merge(dir, paper)), "the paper's annotations.json is not a JSON object, so nothing was merged");
  write_file(paper / "annotations.json", "{}");
  // The refused merge moved nothing, so the same staging folder serves again with only its tags
  // spoiled.
  write_file(dir / "tags.yaml", "tags: {a: 1}\n");
  EXPECT_EQ(error_text(merge(dir, paper)), "the shared tags.yaml is not a tag list, so nothing was merged");
  EXPECT_EQ(read_file(paper / "notes.md"), "my notes");
  // The share does hold new highlights, so an unchanged "{}" shows that the tags were checked
  // before annotations were written.
  EXPECT_EQ(read_file(paper / "annotations.json"), "{}");
  EXPECT_FALSE(fs::exists(paper / "artefacts" / "sub"));
}

TEST_F(OrgShareMerge, OnlyAPaperFolderOfTheLibraryAndAStagingFolderAreTaken) {
  auto dir = staging();
  fill(dir);
  TempDir outside;
  write_file(outside / "p" / "metadata.yaml", "title: x\n");
  fs::create_symlink(outside / "p", lib.root() / "linked");
  write_file(lib.hidden() / "incoming" / "other" / "metadata.yaml", "title: x\n");
  const auto bare = lib.paper_dir("bare");
  // In order: outside the library, a link resolving to outside, the root itself (a merge needs a
  // folder below it), a folder in the data folder, and a relative path.
  for (const fs::path& p : {outside.path() / "p", lib.root() / "linked", lib.root(), lib.hidden() / "incoming" / "other",
                            fs::path("relative/p1")}) {
    EXPECT_TRUE(error_text(merge(dir, p)).starts_with("not a folder of this library: ")) << p;
  }
  // This one is inside the library and passes the folder check, but has no metadata.yaml.
  EXPECT_EQ(error_text(merge(dir, bare)), "not a paper folder of this library: " + bare.string());
  EXPECT_EQ(error_text(merge(paper, paper)), "not a share staging folder");
  EXPECT_FALSE(fs::exists(outside / "p" / "notes.md"));

  // An artefacts folder that leads out of the library is not written through.
  fs::remove_all(paper / "artefacts");
  fs::create_directories(outside / "art");
  // The link points to a real folder, yet it is examined with lstat and so does not count as one.
  fs::create_symlink(outside / "art", paper / "artefacts");
  EXPECT_EQ(error_text(merge(dir, paper)), (paper / "artefacts").string() + " is not a folder, so nothing was merged");
  EXPECT_TRUE(fs::is_empty(outside / "art"));
  // So is a folder below it, and the refusal comes before the notes are touched.
  fs::remove(paper / "artefacts");
  fs::create_directories(paper / "artefacts");
  // The share's sub/data.csv would go through this link; parent folders of artefacts are checked
  // one by one before the first write.
  fs::create_symlink(outside / "art", paper / "artefacts" / "sub");
  EXPECT_EQ(error_text(merge(dir, paper)), (paper / "artefacts" / "sub").string() + " is not a folder, so nothing was merged");
  EXPECT_TRUE(fs::is_empty(outside / "art"));
  EXPECT_EQ(read_file(paper / "notes.md"), "my notes");
}

TEST_F(OrgShareReceive, ANoteKeepsItsNameWhenFreeAndItsPicturesFollowARename) {
  const auto notes = lib.root() / "notes";
  write_file(notes / "My idea.md", "already here");
  auto dir = staging();
  // The last link only begins like the folder name. The search text ends in "/", so "_assets/My
  // ideas/" is not changed.
  write_file(dir / "My idea.md", "![a](_assets/My idea/a.png) ![b](_assets/My%20idea/b.png) _assets/My ideas/");
  write_file(dir / "_assets" / "My idea" / "a.png", "A");
  write_file(dir / "_assets" / "My idea" / "b.png", "B");
  auto r = note(dir, notes);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, Json({{"notePath", (notes / "My idea (2).md").string()}, {"assets", 2}}));
  EXPECT_EQ(read_file(notes / "My idea.md"), "already here");
  EXPECT_EQ(read_file(notes / "My idea (2).md"),
            "![a](_assets/My idea (2)/a.png) ![b](_assets/My%20idea%20(2)/b.png) _assets/My ideas/");
  EXPECT_EQ(read_file(notes / "_assets" / "My idea (2)" / "a.png"), "A");

  // A free name is kept, and the note is written as it came.
  dir = staging();
  write_file(dir / "Other.md", "![a](_assets/Other/a.png)");
  write_file(dir / "_assets" / "Other" / "a.png", "A");
  // The library root is accepted here, unlike for a merge.
  r = note(dir, lib.root());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["notePath"], (lib.root() / "Other.md").string());
  EXPECT_EQ(read_file(lib.root() / "Other.md"), "![a](_assets/Other/a.png)");
}

TEST_F(OrgShareReceive, APapersNotesTakeTheSharesTitle) {
  const auto notes = lib.root() / "notes";
  fs::create_directories(notes);
  // The rounds share one folder, so order matters: " .." loses its dots, falls back to "Shared
  // note" and finds that name taken by the null title. In "../../etc/passwd" the slashes become
  // blanks and the leading dots and blanks go.
  for (const auto& [title, name] : std::vector<std::pair<Json, std::string>>{
           {"Reading: A/B test\nnotes", "Reading: A B test notes.md"}, {nullptr, "Shared note.md"}, {" ..", "Shared note (2).md"},
           {"../../etc/passwd", "etc passwd.md"}}) {
    const auto dir = staging();
    write_file(dir / "notes.md", "n");
    write_file(dir / "metadata.yaml", "title: t\n");
    auto r = note(dir, notes, title);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ((*r)["notePath"], (notes / name).string()) << title;
  }
}

TEST_F(OrgShareReceive, ANoteNeedsOneNoteFileAndAFolderOfTheLibrary) {
  auto dir = staging();
  write_file(dir / "picture.png", "x");
  EXPECT_EQ(error_text(note(dir, lib.root())), "the shared note has no note file");
  write_file(dir / "a.md", "a");
  // A drawing counts as a note file too, which makes two.
  write_file(dir / "b.excalidraw", "{}");
  EXPECT_EQ(error_text(note(dir, lib.root())), "the share holds more than one note file");
  fs::remove(dir / "b.excalidraw");
  TempDir outside;
  for (const fs::path& f : {outside.path(), lib.hidden(), lib.root() / "missing", lib.root() / ".git"}) {
    // Made before the call so that ".git" is refused for its name and not for being absent.
    fs::create_directories(lib.root() / ".git");
    EXPECT_TRUE(error_text(note(dir, f)).starts_with("not a folder of this library: ")) << f;
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(fs::exists(dir / "a.md"));
}

}  // namespace
}  // namespace paperloom_lib::commands::org_share_receive
