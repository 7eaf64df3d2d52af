/*
 * Checks the research graph bottom up: the hash, the scan of notes for links, the assembly of
 * nodes and edges, the JSON forms, and last the fingerprint and the store that answers repeated
 * builds. Early tests feed hand-made text and structs to pure functions, while the scan and cache
 * tests write real files into temporary folders and run the same steps end to end. The cache tests
 * share process-wide state, a store and an assembly counter, which their fixture resets around
 * each test. Expected edges and node ids are mostly compared as ordered lists, so a change of
 * order fails as surely as a change of content.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/db/connections.h"
#include "core/db/index.h"
#include "core/graph/assemble.h"
#include "core/graph/cache.h"
#include "core/graph/follow.h"
#include "core/graph/notes_scan.h"
#include "core/graph/siphash.h"
#include "core/graph/types_json.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/process.h"

using paperloom_testing::IsOk;

namespace paperloom_core::graph {
namespace {

namespace fs = std::filesystem;
namespace ns = notes_scan;
using namespace types;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// Fills a PaperBrief by position, so the order id, folder, title, published must stay that of the
// struct. A title or date left out is absent, which is not the same input as an empty string; the
// assembly tests use both.
PaperBrief brief(std::string id, std::string folder, std::optional<std::string> title = {},
                 std::optional<std::string> published = {}) {
  return {std::move(id), std::move(folder), std::move(title), std::move(published)};
}

// ---------- SipHash-1-3 against Python's hash of bytes (zero key with PYTHONHASHSEED=0) ----------

TEST(SipHash13, MatchesPythonBytesHash) {
  // The lengths 7, 8 and 9 sit on either side of the eight-byte word SipHash consumes, so the
  // handling of a partial last word is exercised. The binary input needs its explicit length 3,
  // since its first byte is NUL and a plain literal would end there as an empty string.
  const std::vector<std::string> inputs = {"a", "abc", "1234567", "12345678", "123456789", "hello world, this is longer",
                                           std::string("\x00\xff\x01", 3), std::string(1000, 'x')};
  // Python's hash is a signed number; the mask turns it into its unsigned 64-bit form and %016x
  // keeps leading zeros, so each line can be compared with hex() as text.
  std::string script = "import sys\nfor a in sys.argv[1:]:\n    print('%016x' % (hash(bytes.fromhex(a)) & (2**64-1)))\n";
  // The seed variable has to be in the interpreter's environment when it starts, hence the detour
  // over env. Without it Python salts the hash of bytes afresh in each process and no fixed value
  // could be expected.
  std::vector<std::string> argv = {"/usr/bin/env", "PYTHONHASHSEED=0", "/usr/bin/python3", "-c", script};
  for (const auto& in : inputs) {
    std::string hex;
    // Inputs travel as hex because a process argument cannot hold a NUL byte. Going through
    // unsigned char keeps a byte such as 0xff at two digits, and the zero padding writes 0x01 as
    // "01", as fromhex needs pairs.
    for (unsigned char c : in) hex += fmt::format("{:02x}", c);
    argv.push_back(hex);
  }
  auto r = paperloom_testing::run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> want;
  std::size_t start = 0;
  // Python's print ends each line with a newline, so the search finds one each round and start
  // lands exactly on the end of the output after the last line.
  while (start < r.out.size()) {
    auto nl = r.out.find('\n', start);
    want.push_back(r.out.substr(start, nl - start));
    start = nl + 1;
  }
  // Has to stop the test on a mismatch, since the loop below indexes want by the position of the
  // input.
  ASSERT_EQ(want.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Python answers -2 for a hash of -1; no input here hashes to that.
    SipHasher13 whole;
    whole.write(inputs[i]);
    EXPECT_EQ(whole.hex(), want[i]) << i;
    // Fed in pieces, the state gives the same value.
    SipHasher13 parts;
    // One byte per call is the hardest split: the hasher must carry an unfinished word from call
    // to call and may mix it in only once eight bytes have come together.
    for (char c : inputs[i]) parts.write(std::string_view(&c, 1));
    EXPECT_EQ(parts.hex(), want[i]) << i;
  }
}

// ---------- notes scan ----------

TEST(NotesScanPaths, ResolveDecodeAndNames) {
  // The target is taken relative to the folder of the linking note: from /lib/notes/a, ".." leads
  // to /lib/notes, then the fragment is cut and %20 becomes a space. A target whose escapes cannot
  // be decoded, such as %ZZ.md, is kept as written instead of being dropped.
  EXPECT_EQ(ns::resolve_relative_md("../b/My%20Note.md#part", "/lib/notes/a/x.md"), "/lib/notes/b/My Note.md");
  EXPECT_EQ(ns::resolve_relative_md("b.md", "/r/notes/a.md"), "/r/notes/b.md");
  EXPECT_EQ(ns::resolve_relative_md("./sub/../b.md#h", "/r/notes/a.md"), "/r/notes/b.md");
  EXPECT_EQ(ns::resolve_relative_md("%ZZ.md", "/r/notes/a.md"), "/r/notes/%ZZ.md");
  EXPECT_EQ(ns::resolve_relative_md("../../../../x.md", "/r/notes/a.md"), "/x.md");  // never above the root
  EXPECT_EQ(ns::resolve_relative_md("y.md", "C:\\lib\\n.md"), "C:\\lib\\y.md");
  EXPECT_EQ(ns::percent_decode("a%20b"), "a b");
  // An escape cut short by the end of the text passes through unchanged, while a full-length one
  // with wrong digits, as on the next line, fails the whole decode.
  EXPECT_EQ(ns::percent_decode("a%2"), "a%2");
  EXPECT_EQ(ns::percent_decode("a%zz"), std::nullopt);
  EXPECT_EQ(ns::percent_decode("%ff"), std::nullopt);  // not UTF-8
  EXPECT_EQ(ns::basename_no_ext("a/b/Note.MD"), "Note");
  // Backslashes separate folders too, and only the md extension is removed, in whatever case;
  // other extensions stay part of the name.
  EXPECT_EQ(ns::basename_no_ext("a\\b\\x.txt"), "x.txt");
  // The file name is simply appended, so a trailing slash of the folder shows up doubled. Code
  // that compares such paths has to reckon with both spellings.
  EXPECT_EQ(ns::paper_note_path("/lib/p1/"), "/lib/p1//notes.md");
  // The lookup ignores case and trailing slashes of the folder: /R/Papers/P42// is found from
  // /r/papers/p42. Any md file directly in the folder stands for the paper, not just notes.md.
  ns::FolderMap folders = ns::folder_map({brief("42", "/R/Papers/P42//")});
  EXPECT_EQ(ns::paper_id_for_folder_note("/r/papers/p42/MyNotes.MD", folders), "42");
  EXPECT_EQ(ns::paper_id_for_folder_note("/r/papers/p42/notes.txt", folders), std::nullopt);
}

TEST(NotesScanEdges, TargetsThatCountAndThoseThatDoNot) {
  ns::FolderMap folders = ns::folder_map({brief("p9", "/r/P9")});
  const std::string text =
      "[x](b.md) [y](./sub/../b.md#h) [z](%ZZ.md) [self](a.md) [w](https://e.org/x.md) [t](#top) "
      "[p](PL://Paper/42) [e](pl://paper/) [o](pl://note/1) [f](../P9/notes.md) [n](plain)\n"
      "![[sub/x.md]] ![[x]] ![[x.md|y]]";
  auto edges = ns::extract_edges("/r/notes/a.md", text, folders);
  std::vector<ns::Edge> want = {
      {"/r/notes/a.md", "/r/notes/b.md", false},  {"/r/notes/a.md", "/r/notes/b.md", false},
      {"/r/notes/a.md", "/r/notes/%ZZ.md", false}, {"/r/notes/a.md", "pl://paper/42", true},
      {"/r/notes/a.md", "pl://paper/p9", true},    {"/r/notes/a.md", "/r/notes/sub/x.md", false},
  };
  EXPECT_EQ(edges, want);
}

// Names match without regard to case and to blanks around a title, and the part after "|" or "#"
// is ignored for the match. Embeds that name an md file come first in the result, before the wiki
// links in text order. [[Nowhere]], the self link [[a]], the blank name and [[1]] followed by a
// web address yield nothing, and neither does [[notes]], although /r/P9/notes.md is among the
// names.
TEST(NotesScanEdges, WikiLinksFollowTheNotesAndPapersTheyName) {
  ns::FolderMap folders = ns::folder_map({brief("p9", "/r/P9")});
  const ns::WikiNames names = ns::wiki_names({"/r/notes/a.md", "/r/notes/Plan.md", "/r/notes/sub/Deep.md", "/r/P9/notes.md"},
                                             {brief("p9", "/r/P9", " Kangaroo Citations ")});
  const std::string text =
      "[[Plan]] [[plan|the plan]] [[sub/Deep#Method]] [[kangaroo citations]] [[Nowhere]] [[a]] ![[Plan]] "
      "![[sub/Deep.md]] [[notes]] [[1]](https://e.org) [[ ]]";
  std::vector<ns::Edge> want = {
      {"/r/notes/a.md", "/r/notes/sub/Deep.md", false},  // the embed, taken as before
      {"/r/notes/a.md", "/r/notes/Plan.md", false},      {"/r/notes/a.md", "/r/notes/Plan.md", false},
      {"/r/notes/a.md", "/r/notes/sub/Deep.md", false},  {"/r/notes/a.md", "pl://paper/p9", true},
      {"/r/notes/a.md", "/r/notes/Plan.md", false},
  };
  EXPECT_EQ(ns::extract_edges("/r/notes/a.md", text, folders, &names), want);
  // Without the names, "[[…]]" links are not followed at all.
  EXPECT_EQ(ns::extract_edges("/r/notes/a.md", "[[Plan]] [[kangaroo citations]]", folders), std::vector<ns::Edge>{});
}

TEST(NotesScan, WikiLinksOfALibraryJoinItsNotesAndPapers) {
  TempDir d;
  const fs::path r = d.path();
  write_file(r / "notes/a.md", "See [[Plan]], [[Plan|again]], [[Deep Nets]] and [[Nowhere]].");
  write_file(r / "notes/Plan.md", "plan");
  write_file(r / "P1/notes.md", "my notes on [[Plan]]");
  auto scan = ns::scan(r, {brief("P1", (r / "P1").string(), "Deep Nets")});
  const std::string a = (r / "notes/a.md").string(), plan = (r / "notes/Plan.md").string(), p1 = (r / "P1/notes.md").string();
  std::set<std::pair<std::string, std::string>> links;
  for (const auto& l : scan.links) links.insert({l.from, l.to});
  EXPECT_EQ(links, (std::set<std::pair<std::string, std::string>>{{a, plan}, {a, "pl://paper/P1"}, {p1, plan}}));
}

TEST(NotesScan, WalkAndScanOfALibrary) {
  TempDir d;
  const fs::path r = d.path();
  write_file(r / "notes/a.md", "[b](b.md) [b again](b.md) [paper](pl://paper/P1)");
  write_file(r / "notes/b.md", "[a](a.md)");
  write_file(r / "notes/Idea.MD", "idea");
  write_file(r / "notes/empty.md", "");
  write_file(r / "notes/bad.md", "\xff\xfe");
  write_file(r / "notes/.hidden.md", "x");
  write_file(r / "notes/.obsidian/x.md", "x");
  write_file(r / "notes/node_modules/y.md", "x");
  write_file(r / "notes/readme.MD.bak", "x");
  // A folder holding this marker file is walked only at its own level: node/a.md is found, while
  // node/clone/b.md below it is not.
  write_file(r / "notes/node/.universe-repo.json", "{}");
  write_file(r / "notes/node/a.md", "x");
  write_file(r / "notes/node/clone/b.md", "x");
  write_file(r / "P1/notes.md", "my notes");
  write_file(r / "P2/notes.md", "  ");
  // The folder's path begins with the library's own path text, as in /tmp/x and /tmp/x-outside. A
  // check by bare string prefix would take it for a part of the library; the scan must not read
  // this note although a paper points to it.
  write_file(d.path().parent_path() / (d.path().filename().string() + "-outside/notes.md"), "secret");

  auto walked = ns::walk_notes_dir(r / "notes");
  std::set<std::string> names;
  for (const auto& p : walked) names.insert(fs::relative(p, r / "notes").string());
  EXPECT_EQ(names, (std::set<std::string>{"a.md", "b.md", "Idea.MD", "empty.md", "bad.md", "node/a.md"}));
  EXPECT_TRUE(ns::walk_notes_dir(r / "missing").empty());

  const std::string outside = d.path().string() + "-outside";
  // The walk lists empty.md and bad.md, but the scan leaves both out, the one having no bytes and
  // the other not being UTF-8. A note of blanks only, as in P2, still counts. A paper's note is
  // labelled with the trimmed title, inner double blanks kept, or with the file name when there is
  // no title.
  auto scan = ns::scan(r, {brief("P1", (r / "P1").string(), " Deep  Nets "), brief("P2", (r / "P2").string()),
                           brief("X", outside, "Outside")});
  fs::remove_all(outside);
  std::map<std::string, std::string> labels;
  for (const auto& n : scan.notes) labels[fs::path(n.path).lexically_relative(r).string()] = n.label;
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"notes/a.md", "a"},
                                                        {"notes/b.md", "b"},
                                                        {"notes/Idea.MD", "Idea"},
                                                        {"notes/node/a.md", "a"},
                                                        {"P1/notes.md", "Deep  Nets"},
                                                        {"P2/notes.md", "notes"}}));
  const std::string a = (r / "notes/a.md").string(), b = (r / "notes/b.md").string();
  std::vector<ns::NoteLink> from_a;
  for (const auto& l : scan.links) {
    if (l.from == a) from_a.push_back(l);
  }
  // The two links from a to b have become one here, unlike in the raw edges that extract_edges
  // returns.
  EXPECT_EQ(from_a, (std::vector<ns::NoteLink>{{a, b}, {a, "pl://paper/P1"}}));
  EXPECT_EQ(scan.links.size(), 3u);  // b -> a as well
}

// ---------- assembly ----------

struct World {
  // One set of inputs for the assembly, kept together so that a test can set just the parts it
  // needs and leave the rest empty.
  std::vector<PaperBrief> papers;
  std::vector<db::connections::InternalEdge> internal;
  db::connections::ExternalIndex external;
  ns::NotesScan notes;
  std::vector<ManualLinkSeed> manual;
  // Const and without side effects on the inputs, so that one world can be assembled again under
  // different roots and the results compared.
  ResearchGraphData run(const GraphRoot& root = {}) const {
    return assemble::assemble(papers, root, internal, external, notes, manual);
  }
};

// Takes the bare id from behind the first colon, so "doi:10.1/two" gives "10.1/two". The kind is
// fixed to doi, so keys passed here should be DOIs. Adding the same key twice replaces the earlier
// target.
void add_external(World& w, const std::string& key, std::optional<std::string> label, std::vector<std::string> citing) {
  db::connections::ExternalTarget t;
  t.dst_canon = key;
  t.dst_kind = "doi";
  t.bare_id = key.substr(key.find(':') + 1);
  t.dst_label = std::move(label);
  t.citing = std::move(citing);
  w.external[key] = t;
}

std::vector<std::string> ids(const ResearchGraphData& g) {
  std::vector<std::string> out;
  for (const auto& n : g.nodes) out.push_back(n.id);
  return out;
}

// Mutual citations fold into one edge that keeps the direction met first: P to Q stays, Q to P is
// dropped. An outside work becomes a ghost only when at least two papers of the library cite it;
// "one" has a single citing paper and vanishes, and "two" keeps P and Q while the unknown "nobody"
// is ignored.
TEST(Assemble, PapersCitationsAndGhosts) {
  World w;
  w.papers = {brief("P", "/r/P", " P title ", "2000-01-01"), brief("Q", "/r/Q", "", "version 2 (2020)"),
              brief("R", "/r/R", "R", "2010"), brief("S", "/r/S", {}, "1799")};
  w.internal = {{"P", "Q"}, {"Q", "P"}, {"R", "P"}, {"S", "P"}};
  add_external(w, "doi:10.1/one", "Only once", {"P"});
  add_external(w, "doi:10.1/two", "  ", {"P", "Q", "nobody"});
  auto g = w.run();
  ASSERT_EQ(ids(g), (std::vector<std::string>{"pl://paper/P", "pl://paper/Q", "pl://paper/R", "pl://paper/S",
                                              "pl://external/doi:10.1/two"}));
  EXPECT_EQ(g.nodes[0].label, "P title");
  EXPECT_EQ(g.nodes[1].label, "Paper");
  // The hue runs linearly over the span of years, from 220 at the oldest to 10 at the newest, and
  // the lightness from 62 to 56. The year 2010 lies halfway between 2000 and 2020, hence hue 115
  // and lightness 59. S has no usable year, so it gets the grey and does not widen the span.
  EXPECT_EQ(g.nodes[0].fill, "hsl(220.0 85% 62.0%)");
  EXPECT_EQ(g.nodes[1].fill, "hsl(10.0 85% 56.0%)");
  EXPECT_EQ(g.nodes[2].fill, "hsl(115.0 85% 59.0%)");
  EXPECT_EQ(g.nodes[3].fill, "#94a3b8");
  EXPECT_EQ(g.nodes[4].label, "10.1/two");
  EXPECT_EQ(g.nodes[4].kind, "ghost");
  EXPECT_FALSE(g.nodes[0].ring);
  std::vector<ForceEdge> want = {{"pl://paper/P", "pl://paper/Q", false},
                                 {"pl://paper/R", "pl://paper/P", false},
                                 {"pl://paper/S", "pl://paper/P", false},
                                 {"pl://paper/P", "pl://external/doi:10.1/two", true},
                                 {"pl://paper/Q", "pl://external/doi:10.1/two", true}};
  EXPECT_EQ(g.edges, want);
  EXPECT_EQ(g.meta.paper_count, 4u);
  EXPECT_EQ(g.meta.ghost_count, 1u);
  EXPECT_EQ(g.meta.min_year, 2000);
  EXPECT_EQ(g.meta.max_year, 2020);
  // Assembly leaves the fingerprint empty; it is filled in by the cache layer, which knows the
  // inputs' stamps.
  EXPECT_EQ(g.meta.fingerprint, "");
}

// A year is a run of exactly four digits within an accepted range: eight digits in a row do not
// count, and neither do three. A run out of range does not end the search, so "1650, 2010" goes on
// to 2010.
TEST(Assemble, YearsInPublishedTexts) {
  EXPECT_EQ(assemble::year_in("2019-05-01"), 2019);
  EXPECT_EQ(assemble::year_in("May 2019"), 2019);
  EXPECT_EQ(assemble::year_in("version 2 (2019)"), 2019);
  EXPECT_EQ(assemble::year_in("20190501"), std::nullopt);
  EXPECT_EQ(assemble::year_in("1799"), std::nullopt);
  EXPECT_EQ(assemble::year_in("1650, 2010"), 2010);
  EXPECT_EQ(assemble::year_in("201"), std::nullopt);
}

// Under the global root, papers and notes without a link are left out, here Z and c.md. The note
// lonely.md stays although its only link leads to a missing note and gives no edge. Manual links
// are dropped when an end is unknown, when both ends are equal, or when they name the LaTeX
// document, which is no node here.
TEST(Assemble, NotesManualLinksAndRoots) {
  World w;
  w.papers = {brief("P", "/r/P", "P", "2001"), brief("Q", "/r/Q", "Q", "2001"), brief("Z", "/r/Z", "Z")};
  w.notes.notes = {{"/r/notes/a.md", "a"}, {"/r/notes/b.md", "b"}, {"/r/notes/lonely.md", "lonely"}, {"/r/notes/c.md", "c"}};
  w.notes.links = {{"/r/notes/a.md", "pl://paper/P"}, {"/r/notes/lonely.md", "/r/notes/missing.md"}};
  w.manual = {{"pl://paper/P", "pl://paper/Q"}, {"/r/notes/b.md", "/r/notes/a.md"}, {"pl://latex-doc", "/r/notes/a.md"},
              {"pl://paper/nope", "pl://paper/P"}, {"/r/notes/a.md", "/r/notes/a.md"}};
  auto g = w.run();
  EXPECT_EQ(ids(g), (std::vector<std::string>{"pl://paper/P", "pl://paper/Q", "/r/notes/a.md", "/r/notes/b.md",
                                              "/r/notes/lonely.md"}));
  // Both dated papers are from 2001, so there is no span of years to spread hues over and a fixed
  // colour is used.
  EXPECT_EQ(g.nodes[0].fill, "#60a5fa");
  std::vector<ForceEdge> want = {{"pl://paper/P", "pl://paper/Q", false},
                                 {"/r/notes/a.md", "pl://paper/P", true},
                                 {"/r/notes/b.md", "/r/notes/a.md", false}};
  EXPECT_EQ(g.edges, want);

  // Note root: only its connected part; counts follow what remains.
  auto n = w.run(GraphRoot{NoteRoot{"/r/notes/b.md"}});
  // From b the links lead to a, on to P and then to Q; lonely.md is not reached and drops out.
  EXPECT_EQ(ids(n), (std::vector<std::string>{"pl://paper/P", "pl://paper/Q", "/r/notes/a.md", "/r/notes/b.md"}));
  EXPECT_TRUE(n.nodes[3].is_root);
  EXPECT_EQ(n.nodes[3].ring, "solid");
  EXPECT_EQ(n.nodes[3].ring_color, "#facc15");
  EXPECT_EQ(n.meta.paper_count, 2u);
  EXPECT_EQ(n.meta.note_count, 2u);

  // A paper root without links is the one root node; an unknown one gives nothing.
  auto z = w.run(GraphRoot{PaperRoot{"Z"}});
  ASSERT_EQ(ids(z), (std::vector<std::string>{"pl://paper/Z"}));
  EXPECT_TRUE(z.nodes[0].is_root);
  auto none = w.run(GraphRoot{PaperRoot{"unknown"}});
  EXPECT_TRUE(none.nodes.empty());
  EXPECT_TRUE(none.edges.empty());
  // The years are taken from the papers handed in, not from the nodes that remain, so even an
  // empty graph reports 2001. The counts behave the other way round.
  EXPECT_EQ(none.meta.min_year, 2001);
}

// References decide what is in the graph: U cites P but is not referenced, so it stays out, while
// a.md stays because it links to Q. A reference without a paper id becomes a ghost by its trimmed
// canon, and one mention is enough. The second seed with the same canon is merged into the first,
// whose missing title leaves the canon as label. Seeds with neither id nor canon, or with an
// unknown paper id, give nothing.
TEST(Assemble, LatexRoot) {
  World w;
  w.papers = {brief("P", "/r/P", "P"), brief("Q", "/r/Q", "Q"), brief("U", "/r/U", "U")};
  w.internal = {{"U", "P"}};
  w.notes.notes = {{"/r/notes/a.md", "a"}};
  w.notes.links = {{"/r/notes/a.md", "pl://paper/Q"}};
  LatexRoot root{"  ", {{"P", {}, {}, {}}, {"Q", {}, {}, {}}, {{}, " doi:10.9/x ", {}, 2001},
                        {{}, "doi:10.9/x", "dup", {}}, {{}, {}, "no canon", {}}, {"missing", "doi:1/m", {}, {}}}};
  auto g = w.run(GraphRoot{root});
  EXPECT_EQ(ids(g), (std::vector<std::string>{"pl://paper/P", "pl://paper/Q", "/r/notes/a.md",
                                              "pl://external/doi:10.9/x", "pl://latex-doc"}));
  EXPECT_EQ(g.nodes[3].label, "doi:10.9/x");
  EXPECT_EQ(g.nodes[4].label, "LaTeX document");
  EXPECT_TRUE(g.nodes[4].is_root);
  std::vector<ForceEdge> want = {{"/r/notes/a.md", "pl://paper/Q", true},
                                 {"pl://latex-doc", "pl://paper/P", false},
                                 {"pl://latex-doc", "pl://paper/Q", false},
                                 {"pl://latex-doc", "pl://external/doi:10.9/x", true}};
  EXPECT_EQ(g.edges, want);
  // Five nodes but a sum of four: the document's own node is in none of the three counts.
  EXPECT_EQ(g.meta.paper_count, 2u);
  EXPECT_EQ(g.meta.note_count, 1u);
  EXPECT_EQ(g.meta.ghost_count, 1u);
}

// ---------- records ----------

TEST(GraphRecords, ReadAndWrite) {
  struct Case {
    std::string json;
    std::optional<GraphRoot> root;  // nothing: the read fails
    std::string error;
  };
  // Each root can be read as an object or as an array that starts with the kind and lists the
  // fields in order. Surplus keys are ignored, as paperId is for the global root, whereas a
  // missing required field fails the read.
  const std::vector<Case> cases = {
      {R"({"kind":"global","paperId":"x"})", GraphRoot{GlobalRoot{}}, ""},
      {R"({"kind":"paper","paperId":"p"})", GraphRoot{PaperRoot{"p"}}, ""},
      {R"(["note","/n.md"])", GraphRoot{NoteRoot{"/n.md"}}, ""},
      {R"(["latex","L",[]])", GraphRoot{LatexRoot{"L", {}}}, ""},
      {R"({"kind":"latex","label":"L","refs":[{}]})", GraphRoot{LatexRoot{"L", {LatexRefSeed{}}}}, ""},
      {R"({"kind":"paper"})", std::nullopt, "missing field `paperId`"},
      {R"(["note"])", std::nullopt, "invalid length"},
      {R"({"kind":"other"})", std::nullopt, "unknown variant `other`, expected one of `global`, `paper`, `note`, `latex`"},
      {R"({"paperId":"p"})", std::nullopt, "missing field `kind`"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<GraphRoot>(c.json);
    if (c.root) {
      ASSERT_THAT(r, IsOk()) << c.json;
      EXPECT_EQ(*r, *c.root) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
  auto p = json::read_text<PaperBrief>(R"({"id":"a","folderPath":"/f","title":null})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->title);
  // Trailing optional fields may be left off the array form, unlike the required path of a note
  // root above.
  auto arr = json::read_text<PaperBrief>(R"(["a","/f"])");
  ASSERT_TRUE(arr);

  ResearchGraphData g;
  g.nodes.push_back(ForceNode{"x", "note", "X", std::nullopt, std::nullopt, std::nullopt, false});
  // The keys fill and ringColor disappear when absent, but ring, minYear and maxYear are written
  // as null. Readers of the JSON see this difference, so it has to be kept.
  EXPECT_EQ(json::dump_compact(to_json(g)),
            R"({"nodes":[{"id":"x","kind":"note","label":"X","ring":null,"isRoot":false}],"edges":[],)"
            R"("meta":{"paperCount":0,"noteCount":0,"ghostCount":0,"minYear":null,"maxYear":null,"fingerprint":""}})");
}

// The stored answer text, head + fingerprint + tail, is byte for byte what the
// compact writer makes of the graph: escapes, invalid UTF-8, absent keys, nulls.
TEST(GraphRecords, AnswerTextIsTheWrittenGraph) {
  auto node = [](std::string id, std::string label, std::optional<std::string> fill, bool root) {
    return ForceNode{std::move(id), "paper", std::move(label), std::move(fill),
                     root ? std::optional<std::string>("solid") : std::nullopt,
                     root ? std::optional<std::string>("#facc15") : std::nullopt, root};
  };
  struct Case {
    std::string name;
    ResearchGraphData graph;
  };
  ResearchGraphData plain;
  plain.nodes = {node("pl://paper/a", "A plain title", "hsl(220.0 85% 62.0%)", true), node("/n/x.md", "x", {}, false)};
  plain.edges = {{"pl://paper/a", "/n/x.md", true}, {"/n/x.md", "pl://paper/a", false}};
  plain.meta = {2, 1, 0, 1999, 2024, "0123456789abcdef"};
  ResearchGraphData odd;
  // The blank after \x01 and after \xfe is needed: a hex escape in C++ swallows all following hex
  // digits, and both the c of "ctl" and the b of "bad" are such digits.
  odd.nodes = {node("pl://paper/q\"uote", "back\\slash \t tab \n line \x01 ctl", {}, false),
               node("/n/caf\xc3\xa9.md", "caf\xc3\xa9 \xe2\x80\x94 \xff\xfe bad", "#fbbf24", false)};
  odd.edges = {{"pl://paper/q\"uote", "/n/caf\xc3\xa9.md", true}};
  odd.meta = {1, 1, 0, std::nullopt, std::nullopt, ""};
  ResearchGraphData big_numbers;
  // The smallest int is written as a subtraction because 2147483648 on its own does not fit an
  // int. The first number is the largest 64-bit unsigned value, which a writer going through
  // double would round.
  big_numbers.meta = {18446744073709551615ull, 0, 7, -2147483647 - 1, 2147483647, "ffffffffffffffff"};
  const std::vector<Case> cases = {{"plain", plain}, {"odd texts", odd}, {"empty", {}}, {"extreme numbers", big_numbers}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fingerprint is joined in raw, without escaping, which holds only as long as it is plain
    // hex digits or empty. In return one stored head can be answered with another fingerprint
    // without writing the graph again.
    const std::string text = answer_head(c.graph) + c.graph.meta.fingerprint + std::string(kAnswerTail);
    EXPECT_EQ(text, json::dump_compact(to_json(c.graph)));
  }
}

// ---------- fingerprint and cache ----------

class GraphCache : public ::testing::Test {
 protected:
  // Resetting before as well as after keeps the counts exact whichever tests ran earlier in the
  // process; the checks on the number of assemblies start from zero.
  void SetUp() override { cache::reset_for_tests(); }
  void TearDown() override { cache::reset_for_tests(); }
  TempDir dir;
};

// A followed library's fingerprint is the full one whatever the watch cannot
// vouch for: a paper's folder outside the library, a paper's note that is a link,
// a notes folder that is a link, and folders spelled with a trailing separator
// are looked up on every call, and each of their changes is seen.
TEST_F(GraphCache, FollowedFingerprintLooksUpWhatTheWatchCannotSee) {
  TempDir outside;
  const std::string root = dir.path().string();
  write_file(dir / "notes/n.md", "n");
  write_file(outside / "far/notes.md", "far");
  write_file(outside / "target.md", "target");
  write_file(outside / "vault/v.md", "v");
  fs::create_directories(dir / "linked");
  fs::create_symlink(outside / "target.md", dir / "linked/notes.md");
  write_file(dir / "slash/notes.md", "slash");
  // The folder of "in" is never created, so a missing paper note is among the stamps as well.
  const std::vector<PaperBrief> papers = {brief("in", root + "/in"), brief("far", (outside / "far").string()),
                                          brief("linked", root + "/linked"), brief("slash", root + "/slash/")};
  const auto followed = follow::follow(root + "/");
  // An empty handle would make each fingerprint look its stamps up, and the comparisons below
  // would then hold without testing the watch at all.
  ASSERT_TRUE(followed);
  const GraphRoot global;
  auto same = [&] {
    const std::string f = cache::input_fingerprint(root, papers, global, {});
    EXPECT_EQ(f, cache::full_input_fingerprint(root, papers, global, {}));
    return f;
  };
  std::string last = same();
  // The steps run in this order and build on each other: the note written to the vault in the last
  // one belongs to the library only because the step before turned the notes folder into a link.
  // The rewrites change a file's length as well as its time.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"outside", [&] { write_file(outside / "far/notes.md", "far away"); }},
      {"link target", [&] { write_file(outside / "target.md", "target moved on"); }},
      {"trailing separator", [&] { write_file(dir / "slash/notes.md", "slash again"); }},
      {"notes folder made a link",
       [&] {
         // The real folder has to go first, since a link cannot be created under a name that is
         // taken.
         fs::remove_all(dir / "notes");
         fs::create_directory_symlink(outside / "vault", dir / "notes");
       }},
      {"a note behind the link", [&] { write_file(outside / "vault/w.md", "w"); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    const std::string now = same();
    // Equality with the full fingerprint alone would also hold if neither had noticed the change;
    // this shows that the change was seen.
    EXPECT_NE(now, last);
    last = now;
  }
}

TEST_F(GraphCache, FingerprintFollowsInputsAndStamps) {
  const std::string root = dir.path().string();
  std::vector<PaperBrief> papers = {brief("b", root + "/b"), brief("a", root + "/a", "A")};
  const GraphRoot global;
  auto fp = [&](const std::vector<PaperBrief>& ps, const std::vector<ManualLinkSeed>& links = {},
                const GraphRoot& r = GraphRoot{}) { return cache::input_fingerprint(root, ps, r, links); };
  const std::string base = fp(papers);
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base, fp(papers));
  // Paper order does not matter; the pairs of manual links are unordered and de-duplicated.
  EXPECT_EQ(base, fp({papers[1], papers[0]}));
  // Both spellings of the pair are put into one order and then merged, so the two links on the
  // right hash as the single link on the left.
  EXPECT_EQ(fp(papers, {{"x", "y"}}), fp(papers, {{"y", "x"}, {"x", "y"}}));
  EXPECT_NE(base, fp(papers, {{"x", "y"}}));
  EXPECT_NE(base, fp(papers, {}, GraphRoot{PaperRoot{"a"}}));

  // A library without notes: the count 0 and three missing index stamps, by hand.
  {
    // Pins the byte layout: root, number of manual links, one stamp per index file, number of
    // notes, number of papers. A missing file is a single 0 byte, while counts take eight bytes.
    // Reordering or widening any of these changes the fingerprint of unchanged libraries.
    SipHasher13 h;
    cache::hash_root(global, h);
    h.write_u64(0);                       // manual links
    for (int i = 0; i < 3; ++i) h.write_u8(0);  // index.db, -wal, -shm
    h.write_u64(0);                       // notes
    h.write_u64(0);                       // papers
    EXPECT_EQ(fp({}), h.hex());
  }

  write_file(dir / "notes/n.md", "x");
  const std::string with_note = fp(papers);
  EXPECT_NE(with_note, base);
  const auto t = fs::last_write_time(dir / "notes/n.md");
  // Setting the time five seconds ahead, instead of writing again, makes the stamp differ however
  // coarse the file system's clock is, and leaves the content as it was.
  fs::last_write_time(dir / "notes/n.md", t + std::chrono::seconds(5));
  EXPECT_NE(fp(papers), with_note);
  write_file(dir / "a/notes.md", "paper note");
  EXPECT_NE(fp(papers), with_note);

  // The key takes the root path as spelled, so a trailing slash makes a separate entry.
  EXPECT_NE(cache::cache_key(root, global), cache::cache_key(root + "/", global));
  EXPECT_EQ(cache::cache_key(root, global), cache::cache_key(root, global));
}

TEST_F(GraphCache, BuildIsAnsweredFromTheStoreUntilSomethingChanges) {
  const std::string root = dir.path().string();
  write_file(dir / "notes/a.md", "[b](b.md)");
  write_file(dir / "notes/b.md", "b");
  std::vector<PaperBrief> papers;
  auto first = cache::build(root, papers, {}, {});
  EXPECT_EQ(cache::assemblies_for_tests(), 1u);
  EXPECT_EQ(first.meta.fingerprint, cache::input_fingerprint(root, papers, {}, {}));
  EXPECT_EQ(first.nodes.size(), 2u);
  auto second = cache::build(root, papers, {}, {});
  EXPECT_EQ(cache::assemblies_for_tests(), 1u);
  EXPECT_EQ(second, first);
  // No index was created by reading a folder without one.
  EXPECT_FALSE(fs::exists(dir / ".paperloom"));

  // The new note needs its link: without one it would change the fingerprint but be left out of
  // the graph as unconnected.
  write_file(dir / "notes/c.md", "[a](a.md)");
  auto third = cache::build(root, papers, {}, {});
  EXPECT_EQ(cache::assemblies_for_tests(), 2u);
  EXPECT_EQ(third.nodes.size(), 3u);
  EXPECT_NE(third.meta.fingerprint, first.meta.fingerprint);
}

TEST_F(GraphCache, StoreKeepsEightNewestAndReplacesByKey) {
  // Uses the graph's own fingerprint field as a label to tell the stored graphs apart; it is
  // independent of the fingerprint passed to cache_put, which is what a look-up is matched
  // against.
  auto graph = [](std::string label) {
    ResearchGraphData g;
    g.meta.fingerprint = std::move(label);
    return g;
  };
  for (int i = 0; i < 8; ++i) cache::cache_put("k" + std::to_string(i), "f", graph("g" + std::to_string(i)));
  ASSERT_TRUE(cache::cache_get("k0", "f"));
  EXPECT_FALSE(cache::cache_get("k0", "other"));
  cache::cache_put("k8", "f", graph("g8"));  // drops k0 although it was just looked up
  EXPECT_FALSE(cache::cache_get("k0", "f"));
  cache::cache_put("k1", "f2", graph("g1b"));  // a stored key moves to the newest place
  EXPECT_FALSE(cache::cache_get("k1", "f"));
  EXPECT_EQ(cache::cache_get("k1", "f2")->meta.fingerprint, "g1b");
  // By now the store holds k2 to k8 and then k1, so the ninth key pushes out k2. Had the second
  // put of k1 left it in its old place, k1 would have been dropped here instead.
  cache::cache_put("k9", "f", graph("g9"));
  EXPECT_FALSE(cache::cache_get("k2", "f"));
  EXPECT_TRUE(cache::cache_get("k1", "f2"));
}

TEST_F(GraphCache, BuildReadsCitationsOfTheIndex) {
  paperloom_testing::TempLibrary lib;
  const std::string root = lib.root().string();
  db::connections::LibraryIndex index;
  index.by_canon["arxiv:2101.00001"] = "Q";
  auto shared = std::make_shared<const db::connections::LibraryIndex>(index);
  // This reference's arXiv number becomes the canon "arxiv:2101.00001", which the index maps to Q,
  // so it counts as a citation inside the library. The DOI of the next row is in no index entry
  // and makes an outside work; it must be cited by both P and R to appear as a ghost.
  db::connections::RefRow to_q{std::string("2101.00001"), {}, {}, {}};
  db::connections::RefRow ext{{}, std::string("10.1234/ext"), std::string("Outside work"), {}};
  ASSERT_TRUE(db::connections::replace_for_paper_with_index(lib.root(), "P", {to_q, ext}, shared));
  ASSERT_TRUE(db::connections::replace_for_paper_with_index(lib.root(), "R", {to_q, ext}, shared));
  std::vector<PaperBrief> papers = {brief("P", root + "/P"), brief("Q", root + "/Q"), brief("R", root + "/R")};
  auto g = cache::build(root, papers, {}, {});
  EXPECT_EQ(ids(g), (std::vector<std::string>{"pl://paper/P", "pl://paper/Q", "pl://paper/R",
                                              "pl://external/doi:10.1234/ext"}));
  EXPECT_EQ(g.nodes[3].label, "Outside work");
}

TEST_F(GraphCache, StoredGraphIsSharedAndOutlivesReadersMarks) {
  paperloom_testing::TempLibrary lib;
  const std::string root = lib.root().string();
  // Held open as the program holds its index, and closed before the library goes.
  auto conn = db::open(lib.root());
  ASSERT_TRUE(conn);
  const fs::path index_file = lib.root() / ".paperloom" / "index.db";
  ASSERT_TRUE(fs::exists(index_file));
  write_file(lib.root() / "notes/a.md", "[paper](pl://paper/P)");
  std::vector<PaperBrief> papers = {brief("P", root + "/P"), brief("Q", root + "/Q")};
  // Moves a file's time seven seconds ahead without touching its content, creating the file empty
  // if it is not there. The new stamp therefore does not depend on how fast the test runs.
  auto bump = [](const fs::path& p) {
    if (!fs::exists(p)) write_file(p, "");
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(7));
  };

  auto first = cache::build_shared(root, papers, {}, {});
  auto second = cache::build_shared(root, papers, {}, {});
  EXPECT_EQ(cache::assemblies_for_tests(), 1u);
  EXPECT_EQ(second.graph.get(), first.graph.get());  // the stored graph itself, not a copy
  EXPECT_EQ(second.fingerprint, cache::input_fingerprint(root, papers, {}, {}));

  // A reader's mark moves the shared-memory file's stamp: a new fingerprint, the
  // same rows, no new assembly.
  bump(fs::path(index_file.native() + "-shm"));
  const std::string moved = cache::input_fingerprint(root, papers, {}, {});
  // If the stamp had not moved the fingerprint, the next build would be a plain hit and prove
  // nothing about reuse under a new one.
  ASSERT_NE(moved, second.fingerprint);
  auto third = cache::build_shared(root, papers, {}, {});
  EXPECT_EQ(cache::assemblies_for_tests(), 1u);
  EXPECT_EQ(third.graph.get(), first.graph.get());
  EXPECT_EQ(third.fingerprint, moved);
  EXPECT_EQ(cache::build(root, papers, {}, {}).meta.fingerprint, moved);
  // The entry is now filed under the moved fingerprint, so the next look-up with it is a direct
  // hit.
  EXPECT_TRUE(cache::cache_get(cache::cache_key(root, {}), moved));

  // What the graph is made of: a citation written to the index (into its
  // write-ahead file), the database file, the notes.
  auto index = std::make_shared<db::connections::LibraryIndex>();
  index->by_canon["arxiv:2101.00001"] = "Q";
  db::connections::RefRow to_q{std::string("2101.00001"), {}, {}, {}};
  ASSERT_TRUE(db::connections::replace_for_paper_with_index(lib.root(), "P", {to_q}, index));
  auto cited = cache::build_shared(root, papers, {}, {});
  EXPECT_EQ(cache::assemblies_for_tests(), 2u);
  // The added edge is P to Q, which also brings Q into the graph. The first graph can still be
  // read here because its handle keeps it alive after the store has taken a newer one.
  EXPECT_EQ(cited.graph->edges.size(), first.graph->edges.size() + 1);
  for (const fs::path& p : {index_file, lib.root() / "notes/a.md"}) {
    SCOPED_TRACE(p.string());
    // Counts relative to the state before the bump, so each round asks for exactly one new
    // assembly. Touching index.db is enough for that although its rows are the same, unlike the
    // shared-memory file above.
    const std::size_t before = cache::assemblies_for_tests();
    bump(p);
    auto g = cache::build_shared(root, papers, {}, {});
    EXPECT_EQ(cache::assemblies_for_tests(), before + 1);
    EXPECT_EQ(g.fingerprint, cache::input_fingerprint(root, papers, {}, {}));
    EXPECT_EQ(g.graph->meta.fingerprint, g.fingerprint);
  }
}

}  // namespace
}  // namespace paperloom_core::graph
