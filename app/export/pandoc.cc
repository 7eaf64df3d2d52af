// Namespace paperloom_lib::commands::export_pandoc, the path its callers name; it lives in app/export/.
// Document export: a note, a document file or a LaTeX project through Pandoc
// (and Typst for PDF) with the document-tree rewrite between reading and
// writing, in a stage folder private to this user.
#include "app/export/pandoc.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/child/run.h"
#include "app/export/pandoc_text.h"
#include "app/export/rewrite.h"
#include "app/export/tools.h"
#include "core/citations/styles.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/runtime.h"
#include "core/text/unicode.h"
#include "core/text/uuid.h"
#include "core/json/bounded.h"

namespace paperloom_lib::commands::export_pandoc {
namespace {

namespace fs = std::filesystem;
namespace uni = paperloom_core::text::unicode;
namespace tools = export_tools;
using paperloom_core::json::Json;
using std::chrono::seconds;
using OJson = nlohmann::ordered_json;
// Pandoc's tree spends three or four levels on each nested list or quote, so
// its answer may nest deeper than other outside JSON; still far from the depth
// at which walking the value would end the stack.
constexpr std::size_t kPandocNesting = 1024;

// Pandoc reads `-name` as an extension switched off and `+name` as one switched on. Switching off
// divs, spans, attributes and the non-pipe table forms keeps Pandoc-only syntax out of the written
// Markdown, while `+mark` lets highlighted text be written as marks.
constexpr std::string_view kMarkdownWriter =
    "markdown-raw_attribute-fenced_divs-bracketed_spans-native_divs-native_spans-header_attributes-link_attributes-"
    "inline_code_attributes-fenced_code_attributes-simple_tables-multiline_tables-grid_tables-smart+mark";

enum class SourceKind { File, Markdown, Latex };
enum class PaperSize { A4, Letter };

// The checked form of a caller's record. `path` serves both File and Latex sources; `markdown`,
// `base_dir`, `image_captions` and `stage_dir` are filled for Markdown alone and keep their
// defaults otherwise.
struct ExportArgs {
  SourceKind kind = SourceKind::File;
  std::string path;      // File: the document; Latex: the main file
  std::string markdown;  // Markdown
  std::optional<std::string> base_dir;
  bool image_captions = true;
  // A folder the caller filled before the export. `export_inner` never looks at it;
  // `export_from_record` hands it to `remove_stage_dir` once the export has ended.
  std::optional<std::string> stage_dir;
  ExportFormat format = ExportFormat::Docx;
  std::string output;
  std::optional<std::string> style;
  std::optional<std::string> bibtex;
  std::map<std::string, std::string> cite_keys;
  std::optional<std::string> reference_doc;
  // Left unset when the record names no size; the PDF branch then uses A4.
  std::optional<PaperSize> paper_size;
  bool toc = false;
  bool number_sections = false;
  std::optional<std::string> title;
};

// The order must match the enumerators of `ExportFormat`, because the code casts both ways:
// `format_name` turns an enumerator into an index, and the record reader turns the index of a
// matching name, such as 2 for `odt`, into an enumerator.
constexpr std::string_view kFormats[] = {"docx", "pdf", "odt", "html", "latex", "markdown"};

std::string_view format_name(ExportFormat f) { return kFormats[static_cast<int>(f)]; }

// The record in object form or in array form (the eleven values in key order).
std::expected<ExportArgs, std::string> read_export_args(const Json& v) {
  // This order is the contract of the array form: element 0 is the source, element 10 the title.
  // Moving a key would silently change the meaning of arrays that callers already send.
  static constexpr std::string_view kKeys[] = {"source", "format", "output", "style", "bibtex", "citeKeys",
                                               "referenceDoc", "paperSize", "toc", "numberSections", "title"};
  // Holds pointers into `v`, not copies, so the record must stay alive and unchanged until the
  // reading is done.
  std::map<std::string_view, const Json*> at;
  if (v.is_array()) {
    // Trailing optional values may be left off, so five elements set the source, format, output,
    // style and BibTeX. The upper limit also keeps `kKeys[i]` inside its table.
    if (v.size() < 3 || v.size() > 11) return std::unexpected(fmt::format("invalid length {}, expected 3 to 11 elements", v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) at[kKeys[i]] = &v[i];
  } else if (v.is_object()) {
    // Keys outside the table are ignored rather than refused.
    for (auto key : kKeys)
      if (auto it = v.find(std::string(key)); it != v.end()) at[key] = &*it;
  } else {
    return std::unexpected(std::string("invalid type: expected an object"));
  }
  // After this check the three required entries can be dereferenced without another lookup. A null
  // value still passes here and is refused further down by the type check of its own field.
  for (auto key : {"source", "format", "output"})
    if (!at.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  // Separates three outcomes: an absent or null key gives an empty optional, a string gives its
  // text, and any other type is an error that names the key.
  auto opt_text = [&](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    auto it = at.find(key);
    if (it == at.end() || it->second->is_null()) return std::nullopt;
    if (!it->second->is_string()) return std::unexpected(fmt::format("`{}`: invalid type, expected a string", key));
    return it->second->get<std::string>();
  };
  // Absent and null both count as false, so a caller turns an option on only with an explicit
  // true.
  auto opt_bool = [&](std::string_view key) -> std::expected<bool, std::string> {
    auto it = at.find(key);
    if (it == at.end() || it->second->is_null()) return false;
    if (!it->second->is_boolean()) return std::unexpected(fmt::format("`{}`: invalid type, expected a boolean", key));
    return it->second->get<bool>();
  };
  ExportArgs a;
  // `src` is const, and nlohmann's const `operator[]` requires the key to exist, which is why each
  // access to it follows a `contains` check.
  const Json& src = *at["source"];
  if (!src.is_object() || !src.contains("kind") || !src["kind"].is_string())
    return std::unexpected(std::string("`source`: missing field `kind`"));
  const std::string kind = src["kind"];
  // With `required` set, success means that a value is present, which is what lets the callers
  // below write `**p`. Without it, a missing or null key succeeds with an empty optional.
  auto src_text = [&](const char* key, bool required) -> std::expected<std::optional<std::string>, std::string> {
    if (!src.contains(key) || src[key].is_null()) {
      if (required) return std::unexpected(fmt::format("`source`: missing field `{}`", key));
      return std::nullopt;
    }
    if (!src[key].is_string()) return std::unexpected(fmt::format("`source.{}`: invalid type, expected a string", key));
    return src[key].get<std::string>();
  };
  if (kind == "file") {
    auto p = src_text("path", true);
    if (!p) return std::unexpected(p.error());
    a.kind = SourceKind::File;
    a.path = **p;
  } else if (kind == "latex") {
    auto p = src_text("mainFile", true);
    if (!p) return std::unexpected(p.error());
    a.kind = SourceKind::Latex;
    a.path = **p;
  } else if (kind == "markdown") {
    auto m = src_text("markdown", true);
    auto b = src_text("baseDir", false);
    auto s = src_text("stageDir", false);
    if (!m) return std::unexpected(m.error());
    if (!b) return std::unexpected(b.error());
    if (!s) return std::unexpected(s.error());
    a.kind = SourceKind::Markdown;
    a.markdown = **m;
    a.base_dir = *b;
    a.stage_dir = *s;
    // When the key is absent or null the default of true stays, unlike the flags read through
    // `opt_bool`, which fall back to false.
    if (src.contains("imageCaptions") && !src["imageCaptions"].is_null()) {
      if (!src["imageCaptions"].is_boolean()) return std::unexpected(std::string("`source.imageCaptions`: invalid type, expected a boolean"));
      a.image_captions = src["imageCaptions"];
    }
  } else {
    return std::unexpected("`source`: unknown variant `" + kind + "`, expected one of `file`, `markdown`, `latex`");
  }
  const Json& fmtv = *at["format"];
  bool known = false;
  if (fmtv.is_string()) {
    for (std::size_t i = 0; i < std::size(kFormats); ++i)
      if (fmtv.get_ref<const std::string&>() == kFormats[i]) {
        a.format = static_cast<ExportFormat>(i);
        known = true;
      }
  }
  // A format that isn't a string is shown as its JSON text, so the number 3 is reported as unknown
  // variant `3` instead of raising a type error while the message is built.
  if (!known)
    return std::unexpected("`format`: unknown variant `" + (fmtv.is_string() ? fmtv.get<std::string>() : fmtv.dump()) +
                           "`, expected one of `docx`, `pdf`, `odt`, `html`, `latex`, `markdown`");
  if (!at["output"]->is_string()) return std::unexpected(std::string("`output`: invalid type, expected a string"));
  a.output = *at["output"];
  // Pairs each key with the address of its field in `a`, so these four optional strings share one
  // check, and the first wrong type ends the reading.
  for (auto [key, field] : {std::pair{"style", &a.style}, std::pair{"bibtex", &a.bibtex},
                            std::pair{"referenceDoc", &a.reference_doc}, std::pair{"title", &a.title}}) {
    auto t = opt_text(key);
    if (!t) return std::unexpected(t.error());
    *field = *t;
  }
  // A single value that isn't a string refuses the whole record; no partly filled map reaches the
  // export.
  if (auto it = at.find("citeKeys"); it != at.end() && !it->second->is_null()) {
    if (!it->second->is_object()) return std::unexpected(std::string("`citeKeys`: invalid type, expected an object"));
    for (const auto& [k, val] : it->second->items()) {
      if (!val.is_string()) return std::unexpected(std::string("`citeKeys`: invalid type, expected a string value"));
      a.cite_keys[k] = val.get<std::string>();
    }
  }
  if (auto ps = opt_text("paperSize"); !ps) {
    return std::unexpected(ps.error());
  } else if (*ps) {
    if (**ps == "a4") a.paper_size = PaperSize::A4;
    else if (**ps == "letter") a.paper_size = PaperSize::Letter;
    else return std::unexpected("`paperSize`: unknown variant `" + **ps + "`, expected `a4` or `letter`");
  }
  auto toc = opt_bool("toc");
  auto num = opt_bool("numberSections");
  if (!toc) return std::unexpected(toc.error());
  if (!num) return std::unexpected(num.error());
  a.toc = *toc;
  a.number_sections = *num;
  return a;
}

}  // namespace

// This user's stage area: a folder of its own in the temporary folder (0700, not
// a link, owned by this user), so no other account can read an export's files
// or plant its own in them.
std::expected<fs::path, std::string> stage_root() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected("Couldn't create a temporary folder: " + ec.message());
  const fs::path root = tmp / ("orvanta-export-" + std::to_string(::geteuid()));
  // An existing entry is accepted here only provisionally: `mkdir` reports EEXIST for a file or a
  // link as well, so the checks that follow decide whether the folder may be used.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("Couldn't create a temporary folder: " + std::error_code(errno, std::generic_category()).message());
  struct stat st {};
  // `lstat` describes a link itself rather than its target, so a link set up under this name fails
  // the directory test below.
  if (::lstat(root.c_str(), &st) != 0)
    return std::unexpected("Couldn't create a temporary folder: " + std::error_code(errno, std::generic_category()).message());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected("Couldn't create a temporary folder: " + root.string() + " is not a folder of this user's own");
  // Tightens a folder that exists with wider rights: 0755 & 077 is 055, not zero, so the mode is
  // set back to 0700. This comes after the owner check, since only a folder of this user's should
  // be changed.
  if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0)
    return std::unexpected("Couldn't create a temporary folder: " + std::error_code(errno, std::generic_category()).message());
  // The page stages an export's pictures here.
  paperloom_core::files::note_program_folder(root);
  return root;
}

// Makes a fresh, private folder for one export under the stage area. The caller owns it and must
// see to its removal, which `export_inner` does through `Scratch`.
std::expected<fs::path, std::string> new_stage_dir() {
  auto root = stage_root();
  if (!root) return std::unexpected(root.error());
  // What an export killed mid-way left here goes before this run stages its
  // first: each folder is named after the process that made it.
  static std::once_flag swept;
  // Runs once per process, on the first export that gets this far. Its result is dropped because
  // leftovers that can't be cleared shouldn't stop a new export.
  std::call_once(swept, [&] { (void)paperloom_core::pipeline::atomic::sweep_dead_folders(*root); });
  const fs::path dir = *root / (std::to_string(::getpid()) + "-" + paperloom_core::text::new_uuid_v4());
  // Here an existing folder is an error, unlike in `stage_root`: an export must never share its
  // stage with another one.
  if (::mkdir(dir.c_str(), 0700) != 0)
    return std::unexpected("Couldn't create a temporary folder: " + std::error_code(errno, std::generic_category()).message());
  return dir;
}

// Deletes a folder only when it lies strictly below the stage area, and otherwise returns without
// a word. The limit matters because the path may come straight from a caller's record. The
// comparison is by spelling, so a path that reaches the same place through a link is left alone.
void remove_stage_dir(const fs::path& dir) {
  auto root = stage_root();
  if (!root) return;
  // Must come before the normalising: `lexically_normal` folds `a/..` away as text, which names a
  // different folder when `a` is a link.
  for (const auto& part : dir)
    if (part == "..") return;
  const fs::path d = dir.lexically_normal();
  const fs::path r = root->lexically_normal();
  auto di = d.begin();
  // Compares whole components, not a string prefix. With the root `/tmp/orvanta-export-1000`, the
  // path `/tmp/orvanta-export-1000/77-x` passes and leaves `di` at `77-x`, while
  // `/tmp/orvanta-export-10001/x` fails at the second name.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++di) {
    // A path that ends in a slash has an empty last component, which has no counterpart to match
    // in `d`.
    if (ri->empty() && std::next(ri) == r.end()) break;
    if (di == d.end() || *di != *ri) return;
  }
  if (di == d.end() || di->empty()) return;  // the stage area itself
  std::error_code ignored;
  fs::remove_all(d, ignored);
}

