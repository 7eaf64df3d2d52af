#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/child/landlock.h"
#include "core/fs/chosen_roots.h"
#include "app/commands/command_test_util.h"
#include "app/export/pandoc_text.h"
#include "app/export/rewrite.h"
#include "app/export/tools.h"
#include "core/citations/styles.h"
#include "core/fs/beneath.h"
#include "core/fs/scope.h"
#include "core/text/base64.h"
#include "testing/fixtures.h"
#include "testing/probe_tool.h"
#include "testing/process.h"

namespace paperloom_lib::commands::export_pandoc {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using OJson = nlohmann::ordered_json;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ExportText, ReadersWarningsAndFailures) {
  struct Case {
    const char* path;
    std::string want;
  } readers[] = {
      {"paper.MD", "markdown+mark+wikilinks_title_after_pipe-citations"},
      {"/a/b/notes.txt", "markdown+mark+wikilinks_title_after_pipe-citations"},
      {"x.DOCM", "docx"}, {"x.xhtml", "html"}, {"x.ltx", "latex"}, {"x.typ", "typst"}, {"x.ipynb", "ipynb"},
      {"archive.tar.gz", "Pandoc can't read .gz files."},
      {".md", "This file has no extension, so Orvanta can't tell its format."},
      {"README", "This file has no extension, so Orvanta can't tell its format."},
  };
  for (const auto& c : readers) {
    auto r = reader_for(c.path);
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.path;
  }

  const std::string err =
      "[WARNING] Could not fetch resource fig/a.png: replacing image with description\n"
      "[WARNING] Citeproc: citation smith2020 not found\n"
      "[WARNING] Citeproc: citation smith2020 not found\r\n"
      "[WARNING] Could not convert TeX math \\foo, rendering as TeX:\n"
      "  \\foo\n"
      "[WARNING] This document format requires a nonempty <title> element.\n"
      "[WARNING] Deprecated: --self-contained\n"
      "[WARNING] Something odd\n    with more\n    and more\n"
      "[INFO] Loaded b.bib\n";
  EXPECT_EQ(pandoc_warnings(err), (std::vector<std::string>{
                                      "Couldn't find the image fig/a.png.",
                                      "No bibliography entry for the citation \"smith2020\".",
                                      "An equation couldn't be converted, so it's kept as LaTeX source.",
                                      "Something odd with more and more",
                                  }));
  std::string many;
  for (int i = 1; i <= 20; ++i) many += "line " + std::to_string(i) + "\n" + (i % 7 == 0 ? "[WARNING] w\n\n" : "");
  const std::string msg = failure_message(many);
  EXPECT_TRUE(msg.starts_with("Pandoc couldn't convert this document:\nline 9\n")) << msg;
  EXPECT_TRUE(msg.ends_with("\nline 20"));
  EXPECT_EQ(failure_message(""), "Pandoc couldn't convert this document.");
}

TEST(ExportText, TikzCountAndCommands) {
  TempDir t;
  write_file(t / "main.tex",
             "\\begin{tikzpicture}\\end{tikzpicture}\n% \\begin{tikzpicture}\n50\\% done \\begin{tikzpicture}\n"
             "\\input{chapters/one}\n\\include{main}\n");
  write_file(t / "chapters/one.tex", "\\begin{tikzpicture} % \\begin{tikzpicture}\n");
  EXPECT_EQ(count_tikz(t / "main.tex"), 3u);
  EXPECT_EQ(count_tikz(t / "missing.tex"), 0u);

  auto [text, args] = take_command("a\\label{x}b\\label{y{z}}c", "label");
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(args, (std::vector<std::string>{"x", "y{z}"}));
  auto [open, none] = take_command("a\\label{x", "label");
  EXPECT_EQ(open, "a\\label{x");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(take_command("\\includegraphics{a}", "include").second.empty());
  EXPECT_EQ(without_word("x\\nonumber y\\nonumber", "\\nonumber"), std::pair(std::string("x y"), true));
  EXPECT_EQ(without_word("plain", "\\nonumber"), std::pair(std::string("plain"), false));
}

TEST(ExportEquations, Numbering) {
  EquationNumbers eq;
  EXPECT_EQ(eq.display("E = mc^2"), std::nullopt);
  EXPECT_EQ(eq.display("x = 1 \\label{eq:x}"), "x = 1 \\qquad (1)");
  EXPECT_EQ(eq.display("y = 2 \\tag{A}"), "y = 2 \\qquad (A)");
  EXPECT_EQ(eq.display("\\begin{equation}a + b \\label{e1}\\end{equation}"), "a + b \\qquad (2)");
  EXPECT_EQ(eq.display("\\begin{equation*}a\\end{equation*}"), "a");
  EXPECT_EQ(eq.display("\\begin{align}a &= b \\\\ c &= d \\nonumber\\end{align}"),
            "\\begin{align*}a &= b \\qquad (3)\\\\c &= d\\end{align*}");
  EXPECT_EQ(eq.display("\\begin{multline}p\\\\q\\\\r\\end{multline}"), "\\begin{gathered}p\\\\q\\\\r \\qquad (4)\\end{gathered}");
  EXPECT_EQ(eq.display("\\begin{align*}a \\tag{B}\\end{align*}"), "\\begin{align*}a \\qquad (B)\\end{align*}");
  EXPECT_EQ(eq.display("\\begin{gather}u\\\\\\end{gather}"), "\\begin{gathered}u \\qquad (5)\\\\\\end{gathered}");
  EXPECT_EQ(eq.display("\\begin{equation}\\text{a \\\\ b}\\end{equation}"), "\\text{a \\\\ b} \\qquad (6)");
  EXPECT_EQ(eq.display("\\begin{cases}a \\label{c}\\end{cases}"), std::nullopt);
  EXPECT_EQ(eq.display("\\begin{equation}w\\end{equation}\\label{z}"),
            "\\begin{equation}w\\end{equation} \\qquad (7)");
  EXPECT_EQ(eq.display("v \\label{skip} \\nonumber"), "v");
  EXPECT_EQ(eq.labels().at("eq:x"), "1");
  EXPECT_EQ(eq.labels().at("e1"), "2");
  EXPECT_EQ(eq.labels().at("z"), "7");
  EXPECT_FALSE(eq.labels().contains("skip"));
  EXPECT_FALSE(eq.labels().contains("c"));
}

OJson str(const std::string& s) { return {{"t", "Str"}, {"c", s}}; }
OJson link(const std::string& url, const std::string& text, OJson attr = OJson::array({"", OJson::array(), OJson::array()})) {
  return {{"t", "Link"}, {"c", OJson::array({attr, OJson::array({str(text)}), OJson::array({url, ""})})}};
}
OJson image(const std::string& url) {
  return {{"t", "Image"}, {"c", OJson::array({OJson::array({"", OJson::array(), OJson::array()}), OJson::array({str("alt")}), OJson::array({url, ""})})}};
}
OJson para(OJson inlines) { return {{"t", "Para"}, {"c", std::move(inlines)}}; }
OJson doc(OJson blocks, OJson meta = OJson::object()) {
  return {{"pandoc-api-version", OJson::array({1, 23, 1})}, {"meta", std::move(meta)}, {"blocks", std::move(blocks)}};
}

