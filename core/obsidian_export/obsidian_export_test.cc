/*
 * Tests the export from the single formatting helpers up to whole runs on disk. The format and
 * merge tests work mostly on strings: a note is rendered, placed in a hand-written text and
 * merged, and the result is compared with the expected bytes. The name tests cover file stems,
 * paper identifiers and the folder index. The run tests build a vault with a library inside it and
 * export repeatedly, so the steps within one test depend on the files the earlier steps left
 * behind.
 */
#include "core/obsidian_export/obsidian_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/process.h"

using paperloom_testing::IsOk;

namespace paperloom_core::obsidian_export {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
namespace mw = paperloom_core::fetch::metadata_writer;

mw::MetadataYaml meta(std::string title, std::vector<std::string> authors = {}, std::optional<std::string> published = {}) {
  mw::MetadataYaml m;
  m.title = std::move(title);
  m.authors = std::move(authors);
  m.published = std::move(published);
  return m;
}

RenderedNote render(const mw::MetadataYaml& m, std::string citekey = "", std::vector<std::string> tags = {}) {
  NoteInput in;
  // The blank in the id makes its encoding visible: links built from it contain "p+1".
  in.id = "p 1";
  in.citekey = std::move(citekey);
  in.metadata = m;
  in.tags = std::move(tags);
  return render_note(in);
}

TEST(ObsidianFormat, QuotingTagsAndLinks) {
  EXPECT_EQ(yaml_quote("a \"b\" \\ \t\x07"), "\"a \\\"b\\\" \\\\ \\t\\u0007\"");
  // A target with a blank is put in angle brackets. One that holds angle brackets itself cannot
  // be, so they are percent-encoded.
  EXPECT_EQ(md_link("x", "a b"), "[x](<a b>)");
  EXPECT_EQ(md_link("x", "a<b>"), "[x](a%3Cb%3E)");
  // The id is encoded as a query value: the blank becomes "+", the slash %2F, and "é" its two
  // UTF-8 bytes.
  EXPECT_EQ(deep_link("p 1/é"), "paperloom://widget?route=paper&id=p+1%2F%C3%A9");
  auto n = render(meta("  A   title\nhere "), "", {"#ml", "machine learning", "2024", "a/b/", "ml"});
  // Five tags become three: the number-only 2024 is dropped, and "#ml" and "ml" are the same tag
  // once the "#" is gone. Blanks turn into hyphens and a trailing slash is removed.
  EXPECT_EQ(n.tags, (std::vector<std::string>{"ml", "machine-learning", "a/b"}));
  EXPECT_EQ(fresh_entry_text(n, "title"), "title: \"A title here\"\n");
  EXPECT_EQ(year_of(" 2019-05-01"), 2019);
  EXPECT_EQ(year_of("May 2019"), 2019);
  // Five digits in a row are not searched for a year inside them.
  EXPECT_EQ(year_of("no. 12345"), std::nullopt);
  EXPECT_EQ(year_of("spring"), std::nullopt);
}

TEST(ObsidianFormat, RegionLinks) {
  mw::MetadataYaml m = meta("T");
  m.arxiv_id = "2101.00001v2";
  auto n = render(m);
  // The link keeps the version v2, whereas paper_identifiers drops it for matching.
  EXPECT_EQ(fresh_entry_text(n, "url"), "url: \"https://arxiv.org/abs/2101.00001v2\"\n");
  EXPECT_NE(n.region.find("[arXiv](https://arxiv.org/abs/2101.00001v2)"), std::string::npos);
  EXPECT_EQ(n.region.find("[Web]"), std::string::npos);
  struct Case {
    std::string url;
    bool web;
  };
  // A web link needs the http or https scheme, in either case. A doi.org address gets none either.
  for (const auto& c : std::vector<Case>{{"https://example.org/x", true}, {"HTTP://example.org", true},
                                         {"https://doi.org/10.1/x", false}, {"javascript:alert(1)", false},
                                         {"file:///etc/passwd", false}}) {
    mw::MetadataYaml w = meta("T");
    w.url = c.url;
    EXPECT_EQ(render(w).region.find("[Web]") != std::string::npos, c.web) << c.url;
  }
  std::vector<std::string> authors;
  // One author more than the region shows: it stops after twelve with "et al.", while the front
  // matter still lists the thirteenth.
  for (int i = 1; i <= 13; ++i) authors.push_back("A" + std::to_string(i));
  auto many = render(meta("T", authors));
  EXPECT_NE(many.region.find("A11, A12, et al."), std::string::npos);
  EXPECT_NE(fresh_entry_text(many, "authors")->find("\"A13\""), std::string::npos);
  auto untitled = render(meta(""));
  EXPECT_NE(untitled.region.find("\n\n# \n\n"), std::string::npos);
  // The region ends at the marker without a line break, so that merge_note can swap it without
  // touching what follows.
  EXPECT_TRUE(untitled.region.ends_with("\n\n%% orvanta:end %%"));
}

TEST(ObsidianFormat, Annotations) {
  auto a = parse_annotations(R"({"highlights":[
      {"quote":" a <b> & c %% d ","areas":[{"pageIndex":2,"top":1,"left":2}],"color":"#ffe066","comment":"mine"},
      {"quote":"no page"},
      {"quote":"named","areas":[{"pageIndex":0}],"color":"yellow"},
      {"quote":"  "}],
    "freeText":[{"text":"note %% here","pageIndex":0,"y":5,"x":1}]})");
  // Five items go in and four come out, as the quote made of blanks is dropped. They are sorted by
  // page and then by position, with the one that has no page last.
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].text, "named");
  // The colour name "yellow" is not taken over, while the hex value of another highlight is.
  EXPECT_FALSE(a[0].colour);
  EXPECT_EQ(a[1].kind, AnnotationKind::Note);
  // Comes second: it shares the first page with "named", which has no position and so counts as 0,
  // and lies at y 5.
  EXPECT_EQ(a[2].page, 3u);
  EXPECT_EQ(a[2].colour, "#ffe066");
  // pageIndex counts from 0, so index 2 was page 3 above. Without areas there is no page, and the
  // heading is just "Highlight".
  EXPECT_FALSE(a[3].page);
  NoteInput in;
  in.id = "x";
  in.metadata = meta("T");
  in.annotations = a;
  auto n = render_note(in);
  // Quoted text is escaped for HTML, and "%%" is broken up because Obsidian would take it as the
  // start of a comment.
  EXPECT_NE(n.region.find("> [!quote] Page 3\n> <mark style=\"background: #ffe066\">a &lt;b&gt; &amp; c %\\% d</mark>\n>\n> mine\n"),
            std::string::npos)
      << n.region;
  EXPECT_NE(n.region.find("> [!note] Note, page 1\n> note %\\% here\n"), std::string::npos);
  EXPECT_NE(n.region.find("> [!quote] Highlight\n"), std::string::npos);
  EXPECT_TRUE(parse_annotations("not json").empty());
}