namespace {

// Deletes its stage folder when the export ends, whatever the outcome.
struct Scratch {
  fs::path dir;
  // An empty path means there is nothing to remove. Copying a `Scratch` would make two owners of
  // one folder, and the first to end would delete it under the other.
  ~Scratch() {
    if (!dir.empty()) remove_stage_dir(dir);
  }
};

// Runs Pandoc once and returns its standard output and standard error on exit code 0. The error
// text is kept on success too, because `export_inner` draws the user's warnings from it. Each
// failure comes back as a sentence ready to show.
std::expected<std::pair<std::string, std::string>, std::string> run_pandoc(const fs::path& program,
                                                                          const std::vector<std::string>& args,
                                                                          const fs::path& cwd,
                                                                          std::optional<std::string> input,
                                                                          std::chrono::milliseconds limit,
                                                                          child::Confinement reach,
                                                                          const fs::path& stage) {
  child::Spec spec;
  spec.argv = {program.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  // Pandoc (and the Typst it starts) reads the document's folder, the stage
  // and the files it is handed, and writes the stage only; its temporary
  // files and its user data folder are the stage's too.
  spec.confine = std::move(reach);
  spec.env = {{"TMPDIR", stage.string()}, {"HOME", stage.string()}, {"XDG_DATA_HOME", stage.string()},
              {"XDG_CACHE_HOME", (stage / "cache").string()}};
  spec.input = std::move(input);
  spec.limits = {limit, std::nullopt};
  spec.label = "Pandoc";
  auto r = child::run(spec);
  if (!r) {
    switch (r.error().kind) {
      case child::Error::Kind::Spawn:
        return std::unexpected("Couldn't start Pandoc: " + r.error().text());
      case child::Error::Kind::TimedOut:
      case child::Error::Kind::Cancelled:
        // The runner killed Pandoc's whole process group, Typst with it.
        return std::unexpected(std::string("Pandoc took too long and was stopped."));
      case child::Error::Kind::Wait:
        break;
    }
    return std::unexpected("Pandoc failed: " + r.error().text());
  }
  // Pandoc ran to its end but refused the job, so the message is taken from what it wrote to
  // standard error.
  if (r->code != 0) return std::unexpected(failure_message(r->err));
  return std::pair{std::move(r->out), std::move(r->err)};
}

// Takes either the path of an existing file or the name of a known style. An empty optional means
// that the name is unknown, and the caller goes on with a warning; an error means that the style
// was refused or couldn't be written, and the export stops.
std::expected<std::optional<fs::path>, std::string> resolve_style(const std::string& style, const fs::path& stage) {
  std::error_code ec;
  if (fs::is_regular_file(style, ec)) {
    // A style (like a reference document) is remembered across runs and only
    // parsed, never copied into the output: the credential guard is its limit.
    if (auto g = paperloom_core::files::guard_path(style); !g) return std::unexpected(g.error().display());
    return fs::path(style);
  }
  auto xml = paperloom_core::citations::styles::style_xml(style);
  if (!xml) return std::nullopt;
  // Pandoc's `--csl` takes a file, so the style's text is written into the stage and disappears
  // with it.
  const fs::path out = stage / (style + ".csl");
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << *xml;
  f.close();
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return out;
}

// Joins the folders with a colon, the separator Pandoc expects on Unix-like systems: `/home/a` and
// `/tmp/s` become `/home/a:/tmp/s`. Pandoc searches them in this order.
std::string resource_path(const std::vector<fs::path>& dirs) {
  std::string out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i) out += ":";
    out += uni::sanitize(dirs[i].string());
  }
  return out;
}

