// Namespace paperloom_lib::commands::latex, the path its callers name; it lives in app/export/.
// LaTeX projects: builds with latexmk (with one rebuild from scratch when the
// build state is stale), the bibliography entries for citation completion, and
// SyncTeX navigation between source lines and PDF positions. latexmk and synctex
// run on the child runner, so a time-out stops them with every engine they
// started.
#include <fmt/format.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/child/run.h"
#include "app/export/latex.h"
#include "app/export/latex_helpers.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/log.h"
#include "core/pipeline/bib.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::latex {

namespace fs = std::filesystem;
namespace uni = paperloom_core::text::unicode;
using std::chrono::milliseconds;
using paperloom_core::json::Json;

namespace {

constexpr std::string_view kTarget = "latex";
constexpr std::string_view kRecoveryNotice =
    "[auto-recovery] stale build state detected (truncated .aux or latexmk short-circuit) - cleaned generated files "
    "and rebuilt from scratch.\n\n";
constexpr std::string_view kStartHint =
    "Is latexmk installed? On macOS install MacTeX or BasicTeX (https://www.tug.org/mactex/).";
constexpr milliseconds kSynctexLimit{10000};

struct Finished {
  std::string out, err;
  int code = 0;
};
struct TimedOut {};
// Finished, timed out, or the text of a start or wait failure.
struct LatexmkRun {
  std::optional<Finished> finished;
  bool timed_out = false;
  std::string error;
};

// A folder of this run's own, empty, that stands for the home folder of TeX and
// latexmk; removed when the build ends.
struct EmptyHome {
  fs::path dir;
  EmptyHome() {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "orvanta-tex-XXXXXX").string();
    if (!ec && ::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
  }
  ~EmptyHome() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// TeX reads and writes what the document names: its files only inside the
// project's folder (and, by search, its distribution), no dot-files, no "..",
// no absolute names outside the project, no shell commands; its own and
// latexmk's configuration only from the distribution, none from a home folder.
std::vector<child::EnvVar> confined_env(const fs::path& work, const fs::path& empty_home) {
  const std::string project = fs::absolute(work).lexically_normal().string();
  return {{"PATH", tex_path()},
          {"openin_any", "p"},
          {"openout_any", "p"},
          {"shell_escape", "f"},
          {"TEXMFOUTPUT", project},
          {"TEXMF_OUTPUT_DIRECTORY", project},
          {"HOME", empty_home.string()},
          {"TEXMFHOME", empty_home.string()},
          {"XDG_CONFIG_HOME", empty_home.string()}};
}

LatexmkRun run_latexmk(const fs::path& work, const std::vector<std::string>& args, std::uint64_t limit_ms,
                       const fs::path& empty_home) {
  child::Spec spec;
  spec.argv = {"latexmk"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = work;
  // Nothing of the program's own environment (TEXINPUTS, BIBINPUTS, a
  // TEXMFCNF, ...) decides what TeX opens: only the variables set here.
  spec.env = confined_env(work, empty_home);
  spec.clean_env = true;
  // TeX and latexmk read the distribution and the project, and write the
  // project's folder and their own empty home only.
  spec.confine = child::Confinement{{}, {work, empty_home}};
  spec.limits = {milliseconds(limit_ms), std::nullopt};
  spec.label = "latexmk";
  auto r = child::run(spec);
  LatexmkRun run;
  if (r) {
    run.finished = Finished{uni::sanitize(r->out), std::move(r->err), r->code};
  } else if (r.error().kind == child::Error::Kind::TimedOut) {
    run.timed_out = true;
  } else {
    run.error = r.error().text() + "\n\n" + std::string(kStartHint);
  }
  return run;
}

std::string read_engine_log(const fs::path& work, std::string_view stem) {
  // The command runs on the blocking pool already.
  std::ifstream in(work / (std::string(stem) + ".log"), std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return uni::sanitize(ss.str());
}

std::string engine_flag(const std::optional<std::string>& engine) {
  if (engine && *engine == "lualatex") return "-lualatex";
  if (engine && *engine == "xelatex") return "-xelatex";
  return "-pdf";
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// A plain last component of a path, when it is valid UTF-8.
std::optional<std::string> plain_name(const fs::path& p) {
  const auto name = p.filename();
  const std::string s = name.string();
  if (s.empty() || s == "." || s == ".." || !uni::is_valid(s)) return std::nullopt;
  return s;
}

std::string join_command(const std::vector<std::string>& args) {
  std::string out = "latexmk";
  for (const auto& a : args) out += " " + a;
  return out;
}

// TeX follows links among the files it may open: a link in the project that
// leads out of it (or a second name of a protected file) would open what lies
// behind. Names TeX refuses anyway (dot-files and dot-folders) are not looked at.
std::optional<std::string> project_escape(const fs::path& work) {
  constexpr std::size_t kMaxEntries = 200000;
  std::error_code ec;
  const fs::path root = fs::canonical(work, ec);
  if (ec) return "The project's folder cannot be read: " + ec.message();
  const auto home = paperloom_core::files::home_dir();
  std::size_t seen = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > kMaxEntries) return std::string("The project's folder holds too many files to build safely; build it from a folder of its own.");
    const fs::path& p = it->path();
    const auto rel = p.lexically_relative(root);
    if (p.filename().native().starts_with('.')) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code lc;
      const fs::path target = fs::canonical(p, lc);
      if (lc) continue;  // leads nowhere: nothing to open
      const auto inside = target.lexically_relative(root);
      if (inside.empty() || *inside.begin() == "..")
        return "The project holds a link that leads outside its folder: " + uni::sanitize(rel.string()) +
               ". Replace it by a copy of what it points at.";
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !paperloom_core::files::guard_inode(st, home))
      return "The project holds a second name of a protected file: " + uni::sanitize(rel.string());
  }
  if (ec) return "The project's folder cannot be read: " + ec.message();
  return std::nullopt;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

paperloom_core::Status library_project(std::string_view command, const std::string& project_dir,
                                       const std::optional<std::string>& main_file) {
  using paperloom_core::Error;
  auto outside = [&](const std::string& what) -> paperloom_core::Status {
    return std::unexpected(Error::msg(std::string(command) + ": " + what +
                                      " is not inside an open library; LaTeX projects are built and read only in a "
                                      "library's folders"));
  };
  if (project_dir.empty() || !paperloom_core::files::library_root(project_dir)) return outside(project_dir);
  if (main_file) {
    const fs::path source =
        main_file->starts_with('/') ? fs::path(*main_file) : fs::path(project_dir) / *main_file;
    if (!paperloom_core::files::library_root(source)) return outside(source.string());
    if (auto g = paperloom_core::files::guard_path(source); !g) return std::unexpected(g.error());
    // TeX writes its files beside the main file.
    if (auto g = paperloom_core::files::guard_front_write(source.parent_path() / "main.pdf"); !g) {
      return std::unexpected(g.error());
    }
  }
  return {};
}

LatexCompileResult compile(const LatexCompileOpts& o) {
  const auto start = std::chrono::steady_clock::now();
  const std::string flag = engine_flag(o.engine);
  const std::uint64_t limit = o.timeout_ms.value_or(90000);
  LatexCompileResult res;
  res.command = "latexmk " + flag + " " + o.main_file;
  if (!path_exists(o.project_dir)) {
    res.log = "project directory does not exist: " + o.project_dir;
    return res;
  }
  const fs::path source = o.main_file.starts_with('/') ? fs::path(o.main_file) : fs::path(o.project_dir) / o.main_file;
  if (!path_exists(source)) {
    res.log = "main file does not exist: " + uni::sanitize(source.string());
    return res;
  }
  const fs::path work = source.has_parent_path() ? source.parent_path() : fs::path(o.project_dir);
  const auto name = plain_name(source);
  std::string file_arg = name.value_or(o.main_file);
  // A name that begins with "-" would be read as an option.
  if (file_arg.starts_with('-')) file_arg = "./" + file_arg;
  std::string stem = "main";
  if (name) {
    const auto dot = name->rfind('.');
    stem = dot == std::string::npos || dot == 0 ? *name : name->substr(0, dot);
  }
  const fs::path pdf = work / (stem + ".pdf");
  // No rc file runs: a project's latexmkrc (or one in a home folder) is Perl.
  std::vector<std::string> args = {"-norc", flag, "-interaction=nonstopmode", "-halt-on-error", "-file-line-error",
                                   "-synctex=1", file_arg};
  res.command = join_command(args);
  const auto before = pdf_mtime(pdf);

  auto check_pdf = [&] {
    const bool there = path_exists(pdf);
    res.pdf_fresh = there && pdf_mtime(pdf) != before;
    res.pdf_path = there ? std::optional(uni::sanitize(pdf.string())) : std::nullopt;
    res.ok = res.exit_code == 0 && there;
  };

  if (auto escape = project_escape(work)) {
    res.log = *escape;
    res.duration_ms = elapsed_ms(start);
    return res;
  }
  const EmptyHome home;
  if (home.dir.empty()) {
    res.log = "Couldn't create a temporary folder: " + std::error_code(errno, std::generic_category()).message();
    res.duration_ms = elapsed_ms(start);
    return res;
  }
  auto first = run_latexmk(work, args, limit, home.dir);
  if (!first.finished) {
    res.log = first.timed_out ? fmt::format("[latexmk timed out after {}ms]", limit) : first.error;
    res.exit_code = -1;
    res.duration_ms = elapsed_ms(start);
    return res;
  }
  res.log = first.finished->out + first.finished->err;
  res.exit_code = first.finished->code;
  check_pdf();
  if (!res.ok) {
    const std::string engine_log = read_engine_log(work, stem);
    if (!stale_build_state(first.finished->out, engine_log)) {
      append_engine_log(res.log, stem, engine_log);
    } else {
      args.insert(args.end() - 1, "-gg");
      res.command = join_command(args);
      res.log = std::string(kRecoveryNotice);
      auto second = run_latexmk(work, args, limit, home.dir);
      if (second.finished) {
        res.log += second.finished->out + second.finished->err;
        res.exit_code = second.finished->code;
        check_pdf();
      } else {
        res.log += second.timed_out ? fmt::format("[latexmk timed out after {}ms]", limit) : second.error;
        res.ok = false;
      }
      if (!res.ok) append_engine_log(res.log, stem, read_engine_log(work, stem));
    }
  }
  res.duration_ms = elapsed_ms(start);
  return res;
}

Json collect_references(const std::string& project_dir) {
  namespace bib = paperloom_core::pipeline::bib;
  const auto collection = bib::collect_bib_entries(project_dir);
  paperloom_core::log::debug(kTarget, "latex_collect_references",
                             {{"project_dir", project_dir},
                              {"files", std::to_string(collection.files.size())},
                              {"entries", std::to_string(collection.entries.size())}});
  Json out = Json::array();
  for (const auto& e : collection.entries) out.push_back(Json::parse(bib::to_json(e).dump()));
  return out;
}

namespace {

// Standard output, and standard output followed by standard error; or the failure text.
std::expected<std::pair<std::string, std::string>, std::string> run_synctex(const fs::path& work,
                                                                           std::vector<std::string> args) {
  child::Spec spec;
  spec.argv = {"synctex"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = work;
  spec.env = {{"PATH", tex_path()}};
  spec.clean_env = true;
  spec.confine = child::Confinement{{work}, {}};
  spec.limits = {kSynctexLimit, std::nullopt};
  spec.label = "synctex";
  auto r = child::run(spec);
  if (!r) {
    switch (r.error().kind) {
      case child::Error::Kind::Spawn:
        return std::unexpected(r.error().text() + "\n\nIs the synctex CLI installed? It ships with TeX Live / MacTeX.");
      case child::Error::Kind::TimedOut:
      case child::Error::Kind::Cancelled:
        return std::unexpected(fmt::format("[synctex timed out after {}ms]", kSynctexLimit.count()));
      case child::Error::Kind::Wait:
        break;
    }
    return std::unexpected(r.error().text());
  }
  std::string out = uni::sanitize(r->out);
  std::string both = out + r->err;
  return std::pair{std::move(out), std::move(both)};
}

fs::path work_folder_of(const std::string& pdf_path) {
  const fs::path p(pdf_path);
  if (!plain_name(p) || !p.has_parent_path()) return ".";
  return p.parent_path();
}

std::string pdf_name_of(const std::string& pdf_path) { return plain_name(fs::path(pdf_path)).value_or(pdf_path); }

}  // namespace

SynctexEditResult synctex_edit(const SynctexEditOpts& o) {
  SynctexEditResult res;
  if (!path_exists(o.pdf_path)) {
    res.log = "compiled PDF does not exist: " + o.pdf_path;
    return res;
  }
  const fs::path work = work_folder_of(o.pdf_path);
  const std::string position = fmt::format("{}:{:.2f}:{:.2f}:{}", o.page, o.x, o.y, pdf_name_of(o.pdf_path));
  auto run = run_synctex(work, {"edit", "-o", position});
  if (!run) {
    res.log = run.error();
    return res;
  }
  const auto parsed = parse_synctex_edit(run->first);
  if (!parsed.input) {
    res.log = run->second;
    return res;
  }
  std::string file = parsed.input->starts_with('/') ? canonical_path_string(*parsed.input)
                                                     : canonical_path_string(fs::path(canonical_path_string(work)) / *parsed.input);
  if (o.project_dir && !o.project_dir->empty())
    file = rebase_onto_root(file, *o.project_dir, canonical_path_string(*o.project_dir));
  res.ok = parsed.line.has_value();
  res.file = std::move(file);
  res.line = parsed.line;
  res.column = parsed.column;
  res.log = run->second;
  return res;
}

SynctexViewResult synctex_view(const SynctexViewOpts& o) {
  SynctexViewResult res;
  if (!path_exists(o.pdf_path)) {
    res.log = "compiled PDF does not exist: " + o.pdf_path;
    return res;
  }
  const fs::path work = work_folder_of(o.pdf_path);
  const std::string pdf_name = pdf_name_of(o.pdf_path);
  const std::uint32_t column = o.column.value_or(0);
  std::vector<std::string> names = {o.tex_file};
  const std::string canonical = canonical_path_string(o.tex_file);
  if (canonical != o.tex_file) names.push_back(canonical);
  const fs::path canon_work(canonical_path_string(work));
  const fs::path canon_file(canonical);
  const auto rel = canon_file.lexically_relative(canon_work);
  if (!rel.empty() && *rel.begin() != ".." && rel != "." && canon_file.is_absolute())
    names.push_back(uni::sanitize(rel.string()));
  std::string log;
  for (const auto& name : names) {
    auto run = run_synctex(work, {"view", "-i", fmt::format("{}:{}:{}", o.line, column, name), "-o", pdf_name});
    if (!run) {
      res.log = run.error();
      return res;
    }
    if (auto hit = parse_synctex_view(run->first)) {
      res.ok = true;
      res.page = hit->page;
      res.x = hit->x;
      res.y = hit->y;
      res.h = hit->h;
      res.v = hit->v;
      res.width = hit->width;
      res.height = hit->height;
      res.log = run->second;
      return res;
    }
    log = run->second;
  }
  res.log = std::move(log);
  return res;
}

}  // namespace paperloom_lib::commands::latex