TEST(ObsidianMerge, KeepsUserTextAndOwnsOnlyItsKeys) {
  // Its region carries the ledger with the tags a and b and the alias key1, which the merge needs
  // to recognise them as exported.
  auto old_render = render(meta("Old"), "key1", {"a", "b"});
  // The user added keys, comments, tags and text around the region.
  const std::string note = "---\ntitle: 'Old'\nmine: 1\n# a comment\n\naliases: [mykey, key1]\ntags:\n  - a\n  - mine\n  - b\n"
         "title: \"dup\"\norvanta-id: \"p 1\"\n---\nBefore\n" +
         old_render.region + "\nAfter %% orvanta-tags: x %%\n";
  // Each case occurs once: tag a goes, b stays, c is new, and the alias changes from key1 to key2.
  auto fresh = render(meta("New"), "key2", {"b", "c"});
  auto merged = merge_note(note, fresh);
  ASSERT_TRUE(merged);
  // The second title is gone, while the comment and blank line after "mine" stay in place. The
  // citekey and the link were not in the note and come last.
  const std::string want_head = "---\ntitle: \"New\"\nmine: 1\n# a comment\n\naliases:\n  - \"mykey\"\n  - \"key2\"\n"
                                "tags:\n  - \"mine\"\n  - \"b\"\n  - \"c\"\norvanta-id: \"p 1\"\n"
                                "citekey: \"key2\"\norvanta-link: \"paperloom://widget?route=paper&id=p+1\"\n---\nBefore\n";
  EXPECT_EQ(merged->substr(0, want_head.size()), want_head) << *merged;
  // The line after the region looks like a ledger but lies outside it, so it is kept and not read.
  EXPECT_TRUE(merged->ends_with(fresh.region + "\nAfter %% orvanta-tags: x %%\n"));
  // Merging again changes nothing.
  EXPECT_EQ(merge_note(*merged, fresh), *merged);
  // Reformatted but equal values stay byte for byte.
  std::string same = "---\ntitle: 'New'\naliases: [\"key2\"]\ntags: [b, c]\norvanta-id: 'p 1'\ncitekey: key2\n"
                     "orvanta-link: \"paperloom://widget?route=paper&id=p+1\"\n---\n" + fresh.region + "\n";
  // Only quoting and list style differ from what would be written. The values are equal, so each
  // entry keeps its text.
  EXPECT_EQ(merge_note(same, fresh), same);
  EXPECT_FALSE(merge_note("no markers", fresh));
  // Both markers stand in a front matter value. The body has none, so there is no region to
  // replace.
  EXPECT_FALSE(merge_note("---\nx: \"%% orvanta:start %% %% orvanta:end %%\"\n---\nbody\n", fresh));
}