std::expected<void, std::string> write_text(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing flushes the buffer, so a full disk may show itself only here; testing the stream
  // before closing could report a short file as written.
  f.close();
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return {};
}

// Pandoc reads the document from the stage's copy, made through the credential
// guard from the very file that was judged (its folder stays Pandoc's working
// folder, for what the document names beside it).
std::expected<fs::path, std::string> stage_source(const fs::path& file, const fs::path& stage) {
  // The prefix keeps the copy apart from other names in the stage. A document called `output.docx`
  // becomes `source-output.docx`, so it can't be taken for the finished `output.docx` that the
  // second run writes. The extension stays unchanged.
  const fs::path copy = stage / ("source-" + file.filename().string());
  if (auto c = paperloom_core::files::copy_guarded(file, copy); !c) return std::unexpected(c.error().display());
  return copy;
}

// The `error_code` overload turns an unreadable or missing path into false instead of an
// exception. `is_file` does the same.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Runs Pandoc twice. The first run turns the source into Pandoc's JSON tree, `Rewrite` changes
// that tree in place, and the second run turns it into the target format inside the stage. The
// output path is replaced last, so a failure in either run leaves an existing file there
// untouched.
std::expected<ExportOutcome, std::string> export_inner(const fs::path& pandoc, const std::optional<tools::LocatedTool>& typst,
                                                       const ExportArgs& a) {
  auto stage_made = new_stage_dir();
  if (!stage_made) return std::unexpected(stage_made.error());
  // Takes ownership before the first check that can fail, so each return below also clears the
  // stage.
  const Scratch scratch{*stage_made};
  const fs::path& stage = scratch.dir;
  const fs::path output(a.output);
  // A bare `report.docx` has no folder and `/home/a/` has no file name; both are turned away here,
  // before Pandoc is started.
  if (!output.has_parent_path() || !output.has_filename()) return std::unexpected(std::string("Choose a folder to save into."));
  if (!is_dir(output.parent_path())) return std::unexpected(std::string("The folder to save into doesn't exist."));
  if (auto g = paperloom_core::files::guard_front_write(output); !g) return std::unexpected(g.error().display());
  // Every file Pandoc is handed or may look up: inside the places a page may use.
  auto source = [](const fs::path& p) -> std::expected<void, std::string> {
    if (auto g = paperloom_core::files::guard_front_source(p); !g) return std::unexpected(g.error().display());
    return {};
  };

  std::vector<std::string> warnings;
  std::string reader;
  fs::path input, base;
  switch (a.kind) {
    case SourceKind::File: {
      if (!is_file(a.path)) return std::unexpected(std::string("The document's file is missing."));
      if (auto g = source(a.path); !g) return std::unexpected(g.error());
      auto r = reader_for(a.path);
      if (!r) return std::unexpected(r.error());
      reader = *r;
      auto staged = stage_source(a.path, stage);
      if (!staged) return std::unexpected(staged.error());
      input = *staged;
      base = fs::path(a.path).parent_path();
      break;
    }
    case SourceKind::Latex: {
      if (!is_file(a.path)) return std::unexpected(std::string("The project's main .tex file is missing."));
      if (auto g = source(a.path); !g) return std::unexpected(g.error());
      // The main file may pull in others, so each one found is held to the same rule, and one
      // refusal ends the export.
      for (const auto& included : latex_inputs(a.path)) {
        if (auto g = source(included); !g) return std::unexpected(g.error());
      }
      // LaTeX output is left out of this count, since the warning is about converting drawings to
      // something else.
      if (a.format != ExportFormat::Latex) {
        const auto n = count_tikz(a.path);
        if (n == 1) warnings.emplace_back("A TikZ drawing was left out: Pandoc can't convert TikZ.");
        if (n > 1) warnings.push_back(std::to_string(n) + " TikZ drawings were left out: Pandoc can't convert TikZ.");
      }
      reader = "latex";
      auto staged = stage_source(a.path, stage);
      if (!staged) return std::unexpected(staged.error());
      input = *staged;
      base = fs::path(a.path).parent_path();
      break;
    }
    case SourceKind::Markdown: {
      input = stage / "input.md";
      if (auto w = write_text(input, a.markdown); !w) return std::unexpected(w.error());
      // A base folder that is missing or refused isn't an error: the note is then read with the
      // stage as its base.
      base = a.base_dir && is_dir(*a.base_dir) && source(*a.base_dir) ? fs::path(*a.base_dir) : stage;
      reader = std::string(kMarkdownReader);
      // With this extension off, Pandoc no longer turns an image standing alone in a paragraph
      // into a figure with its alt text as caption.
      if (!a.image_captions) reader += "-implicit_figures";
      break;
    }
  }
  // `parent_path` of a bare name such as `note.docx` is empty, and an empty path can't serve as a
  // working folder.
  if (base.empty()) base = ".";

  // The reader is a parameter so that the retry below can pass a changed one. Word, OpenDocument
  // and EPUB files carry their pictures inside, so these are unpacked into the stage, where the
  // rewrite and the second run can reach them.
  auto first_args = [&](const std::string& rdr) {
    std::vector<std::string> args = {"-f", rdr, "-t", "json"};
    if (rdr == "docx" || rdr == "odt" || rdr == "epub") args.push_back("--extract-media=" + (stage / "media").string());
    args.push_back(input.string());
    return args;
  };
  // What the reading may open: the document's folder (what it names beside
  // it) and the stage; whatever a macro or a raw element names elsewhere stays shut.
  const child::Confinement reading{{base}, {stage}};
  auto first = run_pandoc(pandoc, first_args(reader), base, std::nullopt, seconds(180), reading, stage);
  // A note may open with a `---` block that isn't valid YAML. Rather than fail, it is read again
  // with the metadata extension off, so the block counts as ordinary text. The test is on the
  // prefix because `-implicit_figures` may already follow the reader's name.
  if (!first && reader.starts_with(kMarkdownReader) && first.error().find("YAML") != std::string::npos)
    first = run_pandoc(pandoc, first_args(reader + "-yaml_metadata_block"), base, std::nullopt, seconds(180), reading,
                       stage);
  if (!first) return std::unexpected(first.error());

  // The ordered type keeps the keys in the order Pandoc wrote them when the tree is dumped again
  // for the second run.
  OJson tree = paperloom_core::json::parse_outside_or_discarded<OJson>(first->first, kPandocNesting);
  if (tree.is_discarded()) return std::unexpected(std::string("Pandoc's output didn't parse: not a JSON document"));

  Rewrite rw;
  // Applies the same guard as `source`, so a picture or file named inside the document gets no
  // wider reach than the document itself.
  rw.may_read = [](const fs::path& p) { return paperloom_core::files::guard_front_source(p).has_value(); };
  rw.base_dir = base;
  rw.stage_dir = stage;
  rw.cite_keys = a.cite_keys;
  rw.format = a.format;
  // Typst embeds PDF images from 0.14 on. Version 0.13 counts as old, while 0.14 and 1.0 don't; a
  // missing Typst counts as old too.
  const bool old_typst = !typst || !typst->path || (typst->version.major == 0 && typst->version.minor < 14);
  // LaTeX can include PDF figures as they are, PDF export needs them as pixels only with an old
  // Typst, and each other format gets them as pixels.
  rw.rasterize_pdf_figures = a.format == ExportFormat::Latex ? false : a.format == ExportFormat::Pdf ? old_typst : true;
  // Typst's root is the stage, so a picture left in the document's folder would be out of its
  // reach.
  rw.copy_images_to_stage = a.format == ExportFormat::Pdf;
  // The media folder beside the output: the export's own copies of its pictures
  // (LaTeX, Markdown) and of the files its links point at, named relative to the
  // output, so the export still works wherever it is moved with that folder.
  const std::string stem = output.has_stem() ? output.stem().string() : "export";
  const std::string media_name = (stem.empty() ? std::string("export") : stem) + "_media";
  const fs::path media = output.parent_path() / media_name;
  const bool media_for_pictures = a.format == ExportFormat::Latex || a.format == ExportFormat::Markdown;
  // LaTeX and Markdown can't do without the folder for their pictures, so a refusal ends the
  // export. The other formats go on with `media_dir` unset.
  if (auto g = paperloom_core::files::guard_floor(media); !g) {
    if (media_for_pictures) return std::unexpected(g.error().display());
  } else {
    rw.media_dir = media;
    rw.media_name = media_name;
  }
  // Has to be noted before the rewrite, which may create the folder; the end of the export uses it
  // to tell a new folder from an older one.
  const bool media_before = is_dir(media);
  // The lambda works on `tree` and `rw` by reference, so the changes land in the tree that is
  // dumped later; just the report travels back, packed as JSON.
  auto rewritten = paperloom_core::runtime::run_blocking([&]() -> Json {
    auto report = rw.run(tree);
    Json out = Json::object();
    out["warnings"] = report.warnings;
    Json bib = Json::array();
    for (const auto& b : report.bibliography) bib.push_back(b.string());
    out["bibliography"] = bib;
    out["citations"] = report.citations;
    return out;
  });
  if (!rewritten) return std::unexpected(std::string("background task failed"));
  for (const auto& w : (*rewritten)["warnings"]) warnings.push_back(w.get<std::string>());

  std::vector<std::string> args = {"-f", "json"};
  child::Confinement writing{{base}, {stage}};
  // Typst, which Pandoc starts for a PDF, may read and run what is its own.
  if (typst && typst->path) writing.programs.push_back(*typst->path);
  std::vector<std::string> bibliography;
  // These paths come from the document, so each is judged before Pandoc may open it and is then
  // added to the files the second run can read.
  for (const auto& b : (*rewritten)["bibliography"]) {
    if (auto g = source(b.get<std::string>()); !g) return std::unexpected(g.error());
    bibliography.push_back(b.get<std::string>());
    writing.read.emplace_back(b.get<std::string>());
  }
  if (a.bibtex && !uni::trim(*a.bibtex).empty()) {
    const fs::path linked = stage / "linked-papers.bib";
    if (auto w = write_text(linked, *a.bibtex); !w) return std::unexpected(w.error());
    bibliography.push_back(linked.string());
  }
  // Without citations the bibliography and the style are skipped altogether, so an unknown style
  // name causes no warning in a document that cites nothing.
  if ((*rewritten)["citations"].get<std::uint32_t>() > 0) {
    args.emplace_back("--citeproc");
    for (const auto& b : bibliography) args.push_back("--bibliography=" + b);
    if (a.style && !a.style->empty()) {
      auto csl = resolve_style(*a.style, stage);
      if (!csl) return std::unexpected(csl.error());
      if (*csl) {
        args.push_back("--csl=" + (*csl)->string());
        writing.read.push_back(**csl);
      } else {
        warnings.push_back("The citation style \"" + *a.style + "\" wasn't found, so citations use Chicago author-date.");
      }
    }
    args.emplace_back("--metadata=reference-section-title:References");
    if (a.format != ExportFormat::Markdown) args.emplace_back("--metadata=link-citations:true");
  }
  switch (a.format) {
    case ExportFormat::Docx:
      args.insert(args.end(), {"-t", "docx"});
      // A reference document that no longer exists is passed over, and Pandoc's default styles
      // apply.
      if (a.reference_doc && is_file(*a.reference_doc)) {
        // Its styles, headers and footers go into the output: a page may name
        // one only where it may name a source.
        if (auto g = source(*a.reference_doc); !g) return std::unexpected(g.error());
        args.push_back("--reference-doc=" + *a.reference_doc);
        writing.read.emplace_back(*a.reference_doc);
      }
      break;
    case ExportFormat::Pdf:
      // Checked here as well as in `export_from_record`, because the next statement dereferences
      // the path.
      if (!typst || !typst->path) return std::unexpected(std::string("PDF export needs Typst, which isn't available."));
      args.insert(args.end(), {"-t", "typst", "--pdf-engine=" + typst->path->string(),
                               // The stage folder, not the file system: raw Typst in a note reads nothing else.
                               "--pdf-engine-opt=--root=" + stage.string(),
                               std::string("--variable=papersize:") + (a.paper_size == PaperSize::Letter ? "us-letter" : "a4"),
                               "--variable=mainfont:Libertinus Serif",
                               // Its pictures are in the stage copy, which Typst reads: Pandoc's
                               // own readers and writer open only the files named here.
                               "--sandbox"});
      break;
    case ExportFormat::Odt:
      args.insert(args.end(), {"-t", "odt"});
      break;
    case ExportFormat::Html:
      // Pandoc wants a title for an HTML page; `pagetitle` fills the `<title>` element without
      // adding a visible heading. Embedding the resources makes the page a single file.
      args.insert(args.end(), {"-t", "html5", "--embed-resources", "--mathml",
                               "--metadata=pagetitle:" + (a.title ? *a.title : output.stem().string())});
      break;
    case ExportFormat::Latex:
      args.insert(args.end(), {"-t", "latex", "--wrap=none"});
      break;
    case ExportFormat::Markdown:
      args.insert(args.end(), {"-t", std::string(kMarkdownWriter), "--wrap=none"});
      break;
  }
  // Without this flag Pandoc writes a fragment, with no preamble or page head. Markdown is left as
  // a fragment so that no metadata block is put at its top.
  if (a.format != ExportFormat::Markdown) args.emplace_back("--standalone");
  if (a.toc) args.emplace_back("--toc");
  if (a.number_sections) args.emplace_back("--number-sections");
  args.push_back("--resource-path=" + resource_path({base, stage}));
  // Pandoc writes into the stage; the finished file then takes the output's
  // place whole, so Pandoc itself never writes outside the stage.
  const fs::path made = stage / ("output" + output.extension().string());
  args.insert(args.end(), {"-o", made.string()});
  // The rewritten tree goes in through standard input. This run starts in the stage rather than
  // the document's folder and gets ten minutes, against three for the reading.
  auto second = run_pandoc(pandoc, args, stage, tree.dump(), seconds(600), writing, stage);
  if (!second) return std::unexpected(second.error());
  // A warning already in the list, such as one from the rewrite, isn't shown twice.
  for (auto& w : pandoc_warnings(second->second))
    if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(std::move(w));
  if (!is_file(made)) return std::unexpected(std::string("Pandoc finished without writing the file."));
  if (auto c = paperloom_core::pipeline::atomic::copy_atomic_sync(made, output); !c) {
    return std::unexpected("Couldn't save the export: " + paperloom_core::Error::io(c.error()).display());
  }
  ExportOutcome out{a.output, std::move(warnings), std::nullopt};
  // For LaTeX and Markdown the folder is reported whenever it exists. For other formats it is
  // reported only if it wasn't there before: a `report_media` left by an earlier export isn't
  // claimed by a later Word export of the same name.
  if (is_dir(media) && (media_for_pictures || !media_before)) out.media_dir = uni::sanitize(media.string());
  return out;
}

}  // namespace

