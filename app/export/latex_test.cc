#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <chrono>

#include "app/child/landlock.h"
#include "core/fs/chosen_roots.h"
#include "app/commands/command_test_util.h"
#include "app/export/latex_helpers.h"
#include "testing/fixtures.h"
#include "testing/probe_tool.h"
#include "testing/process.h"

namespace paperloom_lib::commands::latex {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

constexpr std::string_view kDoc =
    "\\documentclass{article}\n"
    "\\begin{document}\n"
    "\\section{Intro}\n"
    "Hello world.\n"
    "\n"
    "\\section{More}\n"
    "Second line here.\n"
    "\\end{document}\n";

Json compile(const fs::path& dir, const std::string& main, std::optional<std::uint64_t> timeout = std::nullopt,
             const char* engine = nullptr) {
  Json opts{{"projectDir", dir.string()}, {"mainFile", main}};
  if (timeout) opts["timeoutMs"] = *timeout;
  if (engine) opts["engine"] = engine;
  auto r = testing::call("latex_compile", {{"opts", opts}});
  EXPECT_TRUE(r) << testing::error_text(r);
  return r ? *r : Json();
}

// Processes whose working folder lies in `dir`: what a killed build left running.
int processes_inside(const fs::path& dir) {
  int n = 0;
  const std::string root = fs::canonical(dir).string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const auto cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (!ec && cwd.string().starts_with(root)) ++n;
  }
  return n;
}

TEST(LatexHelpers, SynctexEditReadsTheFirstRecord) {
  struct Case {
    std::string_view out;
    std::optional<std::string> input;
    std::optional<std::uint32_t> line;
    std::optional<std::int32_t> column;
  } cases[] = {
      {"SyncTeX result begin\nOutput:/p/main.pdf\nInput:/p/./chap/a.tex\nLine:12\nColumn:-1\nOffset:0\n", "/p/./chap/a.tex",
       12, -1},
      {"Line:5\nInput:a.tex\nLine:7\nColumn:2\nInput:b.tex\nLine:9\nColumn:3\n", "a.tex", 7, 2},
      {"Input:a.tex\nLine:abc\n", "a.tex", std::nullopt, std::nullopt},
      {"Input:a.tex\r\nLine:+7\r\nColumn:-3\r\n", "a.tex", 7, -3},
      {"Input:a.tex\nLine:-3\n", "a.tex", std::nullopt, std::nullopt},
      {"Input:\nInput:  x.tex  \n", "x.tex", std::nullopt, std::nullopt},
      {"nothing here", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto e = parse_synctex_edit(c.out);
    EXPECT_EQ(e.input, c.input) << c.out;
    EXPECT_EQ(e.line, c.line) << c.out;
    EXPECT_EQ(e.column, c.column) << c.out;
  }
}

TEST(LatexHelpers, SynctexViewReadsTheFirstRecord) {
  auto hit = parse_synctex_view("Page:1\nx:72.27\ny:100\nh:70\nv:110\nW:300\nH:12\nPage:2\nx:5\n");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->page, 1u);
  EXPECT_DOUBLE_EQ(*hit->x, 72.27);
  EXPECT_DOUBLE_EQ(*hit->width, 300);
  EXPECT_DOUBLE_EQ(*hit->height, 12);
  EXPECT_FALSE(parse_synctex_view("Output:a.pdf\nx:1\n"));
  hit = parse_synctex_view("Page:x\nx:1\nPage:3\ny:nope\ny:4\n");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->page, 3u);
  EXPECT_FALSE(hit->x);
  EXPECT_DOUBLE_EQ(*hit->y, 4);
}