TEST(ObsidianMerge, CrlfAndMissingFrontMatter) {
  auto n = render(meta("T"));
  // The rendered note uses "\n" only, so each "\r\n" in the new parts must come from the
  // conversion.
  std::string crlf = "---\r\nmine: 1\r\n---\r\ntext\r\n%% orvanta:start %%\r\nold\r\n%% orvanta:end %%\r\ntail\r\n";
  auto m = merge_note(crlf, n);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->find('\n'), m->find("\r\n") + 1);
  for (std::size_t i = 0; i < m->size(); ++i) {
    if ((*m)[i] == '\n') {
      ASSERT_EQ((*m)[i - 1], '\r') << i;
    }
  }
  EXPECT_TRUE(m->starts_with("---\r\nmine: 1\r\ntitle: \"T\"\r\n"));
  EXPECT_TRUE(m->ends_with("%% orvanta:end %%\r\ntail\r\n"));
  // The first line opens a front matter that never closes. The text is then all body and gets a
  // new block in front, which is why two "---" lines meet below.
  auto open = merge_note("---\nno close\n%% orvanta:start %%\n%% orvanta:end %%\n", n);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->starts_with("---\ntitle: \"T\"\n"));
  EXPECT_NE(open->find("---\n---\nno close\n"), std::string::npos);
}

