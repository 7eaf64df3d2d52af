// Namespace paperloom_lib::commands::latex, the path its callers name; it lives in app/export/.
// LaTeX projects: builds with latexmk (one rebuild from scratch when the build
// state is stale), the bibliography entries for citation completion, and SyncTeX
// navigation between source lines and PDF positions. Each answers what happened
// in its result, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json/read.h"

namespace paperloom_lib::commands::latex {

struct LatexCompileOpts {
  std::string project_dir;
  std::string main_file;
  std::optional<std::string> engine;
  std::optional<std::uint64_t> timeout_ms;
};
struct LatexCompileResult {
  bool ok = false;
  std::int32_t exit_code = -1;
  std::optional<std::string> pdf_path;
  bool pdf_fresh = false;
  std::string log;
  std::uint64_t duration_ms = 0;
  std::string command;
};
struct SynctexEditOpts {
  std::string pdf_path;
  std::uint32_t page = 0;
  double x = 0;
  double y = 0;
  std::optional<std::string> project_dir;
};
struct SynctexEditResult {
  bool ok = false;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  std::optional<std::int32_t> column;
  std::string log;
};
struct SynctexViewOpts {
  std::string pdf_path;
  std::string tex_file;
  std::uint32_t line = 0;
  std::optional<std::uint32_t> column;
};
struct SynctexViewResult {
  bool ok = false;
  std::optional<std::uint32_t> page;
  std::optional<double> x, y, h, v, width, height;
  std::string log;
};


// Nothing when the project's folder (and its main file, when named) lies in an
// open library and TeX may write beside the main file; else the refusal.
paperloom_core::Status library_project(std::string_view command, const std::string& project_dir,
                                       const std::optional<std::string>& main_file);

// The builds and the references are for a library's project: the command
// checks library_project first.
LatexCompileResult compile(const LatexCompileOpts& opts);
// The entries of the project's .bib files, as the page reads them.
paperloom_core::json::Json collect_references(const std::string& project_dir);
SynctexEditResult synctex_edit(const SynctexEditOpts& opts);
SynctexViewResult synctex_view(const SynctexViewOpts& opts);

}  // namespace paperloom_lib::commands::latex