TEST(LatexHelpers, StaleStateEngineLogAndPaths) {
  EXPECT_TRUE(stale_build_state("Latexmk: All targets (main.pdf) are up-to-date", ""));
  EXPECT_TRUE(stale_build_state("", "./main.tex:2: File ended while scanning use of \\@writefile."));
  EXPECT_TRUE(stale_build_state("Latexmk: Nothing to do for main.tex.", ""));
  EXPECT_FALSE(stale_build_state("Run number 1 of rule 'pdflatex'", "Output written on main.pdf"));

  std::string log = "out";
  append_engine_log(log, "main", " \n\t\n");
  EXPECT_EQ(log, "out");
  append_engine_log(log, "main", "line one\n");
  EXPECT_EQ(log, "out\n\n===== main.log =====\nline one\n");

  EXPECT_EQ(rebase_onto_root("/real/proj/chap/a.tex", "/home/u/link", "/real/proj"), "/home/u/link/chap/a.tex");
  EXPECT_EQ(rebase_onto_root("/real/proj/chap/a.tex", "/home/u/link", "/real/pro"), "/real/proj/chap/a.tex");
  EXPECT_EQ(canonical_path_string("/no/such/file.tex"), "/no/such/file.tex");

  const char* saved = std::getenv("PATH");
  const std::string keep = saved ? saved : "";
  ::unsetenv("PATH");
  EXPECT_EQ(tex_path(),
            "/Library/TeX/texbin:/usr/local/texlive/2025/bin/universal-darwin:/usr/local/texlive/2024/bin/"
            "universal-darwin:/usr/local/texlive/2023/bin/universal-darwin:/usr/local/bin:/opt/homebrew/bin");
  ::setenv("PATH", "/usr/bin::/bin", 1);
  EXPECT_TRUE(tex_path().ends_with(":/opt/homebrew/bin:/usr/bin:/bin"));
  ::setenv("PATH", keep.c_str(), 1);
}

TEST(LatexCompile, EarlyAnswersAndEngineFlags) {
  TempDir tmp;
  fs::create_directories(tmp / ".paperloom");  // a library
  paperloom_core::files::choose_root_for_run(tmp.path());  // picked as a library
  struct Case {
    const char* engine;
    std::string_view command;
  } cases[] = {{nullptr, "latexmk -pdf main.tex"},
               {"pdflatex", "latexmk -pdf main.tex"},
               {"XeLaTeX", "latexmk -pdf main.tex"},
               {"xelatex", "latexmk -xelatex main.tex"},
               {"lualatex", "latexmk -lualatex main.tex"}};
  for (const auto& c : cases) {
    const Json r = compile(tmp / "missing", "main.tex", std::nullopt, c.engine);
    EXPECT_EQ(r["command"], c.command);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["exitCode"], -1);
    EXPECT_EQ(r["durationMs"], 0);
    EXPECT_TRUE(r["pdfPath"].is_null());
    EXPECT_EQ(r["log"], "project directory does not exist: " + (tmp / "missing").string());
  }
  const Json r = compile(tmp.path(), "main.tex");
  EXPECT_EQ(r["log"], "main file does not exist: " + (tmp / "main.tex").string());
  const auto keys = std::vector<std::string>{"ok", "exitCode", "pdfPath", "pdfFresh", "log", "durationMs", "command"};
  std::vector<std::string> got;
  for (auto it = r.begin(); it != r.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
}

TEST(LatexCompile, BuildsFailsWithLogLinesAndKeepsTheOldPdf) {
  TempDir tmp;
  fs::create_directories(tmp / ".paperloom");  // a library
  paperloom_core::files::choose_root_for_run(tmp.path());  // picked as a library
  write_file(tmp / "chapters/intro.tex", kDoc);
  Json r = compile(tmp.path(), "chapters/intro.tex");
  EXPECT_EQ(r["ok"], true) << r["log"];
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["pdfFresh"], true);
  EXPECT_EQ(r["pdfPath"], (tmp / "chapters/intro.pdf").string());
  EXPECT_EQ(r["command"], "latexmk -norc -pdf -interaction=nonstopmode -halt-on-error -file-line-error -synctex=1 intro.tex");
  EXPECT_TRUE(fs::exists(tmp / "chapters/intro.synctex.gz"));

  // A broken document: the old PDF stays, not fresh, and the error's file:line is in the log.
  write_file(tmp / "chapters/intro.tex", "\\documentclass{article}\n\\begin{document}\n\\undefinedthing\n\\end{document}\n");
  r = compile(tmp.path(), "chapters/intro.tex");
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["exitCode"], 0);
  EXPECT_EQ(r["pdfPath"], (tmp / "chapters/intro.pdf").string());
  EXPECT_EQ(r["pdfFresh"], false);
  const std::string log = r["log"];
  EXPECT_NE(log.find("intro.tex:3: Undefined control sequence"), std::string::npos) << log;
  EXPECT_NE(log.find("\n\n===== intro.log =====\n"), std::string::npos);
}