// The front matter an export writes is YAML that an outside reader (python3-yaml)
// reads back with the values it means, and a merge leaves everything outside
// what it owns byte for byte.
TEST(ObsidianMerge, FrontMatterRoundTripsThroughPyYaml) {
  // Holds what YAML quoting has to get right: quotes, a backslash, ": ", a tab and a control
  // character.
  mw::MetadataYaml m = meta("A \"quoted\" title: with \\ and \t tab \x07 bell", {"Doe, Jane", "Ünïcode Name"}, "2019-05-01");
  m.doi = "10.1234/ABC";
  m.venue = "Conf: 2019";
  auto n = render(m, "doe2019", {"ml", "#deep learning"});
  // Contains a "%%" pair that is not a marker, so a loose search for markers would show up here.
  const std::string user_before = "User text before: `code` %% not a marker %%\n";
  const std::string user_after = "\nUser text after.\n";
  std::string note = "---\nmine: keep me\n---\n" + user_before + "%% orvanta:start %%\nold\n%% orvanta:end %%" + user_after;
  auto merged = merge_note(note, n);
  ASSERT_TRUE(merged);
  TempDir d;
  write_file(d / "n.md", *merged);
  const char* script =
      "import sys, json, yaml\n"
      "t = open(sys.argv[1], encoding='utf-8').read()\n"
      "assert t.startswith('---\\n')\n"
      "end = t.index('\\n---\\n', 3)\n"
      "print(json.dumps(yaml.safe_load(t[4:end + 1]), sort_keys=True))\n";
  // Needs /usr/bin/python3 with the yaml module; without either the exit code check fails.
  auto r = paperloom_testing::run_process({"/usr/bin/python3", "-c", script, (d / "n.md").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = nlohmann::json::parse(r.out);
  EXPECT_EQ(v["title"], "A \"quoted\" title: with \\ and tab \x07 bell");  // white space collapsed
  EXPECT_EQ(v["authors"], (nlohmann::json{"Doe, Jane", "Ünïcode Name"}));
  // Compared with a number: the year has to be written unquoted, here taken from the date
  // 2019-05-01.
  EXPECT_EQ(v["year"], 2019);
  EXPECT_EQ(v["venue"], "Conf: 2019");
  EXPECT_EQ(v["doi"], "10.1234/ABC");
  EXPECT_EQ(v["tags"], (nlohmann::json{"ml", "deep-learning"}));
  EXPECT_EQ(v["aliases"], (nlohmann::json{"doe2019"}));
  EXPECT_EQ(v["orvanta-id"], "p 1");
  EXPECT_EQ(v["mine"], "keep me");
  // Searching from offset 3 passes the opening line, and the 5 added is the length of "\n---\n",
  // which leads to the first byte of the body.
  const auto body_at = merged->find("\n---\n", 3) + 5;
  EXPECT_EQ(merged->substr(body_at, user_before.size()), user_before);
  EXPECT_TRUE(merged->ends_with(user_after));
}

TEST(ObsidianNames, StemsAndSurnames) {
  // Slash, colon and question mark turn into blanks, which are then collapsed or trimmed.
  EXPECT_EQ(readable_stem(meta("A/B: test?", {"Smith, John"}, "2019-05-01"), ""), "Smith 2019 - A B test");
  // Zotero keeps a date as typed: the name keeps its year.
  EXPECT_EQ(readable_stem(meta("Bats", {"Ada Lovelace"}, "March 2019"), ""), "Lovelace 2019 - Bats");
  // The part after the comma is a suffix, so the last word before it is taken and not the whole
  // "van der Berg".
  EXPECT_EQ(surname::of("van der Berg, Jr."), "Berg");
  EXPECT_EQ(surname::of("Martin Luther King Jr."), "King");
  EXPECT_EQ(surname::of("Smith, J."), "Smith");
  EXPECT_EQ(readable_stem(meta("con"), ""), "con_");
  // Without a title the fallback is used, and without that the word "paper".
  EXPECT_EQ(readable_stem(meta(""), "key"), "key");
  EXPECT_EQ(readable_stem(meta(""), ""), "paper");
  // The slashes become blanks first, and then the leading dots and blanks are removed.
  EXPECT_EQ(sanitize_stem("../../etc/passwd"), "etc passwd");
  EXPECT_EQ(sanitize_stem("..."), "");
  std::string long_title;
  for (int i = 0; i < 30; ++i) long_title += "word ";
  const std::string s = sanitize_stem(long_title);
  // The title is plain ASCII, so size() equals the number of characters. The first 100 end in a
  // blank, and cutting there leaves 99.
  EXPECT_LE(s.size(), 100u);
  EXPECT_GE(s.size(), 50u);
  EXPECT_FALSE(s.ends_with(" "));
  EXPECT_EQ(paper_identifiers(std::string(" 10.1/AbC "), std::string("2101.00001v3")),
            (std::vector<std::string>{"doi:10.1/abc", "arxiv:2101.00001"}));
  // No digits follow the "v", so it is not read as a version.
  EXPECT_EQ(paper_identifiers({}, std::string("2101.00001v")), (std::vector<std::string>{"arxiv:2101.00001v"}));
}

TEST(ObsidianNames, FolderIndexAndAllocation) {
  TempDir d;
  write_file(d / "b.md", "---\norvanta-id: X\ndoi: 10.1/q\n---\n");
  // Written second, and with the id quoted, yet it wins X because names are sorted before they are
  // indexed.
  write_file(d / "a.md", "---\norvanta-id: 'X'\n---\n");
  write_file(d / "Notes.MD", "plain");
  write_file(d / "paper.md", "");
  // A directory does not enter the index. Only the check of the folder itself can find this name
  // taken.
  fs::create_directories(d / "paper-2.md");
  auto ix = scan_folder(d.path());
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->by_id.at("X"), "a.md");
  EXPECT_TRUE(ix->is_taken("notes.md"));
  // The name is taken, but the file has no front matter and so no paper owns it.
  EXPECT_FALSE(ix->has_id_owner("notes.md"));
  // b.md lost the id to a.md but can still be found by its DOI.
  EXPECT_EQ(ix->by_identifier.at("doi:10.1/q").front().first, "b.md");
  EXPECT_EQ(allocate_filename("paper", *ix, d.path()), "paper-3.md");
}

// The library lies inside the vault, so links from a note to a paper's files can be relative.
// GoogleTest makes a new fixture object, and with it new folders, for each test.
class ObsidianRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(vault.path() / "Library");
    root = vault.path() / "Library";
  }
  // Calling it again for the same id overwrites the metadata, which is how the tests change the
  // library between runs.
  void paper(const std::string& id, const std::string& yaml) { write_file(root / id / "metadata.yaml", yaml); }
  Result<ObsidianExportSummary> run(std::vector<ObsidianExportPaper> papers, std::string sub = "Papers") {
    return export_papers(root, vault.path().string(), sub, papers);
  }
  TempDir vault;
  fs::path root;
};

