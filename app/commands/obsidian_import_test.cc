/*
 * Runs the vault import against real folders and compares its answer with what is then on disk.
 * The fixture builds a library with one paper and a vault of awkward files afresh for each test; a
 * test that needs a simpler vault deletes it and writes its own. Most tests send JSON through the
 * registered command, so argument parsing and path checks are covered too. The progress and kill
 * tests call run_import directly, because they need to hold the task, the sink or the process
 * themselves.
 */
#include "app/note_import/obsidian.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/scope.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/note_import/match.h"
#include "core/db/test_util.h"
#include "core/tasks.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::obsidian_import {
namespace {

namespace db = paperloom_core::db;
using paperloom_testing::HasError;
using paperloom_testing::IsOk;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = paperloom_core::json::Json;

// The value of `key` in a YAML text, read by python3-yaml.
std::string yaml_value(const std::string& yaml, const std::string& key) {
  TempDir dir;
  write_file(dir / "f.yaml", yaml);
  // Python prints the parsed value, so a string comes back bare but a list in Python's own
  // notation: tags: [index] gives ['index'].
  const std::string cmd = "python3 -c \"import yaml,sys; print(yaml.safe_load(open(sys.argv[1]))[sys.argv[2]])\" '" +
                          (dir / "f.yaml").string() + "' '" + key + "'";
  std::string out;
  // If the command cannot be started the result stays empty, and the caller's comparison fails
  // instead of the helper.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The text inside the yaml block that opens a note, or an empty string if the note does not begin
// with one. The opening fence with its newline is 8 characters, which is where the 8s come from.
std::string fenced_yaml(const std::string& note) {
  const auto start = note.find("```yaml\n");
  // Without an opening fence start is npos and start + 8 wraps round to 7; the search is then
  // harmless, as the next line rejects every start but 0.
  const auto end = note.find("\n```", start + 8);
  if (start != 0 || end == std::string::npos) return {};
  return note.substr(8, end - 8);
}

// A library and a vault in separate temporary folders, plus a third folder, outside, that is never
// picked. Members are initialised in the order declared, so lib and vault_parent must stay above
// the paths built from them.
struct Vault : ::testing::Test {
  TempLibrary lib;
  TempDir vault_parent, outside;
  fs::path vault = vault_parent.path() / "Research Vault";
  fs::path paper_folder = lib.root() / "paper-1";

  void SetUp() override {
    // It is the parent that is picked, so tests can delete and rebuild the vault, or put a link
    // beside it, and still be within an allowed place.
    paperloom_core::files::note_picked(vault_parent.path());  // the researcher picked the vault
    fs::create_directories(paper_folder);
    write_file(paper_folder / "metadata.yaml", "title: \"Attention Is All You Need\"\n");
    write_file(paper_folder / "notes.md", "Old notes\n");
    auto conn = db::testing::must_open(lib.root());
    auto p = db::testing::paper("paper-1", "Attention Is All You Need");
    p.folder_path = paper_folder.string();
    // The paper has its DOI as a link in mixed case, the note below has it in capitals with a full
    // stop at the end. They match only if both are reduced to the same bare form.
    p.doi = "https://doi.org/10.5555/Attention";
    db::testing::must_upsert(conn, p);

    // The title differs from the paper's, so the DOI alone can bring about the merge.
    write_file(vault / "About attention.md",
               "---\ntitle: About attention\ndoi: \"10.5555/ATTENTION.\"\n---\nMerged body ![[Pasted image 1.png]]\n");
    // Each line here feeds a check in the first test: links by path, by name in another case, to a
    // paper and to nothing; embeds repeated, sized, of a note and missing; then a comment, maths,
    // a callout, a block id and a fence that must stay as it is.
    write_file(vault / "Index.md",
               "---\ntags: [index]\n---\n"
               "See [[Topics/Deep Note|the deep one]] and [[deep note#Heading One]] and [[Attention Is All You Need]].\n"
               "Nothing here: [[Nowhere]].\n"
               "![[Pasted image 1.png]] ![[Pasted image 1.png|200]] ![[report.pdf]] ![[Deep Note]]\n"
               "![[a/diagram.png|320x200]] ![[b/diagram.png]] ![[missing.png]]\n"
               "%% a secret %%\n\n\n\n"
               "$$ x^2 $$\n"
               "> [!warning] Take care\n> body line\n"
               "Paragraph ^block-1\n\n"
               "```\n[[Inside Fence]] %% kept %%\n```\n");
    write_file(vault / "Topics" / "Deep Note.md", "# Heading One\nBack to [[Index]].\n");
    write_file(vault / "assets" / "Pasted image 1.png", "PNG1");
    write_file(vault / "assets" / "report.pdf", "%PDF");
    write_file(vault / "a" / "diagram.png", "DIAGRAM-A");
    write_file(vault / "b" / "diagram.png", "DIAGRAM-B");
    // Notes in the hidden folder must be neither imported nor reported; they are not in the counts
    // below.
    write_file(vault / ".obsidian" / "workspace.md", "hidden");
    write_file(vault / "A?.md", "first of two");
    write_file(vault / "A.md", "second of two");
    // Cleaning leaves nothing of this name, so there is no file name to write the note under.
    write_file(vault / "???.md", "no name");
    // The byte e9 is é in Latin-1, but in UTF-8 it would have to be followed by continuation
    // bytes, so the text cannot be read as UTF-8.
    write_file(vault / "latin1.md", std::string("caf\xe9\n"));
    write_file(outside.path() / "secret" / "Leak.md", "outside the vault");
    write_file(outside.path() / "secret" / "leak.png", "LEAK");
    // A link inside the vault that leads out of it. Neither the note nor the picture behind it may
    // reach the library.
    fs::create_directory_symlink(outside.path() / "secret", vault / "linked");
    // Sparse: one byte over the limit costs no disk.
    {
      FILE* f = std::fopen((vault / "huge.png").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      // 52428801 is 50 * 1024 * 1024 + 1. No note embeds the picture, yet the import is expected
      // to report it.
      ASSERT_EQ(::ftruncate(::fileno(f), 52428801), 0);
      std::fclose(f);
    }
  }

  Json options(bool merge = true, bool keep = false) const {
    return {{"convertWikilinks", true}, {"copyAttachments", true}, {"convertCalloutsAndMath", true},
            {"stripComments", true},    {"mergeIntoPapers", merge}, {"keepObsidianSyntax", keep}};
  }
  // Calls the command with the fixture's paths. args_extra replaces whole top-level keys, such as
  // "destSubpath" or "rootPath"; a null opts stands for the default options, while any other value
  // is sent unchanged, even with keys missing.
  Result<Json> run(Json args_extra = Json::object(), Json opts = nullptr) {
    Json args = {{"vaultPath", vault.string()}, {"rootPath", lib.root().string()},
                 {"options", opts.is_null() ? options() : opts}};
    if (args_extra.is_object()) args.update(args_extra);
    return testing::call("obsidian_import", {{"channel", "__CHANNEL__:1"}, {"args", args}});
  }
  // Flattens the issues to "kind:source", for example "oversize:huge.png", so a test can look for
  // one with a plain string. The source is the path within the vault, folders included.
  std::vector<std::string> kinds(const Json& r) const {
    std::vector<std::string> out;
    for (const auto& i : r["issues"]) out.push_back(i["kind"].get<std::string>() + ":" + i["source"].get<std::string>());
    return out;
  }
};

TEST_F(Vault, ImportsTheVaultWithItsHazards) {
  auto r = run();
  ASSERT_THAT(r, IsOk());
  const fs::path dest = lib.root() / "notes" / "Research Vault";
  EXPECT_EQ((*r)["destPath"], dest.string());
  EXPECT_EQ((*r)["mergedNotes"], 1);
  // Merged, imported and skipped add up to the vault's seven visible notes: 1 + 4 + 2.
  EXPECT_EQ((*r)["importedNotes"], 4);  // Index, Deep Note, A?, A
  EXPECT_EQ((*r)["skipped"], 2);        // ??? and the Latin-1 note
  auto k = kinds(*r);
  EXPECT_THAT(k, Contains("oversize:huge.png"));
  EXPECT_THAT(k, Contains("invalid_name:???.md"));
  EXPECT_THAT(k, Contains("read_error:latin1.md"));
  EXPECT_THAT(k, Contains("unresolved_wikilink:Index.md"));
  EXPECT_THAT(k, Contains("missing_attachment:Index.md"));
  for (const auto& s : k) EXPECT_THAT(s, Not(HasSubstr("workspace")));
  // A missing embed is one problem, not a missing attachment and a wiki link besides.
  std::vector<std::string> missing;
  for (const auto& i : (*r)["issues"]) {
    if (i["detail"].get<std::string>().find("missing.png") != std::string::npos) missing.push_back(i["kind"].get<std::string>());
  }
  // Comparing the whole list, not just looking for an entry, is what catches a second report of
  // the same embed.
  EXPECT_EQ(missing, std::vector<std::string>{"missing_attachment"});

  // The merge: old notes, one blank line, the converted note.
  const std::string merged = read_file(paper_folder / "notes.md");
  EXPECT_THAT(merged, ::testing::StartsWith("Old notes\n\n```yaml\n"));
  EXPECT_THAT(merged, HasSubstr("Merged body"));
  // "Old notes\n" is 10 characters and the blank line one more, so the merged note starts at 11.
  EXPECT_EQ(yaml_value(fenced_yaml(merged.substr(11)), "title"), "About attention");
  EXPECT_FALSE(fs::exists(dest / "About attention.md"));

  const std::string index = read_file(dest / "Index.md");
  EXPECT_EQ(yaml_value(fenced_yaml(index), "tags"), "['index']");
  EXPECT_THAT(index, HasSubstr("[the deep one](Topics/Deep%20Note.md)"));
  // The link was written in lower case and still finds the note. The label joins note and heading
  // with a section sign, and the heading becomes the anchor "heading-one".
  EXPECT_THAT(index, HasSubstr("[deep note § Heading One](Topics/Deep%20Note.md#heading-one)"));
  // No note in the vault has this name, but a paper has this title, so the link goes to the paper
  // by its id.
  EXPECT_THAT(index, HasSubstr("[Attention Is All You Need](pl://paper/paper-1)"));
  EXPECT_THAT(index, HasSubstr("[[Nowhere]]"));
  // Both embeds point at one copy, and the width given in the second is dropped.
  EXPECT_THAT(index, HasSubstr("![](./_assets/Index/Pasted%20image%201.png) ![](./_assets/Index/Pasted%20image%201.png)"));
  EXPECT_THAT(index, HasSubstr("[report.pdf](./_assets/Index/report.pdf)"));
  EXPECT_THAT(index, HasSubstr("[Deep Note](Topics/Deep%20Note.md)"));
  // Two files of one name in one note: each link shows its own file.
  EXPECT_THAT(index, HasSubstr("![](./_assets/Index/diagram.png) ![](./_assets/Index/diagram%20(2).png)"));
  EXPECT_EQ(read_file(dest / "_assets" / "Index" / "diagram.png"), "DIAGRAM-A");
  EXPECT_EQ(read_file(dest / "_assets" / "Index" / "diagram (2).png"), "DIAGRAM-B");
  // The comment is cut out whole. It stood before several blank lines, which must also shrink to
  // one, as the check for three newlines below requires.
  EXPECT_THAT(index, Not(HasSubstr("secret")));
  EXPECT_THAT(index, HasSubstr("```math\nx^2\n```"));
  EXPECT_THAT(index, HasSubstr("> **Take care**\n> body line"));
  EXPECT_THAT(index, HasSubstr("Paragraph\n\n"));
  EXPECT_THAT(index, Not(HasSubstr("^block-1")));
  EXPECT_THAT(index, HasSubstr("```\n[[Inside Fence]] %% kept %%\n```"));
  EXPECT_THAT(index, Not(HasSubstr("\n\n\n")));

  // The link is relative to the note's own folder, so from Topics it has to climb one level first.
  EXPECT_THAT(read_file(dest / "Topics" / "Deep Note.md"), HasSubstr("[Index](../Index.md)"));
  // "A?.md" and "A.md" both clean to A.md: neither overwrites the other.
  EXPECT_EQ(read_file(dest / "A.md"), "first of two");
  EXPECT_EQ(read_file(dest / "A 2.md"), "second of two");
  EXPECT_FALSE(fs::exists(dest / "linked"));
  EXPECT_FALSE(fs::exists(dest / ".obsidian"));
  EXPECT_EQ(read_file(dest / "_assets" / "Index" / "Pasted image 1.png"), "PNG1");
  EXPECT_EQ((*r)["copiedAttachments"], 4);  // the picture (once), the PDF, two diagrams
}

TEST_F(Vault, ADestinationOutsideTheNotesFolderIsRefusedAndNothingWritten) {
  // Each entry breaks the rule in its own way: climbing out, an absolute path, climbing out after
  // a step down, an empty part and a lone dot. "a/../../b" comes to "../b", which looking at the
  // first part alone would miss.
  for (const char* sub : {"../escape", "/tmp/abs", "a/../../b", "a//b", "."}) {
    auto r = run({{"destSubpath", sub}});
    EXPECT_THAT(r, HasError(HasSubstr("destSubpath"))) << sub;
  }
  EXPECT_FALSE(fs::exists(lib.root() / "notes"));
  EXPECT_FALSE(fs::exists(lib.root() / "escape"));
  // A nested destination is fine, and the vault's name is still added below it.
  auto ok = run({{"destSubpath", "Archive/2024"}});
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ((*ok)["destPath"], (lib.root() / "notes" / "Archive" / "2024" / "Research Vault").string());
}

TEST_F(Vault, TwoImportsNeverShareAFolder) {
  // std::launch::async forces a thread for each import; the default policy could put both off
  // until get() and run them one after the other.
  auto first = std::async(std::launch::async, [&] { return run({}, options(false)); });
  auto second = std::async(std::launch::async, [&] { return run({}, options(false)); });
  auto a = first.get(), b = second.get();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // Either import may win the plain name, so the test asks only that the folders differ and that
  // the numbered one exists.
  EXPECT_NE((*a)["destPath"], (*b)["destPath"]);
  EXPECT_NE((*a)["jobId"], (*b)["jobId"]);
  EXPECT_TRUE(fs::exists(lib.root() / "notes" / "Research Vault 2"));
}

// Every note merged into a paper: nothing was written under notes, so no
// empty import folder is left there (nor in the staging area).
TEST_F(Vault, AnImportThatMergedEveryNoteLeavesNoEmptyFolder) {
  fs::remove_all(vault);
  write_file(vault / "About attention.md", "---\ndoi: 10.5555/ATTENTION\n---\nMerged body\n");
  auto r = run({{"destSubpath", "Imported"}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["mergedNotes"], 1);
  EXPECT_EQ((*r)["importedNotes"], 0);
  // The answer names the folder the notes would have gone to, even though it was never made; a
  // caller cannot take destPath as proof that it exists.
  EXPECT_EQ((*r)["destPath"], (lib.root() / "notes" / "Imported" / "Research Vault").string());
  EXPECT_FALSE(fs::exists(lib.root() / "notes" / "Imported" / "Research Vault"));
  EXPECT_THAT(read_file(paper_folder / "notes.md"), HasSubstr("Merged body"));
  std::vector<std::string> left;
  std::error_code ec;
  // The error code keeps a missing folder from throwing: the loop then has no entries. Staging
  // folders are known by "-import-" in their names.
  for (const auto& e : fs::recursive_directory_iterator(lib.root() / ".paperloom", ec))
    if (e.path().filename().string().find("-import-") != std::string::npos) left.push_back(e.path().string());
  EXPECT_THAT(left, ::testing::IsEmpty());
  // The same vault with a note of its own still makes its folder.
  write_file(vault / "Own.md", "mine\n");
  r = run({{"destSubpath", "Imported"}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["importedNotes"], 1);
  EXPECT_TRUE(fs::exists(lib.root() / "notes" / "Imported" / "Research Vault" / "Own.md"));
}

// The DOI finds a paper whose folder lies outside the library. The merge is refused and reported,
// and the note is imported as an ordinary one, so its text is not lost.
TEST_F(Vault, AMergeNeverWritesOutsideTheLibrary) {
  auto conn = db::testing::must_open(lib.root());
  write_file(outside.path() / "foreign" / "metadata.yaml", "title: Foreign\n");
  auto p = db::testing::paper("foreign", "Foreign");
  p.folder_path = (outside.path() / "foreign").string();
  p.doi = "10.1/foreign";
  db::testing::must_upsert(conn, p);
  fs::remove_all(vault);
  write_file(vault / "Foreign note.md", "---\ndoi: 10.1/FOREIGN\n---\nbody\n");
  auto r = run();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["mergedNotes"], 0);
  EXPECT_EQ((*r)["importedNotes"], 1);
  EXPECT_THAT(kinds(*r), Contains("merge_error:Foreign note.md"));
  EXPECT_FALSE(fs::exists(outside.path() / "foreign" / "notes.md"));
}

TEST_F(Vault, KeepModeCopiesBesideTheNotesAndNothingThroughALink) {
  fs::remove_all(vault);
  // Four references: an embed beside the note, a relative path with an encoded space, a path
  // through the link and a web address. Only the first two name files in the vault itself, hence
  // two copied attachments.
  write_file(vault / "Notes" / "Kept.md",
             "Text ![[pic.png]] ![alt](../img/My%20pic.png) ![x](../linked/leak.png) ![w](https://x/y.png)\n");
  write_file(vault / "Notes" / "pic.png", "PIC");
  write_file(vault / "img" / "My pic.png", "MYPIC");
  fs::create_directory_symlink(outside.path() / "secret", vault / "linked");
  auto r = run({}, options(false, true));
  ASSERT_THAT(r, IsOk());
  const fs::path dest = (*r)["destPath"].get<std::string>();
  // In keep mode the note is copied byte for byte, so its pictures must land at the same relative
  // places for the links to work.
  EXPECT_EQ(read_file(dest / "Notes" / "Kept.md"), read_file(vault / "Notes" / "Kept.md"));
  EXPECT_EQ(read_file(dest / "Notes" / "pic.png"), "PIC");
  EXPECT_EQ(read_file(dest / "img" / "My pic.png"), "MYPIC");
  EXPECT_FALSE(fs::exists(dest / "linked"));
  EXPECT_THAT(kinds(*r), Contains("missing_attachment:Notes/Kept.md"));
  EXPECT_EQ((*r)["copiedAttachments"], 2);
}

TEST_F(Vault, ProgressAndTaskFollowTheRun) {
  std::vector<note_import::NoteImportProgress> seen;
  auto sink = paperloom_testing::recording_sink();
  paperloom_core::tasks::TaskBuilder b{"import.obsidian", "Importing Obsidian vault", true, lib.root().string(), {}};
  auto task = b.start(sink);
  ObsidianImportArgs args{vault.string(), lib.root().string(), std::nullopt, {true, true, true, true, false, false}};
  // An empty title map and no match index mean that no note can be merged.
  auto r = run_import([&](const auto& p) { seen.push_back(p); }, task.ctx(), 7, args, {}, std::nullopt);
  ASSERT_THAT(r, IsOk());
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().phase, "scan");
  EXPECT_EQ(seen[1].phase, "transform");
  // The total counts every visible note, including the two that will be skipped, and completed
  // reaches it all the same.
  EXPECT_EQ(seen[1].total, 7u);
  EXPECT_EQ(seen.back().phase, "done");
  EXPECT_EQ(seen.back().completed, 7u);
  // This 7 is the job id passed in above, not the number of notes.
  EXPECT_EQ(seen.back().job_id, 7u);

  task.ctx();
  // Cancelled before the second run starts: the import ends without an error and with nothing
  // imported, and the task closes as "cancelled" although done() is called on it.
  paperloom_core::tasks::cancel(task.id());
  auto cancelled = run_import({}, task.ctx(), 8, args, {}, std::nullopt);
  ASSERT_THAT(cancelled, IsOk());
  EXPECT_EQ(cancelled->imported_notes, 0u);
  task.done();
  EXPECT_EQ(sink->payloads("task:update").back()["status"], "cancelled");
}

// The .md files below `dir`, at any depth.
std::size_t notes_below(const fs::path& dir) {
  // A missing folder counts as 0. The non-throwing calls matter because the child process below
  // counts while the import is still changing the tree; an error just ends the count early.
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".md") ++n;
  }
  return n;
}

// An import killed part way leaves no part of the vault among the notes; the
// next import of the same vault replaces what it left, in the vault's own
// folder (no "Research Vault 2" beside a half one), and says so.
TEST_F(Vault, AKilledImportLeavesNothingAndTheNextOneReplacesIt) {
  fs::remove_all(vault);
  constexpr std::size_t kNotes = 400;
  for (std::size_t i = 0; i < kNotes; ++i) {
    write_file(vault / "Daily" / "2024" / ("Note " + std::to_string(i) + ".md"), "Day " + std::to_string(i) + "\n");
  }
  const fs::path notes = lib.root() / "notes", staging = lib.hidden() / "staging";
  ObsidianImportArgs args{vault.string(), lib.root().string(), std::nullopt, {true, true, true, true, false, false}};
  paperloom_core::tasks::TaskBuilder b{"import.obsidian", "Importing Obsidian vault", true, lib.root().string(), {}};
  auto task = b.start(paperloom_core::events::null_sink());
  // The task is started before the fork so the child has its own copy. Only the forking thread
  // lives on in the child, so the thread that does the killing is started there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Killed as soon as a few notes are written, long before the 400th.
    std::thread([&] {
      for (;;) {
        // Both places are watched, so an import that wrote straight into notes would be killed as
        // well and then fail the check that nothing is there.
        if (notes_below(notes) + notes_below(staging) >= 3) ::kill(::getpid(), SIGKILL);
        ::usleep(100);
      }
    }).detach();
    (void)run_import({}, task.ctx(), 1, args, {}, std::nullopt);
    ::_exit(0);
  }
  int status = 0;
  // Waiting also reaps the child; until then its process id would still exist.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the import finished before it was killed";
  const std::size_t written = notes_below(staging);
  // Some but not all notes must have been written, or the run would show nothing about an import
  // stopped half way.
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, kNotes) << "the kill did not land while the notes were written";
  EXPECT_FALSE(fs::exists(notes / "Research Vault")) << "part of the vault is among the notes";

  auto r = run({}, options(false));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["destPath"], (notes / "Research Vault").string());
  EXPECT_EQ((*r)["importedNotes"], kNotes);
  EXPECT_EQ((*r)["replacedUnfinished"], 1);
  EXPECT_EQ(notes_below(notes / "Research Vault"), kNotes);
  EXPECT_EQ(read_file(notes / "Research Vault" / "Daily" / "2024" / "Note 7.md"), "Day 7\n");
  EXPECT_FALSE(fs::exists(notes / "Research Vault 2"));
  // The staging folder itself may stay; what the killed run left in it may not.
  EXPECT_TRUE(fs::is_empty(staging));
  // Another import of the vault, after one that finished, is a copy of its own.
  auto again = run({}, options(false));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ((*again)["destPath"], (notes / "Research Vault 2").string());
  EXPECT_EQ((*again)["replacedUnfinished"], 0);
  task.done();
}