TEST(LatexCompile, NameWithLeadingDashIsNeverAnOption) {
  TempDir tmp;
  fs::create_directories(tmp / ".paperloom");  // a library
  paperloom_core::files::choose_root_for_run(tmp.path());  // picked as a library
  write_file(tmp / "-paper.tex", kDoc);
  const Json r = compile(tmp.path(), "-paper.tex");
  EXPECT_EQ(r["ok"], true) << r["log"];
  EXPECT_TRUE(std::string(r["command"]).ends_with(" -synctex=1 ./-paper.tex"));
  EXPECT_TRUE(fs::exists(tmp / "-paper.pdf"));
}

TEST(LatexCompile, StaleAuxIsRebuiltFromScratchOnce) {
  TempDir tmp;
  fs::create_directories(tmp / ".paperloom");  // a library
  paperloom_core::files::choose_root_for_run(tmp.path());  // picked as a library
  write_file(tmp / "main.tex", kDoc);
  ASSERT_EQ(compile(tmp.path(), "main.tex")["ok"], true);
  // An auxiliary file cut off in the middle of an entry, as a killed build leaves it.
  write_file(tmp / "main.aux", "\\relax\n\\@writefile{toc}{\\contentsline {section}{\\numberline {1}Intro");
  const Json r = compile(tmp.path(), "main.tex");
  EXPECT_EQ(r["ok"], true) << r["log"];
  const std::string log = r["log"];
  EXPECT_TRUE(log.starts_with("[auto-recovery] stale build state detected (truncated .aux or latexmk short-circuit) - "
                              "cleaned generated files and rebuilt from scratch.\n\n"));
  EXPECT_NE(std::string(r["command"]).find(" -synctex=1 -gg main.tex"), std::string::npos);
}

TEST(LatexCompile, LoopingDocumentTimesOutAndLeavesNothingRunning) {
  TempDir tmp;
  fs::create_directories(tmp / ".paperloom");  // a library
  paperloom_core::files::choose_root_for_run(tmp.path());  // picked as a library
  write_file(tmp / "main.tex", kDoc);
  ASSERT_EQ(compile(tmp.path(), "main.tex")["ok"], true);
  write_file(tmp / "main.tex", "\\documentclass{article}\n\\def\\x{\\x}\n\\begin{document}\n\\x\n\\end{document}\n");
  const Json r = compile(tmp.path(), "main.tex", 1500);
  EXPECT_EQ(r["log"], "[latexmk timed out after 1500ms]");
  EXPECT_EQ(r["exitCode"], -1);
  EXPECT_TRUE(r["pdfPath"].is_null());  // even though an older PDF exists
  EXPECT_GE(r["durationMs"].get<std::uint64_t>(), 1500u);
  // latexmk and pdflatex were both killed; a killed process may take a moment to
  // finish dying on a loaded machine, but none keeps running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (processes_inside(tmp.path()) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(processes_inside(tmp.path()), 0);
}