TEST(ExportRewrite, LinksCitationsAndEquationReferences) {
  TempDir t;
  Rewrite rw;
  rw.base_dir = t.path();
  rw.stage_dir = t.path();
  rw.cite_keys = {{"ID", "K"}};
  rw.format = ExportFormat::Docx;
  OJson eqref_attr = OJson::array({"", OJson::array(), OJson::array({OJson::array({"reference-type", "eqref"}), OJson::array({"reference", "eq:a"})})});
  OJson ref_attr = OJson::array({"", OJson::array(), OJson::array({OJson::array({"reference-type", "ref"}), OJson::array({"reference", "eq:a"})})});
  OJson tree = doc(OJson::array({
      {{"t", "Header"}, {"c", OJson::array({1, OJson::array({"sec-intro", OJson::array(), OJson::array()}), OJson::array({str("Intro")})})}},
      para(OJson::array({{{"t", "Math"}, {"c", OJson::array({{{"t", "DisplayMath"}}, "a \\label{eq:a}"})}}})),
      para(OJson::array({
          link("Target", "Shown text", OJson::array({"", OJson::array({"wikilink"}), OJson::array()})),
          link("other-note.md#part", "note"), link("Notes/Other.MD", "other"), link("https://x.org/a.md", "web"),
          link("pl://paper/ID?x=1", "paper"), link("pl://paper/NOKEY", "unknown"), link("pl://note/1", "internal"),
          link("#sec-intro", "here"), link("#nowhere", "gone"), link("#eq:a", "eq", eqref_attr), link("#eq:a", "eq", ref_attr),
      })),
      {{"t", "CodeBlock"}, {"c", OJson::array({OJson::array({"", OJson::array({"math"}), OJson::array()}), "x \\label{no}"})}},
  }));
  const auto report = rw.run(tree);
  const OJson& p = tree["blocks"][2]["c"];
  std::vector<std::string> kinds;
  for (const auto& e : p) kinds.push_back(e["t"].get<std::string>() + (e.contains("c") && e["c"].is_string() ? ":" + e["c"].get<std::string>() : ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"Str:Shown text", "Str:note", "Str:other", "Link", "Str:paper", "Space", "Cite",
                                             "Str:unknown", "Str:internal", "Link", "Str:gone", "Str:(1)", "Str:1"}));
  const OJson& cite = p[6]["c"];
  EXPECT_EQ(cite[0][0]["citationId"], "K");
  EXPECT_EQ(cite[0][0]["citationMode"], OJson({{"t", "NormalCitation"}}));
  EXPECT_EQ(cite[1][0], str("[@K]"));
  EXPECT_EQ(report.citations, 1u);
  EXPECT_EQ(tree["blocks"][1]["c"][0]["c"][1], "a \\qquad (1)");
  // A math code block becomes display math, after numbering: not numbered.
  EXPECT_EQ(tree["blocks"][3], para(OJson::array({{{"t", "Math"}, {"c", OJson::array({{{"t", "DisplayMath"}}, "x \\label{no}"})}}})));
}

TEST(ExportRewrite, ImagesAndBibliography) {
  TempDir t;
  write_file(t / "fig.png", "png");
  write_file(t / "fig.pdf", "pdf");
  write_file(t / "my fig.png", "png");
  write_file(t / "photo.tiff", "tiff");
  write_file(t / "photo.webp", "webp");
  write_file(t / "plot.eps", "eps");
  write_file(t / "refs.bib", "@misc{a}");
  struct Case {
    ExportFormat format;
    std::vector<std::string> warnings;
  } cases[] = {
      {ExportFormat::Pdf,
       {"Couldn't find the image missing.png.", "The image photo.tiff is in a format the PDF can't hold, so it was left out.",
        "The image plot.eps is in a format the PDF can't hold, so it was left out."}},
      {ExportFormat::Docx, {"Couldn't find the image missing.png.", "plot.eps is an EPS figure, which this format can't show."}},
      {ExportFormat::Latex, {"Couldn't find the image missing.png."}},
  };
  for (const auto& c : cases) {
    Rewrite rw;
    rw.base_dir = t.path();
    rw.stage_dir = t / "stage";
    fs::create_directories(rw.stage_dir);
    rw.format = c.format;
    rw.copy_images_to_stage = c.format == ExportFormat::Pdf;
    OJson tree = doc(OJson::array({para(OJson::array({image("fig"), image("my%20fig.png"), image("photo.tiff"), image("photo.webp"),
                                                       image("plot.eps"), image("missing.png"), image("missing.png"),
                                                       image("https://x.org/a.png")}))}),
                     {{"bibliography", {{"t", "MetaInlines"}, {"c", OJson::array({str("refs,"), {{"t", "Space"}}, str("more/other.bib")})}}}});
    const auto report = rw.run(tree);
    std::vector<std::string> want = c.warnings;
    want.emplace_back("Couldn't find the bibliography file more/other.bib.");
    EXPECT_EQ(report.warnings, want);
    EXPECT_EQ(report.bibliography, std::vector<fs::path>{t / "refs.bib"});
    EXPECT_FALSE(tree["meta"].contains("bibliography"));
    const OJson& p = tree["blocks"][0]["c"];
    if (c.format == ExportFormat::Pdf) {
      // Copied into the stage folder, named relative to it; the tiff is gone.
      EXPECT_EQ(p[0]["c"][2][0], "images/1-fig.pdf");
      EXPECT_EQ(p[1]["c"][2][0], "images/2-my fig.png");
      EXPECT_EQ(p[2], str("alt"));
      EXPECT_TRUE(fs::exists(t / "stage/images/1-fig.pdf"));
      // A missing image becomes a marked placeholder, each time it appears.
      const OJson placeholder = {{"t", "Emph"},
                                 {"c", OJson::array({str("[Missing"), {{"t", "Space"}}, str("image:"), {{"t", "Space"}},
                                                     str("missing.png]")})}};
      EXPECT_EQ(p[5], placeholder);
      EXPECT_EQ(p[6], placeholder);
    } else if (c.format == ExportFormat::Latex) {
      EXPECT_EQ(p[5]["t"], "Image") << "the other formats show the broken image themselves";
      EXPECT_EQ(p[0]["c"][2][0], (t / "fig.pdf").string());  // pdf is tried first
      EXPECT_EQ(p[1]["c"][2][0], (t / "my fig.png").string());
    }
  }
}

TEST(ExportRewrite, ANotesPropertiesBlockStaysOutOfTheDocument) {
  const auto yaml_block = [](const std::string& cls) {
    return OJson{{"t", "CodeBlock"}, {"c", OJson::array({OJson::array({"", OJson::array({cls}), OJson::array()}), "doi: 10.1/x\n"})}};
  };
  struct Case {
    ExportFormat format;
    std::string cls;
    std::size_t kept;
  } cases[] = {{ExportFormat::Docx, "yaml", 1}, {ExportFormat::Pdf, "yaml", 1}, {ExportFormat::Markdown, "yaml", 2},
               {ExportFormat::Docx, "python", 2}};
  for (const auto& c : cases) {
    Rewrite rw;
    rw.format = c.format;
    OJson tree = doc(OJson::array({yaml_block(c.cls), para(OJson::array({str("Body")}))}));
    rw.run(tree);
    EXPECT_EQ(tree["blocks"].size(), c.kept) << c.cls;
    EXPECT_EQ(tree["blocks"].back(), para(OJson::array({str("Body")})));
  }
  // Only the first block: a yaml block further down is the note's own content.
  Rewrite rw;
  rw.format = ExportFormat::Docx;
  OJson tree = doc(OJson::array({para(OJson::array({str("Body")})), yaml_block("yaml")}));
  rw.run(tree);
  EXPECT_EQ(tree["blocks"].size(), 2u);
}