// An import killed after its folder was moved in, before its staging was
// cleared, had finished: the next import clears what is left and replaces no
// unfinished one.
TEST_F(Vault, AnImportKilledAfterItsMoveWasNotUnfinished) {
  // A child that exits at once and is reaped supplies the id of a process that has ended, as the
  // owner of the leftover folder.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const fs::path staging = lib.hidden() / "staging";
  const fs::path left = staging / (std::to_string(gone) + "-import-0f1e2d3c-4b5a-4968-8776-655443322110");
  // Only the marker naming the vault is left, with no notes beside it, because they have been
  // moved out. That is what tells this folder from an unfinished one: it is cleared but not
  // counted as replaced.
  write_file(left / "import-source", fs::weakly_canonical(vault).string());

  auto r = run({}, options(false));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["replacedUnfinished"], 0);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::is_empty(staging));
}

// A note merged into a paper by a killed import is not appended again when the
// import runs once more; other text is appended as before.
TEST_F(Vault, ANoteMergedBeforeIsNotAppendedTwice) {
  const std::string note = "```yaml\ntitle: About attention\n```\nMerged body\n";
  ASSERT_THAT(import_match::merge_into_paper_notes(lib.root(), paper_folder, note), IsOk());
  ASSERT_THAT(import_match::merge_into_paper_notes(lib.root(), paper_folder, note), IsOk());
  EXPECT_EQ(read_file(paper_folder / "notes.md"), "Old notes\n\n" + note);
  // "Merged" already occurs inside "Merged body", yet it must be appended: being part of earlier
  // text does not make a note a repeat.
  ASSERT_THAT(import_match::merge_into_paper_notes(lib.root(), paper_folder, "Merged"), IsOk());
  // The first note ends in one newline, so a single further one makes the blank line between the
  // two.
  EXPECT_EQ(read_file(paper_folder / "notes.md"), "Old notes\n\n" + note + "\nMerged");
}