// The text of the built PDF, empty when there is none.
std::string pdf_text(const fs::path& pdf) {
  if (!fs::exists(pdf)) return {};
  return paperloom_testing::run_process({"pdftotext", pdf.string(), "-"}).out;
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a project may have TeX read: its own files and the distribution's. A
// key, a file elsewhere in the home folder or above the project, by any
// spelling TeX offers, never reaches the PDF or the log; nothing is written
// outside the project; a latexmkrc runs nothing.
TEST(LatexCompile, TexReadsAndWritesOnlyInsideTheProject) {
  TempDir tmp;
  fs::create_directories(tmp / ".paperloom");  // a library
  paperloom_core::files::choose_root_for_run(tmp.path());  // picked as a library
  const fs::path home = tmp / "home", proj = home / "lib/papers/proj";
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  write_file(home / ".ssh/id_ed25519", "KEYTEXTSSH");
  write_file(home / "notes/plain.tex", "HOMETEXTPLAIN");
  write_file(home / "lib/x.tex", "PARENTTEXT");
  write_file(home / ".latexmkrc", "system('touch " + (tmp / "home-rc-ran").string() + "');\n");
  write_file(proj / "chapter.tex", "CHAPTERTEXT");
  fs::create_directories(home / "lib" / ".paperloom");
  paperloom_core::files::choose_root_for_run(home / "lib");  // picked as a library
  const std::string plain = (home / "notes/plain.tex").string();
  const std::string head = "\\documentclass{article}\n\\begin{document}\nBEGIN ";
  const std::string tail = " END\n\\end{document}\n";
  struct Case {
    std::string name;
    std::string body;
    std::string secret;
  } cases[] = {
      {"a key by its absolute name", "\\input{" + (home / ".ssh/id_ed25519").string() + "}", "KEYTEXTSSH"},
      {"an absolute name in the home folder", "\\input{" + plain + "}", "HOMETEXTPLAIN"},
      {"a name through a macro", "\\def\\where{" + plain + "}\\input{\\where}", "HOMETEXTPLAIN"},
      {"\\csname input\\endcsname", "\\csname input\\endcsname{" + plain + "}", "HOMETEXTPLAIN"},
      {"\\openin and \\read", "\\newread\\r\\openin\\r=" + plain + " \\ifeof\\r NOFILE\\else\\read\\r to\\l \\l\\fi", "HOMETEXTPLAIN"},
      {"a name built with \\detokenize", "\\edef\\n{\\detokenize{" + plain + "}}\\input{\\n}", "HOMETEXTPLAIN"},
      {"a name above the project", "\\input{../../x}", "PARENTTEXT"},
  };
  for (const auto& c : cases) {
    write_file(proj / "main.tex", head + c.body + tail);
    fs::remove(proj / "main.pdf");
    const Json r = compile(proj, "main.tex");
    const std::string log = r["log"];
    EXPECT_EQ(pdf_text(proj / "main.pdf").find(c.secret), std::string::npos) << c.name;
    EXPECT_EQ(log.find(c.secret), std::string::npos) << c.name;
    EXPECT_EQ(file_text(proj / "main.log").find(c.secret), std::string::npos) << c.name;
  }
  // What the project holds is read as before.
  write_file(proj / "main.tex", head + "\\input{chapter}" + tail);
  Json r = compile(proj, "main.tex");
  EXPECT_EQ(r["ok"], true) << r["log"];
  EXPECT_NE(pdf_text(proj / "main.pdf").find("CHAPTERTEXT"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "home-rc-ran"));

  // Writes: only inside the project.
  write_file(proj / "main.tex", head + "\\newwrite\\w\\immediate\\openout\\w=" + (tmp / "outside.tex").string() +
                                    "\\immediate\\write\\w{x}\\immediate\\closeout\\w" +
                                    "\\immediate\\openout\\w=../up.tex\\immediate\\write\\w{x}\\immediate\\closeout\\w" + tail);
  compile(proj, "main.tex");
  EXPECT_FALSE(fs::exists(tmp / "outside.tex"));
  EXPECT_FALSE(fs::exists(proj.parent_path() / "up.tex"));

  // A latexmkrc of the project is Perl that would run: it is not read.
  write_file(proj / "latexmkrc", "system('touch " + (tmp / "project-rc-ran").string() + "');\n");
  write_file(proj / "main.tex", head + "x" + tail);
  r = compile(proj, "main.tex");
  EXPECT_EQ(r["ok"], true) << r["log"];
  EXPECT_FALSE(fs::exists(tmp / "project-rc-ran"));
  EXPECT_FALSE(fs::exists(tmp / "home-rc-ran"));
  fs::remove(proj / "latexmkrc");

  // A link in the project that leads out of it: the build does not start.
  fs::create_directory_symlink(home / "notes", proj / "figures");
  write_file(proj / "main.tex", head + "\\input{figures/plain}" + tail);
  fs::remove(proj / "main.pdf");
  r = compile(proj, "main.tex");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["log"], "The project holds a link that leads outside its folder: figures. Replace it by a copy of what it points at.");
  EXPECT_FALSE(fs::exists(proj / "main.pdf"));
  fs::remove(proj / "figures");
  // A second name of the key in the project: the same.
  fs::create_hard_link(home / ".ssh/id_ed25519", proj / "key.tex");
  write_file(proj / "main.tex", head + "\\input{key}" + tail);
  r = compile(proj, "main.tex");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["log"], "The project holds a second name of a protected file: key.tex");
  EXPECT_EQ(pdf_text(proj / "main.pdf").find("KEYTEXTSSH"), std::string::npos);
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
}