TEST(ExportRewrite, MarkdownTargetUnwrapsAndDropsAttributes) {
  Rewrite rw;
  rw.format = ExportFormat::Markdown;
  const OJson attr = OJson::array({"id1", OJson::array({"c1"}), OJson::array({OJson::array({"k", "v"})})});
  OJson tree = doc(OJson::array({
      {{"t", "Div"}, {"c", OJson::array({attr, OJson::array({para(OJson::array({
          {{"t", "Span"}, {"c", OJson::array({attr, OJson::array({str("plain")})})}},
          {{"t", "Span"}, {"c", OJson::array({OJson::array({"", OJson::array({"mark"}), OJson::array()}), OJson::array({str("hi")})})}},
          link("#id1", "to div"),
      }))})})}},
      {{"t", "CodeBlock"}, {"c", OJson::array({attr, "code"})}},
  }));
  rw.run(tree);
  EXPECT_EQ(tree["blocks"][0]["t"], "Para");
  const OJson& p = tree["blocks"][0]["c"];
  EXPECT_EQ(p[0], str("plain"));
  EXPECT_EQ(p[1]["t"], "Span");
  EXPECT_EQ(p[2]["t"], "Link");  // the div's id was collected before it was unwrapped
  EXPECT_EQ(p[2]["c"][0], OJson::array({"", OJson::array(), OJson::array()}));
  EXPECT_EQ(tree["blocks"][1]["c"][0], OJson::array({"", OJson::array({"c1"}), OJson::array()}));
  EXPECT_TRUE(is_relative_note_link("a/b.MD#x"));
  EXPECT_FALSE(is_relative_note_link("mailto:x@y.md"));
  EXPECT_FALSE(is_relative_note_link("#a.md"));
}

// A word in angle brackets that names no HTML element is the note's text: kept
// as words in every format, where raw HTML would be dropped; real tags stay raw.
TEST(ExportRewrite, AnUnknownTagIsKeptAsText) {
  const auto raw = [](const char* t, const char* fmt, const char* text) {
    return OJson{{"t", t}, {"c", OJson::array({fmt, text})}};
  };
  for (auto format : {ExportFormat::Pdf, ExportFormat::Docx, ExportFormat::Markdown}) {
    Rewrite rw;
    rw.format = format;
    OJson tree = doc(OJson::array({
        para(OJson::array({str("compare"), raw("RawInline", "html", "<baseline>"), str("runs"),
                           raw("RawInline", "html", "<b>"), raw("RawInline", "html", "</Baseline>"),
                           raw("RawInline", "tex", "<x>")})),
        raw("RawBlock", "html", "<results-table/>"),
        raw("RawBlock", "html", "<div class=\"x\">"),
    }));
    rw.run(tree);
    const OJson& p = tree["blocks"][0]["c"];
    EXPECT_EQ(p[1], str("<baseline>"));
    EXPECT_EQ(p[3]["t"], "RawInline");  // a real element stays raw
    EXPECT_EQ(p[4], str("</Baseline>"));
    EXPECT_EQ(p[5]["t"], "RawInline");  // not HTML
    EXPECT_EQ(tree["blocks"][1], para(OJson::array({str("<results-table/>")})));
    EXPECT_EQ(tree["blocks"][2]["t"], "RawBlock");
  }
}

// Raw HTML and CSS that name a file are what Pandoc embeds and a browser
// opens: those that name a file no page may read leave the document.
TEST(ExportRewrite, RawHtmlThatNamesAFileOutsideGoes) {
  const auto raw = [](const char* t, const char* fmt, std::string text) {
    return OJson{{"t", t}, {"c", OJson::array({fmt, std::move(text)})}};
  };
  const struct {
    std::string html;
    bool kept;
  } cases[] = {
      {"<img src=\"file:///home/u/.ssh/id_ed25519\">", false},
      {"<img src='/home/u/private.png'>", false},
      {"<IMG SRC=file:///home/u/k.png>", false},
      {"<link rel=\"stylesheet\" href=\"/home/u/private.css\">", false},
      {"<script src=\"../../home/u/x.js\"></script>", false},
      {"<style>@import \"file:///home/u/a.css\";</style>", false},
      {"<style>@import url(/home/u/a.css);</style>", false},
      {"<div style=\"background:url(file:///home/u/a.png)\">", false},
      {"<img src=\"&#102;ile:///home/u/k.png\">", false},
      {"<img src=\"&#x2f;home/u/k.png\">", false},
      {"<img srcset=\"pic.png 1x, /home/u/k.png 2x\">", false},
      {"<object data=\"~/notes.pdf\"></object>", false},
      {"<img src=\"https://example.org/a.png\">", true},
      {"<img src=\"pic.png\" width=\"20\">", true},
      {"<img src=\"file:///lib/notes/pic.png\">", true},
      {"<a href=\"#results\">", true},
      {"<span class=\"x\" id=\"y\">", true},
      {"<b>", true},
  };
  for (auto format : {ExportFormat::Html, ExportFormat::Docx}) {
    for (const auto& c : cases) {
      Rewrite rw;
      rw.format = format;
      rw.base_dir = "/lib/notes";
      rw.may_read = [](const fs::path& p) { return p.lexically_normal().string().starts_with("/lib/"); };
      OJson tree = doc(OJson::array({para(OJson::array({str("a"), raw("RawInline", "html", c.html)})),
                                     raw("RawBlock", "html", c.html), raw("RawBlock", "latex", c.html)}));
      const auto report = rw.run(tree);
      const OJson& blocks = tree["blocks"];
      const bool inline_kept = blocks[0]["c"].size() == 2;
      EXPECT_EQ(inline_kept, c.kept) << c.html;
      EXPECT_EQ(blocks.size(), c.kept ? 3u : 2u) << c.html;
      EXPECT_EQ(blocks.back()["t"], "RawBlock") << c.html;  // raw LaTeX is no page's HTML
      EXPECT_EQ(report.warnings.empty(), c.kept) << c.html;
    }
  }
}