// A typed vault outside the places a page may read is refused before anything
// is looked at, with what to do instead; a link in a picked folder that leads
// out is judged where it leads.
TEST_F(Vault, AVaultOutsideTheAllowedPlacesIsRefusedWithWhatToDo) {
  fs::create_directory_symlink(outside.path() / "secret", vault_parent.path() / "way out");
  // A folder that exists, one that does not and a link in the picked folder that leads out. All
  // three get the same message, so permission is judged before existence.
  for (const fs::path& typed : {outside.path() / "secret", outside.path() / "nope", vault_parent.path() / "way out"}) {
    EXPECT_THAT(run({{"vaultPath", typed.string()}}),
                HasError(HasSubstr("Orvanta may not read " + typed.string() + ": choose the vault with \"Choose\u2026\"")))
        << typed;
  }
  EXPECT_THAT(run({{"vaultPath", "/etc"}}), HasError(HasSubstr("may not read /etc")));
  EXPECT_FALSE(fs::exists(lib.root() / "notes"));
  EXPECT_EQ(read_file(paper_folder / "notes.md"), "Old notes\n");
}

TEST_F(Vault, MissingFoldersFailBeforeAnythingIsWritten) {
  // This path lies under the picked folder, so it passes the permission check and reaches the one
  // for a missing folder.
  auto r = run({{"vaultPath", (vault / "nope").string()}});
  EXPECT_THAT(r, HasError(HasSubstr("Vault folder does not exist: " + (vault / "nope").string())));
  paperloom_testing::write_file(vault / "Welcome.md", "# Welcome\n");
  EXPECT_THAT(run({{"vaultPath", (vault / "Welcome.md").string()}}),
              HasError(HasSubstr((vault / "Welcome.md").string() + " is a file, not a folder. Choose the vault's folder.")));
  TempDir plain;
  auto n = run({{"rootPath", plain.path().string()}});
  EXPECT_THAT(n, HasError(HasSubstr("Not a library")));
  // The paths are checked before the index is opened; the other way round, a plain folder could be
  // left with a library's hidden folder in it.
  EXPECT_FALSE(fs::exists(plain.path() / ".paperloom"));
  Json opts = options();
  // Leaving out a required switch is an error, not a silent default.
  opts.erase("stripComments");
  EXPECT_THAT(run({}, opts), HasError(HasSubstr("stripComments")));
}

}  // namespace
}  // namespace paperloom_lib::commands::obsidian_import