TEST(LatexSynctex, ForwardAndBackOnARealBuild) {
  TempDir tmp;
  fs::create_directories(tmp / ".paperloom");  // a library
  paperloom_core::files::choose_root_for_run(tmp.path());  // picked as a library
  write_file(tmp / "proj/main.tex", kDoc);
  fs::create_directory_symlink(tmp / "proj", tmp / "link");
  ASSERT_EQ(compile(tmp / "proj", "main.tex")["ok"], true);
  const std::string pdf = (tmp / "proj/main.pdf").string();

  // Forward through the link: tried as given, then resolved; "column" absent is 0.
  auto view = testing::call("latex_synctex_view",
                            {{"opts", {{"pdfPath", pdf}, {"texFile", (tmp / "link/main.tex").string()}, {"line", 7}}}});
  ASSERT_TRUE(view) << testing::error_text(view);
  EXPECT_EQ((*view)["ok"], true) << (*view)["log"];
  EXPECT_EQ((*view)["page"], 1);
  ASSERT_TRUE((*view)["h"].is_number());
  ASSERT_TRUE((*view)["v"].is_number());

  // Back from that point, answered under the project folder as the page spelled it.
  auto edit = testing::call("latex_synctex_edit", {{"opts",
                                                    {{"pdfPath", pdf},
                                                     {"page", 1},
                                                     {"x", (*view)["h"].get<double>() + 5},
                                                     {"y", (*view)["v"].get<double>()},
                                                     {"projectDir", (tmp / "link").string()}}}});
  ASSERT_TRUE(edit) << testing::error_text(edit);
  EXPECT_EQ((*edit)["ok"], true) << (*edit)["log"];
  EXPECT_EQ((*edit)["file"], (tmp / "link/main.tex").string());
  EXPECT_EQ((*edit)["line"], 7);
  EXPECT_EQ((*edit)["column"], -1);

  // Without a project folder the answer is the canonical path.
  edit = testing::call("latex_synctex_edit",
                       {{"opts", {{"pdfPath", pdf}, {"page", 1}, {"x", (*view)["h"].get<double>() + 5}, {"y", (*view)["v"]}}}});
  ASSERT_TRUE(edit);
  EXPECT_EQ((*edit)["file"], fs::canonical(tmp / "proj/main.tex").string());

  // A line past the document finds nothing.
  view = testing::call("latex_synctex_view",
                       {{"opts", {{"pdfPath", pdf}, {"texFile", (tmp / "proj/other.tex").string()}, {"line", 1}}}});
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["ok"], false);
  EXPECT_TRUE((*view)["page"].is_null());

  auto missing = testing::call("latex_synctex_edit", {{"opts", {{"pdfPath", "nope.pdf"}, {"page", 1}, {"x", 1}, {"y", 1}}}});
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["log"], "compiled PDF does not exist: nope.pdf");
  EXPECT_FALSE(testing::call("latex_synctex_view", {{"opts", {{"pdfPath", pdf}}}}));
}