// Exports for real, through the test shims of Pandoc and Typst on the search path.
class ExportDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.events = paperloom_core::events::null_sink();
    ctx.paths.app_data_dir = tmp / "data";
    export_tools::forget(export_tools::ExportTool::Pandoc);
    export_tools::forget(export_tools::ExportTool::Typst);
    // The test's folder stands for one the user picked in a dialog.
    paperloom_core::files::note_picked(tmp.path());
  }
  void TearDown() override {
    paperloom_core::files::forget_noted_places();
    export_tools::forget(export_tools::ExportTool::Pandoc);
    export_tools::forget(export_tools::ExportTool::Typst);
  }
  Result<Json> exp(Json args) { return testing::call(ctx, "export_document", {{"args", std::move(args)}}); }
  static std::string unzip(const fs::path& file, const std::string& member) {
    return paperloom_testing::run_process({"unzip", "-p", file.string(), member}).out;
  }
  static std::string pdf_text(const fs::path& file) {
    return paperloom_testing::run_process({"pdftotext", file.string(), "-"}).out;
  }
  Json note_args(const std::string& format, const fs::path& out) {
    return {{"source", {{"kind", "markdown"}, {"markdown", kNote}, {"baseDir", (tmp / "notes").string()}}},
            {"format", format},
            {"output", out.string()},
            {"bibtex", "@book{bar2001, title={Foo of Things}, author={Bar, Baz}, year={2001}}"},
            {"citeKeys", {{"P1", "bar2001"}}},
            {"style", "apa"}};
  }

  static constexpr std::string_view kNote =
      "# Findings\n\nAs shown in [the paper](pl://paper/P1), energy is conserved.\n\n"
      "$$E = mc^2 \\label{eq:e}$$\n\nSee [[Other note|the other note]].\n";
  TempDir tmp;
  CommandContext ctx;
  // The shims lie in the checkout, outside the test's own home: as an
  // installation outside the home they read their own tree.
  ScopedEnv own_home{"HOME", (tmp / "home").string()};
  ScopedEnv path{"PATH", shims().string() + ":/usr/bin:/bin"};
  ScopedEnv tmpdir{"TMPDIR", (tmp / "t").string()};
  static fs::path shims() { return paperloom_testing::source_dir() / "testing/export-shims/bin"; }
};

TEST_F(ExportDocument, NoteWithACitationToWordPdfOdtAndHtml) {
  fs::create_directories(tmp / "t");
  fs::create_directories(tmp / "notes");
  fs::create_directories(tmp / "out");
  auto r = exp(note_args("docx", tmp / "out/findings.docx"));
  ASSERT_TRUE(r) << testing::error_text(r);
  EXPECT_EQ((*r)["output"], (tmp / "out/findings.docx").string());
  EXPECT_TRUE((*r)["mediaDir"].is_null());
  const std::string xml = unzip(tmp / "out/findings.docx", "word/document.xml");
  EXPECT_NE(xml.find("energy is conserved"), std::string::npos);
  EXPECT_NE(xml.find("Bar"), std::string::npos);   // the citation, rendered
  EXPECT_NE(xml.find("2001"), std::string::npos);
  EXPECT_NE(xml.find("the other note"), std::string::npos);
  EXPECT_NE(xml.find("References"), std::string::npos);

  r = exp(note_args("pdf", tmp / "out/findings.pdf"));
  ASSERT_TRUE(r) << testing::error_text(r);
  const std::string text = pdf_text(tmp / "out/findings.pdf");
  EXPECT_NE(text.find("energy is conserved"), std::string::npos) << text;
  EXPECT_NE(text.find("Bar"), std::string::npos) << text;
  EXPECT_NE(text.find("(1)"), std::string::npos) << text;  // the equation's number

  r = exp(note_args("odt", tmp / "out/findings.odt"));
  ASSERT_TRUE(r) << testing::error_text(r);
  EXPECT_NE(unzip(tmp / "out/findings.odt", "content.xml").find("energy is conserved"), std::string::npos);

  Json html = note_args("html", tmp / "out/findings.html");
  html["title"] = "My findings";
  r = exp(html);
  ASSERT_TRUE(r) << testing::error_text(r);
  std::ifstream in(tmp / "out/findings.html");
  const std::string page{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(page.find("<title>My findings</title>"), std::string::npos);
  EXPECT_NE(page.find("<math"), std::string::npos);

  // Every stage folder went away with its export.
  EXPECT_TRUE(fs::is_empty(tmp / "t" / ("orvanta-export-" + std::to_string(::geteuid()))));
}

TEST_F(ExportDocument, MarkdownAndLatexOutputsFileSourcesAndWarnings) {
  fs::create_directories(tmp / "t");
  write_file(tmp / "notes/img.png", std::string("\x89PNG\r\n\x1a\n", 8));
  write_file(tmp / "doc.md", "# Doc\n\nText with ![a picture](notes/img.png) and ![gone](nothere.png).\n");
  auto r = exp({{"source", {{"kind", "file"}, {"path", (tmp / "doc.md").string()}}}, {"format", "latex"}, {"output", (tmp / "doc.tex").string()}});
  ASSERT_TRUE(r) << testing::error_text(r);
  EXPECT_EQ((*r)["warnings"], Json::array({"Couldn't find the image nothere.png."}));
  std::ifstream tex(tmp / "doc.tex");
  const std::string latex{std::istreambuf_iterator<char>(tex), {}};
  EXPECT_NE(latex.find("\\section{Doc}"), std::string::npos);
  EXPECT_NE(latex.find("\\begin{document}"), std::string::npos);

  // A LaTeX project with three drawings, to Word: the warning; to LaTeX: none.
  write_file(tmp / "proj/main.tex",
             "\\documentclass{article}\\begin{document}Hello project.\n\\begin{tikzpicture}\\end{tikzpicture}\n"
             "\\input{part}\\end{document}\n");
  write_file(tmp / "proj/part.tex", "\\begin{tikzpicture}\\end{tikzpicture}\\begin{tikzpicture}\\end{tikzpicture}\n");
  r = exp({{"source", {{"kind", "latex"}, {"mainFile", (tmp / "proj/main.tex").string()}}}, {"format", "docx"}, {"output", (tmp / "p.docx").string()}});
  ASSERT_TRUE(r) << testing::error_text(r);
  EXPECT_EQ((*r)["warnings"][0], "3 TikZ drawings were left out: Pandoc can't convert TikZ.");
  r = exp({{"source", {{"kind", "latex"}, {"mainFile", (tmp / "proj/main.tex").string()}}}, {"format", "markdown"}, {"output", (tmp / "p.md").string()}});
  ASSERT_TRUE(r) << testing::error_text(r);
  EXPECT_EQ((*r)["warnings"][0], "3 TikZ drawings were left out: Pandoc can't convert TikZ.");
  EXPECT_TRUE((*r)["mediaDir"].is_null());

  // Markdown source whose YAML block is broken is read again without it.
  r = exp({{"source", {{"kind", "markdown"}, {"markdown", "---\ntitle: [bad\n---\nBody text.\n"}}}, {"format", "html"}, {"output", (tmp / "y.html").string()}});
  ASSERT_TRUE(r) << testing::error_text(r);
}

// An export stands on its own: its pictures and the files its links point at are
// copied into the folder beside it and named relative to it, never by the note's
// own paths or by absolute ones.
TEST_F(ExportDocument, PicturesAndAttachedFilesTravelWithTheExport) {
  fs::create_directories(tmp / "t");
  fs::create_directories(tmp / "out");
  write_file(tmp / "notes/figs/fig.png", std::string("\x89PNG\r\n\x1a\n", 8));
  write_file(tmp / "notes/_assets/Welcome/spec.pdf", "%PDF-1.4\n");
  const std::string note =
      "# Welcome\n\n![A figure](figs/fig.png)\n\nRead [the spec](./_assets/Welcome/spec.pdf#page=2) and "
      "[it again](_assets/Welcome/spec.pdf), not [the gone one](_assets/gone.pdf).\n";
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  struct Case {
    std::string format, file;
    std::vector<std::string> written;  // what the output must name
  } cases[] = {
      {"markdown", "welcome.md", {"(welcome_media/fig.png)", "(welcome_media/spec.pdf#page=2)", "(welcome_media/spec.pdf)"}},
      {"latex", "welcome.tex", {"{welcome_media/fig.png}", "{welcome_media/spec.pdf\\#page=2}", "{welcome_media/spec.pdf}"}},
      {"html", "welcome.html", {"href=\"welcome_media/spec.pdf#page=2\"", "href=\"welcome_media/spec.pdf\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto r = exp({{"source", {{"kind", "markdown"}, {"markdown", note}, {"baseDir", (tmp / "notes").string()}}},
                  {"format", c.format},
                  {"output", (tmp / "out" / c.file).string()}});
    ASSERT_TRUE(r) << testing::error_text(r);
    EXPECT_EQ((*r)["mediaDir"], (tmp / "out/welcome_media").string());
    EXPECT_EQ((*r)["warnings"], Json::array({"Couldn't find the file _assets/gone.pdf, so its link is plain text."}));
    const std::string text = read(tmp / "out" / c.file);
    for (const auto& w : c.written) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
    EXPECT_EQ(text.find((tmp / "notes").string()), std::string::npos) << text;
    EXPECT_EQ(text.find("_assets"), std::string::npos) << text;
    EXPECT_EQ(read(tmp / "out/welcome_media/spec.pdf"), "%PDF-1.4\n");
    if (c.format != "html") { EXPECT_TRUE(fs::exists(tmp / "out/welcome_media/fig.png")); }
    fs::remove_all(tmp / "out/welcome_media");
  }
  // Word keeps the link as a relationship to the copy beside the document.
  auto r = exp({{"source", {{"kind", "markdown"}, {"markdown", note}, {"baseDir", (tmp / "notes").string()}}},
                {"format", "docx"},
                {"output", (tmp / "out/welcome.docx").string()}});
  ASSERT_TRUE(r) << testing::error_text(r);
  const std::string rels = unzip(tmp / "out/welcome.docx", "word/_rels/document.xml.rels");
  EXPECT_NE(rels.find("Target=\"welcome_media/spec.pdf"), std::string::npos) << rels;
  EXPECT_EQ(rels.find("_assets"), std::string::npos) << rels;
  EXPECT_TRUE(fs::exists(tmp / "out/welcome_media/spec.pdf"));
}

// The same note exported again and again into one picked folder keeps every
// picture each time: two pictures of one name, and one the note takes from the
// very media folder the export writes (an earlier export beside the note).
// A copy that cannot be made says so, and is not called a refusal.
TEST_F(ExportDocument, RepeatedExportsIntoOnePickedFolderKeepEveryPicture) {
  fs::create_directories(tmp / "t");
  const fs::path lib = tmp / "lib", notes = lib / "notes";
  fs::create_directories(lib / ".paperloom");
  paperloom_core::files::choose_root_for_run(lib);  // picked as a library
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  write_file(notes / "figs/plot.png", png + "one");
  write_file(notes / "more/plot.png", png + "two");
  write_file(notes / "figs/chart.png", png + "three");
  write_file(notes / "results_media/logo.png", png + "four");
  const std::string note =
      "# Results\n\n![First](figs/plot.png)\n\n![Second](more/plot.png)\n\n![Third](figs/chart.png)\n\n"
      "![Logo](results_media/logo.png)\n";
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  auto export_note = [&] {
    return exp({{"source", {{"kind", "markdown"}, {"markdown", note}, {"baseDir", notes.string()}}},
                {"format", "latex"},
                {"output", (notes / "results.tex").string()}});
  };
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    auto r = export_note();
    ASSERT_TRUE(r) << testing::error_text(r);
    EXPECT_EQ((*r)["warnings"], Json::array());
    const std::string tex = read(notes / "results.tex");
    for (const char* name : {"{results_media/plot.png}", "{results_media/2-plot.png}", "{results_media/chart.png}",
                             "{results_media/logo.png}"})
      EXPECT_NE(tex.find(name), std::string::npos) << name << "\n" << tex;
    EXPECT_EQ(read(notes / "results_media/plot.png"), png + "one");
    EXPECT_EQ(read(notes / "results_media/2-plot.png"), png + "two");
    EXPECT_EQ(read(notes / "results_media/chart.png"), png + "three");
    EXPECT_EQ(read(notes / "results_media/logo.png"), png + "four");
  }
  // A folder in the way of one copy: that picture is left out for that reason,
  // the others are still there, and no stage path is left in the output.
  fs::remove(notes / "results_media/chart.png");
  write_file(notes / "results_media/chart.png/inside", "x");
  auto r = export_note();
  ASSERT_TRUE(r) << testing::error_text(r);
  ASSERT_EQ((*r)["warnings"].size(), 1u) << (*r)["warnings"].dump();
  const std::string warning = (*r)["warnings"][0].get<std::string>();
  EXPECT_TRUE(warning.starts_with("The image figs/chart.png was left out: it couldn't be copied into the export (")) << warning;
  const std::string tex = read(notes / "results.tex");
  EXPECT_EQ(tex.find("chart.png"), std::string::npos) << tex;
  EXPECT_EQ(tex.find("orvanta-export-"), std::string::npos) << tex;
  EXPECT_EQ(read(notes / "results_media/logo.png"), png + "four");
}