// The flag in `ExportFailure` is true only when the record itself couldn't be read; missing tools
// and failed exports carry false.
std::expected<ExportOutcome, ExportFailure> export_from_record(const AppPaths& paths, const Json& record) {
  auto args = read_export_args(record);
  if (!args) return std::unexpected(ExportFailure{true, args.error()});
  const auto pandoc = tools::locate(paths, tools::ExportTool::Pandoc, false);
  if (!pandoc.path)
    return std::unexpected(ExportFailure{false, "Export needs Pandoc, and none usable is on this computer. " +
                                                    tools::install_hint(tools::ExportTool::Pandoc)});
  std::optional<tools::LocatedTool> typst;
  // Typst is looked up for PDF alone, so the other formats work on a computer without it.
  if (args->format == ExportFormat::Pdf) {
    typst = tools::locate(paths, tools::ExportTool::Typst, false);
    if (!typst->path)
      return std::unexpected(ExportFailure{false, "PDF export needs Typst, and none usable is on this computer. " +
                                                      tools::install_hint(tools::ExportTool::Typst)});
  }
  paperloom_core::log::info("export", "export", {{"format", std::string(format_name(args->format))}});
  auto outcome = export_inner(*pandoc.path, typst, *args);
  // Comes after `export_inner`, since the note may still use pictures from this folder until then,
  // and before the outcome is checked, so a failed export clears it too.
  if (args->kind == SourceKind::Markdown && args->stage_dir) remove_stage_dir(*args->stage_dir);
  if (!outcome) return std::unexpected(ExportFailure{false, outcome.error()});
  return std::move(*outcome);
}

}  // namespace paperloom_lib::commands::export_pandoc