TEST_F(ObsidianRun, CreateMergeSkipAndFail) {
  paper("p1", "title: One\ndoi: 10.1/one\n");
  paper("p2", "title: Two\n");
  write_file(root / "p1/notes.md", "my notes");
  write_file(root / "p1/tags.yaml", "tags: [ml, '#x']\n");
  // Covers the outcomes in one call: p1 is given twice and the first citekey counts, ".." and
  // "x/y" are no valid ids, and "gone" has no folder. The blanks around the subfolder parts are
  // trimmed.
  auto r = run({{"p2", ""}, {"p1", "one"}, {"p1", "ignored"}, {"..", ""}, {"x/y", ""}, {"gone", ""}}, " Papers / 2024 ");
  ASSERT_THAT(r, IsOk());
  const fs::path dir = vault.path() / "Papers/2024";
  EXPECT_EQ(r->dir, dir.string());
  // The names do not come in the order of the request, which had p2 first.
  EXPECT_EQ(r->created, (std::vector<std::string>{"One.md", "Two.md"}));
  ASSERT_EQ(r->failed.size(), 2u);
  EXPECT_EQ(r->failed[0].error, "invalid paper id: \"..\"");
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(r->skipped[0].reason, SkipReason::NotInLibrary);
  const std::string one = read_file(dir / "One.md");
  EXPECT_NE(one.find("citekey: \"one\""), std::string::npos);
  // The link climbs the two levels of Papers/2024 to the vault before it goes down into the
  // library.
  EXPECT_NE(one.find("[Paper notes](../../Library/p1/notes.md)"), std::string::npos) << one;

  // The user edits the note; a second run keeps the edits and changes nothing else.
  write_file(dir / "One.md", one + "My own line.\n");
  auto again = run({{"p1", "one"}, {"p2", ""}}, "Papers/2024");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->unchanged, 2u);
  EXPECT_EQ(read_file(dir / "One.md"), one + "My own line.\n");

  // New metadata: only the owned parts change.
  paper("p1", "title: One renamed\ndoi: 10.1/one\n");
  auto upd = run({{"p1", "one"}}, "Papers/2024");
  ASSERT_TRUE(upd);
  // The note keeps its file name although the title has changed, so links to it in the vault stay
  // valid.
  EXPECT_EQ(upd->updated, std::vector<std::string>{"One.md"});
  const std::string after = read_file(dir / "One.md");
  EXPECT_NE(after.find("title: \"One renamed\""), std::string::npos);
  EXPECT_TRUE(after.ends_with("My own line.\n"));

  // Markers removed: skipped, left alone.
  write_file(dir / "Two.md", "---\norvanta-id: p2\n---\nuser only\n");
  auto sk = run({{"p2", ""}}, "Papers/2024");
  ASSERT_TRUE(sk);
  ASSERT_EQ(sk->skipped.size(), 1u);
  // The id in the front matter still finds the note, but merge_note has no region to replace. The
  // paper is skipped and no second note is made.
  EXPECT_EQ(sk->skipped[0].reason, SkipReason::MarkersMissing);
  EXPECT_EQ(read_file(dir / "Two.md"), "---\norvanta-id: p2\n---\nuser only\n");

  // The paper left the library and came back under another id with the same DOI.
  fs::remove_all(root / "p1");
  paper("p9", "title: Something else\ndoi: 10.1/ONE\n");
  auto moved = run({{"p9", ""}}, "Papers/2024");
  ASSERT_TRUE(moved);
  // Nothing in the folder carries the id p9. The note is found by its DOI, which matches although
  // the case differs, and is updated in place of a new one.
  EXPECT_EQ(moved->updated, std::vector<std::string>{"One.md"});
  EXPECT_NE(to_json(*moved).dump().find("\"unchanged\":0"), std::string::npos);
}