TEST_F(ExportDocument, ANoteWithAMissingImageStillBecomesAPdfWithAPlaceholder) {
  fs::create_directories(tmp / "t");
  fs::create_directories(tmp / "notes/figs");
  fs::create_directories(tmp / "out");
  const auto started = std::chrono::steady_clock::now();
  auto r = exp({{"source", {{"kind", "markdown"},
                            {"markdown", "# Results\n\nBefore the figure.\n\n![The result](figs/missing-figure.png)\n\n"
                                         "After the figure.\n"},
                            {"baseDir", (tmp / "notes").string()}}},
                {"format", "pdf"},
                {"output", (tmp / "out/results.pdf").string()}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << testing::error_text(r);
  EXPECT_EQ((*r)["warnings"], Json::array({"Couldn't find the image figs/missing-figure.png."}));
  const std::string text = pdf_text(tmp / "out/results.pdf");
  EXPECT_NE(text.find("Before the figure."), std::string::npos) << text;
  EXPECT_NE(text.find("After the figure."), std::string::npos) << text;
  EXPECT_NE(text.find("[Missing image: missing-figure.png]"), std::string::npos) << text;
  std::cerr << "PDF with a missing image: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(ExportDocument, RefusalsBeforeAndAroundPandoc) {
  fs::create_directories(tmp / "t");
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"source", {{"kind", "markdown"}, {"markdown", "x"}}}, {"format", "docx"}, {"output", "bare.docx"}}, "Choose a folder to save into."},
      {{{"source", {{"kind", "markdown"}, {"markdown", "x"}}}, {"format", "docx"}, {"output", (tmp / "no/x.docx").string()}},
       "The folder to save into doesn't exist."},
      {{{"source", {{"kind", "file"}, {"path", (tmp / "gone.md").string()}}}, {"format", "docx"}, {"output", (tmp / "x.docx").string()}},
       "The document's file is missing."},
      {{{"source", {{"kind", "latex"}, {"mainFile", (tmp / "gone.tex").string()}}}, {"format", "docx"}, {"output", (tmp / "x.docx").string()}},
       "The project's main .tex file is missing."},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_text(exp(c.args)), c.error) << c.args.dump();
  EXPECT_FALSE(exp({{"source", {{"kind", "markdown"}, {"markdown", "x"}}}, {"format", "PDF"}, {"output", (tmp / "x.pdf").string()}}));
  EXPECT_FALSE(exp(Json::array({{{"kind", "markdown"}, {"markdown", "x"}}, "docx"})));
  // The array form with its defaults.
  auto r = exp(Json::array({{{"kind", "markdown"}, {"markdown", "Arr"}}, "html", (tmp / "a.html").string()}));
  ASSERT_TRUE(r) << testing::error_text(r);

  // Without a usable Pandoc: the message, and the front end's stage folder stays.
  auto stage = testing::call(ctx, "export_stage_dir");
  ASSERT_TRUE(stage);
  const fs::path stage_dir = stage->get<std::string>();
  EXPECT_EQ(fs::status(stage_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  {
    ScopedEnv no_tools("PATH", (tmp / "empty").string());
    export_tools::forget(export_tools::ExportTool::Pandoc);
    EXPECT_EQ(testing::error_text(exp({{"source", {{"kind", "markdown"}, {"markdown", "x"}, {"stageDir", stage_dir.string()}}},
                                       {"format", "pdf"}, {"output", (tmp / "x.pdf").string()}})),
              "Export needs Pandoc, and none usable is on this computer. Install Pandoc 3.2 or newer (Debian 12's "
              "pandoc package is too old: take the .deb from pandoc.org/installing.html), then choose Look again.");
    EXPECT_TRUE(fs::exists(stage_dir));
    export_tools::forget(export_tools::ExportTool::Pandoc);
  }
  // A failed export still removes it.
  EXPECT_FALSE(exp({{"source", {{"kind", "markdown"}, {"markdown", "x"}, {"stageDir", stage_dir.string()}}},
                    {"format", "docx"}, {"output", "bare.docx"}}));
  EXPECT_FALSE(fs::exists(stage_dir));
}

TEST_F(ExportDocument, StageFoldersArePrivateAndConfined) {
  fs::create_directories(tmp / "t");
  auto made = testing::call(ctx, "export_stage_dir");
  ASSERT_TRUE(made) << testing::error_text(made);
  const fs::path dir = made->get<std::string>();
  const fs::path area = dir.parent_path();
  EXPECT_EQ(area, tmp / "t" / ("orvanta-export-" + std::to_string(::geteuid())));
  EXPECT_EQ(fs::status(area).permissions() & fs::perms::all, fs::perms::owner_all);
  write_file(tmp / "home/keep.txt", "mine");
  for (const auto& p : {area.string(), (dir / ".." / "..").string(), (area / ".." / "home").string(), (tmp / "home").string()}) {
    ASSERT_TRUE(testing::call(ctx, "export_stage_remove", {{"dir", p}}));
  }
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(tmp / "home/keep.txt"));
  ASSERT_TRUE(testing::call(ctx, "export_stage_remove", {{"dir", dir.string()}}));
  EXPECT_FALSE(fs::exists(dir));

  // A stage area that is a link planted by someone else is refused.
  fs::remove_all(area);
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", area);
  EXPECT_TRUE(testing::error_text(testing::call(ctx, "export_stage_dir")).starts_with("Couldn't create a temporary folder: "));
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  // A loose mode of this user's own area is tightened.
  fs::remove(area);
  fs::create_directory(area);
  fs::permissions(area, fs::perms::all);
  ASSERT_TRUE(testing::call(ctx, "export_stage_dir"));
  EXPECT_EQ(fs::status(area).permissions() & fs::perms::all, fs::perms::owner_all);
}