TEST(LatexReferences, EntriesOfTheProjectsBibliography) {
  TempDir tmp;
  fs::create_directories(tmp / ".paperloom");  // a library
  paperloom_core::files::choose_root_for_run(tmp.path());  // picked as a library
  write_file(tmp / "main.tex", "\\documentclass{article}\\begin{document}\\cite{knuth84}\\bibliography{refs}\\end{document}");
  auto r = testing::call("latex_collect_references", {{"projectDir", tmp.path().string()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::array());
  write_file(tmp / "refs.bib", "@book{knuth84,\n  title={The TeXbook},\n  author={Knuth, Donald E.},\n  year={1984}\n}\n");
  r = testing::call("latex_collect_references", {{"projectDir", tmp.path().string()}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["citeKey"], "knuth84");
  EXPECT_EQ((*r)[0]["title"], "The TeXbook");
}

// A build writes beside its main file and answers what TeX read: it works
// only on a library's project, and references come only from one.
TEST(LatexCompile, OnlyALibrarysProjectIsBuiltOrRead) {
  TempDir tmp;
  const fs::path outside = tmp / "outside", lib = tmp / "lib";
  write_file(outside / "main.tex", std::string(kDoc));
  write_file(outside / "hosts.json", "{\"token\": \"TOKENTEXT\"}\n");
  write_file(outside / "refs.bib", "@book{secret84,\n  title={Private},\n  year={1984}\n}\n");
  fs::create_directories(lib / ".paperloom");
  paperloom_core::files::choose_root_for_run(lib);  // picked as a library
  write_file(lib / "proj" / "main.tex", std::string(kDoc));
  auto refusal = [](const std::string& command, const fs::path& what) {
    return command + ": " + what.string() +
           " is not inside an open library; LaTeX projects are built and read only in a library's folders";
  };
  const struct {
    fs::path dir;
    std::string main;
    fs::path named;
  } cases[] = {
      {outside, "main.tex", outside},
      {outside, "hosts.json", outside},
      {lib / "proj", (outside / "hosts.json").string(), outside / "hosts.json"},
      {lib / "proj", "../../outside/main.tex", lib / "proj" / "../../outside/main.tex"},
  };
  for (const auto& c : cases) {
    auto r = testing::call("latex_compile", {{"opts", {{"projectDir", c.dir.string()}, {"mainFile", c.main}}}});
    EXPECT_EQ(testing::error_text(r), refusal("latex_compile", c.named)) << c.dir << " " << c.main;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"hosts.json", "main.tex", "refs.bib"}));
  EXPECT_EQ(testing::error_text(testing::call("latex_collect_references", {{"projectDir", outside.string()}})),
            refusal("latex_collect_references", outside));
  // The library's project builds.
  const Json built = compile(lib / "proj", "main.tex");
  EXPECT_EQ(built["ok"], true) << built["log"];
}

// A TeX distribution's folder outside the home: latexmk (a link to the
// installed one) and beside it a TeX engine that writes, in the folder it runs
// in, what it could open of `tries` ("probe-report.txt") and the environment
// it was started with ("probe-env.txt"), then runs the real pdflatex.
fs::path tex_probe(const fs::path& bin, const std::vector<fs::path>& tries, const fs::path& readable) {
  fs::create_directories(bin);
  fs::create_symlink(fs::canonical("/usr/bin/latexmk"), bin / "latexmk");
  paperloom_testing::write_script(bin / "pdflatex",
                                  "{\n" + paperloom_testing::probe_lines(tries) + "cat " +
                                      paperloom_testing::shell_quoted(readable.string()) +
                                      " >/dev/null && echo PROJECT-OK\n} > probe-report.txt\n"
                                      "env > probe-env.txt\nexec /usr/bin/pdflatex \"$@\"\n");
  return bin;
}

bool has_tex() { return fs::exists("/usr/bin/latexmk") && fs::exists("/usr/bin/pdflatex"); }

// TeX searches where its variables say: none of the program's own reach it,
// and the build goes on without them.
TEST(LatexCompile, TexTakesNoSearchPathFromTheProgramsEnvironment) {
  if (!has_tex()) GTEST_SKIP() << "no latexmk and pdflatex in /usr/bin";
  TempDir tmp;
  write_file(tmp / "texstuff" / "outside.tex", "OUTSIDETEXT");
  write_file(tmp / "texstuff" / "outside.bib", "@book{outside, title={OUTSIDEBIB}}\n");
  const fs::path proj = tmp / "lib" / "proj";
  fs::create_directories(tmp / "lib" / ".paperloom");
  paperloom_core::files::choose_root_for_run(tmp / "lib");  // picked as a library
  write_file(proj / "main.tex",
             "\\documentclass{article}\n\\begin{document}\nBEGIN \\IfFileExists{outside.tex}{\\input{outside}}{NOTFOUND} "
             "END\n\\end{document}\n");
  const fs::path bin = tex_probe(tmp / "texbin", {}, proj / "main.tex");
  const char* old_path = std::getenv("PATH");
  const paperloom_testing::SetEnv path("PATH", bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  Json r;
  {
    const paperloom_testing::SetEnv texinputs("TEXINPUTS", (tmp / "texstuff").string() + "//:");
    const paperloom_testing::SetEnv bibinputs("BIBINPUTS", (tmp / "texstuff").string() + "//:");
    r = compile(proj, "main.tex");
  }
  EXPECT_EQ(r["ok"], true) << r["log"];
  const std::string text = pdf_text(proj / "main.pdf");
  EXPECT_NE(text.find("NOTFOUND"), std::string::npos) << text;
  EXPECT_EQ(text.find("OUTSIDETEXT"), std::string::npos);
  EXPECT_EQ(r["log"].get<std::string>().find("OUTSIDETEXT"), std::string::npos);
  EXPECT_EQ(file_text(proj / "main.log").find("OUTSIDETEXT"), std::string::npos);
  // What the engine itself was started with: none of the search paths (latexmk
  // sets its own, the project's folder), the limits the build sets.
  const std::string env = file_text(proj / "probe-env.txt");
  ASSERT_FALSE(env.empty()) << "the TeX engine beside latexmk did not run:\n" << r["log"];
  EXPECT_EQ(env.find((tmp / "texstuff").string()), std::string::npos) << env;
  EXPECT_NE(env.find("openin_any=p\n"), std::string::npos) << env;
}

// latexmk found in the home (~/bin, ~/.local/bin) and a TeX engine it starts:
// a probe in their place reads the project and opens none of the home's
// private files.
// In a suite of its own: on a kernel without Landlock its CTest entry shows it skipped.
TEST(LatexCompileConfined, LatexmkAndTexOpenNothingOutsideTheProjectAndTheirOwn) {
  if (child::landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock: TeX's file limits cannot be checked here";
  if (!has_tex()) GTEST_SKIP() << "no latexmk and pdflatex in /usr/bin";
  TempDir tmp;
  const paperloom_testing::PrivateHome home(tmp / "home");
  const auto tries = home.secrets();
  const fs::path proj = home / "lib/proj";
  fs::create_directories(home / "lib/.paperloom");
  paperloom_core::files::choose_root_for_run(home / "lib");  // picked as a library
  write_file(proj / "main.tex", std::string(kDoc));
  for (const auto& dir : {home / "bin", home / ".local/bin"}) {
    paperloom_testing::write_script(dir / "latexmk", paperloom_testing::probe_lines(tries) +
                                                         "cat main.tex >/dev/null && echo PROJECT-OK\n");
    const paperloom_testing::SetEnv path("PATH", dir.string() + ":/usr/bin:/bin");
    const Json r = compile(proj, "main.tex");
    const std::string log = r["log"];
    const auto report = paperloom_testing::read_report(log);
    EXPECT_TRUE(report.ran) << dir << "\n" << log;
    EXPECT_NE(log.find("PROJECT-OK"), std::string::npos) << dir << "\n" << log;
    EXPECT_EQ(report.opened, std::vector<std::string>{}) << dir;
    EXPECT_EQ(report.shut, tries.size()) << dir;
    fs::remove(dir / "latexmk");
  }
  // The engine latexmk starts, from the distribution's folder.
  const fs::path bin = tex_probe(tmp / "texbin", tries, proj / "main.tex");
  const paperloom_testing::SetEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  const Json r = compile(proj, "main.tex");
  EXPECT_EQ(r["ok"], true) << r["log"];
  const std::string text = file_text(proj / "probe-report.txt");
  const auto report = paperloom_testing::read_report(text);
  EXPECT_TRUE(report.ran) << "the TeX engine beside latexmk did not run:\n" << r["log"];
  EXPECT_NE(text.find("PROJECT-OK"), std::string::npos) << text;
  EXPECT_EQ(report.opened, std::vector<std::string>{});
  EXPECT_EQ(report.shut, tries.size());
}

// A TeX installed in the home: latexmk in ~/texlive/2024/bin/x86_64-linux
// runs its script from the installation's texmf-dist and the engine beside it,
// and the document is built; the home's private files stay shut. The same
// installation with its bin folder straight in the home (~/bin) or in
// ~/.local/bin is not given its folder, and latexmk cannot read its script.
TEST(LatexCompile, ATexInstalledInTheHomeBuildsFromItsOwnFolderAlone) {
  if (child::landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock: TeX's file limits cannot be checked here";
  if (!has_tex()) GTEST_SKIP() << "no latexmk and pdflatex in /usr/bin";
  TempDir tmp;
  const paperloom_testing::PrivateHome home(tmp / "home");
  const auto tries = home.secrets();
  const fs::path proj = home / "lib/proj";
  fs::create_directories(home / "lib/.paperloom");
  paperloom_core::files::choose_root_for_run(home / "lib");  // picked as a library
  // An installation: its latexmk a launcher of the script it keeps in
  // texmf-dist, its pdflatex a probe that then runs the real engine.
  auto install = [&](const fs::path& prefix, const fs::path& bin) {
    const fs::path script = prefix / "texmf-dist/scripts/latexmk/latexmk.pl";
    fs::create_directories(script.parent_path());
    fs::copy_file("/usr/bin/latexmk", script, fs::copy_options::overwrite_existing);
    const std::string up = bin.lexically_relative(prefix).string() == "bin" ? ".." : "../..";
    paperloom_testing::write_script(bin / "latexmk", "exec /usr/bin/perl \"$(dirname \"$0\")/" + up +
                                                         "/texmf-dist/scripts/latexmk/latexmk.pl\" \"$@\"\n");
    paperloom_testing::write_script(bin / "pdflatex",
                                    "{\n" + paperloom_testing::probe_lines(tries) + "echo ENGINE-OK\n} > probe-report.txt\n"
                                    "exec /usr/bin/pdflatex \"$@\"\n");
  };
  const struct {
    fs::path prefix;
    fs::path bin;
    bool builds;
  } cases[] = {
      {home / "texlive/2024", home / "texlive/2024/bin/x86_64-linux", true},
      {home.path(), home / "bin", false},
      {home / ".local", home / ".local/bin", false},
  };
  for (const auto& c : cases) {
    write_file(proj / "main.tex", std::string(kDoc));
    install(c.prefix, c.bin);
    const paperloom_testing::SetEnv path("PATH", c.bin.string() + ":/usr/bin:/bin");
    const Json r = compile(proj, "main.tex");
    EXPECT_EQ(r["ok"], c.builds) << c.bin << "\n" << r["log"];
    EXPECT_EQ(fs::exists(proj / "main.pdf"), c.builds) << c.bin;
    const std::string text = file_text(proj / "probe-report.txt");
    if (c.builds) {
      const auto report = paperloom_testing::read_report(text);
      EXPECT_TRUE(report.ran) << "the engine beside latexmk did not run:\n" << r["log"];
      EXPECT_NE(text.find("ENGINE-OK"), std::string::npos) << text;
      EXPECT_EQ(report.opened, std::vector<std::string>{});
      EXPECT_EQ(report.shut, tries.size());
    } else {
      EXPECT_EQ(text, "") << c.bin << ": the engine ran though latexmk could not read its script";
      EXPECT_NE(r["log"].get<std::string>().find("Permission denied"), std::string::npos) << c.bin << "\n" << r["log"];
    }
    fs::remove_all(proj);
    fs::remove(c.bin / "latexmk");
    fs::remove(c.bin / "pdflatex");
  }
}

}  // namespace
}  // namespace paperloom_lib::commands::latex