TEST_F(ObsidianRun, RefusesPathsOutsideTheVault) {
  EXPECT_EQ(export_papers(root, "relative/vault", "", {}).error().display(), "the Obsidian vault path must be absolute");
  EXPECT_EQ(export_papers(root, "/no/such/vault", "", {}).error().display(), "Obsidian vault folder not found: /no/such/vault");
  EXPECT_EQ(run({}, "a/../b").error().display(), "invalid folder name in vault subfolder: \"..\"");
  auto empty = run({});
  ASSERT_TRUE(empty);
  // A run without papers succeeds and does not even create the subfolder.
  EXPECT_FALSE(fs::exists(vault.path() / "Papers"));

  // A sub-folder that is a link out of the vault is not written into.
  TempDir outside;
  fs::create_symlink(outside.path(), vault.path() / "Out");
  paper("p1", "title: One\n");
  auto linked = run({{"p1", ""}}, "Out");
  // A link as the subfolder fails the whole run, not the single paper.
  ASSERT_FALSE(linked);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A note that is a link is not written through.
  fs::create_directories(vault.path() / "Papers");
  write_file(outside / "target.md", "theirs");
  fs::create_symlink(outside / "target.md", vault.path() / "Papers/One.md");
  auto through = run({{"p1", ""}});
  // A link in place of one note does not fail the run.
  ASSERT_TRUE(through);
  EXPECT_EQ(read_file(outside / "target.md"), "theirs");
  // Creating nothing or choosing another name are both accepted; what matters is that the link's
  // own name is not reported as created.
  EXPECT_TRUE(through->created.empty() || through->created[0] != "One.md");
}

}  // namespace
}  // namespace paperloom_core::obsidian_export