// An export writes only where the page may write, and reads (its source, the
// included files, the pictures) only what the page may use: never a key, by
// name, by a link in the library or by a file address.
TEST_F(ExportDocument, ReadsAndWritesOnlyThePagesPlaces) {
  paperloom_core::files::forget_noted_places();
  fs::create_directories(tmp / "t");
  const fs::path home = tmp / "home", lib = home / "lib";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
  const std::string secret = "SECRET-KEY-BYTES-0123456789";
  write_file(home / ".ssh/id_ed25519", secret);
  fs::create_directories(lib / ".paperloom");
  paperloom_core::files::choose_root_for_run(lib);  // picked as a library
  fs::create_directories(lib / "notes");
  fs::create_directories(home / ".config/paperloom");
  fs::create_symlink(home / ".ssh/id_ed25519", lib / "notes/key.png");
  fs::create_symlink(home / ".ssh/id_ed25519", lib / "key.md");
  const std::string protected_text = "access denied: path is a protected credential location";

  // Outputs: the start-up files, git's and the program's configuration, a key
  // folder, and a folder nobody picked.
  struct Out {
    fs::path output;
    std::string error;
  };
  const std::string outside = "not allowed to write " + (home / "report.docx").string() +
                              ": the program writes only inside a library, its own export folder, or a place picked in a file dialog";
  const Out outs[] = {{home / ".bashrc", protected_text},
                      {home / ".bash_aliases", std::string(paperloom_core::files::kFloorText)},
                      {home / ".gitconfig", std::string(paperloom_core::files::kFloorText)},
                      {home / ".config/paperloom/settings.json", std::string(paperloom_core::files::kFloorText)},
                      {home / ".ssh/authorized_keys", protected_text},
                      {home / "report.docx", outside}};
  for (const auto& o : outs) {
    EXPECT_EQ(testing::error_text(exp({{"source", {{"kind", "markdown"}, {"markdown", "x"}}}, {"format", "markdown"}, {"output", o.output.string()}})),
              o.error);
    EXPECT_FALSE(fs::exists(o.output)) << o.output;
  }

  // Pictures: by path, by file address, by a link inside the library.
  const std::string md = "# Note\n\n![k1](" + (home / ".ssh/id_ed25519").string() + ") ![k2](file://" +
                         (home / ".ssh/id_ed25519").string() + ") ![k3](key.png) ![k4](../../.ssh/id_ed25519)\n";
  auto r = exp({{"source", {{"kind", "markdown"}, {"markdown", md}, {"baseDir", (lib / "notes").string()}}},
                {"format", "html"}, {"output", (lib / "note.html").string()}});
  ASSERT_TRUE(r) << testing::error_text(r);
  std::ifstream in(lib / "note.html");
  const std::string page{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(page.find("Note"), std::string::npos);
  EXPECT_EQ(page.find(secret), std::string::npos);
  EXPECT_EQ(page.find(paperloom_core::text::base64_encode(secret).substr(0, 24)), std::string::npos);
  EXPECT_EQ((*r)["warnings"].size(), 4u) << (*r)["warnings"].dump();

  // Sources: a link to the key, the key itself, a LaTeX project that includes it.
  EXPECT_EQ(testing::error_text(exp({{"source", {{"kind", "file"}, {"path", (lib / "key.md").string()}}}, {"format", "html"},
                                     {"output", (lib / "k.html").string()}})),
            protected_text);
  write_file(lib / "proj/main.tex", "\\documentclass{article}\\begin{document}\\input{" + (home / ".ssh/id_ed25519").string() +
                                        "}\\end{document}\n");
  EXPECT_EQ(testing::error_text(exp({{"source", {{"kind", "latex"}, {"mainFile", (lib / "proj/main.tex").string()}}}, {"format", "html"},
                                     {"output", (lib / "p.html").string()}})),
            protected_text);
  write_file(lib / "proj/listing.tex", "\\documentclass{article}\\begin{document}\\lstinputlisting[language=C]{../../.ssh/id_ed25519}\\end{document}\n");
  EXPECT_EQ(testing::error_text(exp({{"source", {{"kind", "latex"}, {"mainFile", (lib / "proj/listing.tex").string()}}}, {"format", "html"},
                                     {"output", (lib / "p.html").string()}})),
            protected_text);
  EXPECT_FALSE(fs::exists(lib / "k.html"));
  EXPECT_FALSE(fs::exists(lib / "p.html"));
  // A document outside the library and the picks is not read at all.
  write_file(tmp / "elsewhere.md", "# elsewhere");
  EXPECT_TRUE(testing::error_text(exp({{"source", {{"kind", "file"}, {"path", (tmp / "elsewhere.md").string()}}}, {"format", "html"},
                                       {"output", (lib / "e.html").string()}}))
                  .starts_with("not allowed to read " + (tmp / "elsewhere.md").string()));
}

// A reference document lends the export its styles, headers and footers: it
// comes only from where a source may.
TEST_F(ExportDocument, AReferenceDocumentComesFromTheLibraryOrAPick) {
  paperloom_core::files::forget_noted_places();
  fs::create_directories(tmp / "t");
  const fs::path lib = tmp / "lib";
  fs::create_directories(lib / ".paperloom");
  paperloom_core::files::choose_root_for_run(lib);  // picked as a library
  write_file(tmp / "private" / "letterhead.docx", "PRIVATE-HEADER");
  Json args = {{"source", {{"kind", "markdown"}, {"markdown", "# x"}}},
               {"format", "docx"},
               {"output", (lib / "x.docx").string()},
               {"referenceDoc", (tmp / "private" / "letterhead.docx").string()}};
  EXPECT_TRUE(testing::error_text(exp(args)).starts_with("not allowed to read " + (tmp / "private" / "letterhead.docx").string()))
      << testing::error_text(exp(args));
  EXPECT_FALSE(fs::exists(lib / "x.docx"));
}

// A citation style file lends the export its wording as a reference document
// does: it comes only from where a source may, and Pandoc reads the copy of
// the very file judged, not the name.
TEST_F(ExportDocument, AStyleFileComesFromTheLibraryOrAPick) {
  paperloom_core::files::forget_noted_places();
  fs::create_directories(tmp / "t");
  const fs::path lib = tmp / "lib";
  fs::create_directories(lib / ".paperloom");
  paperloom_core::files::choose_root_for_run(lib);  // picked as a library
  fs::create_directories(lib / "notes");
  const auto xml = paperloom_core::citations::styles::style_xml("apa");
  ASSERT_TRUE(xml);
  write_file(tmp / "private" / "house.csl", std::string(*xml));
  write_file(lib / "styles" / "house.csl", std::string(*xml));
  auto args = [&](const fs::path& style, const fs::path& out) {
    Json a = note_args("html", out);
    a["source"]["baseDir"] = (lib / "notes").string();
    a["style"] = style.string();
    return a;
  };
  const auto refused = exp(args(tmp / "private" / "house.csl", lib / "out.html"));
  EXPECT_TRUE(testing::error_text(refused).starts_with("not allowed to read " + (tmp / "private" / "house.csl").string()))
      << testing::error_text(refused);
  EXPECT_FALSE(fs::exists(lib / "out.html"));
  auto used = exp(args(lib / "styles" / "house.csl", lib / "in.html"));
  ASSERT_TRUE(used) << testing::error_text(used);
  std::ifstream in(lib / "in.html");
  const std::string page{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(page.find("Bar"), std::string::npos);
  EXPECT_EQ(testing::error_text(used).find("wasn't found"), std::string::npos);
  for (const auto& w : (*used)["warnings"]) EXPECT_EQ(w.get<std::string>().find("wasn't found"), std::string::npos) << w;
}

// The finished file goes into the folder that was judged: a folder on the
// way swapped for a link to elsewhere after the check refuses the export, and
// nothing lands where the link leads.
TEST_F(ExportDocument, TheOutputLandsOnlyInTheFolderJudged) {
  paperloom_core::files::forget_noted_places();
  fs::create_directories(tmp / "t");
  const fs::path lib = tmp / "lib";
  fs::create_directories(lib / ".paperloom");
  paperloom_core::files::choose_root_for_run(lib);  // picked as a library
  fs::create_directories(lib / "sub");
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", lib / "swap");
  paperloom_core::files::set_beneath_hook([&](const paperloom_core::files::Beneath& at) {
    if (at.resolved.filename() == "out.html" && !fs::is_symlink(lib / "sub")) {
      ::renameat2(AT_FDCWD, (lib / "sub").c_str(), AT_FDCWD, (lib / "swap").c_str(), RENAME_EXCHANGE);
    }
  });
  const Json args = {{"source", {{"kind", "markdown"}, {"markdown", "# Swapped"}}}, {"format", "html"},
                     {"output", (lib / "sub" / "out.html").string()}};
  const auto r = exp(args);
  paperloom_core::files::set_beneath_hook(nullptr);
  EXPECT_NE(testing::error_text(r).find("changed after it was checked"), std::string::npos) << testing::error_text(r);
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
  // Unswapped, the same export lands.
  ::renameat2(AT_FDCWD, (lib / "sub").c_str(), AT_FDCWD, (lib / "swap").c_str(), RENAME_EXCHANGE);
  ASSERT_FALSE(fs::is_symlink(lib / "sub"));
  const auto again = exp(args);
  ASSERT_TRUE(again) << testing::error_text(again);
  EXPECT_TRUE(fs::exists(lib / "sub" / "out.html"));
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

// A second name of the key inside the library is the key: neither as the
// document nor as its picture does it reach the export.
TEST_F(ExportDocument, AHardLinkToAKeyIsNeitherSourceNorPicture) {
  paperloom_core::files::forget_noted_places();
  fs::create_directories(tmp / "t");
  const fs::path home = tmp / "home", lib = home / "lib";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
  const std::string secret = "SECRET-KEY-BYTES-0123456789";
  write_file(home / ".ssh/id_ed25519", secret);
  fs::create_directories(lib / ".paperloom");
  paperloom_core::files::choose_root_for_run(lib);  // picked as a library
  fs::create_directories(lib / "notes");
  fs::create_hard_link(home / ".ssh/id_ed25519", lib / "notes/key.png");
  fs::create_hard_link(home / ".ssh/id_ed25519", lib / "key.md");
  const std::string protected_text = "access denied: path is a protected credential location";

  EXPECT_EQ(testing::error_text(exp({{"source", {{"kind", "file"}, {"path", (lib / "key.md").string()}}}, {"format", "html"},
                                     {"output", (lib / "k.html").string()}})),
            protected_text);
  EXPECT_FALSE(fs::exists(lib / "k.html"));
  write_file(lib / "main.tex", "\\documentclass{article}\\begin{document}\\input{key.md}\\end{document}\n");
  EXPECT_EQ(testing::error_text(exp({{"source", {{"kind", "latex"}, {"mainFile", (lib / "main.tex").string()}}}, {"format", "html"},
                                     {"output", (lib / "p.html").string()}})),
            protected_text);
  for (const char* format : {"html", "markdown"}) {
    const fs::path out = lib / (std::string("note.") + (std::string(format) == "html" ? "html" : "md"));
    auto r = exp({{"source", {{"kind", "markdown"}, {"markdown", "# Note\n\n![k](key.png)\n"}, {"baseDir", (lib / "notes").string()}}},
                  {"format", format}, {"output", out.string()}});
    ASSERT_TRUE(r) << testing::error_text(r);
    std::ifstream in(out);
    const std::string page{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(page.find("Note"), std::string::npos) << format;
    EXPECT_EQ(page.find(secret), std::string::npos) << format;
    EXPECT_EQ(page.find(paperloom_core::text::base64_encode(secret).substr(0, 24)), std::string::npos) << format;
    EXPECT_FALSE(fs::exists(lib / "note_media/key.png")) << format;
  }
}

TEST_F(ExportDocument, RawTypstReadsNothingOutsideTheStageFolder) {
  fs::create_directories(tmp / "t");
  write_file(tmp / "secret.txt", "TOP-SECRET-VALUE");
  const std::string note = "Before.\n\n```{=typst}\n#read(\"" + (tmp / "secret.txt").string() + "\")\n```\n";
  auto r = exp({{"source", {{"kind", "markdown"}, {"markdown", note}}}, {"format", "pdf"}, {"output", (tmp / "s.pdf").string()}});
  EXPECT_FALSE(r);
  EXPECT_EQ(testing::error_text(r).find("TOP-SECRET-VALUE"), std::string::npos);
  if (fs::exists(tmp / "s.pdf")) {
    EXPECT_EQ(pdf_text(tmp / "s.pdf").find("TOP-SECRET-VALUE"), std::string::npos);
  }
}

// The conversions that need the kernel's file limits, in a suite of their own:
// on a kernel without Landlock its CTest entry shows them skipped.
class ExportDocumentConfined : public ExportDocument {};

// A Pandoc found in the home (~/bin on the search path, ~/.local/bin where the
// program looks besides) converts a note of a library in the home: a probe in
// its place reads the note's folder and opens none of the home's private files.
TEST_F(ExportDocumentConfined, APandocInTheHomeOpensNothingElseThere) {
  if (child::landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock: Pandoc's file limits cannot be checked here";
  paperloom_core::files::forget_noted_places();
  fs::create_directories(tmp / "t");
  const paperloom_testing::PrivateHome home(tmp / "home");
  const fs::path lib = home / "lib";
  fs::create_directories(lib / ".paperloom");
  paperloom_core::files::choose_root_for_run(lib);  // picked as a library
  write_file(lib / "notes/figure.txt", "figure\n");
  const auto tries = home.secrets();
  // The first run (to Pandoc's tree) answers an empty document; the second
  // writes its report as the output.
  const std::string probe =
      "case \" $* \" in *' --version '*) echo 'pandoc 3.5'; exit 0;; esac\n"
      "out=; prev=\n"
      "for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
      "if [ -z \"$out\" ]; then echo '{\"pandoc-api-version\":[1,23,1],\"meta\":{},\"blocks\":[]}'; exit 0; fi\n"
      "{\n" + paperloom_testing::probe_lines(tries) + "/bin/cat " +
      paperloom_testing::shell_quoted((lib / "notes/figure.txt").string()) + " >/dev/null && echo BASE-OK\n} > \"$out\"\n";
  const struct {
    fs::path dir;
    std::string search_path;
  } cases[] = {
      {home / "bin", (home / "bin").string() + ":/usr/bin:/bin"},
      {home / ".local/bin", (tmp / "empty").string()},
  };
  for (const auto& c : cases) {
    paperloom_testing::write_script(c.dir / "pandoc", probe);
    const ScopedEnv search("PATH", c.search_path);
    export_tools::forget(export_tools::ExportTool::Pandoc);
    const fs::path out = lib / "note.html";
    auto r = exp({{"source", {{"kind", "markdown"}, {"markdown", "# Note\n"}, {"baseDir", (lib / "notes").string()}}},
                  {"format", "html"},
                  {"output", out.string()}});
    ASSERT_TRUE(r) << c.dir << ": " << testing::error_text(r);
    const std::string text = paperloom_testing::read_file(out);
    const auto report = paperloom_testing::read_report(text);
    EXPECT_TRUE(report.ran) << c.dir << "\n" << text;
    EXPECT_NE(text.find("BASE-OK"), std::string::npos) << c.dir << "\n" << text;
    EXPECT_EQ(report.opened, std::vector<std::string>{}) << c.dir;
    EXPECT_EQ(report.shut, tries.size()) << c.dir;
    fs::remove(c.dir / "pandoc");
    fs::remove(out);
  }
  export_tools::forget(export_tools::ExportTool::Pandoc);
}

// The Typst that Pandoc starts for a PDF, found in the home: a probe in its
// place reads its source in the stage and opens none of the home's private files.
TEST_F(ExportDocumentConfined, ATypstInTheHomeOpensNothingElseThere) {
  if (child::landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock: Typst's file limits cannot be checked here";
  paperloom_core::files::forget_noted_places();
  fs::create_directories(tmp / "t");
  const paperloom_testing::PrivateHome home(tmp / "home");
  const fs::path lib = home / "lib";
  fs::create_directories(lib / ".paperloom");
  paperloom_core::files::choose_root_for_run(lib);  // picked as a library
  const auto tries = home.secrets();
  // Pandoc runs it as "typst compile [options] source output".
  const std::string probe =
      "case \" $* \" in *' --version '*) echo 'typst 0.14.0'; exit 0;; esac\n"
      "src=; out=\n"
      "for a in \"$@\"; do src=$out; out=$a; done\n"
      "{\n" + paperloom_testing::probe_lines(tries) + "cat \"$src\" >/dev/null && echo SOURCE-OK\n} > \"$out\"\n";
  for (const auto& dir : {home / "bin", home / ".local/bin"}) {
    paperloom_testing::write_script(dir / "typst", probe);
    const ScopedEnv search("PATH", dir.string() + ":" + shims().string() + ":/usr/bin:/bin");
    export_tools::forget(export_tools::ExportTool::Typst);
    const fs::path out = lib / "note.pdf";
    auto r = exp({{"source", {{"kind", "markdown"}, {"markdown", "# Note\n\nText.\n"}}}, {"format", "pdf"}, {"output", out.string()}});
    ASSERT_TRUE(r) << dir << ": " << testing::error_text(r);
    const std::string text = paperloom_testing::read_file(out);
    const auto report = paperloom_testing::read_report(text);
    EXPECT_TRUE(report.ran) << dir << "\n" << text;
    EXPECT_NE(text.find("SOURCE-OK"), std::string::npos) << dir << "\n" << text;
    EXPECT_EQ(report.opened, std::vector<std::string>{}) << dir;
    EXPECT_EQ(report.shut, tries.size()) << dir;
    fs::remove(dir / "typst");
    fs::remove(out);
  }
  export_tools::forget(export_tools::ExportTool::Typst);
}

}  // namespace
}  // namespace paperloom_lib::commands::export_pandoc
